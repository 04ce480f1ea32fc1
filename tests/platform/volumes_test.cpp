// Drive letters, volume information, free space, DefineDosDevice and mount
// points of the simulated PC.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/errors.h"
#include "platform/ioctl.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/disk_layout.h"
#include "support/test_disks.h"
#include "support/test_machine.h"

namespace vlm {
namespace {

using namespace platform;
using test::kMiB;
namespace fs = std::filesystem;

// A machine with C: (host folder), a USB stick (disk 0: FAT32 partition 1
// with E:, raw partition 2) and an NTFS data disk (disk 1, partition 1, no
// letter).
class VolumesTest : public ::testing::Test {
 protected:
  // The disks are built before formatting so FormatPartitionVolume has partitions to format. The
  // letter is assigned afterwards because AssignLetter needs the volume id that formatting
  // returns. The IVolumes object is created last, over the finished machine.
  void SetUp() override {
    auto& m = tm_.Get();
    // Partition 1 covers 64 MiB from the 1 MiB offset, and partition 2 starts right after it at 65
    // MiB. Only partition 1 is formatted below, so partition 2 stays without a file system.
    stick_ = test::AddPartitionedDisk(m, test::UsbStickInfo(128 * kMiB), sim::PartitionTable::Style::Mbr,
                                      {test::MbrPartition(1, 1 * kMiB, 64 * kMiB, 0x0C, true),
                                       test::MbrPartition(2, 65 * kMiB, 0, 0x07)});
    data_ = test::AddPartitionedDisk(m, test::FixedDiskInfo(64 * kMiB), sim::PartitionTable::Style::Mbr,
                                     {test::MbrPartition(1, 1 * kMiB, 0, 0x07)});
    // The returned VolumeInfo supplies the id, guid and serial that the tests compare against.
    usb_ = sim::FormatPartitionVolume(m, stick_, 1, "FAT32", "Velmorin");
    ntfs_ = sim::FormatPartitionVolume(m, data_, 1, "NTFS", "Data");
    // Only the stick's volume gets a letter. The NTFS volume is reached through its "\\?\Volume" +
    // guid + "\" name.
    sim::AssignLetter(m, 'E', usb_.id);
    volumes_ = sim::CreateVolumes(m);
  }

