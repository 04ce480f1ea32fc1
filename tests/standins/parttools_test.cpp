// The partition assistant on the default machine's USB stick, run with the
// command lines its adapter builds, judged by exit code, log and the
// exported disk.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "platform/sim/disk_layout.h"
#include "standins/part_machine.h"

using namespace vlm;
namespace fs = std::filesystem;
using test::kMiB;

namespace {

// Byte size of disk 1, the stick: 8 << 30 = 8589934592 bytes, or 8192 MiB. The expected offsets
// and sizes below are derived from it.
constexpr uint64_t kStick = 8ull << 30;

// Adds two readers of disk 1: one through the tool's own listing and one through the raw partition
// table of the disk image. A test can then check the tool against the disk it changed.
class PartAssistTest : public test::PartMachine {
 protected:
  // The adapter's reading of "/list:D": partitions counted over the rows of
  // drive D that are not free space; the row's name ends in "*" when starred.
  bool Starred(int disk, int index) {
    // The listing is read from the tool's log; the captured output only serves as failure text.
    auto r = RunPartAssist("/list:" + std::to_string(disk));
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    test::ToolLog log = TakeLog();
    // Starts at -1 so that the first row that is not free space becomes index 0. Free-space rows
    // leave it unchanged, so they are never counted as partitions.
    int counter = -1;
    for (const auto& [name, value] : log.lines) {
      // Keeps only partition rows, whose keys look like "1-01 E" or "1-02 -": six characters
      // starting with the disk digit. Because only one character is compared, this matches disks 0
      // to 9 only.
      if (name.size() != 6 || name.substr(0, 1) != std::to_string(disk)) continue;
      if (value.find("Unallocated") == std::string::npos) ++counter;
      // The last character of the key is the drive-letter column: "E" for the data partition, "*"
      // for a partition without a letter.
      if (counter == index) return name.back() == '*';
    }
    // Reached when the disk has no partition at that index, as Starred(1, 2) checks after two
    // partitions exist.
    return false;
  }

  sim::PartitionTable StickTable() { return sim::ReadPartitionTable(M().DiskImage(1)); }
};

TEST_F(PartAssistTest, ShrinksTheDataPartitionAndCreatesTheHiddenEfiPartitionAtTheEnd) {
  std::ofstream(DriveRoot('E') / "keep.txt") << "user data\n";

  // Takes 512 MiB off the end of partition 0. The partition starts with 8191 MiB (8192 less the 1
  // MiB before it), about 8.00GB, and is left with 7679 MiB, about 7.50GB, matching the logged
  // size.
  auto r = RunPartAssist("/hd:1 /resize:0 /reduce-right:512 /align");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  test::ToolLog log = TakeLog();
  EXPECT_EQ(log.Value("Hard Disk"), "2");
  EXPECT_EQ(log.Value("Size"), "8.00GB => 7.50GB");

  r = RunPartAssist("/hd:1 /cre /pri /size:auto /end /fs:fat32 /hide /align /label:EFI");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  log = TakeLog();
  EXPECT_EQ(log.Value("Partition Label"), "EFI");
  EXPECT_EQ(log.LastValue(), "Success");

  // The data partition keeps its letter and files; the EFI partition is
  // hidden and has no letter.
  EXPECT_TRUE(fs::exists(DriveRoot('E') / "keep.txt"));
  EXPECT_FALSE(Starred(1, 0));
  EXPECT_TRUE(Starred(1, 1));

  fs::path image;
  // Exports disk 1 as a JSON partition table and stores the host path of the exported image in
  // image, which the label check below uses.
  nlohmann::json t = ExportedTable(1, &image);
  ASSERT_TRUE(t.contains("partitiontable")) << t.dump();
  const auto& parts = t["partitiontable"]["partitions"];
  ASSERT_EQ(parts.size(), 2u) << t.dump();
  EXPECT_EQ(t["partitiontable"]["label"], "dos");
  // Values are counted in 512-byte sectors. 2048 sectors is the 1 MiB gap before partition 0,
  // whose 7679 MiB make 15726592 sectors. Partition 1 then starts at 7680 MiB, sector 15728640,
  // and holds 1048576 sectors.
  EXPECT_EQ(parts[0]["start"], 2048);
  EXPECT_EQ(parts[0]["size"], (kStick - 512 * kMiB - kMiB) / 512);
  // MBR type 0x0c is FAT32 with LBA addressing; 0x1b, checked below, is its hidden form.
  EXPECT_EQ(parts[0]["type"], "c");
  EXPECT_EQ(parts[1]["start"], (kStick - 512 * kMiB) / 512);
  EXPECT_EQ(parts[1]["size"], 512 * kMiB / 512);
  EXPECT_EQ(parts[1]["type"], "1b");
  // The exported EFI partition is a FAT file system labelled EFI.
  auto label = test::RunTool({"mlabel", "-s", "-i", image.string() + "@@" + std::to_string(kStick - 512 * kMiB), "::"});
  EXPECT_EQ(label.exitCode, 0) << label.output;
  EXPECT_NE(label.output.find("EFI"), std::string::npos) << label.output;
}

TEST_F(PartAssistTest, DeletesTheEfiPartitionAndGrowsTheDataPartitionBack) {
  // With 300 MiB taken off, partition 0 keeps 7891 MiB, about 7.71GB, the figure the later resize
  // logs as its starting size.
  ASSERT_EQ(RunPartAssist("/hd:1 /resize:0 /reduce-right:300 /align").exitCode, 0u);
  ASSERT_EQ(RunPartAssist("/hd:1 /cre /pri /size:auto /end /fs:fat32 /hide /align /label:EFI").exitCode, 0u);
  TakeLog();
  std::ofstream(DriveRoot('E') / "keep.txt") << "user data\n";

  auto r = RunPartAssist("/hd:1 /del:1");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(TakeLog().Value("Hard Disk"), "2");
  ASSERT_EQ(StickTable().entries.size(), 1u);
  // The EFI volume went with its partition.
  EXPECT_FALSE(M().VolumeAt(1, kStick - 300 * kMiB));

  // /extend:right grows partition 0 over the free space after it, back to 8191 MiB, which is
  // logged as 8.00GB.
  r = RunPartAssist("/hd:1 /resize:0 /extend:right /align");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(TakeLog().Value("Size"), "7.71GB => 8.00GB");
  auto table = StickTable();
  EXPECT_EQ(table.entries[0].offset + table.entries[0].length, kStick);
  auto v = M().VolumeAt(1, kMiB);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->length, kStick - kMiB);
  EXPECT_TRUE(fs::exists(DriveRoot('E') / "keep.txt"));

