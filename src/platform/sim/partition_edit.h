// Changes to the partition table already on a disk image (add, delete,
// resize, retype, reorder) that leave every other entry as it is, and the
// machine-level follow-up a partition change needs: volumes that lost their
// partition disappear with their letters, resized ones take the new length.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/partition_table.h"

namespace vlm::sim {

constexpr uint64_t kPartitionGrain = 1ull << 20;  // Windows aligns partitions to 1 MiB

// A stretch of the disk that no partition uses.
struct FreeExtent {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The free stretches of the usable area (from the first grain to the end of
// the disk, before the backup GPT on GPT disks), in disk order, starts
// aligned to the grain; stretches shorter than one grain are left out.
// Extended containers count as used, their logical drives too.
std::vector<FreeExtent> FreeExtents(const PartitionTable& table, uint64_t diskSize, uint32_t sectorSize = 512);

// The entries that are partitions (no containers, no empty ones) in order of
// their starting offsets: the order partition tools number them in.
std::vector<PartitionEntry> PartitionsByOffset(const PartitionTable& table);

// Makes every byte of the image zero (the image stays sparse).
void WipeImage(const std::filesystem::path& image);

// Writes an empty table of the given style with a fresh disk signature
// (MBR) or disk GUID (GPT); the MBR boot code area is left as it is.
PartitionTable InitializeTable(const std::filesystem::path& image, PartitionTable::Style style,
                               uint32_t sectorSize = 512);

// Adds a partition to the existing table: `entry.number` 0 takes the first
// unused slot; offset and length are taken as given (both must be set).
// Returns the table read back. Throws std::runtime_error (no table, no free
// slot, overlap with another partition, outside the disk).
PartitionTable AddPartition(const std::filesystem::path& image, const PartitionEntry& entry,
                            uint32_t sectorSize = 512);

// Removes entry `number` (as PartitionEntry::number) from the table.
PartitionTable DeletePartition(const std::filesystem::path& image, int number, uint32_t sectorSize = 512);

// Gives entry `number` a new start and length.
PartitionTable ResizePartition(const std::filesystem::path& image, int number, uint64_t offset, uint64_t length,
                               uint32_t sectorSize = 512);

// MBR: a new type byte for entry `number` (hiding and showing a partition).
PartitionTable SetMbrPartitionType(const std::filesystem::path& image, int number, uint8_t type,
                                   uint32_t sectorSize = 512);

// MBR: moves primary entry `number` into the first slot of the table; the
// other entries follow in their old slot order, empty slots last. The 16
// bytes of every entry move unchanged.
PartitionTable MakeFirstMbrEntry(const std::filesystem::path& image, int number, uint32_t sectorSize = 512);

// Brings the volumes of `disk` in line with its partition table: a volume
// whose partition is gone is deleted and the letters that named it are
// removed; a volume whose partition changed length takes the new length.
void SyncVolumesWithTable(const Machine& machine, int disk);

// A partition that moved its start carries its file system along: the
// volume (files, label, serial, GUID) now lives at `offset`, and the letters
// that named it follow. Returns the moved volume.
VolumeInfo MoveVolume(const Machine& machine, const VolumeInfo& volume, uint64_t offset, uint64_t length);

// The usual MBR type byte of a partition holding `fileSystem` ("FAT32",
// "NTFS", "exFAT", "FAT"), hidden or not.
uint8_t MbrTypeFor(const std::string& fileSystem, bool hidden);
// True for the type bytes of hidden partitions (0x11, 0x14, 0x16, 0x17, 0x1B, 0x1C, 0x1E).
bool IsHiddenMbrType(uint8_t type);
// The visible type byte of a hidden one and the other way round.
uint8_t ToggleHiddenMbrType(uint8_t type, bool hidden);

}  // namespace vlm::sim
