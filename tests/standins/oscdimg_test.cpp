// The oscdimg and OSFMount stand-ins run directly: the argument forms they
// refuse with an error and a nonzero exit, and an attach that lists the
// image's files under the CD-ROM letter until it is detached.
#include <gtest/gtest.h>

#include <fstream>

#include "part_machine.h"

namespace vlm::test {
namespace {

class IsoStandinTest : public PartMachine {
 protected:
  void SetUp() override {
    PartMachine::SetUp();
    // MapPath gives the host folder behind C:\; the ASSERT ends SetUp early if the machine has
    // none, and that test then fails.
    auto c = M().MapPath("C:\\");
    ASSERT_TRUE(c);
    fs::create_directories(*c / "Src" / "Docs");
    std::ofstream(*c / "Src" / "Docs" / "note.txt") << "note";
    // The boot image the -b and -bootdata forms name must exist; only C:\none.bin is missing, so
    // that case is the one refused as unfound.
    std::ofstream(*c / "boot.bin", std::ios::binary) << std::string(2048, 'b');
  }
  // No blank is added after the quoted path, so each arguments string must begin with its own
  // space.
  RunResult Oscdimg(const std::string& arguments) { return Run(Quoted(DataBin("Oscdimg/oscdimg_x86.exe")) + arguments); }
  RunResult OsfMount(const std::string& arguments) { return Run(Quoted(DataBin("OSFMount.com")) + arguments); }
};

TEST_F(IsoStandinTest, RefusesBadArguments) {
  // Each case names one fault: too few paths, an unknown option, three boot entries promised but
  // one given, an unknown platform, a missing boot file and a file given as the source folder.
  const std::pair<const char*, const char*> cases[] = {
      {" -m -lX \"C:\\Src\"", "ERROR: expected a source folder and a target image"},
      {" -q \"C:\\Src\" \"C:\\o.iso\"", "ERROR: unknown option -q"},
      {" -bootdata:3#p0,e,b\"C:\\boot.bin\" \"C:\\Src\" \"C:\\o.iso\"", "ERROR: -bootdata: the entry count does not match"},
      {" -bootdata:1#p9,e,b\"C:\\boot.bin\" \"C:\\Src\" \"C:\\o.iso\"", "ERROR: -bootdata: unknown platform p9"},
      {" -b\"C:\\none.bin\" \"C:\\Src\" \"C:\\o.iso\"", "ERROR: cannot find C:\\none.bin"},
      {" \"C:\\Src\\Docs\\note.txt\" \"C:\\o.iso\"", "ERROR: C:\\Src\\Docs\\note.txt is no folder"},
  };
  for (const auto& [arguments, message] : cases) {
    RunResult r = Oscdimg(arguments);
    EXPECT_NE(r.exitCode, 0u) << arguments;
    EXPECT_NE(r.output.find(message), std::string::npos) << arguments << "\n" << r.output;
    EXPECT_EQ(r.output.find("Done."), std::string::npos) << arguments;
  }
  // Every case targets C:\o.iso, so this one check after the loop shows that no refused form left
  // an image behind.
  EXPECT_FALSE(fs::exists(*M().MapPath("C:\\o.iso")));
}

TEST_F(IsoStandinTest, AttachAndDetachThroughCdRomLetter) {
  // A valid build must print "Done.", the word the refused forms are checked not to print.
  RunResult built = Oscdimg(" -n -b\"C:\\boot.bin\" -l\"DOCS\" \"C:\\Src\" \"C:\\docs.iso\"");
  ASSERT_EQ(built.exitCode, 0u) << built.output;
  EXPECT_NE(built.output.find("Done."), std::string::npos);

  RunResult a = OsfMount(" -a -t file -f \"C:\\docs.iso\" -m R:");
  ASSERT_EQ(a.exitCode, 0u) << a.output;
  auto letters = M().Letters();
  ASSERT_TRUE(letters.count('R'));
  // The attach records R: as a CD-ROM letter, not as a volume letter.
  EXPECT_EQ(letters['R'].kind, sim::LetterTarget::Kind::CdRom);
  auto drive = M().ResolveDrive('R');
  // The note is read through the host root that R: resolves to, so this shows the image's files,
  // not the source folder.
  ASSERT_TRUE(drive && drive->ready);
  std::ifstream note(drive->hostRoot / "Docs" / "note.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(note)), {}), "note");

  RunResult taken = OsfMount(" -a -t file -f \"C:\\docs.iso\" -m R:");
  EXPECT_NE(taken.exitCode, 0u);
  EXPECT_NE(taken.output.find("Error: R: is in use"), std::string::npos) << taken.output;
  // A failed attach must leave no trace: no S: letter and no cdrom/S folder in the machine
  // directory.
  RunResult notIso = OsfMount(" -a -t file -f \"C:\\Src\\Docs\\note.txt\" -m S:");
  EXPECT_NE(notIso.exitCode, 0u);
  EXPECT_NE(notIso.output.find("Error: note.txt is no ISO 9660 image"), std::string::npos) << notIso.output;
  EXPECT_FALSE(M().Letters().count('S'));
  EXPECT_FALSE(fs::exists(M().Dir() / "cdrom" / "S"));

  // Detaching removes both the letter and its folder; a second detach of R: is then refused, as
  // the letter has no image left.
  RunResult d = OsfMount(" -D -m R:");
  ASSERT_EQ(d.exitCode, 0u) << d.output;
  EXPECT_FALSE(M().Letters().count('R'));
  EXPECT_FALSE(fs::exists(M().Dir() / "cdrom" / "R"));
  RunResult again = OsfMount(" -D -m R:");
  EXPECT_NE(again.exitCode, 0u);
  EXPECT_NE(again.output.find("Error: R: is no attached image"), std::string::npos) << again.output;
}

}  // namespace
}  // namespace vlm::test
