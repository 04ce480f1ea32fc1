// One physical disk as the inventory lists it.
#pragma once
#include <cstdint>
#include <string>

#include "disks/partition_info.h"  // kBootStyle*

namespace vlm::disks {

// TDiskInfo::Kind
enum : uint8_t {
  kDiskKindFixed = 1,      // a hard disk of the machine
  kDiskKindRemovable = 2,  // removable media, or any disk on the USB bus
};

struct TDiskInfo {
  int32_t Number = 0;       // N of "\\.\PhysicalDriveN"
  std::string Name;         // vendor and product, trimmed
  uint8_t Kind = kDiskKindFixed;
  int64_t Size = 0;         // bytes; 0 when the geometry did not answer
  // Set by the boot-configuration adapter for the disk of the running boot
  // manager; every refresh resets both.
  bool HoldsBootManager = false;
  int32_t BootStyle = kBootStyleUndetermined;
};

using PDiskInfo = TDiskInfo*;

}  // namespace vlm::disks