  test::TestMachine tm_;
  // These start at -1 until SetUp stores the disk numbers. The stick is added first, and the
  // DefineDosDevice tests address it as Harddisk0 and the data disk as Harddisk1.
  int stick_ = -1, data_ = -1;
  sim::VolumeInfo usb_, ntfs_;
  std::unique_ptr<IVolumes> volumes_;
};

TEST_F(VolumesTest, LogicalDrivesAndTheirTypes) {
  // Z: is a host drive and G: a CD-ROM letter saved directly into the letter map. Together with C:
  // and E: that makes four letters.
  tm_.AddHostDrive('Z', "host", 0);
  auto letters = tm_.Get().Letters();
  sim::LetterTarget cd;
  cd.kind = sim::LetterTarget::Kind::CdRom;
  letters['G'] = cd;
  // The volumes object already exists when the map is saved, so the results below show that it
  // reads the letters at call time.
  tm_.Get().SaveLetters(letters);
  // Bit n stands for letter 'A'+n: C=2, E=4, G=6 and Z=25, so 4+16+64+33554432 gives 0x2000054.
  EXPECT_EQ(volumes_->GetLogicalDrives(), (1u << 2) | (1u << 4) | (1u << 6) | (1u << 25));
  EXPECT_EQ(volumes_->GetLogicalDriveStrings(), (std::vector<std::string>{"C:\\", "E:\\", "G:\\", "Z:\\"}));
  struct {
    const char* root;
    uint32_t type;
  } cases[] = {{"C:\\", kDriveFixed}, {"e:\\", kDriveRemovable}, {"E:", kDriveRemovable}, {"G:\\", kDriveCdRom},
               {"Z:\\", kDriveRemote}, {"Q:\\", kDriveNoRootDir}, {"C:\\Windows\\", kDriveNoRootDir}};
  // Matching ignores case and accepts a bare "E:". A path below the root and an unassigned letter
  // both give kDriveNoRootDir.
  for (auto& c : cases) EXPECT_EQ(volumes_->GetDriveType(c.root), c.type) << c.root;
  // A volume-GUID root works for a volume that has no letter.
  EXPECT_EQ(volumes_->GetDriveType("\\\\?\\Volume" + ntfs_.guid + "\\"), kDriveFixed);
}

TEST_F(VolumesTest, VolumeInformationAndItsErrors) {
  VolumeInformation info;
  ASSERT_TRUE(volumes_->GetVolumeInformation("E:\\", info));
  EXPECT_EQ(info.fileSystemName, "FAT32");
  EXPECT_EQ(info.label, "VELMORIN");  // FAT labels are upper case
  EXPECT_EQ(info.serialNumber, usb_.serial);
  EXPECT_EQ(info.maxComponentLength, 255u);
  // The persistent-ACL flag tells FAT32 and NTFS apart: clear here, set for NTFS below.
  EXPECT_FALSE(info.fileSystemFlags & kFilePersistentAcls);
  ASSERT_TRUE(volumes_->GetVolumeInformation("\\\\?\\Volume" + ntfs_.guid + "\\", info));
  EXPECT_EQ(info.fileSystemName, "NTFS");
  EXPECT_EQ(info.label, "Data");
  EXPECT_TRUE(info.fileSystemFlags & kFilePersistentAcls);

  // A partition without a file system is RAW; a pulled disk is not ready.
  ASSERT_TRUE(volumes_->DefineDosDevice(kDddRawTargetPath, "F:", "\\Device\\Harddisk0\\Partition2"));
  // Partition 2 was never formatted, so F: resolves to a device but the file system is
  // unrecognized.
  EXPECT_FALSE(volumes_->GetVolumeInformation("F:\\", info));
  EXPECT_EQ(LastError(), kErrorUnrecognizedVolume);
  // This is a copy of the disk record; the change takes effect only once SaveDisk writes it back.
  auto disk = *tm_.Get().Disk(stick_);
  disk.present = false;
  tm_.Get().SaveDisk(disk);
  EXPECT_FALSE(volumes_->GetVolumeInformation("E:\\", info));
  EXPECT_EQ(LastError(), kErrorNotReady);
  // The drive type needs no medium, so E: stays removable while its volume is not ready.
  EXPECT_EQ(volumes_->GetDriveType("E:\\"), kDriveRemovable);
  EXPECT_FALSE(volumes_->GetVolumeInformation("Q:\\", info));
  // An unassigned letter gives path-not-found, not not-ready.
  EXPECT_EQ(LastError(), kErrorPathNotFound);
}

TEST_F(VolumesTest, FreeSpaceIsVolumeLengthMinusUsedBytes) {
  DiskFreeSpace space;
  ASSERT_TRUE(volumes_->GetDiskFreeSpaceEx("E:\\", space));
  // The total equals partition 1's 64 MiB, and an empty volume reports all of it free.
  EXPECT_EQ(space.totalBytes, 64 * kMiB);
  EXPECT_EQ(space.totalFreeBytes, 64 * kMiB);
  fs::path root = tm_.Get().VolumeRoot(usb_);
  fs::create_directories(root / "boot");
  // The file is written into the host folder that backs the volume, so the used bytes follow what
  // is actually stored there.
  std::ofstream(root / "boot" / "big.bin", std::ios::binary) << std::string(100000, 'x');
  // A folder below the root still answers for the whole volume.
  ASSERT_TRUE(volumes_->GetDiskFreeSpaceEx("E:\\boot\\", space));
  // 100000 bytes take 13 clusters of 8 KiB, the folder one more.
  EXPECT_EQ(space.totalBytes - space.freeBytesAvailableToCaller, 14u * 8192);
  // Free bytes for the caller equal the total free bytes on this volume.
  EXPECT_EQ(space.totalFreeBytes, space.freeBytesAvailableToCaller);
  // A missing folder fails even though its volume exists.
  EXPECT_FALSE(volumes_->GetDiskFreeSpaceEx("E:\\missing\\", space));
  EXPECT_EQ(LastError(), kErrorPathNotFound);
  // A host-folder drive reports the host's file system.
  ASSERT_TRUE(volumes_->GetDiskFreeSpaceEx("C:\\", space));
  // The host's sizes are not fixed, so only their relation is checked.
  EXPECT_GT(space.totalBytes, 0u);
  EXPECT_LE(space.freeBytesAvailableToCaller, space.totalFreeBytes);
}

TEST_F(VolumesTest, SetVolumeLabelFollowsTheFileSystemsRules) {
  // The space is allowed and the label is stored upper case.
  EXPECT_TRUE(volumes_->SetVolumeLabel("E:\\", "boot disk"));
  EXPECT_EQ(tm_.Get().VolumeById(usb_.id)->label, "BOOT DISK");
  // "TWELVE CHARS" is 12 characters, one over the 11 a FAT label holds.
  EXPECT_FALSE(volumes_->SetVolumeLabel("E:\\", "TWELVE CHARS"));
  EXPECT_EQ(LastError(), kErrorLabelTooLong);
  EXPECT_FALSE(volumes_->SetVolumeLabel("E:\\", "A*B"));
  EXPECT_EQ(LastError(), kErrorInvalidName);
  // Neither failed call changed the stored label.
  EXPECT_EQ(tm_.Get().VolumeById(usb_.id)->label, "BOOT DISK");
  std::string ntfs = "\\\\?\\Volume" + ntfs_.guid + "\\";
  // NTFS accepts this 21-character label and keeps its mixed case.
  EXPECT_TRUE(volumes_->SetVolumeLabel(ntfs, "Long mixed Case label"));
  EXPECT_EQ(tm_.Get().VolumeById(ntfs_.id)->label, "Long mixed Case label");
}

TEST_F(VolumesTest, DefineDosDeviceMakesAPartitionReachableByLetter) {
  auto& m = tm_.Get();
  const std::string target = "\\Device\\Harddisk1\\Partition1";
  // With the raw flag the target is an NT device path, here partition 1 of disk 1 (data_). The
  // letter is recorded as a defined entry.
  ASSERT_TRUE(volumes_->DefineDosDevice(kDddRawTargetPath | kDddNoBroadcastSystem, "K:", target));
  EXPECT_TRUE(m.Letters().at('K').defined);
  std::vector<std::string> targets;
  ASSERT_TRUE(volumes_->QueryDosDevice("K:", targets));
  EXPECT_EQ(targets, std::vector<std::string>{target});
  VolumeInformation info;
  ASSERT_TRUE(volumes_->GetVolumeInformation("K:\\", info));
  EXPECT_EQ(info.label, "Data");
  // Its files and its device are those of the partition.
  auto host = m.MapPath("K:\\note.txt");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->parent_path(), m.VolumeRoot(ntfs_));
  // "\\.\K:" opens the volume device behind the letter. Its disk-extents ioctl then reports the
  // partition's disk and start offset.
  auto h = sim::OpenDevice(m, "\\\\.\\K:", 0, kFileShareRead | kFileShareWrite);
  ASSERT_TRUE(h);
  VolumeDiskExtents x{};
  uint32_t returned = 0;
  ASSERT_TRUE(h->DeviceIoControl(kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, &x, sizeof x, returned));
  EXPECT_EQ(x.extents[0].diskNumber, static_cast<uint32_t>(data_));
  // The 1 MiB offset is where the fixture placed partition 1 of the data disk.
  EXPECT_EQ(x.extents[0].startingOffset, static_cast<int64_t>(1 * kMiB));

