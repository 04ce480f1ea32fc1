// One record of the partition map: a partition (or, on a dynamic disk, a
// volume) with its place on the disk, its drive letter, volume details and
// space figures, and the system's partition record it was read from.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ioctl.h"

namespace vlm::disks {

// Values of BootStyle and PartitionStyle.
enum : int32_t { kBootStyleLegacy = 0, kBootStyleUefi = 1, kBootStyleUndetermined = 2 };

// File-system codes of TPartitionManager::FormatVolume.
enum : int { kFormatFat32 = 0, kFormatExFat = 1, kFormatNtfs = 2 };

// GPT partition types the map treats specially.
inline constexpr const char* kGptEfiSystemType = "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";
inline constexpr const char* kGptMsReservedType = "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}";
inline constexpr const char* kGptRecoveryType = "{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}";
inline constexpr const char* kGptLdmMetadataType = "{5808C8AA-7E8F-42E0-85D2-E1E90434CFB3}";
inline constexpr const char* kGptLdmDataType = "{AF9B60A0-1431-4F62-BC68-3311714A69AD}";
inline constexpr uint8_t kMbrDynamicType = 0x42;

struct TPartitionInfo {
  TPartitionInfo() { std::memset(&Layout, 0, sizeof Layout); }

  uint32_t Disk = 0;             // physical drive number
  uint32_t Index = 0;            // 0-based, in order of starting offset
  // "\Device\Harddisk<Disk>\Partition<n>" and "<Disk+1>:<n>"; 0 for the GPT
  // reserved and recovery partitions.
  uint32_t PartitionNumber = 0;
  std::string Letter;            // "E:" or empty
  std::string Label;
  std::string DeviceName;        // "\Device\HarddiskVolume<n>" or empty
  uint32_t SerialNumber = 0;
  int64_t StartingOffset = 0;    // bytes from the start of the disk
  int64_t Length = 0;            // bytes
  bool Mountable = false;        // may get a temporary letter
  bool TemporaryLetter = false;  // Letter was assigned here and must be taken back
  uint64_t UsedBytes = 0;
  uint64_t FreeBytes = 0;        // free for the caller
  uint64_t TotalBytes = 0;       // the partition length when the volume gave no figures
  bool BootFlag = false;         // MBR: active; GPT: EFI system partition
  int32_t BootStyle = 0;         // kBootStyle*
  int32_t PartitionStyle = 0;    // platform::kPartitionStyle*
  uint8_t MbrType = 0;
  std::string FileSystem;        // "NTFS", "FAT32", ...
  platform::PartitionInformationEx Layout;  // the 144-byte record of the drive layout
};

using PPartitionInfo = TPartitionInfo*;
using TArrPartitionInfo = std::vector<PPartitionInfo>;

// True for the GPT types that are neither counted in PartitionNumber nor
// mountable (reserved, recovery).
bool IsUncountedGptType(const platform::Guid& type);
// True when the partition record marks a dynamic disk.
bool MarksDynamicDisk(const platform::PartitionInformationEx& layout);

}  // namespace vlm::disks
