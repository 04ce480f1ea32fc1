// GDisk and BOOTICE adapters: command lines with their own numbering, the
// output markers and failure texts, and runs against the stand-ins.
#include <gtest/gtest.h>

#include "tools/adapter_machine.h"
#include "tools/bootice_class.h"
#include "tools/gdisk_class.h"
#include "tools/tool_text.h"

using namespace vlm;
using tools::TBooticeClass;
using tools::TGDiskClass;

namespace {

const std::string kG = "\"C:\\P\\Data\\Bin\\GDisk32.exe\"";
const std::string kB = "\"C:\\P\\Data\\Bin\\BOOTICEx86.exe\"";

// Disk numbers passed in count from zero and the tool gets the number plus one, so disk 1 becomes
// "2", disk 0 becomes "1" and disk 3 becomes "4". A partition index is shifted the same way, so
// partition 0 becomes "/p:1".
TEST(GDiskCommands, DisksAndPartitionsCountFromOne) {
  const char* tool = "C:\\P\\Data\\Bin\\GDisk32.exe";
  EXPECT_EQ(TGDiskClass::InitCommand(tool, 1), kG + " 2 /y /mbr /wipe /p");
  EXPECT_EQ(TGDiskClass::CreateEfiCommand(tool, 1, 300), kG + " 2 /y /cre /pri /for /q /sz:300 /v:EFI /end");
  // A size of 0 leaves out "/sz:". Of the last argument's values, 0 and 1 add nothing and 2
  // appends "/ntfs".
  EXPECT_EQ(TGDiskClass::CreateCommand(tool, 1, 512, 0), kG + " 2 /y /cre /pri /for /q /sz:512");
  EXPECT_EQ(TGDiskClass::CreateCommand(tool, 1, 0, 1), kG + " 2 /y /cre /pri /for /q");
  EXPECT_EQ(TGDiskClass::CreateCommand(tool, 0, 0, 2), kG + " 1 /y /cre /pri /for /q /ntfs");
  EXPECT_EQ(TGDiskClass::DeleteCommand(tool, 1, 0), kG + " 2 /y /del /p:1");
  EXPECT_EQ(TGDiskClass::DeleteAllCommand(tool, 3), kG + " 4 /y /del /all");
}

// The match ignores case but keeps every other character, so "*CREATED*" needs the asterisks and a
// bare "created" does not match.
TEST(GDiskOutput, MarkersIgnoreCaseAndFailuresQuoteTheLastLine) {
  EXPECT_TRUE(tools::ContainsNoCase("Partition 1: FAT32  300 MB  EFI  *created*\n", "*CREATED*"));
  EXPECT_TRUE(tools::ContainsNoCase("Disk 2 wiped and REINITIALISED.\n", "reinitialised"));
  EXPECT_FALSE(tools::ContainsNoCase("Partition 1: created\n", "*CREATED*"));
  // The text is the prefix, ": ", then the last non-blank output line with its CR and surrounding
  // blanks removed. Here the trailing "\r\n\r\n" is skipped and "Error: Not enough free space." is
  // used.
  EXPECT_EQ(TGDiskClass::FailureText("Partition create error", "Disk 2  8192 MB\r\nError: Not enough free space.\r\n\r\n"),
            "Partition create error: Error: Not enough free space.");
  // When the output holds only blanks, the bare prefix is returned with no colon.
  EXPECT_EQ(TGDiskClass::FailureText("Partition create error", " \r\n"), "Partition create error");
}

TEST(BooticeCommands, CommandLinesAndFailureTexts) {
  const char* tool = "C:\\P\\Data\\Bin\\BOOTICEx86.exe";
  // The device number is not shifted, unlike GDisk's: disk 1 stays "1", and disk 1 with partition
  // 2 gives "/device=1:2".
  EXPECT_EQ(TBooticeClass::SetFirstCommand(tool, 1, 0), kB + " /device=1 /partitions /firstpart=0");
  EXPECT_EQ(TBooticeClass::AssignLetterCommand(tool, 1, 2), kB + " /device=1:2 /partitions /assign_letter");
  // An error code of 0 gives the bare prefix. Any other code appends platform::ErrorMessage of
  // that code after ": ".
  EXPECT_EQ(TBooticeClass::FailureText("Set first partition error", 0), "Set first partition error");
  EXPECT_EQ(TBooticeClass::FailureText("Set first partition error", 2),
            "Set first partition error: " + platform::ErrorMessage(2));
}

using GDiskRun = test::AdapterMachine;

// Each adapter checks its tool's digest before running. A mismatch sets LastError to "File verify
// error" and returns false without starting a process.
TEST_F(GDiskRun, ChangedToolsRunNothing) {
  auto config = MakeConfig(ProgramWithTools({"GDisk32.exe", "BOOTICEx86.exe"}, {"GDisk32.exe", "BOOTICEx86.exe"}));
  TGDiskClass gd(*config);
  TBooticeClass bt(*config);
  EXPECT_FALSE(gd.InitDisk(test::kStick));
  EXPECT_EQ(gd.LastError, "File verify error");
  EXPECT_FALSE(bt.SetFirstPartition(test::kStick, 0));
  EXPECT_EQ(bt.LastError, "File verify error");
  EXPECT_TRUE(M().ResolveDrive('E').has_value());  // the stick's volume is untouched
  // Missing tools fail the same way.
  auto empty = MakeConfig(ProgramWithTools({}, {}));
  TGDiskClass none(*empty);
  EXPECT_FALSE(none.CreatePartition(test::kStick, 0, 0));
  EXPECT_EQ(none.LastError, "File verify error");
}

// Config() supplies tools whose digests match, so these failures come from the tools' own runs.
TEST_F(GDiskRun, ToolFailuresCarryTheirLastLine) {
  TGDiskClass gd(Config());
  TBooticeClass bt(Config());
  ASSERT_TRUE(gd.InitDisk(test::kStick)) << gd.LastError;
  // A size of 99999 is more than the disk holds. The tool's last output line follows the
  // operation's prefix.
  EXPECT_FALSE(gd.CreatePartition(test::kStick, 99999, 0));
  EXPECT_EQ(gd.LastError, "Partition create error: Error: Not enough free space on disk 2.");
  EXPECT_FALSE(gd.CreateEfiPartition(test::kStick, 99999));
  EXPECT_EQ(gd.LastError, "EFI partition create error: Error: Not enough free space on disk 2.");
  // Deleting is judged by the caller's next look at the disk, not the tool.
  EXPECT_TRUE(gd.DeletePartition(test::kStick, 4));
  // For disk index 12 the failure text is the bare prefix, with no tool line after it.
  EXPECT_FALSE(gd.DeleteAllPartitions(12));
  EXPECT_EQ(gd.LastError, "Partition delete error");
  // These BOOTICE failures yield only the prefix, which FailureText gives for an error code of 0.
  EXPECT_FALSE(bt.SetFirstPartition(test::kStick, 3));
  EXPECT_EQ(bt.LastError, "Set first partition error");
  EXPECT_FALSE(bt.AssignPartitionLetter(test::kStick, 3));
  EXPECT_EQ(bt.LastError, "Partition assign letter error");
}

}  // namespace
