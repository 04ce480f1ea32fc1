/*
 * Checks how TPartitionManager maps disks to partition records. Rescan(disk) reads one disk's
 * table into records that GetCount counts and GetItems(disk, index) returns in disk order, with a
 * null pointer past the end. Each record carries the partition's number, offsets, type, volume
 * figures, device name and letter. Partitions without a letter are read during the scan without
 * one being left behind, and GetPartitionPath can lend a temporary letter that is given back on
 * release, on rescan or when the map is destroyed. LetterState, taken before and after each step,
 * proves the machine's letters are unchanged.
 */
#include "disks/partition_manager.h"

#include <gtest/gtest.h>

#include "disks/partition_fixture.h"
#include "platform/platform.h"

namespace vlm::test {
namespace {

using disks::PPartitionInfo;
using disks::TPartitionManager;

// The default system disk holds the EFI system partition, the reserved partition, C: and D:, read
// as four records at indexes 0 to 3.
TEST_F(PartitionMapTest, GptSystemDiskNumbersAroundTheReservedPartition) {
  const std::string before = LetterState();
  TPartitionManager map;
  ASSERT_TRUE(map.Rescan(0));
  ASSERT_EQ(map.GetCount(0), 4u);

  PPartitionInfo esp = map.GetItems(0, 0);
  PPartitionInfo msr = map.GetItems(0, 1);
  PPartitionInfo c = map.GetItems(0, 2);
  PPartitionInfo d = map.GetItems(0, 3);
  ASSERT_TRUE(esp && msr && c && d);
  EXPECT_EQ(map.GetItems(0, 4), nullptr);

  // The EFI system partition has no letter: it was mounted for the rescan.
  EXPECT_EQ(esp->PartitionNumber, 1u);
  EXPECT_TRUE(esp->Mountable);
  EXPECT_TRUE(esp->BootFlag);
  EXPECT_EQ(esp->FileSystem, "FAT32");
  EXPECT_EQ(esp->TotalBytes, 100 * kMiB);
  EXPECT_EQ(esp->Length, static_cast<int64_t>(100 * kMiB));
  // For a partition with a file system, used and free bytes add up to the total.
  EXPECT_EQ(esp->UsedBytes + esp->FreeBytes, esp->TotalBytes);
  EXPECT_EQ(esp->DeviceName, "\\Device\\HarddiskVolume1");
  EXPECT_TRUE(esp->Letter.empty());
  EXPECT_FALSE(esp->TemporaryLetter);
  // VolumeAt finds the machine's own volume at the record's offset, so the serial is checked
  // against the simulator rather than against the map.
  auto espVolume = M().VolumeAt(0, static_cast<uint64_t>(esp->StartingOffset));
  ASSERT_TRUE(espVolume);
  EXPECT_EQ(esp->SerialNumber, espVolume->serial);

  // The reserved partition is skipped in the numbering and gets 0, so the numbers run 1, 0, 2, 3
  // while the indexes run 0 to 3; C: therefore has both index 2 and number 2.
  EXPECT_EQ(msr->PartitionNumber, 0u);
  EXPECT_FALSE(msr->Mountable);
  EXPECT_FALSE(msr->BootFlag);
  EXPECT_TRUE(msr->Letter.empty());
  EXPECT_TRUE(msr->FileSystem.empty());
  EXPECT_TRUE(msr->DeviceName.empty());
  // A partition without a volume reports its own size as the total, with nothing free.
  EXPECT_EQ(msr->TotalBytes, 16 * kMiB);
  EXPECT_EQ(msr->FreeBytes, 0u);

  EXPECT_EQ(c->Index, 2u);
  EXPECT_EQ(c->PartitionNumber, 2u);
  EXPECT_EQ(c->Letter, "C:");
  EXPECT_EQ(c->FileSystem, "NTFS");
  EXPECT_EQ(c->DeviceName, "\\Device\\HarddiskVolume2");
  EXPECT_EQ(d->PartitionNumber, 3u);
  EXPECT_EQ(d->Letter, "D:");
  EXPECT_EQ(d->Label, "Data");
  EXPECT_EQ(d->DeviceName, "\\Device\\HarddiskVolume3");

  // Every record is GPT with a matching boot style, mirrors its offset in Layout, and starts after
  // the record before it.
  for (uint32_t i = 0; i < 4; ++i) {
    PPartitionInfo p = map.GetItems(0, i);
    EXPECT_EQ(p->PartitionStyle, static_cast<int32_t>(platform::kPartitionStyleGpt));
    EXPECT_EQ(p->BootStyle, p->PartitionStyle);
    EXPECT_EQ(p->Layout.startingOffset, p->StartingOffset);
    if (i > 0) {
      EXPECT_GT(p->StartingOffset, map.GetItems(0, i - 1)->StartingOffset);
    }
  }
  // Letters lists only the letters the partitions already had; the access to the EFI system
  // partition during the scan adds none.
  EXPECT_EQ(map.Letters(), (std::vector<std::string>{"C:", "D:"}));
  EXPECT_EQ(LetterState(), before) << "a temporary letter was left behind";

  // The reserved partition never gets a letter, not even on request.
  std::string path;
  // Asking for a letter on the reserved partition fails, clears path, and leaves both the record
  // and the machine's letters as they were.
  EXPECT_FALSE(map.GetPartitionPath(*msr, true, path));
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(msr->Letter.empty());
  EXPECT_EQ(LetterState(), before);
}

TEST_F(PartitionMapTest, MbrWithExtendedPartitionListsLogicalDrivesNotTheContainer) {
  sim::PartitionTable t;
  t.style = sim::PartitionTable::Style::Mbr;
  // The table holds an active first partition, an extended container of length 0 at 65 MiB, and
  // logical partitions 5 and 6 inside it; Mbr() marks 0x0F as the container.
  t.entries = {Mbr(1, 1 * kMiB, 64 * kMiB, 0x0C, true), Mbr(2, 65 * kMiB, 0, 0x0F), Mbr(5, 66 * kMiB, 64 * kMiB, 0x07),
               Mbr(6, 131 * kMiB, 64 * kMiB, 0x0C)};
  int n = AddDiskWithTable(256 * kMiB, t);
  // Numbers 2 and 3 here name the two logical partitions, the same numbers their records carry
  // below.
  auto logical1 = sim::FormatPartitionVolume(M(), n, 2, "NTFS", "Logical1");
  sim::FormatPartitionVolume(M(), n, 3, "FAT32", "second");
  sim::AssignLetter(M(), 'G', logical1.id);
  const std::string before = LetterState();

  TPartitionManager map;
  ASSERT_TRUE(map.Rescan(static_cast<uint32_t>(n)));
  // Three records are listed: the container is dropped, and the logical partitions are renumbered
  // 2 and 3 after the primary instead of 5 and 6.
  ASSERT_EQ(map.GetCount(n), 3u);
  const struct {
    uint32_t number;
    uint8_t type;
    bool active;
    int64_t length;
    const char* letter;
    const char* label;
    const char* fileSystem;
  } expected[] = {{1, 0x0C, true, static_cast<int64_t>(64 * kMiB), "", "", ""},
                  {2, 0x07, false, static_cast<int64_t>(64 * kMiB), "G:", "Logical1", "NTFS"},
                  {3, 0x0C, false, static_cast<int64_t>(64 * kMiB), "", "SECOND", "FAT32"}};
  // The label "second" is read back from FAT32 as SECOND; the first partition was never formatted
  // and so has no letter, label or file system.
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    PPartitionInfo p = map.GetItems(n, i);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->PartitionNumber, expected[i].number);
    EXPECT_EQ(p->MbrType, expected[i].type);
    EXPECT_EQ(p->BootFlag, expected[i].active);
    EXPECT_EQ(p->Length, expected[i].length);
    EXPECT_EQ(p->Letter, expected[i].letter);
    EXPECT_EQ(p->Label, expected[i].label);
    EXPECT_EQ(p->FileSystem, expected[i].fileSystem);
    EXPECT_EQ(p->PartitionStyle, static_cast<int32_t>(platform::kPartitionStyleMbr));
    EXPECT_TRUE(p->Mountable);
  }
  EXPECT_GT(map.GetItems(n, 1)->StartingOffset, map.GetItems(n, 0)->StartingOffset);
  EXPECT_GT(map.GetItems(n, 2)->StartingOffset, map.GetItems(n, 1)->StartingOffset);
  EXPECT_EQ(map.Letters(), std::vector<std::string>{"G:"});
  EXPECT_EQ(LetterState(), before);
  // The partition without a file system could not be reached: its size is
  // the partition's.
  EXPECT_EQ(map.GetItems(n, 0)->TotalBytes, 64 * kMiB);
  EXPECT_TRUE(map.GetItems(n, 0)->DeviceName.size() > 0) << "mounted, so its volume device is known";
}

