/*
 * Applies hardware changes to a simulated machine: it parses size text, adds a disk with made-up
 * identity strings and an optional single formatted partition, unplugs and replugs disks, and
 * marks a disk as held. The mutating calls take the machine's write lock before touching machine
 * state. They read the current disk record or letter map, change a copy and save it back. AddDisk,
 * UnplugDisk and PlugDisk then post an arrival or removal event. Letters taken away on unplug go
 * into a per-disk mounted.json, which PlugDisk reads, applies and deletes, so the two calls work
 * as a pair.
 */
#include "platform/sim/machine_admin.h"

#include <cctype>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/sim/partition_table.h"

namespace vlm::sim {

std::optional<uint64_t> ParseSize(const std::string& text) {
  // std::stoull would accept leading spaces or a minus sign (wrapping "-5" to a huge number), so
  // the text must start with a digit.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  size_t pos = 0;
  unsigned long long value = 0;
  try {
    // pos receives the index just past the digits, so "64GiB" gives 64 and the unit text "GiB".
    value = std::stoull(text, &pos);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string unit = text.substr(pos);
  for (auto& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "GIB" and "GB" both reduce to "G", so the decimal-looking spellings are also 1024-based: "8GB"
  // and "8GiB" both give 8 << 30.
  if (unit.size() == 3 && unit[1] == 'I' && unit[2] == 'B') unit = unit.substr(0, 1);
  else if (unit.size() == 2 && unit[1] == 'B') unit = unit.substr(0, 1);
  int shift = 0;
  if (unit.empty()) shift = 0;
  else if (unit == "K") shift = 10;
  else if (unit == "M") shift = 20;
  else if (unit == "G") shift = 30;
  else if (unit == "T") shift = 40;
  else return std::nullopt;
  // The shift must not push bits out: "16777216T" is 2^24, which exceeds UINT64_MAX >> 40, so it
  // is rejected. A size of zero is also refused.
  if (value == 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
  return static_cast<uint64_t>(value) << shift;
}

char NextFreeLetter(const std::map<char, LetterTarget>& letters) {
  // Letters A to C are never offered; the search covers D through Z only.
  for (char c = 'D'; c <= 'Z'; ++c)
    if (!letters.count(c)) return c;
  return 0;
}

int AddDisk(const Machine& machine, const NewDisk& request) {
  DiskInfo d;
  d.size = request.size;
  d.kind = request.kind;
  // The serial is 8 plus 4 hex digits taken from two draws of a freshly seeded generator, so each
  // added disk gets a 12-character serial.
  std::mt19937 rng{std::random_device{}()};
  char serial[24];
  snprintf(serial, sizeof serial, "%08X%04X", static_cast<unsigned>(rng()), static_cast<unsigned>(rng() & 0xFFFF));
  d.serial = serial;
  if (request.kind == "usb") {
    d.vendor = "Generic";
    d.product = "Flash Disk";
    d.revision = "8.07";
    d.busType = 7;
    d.removableMedia = true;
  } else if (request.kind == "usb-hdd") {
    d.vendor = "External";
    d.product = "USB 3.0 HDD";
    d.revision = "0105";
    d.busType = 7;
    d.removableMedia = false;
  } else if (request.kind == "card-reader") {
    d.vendor = "Generic-";
    d.product = "SD/MMC";
    d.revision = "1.00";
    d.busType = 7;
    d.removableMedia = true;
  } else if (request.kind == "fixed") {
    d.product = "SATA HDD";
    d.revision = "CC43";
    d.busType = 11;
  } else {
    throw MachineError("unknown disk kind \"" + request.kind + "\" (usb, usb-hdd, card-reader, fixed)");
  }
  if (request.size < (1ull << 20) || request.size % 512 != 0)
    throw MachineError("a disk must be at least 1 MiB and a whole number of 512-byte sectors");

  // Everything is checked before the disk is made, so a bad request adds nothing.
  std::string fsName = request.fileSystem;
  for (auto& c : fsName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // FAT32 maps to 0x0C, NTFS and exFAT to 0x07, and anything else to 0. An empty name also gives
  // 0, but it means "no partition" rather than an error.
  uint8_t type = fsName == "FAT32" ? 0x0C : fsName == "NTFS" || fsName == "EXFAT" ? 0x07 : 0;
  if (!fsName.empty() && !type)
    throw MachineError("unknown file system \"" + request.fileSystem + "\" (FAT32, exFAT, NTFS)");
  // The comparison above used an upper-cased copy; the volume is created with the usual mixed-case
  // spelling.
  if (fsName == "EXFAT") fsName = "exFAT";

  // The lock is taken only after every check has passed, so a rejected request never holds it.
  Machine::WriteLock lock(machine);
  int n = machine.AddDisk(d);
  if (!fsName.empty()) {
    PartitionTable table;
    table.style = PartitionTable::Style::Mbr;
    // The entry keeps offset and length at zero. WritePartitionTable then lets libfdisk choose the
    // default start and extend the partition to the default end, filling the disk.
    PartitionEntry e;
    e.mbrType = type;
    table.entries.push_back(e);
    PartitionTable written = WritePartitionTable(machine.DiskImage(n), table, d.sectorSize);
    // The table is read back after writing; an empty result means the partition could not be
    // placed, and the disk stays added without a volume.
    if (written.entries.empty()) throw MachineError(machine.DiskImage(n).string() + ": no partition was written");
    auto vol = machine.CreateVolume(n, written.entries[0].offset, written.entries[0].length, fsName, request.label);
    auto letters = machine.Letters();
    // If D to Z are all taken, the volume still exists but gets no letter.
    if (char c = NextFreeLetter(letters)) {
      LetterTarget t;
      t.kind = LetterTarget::Kind::Volume;
      t.volumeId = vol.id;
      letters[c] = t;
      machine.SaveLetters(letters);
    }
  }
  // Arrival is announced whether or not a file system was requested.
  machine.PostDeviceEvent("arrival", n);
  return n;
}

namespace {

// Per-disk file that holds the letters removed at unplug, keyed by letter with the volume id as
// value.
fs::path RememberedLetters(const Machine& machine, int disk) {
  return machine.Dir() / "disks" / std::to_string(disk) / "mounted.json";
}

// A letter belongs to a disk if it names the device directly or names a volume whose record points
// at that disk. A volume id that no longer resolves does not match.
bool LetterOnDisk(const Machine& machine, const LetterTarget& t, int disk) {
  if (t.kind == LetterTarget::Kind::Device) return t.disk == disk;
  if (t.kind == LetterTarget::Kind::Volume) {
    auto v = machine.VolumeById(t.volumeId);
    return v && v->disk == disk;
  }
  return false;
}

DiskInfo RequireDisk(const Machine& machine, int disk) {
  auto d = machine.Disk(disk);
  if (!d) throw MachineError("there is no disk " + std::to_string(disk) + " in " + machine.Dir().string());
  return *d;
}

}  // namespace

void UnplugDisk(const Machine& machine, int disk) {
  Machine::WriteLock lock(machine);
  DiskInfo d = RequireDisk(machine, disk);
  // Unplugging an absent disk does nothing and posts no event.
  if (!d.present) return;
  d.present = false;
  // A card reader keeps its letters when the card is taken out: the drive
  // stays and reports "not ready".
  if (d.kind != "card-reader") {
    auto letters = machine.Letters();
    nlohmann::json remembered = nlohmann::json::object();
    for (auto it = letters.begin(); it != letters.end();) {
      // Letters not marked as defined are remembered for the next plug. Defined ones (next branch)
      // are dropped for good. Both kinds leave the live map.
      if (LetterOnDisk(machine, it->second, disk) && !it->second.defined) {
        remembered[std::string(1, it->first)] = it->second.volumeId;
        it = letters.erase(it);
      } else if (LetterOnDisk(machine, it->second, disk)) {
        it = letters.erase(it);  // a program's definition ends with the device
      } else {
        ++it;
      }
    }
    // The file is written even when nothing was remembered; an empty object simply restores no
    // letters on plug.
    machine.WriteJson(RememberedLetters(machine, disk), remembered);
    machine.SaveLetters(letters);
  }
  machine.SaveDisk(d);
  machine.PostDeviceEvent("removal", disk);
}

void PlugDisk(const Machine& machine, int disk) {
  Machine::WriteLock lock(machine);
  DiskInfo d = RequireDisk(machine, disk);
  // Plugging a disk that is already present is a no-op with no event.
  if (d.present) return;
  d.present = true;
  machine.SaveDisk(d);
  fs::path file = RememberedLetters(machine, disk);
  if (fs::exists(file)) {
    auto remembered = machine.ReadJson(file);
    auto letters = machine.Letters();
    for (auto& [key, value] : remembered.items()) {
      std::string volumeId = value.get<std::string>();
      auto v = machine.VolumeById(volumeId);
      // Entries whose volume has since been deleted, or whose key is not a single letter, are
      // skipped.
      if (!v || key.size() != 1) continue;
      char letter = key[0];
      // If another drive took the old letter meanwhile, the volume gets the first free letter from
      // D on; if none is free it gets none.
      if (letters.count(letter)) letter = NextFreeLetter(letters);
      if (!letter) continue;
      LetterTarget t;
      t.kind = LetterTarget::Kind::Volume;
      t.volumeId = volumeId;
      letters[letter] = t;
    }
    machine.SaveLetters(letters);
    // The file is consumed so later plugs start from the current letter map.
    fs::remove(file);
  }
  machine.PostDeviceEvent("arrival", disk);
}

// Only the held flag changes; no device event is posted.
void SetDiskHeld(const Machine& machine, int disk, bool held) {
  Machine::WriteLock lock(machine);
  DiskInfo d = RequireDisk(machine, disk);
  d.held = held;
  machine.SaveDisk(d);
}

}  // namespace vlm::sim
