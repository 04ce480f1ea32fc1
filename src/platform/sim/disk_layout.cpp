/*
 * Works out which partitions of the machine's disks get volume devices and numbers them, and
 * carries out formatting a partition and giving a volume a drive letter. DiskTable reads a present
 * disk's partition table, and VolumeDevices filters its entries through HasVolumeDevice.
 * FormatPartitionVolume and AssignLetter check the given names first, then take the machine's
 * write lock and read and change disks and letters only while holding it.
 */
#include "platform/sim/disk_layout.h"

#include <algorithm>
#include <cctype>

#include "platform/winpath.h"

namespace vlm::sim {

PartitionTable DiskTable(const Machine& machine, const DiskInfo& disk) {
  if (!disk.present) return {};
  // Any std::exception from reading the image yields a default table, so one unreadable disk does
  // not stop VolumeDevices from listing the others.
  try {
    return ReadPartitionTable(machine.DiskImage(disk.number), disk.sectorSize);
  } catch (const std::exception&) {
    return {};
  }
}

bool HasVolumeDevice(const PartitionEntry& entry) {
  if (entry.extendedContainer || entry.length == 0) return false;
  return !platform::winpath::EqualsNoCase(entry.typeGuid, kMicrosoftReservedType);
}

std::vector<VolumeDevice> VolumeDevices(const Machine& machine) {
  std::vector<VolumeDevice> out;
  // The counter is not reset per disk: if disk 0 has two volume partitions they get 1 and 2, and
  // the first on disk 1 gets 3.
  int n = 1;
  for (const auto& disk : machine.Disks()) {
    PartitionTable table = DiskTable(machine, disk);
    std::vector<PartitionEntry> entries;
    for (const auto& e : table.entries)
      if (HasVolumeDevice(e)) entries.push_back(e);
    // Numbers follow position on the disk, not the order of entries in the table.
    std::sort(entries.begin(), entries.end(),
              [](const PartitionEntry& a, const PartitionEntry& b) { return a.offset < b.offset; });
    for (const auto& e : entries) out.push_back({n++, disk.number, e});
  }
  return out;
}

VolumeInfo FormatPartitionVolume(const Machine& machine, int disk, int partitionNumber,
                                 const std::string& fileSystem, const std::string& label) {
  static const char* const kKnown[] = {"NTFS", "FAT32", "FAT", "exFAT"};
  // The match ignores case, and *known keeps the canonical spelling, so "ntfs" reaches
  // CreateVolume as "NTFS".
  auto known = std::find_if(std::begin(kKnown), std::end(kKnown),
                            [&](const char* k) { return platform::winpath::EqualsNoCase(k, fileSystem); });
  if (known == std::end(kKnown))
    throw MachineError("unknown file system \"" + fileSystem + "\" (NTFS, FAT32, FAT or exFAT)");
  Machine::WriteLock lock(machine);
  auto info = machine.Disk(disk);
  if (!info) throw MachineError("there is no disk " + std::to_string(disk));
  if (!info->present) throw MachineError("disk " + std::to_string(disk) + " is not present");
  PartitionTable table = ReadPartitionTable(machine.DiskImage(disk), info->sectorSize);
  for (const auto& e : table.entries) {
    // Entries with device number 0 are skipped, so a partitionNumber of 0 always ends in the "has
    // no partition" error.
    if (e.deviceNumber != partitionNumber || e.deviceNumber == 0) continue;
    if (e.extendedContainer || e.length == 0)
      throw MachineError("partition " + std::to_string(partitionNumber) + " of disk " + std::to_string(disk) +
                         " is an extended container");
    std::string fatLabel = label;
    // FAT labels are kept in upper case, as the FAT formatter of Windows does;
    // exFAT and NTFS keep the case they are given.
    if (std::string(*known) == "FAT32" || std::string(*known) == "FAT")
      std::transform(fatLabel.begin(), fatLabel.end(), fatLabel.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return machine.CreateVolume(disk, e.offset, e.length, *known, fatLabel);
  }
  throw MachineError("disk " + std::to_string(disk) + " has no partition " + std::to_string(partitionNumber));
}

void AssignLetter(const Machine& machine, char letter, const std::string& volumeId) {
  // 'e' becomes 'E'; anything outside A to Z then fails the range check.
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (letter < 'A' || letter > 'Z') throw MachineError(std::string("not a drive letter: ") + letter);
  Machine::WriteLock lock(machine);
  if (!machine.VolumeById(volumeId)) throw MachineError("there is no volume \"" + volumeId + "\"");
  auto letters = machine.Letters();
  if (auto it = letters.find(letter); it != letters.end()) {
    const LetterTarget& t = it->second;
    // Assigning a letter again to the volume it already maps (not a defined mapping) does nothing;
    // any other holder of the letter is an error.
    if (t.kind == LetterTarget::Kind::Volume && t.volumeId == volumeId && !t.defined) return;
    throw MachineError(std::string(1, letter) + ": is already in use");
  }
  LetterTarget t;
  t.kind = LetterTarget::Kind::Volume;
  t.volumeId = volumeId;
  // `letters` is a copy of the mapping, so the change takes effect only through SaveLetters, still
  // under the lock.
  letters[letter] = t;
  machine.SaveLetters(letters);
}

}  // namespace vlm::sim
