/*
 * Shared helpers for partition tools: they split the command line and parse /name:value switches,
 * open a physical disk or a drive-letter volume through the platform layer, format sizes and digit
 * groups, check volume labels, format the partition at a given offset, and mount or lock volumes.
 * A usual path is OpenDriveVolume, which resolves a letter to a disk number, offset and length,
 * followed by LockDriveVolume, which may force a dismount before locking. ExclusiveDisk::Open
 * stores the disk info that Image and Table later read, so it must succeed first. The disk, letter
 * and held state all live in sim::Machine::Current().
 */
#include "parttools/tool_support.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/errors.h"
#include "platform/ioctl.h"
#include "platform/platform.h"
#include "platform/sim/disk_layout.h"
#include "platform/sim/machine_admin.h"
#include "platform/winpath.h"

namespace vlm::standins {

namespace wp = platform::winpath;
namespace fs = std::filesystem;

std::vector<std::string> CommandArguments() {
  auto all = wp::SplitCommandLine(platform::Current().processes.GetCommandLine());
  // The first element is the program itself, so only the real arguments remain.
  if (!all.empty()) all.erase(all.begin());
  return all;
}

std::string ProgramFolder() {
  std::error_code ec;
  // The /proc/self/exe link names the running executable; if it cannot be read, the current
  // directory is returned instead, which need not be the program's folder.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return platform::Current().files.GetCurrentDirectory();
  return wp::Parent(sim::Machine::Current().WindowsPathOf(self));
}

// Returns the first switch with that name, or nullptr; names are stored lowercased, so callers
// must pass lowercase.
const Switch* ParsedArguments::Find(const std::string& name) const {
  for (const auto& s : switches)
    if (s.name == name) return &s;
  return nullptr;
}

ParsedArguments ParseArguments(const std::vector<std::string>& args, const std::vector<std::string>& textSwitches) {
  ParsedArguments out;
  bool continuing = false;
  for (const auto& a : args) {
    // A lone "/" is too short to be a switch and lands in plain.
    if (a.size() > 1 && a[0] == '/') {
      Switch s;
      // The search starts after the slash. Example: "/Label:My" gives name "label" and value "My";
      // without ':' or '=' the switch has no value.
      size_t sep = a.find_first_of(":=", 1);
      s.name = wp::ToLowerAscii(a.substr(1, sep == std::string::npos ? std::string::npos : sep - 1));
      if (sep != std::string::npos) {
        s.value = a.substr(sep + 1);
        s.hasValue = true;
      }
      // Only value-carrying switches named in textSwitches (compared lowercase) absorb the
      // following plain words, so "/label:My Disk" split into two arguments becomes the value "My
      // Disk".
      continuing = s.hasValue && std::find(textSwitches.begin(), textSwitches.end(), s.name) != textSwitches.end();
      out.switches.push_back(s);
    } else if (continuing) {
      // Words are rejoined with single spaces, so the original spacing is lost.
      out.switches.back().value += " " + a;
    } else {
      out.plain.push_back(a);
    }
  }
  return out;
}

std::optional<uint64_t> ParseNumber(const std::string& text) {
  // At most 18 digits keeps n below 10^18, well inside uint64_t, so the loop cannot overflow;
  // signs, spaces and empty text give nullopt.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool ExclusiveDisk::Open(int number, std::string& error, bool exclusive) {
  auto& machine = sim::Machine::Current();
  auto info = number >= 0 ? machine.Disk(number) : std::nullopt;
  // Exclusive opens ask for read and write with no sharing; otherwise the disk is opened read-only
  // and others may keep reading and writing.
  handle_ = platform::Current().files.CreateFile(
      "\\\\.\\PhysicalDrive" + std::to_string(number),
      exclusive ? platform::kGenericRead | platform::kGenericWrite : platform::kGenericRead,
      exclusive ? 0u : platform::kFileShareRead | platform::kFileShareWrite, platform::Disposition::OpenExisting);
  if (!handle_) {
    uint32_t code = platform::LastError();
    // Both a sharing violation and access denied count as another program holding the disk.
    if (code == platform::kErrorSharingViolation || code == platform::kErrorAccessDenied)
      error = "The disk is being used by another program and cannot be locked.";
    else if (info && !info->present)
      error = "The disk is not ready.";
    else
      error = "The disk does not exist.";
    return false;
  }
  info_ = *info;
  return true;
}

fs::path ExclusiveDisk::Image() const { return sim::Machine::Current().DiskImage(info_.number); }

sim::PartitionTable ExclusiveDisk::Table() const { return sim::ReadPartitionTable(Image(), info_.sectorSize); }

std::string ToolSizeText(uint64_t bytes) {
  char buf[32];
  // Binary megabytes; for example 1536 MiB prints "1.50GB" and 512 KiB prints "0.50MB".
  double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  if (mb >= 1024.0) snprintf(buf, sizeof buf, "%.2fGB", mb / 1024.0);
  else snprintf(buf, sizeof buf, "%.2fMB", mb);
  return buf;
}

std::string SystemSizeText(uint64_t bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // Divides until the value drops below 1024 or TB is reached: 1536 gives "1.5 KB", 1023 gives
  // "1023 bytes", and very large sizes stay in TB.
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  if (u == 0) snprintf(buf, sizeof buf, "%.0f %s", v, units[u]);
  else snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string GroupDigits(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that starts a group of three counted from the right: for
    // 1234567 (7 digits), i=1 and i=4 give "1,234,567".
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string CanonicalFileSystem(const std::string& name) {
  // Matching ignores case and returns the canonical spelling; unknown names give an empty string.
  for (const char* known : {"FAT32", "FAT", "exFAT", "NTFS"})
    if (wp::EqualsNoCase(name, known)) return known;
  return {};
}

bool CheckVolumeLabel(const std::string& fileSystem, const std::string& label, std::string& stored,
                      std::string& error) {
  const bool fat = fileSystem == "FAT32" || fileSystem == "FAT";
  // FAT labels are bytes of the OEM code page; exFAT and NTFS keep UTF-16
  // units. Counting UTF-8 lead bytes gives the characters.
  size_t chars = 0;
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx).
  for (unsigned char c : label) chars += (c & 0xC0) != 0x80;
  const size_t limit = fileSystem == "NTFS" ? 32 : 11;
  // FAT is limited by bytes and the others by characters: "Données" is 7 characters but 8 bytes,
  // so it fails an 11-byte FAT check only when longer.
  if ((fat ? label.size() : chars) > limit) {
    error = "The volume label is too long for " + fileSystem + " (at most " + std::to_string(limit) + " characters).";
    return false;
  }
  // NTFS adds no forbidden characters; control characters below 0x20 are refused for every file
  // system.
  const std::string forbidden = fat ? "*?./\\|,;:+=[]<>\"" : (fileSystem == "exFAT" ? "*?/\\|:<>\"" : "");
  for (unsigned char c : label) {
    if (c < 0x20 || forbidden.find(static_cast<char>(c)) != std::string::npos) {
      error = "The volume label holds a character " + fileSystem + " does not allow.";
      return false;
    }
  }
  // Only ASCII letters are uppercased for FAT; other labels are stored as given.
  stored = fat ? wp::ToUpperAscii(label) : label;
  return true;
}

sim::VolumeInfo FormatPartition(const sim::Machine& machine, int disk, uint64_t offset, const std::string& fileSystem,
                                const std::string& label) {
  auto info = machine.Disk(disk);
  if (!info) throw sim::MachineError("there is no disk " + std::to_string(disk));
  sim::PartitionTable table = sim::DiskTable(machine, *info);
  for (const auto& e : table.entries) {
    // Extended containers and empty entries are skipped; the first entry at the offset wins.
    if (e.offset != offset || e.extendedContainer || e.length == 0) continue;
    // An entry with device number 0 is treated as having no device to format.
    if (e.deviceNumber == 0) throw sim::MachineError("the partition cannot hold a volume");
    return sim::FormatPartitionVolume(machine, disk, e.deviceNumber, fileSystem, label);
  }
  throw sim::MachineError("disk " + std::to_string(disk) + " has no partition at offset " + std::to_string(offset));
}

char LetterOfVolume(const sim::Machine& machine, const std::string& volumeId) {
  for (const auto& [letter, target] : machine.Letters())
    if (target.kind == sim::LetterTarget::Kind::Volume && target.volumeId == volumeId) return letter;
  return 0;
}

char MountAtFreeLetter(const sim::VolumeInfo& volume) {
  auto& machine = sim::Machine::Current();
  // Returns 0 both when no letter is free and when mounting fails.
  char letter = sim::NextFreeLetter(machine.Letters());
  if (!letter) return 0;
  std::string root = std::string(1, letter) + ":\\";
  if (!platform::Current().volumes.SetVolumeMountPoint(root, "\\\\?\\Volume" + volume.guid + "\\")) return 0;
  return letter;
}

DriveProblem OpenDriveVolume(char letter, DriveVolume& out) {
  auto& p = platform::Current();
  // Uppercased so the root path and the device path use the same letter.
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  // Resets out so a failed call leaves every field at its default except the letter.
  out = {};
  out.letter = letter;
  const std::string root = std::string(1, letter) + ":\\";
  switch (p.volumes.GetDriveType(root)) {
    case platform::kDriveNoRootDir:
    case platform::kDriveUnknown:
      return DriveProblem::NoDrive;
    case platform::kDriveRemote:
      return DriveProblem::Remote;
    case platform::kDriveCdRom:
      return DriveProblem::CdRom;
    default:
      break;
  }
  out.handle = p.files.CreateFile(std::string("\\\\.\\") + letter + ":",
                                  platform::kGenericRead | platform::kGenericWrite,
                                  platform::kFileShareRead | platform::kFileShareWrite,
                                  platform::Disposition::OpenExisting);
  if (!out.handle) return platform::LastError() == platform::kErrorNotReady ? DriveProblem::NotReady
                                                                            : DriveProblem::NoDrive;
  // Leaves room for the header plus four extra extents so multi-extent volumes still return data;
  // only the first extent is read.
  std::vector<uint8_t> buf(sizeof(platform::VolumeDiskExtents) + 4 * sizeof(platform::DiskExtent));
  uint32_t returned = 0;
  if (!out.handle->DeviceIoControl(platform::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, buf.data(),
                                   static_cast<uint32_t>(buf.size()), returned)) {
    uint32_t code = platform::LastError();
    out.handle.reset();
    return code == platform::kErrorNotReady ? DriveProblem::NotReady : DriveProblem::NotADisk;
  }
  platform::VolumeDiskExtents extents;
  // Copies the header into an aligned struct rather than reading the byte buffer in place.
  std::copy_n(buf.data(), sizeof extents, reinterpret_cast<uint8_t*>(&extents));
  if (extents.numberOfDiskExtents < 1) return DriveProblem::NotADisk;
  // A volume that spans disks is reported by its first extent only.
  out.disk = static_cast<int>(extents.extents[0].diskNumber);
  out.offset = static_cast<uint64_t>(extents.extents[0].startingOffset);
  out.length = static_cast<uint64_t>(extents.extents[0].extentLength);
  return DriveProblem::None;
}

namespace {

// Another program has the disk: an exclusive open of the physical drive is
// refused.
bool DiskInUse(int disk) {
  auto h = platform::Current().files.CreateFile("\\\\.\\PhysicalDrive" + std::to_string(disk),
                                                platform::kGenericRead, 0, platform::Disposition::OpenExisting);
  // Only a sharing violation counts; any other failure, such as a missing disk, lets the lock
  // attempt proceed.
  return !h && platform::LastError() == platform::kErrorSharingViolation;
}

bool TryLock(DriveVolume& volume) {
  if (DiskInUse(volume.disk)) return false;
  uint32_t returned = 0;
  return volume.handle->DeviceIoControl(platform::kFsctlLockVolume, nullptr, 0, nullptr, 0, returned);
}

}  // namespace

bool LockDriveVolume(DriveVolume& volume, bool forceDismount, bool& dismounted) {
  // dismounted becomes true whenever a dismount was tried, even if the second lock then fails.
  dismounted = false;
  if (TryLock(volume)) return true;
  if (!forceDismount) return false;
  // A forced dismount invalidates every handle other programs have on the
  // volume; a program that only held the disk through them loses it.
  uint32_t returned = 0;
  // The dismount result is ignored; the retry below decides success.
  volume.handle->DeviceIoControl(platform::kFsctlDismountVolume, nullptr, 0, nullptr, 0, returned);
  auto& machine = sim::Machine::Current();
  // Clearing held makes the simulated program that held the disk lose it, so the retry can
  // succeed.
  if (auto d = machine.Disk(volume.disk); d && d->held) sim::SetDiskHeld(machine, volume.disk, false);
  dismounted = true;
  return TryLock(volume);
}

}  // namespace vlm::standins