TEST_F(PartitionMapTest, HiddenFat32PartitionShowsItsFiguresAndKeepsNoLetter) {
  sim::PartitionTable t;
  t.style = sim::PartitionTable::Style::Mbr;
  // One 96 MiB partition sits on a 128 MiB disk, and TotalBytes must report the partition's size,
  // not the disk's.
  t.entries = {Mbr(1, 1 * kMiB, 96 * kMiB, 0x1B)};
  int n = AddDiskWithTable(128 * kMiB, t);
  auto volume = sim::FormatPartitionVolume(M(), n, 1, "FAT32", "Hidden");
  // This 3 MiB file is why UsedBytes must be at least 3 MiB below.
  WriteHostFile(M().VolumeRoot(volume) / "boot" / "image.bin", 3 * kMiB);
  const std::string before = LetterState();

  TPartitionManager map;
  ASSERT_TRUE(map.Rescan(n));
  ASSERT_EQ(map.GetCount(n), 1u);
  PPartitionInfo p = map.GetItems(n, 0);
  EXPECT_EQ(p->MbrType, 0x1B);
  EXPECT_EQ(p->Label, "HIDDEN");
  EXPECT_EQ(p->FileSystem, "FAT32");
  EXPECT_EQ(p->SerialNumber, volume.serial);
  EXPECT_EQ(p->TotalBytes, 96 * kMiB);
  EXPECT_GE(p->UsedBytes, 3 * kMiB);
  EXPECT_EQ(p->UsedBytes + p->FreeBytes, p->TotalBytes);
  EXPECT_FALSE(p->DeviceName.empty());
  EXPECT_TRUE(p->Letter.empty());
  EXPECT_FALSE(p->TemporaryLetter);
  EXPECT_TRUE(map.Letters().empty());
  EXPECT_EQ(LetterState(), before);

  // A task reaches its files through a temporary letter and gives it back.
  std::string path;
  // With true a temporary letter is lent: path and the record's Letter agree, TemporaryLetter is
  // set, FindByLetter finds the record by that letter, and the file is reachable under it.
  ASSERT_TRUE(map.GetPartitionPath(*p, true, path));
  EXPECT_EQ(path, p->Letter);
  EXPECT_TRUE(p->TemporaryLetter);
  EXPECT_EQ(map.FindByLetter(path), p);
  auto& files = platform::Current().files;
  EXPECT_NE(files.GetFileAttributes(path + "\\boot\\image.bin"), platform::kInvalidFileAttributes);
  // Calling with false on a record that holds a temporary letter gives the letter back and returns
  // false with an empty path, unlike a record that never had one (see the disk:partition case).
  EXPECT_FALSE(map.GetPartitionPath(*p, false, path));
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(p->Letter.empty());
  EXPECT_FALSE(p->TemporaryLetter);
  EXPECT_EQ(LetterState(), before);
}

