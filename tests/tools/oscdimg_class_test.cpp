// The oscdimg adapter: its three command lines, the "Done." rule, the digest
// check before a run, and images built by the real stand-in as xorriso sees
// them.
#include <gtest/gtest.h>

#include "iso_fixture.h"

namespace vlm::test {
namespace {

using tools::TOscdimgClass;

class OscdimgTest : public IsoMachine {};

TEST_F(OscdimgTest, CommandLines) {
  TOscdimgClass o(*config_);
  const std::string dir = "C:\\Velmorin\\Data\\Bin\\Oscdimg\\";
  // The tool sits in the Oscdimg folder under the program's Data\Bin folder.
  EXPECT_EQ(o.ToolPath, dir + "oscdimg_amd64.exe");
  const std::string tool = "\"" + o.ToolPath + "\"";
  // A trailing backslash on the source folder is dropped, and an empty label still gives -l"".
  // Each builder picks its boot images: Grub uses grldr, Bios uses etfsboot.com, and Dual takes
  // its BIOS image as an argument and adds efisys.bin as the "pEF" entry.
  struct Case {
    std::string actual, expected;
  } cases[] = {
      {o.GrubCommand("C:\\Src\\", "D:\\out.iso", ""),
       tool + " -m -o -h -n -b\"" + dir + "grldr\" -l\"\" \"C:\\Src\" \"D:\\out.iso\""},
      {o.BiosCommand("C:\\Src", "D:\\out.iso", "PE"),
       tool + " -m -o -h -u1 -udfver102 -b\"" + dir + "etfsboot.com\" -l\"PE\" \"C:\\Src\" \"D:\\out.iso\""},
      {o.DualCommand("C:\\Src\\", "C:\\Boot\\grldr_cd.bin", "VLM PE", "D:\\a b.iso"),
       tool + " -h -m -o -d -g -c -n -bootdata:2#p0,e,b\"C:\\Boot\\grldr_cd.bin\"#pEF,e,b\"" + dir +
           "efisys.bin\" -l\"VLM PE\" \"C:\\Src\" \"D:\\a b.iso\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// True only when a line, once its blanks and CR are trimmed, is exactly "Done." with that case.
// "Done. 3 files", "Not Done." and "done." do not count.
TEST_F(OscdimgTest, DoneRule) {
  const std::pair<const char*, bool> cases[] = {
      {"Scanning source tree\r\n  Done.  \r\n", true},
      {"Done.", true},
      {"Writing\nDone. 3 files\n", false},
      {"Not Done.\n", false},
      {"done.\n", false},
      {"", false},
  };
  for (const auto& [output, done] : cases) EXPECT_EQ(TOscdimgClass::OutputSaysDone(output), done) << output;
}

TEST_F(OscdimgTest, BuildsBootableImagesWithEachCommandLine) {
  TOscdimgClass o(*config_);
  ASSERT_TRUE(o.BuildGrubIso("C:\\Src\\", "C:\\grub.iso", "")) << o.LastError;
  ASSERT_TRUE(o.BuildBiosIso("C:\\Src", "C:\\bios.iso", "BIOSPE")) << o.LastError;
  ASSERT_TRUE(o.BuildDualIso("C:\\Src", o.EtfsbootPath, "DUALPE", "C:\\dual.iso")) << o.LastError;

  const std::string grub = BootReport("C:\\grub.iso");
  // The grub image has one BIOS no-emulation entry and no UEFI entry. The dual image has one of
  // each.
  EXPECT_NE(grub.find("El Torito boot img :   1  BIOS  y   none"), std::string::npos) << grub;
  EXPECT_EQ(grub.find("UEFI"), std::string::npos) << grub;

  const std::string dual = BootReport("C:\\dual.iso");
  EXPECT_NE(dual.find("BIOS  y   none"), std::string::npos) << dual;
  EXPECT_NE(dual.find("UEFI  y   none"), std::string::npos) << dual;

  for (const char* iso : {"C:\\grub.iso", "C:\\bios.iso", "C:\\dual.iso"}) {
    const std::string list = Listing(iso);
    EXPECT_NE(list.find("'/readme.txt'"), std::string::npos) << list;
    EXPECT_NE(list.find("'/sources/boot.wim'"), std::string::npos) << list;
    EXPECT_NE(list.find("'/EFI/Boot/bootx64.efi'"), std::string::npos) << list;
    // The boot images and the catalog are not visible as files.
    EXPECT_EQ(list.find(".vlm_"), std::string::npos) << list;
  }
  // The label given with -l shows up as the volume id of the primary descriptor.
  const auto pvd = RunTool({"xorriso", "-indev", Host("C:\\dual.iso").string(), "-pvd_info"}).output;
  EXPECT_NE(pvd.find("Volume Id    : DUALPE"), std::string::npos) << pvd;
  const auto joliet = RunTool({"xorriso", "-indev", Host("C:\\dual.iso").string(), "-toc"}).output;
  EXPECT_NE(joliet.find("Joliet"), std::string::npos) << joliet;
}

TEST_F(OscdimgTest, ChangedBootFileIsNotUsed) {
  TOscdimgClass o(*config_);
  // Only efisys.bin is changed, yet the BIOS build, which does not pass it to the tool, still
  // fails verification and writes no image.
  WriteFile(o.EfisysPath, "changed");
  EXPECT_FALSE(o.BuildBiosIso("C:\\Src", "C:\\bios.iso", "X"));
  EXPECT_EQ(o.LastError, "File verify error");
  EXPECT_FALSE(Exists("C:\\bios.iso"));
}

TEST_F(OscdimgTest, ToolFailureGivesItsLastLine) {
  TOscdimgClass o(*config_);
  // The tool's last output line becomes LastError as it is, with no prefix added.
  EXPECT_FALSE(o.BuildBiosIso("C:\\Missing", "C:\\bios.iso", "X"));
  EXPECT_EQ(o.LastError, "ERROR: cannot find C:\\Missing");
  EXPECT_FALSE(o.BuildGrubIso("C:\\Src", "C:\\NoFolder\\grub.iso", "X"));
  EXPECT_EQ(o.LastError, "ERROR: cannot create C:\\NoFolder\\grub.iso");
  EXPECT_FALSE(Exists("C:\\bios.iso"));
}

}  // namespace
}  // namespace vlm::test