  // Removal with exact match needs the same target.
  EXPECT_FALSE(volumes_->DefineDosDevice(kDddRawTargetPath | kDddRemoveDefinition | kDddExactMatchOnRemove, "K:",
                                         "\\Device\\Harddisk1\\Partition2"));
  // With exact match, a different target fails with file-not-found and the letter stays in place.
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_TRUE(m.Letters().count('K'));
  ASSERT_TRUE(volumes_->DefineDosDevice(kDddRawTargetPath | kDddRemoveDefinition | kDddExactMatchOnRemove, "K:",
                                        target));
  // Removing K:'s only definition drops the letter entirely, unlike E: in the next test.
  EXPECT_FALSE(m.Letters().count('K'));
  EXPECT_EQ(volumes_->GetDriveType("K:\\"), kDriveNoRootDir);

  // Bad names and targets.
  EXPECT_FALSE(volumes_->DefineDosDevice(kDddRawTargetPath, "KK", target));
  // The device name must be a single letter followed by a colon.
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  // A device path that is not one of the machine's partitions is refused, and neither failure
  // leaves K: behind.
  EXPECT_FALSE(volumes_->DefineDosDevice(kDddRawTargetPath, "K:", "\\Device\\Floppy0"));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_FALSE(m.Letters().count('K'));
}

TEST_F(VolumesTest, DefinitionHidesAnEmptyReaderLetterUntilRemoved) {
  auto& m = tm_.Get();
  auto disk = *m.Disk(stick_);
  disk.present = false;  // the card is out; E: stays the reader's letter
  m.SaveDisk(disk);
  // With the card out, the data disk's partition is the first volume device.
  ASSERT_TRUE(volumes_->DefineDosDevice(kDddRawTargetPath, "E:", "\\Device\\HarddiskVolume1"));
  VolumeInformation info;
  ASSERT_TRUE(volumes_->GetVolumeInformation("E:\\", info));
  EXPECT_EQ(info.label, "Data");
  std::vector<std::string> targets;
  // The new definition is listed first, with the letter's own volume beneath it. The definition is
  // reported by its partition path, not by the HarddiskVolume1 name it was given.
  ASSERT_TRUE(volumes_->QueryDosDevice("E:", targets));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "\\Device\\Harddisk1\\Partition1");
  // Removing the definition uncovers E:'s volume binding instead of deleting the letter.
  ASSERT_TRUE(volumes_->DefineDosDevice(kDddRawTargetPath | kDddRemoveDefinition | kDddExactMatchOnRemove, "E:",
                                        "\\Device\\Harddisk1\\Partition1"));
  EXPECT_FALSE(m.Letters().at('E').defined);
  EXPECT_EQ(m.Letters().at('E').volumeId, usb_.id);
  disk.present = true;
  m.SaveDisk(disk);
  // With the stick present again, E: reads the stick's own volume.
  ASSERT_TRUE(volumes_->GetVolumeInformation("E:\\", info));
  EXPECT_EQ(info.label, "VELMORIN");
}