TEST_F(PartitionMapTest, EmptyCardReaderLetterServesAsTemporaryLetterAndWorksAfterwards) {
  sim::NewDisk reader;
  reader.size = 64 * kMiB;
  reader.kind = "card-reader";
  reader.fileSystem = "FAT32";
  reader.label = "CARD";
  // The card reader takes F: while its card is in; once unplugged the reader is not ready, and
  // FindFreeLetter counts F: as free.
  int card = sim::AddDisk(M(), reader);
  ASSERT_TRUE(M().ResolveDrive('F')) << "the card is expected to be F:";
  sim::UnplugDisk(M(), card);
  EXPECT_EQ(disks::FindFreeLetter(), "F:") << "the reader without card is not ready";

  sim::PartitionTable t;
  t.style = sim::PartitionTable::Style::Mbr;
  t.entries = {Mbr(1, 1 * kMiB, 32 * kMiB, 0x07)};
  int n = AddDiskWithTable(64 * kMiB, t);
  sim::FormatPartitionVolume(M(), n, 1, "NTFS", "Tools");
  const std::string before = LetterState();

  TPartitionManager map;
  ASSERT_TRUE(map.Rescan(n));
  PPartitionInfo p = map.GetItems(n, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Label, "Tools");
  EXPECT_TRUE(p->Letter.empty());
  EXPECT_EQ(LetterState(), before);

  std::string path;
  // The letter lent is the reader's F:, the one FindFreeLetter named.
  ASSERT_TRUE(map.GetPartitionPath(*p, true, path));
  EXPECT_EQ(path, "F:");
  std::string label, fileSystem;
  uint32_t serial = 0;
  ASSERT_TRUE(disks::GetVolumeDetails("F:", label, fileSystem, serial));
  EXPECT_EQ(label, "Tools");
  map.GetPartitionPath(*p, false, path);
  EXPECT_EQ(LetterState(), before);

  // After the lent letter is given back, plugging the card in makes F: the reader's again, with
  // its own label.
  sim::PlugDisk(M(), card);
  EXPECT_TRUE(disks::DriveReady("F:"));
  ASSERT_TRUE(disks::GetVolumeDetails("F:", label, fileSystem, serial));
  EXPECT_EQ(label, "CARD");
}

