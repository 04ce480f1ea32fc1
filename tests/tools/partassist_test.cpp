// The partition assistant's adapter: command lines, the log rules, the
// package check and unpacking, and runs against the stand-in on the stick.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tools/adapter_machine.h"
#include "tools/partassist_class.h"

using namespace vlm;
using tools::TPartAssistClass;
namespace fs = std::filesystem;

namespace {

// Checks TPartAssistClass in two layers. Static builders turn disk numbers, sides, sizes and
// labels into one command line each, and log helpers answer questions about the tool's name: value
// output, all compared as plain strings. PartAssistRun then drives a real adapter against the test
// machine's stick. There the package digest is checked, the tool is unpacked into TempDir when
// missing, its log decides the result and is deleted, and destroying the adapter removes the
// unpacked folder. LastError gets fixed texts such as "File verify error", with the tool's own
// reason appended after a colon when its log supplies one.
constexpr const char* kTool = "C:\\T\\PACMDforUSB\\PartAssist.exe";
// Every expected line starts with the tool path in double quotes, so a folder name with spaces
// stays one argument; kQ is that prefix.
const std::string kQ = "\"C:\\T\\PACMDforUSB\\PartAssist.exe\"";

TEST(PartAssistCommands, CommandLines) {
  EXPECT_EQ(TPartAssistClass::InitCommand(kTool, 1), kQ + " /init:1");
  EXPECT_EQ(TPartAssistClass::CreateEfiCommand(kTool, 2),
            kQ + " /hd:2 /cre /pri /size:auto /end /fs:fat32 /hide /align /label:EFI");
  // The disk number comes before the partition number in the arguments, as /hd:1 /del:2 shows for
  // disk 1, partition 2.
  EXPECT_EQ(TPartAssistClass::DeleteCommand(kTool, 1, 2), kQ + " /hd:1 /del:2");
  EXPECT_EQ(TPartAssistClass::DeleteAllCommand(kTool, 1), kQ + " /hd:1 /del:all");
  EXPECT_EQ(TPartAssistClass::ListCommand(kTool, 3), kQ + " /list:3");
  EXPECT_EQ(TPartAssistClass::ClearHiddenCommand(kTool, 1, 1), kQ + " /hd:1 /whide:1 /delfiles");
}

// The sign of size picks the operation. Below zero shrinks by its magnitude on side 0 left, 1
// right, 2 auto, so -512 on side 1 gives /reduce-right:512. Zero extends into the free space on
// that side. Above zero extends by the amount and ignores the side, so 300 gives /extend:300 for
// sides 0 and 1 alike.
TEST(PartAssistCommands, ResizeOperationWords) {
  struct Case {
    int side;
    int64_t size;
    const char* word;
  } cases[] = {
      {1, -512, "/reduce-right:512"}, {0, -100, "/reduce-left:100"}, {2, -1, "/reduce-auto:1"},
      {1, 0, "/extend:right"},        {0, 0, "/extend:left"},        {2, 0, "/extend:auto"},
      {1, 300, "/extend:300"},        {0, 300, "/extend:300"},
  };
  // Every case targets disk 1, partition 0 and ends with /align; only the middle word changes.
  for (const auto& c : cases)
    EXPECT_EQ(TPartAssistClass::ResizeCommand(kTool, 1, 0, c.side, c.size), kQ + " /hd:1 /resize:0 " + c.word + " /align");
}

TEST(PartAssistCommands, FormatTakesTheLetterAndTrimmedLabel) {
  // Spaces, the colon and the backslash are dropped from the drive, leaving only the letter, and
  // the label is trimmed; file system index 0 is fat32 and 2 is ntfs.
  EXPECT_EQ(TPartAssistClass::FormatCommand(kTool, "  E:\\ ", 0, " VLM "), kQ + " /fmt:E /fs:fat32 /label:VLM");
  EXPECT_EQ(TPartAssistClass::FormatCommand(kTool, "F:", 2, ""), kQ + " /fmt:F /fs:ntfs /label:");
  // Index 1, the exFAT choice of the run test below, yields no command at all rather than a line
  // with an unknown file system.
  EXPECT_EQ(TPartAssistClass::FormatCommand(kTool, "F:", 1, "x"), "");
}

TEST(PartAssistCommands, CopyTargetFolder) {
  struct Case {
    const char* target;
    const char* source;
    bool sourceIsFile;
    const char* tail;
  } cases[] = {
      {"", "C:\\T\\EFI", false, " /src:C:\\T\\EFI"},
      {"EFI\\BOOT\\", "C:\\T\\EFI\\BOOT", false, " /src:C:\\T\\EFI\\BOOT /dest:EFI\\BOOT"},
      // A file copied to a name with an extension goes into that name's folder.
      {"EFI\\BOOT\\bootx64.efi", "C:\\T\\a.efi", true, " /src:C:\\T\\a.efi /dest:EFI\\BOOT"},
      {"EFI\\x.d", "C:\\T\\dir", false, " /src:C:\\T\\dir /dest:EFI\\x.d"},
  };
  // Whether the last part of the target is a file name depends on sourceIsFile, not on the dot:
  // EFI\x.d stays the destination for a folder source. An empty target adds no /dest, and a
  // trailing backslash is dropped.
  for (const auto& c : cases)
    EXPECT_EQ(TPartAssistClass::CopyHiddenCommand(kTool, 1, 1, c.target, c.source, c.sourceIsFile),
              kQ + " /hd:1 /whide:1" + c.tail);
}

TEST(PartAssistLog, ValueEqualsOrContainsTheExpectedText) {
  // The log lines are split into name and value at the colon; the \r\n endings are handled as well
  // as plain \n further down.
  auto lines = tools::ParseNameValues(
      "Operation: Format Partition\r\nHard Disk: 2\r\nFile System: RAW => FAT32 (4 KB clusters)\r\n"
      "Partition Label:  efi \r\nResult: Success\r\n");
  struct Case {
    const char* name;
    const char* expected;
    bool match;
  } cases[] = {
      {"File System", "=> FAT32", true}, {"file system", "=> fat32", true}, {"File System", "=> NTFS", false},
      {"Partition Label", "EFI", true},  {"Hard Disk", "2", true},          {"Hard Disk", "3", false},
      {"Size", "=>", false},
  };
  // Names match regardless of case, and the value need only contain the expected text, also
  // without case. So "=> FAT32" is found inside "RAW => FAT32 (4 KB clusters)" and the padded "
  // efi " matches EFI, while a name absent from the log, like Size, matches nothing.
  for (const auto& c : cases)
    EXPECT_EQ(TPartAssistClass::LogMatches(lines, c.name, c.expected), c.match) << c.name << " " << c.expected;
}

TEST(PartAssistLog, StarredRowsCountPartitionsOnly) {
  auto lines = tools::ParseNameValues(
      "Operation: List Partitions\nHard Disk: 2\nDisk Size: 8.00GB\n"
      "1-01 -: Unallocated | 520.00MB\n"
      "1-02 E: Primary | FAT32 | 7.18GB | \n"
      "1-03 -: Unallocated | 1.00MB\n"
      "1-04 *: Primary Hidden | FAT32 | 300.00MB | EFI\n");
  // Partition numbers count only the rows that are partitions. 1-02 E: is partition 0 and 1-04 *:
  // is partition 1; the Unallocated rows 1-01 and 1-03 are skipped. Partition 0 has a letter so it
  // is not starred, and partition 2 does not exist.
  EXPECT_FALSE(TPartAssistClass::StarredInList(lines, 1, 0));
  EXPECT_TRUE(TPartAssistClass::StarredInList(lines, 1, 1));
  EXPECT_FALSE(TPartAssistClass::StarredInList(lines, 1, 2));
  // Disk 2 has no rows in this list, so nothing on it is starred.
  EXPECT_FALSE(TPartAssistClass::StarredInList(lines, 2, 1));
  // Only the first character of a row name is compared: drive 12 never matches.
  auto twelve = tools::ParseNameValues("12-01 *: Primary | FAT32 | 1.00GB | \n1-01 *: Primary | FAT32 | 1GB |\n");
  EXPECT_FALSE(TPartAssistClass::StarredInList(twelve, 12, 0));
  EXPECT_TRUE(TPartAssistClass::StarredInList(twelve, 1, 0));
}

// --- against the stand-in ----------------------------------------------------

class PartAssistRun : public test::AdapterMachine {
 protected:
  std::unique_ptr<TPartAssistClass> Adapter(core::TAppConfig& config) {
    // The extraction routine is injected; here the host 7zz unpacks the package.
    // AnArchiveWithoutTheProgramIsAnExtractError passes one that reports success without writing
    // anything.
    return std::make_unique<TPartAssistClass>(config, test::ExtractWithHost7zz);
  }
  bool Exists(const std::string& windowsPath) {
    auto host = M().MapPath(windowsPath);
    // An unmappable Windows path counts as absent instead of failing the test.
    return host && fs::exists(*host);
  }
  // Collects every .log file below LogDir. A missing folder gives an empty list, because the
  // error_code overload of the iterator does not throw; the tests use that list to prove a log was
  // deleted after it was read.
  std::vector<fs::path> Logs(TPartAssistClass& pa) {
    std::vector<fs::path> logs;
    auto host = M().MapPath(pa.LogDir);
    std::error_code ec;
    if (host)
      for (const auto& e : fs::recursive_directory_iterator(*host, ec))
        if (e.path().extension() == ".log") logs.push_back(e.path());
    return logs;
  }
};

TEST_F(PartAssistRun, AChangedPackageIsNeitherUnpackedNorRun) {
  // The package is listed with a digest but changed afterwards, so InitDisk stops at the check:
  // nothing is unpacked and the stick is not touched.
  auto config = MakeConfig(ProgramWithTools({"PACmd.7z"}, {"PACmd.7z"}));
  auto pa = Adapter(*config);
  EXPECT_FALSE(pa->InitDisk(test::kStick));
  EXPECT_EQ(pa->LastError, "File verify error");
  EXPECT_FALSE(Exists(config->TempDir + "PACMDforUSB"));
  // The stick keeps its partition and drive letter.
  EXPECT_TRUE(M().ResolveDrive('E').has_value());
}

TEST_F(PartAssistRun, AnArchiveWithoutTheProgramIsAnExtractError) {
  // The injected extractor returns true without writing, so the program is still missing
  // afterwards; success from the extractor alone is not enough.
  TPartAssistClass pa(Config(), [](std::string_view, const std::vector<std::string>&, std::string_view,
                                   std::string_view) { return true; });
  EXPECT_FALSE(pa.InitDisk(test::kStick));
  EXPECT_EQ(pa.LastError, "File extract error");
}

TEST_F(PartAssistRun, UnpacksWhenMissingAndRemovesItsFolderAtTheEnd) {
  // The inner scope ends the adapter's life, and only after its destructor does the test expect
  // the unpacked folder to be gone.
  std::string folder;
  {
    auto pa = Adapter(Config());
    ASSERT_TRUE(pa->InitDisk(test::kStick)) << pa->LastError;
    folder = Config().TempDir + "PACMDforUSB";
    EXPECT_EQ(pa->ToolPath(), folder + "\\PartAssist.exe");
    EXPECT_EQ(pa->LogDir, folder + "\\log\\");
    ASSERT_TRUE(Exists(pa->ToolPath()));
    // A cleaned temporary folder costs one more extraction.
    fs::remove_all(*M().MapPath(folder));
    EXPECT_FALSE(pa->IsPartitionStarred(test::kStick, 0));  // no partitions after the initialisation
    EXPECT_TRUE(Exists(pa->ToolPath()));
  }
  EXPECT_FALSE(Exists(folder));
}

TEST_F(PartAssistRun, LogDecidesAndItsLastValueExplainsAFailure) {
  auto pa = Adapter(Config());
  std::string error;
  ASSERT_TRUE(pa->InitDisk(test::kStick)) << pa->LastError;  // unpacks; leaves its log
  // CheckLog reads the log InitDisk left behind and removes it even though the check failed; on a
  // mismatch the error becomes the value of the log's last line.
  EXPECT_FALSE(pa->CheckLog("Hard Disk", "3", error));
  EXPECT_EQ(error, "Success");  // the value of the log's last line
  EXPECT_TRUE(Logs(*pa).empty());
  // No log at all: false without an error text.
  EXPECT_FALSE(pa->CheckLog("Hard Disk", "2", error));
  EXPECT_EQ(error, "");

  // The tool's reason reaches LastError after the adapter's own words.
  EXPECT_FALSE(pa->ResizePartition(test::kStick, 5, 1, -100));
  // Partition 5 does not exist on the stick, so the tool runs, writes its reason to the log, and
  // the log is removed once read.
  EXPECT_EQ(pa->LastError, "Partition resize error: The partition 5 does not exist on this disk.");
  EXPECT_TRUE(Logs(*pa).empty());
  // Deleting partition 0 fails with the fixed text only, and again no log is left behind.
  EXPECT_FALSE(pa->DeletePartition(test::kStick, 0));
  EXPECT_EQ(pa->LastError, "Partition delete error");
  EXPECT_TRUE(Logs(*pa).empty());
}

TEST_F(PartAssistRun, ExFatIsRefusedWithoutRunningTheTool) {
  auto pa = Adapter(Config());
  pa->LastError = "before";
  // Index 1 gives no command, so FormatDrive returns false before unpacking the tool and leaves
  // LastError as it was.
  EXPECT_FALSE(pa->FormatDrive("E:\\", 1, "X"));
  EXPECT_EQ(pa->LastError, "before");
  EXPECT_FALSE(Exists(pa->ToolPath()));  // not even unpacked
  ASSERT_TRUE(pa->FormatDrive("E:\\", 2, "DATA")) << pa->LastError;
  // The last format decides what the volume shows: FAT32 from index 0 and the label with its
  // spaces trimmed.
  ASSERT_TRUE(pa->FormatDrive("E:\\", 0, " VLM ")) << pa->LastError;
  platform::VolumeInformation info;
  ASSERT_TRUE(platform::Current().volumes.GetVolumeInformation("E:\\", info));
  EXPECT_EQ(info.fileSystemName, "FAT32");
  EXPECT_EQ(info.label, "VLM");
}

TEST_F(PartAssistRun, ShrinkCreateHiddenEfiAndStarIt) {
  auto pa = Adapter(Config());
  // Shrinking partition 0 by 300 on side 1 frees space at its right end for the EFI partition
  // created next.
  ASSERT_TRUE(pa->ResizePartition(test::kStick, 0, 1, -300)) << pa->LastError;
  EXPECT_FALSE(pa->IsPartitionStarred(test::kStick, 0));  // E: keeps its letter
  ASSERT_TRUE(pa->CreateEfiPartition(test::kStick)) << pa->LastError;
  EXPECT_TRUE(pa->IsPartitionStarred(test::kStick, 1));  // hidden: no letter
  EXPECT_FALSE(pa->IsPartitionStarred(test::kStick, 2));  // no such partition
  EXPECT_TRUE(Logs(*pa).empty());
  EXPECT_FALSE(pa->IsPartitionStarred(12, 0));  // the tool fails: its log stays for the next check

  // Files onto the hidden partition, then emptied again.
  WriteWindowsFile(Config().TempDir + "Other\\EFI\\BOOT\\bootx64.efi", "efi loader");
  ASSERT_TRUE(pa->CopyToHiddenPartition(test::kStick, 1, 30000, "", Config().TempDir + "Other\\EFI\\missing\\x.efi"))
      << pa->LastError;  // walks up to the existing EFI folder: its contents land in the root
  EXPECT_TRUE(pa->ClearHiddenPartition(test::kStick, 1)) << pa->LastError;
  // A source with no existing folder above it leaves nothing to copy, so the call fails with the
  // fixed copy text.
  EXPECT_FALSE(pa->CopyToHiddenPartition(test::kStick, 1, 30000, "", "Q:\\nothing\\here"));
  EXPECT_EQ(pa->LastError, "File copy error");
  // Partition 7 does not exist on the stick, so clearing it fails.
  EXPECT_FALSE(pa->ClearHiddenPartition(test::kStick, 7));
  EXPECT_EQ(pa->LastError, "Partition clear error");
}

}  // namespace