TEST_F(VolumesTest, SubstitutedDriveShowsAFolder) {
  fs::create_directories(tm_.Dir() / "c" / "Tools");
  // Without the raw flag the target is a DOS path, so T: maps into the host folder behind
  // C:\Tools.
  ASSERT_TRUE(volumes_->DefineDosDevice(0, "T:", "C:\\Tools"));
  auto host = tm_.Get().MapPath("T:\\x.txt");
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, tm_.Dir() / "c" / "Tools" / "x.txt");
  // A substituted drive takes the type of the drive it points into.
  EXPECT_EQ(volumes_->GetDriveType("T:\\"), kDriveFixed);
  // The folder must already exist when the drive is defined.
  EXPECT_FALSE(volumes_->DefineDosDevice(0, "U:", "C:\\NoSuchFolder"));
  EXPECT_EQ(LastError(), kErrorPathNotFound);
}

TEST_F(VolumesTest, MountPointsAndVolumeNames) {
  std::string usbName = "\\\\?\\Volume" + usb_.guid + "\\";
  std::string ntfsName = "\\\\?\\Volume" + ntfs_.guid + "\\";
  // The expected order is the stick's volume first, then the data disk's.
  EXPECT_EQ(volumes_->EnumerateVolumes(), (std::vector<std::string>{usbName, ntfsName}));
  std::string name;
  ASSERT_TRUE(volumes_->GetVolumeNameForVolumeMountPoint("E:\\", name));
  EXPECT_EQ(name, usbName);
  // A mount point needs its trailing backslash.
  EXPECT_FALSE(volumes_->GetVolumeNameForVolumeMountPoint("E:", name));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);

  EXPECT_FALSE(volumes_->SetVolumeMountPoint("E:\\", ntfsName));
  EXPECT_EQ(LastError(), kErrorDirNotEmpty);
  // A volume name without its trailing backslash is refused.
  EXPECT_FALSE(volumes_->SetVolumeMountPoint("F:\\", "\\\\?\\Volume" + ntfs_.guid));
  EXPECT_EQ(LastError(), kErrorInvalidName);
  // F: is free in this fixture, so the NTFS volume can be mounted there as a drive letter.
  ASSERT_TRUE(volumes_->SetVolumeMountPoint("F:\\", ntfsName));
  std::vector<std::string> paths;
  ASSERT_TRUE(volumes_->GetVolumePathNamesForVolumeName(ntfsName, paths));
  EXPECT_EQ(paths, std::vector<std::string>{"F:\\"});
  ASSERT_TRUE(volumes_->GetVolumeNameForVolumeMountPoint("F:\\", name));
  EXPECT_EQ(name, ntfsName);
  ASSERT_TRUE(volumes_->DeleteVolumeMountPoint("F:\\"));
  ASSERT_TRUE(volumes_->GetVolumePathNamesForVolumeName(ntfsName, paths));
  EXPECT_TRUE(paths.empty());
  // The second delete fails because nothing is mounted there any more.
  EXPECT_FALSE(volumes_->DeleteVolumeMountPoint("F:\\"));
  EXPECT_EQ(LastError(), kErrorFileNotFound);

  // A volume whose partition is gone is not listed.
  sim::PartitionTable t;
  t.style = sim::PartitionTable::Style::Mbr;
  t.entries = {test::MbrPartition(1, 2 * kMiB, 8 * kMiB, 0x07)};
  // The data disk's only partition now starts at 2 MiB instead of 1 MiB. The NTFS volume's
  // partition no longer exists, so the volume drops out of the list.
  sim::WritePartitionTable(tm_.Get().DiskImage(data_), t);
  EXPECT_EQ(volumes_->EnumerateVolumes(), std::vector<std::string>{usbName});
}

