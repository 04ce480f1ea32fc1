/*
 * Checks how TPartitionManager formats a volume. The static FormatCommand turns a drive, a format
 * code and a label into the system FORMAT command line, and FormatVolume runs that line through
 * the command interpreter on the fixture machine's stick E:. Results are read back with
 * GetVolumeDetails and the machine's own drive records. Refused or failed calls are shown to leave
 * E: with its old serial.
 */
#include <gtest/gtest.h>

#include "disks/drive_helpers.h"
#include "disks/partition_fixture.h"
#include "disks/partition_manager.h"
#include "platform/errors.h"

namespace vlm::test {
namespace {

using disks::TPartitionManager;

// Each code picks the file system name and the cluster argument, and every blank is dropped from
// the label: " Boot  Drive " becomes BootDrive, and an empty label leaves /V: with nothing after
// it.
TEST(FormatCommand, FollowsTheCodeTableAndDropsBlanksFromTheLabel) {
  const struct {
    int code;
    const char* label;
    const char* command;
  } cases[] = {
      {disks::kFormatFat32, "MY USB", "FORMAT E: /FS:FAT32 /V:MYUSB /Q /X /Y /A:8192"},
      {disks::kFormatExFat, " Boot  Drive ", "FORMAT E: /FS:ExFat /V:BootDrive /Q /X /Y /A:32K"},
      {disks::kFormatNtfs, "", "FORMAT E: /FS:NTFS /V: /Q /X /Y /A:4096"},
  };
  for (const auto& c : cases) EXPECT_EQ(TPartitionManager::FormatCommand("E:", c.code, c.label), c.command);
  // The drive is normalized, so the lower-case e: with a trailing backslash still yields E:.
  EXPECT_EQ(TPartitionManager::FormatCommand("e:\\", disks::kFormatNtfs, "x"), "FORMAT E: /FS:NTFS /V:x /Q /X /Y /A:4096");
  // An empty string is the refusal: codes outside the table and a drive that is not a letter give
  // no command.
  EXPECT_EQ(TPartitionManager::FormatCommand("E:", 3, "x"), "");
  EXPECT_EQ(TPartitionManager::FormatCommand("E:", -1, "x"), "");
  EXPECT_EQ(TPartitionManager::FormatCommand("1:", disks::kFormatNtfs, "x"), "");
}

// The stick E: formatted through the command interpreter and the system's
// format command, as the drive tasks do it.
TEST_F(PartitionMapTest, FormatVolumeMakesTheFileSystemWithTheLabelWithoutBlanks) {
  const struct {
    int code;
    const char* label;
    const char* fileSystem;
    const char* storedLabel;
  } cases[] = {
      {disks::kFormatFat32, "My Usb", "FAT32", "MYUSB"},
      {disks::kFormatExFat, "Boot Drive", "exFAT", "BootDrive"},
      {disks::kFormatNtfs, "P E Tools", "NTFS", "PETools"},
  };
  auto before = M().ResolveDrive('E');
  ASSERT_TRUE(before && before->volume);
  WriteHostFile(before->hostRoot / "old.txt", 10);
  TPartitionManager map;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileSystem);
    // The same volume is formatted once per case; old.txt is written again at the end of each
    // round so the next round can prove the volume was made afresh.
    ASSERT_TRUE(map.FormatVolume("E:", c.code, c.label));
    std::string label, fileSystem;
    uint32_t serial = 0;
    ASSERT_TRUE(disks::GetVolumeDetails("E:", label, fileSystem, serial));
    EXPECT_EQ(fileSystem, c.fileSystem);
    // FAT32 stores the label in upper case (My Usb becomes MYUSB), while exFAT and NTFS keep its
    // case.
    EXPECT_EQ(label, c.storedLabel);
    auto after = M().ResolveDrive('E');
    ASSERT_TRUE(after && after->ready);
    EXPECT_FALSE(fs::exists(after->hostRoot / "old.txt")) << "the volume was not made afresh";
    WriteHostFile(after->hostRoot / "old.txt", 10);
  }
}

TEST_F(PartitionMapTest, FormatVolumeRefusesAnUnknownCodeAndLeavesTheVolume) {
  TPartitionManager map;
  EXPECT_FALSE(map.FormatVolume("E:", 7, "X"));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidParameter);
  EXPECT_FALSE(map.FormatVolume("", disks::kFormatNtfs, "X"));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidDrive);
  auto e = M().ResolveDrive('E');
  ASSERT_TRUE(e && e->volume);
  std::string label, fileSystem;
  uint32_t serial = 0;
  ASSERT_TRUE(disks::GetVolumeDetails("E:", label, fileSystem, serial));
  // A serial equal to the machine's record shows that neither refused call reformatted E:.
  EXPECT_EQ(serial, e->volume->serial);
}

TEST_F(PartitionMapTest, FormatVolumeIsFalseWhenTheInterpreterCannotStart) {
  sim::MachineInfo info = M().Info();
  // Pointing COMSPEC at a missing file in the machine's saved environment keeps the interpreter
  // from starting; the unchanged serial then shows nothing was formatted.
  info.environment["COMSPEC"] = "C:\\Windows\\System32\\missing.exe";
  M().SaveInfo(info);
  TPartitionManager map;
  std::string label, fileSystem;
  uint32_t serial = 0, serialBefore = 0;
  ASSERT_TRUE(disks::GetVolumeDetails("E:", label, fileSystem, serialBefore));
  EXPECT_FALSE(map.FormatVolume("E:", disks::kFormatNtfs, "X"));
  ASSERT_TRUE(disks::GetVolumeDetails("E:", label, fileSystem, serial));
  EXPECT_EQ(serial, serialBefore);
}

}  // namespace
}  // namespace vlm::test