  // Nothing left to grow into: the tool says so and fails.
  r = RunPartAssist("/hd:1 /resize:0 /extend:right /align");
  // Exit code 2 marks an operation the tool refused; command lines it cannot parse get 1, as the
  // failure cases below show.
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_NE(TakeLog().LastValue().find("no unallocated space"), std::string::npos);
}

TEST_F(PartAssistTest, ReducingFromTheLeftCarriesTheVolumeAndItsLetter) {
  std::ofstream(DriveRoot('E') / "keep.txt") << "user data\n";
  // Moves the start 100 MiB to the right, from 1 MiB to 101 MiB, while the end stays at kStick.
  auto r = RunPartAssist("/hd:1 /resize:0 /reduce-left:100 /align");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  auto table = StickTable();
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries[0].offset, 101 * kMiB);
  EXPECT_EQ(table.entries[0].offset + table.entries[0].length, kStick);
  EXPECT_TRUE(fs::exists(DriveRoot('E') / "keep.txt"));
  platform::VolumeInformation info;
  ASSERT_TRUE(P().volumes.GetVolumeInformation("E:\\", info));
  EXPECT_EQ(info.label, "UDISK");
  EXPECT_FALSE(M().VolumeAt(1, kMiB));
}

TEST_F(PartAssistTest, FormatsADriveAndReportsTheChangeOfFileSystem) {
  std::ofstream(DriveRoot('E') / "old.txt") << "gone after formatting\n";
  auto r = RunPartAssist("/fmt:E /fs:ntfs /label:Data");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  test::ToolLog log = TakeLog();
  EXPECT_EQ(log.Value("File System"), "FAT32 => NTFS");
  platform::VolumeInformation info;
  ASSERT_TRUE(P().volumes.GetVolumeInformation("E:\\", info));
  EXPECT_EQ(info.fileSystemName, "NTFS");
  EXPECT_EQ(info.label, "Data");
  EXPECT_FALSE(fs::exists(DriveRoot('E') / "old.txt"));
}