TEST_F(PartitionMapTest, PartitionPathWithoutMountIsDiskColonPartition) {
  sim::PartitionTable t;
  t.style = sim::PartitionTable::Style::Mbr;
  t.entries = {Mbr(1, 1 * kMiB, 64 * kMiB, 0x0C), Mbr(2, 65 * kMiB, 64 * kMiB, 0x07)};
  // The stick's table is overwritten with two partitions, so its second one has no letter.
  sim::WritePartitionTable(M().DiskImage(1), t);  // the USB stick, drive number 1

  TPartitionManager map;
  ASSERT_TRUE(map.Rescan(1));
  PPartitionInfo second = map.GetItems(1, 1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Letter.empty());
  std::string path;
  // With false and no letter, the path names the disk and the partition: the record at index 1 on
  // disk 1 yields 2:2, and the call succeeds.
  EXPECT_TRUE(map.GetPartitionPath(*second, false, path));
  EXPECT_EQ(path, "2:2");
}

TEST_F(PartitionMapTest, FindByLetterIgnoresCaseAndSpansDisks) {
  TPartitionManager map;
  ASSERT_TRUE(map.Rescan(0));
  // Records of both disks live side by side, so FindByLetter searches every scanned disk and
  // ignores case; unknown or empty letters give null.
  ASSERT_TRUE(map.Rescan(1));
  PPartitionInfo e = map.FindByLetter("e:");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Disk, 1u);
  EXPECT_EQ(map.FindByLetter("C:"), map.GetItems(0, 2));
  EXPECT_EQ(map.FindByLetter("Q:"), nullptr);
  EXPECT_EQ(map.FindByLetter(""), nullptr);
  EXPECT_EQ(map.Letters(), (std::vector<std::string>{"C:", "D:", "E:"}));
  // Letters is gathered by rescans rather than read from all records, so after ClearLetters only
  // the rescan of disk 1 adds E: again.
  map.ClearLetters();
  ASSERT_TRUE(map.Rescan(1));
  EXPECT_EQ(map.Letters(), std::vector<std::string>{"E:"});
}

