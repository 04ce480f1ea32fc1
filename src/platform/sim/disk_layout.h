// How the disks of the machine look to Windows: the partitions that carry a
// volume device ("\Device\HarddiskVolumeN"), and the machine-level steps the
// `machine` commands and the templates use to give partitions file systems
// and drive letters.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/partition_table.h"

namespace vlm::sim {

constexpr const char* kMicrosoftReservedType = "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}";
constexpr const char* kEfiSystemType = "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";
constexpr const char* kBasicDataType = "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}";

// One "\Device\HarddiskVolumeN".
struct VolumeDevice {
  int number = 0;  // N, from 1
  int disk = 0;
  PartitionEntry partition;
};

// The partition table of a disk; Raw when the disk is absent or its image
// cannot be read.
PartitionTable DiskTable(const Machine& machine, const DiskInfo& disk);

// True for a partition the volume manager makes a volume device for: every
// partition except extended containers and Microsoft reserved partitions,
// whether or not it holds a file system.
bool HasVolumeDevice(const PartitionEntry& entry);

// Volume devices of the present disks, numbered from 1 disk by disk in order
// of starting offset, so every process of the machine agrees on them.
std::vector<VolumeDevice> VolumeDevices(const Machine& machine);

// Gives partition `partitionNumber` (its device number, see PartitionEntry::deviceNumber) of `disk` a fresh, empty file system
// ("NTFS", "FAT32", "FAT", "exFAT") and returns its volume. Throws
// MachineError when the partition does not exist or the name is unknown.
VolumeInfo FormatPartitionVolume(const Machine& machine, int disk, int partitionNumber,
                                 const std::string& fileSystem, const std::string& label);

// Mounts a volume at `letter` permanently (the mount manager's letter).
// Throws MachineError when the letter is taken by something else or the
// volume does not exist.
void AssignLetter(const Machine& machine, char letter, const std::string& volumeId);

}  // namespace vlm::sim
