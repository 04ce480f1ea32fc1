// Changes a technician makes to the simulated PC's hardware: adding disks,
// plugging and pulling them, and letting another program hold one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sim/machine.h"

namespace vlm::sim {

struct NewDisk {
  uint64_t size = 0;
  std::string kind = "usb";  // "usb", "usb-hdd", "card-reader", "fixed"
  std::string fileSystem;    // when set: one partition formatted with it, with a drive letter
  std::string label;
};

// Parses "8G", "512M", "64GiB", "1T" or a byte count; nullopt when invalid.
std::optional<uint64_t> ParseSize(const std::string& text);

// Adds a disk of the kind (identity strings and bus as such a device reports
// them) and announces its arrival. Returns its number.
int AddDisk(const Machine& machine, const NewDisk& disk);

// Pulls a disk out (or the card out of a card reader) and puts it back. The
// letters of its volumes are remembered and given back on the next plug, as
// the mount manager does. Throws MachineError for an unknown disk.
void UnplugDisk(const Machine& machine, int disk);
void PlugDisk(const Machine& machine, int disk);

// Another program holds (or releases) the disk open exclusively.
void SetDiskHeld(const Machine& machine, int disk, bool held);

// The first letter from D: on that no drive uses; 0 when none is free.
char NextFreeLetter(const std::map<char, LetterTarget>& letters);

}  // namespace vlm::sim