TEST_F(PartitionMapTest, DiskThatDoesNotOpenHasNoRecords) {
  TPartitionManager map;
  // A disk that does not open fails the rescan and has no records.
  EXPECT_FALSE(map.Rescan(9));
  EXPECT_EQ(map.GetCount(9), 0u);

  ASSERT_TRUE(map.Rescan(1));
  EXPECT_EQ(map.GetCount(1), 1u);
  sim::UnplugDisk(M(), 1);
  EXPECT_EQ(map.GetCount(1), 1u) << "records stay until the disk is rescanned";
  // The failed rescan drops the old records, and FindByLetter loses E: along with them.
  EXPECT_FALSE(map.Rescan(1));
  EXPECT_EQ(map.GetCount(1), 0u);
  EXPECT_EQ(map.FindByLetter("E:"), nullptr);
}

TEST_F(PartitionMapTest, DestroyingTheMapTakesBackTemporaryLetters) {
  const std::string before = LetterState();
  {
    TPartitionManager map;
    ASSERT_TRUE(map.Rescan(0));
    std::string path;
    ASSERT_TRUE(map.GetPartitionPath(*map.GetItems(0, 0), true, path));
    // The lent letter shows up in LetterState until it is taken back.
    EXPECT_NE(LetterState(), before);
    // A rescan removes the record, and its letter with it.
    ASSERT_TRUE(map.Rescan(0));
    EXPECT_EQ(LetterState(), before);
    // A letter lent a second time is still held at the end of the scope, and the destructor
    // returns it.
    ASSERT_TRUE(map.GetPartitionPath(*map.GetItems(0, 0), true, path));
  }
  EXPECT_EQ(LetterState(), before);
}

TEST_F(PartitionMapTest, DynamicDiskListsItsVolumesInsteadOfItsPartitions) {
  sim::PartitionTable t;
  t.style = sim::PartitionTable::Style::Mbr;
  // Two partitions of the dynamic type; only the second carries a volume.
  t.entries = {Mbr(1, 1 * kMiB, 32 * kMiB, 0x42), Mbr(2, 33 * kMiB, 48 * kMiB, 0x42)};
  int n = AddDiskWithTable(128 * kMiB, t);
  auto volume = sim::FormatPartitionVolume(M(), n, 2, "NTFS", "Dynamic");
  sim::AssignLetter(M(), 'H', volume.id);

  TPartitionManager map;
  ASSERT_TRUE(map.Rescan(n));
  // Only the volume is listed: one record with the second partition's offset and length, the
  // volume's label and letter H:, numbered 1.
  ASSERT_EQ(map.GetCount(n), 1u);
  PPartitionInfo p = map.GetItems(n, 0);
  EXPECT_EQ(p->StartingOffset, static_cast<int64_t>(33 * kMiB));
  EXPECT_EQ(p->Length, static_cast<int64_t>(48 * kMiB));
  EXPECT_EQ(p->MbrType, 0x42);
  EXPECT_EQ(p->Label, "Dynamic");
  EXPECT_EQ(p->Letter, "H:");
  EXPECT_EQ(p->PartitionNumber, 1u);
}

TEST_F(PartitionMapTest, DynamicDiskWithoutVolumesListsItsPartitions) {
  sim::PartitionTable t;
  t.style = sim::PartitionTable::Style::Gpt;
  t.entries = {Gpt(1, 1 * kMiB, 16 * kMiB, disks::kGptLdmMetadataType),
               Gpt(2, 17 * kMiB, 32 * kMiB, disks::kGptLdmDataType)};
  int n = AddDiskWithTable(64 * kMiB, t);
  TPartitionManager map;
  ASSERT_TRUE(map.Rescan(n));
  // Without volumes, both partitions of the dynamic disk are listed, and the data partition keeps
  // number 2.
  EXPECT_EQ(map.GetCount(n), 2u);
  EXPECT_FALSE(map.GetItems(n, 0)->BootFlag);
  EXPECT_EQ(map.GetItems(n, 1)->PartitionNumber, 2u);
}

