// The fbinst adapter: its exact command lines and output rules, and its runs
// against the fbinst stand-in on the default machine's USB stick.
#include <gtest/gtest.h>

#include <fstream>

#include "tools/adapter_machine.h"
#include "tools/fbinst_class.h"

using namespace vlm;
using tools::TFbinstClass;

namespace {

// Fixed tool path; every expected line starts with it in double quotes.
constexpr const char* kTool = "C:\\P\\Data\\Bin\\fbinst.exe";

// Each Format option has a fixed place. --force comes before --fat32, --zip before --align, and
// --chs is always last. Disk n becomes "(hdn)".
TEST(FbinstCommands, FormatOptionWordsStandInTheirOrder) {
  struct Case {
    bool zip;
    int64_t ext;
    bool chs, force;
    const char* expected;
  } cases[] = {
      {false, 0, false, false, "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd1) format --fat32 --align --primary 8M"},
      {false, 0, false, true, "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd1) format --force --fat32 --align --primary 8M"},
      {true, 2048, false, true,
       "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd1) format --force --fat32 --zip --align --primary 8M --extended 2048M"},
      {true, 300, true, true,
       "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd1) format --force --fat32 --zip --align --primary 8M --extended 300M "
       "--chs"},
      {false, -5, true, false, "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd1) format --fat32 --align --primary 8M --chs"},
  };
  // Arguments: tool, disk, zip, extended size in MiB, chs, force. --extended appears only in the
  // two zip cases, each with a positive size.
  for (const auto& c : cases)
    EXPECT_EQ(TFbinstClass::FormatCommand(kTool, 1, c.zip, c.ext, c.chs, c.force), c.expected);
}

// AddFile turns the target's backslashes into slashes and puts it before the source, quoted.
// add-menu always targets fb.cfg, and LoadCommand inserts its argument exactly as given.
TEST(FbinstCommands, EveryCommandLine) {
  EXPECT_EQ(TFbinstClass::AddFileCommand(kTool, 3, "C:\\T\\10PEx64.iso", true, "IVLM\\PE\\10PEx64.iso"),
            "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd3) add \"IVLM/PE/10PEx64.iso\" \"C:\\T\\10PEx64.iso\" --extended");
  EXPECT_EQ(TFbinstClass::AddFileCommand(kTool, 0, "C:\\T\\a b.txt", false, "a.txt"),
            "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd0) add \"a.txt\" \"C:\\T\\a b.txt\"");
  EXPECT_EQ(TFbinstClass::AddMenuCommand(kTool, 1, "C:\\T\\Fbinst.menu"),
            "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd1) add-menu fb.cfg \"C:\\T\\Fbinst.menu\"");
  EXPECT_EQ(TFbinstClass::SimpleCommand(kTool, 12, "clear"), "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd12) clear");
  EXPECT_EQ(TFbinstClass::SimpleCommand(kTool, 1, "info"), "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd1) info");
  EXPECT_EQ(TFbinstClass::RawFormatCommand(kTool, 2),
            "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd2) format --raw --force --fat32 --align");
  EXPECT_EQ(TFbinstClass::RemoveCommand(kTool, 1, "IVLM/x"), "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd1) remove \"IVLM/x\"");
  EXPECT_EQ(TFbinstClass::ExportCommand(kTool, 1, "fb.cfg", "C:\\T\\m"),
            "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd1) export \"fb.cfg\" \"C:\\T\\m\"");
  EXPECT_EQ(TFbinstClass::LoadCommand(kTool, 1, "\"C:\\T\\a.fba\""),
            "\"C:\\P\\Data\\Bin\\fbinst.exe\" (hd1) load \"C:\\T\\a.fba\"");
}

// Output counts as quiet when it holds nothing but dots and whitespace. An empty output is quiet;
// any other character, such as the x in "..x..", is not.
TEST(FbinstOutput, AddFileSucceedsOnProgressDotsOnly) {
  struct Case {
    const char* output;
    bool quiet;
  } cases[] = {
      {"", true},
      {"................................................................\r\n....\r\n", true},
      {"  .\n", true},
      {"Fbinst: error: no space left in the extended part\n", false},
      {"..x..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TFbinstClass::IsAddFileQuiet(c.output), c.quiet) << c.output;
}

// The lock message counts only as the whole output, with surrounding whitespace trimmed and case
// ignored. A second line, a different message or empty output do not count.
TEST(FbinstOutput, LockMessageOnlyWhenItIsTheWholeOutput) {
  struct Case {
    const char* output;
    bool lock;
  } cases[] = {
      {"Fbinst: error: can't lock disk", true},
      {"\r\n  Fbinst: error: can't lock disk  \r\n\r\n", true},
      {"FBINST: ERROR: CAN'T LOCK DISK\n", true},
      {"Fbinst: error: can't lock disk\r\nretry later\r\n", false},
      {"Fbinst: error: can't open disk", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TFbinstClass::IsLockMessage(c.output), c.lock) << c.output;
}

// The size is primary plus extended sectors times 512, computed in 32 bits. Both lines are
// required, and a non-numeric value counts as 0.
TEST(FbinstOutput, DataSizeIsBothPartsInBytesIn32Bits) {
  const std::string head = "disk: (hd1)\ndisk size: 16777216\nusb mode: usb-hdd\n";
  struct Case {
    std::string info;
    bool found;
    uint32_t size;
  } cases[] = {
      {head + "primary data size: 15872\nextended data size: 131072\ndata partition start: 147456\n", true,
       (15872u + 131072u) * 512u},
      {head + "primary data size: 15872\nextended data size: 0\n", true, 15872u * 512u},
      // A value that is not a number counts as 0.
      {head + "primary data size: 15872\nextended data size: many\n", true, 15872u * 512u},
      // 8 GiB of sectors wraps around in 32 bits: only the low bits remain.
      {head + "primary data size: 15872\nextended data size: 16777216\n", true,
       static_cast<uint32_t>(((15872ull + 16777216ull) << 10) >> 1)},
      {head + "primary data size: 15872\n", false, 0},
      {"Fbinst: error: fb mbr not found\n", false, 0},
  };
  for (const auto& c : cases) {
    // Starting at 77 shows that a failed parse writes 0 rather than leaving size alone.
    uint32_t size = 77;
    EXPECT_EQ(TFbinstClass::DataSizeFromInfo(c.info, size), c.found) << c.info;
    EXPECT_EQ(size, c.size) << c.info;
    // HasPartSizes gives the same yes or no as DataSizeFromInfo in every case.
    EXPECT_EQ(TFbinstClass::HasPartSizes(c.info), c.found) << c.info;
  }
}

// --- against the stand-in ----------------------------------------------------

using FbinstRun = test::AdapterMachine;

// With fbinst.exe in the second list the verification fails. With that list empty, the same tool
// runs.
TEST_F(FbinstRun, AChangedToolRunsNothing) {
  auto program = ProgramWithTools({"fbinst.exe"}, {"fbinst.exe"});
  auto config = MakeConfig(program);
  TFbinstClass fb(*config);
  const std::string before = FbinstInfo();
  EXPECT_FALSE(fb.Format(test::kStick, false, 256, false, true));
  EXPECT_EQ(fb.LastError, "File verify error");
  // LockError stays false: this failure is verification, not a held drive.
  EXPECT_FALSE(fb.LockError);
  // The stick still has no UD area: the tool never ran.
  EXPECT_EQ(FbinstInfo(), before);
  EXPECT_NE(before.find("fb mbr not found"), std::string::npos) << before;

  // A listed, unchanged copy runs.
  auto good = MakeConfig(ProgramWithTools({"fbinst.exe"}, {}));
  TFbinstClass ok(*good);
  EXPECT_TRUE(ok.Format(test::kStick, false, 256, false, true)) << ok.LastError;
}

// Formats with 64 MiB of extended space, then adds a file and a menu, reads the area, exports,
// removes and clears.
TEST_F(FbinstRun, FormatFillAndReadTheArea) {
  TFbinstClass fb(Config());
  ASSERT_TRUE(fb.Format(test::kStick, false, 64, false, true)) << fb.LastError;
  // More than a MiB: the tool prints progress dots, still a success.
  std::string big(3 * test::kMiB + 5, 'x');
  // 3 MiB + 5 bytes is large enough for progress dots; the last argument puts the file in the
  // extended part.
  ASSERT_TRUE(fb.AddFile(test::kStick, HostFile("big.bin", big), true, "IVLM\\big.bin")) << fb.LastError;
  ASSERT_TRUE(fb.AddMenu(test::kStick, HostFile("menu.txt", "title x\n"))) << fb.LastError;
  std::string info;
  ASSERT_TRUE(fb.Info(test::kStick, info)) << fb.LastError;
  EXPECT_NE(info.find("IVLM/big.bin"), std::string::npos) << info;
  uint32_t size = 0;
  ASSERT_TRUE(fb.GetDataSize(test::kStick, size));
  // (16384 − 512 + 64 × 2048) × 512 = 146944 × 512 = 75235328 bytes: primary plus 64 MiB of
  // extended sectors.
  EXPECT_EQ(size, (16384u - 512u + 64u * 2048u) * 512u);

  // Export gives the bytes back; a missing name is the tool's own error.
  std::string out = M().WindowsPathOf(dir_ / "files" / "out.bin");
  ASSERT_TRUE(fb.ExportFile(test::kStick, "IVLM/big.bin", out)) << fb.LastError;
  EXPECT_EQ(std::filesystem::file_size(dir_ / "files" / "out.bin"), big.size());
  EXPECT_TRUE(fb.Remove(test::kStick, "IVLM/big.bin")) << fb.LastError;
  // The second Remove fails, and LastError holds the tool's own "Fbinst: error:" text.
  EXPECT_FALSE(fb.Remove(test::kStick, "IVLM/big.bin"));
  EXPECT_EQ(fb.LastError.rfind("Fbinst: error:", 0), 0u) << fb.LastError;
  // Clear also drops fb.cfg, added by AddMenu above.
  EXPECT_TRUE(fb.Clear(test::kStick)) << fb.LastError;
  ASSERT_TRUE(fb.Info(test::kStick, info));
  EXPECT_EQ(info.find("fb.cfg"), std::string::npos) << info;
}

// Info repairs a damaged fb boot record, and the repair stays on disk: a later plain run no longer
// reports it.
TEST_F(FbinstRun, InfoRepairsACorruptedBootRecordOnce) {
  TFbinstClass fb(Config());
  ASSERT_TRUE(fb.Format(test::kStick, false, 32, false, true)) << fb.LastError;
  {
    // Damage the area's own bytes of the boot record (its checksum no longer fits).
    std::fstream img(M().DiskImage(test::kStick), std::ios::in | std::ios::out | std::ios::binary);
    // Offset 0x70 lies in the area's part of the boot record, so its checksum no longer fits.
    img.seekp(0x70);
    img.write("damaged", 7);
  }
  ASSERT_NE(FbinstInfo().find("fb mbr corrupted"), std::string::npos);
  std::string info;
  ASSERT_TRUE(fb.Info(test::kStick, info)) << fb.LastError;
  EXPECT_EQ(info.find("corrupted"), std::string::npos) << info;
  EXPECT_EQ(FbinstInfo().find("corrupted"), std::string::npos);
}

// While the stick is held, Format fails with LockError set and the lock message. RawFormat also
// fails on the lock but leaves LockError false. Once the stick is released, RawFormat succeeds.
TEST_F(FbinstRun, AHeldDriveSetsLockErrorAndRawFormatGivesUpAfterItsRetries) {
  TFbinstClass fb(Config());
  ASSERT_TRUE(fb.Format(test::kStick, false, 32, false, true)) << fb.LastError;
  Hold(test::kStick, true);
  EXPECT_FALSE(fb.Format(test::kStick, false, 32, false, true));
  EXPECT_TRUE(fb.LockError);
  EXPECT_TRUE(TFbinstClass::IsLockMessage(fb.LastError)) << fb.LastError;
  EXPECT_FALSE(fb.RawFormat(test::kStick));
  // LockError was true from Format and is false after RawFormat.
  EXPECT_FALSE(fb.LockError);  // only Format reports the lock
  EXPECT_TRUE(TFbinstClass::IsLockMessage(fb.LastError)) << fb.LastError;
  Hold(test::kStick, false);
  EXPECT_TRUE(fb.RawFormat(test::kStick)) << fb.LastError;
  std::string info;
  // After a raw format there is no fb area, so Info fails with "fb mbr not found".
  EXPECT_FALSE(fb.Info(test::kStick, info));
  EXPECT_NE(fb.LastError.find("fb mbr not found"), std::string::npos) << fb.LastError;
}

}  // namespace
