/*
 * Wraps the platform's volume calls for drive letters. Each entry point that takes a drive
 * normalises it with DriveText and reports a malformed one as an invalid-drive last error. Letters
 * are attached to and detached from a partition's device path through DOS device definitions. A
 * drive counts as ready when a free-space query succeeds. Disk extents come from a query retried
 * once at the size the device reports.
 */
#include "disks/drive_helpers.h"

#include <cctype>
#include <cstring>

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/volumes.h"

namespace vlm::disks {

namespace {

std::string PartitionDevice(uint32_t disk, uint32_t partitionNumber) {
  // Disk 1 and partition 2 give "\Device\Harddisk1\Partition2".
  return "\\Device\\Harddisk" + std::to_string(disk) + "\\Partition" + std::to_string(partitionNumber);
}

bool InvalidDrive() {
  platform::SetLastError(platform::kErrorInvalidDrive);
  return false;
}

}  // namespace

std::string DriveText(std::string_view drive) {
  // Accepts one to three characters: a letter, then a colon, then a backslash or slash. "e:/"
  // gives "E:", while "ef" or "E:x" give an empty string.
  if (drive.empty() || drive.size() > 3 || !std::isalpha(static_cast<unsigned char>(drive[0]))) return {};
  if (drive.size() >= 2 && drive[1] != ':') return {};
  if (drive.size() == 3 && drive[2] != '\\' && drive[2] != '/') return {};
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])))) + ":";
}

bool AssignLetter(uint32_t disk, uint32_t partitionNumber, std::string_view letter) {
  std::string drive = DriveText(letter);
  if (drive.empty()) return InvalidDrive();
  return platform::Current().volumes.DefineDosDevice(platform::kDddRawTargetPath | platform::kDddNoBroadcastSystem,
                                                      drive, PartitionDevice(disk, partitionNumber));
}

bool RemoveLetter(uint32_t disk, uint32_t partitionNumber, std::string_view letter) {
  std::string drive = DriveText(letter);
  if (drive.empty()) return InvalidDrive();
  auto& volumes = platform::Current().volumes;
  bool removed = volumes.DefineDosDevice(
      platform::kDddRawTargetPath | platform::kDddRemoveDefinition | platform::kDddExactMatchOnRemove, drive,
      PartitionDevice(disk, partitionNumber));
  // When the exact definition cannot be removed, the letter's root is treated as a mount point and
  // deleted instead.
  if (!removed) removed = volumes.DeleteVolumeMountPoint(drive + "\\");
  // Windows is told here that the drive went away (a drive-removed change
  // notice for the shell's windows). The platform has no such call: no shell
  // of this PC keeps a view of the drives that would need refreshing.
  return removed;
}

std::string FindFreeLetter() {
  uint32_t used = platform::Current().volumes.GetLogicalDrives();
  for (char c = 'C'; c <= 'Z'; ++c) {
    std::string drive(1, c);
    drive += ':';
    // Bit 0 of the mask is A, so C: is bit 2. A letter in use whose drive is not ready is also
    // returned as free. A: and B: are never offered.
    if (!(used & (1u << (c - 'A'))) || !DriveReady(drive)) return drive;
  }
  return {};
}

bool DriveReady(std::string_view drive) {
  std::string text = DriveText(drive);
  if (text.empty()) return InvalidDrive();
  platform::DiskFreeSpace space;
  return platform::Current().volumes.GetDiskFreeSpaceEx(text + "\\", space);
}

bool GetDriveSpace(std::string_view drive, uint64_t& freeToCaller, uint64_t& total, uint64_t& totalFree) {
  freeToCaller = total = totalFree = 0;
  std::string text = DriveText(drive);
  if (text.empty()) return InvalidDrive();
  // Readiness takes its own space query, and the figures come from a second one. On any failure
  // all three outputs stay zero.
  if (!DriveReady(text)) return false;
  platform::DiskFreeSpace space;
  if (!platform::Current().volumes.GetDiskFreeSpaceEx(text + "\\", space)) return false;
  freeToCaller = space.freeBytesAvailableToCaller;
  total = space.totalBytes;
  totalFree = space.totalFreeBytes;
  return true;
}

bool GetVolumeDetails(std::string_view drive, std::string& label, std::string& fileSystem, uint32_t& serialNumber) {
  label.clear();
  fileSystem.clear();
  serialNumber = 0;
  std::string text = DriveText(drive);
  if (text.empty()) return InvalidDrive();
  platform::VolumeInformation info;
  if (!platform::Current().volumes.GetVolumeInformation(text + "\\", info)) return false;
  label = info.label;
  fileSystem = info.fileSystemName;
  serialNumber = info.serialNumber;
  return true;
}

bool GetDiskExtents(std::string_view devicePath, TArrDiskExtent& extents) {
  extents.clear();
  // No access rights: the query needs none, and the open does not compete
  // with programs that hold the volume.
  auto handle = platform::Current().files.CreateFile(devicePath, 0, platform::kFileShareRead | platform::kFileShareWrite,
                                                     platform::Disposition::OpenExisting);
  if (!handle) return false;
  return ReadDiskExtents(*handle, extents);
}

bool ReadDiskExtents(platform::IHandle& device, TArrDiskExtent& extents) {
  extents.clear();
  std::vector<uint8_t> buffer(sizeof(platform::VolumeDiskExtents));
  uint32_t returned = 0;
  bool ok = device.DeviceIoControl(platform::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, buffer.data(),
                                    static_cast<uint32_t>(buffer.size()), returned);
  // The first call has room for exactly one extent. A larger reply fails with more-data, and the
  // extent count read from the buffer's leading 32 bits sizes the second call. Example: three
  // extents need the header offset plus three DiskExtent sizes.
  if (!ok && platform::LastError() == platform::kErrorMoreData) {
    uint32_t count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    buffer.assign(offsetof(platform::VolumeDiskExtents, extents) + count * sizeof(platform::DiskExtent), 0);
    ok = device.DeviceIoControl(platform::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, buffer.data(),
                                 static_cast<uint32_t>(buffer.size()), returned);
  }
  if (!ok) return false;
  uint32_t count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  // The count is capped at what the buffer holds, so the copy loop stays inside the buffer
  // whatever count the device reports.
  const size_t room = (buffer.size() - offsetof(platform::VolumeDiskExtents, extents)) / sizeof(platform::DiskExtent);
  if (count > room) count = static_cast<uint32_t>(room);
  for (uint32_t i = 0; i < count; ++i) {
    platform::DiskExtent x;
    std::memcpy(&x, buffer.data() + offsetof(platform::VolumeDiskExtents, extents) + i * sizeof x, sizeof x);
    extents.push_back(x);
  }
  return true;
}

}  // namespace vlm::disks