TEST_F(PartitionMapTest, RecoveryPartitionIsNotCounted) {
  sim::PartitionTable t;
  t.style = sim::PartitionTable::Style::Gpt;
  t.entries = {Gpt(1, 1 * kMiB, 16 * kMiB, disks::kGptRecoveryType), Gpt(2, 17 * kMiB, 16 * kMiB, disks::kGptMsReservedType),
               Gpt(3, 33 * kMiB, 16 * kMiB, sim::kBasicDataType)};
  int n = AddDiskWithTable(64 * kMiB, t);
  // Number 1 here is the basic data partition, the only one the numbering counts.
  sim::FormatPartitionVolume(M(), n, 1, "NTFS", "Last");
  const std::string before = LetterState();
  TPartitionManager map;
  ASSERT_TRUE(map.Rescan(n));
  ASSERT_EQ(map.GetCount(n), 3u);
  // The recovery and reserved partitions both get 0, and the recovery partition is not mountable;
  // the data partition at index 2 is number 1 and is still read through its device path.
  EXPECT_EQ(map.GetItems(n, 0)->PartitionNumber, 0u);
  EXPECT_FALSE(map.GetItems(n, 0)->Mountable);
  EXPECT_EQ(map.GetItems(n, 1)->PartitionNumber, 0u);
  PPartitionInfo data = map.GetItems(n, 2);
  EXPECT_EQ(data->PartitionNumber, 1u);
  EXPECT_EQ(data->Label, "Last") << "the temporary letter reached \\Device\\Harddisk" << n << "\\Partition1";
  EXPECT_EQ(LetterState(), before);
}

}  // namespace
}  // namespace vlm::test

namespace vlm::test {
namespace {

// The three names of a partition lead to the same volume: its record's
// device name, its volume GUID path and its disk/partition number.
TEST_F(PartitionMapTest, DeviceNameVolumeNameAndPartitionNumberReachTheSameVolume) {
  disks::TPartitionManager map;
  ASSERT_TRUE(map.Rescan(0));
  disks::PPartitionInfo d = map.FindByLetter("D:");
  ASSERT_TRUE(d);
  auto& volumes = platform::Current().volumes;
  std::string guidPath;
  // The volume GUID path from D:'s mount point leads to the same label the records show.
  ASSERT_TRUE(volumes.GetVolumeNameForVolumeMountPoint("D:\\", guidPath));
  platform::VolumeInformation info;
  ASSERT_TRUE(volumes.GetVolumeInformation(guidPath, info)) << guidPath;
  EXPECT_EQ(info.label, "Data");

  const std::string before = LetterState();
  // Each name is bound to K: in turn as a raw target path; the label and serial read through K:
  // must match D:'s record, and the definition is removed before the next round.
  for (const std::string& target : {d->DeviceName, "\\Device\\Harddisk0\\Partition" + std::to_string(d->PartitionNumber)}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(volumes.DefineDosDevice(platform::kDddRawTargetPath, "K:", target));
    std::string label, fileSystem;
    uint32_t serial = 0;
    EXPECT_TRUE(disks::GetVolumeDetails("K:", label, fileSystem, serial));
    EXPECT_EQ(label, "Data");
    EXPECT_EQ(serial, d->SerialNumber);
    ASSERT_TRUE(volumes.DefineDosDevice(platform::kDddRemoveDefinition, "K:", ""));
  }
  // LetterState also flags leftover definitions, so equality shows both K: bindings were removed.
  EXPECT_EQ(LetterState(), before);
}

}  // namespace
}  // namespace vlm::test