TEST_F(VolumesTest, MachineHelpersRefuseBadRequests) {
  auto& m = tm_.Get();
  // The stick has only partitions 1 and 2.
  EXPECT_THROW(sim::FormatPartitionVolume(m, stick_, 3, "FAT32", "X"), sim::MachineError);
  // ext4 is not a file system this helper formats.
  EXPECT_THROW(sim::FormatPartitionVolume(m, stick_, 1, "ext4", "X"), sim::MachineError);
  // There is no disk 9.
  EXPECT_THROW(sim::FormatPartitionVolume(m, 9, 1, "FAT32", "X"), sim::MachineError);
  // E: already belongs to the stick's volume, so it cannot be given to another.
  EXPECT_THROW(sim::AssignLetter(m, 'E', ntfs_.id), sim::MachineError);
  // This volume id names no volume.
  EXPECT_THROW(sim::AssignLetter(m, 'H', "disk9-0"), sim::MachineError);
  EXPECT_NO_THROW(sim::AssignLetter(m, 'E', usb_.id));  // already so
  EXPECT_EQ(m.Letters().at('E').volumeId, usb_.id);
  // Formatting again gives an empty root but keeps the volume's name.
  std::ofstream(m.VolumeRoot(usb_) / "file.txt") << "x";
  // The guid stays the same even with a new file system and label.
  auto again = sim::FormatPartitionVolume(m, stick_, 1, "exFAT", "New");
  EXPECT_EQ(again.guid, usb_.guid);
  EXPECT_FALSE(fs::exists(m.VolumeRoot(again) / "file.txt"));
}

}  // namespace
}  // namespace vlm
