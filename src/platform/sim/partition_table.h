// Partition tables in a disk image (MBR and GPT), read and written through
// libfdisk. These are the real bytes a PC would find on the disk.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vlm::sim {

struct PartitionEntry {
  int number = 0;              // 1-based, as the table numbers it (MBR logical drives from 5)
  // The M of "\Device\HarddiskN\PartitionM": partitions counted from 1 in
  // the order of their offsets, leaving out extended containers and the GPT
  // reserved and recovery partitions (0 for those). This is the number the
  // product derives from the drive layout when it assigns a temporary letter.
  int deviceNumber = 0;
  uint64_t offset = 0;         // bytes
  uint64_t length = 0;         // bytes
  // MBR
  uint8_t mbrType = 0;
  bool active = false;
  bool extendedContainer = false;  // 0x05 / 0x0F
  // GPT
  std::string typeGuid;        // upper case, braced: "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}"
  std::string partitionGuid;
  std::string name;            // UTF-8
  uint64_t attributes = 0;
};

struct PartitionTable {
  enum class Style { Mbr = 0, Gpt = 1, Raw = 2 };
  Style style = Style::Raw;
  uint32_t mbrSignature = 0;
  std::string diskGuid;        // GPT
  std::vector<PartitionEntry> entries;  // in table order, containers included
};

// Reads the table of a disk image. A disk without a valid table is Raw.
// Throws std::runtime_error when the image cannot be read.
PartitionTable ReadPartitionTable(const std::filesystem::path& image, uint32_t sectorSize = 512);

// Writes a new table: an empty one of `table.style` plus its entries (offsets
// and lengths aligned as given; 0 length = to the end of the disk). Returns
// the table as read back. Throws std::runtime_error on failure.
PartitionTable WritePartitionTable(const std::filesystem::path& image, const PartitionTable& table,
                                   uint32_t sectorSize = 512);

}  // namespace vlm::sim