TEST_F(PartAssistTest, WritesAndClearsTheFilesOfAHiddenPartition) {
  ASSERT_EQ(RunPartAssist("/hd:1 /resize:0 /reduce-right:300 /align").exitCode, 0u);
  ASSERT_EQ(RunPartAssist("/hd:1 /cre /pri /size:auto /end /fs:fat32 /hide /align /label:EFI").exitCode, 0u);
  auto source = M().MapPath("C:\\Users\\User\\AppData\\Local\\Temp\\Velmorin\\UEFI");
  ASSERT_TRUE(source);
  fs::create_directories(*source / "Boot");
  std::ofstream(*source / "Boot" / "bootx64.efi") << "loader";
  std::ofstream(*source / "readme.txt") << "text";

  // /whide writes into hidden partition 1, copying the source folder under the /dest folder at the
  // partition's root. Copied counts the two files, not the Boot folder.
  auto r = RunPartAssist("/hd:1 /whide:1 /src:C:\\Users\\User\\AppData\\Local\\Temp\\Velmorin\\UEFI /dest:EFI");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(TakeLog().Value("Copied"), "2");
  auto efi = M().VolumeAt(1, kStick - 300 * kMiB);
  ASSERT_TRUE(efi);
  fs::path root = M().VolumeRoot(*efi);
  EXPECT_TRUE(fs::exists(root / "EFI" / "Boot" / "bootx64.efi"));
  EXPECT_TRUE(fs::exists(root / "EFI" / "readme.txt"));

  // /delfiles clears the whole partition root, not only the EFI folder, so the root ends up empty.
  r = RunPartAssist("/hd:1 /whide:1 /delfiles");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(PartAssistTest, InitialisingLeavesAnEmptyTableAndNoDrive) {
  auto r = RunPartAssist("/init:1");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(TakeLog().Value("Hard Disk"), "2");
  auto table = StickTable();
  EXPECT_EQ(table.style, sim::PartitionTable::Style::Mbr);
  EXPECT_TRUE(table.entries.empty());
  EXPECT_EQ(P().volumes.GetDriveType("E:\\"), platform::kDriveNoRootDir);
}

TEST_F(PartAssistTest, FailuresEndTheLogWithTheReasonAndLeaveTheDiskAlone) {
  struct Case {
    const char* what;
    std::string arguments;
    bool hold;
    uint32_t exitCode;
    std::string reason;
  };
  // Each case fails a different check. Exit code 2 goes with refused operations and 1 with command
  // lines the tool cannot parse.
  const Case cases[] = {
      {"held disk", "/hd:1 /resize:0 /reduce-right:512 /align", true, 2, "being used by another program"},
      {"no such partition", "/hd:1 /resize:3 /reduce-right:512 /align", false, 2, "does not exist"},
      {"no such disk", "/hd:7 /del:0", false, 2, "does not exist"},
      {"no free space", "/hd:1 /cre /pri /size:auto /end /fs:fat32 /hide /align /label:EFI", false, 2,
       "not enough unallocated space"},
      {"FAT label too long", "/hd:1 /cre /pri /size:auto /fs:fat32 /label:MUCHTOOLONGLABEL", false, 2, "too long"},
      {"unknown operation word", "/hd:1 /resize:0 /shrink:512", false, 1, "/resize needs"},
      {"no operation", "/hd:1", false, 1, "no operation"},
  };
  // One snapshot serves all cases: each failure must leave the partition count and the first
  // partition's length as they were. This check needs the table to have at least one entry.
  const auto before = StickTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The disk is held only while its own case runs and is released before the checks, so later
    // cases find it free.
    if (c.hold) Hold(1, true);
    auto r = RunPartAssist(c.arguments);
    if (c.hold) Hold(1, false);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    test::ToolLog log = TakeLog();
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().first, "Error");
    EXPECT_NE(log.LastValue().find(c.reason), std::string::npos) << log.LastValue();
    auto after = StickTable();
    ASSERT_EQ(after.entries.size(), before.entries.size());
    EXPECT_EQ(after.entries[0].length, before.entries[0].length);
  }
}

TEST_F(PartAssistTest, RefusesToShrinkBelowTheFilesOnThePartition) {
  // A large (sparse) file fills nearly the whole partition.
  fs::path big = DriveRoot('E') / "big.bin";
  { std::ofstream(big).put('x'); }
  // Grows the file without writing data to 7892 MiB. That is more than the 7679 MiB a 512 MiB
  // reduction would leave, so the tool must refuse.
  fs::resize_file(big, kStick - 300 * kMiB);
  auto r = RunPartAssist("/hd:1 /resize:0 /reduce-right:512 /align");
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_NE(TakeLog().LastValue().find("space its files use"), std::string::npos);
  EXPECT_EQ(StickTable().entries[0].length, kStick - kMiB);
}

TEST_F(PartAssistTest, AListingOfADiskWithFreeSpaceShowsItAsUnallocated) {
  ASSERT_EQ(RunPartAssist("/hd:1 /resize:0 /reduce-right:512 /align").exitCode, 0u);
  TakeLog();
  auto r = RunPartAssist("/list:1");
  ASSERT_EQ(r.exitCode, 0u);
  test::ToolLog log = TakeLog();
  // Rows are keyed by disk, partition number and letter, with "-" for free space. Free space is
  // numbered like a partition.
  EXPECT_NE(log.Value("1-01 E").find("FAT32"), std::string::npos);
  EXPECT_NE(log.Value("1-02 -").find("Unallocated"), std::string::npos);
  EXPECT_NE(log.Value("1-02 -").find("512.00MB"), std::string::npos);
  // The hidden partition made in the free space has no letter: starred.
  ASSERT_EQ(RunPartAssist("/hd:1 /cre /pri /size:auto /end /fs:fat32 /hide /align /label:EFI").exitCode, 0u);
  TakeLog();
  EXPECT_FALSE(Starred(1, 0));
  EXPECT_TRUE(Starred(1, 1));
  EXPECT_FALSE(Starred(1, 2));
}

}  // namespace
