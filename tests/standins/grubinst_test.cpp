// grubinst.exe on the default machine's USB stick (disk 1): the boot record
// it writes, what it keeps, the saved and restored previous record, and its
// refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "part_machine.h"

namespace vlm::test {
namespace {

// Runs grubinst.exe on disk 1 of the PartMachine fixture and compares raw sectors of its image
// before and after each run. An install replaces only the first 440 bytes of sector 0 and keeps
// the old sector behind the new one. The old record can be saved to a file and restored, and every
// refusal leaves the sectors unchanged. kInstall is the install command line most tests share.
// Sectors and WriteSectors access the image from byte 0, and Grub and Quiet start the tool through
// the fixture's Run.
constexpr const char* kInstall =
    " --mbr-disable-floppy --boot-prevmbr-first --time-out=5 --hot-key=F11 --key-name=\"<F11>\" "
    "--boot-file=grvlm (hd1) --skip-mbr-test";

// Both strings are lowercased with ASCII rules, so the message checks ignore case.
bool ContainsNoCase(std::string text, std::string part) {
  text = platform::winpath::ToLowerAscii(text);
  return text.find(platform::winpath::ToLowerAscii(part)) != std::string::npos;
}

class GrubinstTest : public PartMachine {
 protected:
  // Reads count 512-byte sectors from the start of the image. A short read leaves the rest of the
  // buffer zero-filled.
  std::string Sectors(int count) {
    std::ifstream in(M().DiskImage(1), std::ios::binary);
    std::string bytes(static_cast<size_t>(count) * 512, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  void WriteSectors(const std::string& bytes) {
    // Opening for both input and output does not truncate, so only the given leading bytes change.
    std::fstream out(M().DiskImage(1), std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  RunResult Grub(const std::string& arguments) { return Run(Quoted(DataBin("grubinst.exe")) + arguments); }
  // Success means exit code 0 and no output.
  void Quiet(const std::string& arguments) {
    RunResult r = Grub(arguments);
    EXPECT_EQ(r.exitCode, 0u) << arguments << ": " << r.output;
    EXPECT_EQ(r.output, "") << arguments;
  }
  // A host file of the test and its Windows path.
  std::string Local(const std::string& name) { return M().WindowsPathOf(dir_ / name); }
};

TEST_F(GrubinstTest, InstallWritesBothTextsAndKeepsTheTable) {
  const std::string before = Sectors(1);
  const auto tableBefore = ExportedTable(1);
  ASSERT_TRUE(tableBefore.contains("partitiontable"));

  Quiet(kInstall);

  // Five sectors are read, and "No grvlm" is searched across all of them rather than in sector 0
  // alone.
  const std::string after = Sectors(5);
  EXPECT_TRUE(ContainsNoCase(after.substr(0, 512), "Missing MBR-helper."));
  EXPECT_TRUE(ContainsNoCase(after, "No grvlm"));
  EXPECT_NE(after.substr(0, 440), before.substr(0, 440)) << "the boot code was not replaced";
  // Disk signature, partition table and boot signature are the disk's own.
  EXPECT_EQ(after.substr(440, 72), before.substr(440, 72));
  EXPECT_EQ(ExportedTable(1)["partitiontable"], tableBefore["partitiontable"]);
  // The previous record is kept behind the new one.
  EXPECT_EQ(after.substr(512, 512), before);
}

TEST_F(GrubinstTest, RestorePrevMbrGivesBackThePreviousBytes) {
  const std::string before = Sectors(3);
  Quiet(kInstall);
  // Three sectors cover the new record and the old sector kept after it.
  ASSERT_NE(Sectors(3), before);
  Quiet(" --restore-prevmbr (hd1)");
  EXPECT_EQ(Sectors(3), before);
  // Nothing of ours is left to restore.
  RunResult again = Grub(" --restore-prevmbr (hd1)");
  EXPECT_EQ(again.exitCode, 1u);
  EXPECT_TRUE(ContainsNoCase(again.output, "no grub4dos boot record")) << again.output;
}

TEST_F(GrubinstTest, SaveFileHoldsThePreviousRecordAndRestoresIt) {
  const std::string before = Sectors(3);
  const std::string save = Local("mbr.bak");
  Quiet(std::string(kInstall) + " --save=\"" + save + "\"");
  std::ifstream in(dir_ / "mbr.bak", std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  // The save file holds only sector 0 as it was before the install.
  EXPECT_EQ(saved, before.substr(0, 512));

  // A second installation keeps the original record, not our own.
  Quiet(std::string(kInstall) + " --save=\"" + save + "\"");
  std::ifstream again(dir_ / "mbr.bak", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before.substr(0, 512));

  Quiet(" --restore=\"" + save + "\" (hd1)");
  EXPECT_EQ(Sectors(3), before);
}

TEST_F(GrubinstTest, RestoreFromFileKeepsTheCurrentPartitionTable) {
  // A saved record from another disk: its code comes back, the table stays.
  std::string foreign(512, '\0');
  for (size_t i = 0; i < 440; ++i) foreign[i] = static_cast<char>(i * 7);
  foreign[446] = static_cast<char>(0x80);
  foreign[510] = 0x55;
  foreign[511] = static_cast<char>(0xAA);
  std::ofstream(dir_ / "foreign.bin", std::ios::binary) << foreign;
  const std::string before = Sectors(1);
  Quiet(" --restore=\"" + Local("foreign.bin") + "\" (hd1)");
  const std::string after = Sectors(1);
  EXPECT_EQ(after.substr(0, 440), foreign.substr(0, 440));
  // Disk signature, table and boot signature still come from this disk.
  EXPECT_EQ(after.substr(440, 72), before.substr(440, 72));
}

TEST_F(GrubinstTest, HeldDiskFailsAndStaysUntouched) {
  const std::string before = Sectors(3);
  Hold(1, true);
  RunResult r = Grub(kInstall);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_TRUE(ContainsNoCase(r.output, "in use")) << r.output;
  // A held disk fails with "in use" and nothing is written. After release the same install
  // succeeds.
  EXPECT_EQ(Sectors(3), before);
  Hold(1, false);
  Quiet(kInstall);
}

struct Refusal {
  const char* arguments;
  const char* message;
};

TEST_F(GrubinstTest, BadInputIsRefusedWithoutWriting) {
  const std::string before = Sectors(3);
  const Refusal cases[] = {
      {" --boot-file=grvlm", "no device"},
      {" --boot-file=grvlm (hd9)", "cannot open the disk (hd9)"},
      {" --boot-file=grvlm (xd1)", "invalid device"},
      {" --hot-key=F13 (hd1)", "invalid hot key"},
      {" --hot-key=\"F1 x\" (hd1)", "invalid hot key"},
      {" --time-out=300 (hd1)", "invalid time-out"},
      {" --boot-file=a/b (hd1)", "invalid boot file"},
      {" --frobnicate (hd1)", "unknown option"},
      {" --restore=\"C:\\no\\such.bin\" (hd1)", "cannot open the file"},
      {" --restore-prevmbr (hd1)", "no grub4dos boot record"},
  };
  for (const auto& c : cases) {
    RunResult r = Grub(c.arguments);
    EXPECT_EQ(r.exitCode, 1u) << c.arguments;
    // Every message starts with "grubinst: ", and each refusal exits with 1.
    EXPECT_TRUE(ContainsNoCase(r.output, std::string("grubinst: ") + c.message)) << c.arguments << ": " << r.output;
  }
  // None of the ten refusals wrote to the first three sectors.
  EXPECT_EQ(Sectors(3), before);
}

TEST_F(GrubinstTest, SectorsInUseAndGptDisksAreRefused) {
  // Something lives in the sectors after the MBR: it is not overwritten.
  std::string bytes = Sectors(3);
  // One byte in sector 1 marks the space after the MBR as used.
  bytes[512 + 100] = 'X';
  WriteSectors(bytes);
  RunResult r = Grub(kInstall);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_TRUE(ContainsNoCase(r.output, "in use")) << r.output;
  // The refused install leaves even the marked sector as it was.
  EXPECT_EQ(Sectors(3), bytes);

  // The system disk is GPT.
  r = Run(Quoted(DataBin("grubinst.exe")) + " --boot-file=grvlm (hd0) --skip-mbr-test");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_TRUE(ContainsNoCase(r.output, "GPT")) << r.output;
}

}  // namespace
}  // namespace vlm::test
