// Drive letters, volumes and mount points: the Win32 volume management
// functions (GetLogicalDrives, GetDriveType, GetVolumeInformation,
// GetDiskFreeSpaceEx, DefineDosDevice, QueryDosDevice, FindFirstVolume, ...).
// Failures are false / empty plus the thread's last error, as in Win32.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::platform {

// GetDriveType results.
enum : uint32_t {
  kDriveUnknown = 0,
  kDriveNoRootDir = 1,
  kDriveRemovable = 2,
  kDriveFixed = 3,
  kDriveRemote = 4,
  kDriveCdRom = 5,
  kDriveRamDisk = 6,
};

// DefineDosDevice flags.
enum : uint32_t {
  kDddRawTargetPath = 1,
  kDddRemoveDefinition = 2,
  kDddExactMatchOnRemove = 4,
  kDddNoBroadcastSystem = 8,
};

// File-system flags of GetVolumeInformation.
enum : uint32_t {
  kFileCaseSensitiveSearch = 0x00000001,
  kFileCasePreservedNames = 0x00000002,
  kFileUnicodeOnDisk = 0x00000004,
  kFilePersistentAcls = 0x00000008,
  kFileFileCompression = 0x00000010,
  kFileVolumeQuotas = 0x00000020,
  kFileSupportsSparseFiles = 0x00000040,
  kFileSupportsReparsePoints = 0x00000080,
  kFileSupportsObjectIds = 0x00010000,
  kFileSupportsEncryption = 0x00020000,
  kFileNamedStreams = 0x00040000,
  kFileReadOnlyVolume = 0x00080000,
};

struct VolumeInformation {
  std::string label;
  uint32_t serialNumber = 0;
  uint32_t maxComponentLength = 0;
  uint32_t fileSystemFlags = 0;
  std::string fileSystemName;  // "NTFS", "FAT32", "exFAT", "FAT", "CDFS"
};

struct DiskFreeSpace {
  uint64_t freeBytesAvailableToCaller = 0;
  uint64_t totalBytes = 0;
  uint64_t totalFreeBytes = 0;
};

class IVolumes {
 public:
  virtual ~IVolumes() = default;

  // Bit 0 = A: ... bit 25 = Z:, one per drive letter that exists.
  virtual uint32_t GetLogicalDrives() = 0;
  // The roots of the logical drives in letter order: "C:\", "D:\", ...
  virtual std::vector<std::string> GetLogicalDriveStrings() = 0;
  // `root` is "X:\" (or "X:") or "\\?\Volume{GUID}\". kDriveNoRootDir when it
  // names no drive.
  virtual uint32_t GetDriveType(std::string_view root) = 0;
  // kErrorNotReady when the drive has no media, kErrorUnrecognizedVolume for
  // a partition without a file system.
  virtual bool GetVolumeInformation(std::string_view root, VolumeInformation& info) = 0;
  // Space of the volume that holds `path` (a root or any folder on it).
  virtual bool GetDiskFreeSpaceEx(std::string_view path, DiskFreeSpace& space) = 0;
  virtual bool SetVolumeLabel(std::string_view root, std::string_view label) = 0;

  // `deviceName` is a drive ("E:"). With kDddRawTargetPath the target is a
  // kernel name ("\Device\Harddisk1\Partition1", "\Device\HarddiskVolume3");
  // without it, a path of an existing drive (a substituted drive). A new
  // definition hides the one before it until it is removed again.
  virtual bool DefineDosDevice(uint32_t flags, std::string_view deviceName, std::string_view targetPath) = 0;
  // The targets of a device name, newest definition first ("E:",
  // "PhysicalDrive1").
  virtual bool QueryDosDevice(std::string_view deviceName, std::vector<std::string>& targets) = 0;

  // FindFirstVolume / FindNextVolume: "\\?\Volume{GUID}\" of every volume.
  virtual std::vector<std::string> EnumerateVolumes() = 0;
  // The drive roots ("E:\") where a volume ("\\?\Volume{GUID}\") is mounted.
  virtual bool GetVolumePathNamesForVolumeName(std::string_view volumeName, std::vector<std::string>& paths) = 0;
  // "E:\" -> "\\?\Volume{GUID}\".
  virtual bool GetVolumeNameForVolumeMountPoint(std::string_view mountPoint, std::string& volumeName) = 0;
  // Mounts a volume at a free drive root ("E:\") permanently.
  virtual bool SetVolumeMountPoint(std::string_view mountPoint, std::string_view volumeName) = 0;
  virtual bool DeleteVolumeMountPoint(std::string_view mountPoint) = 0;
};

}  // namespace vlm::platform
