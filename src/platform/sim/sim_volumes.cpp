// Drive letters and volumes of the simulated PC. Letters live in
// letters.json; a definition made with DefineDosDevice hides the letter it
// replaces, which is kept in dosdevices.json until the definition goes.
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/disk_layout.h"
#include "platform/winpath.h"

namespace vlm::sim {

namespace {

using namespace vlm::platform;
namespace wp = platform::winpath;
using nlohmann::json;

// Failing paths go through Fail so the last-error code is set before false is returned; Ok resets
// it to success on the way out.
bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

bool Ok() {
  SetLastError(kErrorSuccess);
  return true;
}

// "X:", "X:\" -> 'X'; 0 otherwise.
char RootLetter(std::string_view root, bool requireSeparator) {
  // Accepts only two or three characters: a letter, a colon and an optional separator. So "C:" and
  // "c:\" give 'C', while "C:\x" and "1:" give 0.
  if (root.size() < 2 || root[1] != ':' || !std::isalpha(static_cast<unsigned char>(root[0]))) return 0;
  if (root.size() > 3) return 0;
  if (root.size() == 3 && !wp::IsSeparator(root[2])) return 0;
  // With requireSeparator, a bare "C:" is refused and only "C:\" passes.
  if (requireSeparator && root.size() != 3) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
}

// "\\?\Volume{GUID}\" (the separator required or not) -> "{GUID}".
std::string VolumeGuidOf(std::string_view name, bool requireSeparator) {
  // The prefix match ignores case. The GUID runs up to the first closing brace, and at most one
  // trailing backslash may follow it.
  std::string_view prefix = "\\\\?\\Volume{";
  if (name.size() < prefix.size() || !wp::EqualsNoCase(name.substr(0, prefix.size()), prefix)) return {};
  size_t close = name.find('}');
  if (close == std::string_view::npos) return {};
  std::string_view tail = name.substr(close + 1);
  if (requireSeparator ? tail != "\\" : !(tail.empty() || tail == "\\")) return {};
  // Index 10 is the opening brace because the prefix is 11 characters, so both braces are kept;
  // e.g. "\\?\Volume{ab}\" gives "{ab}".
  return std::string(name.substr(10, close - 10 + 1));
}

// Builds the reverse of VolumeGuidOf: the GUID already carries its braces, and the trailing
// backslash is always added.
std::string VolumeName(const VolumeInfo& v) { return "\\\\?\\Volume" + v.guid + "\\"; }

// Stable serial for a drive that is a host folder.
uint32_t HostSerial(const std::string& path) {
  // A byte-wise xor-then-multiply hash: the same host path always yields the same serial, with no
  // stored state.
  uint32_t h = 2166136261u;
  for (unsigned char c : path) h = (h ^ c) * 16777619u;
  return h;
}

// An attached CD-ROM image's volume GUID: stable while the same image stays
// at the same letter.
std::string CdRomGuid(char letter, const LetterTarget& t) {
  // Hashes the letter followed by the image path into 64 bits, then lays the bits out as GUID
  // text. Changing either the letter or the image changes the GUID.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : std::string(1, letter) + t.isoPath) h = (h ^ c) * 1099511628211ull;
  char text[40];
  // The fourth group is 0x8000 ORed with the letter's low 12 bits; e.g. 'E' (0x45) gives 8045.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(h >> 32),
                static_cast<unsigned>((h >> 16) & 0xFFFF), static_cast<unsigned>(h & 0xFFFF),
                static_cast<unsigned>(0x8000 | (letter & 0xFFF)), static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFull));
  return text;
}

// "\\.\CDROM<n>\" -> n; -1 otherwise.
int CdRomDeviceIndex(std::string_view path) {
  // The size check leaves at least one character between the prefix and the trailing separator;
  // e.g. "\\.\CDROM0\" gives 0.
  std::string_view prefix = "\\\\.\\CDROM";
  if (path.size() < prefix.size() + 2 || !wp::EqualsNoCase(path.substr(0, prefix.size()), prefix) ||
      !wp::IsSeparator(path.back()))
    return -1;
  std::string_view digits = path.substr(prefix.size(), path.size() - prefix.size() - 1);
  int n = 0;
  for (char c : digits) {
    // Refuses any non-digit, and stops once n passes 1000 so a long digit run cannot overflow int.
    if (!std::isdigit(static_cast<unsigned char>(c)) || n > 1000) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// ------------------------------------------------- hidden definitions file


class SimVolumes : public IVolumes {
 public:
  // Holds only a reference, so the Machine must outlive this object. Each call reads fresh state
  // from it, and nothing is cached between calls.
  explicit SimVolumes(const Machine& machine) : machine_(machine) {}

  uint32_t GetLogicalDrives() override {
    uint32_t mask = 0;
    try {
      // Bit n stands for letter 'A'+n, so letters C and E give 0x14.
      for (const auto& [letter, target] : machine_.Letters()) mask |= 1u << (letter - 'A');
    } catch (const MachineError&) {
      SetLastError(kErrorInvalidData);
      return 0;
    }
    SetLastError(kErrorSuccess);
    return mask;
  }

  std::vector<std::string> GetLogicalDriveStrings() override {
    std::vector<std::string> out;
    // Reuses GetLogicalDrives, so its last-error code carries over; on damage the list is empty.
    uint32_t mask = GetLogicalDrives();
    for (int i = 0; i < 26; ++i)
      if (mask & (1u << i)) out.push_back(std::string(1, static_cast<char>('A' + i)) + ":\\");
    return out;
  }

  uint32_t GetDriveType(std::string_view root) override {
    // Unknown or malformed roots report no root directory instead of failing.
    auto drive = Resolve(root, false);
    if (!drive) return kDriveNoRootDir;
    SetLastError(kErrorSuccess);
    // A zero drive type on the resolved drive maps to unknown.
    return drive->driveType ? drive->driveType : kDriveUnknown;
  }

  bool GetVolumeInformation(std::string_view root, VolumeInformation& info) override {
    auto drive = Resolve(root, false);
    if (!drive) return Fail(kErrorPathNotFound);
    // A drive that resolves but is not ready fails with not-ready, or with unrecognized volume for
    // a raw partition.
    if (!drive->ready) return Fail(NotReadyError(*drive));
    info = {};
    // A simulated volume supplies its own label, serial and file system. A CD-ROM letter or a host
    // folder has no label and takes its serial from the host folder path.
    if (drive->volume) {
      const VolumeInfo& v = *drive->volume;
      info.label = v.label;
      info.serialNumber = v.serial;
      info.fileSystemName = v.fileSystem;
    } else if (drive->driveType == kDriveCdRom) {
      info.fileSystemName = "CDFS";
      info.serialNumber = HostSerial(drive->hostRoot.string());
    } else {
      // A host folder: it looks like an NTFS volume.
      info.fileSystemName = "NTFS";
      info.serialNumber = HostSerial(drive->hostRoot.string());
    }
    // Flags follow the file system name, so an NTFS simulated volume gets the same flags as a host
    // folder. Names other than NTFS and CDFS get only the case-preserving and Unicode flags.
    info.maxComponentLength = 255;
    if (info.fileSystemName == "NTFS") {
      info.fileSystemFlags = kFileCaseSensitiveSearch | kFileCasePreservedNames | kFileUnicodeOnDisk |
                             kFilePersistentAcls | kFileFileCompression | kFileVolumeQuotas |
                             kFileSupportsSparseFiles | kFileSupportsReparsePoints | kFileSupportsObjectIds |
                             kFileSupportsEncryption | kFileNamedStreams;
    } else if (info.fileSystemName == "CDFS") {
      info.fileSystemFlags = kFileCaseSensitiveSearch | kFileUnicodeOnDisk | kFileReadOnlyVolume;
      // CDFS limits components to 110 characters instead of 255.
      info.maxComponentLength = 110;
    } else {
      info.fileSystemFlags = kFileCasePreservedNames | kFileUnicodeOnDisk;
    }
    return Ok();
  }

  bool GetDiskFreeSpaceEx(std::string_view path, DiskFreeSpace& space) override {
    std::string p = wp::Normalize(path);
    std::string root;
    // The root is either the volume-GUID prefix up to its closing brace or the two-character drive
    // prefix; a path with neither is an invalid name.
    if (size_t close = p.find('}'); close != std::string::npos && !VolumeGuidOf(p.substr(0, close + 1), false).empty())
      root = p.substr(0, close + 1);
    else if (p.size() >= 2 && p[1] == ':')
      root = p.substr(0, 2);
    else
      return Fail(kErrorInvalidName);
    auto drive = Resolve(root, false);
    if (!drive) return Fail(kErrorPathNotFound);
    if (!drive->ready) return Fail(NotReadyError(*drive));
    // A path longer than the root plus one separator must map to an existing host directory; the
    // root alone needs no check.
    if (p.size() > root.size() + 1) {
      auto host = machine_.MapPath(p);
      std::error_code ec;
      if (!host || !fs::is_directory(*host, ec)) return Fail(kErrorPathNotFound);
    }
    space = {};
    if (drive->volume) {
      // Simulated volumes report from their recorded length; used bytes are clamped to it so the
      // free figure cannot wrap below zero.
      uint64_t total = drive->volume->length;
      uint64_t used = std::min(total, machine_.VolumeUsedBytes(*drive->volume));
      space.totalBytes = total;
      space.totalFreeBytes = space.freeBytesAvailableToCaller = total - used;
      return Ok();
    }
    // A host-backed drive reports the host file system's real figures, counted in fragment-size
    // units.
    struct statvfs st;
    if (::statvfs(drive->hostRoot.c_str(), &st) != 0) return Fail(kErrorNotReady);
    space.totalBytes = uint64_t{st.f_blocks} * st.f_frsize;
    space.totalFreeBytes = uint64_t{st.f_bfree} * st.f_frsize;
    space.freeBytesAvailableToCaller = uint64_t{st.f_bavail} * st.f_frsize;
    // A CD-ROM keeps the host total but shows no free space, matching its read-only flags.
    if (drive->driveType == kDriveCdRom) space.totalFreeBytes = space.freeBytesAvailableToCaller = 0;
    return Ok();
  }

  bool SetVolumeLabel(std::string_view root, std::string_view label) override {
    // The lock spans resolve through save, so the volume copied below cannot change before
    // SaveVolume writes it back.
    Machine::WriteLock lock(machine_);
    auto drive = Resolve(root, false);
    if (!drive) return Fail(kErrorPathNotFound);
    if (!drive->ready) return Fail(NotReadyError(*drive));
    // Only simulated volumes carry a stored label; host folders and CD images cannot be
    // relabelled.
    if (!drive->volume) return Fail(kErrorAccessDenied);
    VolumeInfo v = *drive->volume;
    const bool ntfs = v.fileSystem == "NTFS";
    // NTFS allows 32 characters and any printable byte; other file systems allow 11 and forbid the
    // listed punctuation, e.g. "DATA.1" fails as an invalid name.
    if (label.size() > (ntfs ? 32u : 11u)) return Fail(kErrorLabelTooLong);
    for (unsigned char c : label) {
      // Control bytes below 0x20 are caught first, so the empty set used for NTFS never matches.
      if (c < 0x20 || std::strchr(ntfs ? "" : "*?/\\|.,;:+=[]<>\"", c)) return Fail(kErrorInvalidName);
    }
    // Labels on file systems other than NTFS are stored in upper case.
    v.label = ntfs ? std::string(label) : wp::ToUpperAscii(label);
    machine_.SaveVolume(v);
    return Ok();
  }

  bool DefineDosDevice(uint32_t flags, std::string_view deviceName, std::string_view targetPath) override {
    char letter = RootLetter(deviceName, false);
    // Only a bare "X:" names a device here; "X:\" is refused.
    if (!letter || deviceName.size() != 2) return Fail(kErrorInvalidParameter);
    try {
      Machine::WriteLock lock(machine_);
      // Removal shares the lock and the letter check, then branches off before any target parsing.
      if (flags & kDddRemoveDefinition) return RemoveDefinition(flags, letter, targetPath);
      LetterTarget t;
      if (!ParseTarget(flags, targetPath, t)) return false;
      t.defined = true;
      // The letter's current target, if any, is pushed onto its stack in dosdevices.json before it
      // is replaced, so removing this definition later restores it. Defining E: twice over a disk
      // letter E: leaves two entries hidden.
      auto letters = machine_.Letters();
      json hidden = Hidden();
      if (auto it = letters.find(letter); it != letters.end()) {
        hidden[std::string(1, letter)].push_back(LetterTargetToJson(it->second));
      }
      letters[letter] = t;
      SaveHidden(hidden);
      machine_.SaveLetters(letters);
      return Ok();
    } catch (const std::exception&) {
      return Fail(kErrorInvalidData);
    }
  }

  bool QueryDosDevice(std::string_view deviceName, std::vector<std::string>& targets) override {
    targets.clear();
    try {
      // PhysicalDriveN is answered from the disk list, not the letter map. N must be one or two
      // digits, e.g. "PhysicalDrive1" gives "\Device\Harddisk1\DR1" when disk 1 is present.
      if (deviceName.size() > 13 && wp::EqualsNoCase(deviceName.substr(0, 13), "PhysicalDrive")) {
        std::string n(deviceName.substr(13));
        if (n.empty() || n.size() > 2 || !std::all_of(n.begin(), n.end(), ::isdigit)) return Fail(kErrorFileNotFound);
        auto disk = machine_.Disk(std::stoi(n));
        if (!disk || !disk->present) return Fail(kErrorFileNotFound);
        targets.push_back("\\Device\\Harddisk" + n + "\\DR" + n);
        return Ok();
      }
      char letter = RootLetter(deviceName, false);
      if (!letter || deviceName.size() != 2) return Fail(kErrorFileNotFound);
      auto letters = machine_.Letters();
      auto it = letters.find(letter);
      if (it == letters.end()) return Fail(kErrorFileNotFound);
      // The active target comes first, then the hidden ones newest first, so the list reads the
      // definition stack from the top down.
      targets.push_back(TargetText(letter, it->second));
      json hidden = Hidden();
      if (auto h = hidden.find(std::string(1, letter)); h != hidden.end())
        for (auto e = h->rbegin(); e != h->rend(); ++e) targets.push_back(TargetText(letter, LetterTargetFromJson(*e)));
      return Ok();
    } catch (const std::exception&) {
      return Fail(kErrorInvalidData);
    }
  }

  std::vector<std::string> EnumerateVolumes() override {
    std::vector<std::string> out;
    try {
      // Only volumes whose partition is still on a present disk are listed.
      for (const auto& v : machine_.Volumes())
        if (PartitionOf(v)) out.push_back(VolumeName(v));
    } catch (const MachineError&) {
      SetLastError(kErrorInvalidData);
      return {};
    }
    // An empty list sets no-more-files instead of success.
    SetLastError(out.empty() ? kErrorNoMoreFiles : kErrorSuccess);
    return out;
  }

  bool GetVolumePathNamesForVolumeName(std::string_view volumeName, std::vector<std::string>& paths) override {
    paths.clear();
    // The volume name must end with a backslash here.
    std::string guid = VolumeGuidOf(volumeName, true);
    if (guid.empty()) return Fail(kErrorInvalidName);
    auto v = machine_.VolumeByGuid(guid);
    // A GUID missing from the volume table may belong to an attached CD image, whose GUID is
    // computed per letter; the first matching letter is returned.
    if (!v) {
      for (const auto& [letter, target] : machine_.Letters())
        if (target.kind == LetterTarget::Kind::CdRom && !target.isoPath.empty() &&
            wp::EqualsNoCase(CdRomGuid(letter, target), guid)) {
          paths.push_back(std::string(1, letter) + ":\\");
          return Ok();
        }
      return Fail(kErrorFileNotFound);
    }
    // Each letter that resolves to this volume is listed, so several mounts give several paths,
    // and none still succeeds with an empty list.
    for (const auto& [letter, target] : machine_.Letters()) {
      auto drive = machine_.ResolveDrive(letter);
      if (drive && drive->volume && drive->volume->id == v->id) paths.push_back(std::string(1, letter) + ":\\");
    }
    return Ok();
  }

  bool GetVolumeNameForVolumeMountPoint(std::string_view mountPoint, std::string& volumeName) override {
    // Three forms are tried in turn: a volume GUID path, a CD-ROM device path, and then a drive
    // root with a separator.
    if (std::string guid = VolumeGuidOf(mountPoint, true); !guid.empty()) {
      auto v = machine_.VolumeByGuid(guid);
      if (!v) return Fail(kErrorFileNotFound);
      volumeName = VolumeName(*v);
      return Ok();
    }
    // Letters come from a std::map, so CD-ROM letters are counted in ascending letter order; an
    // image-less drive is not ready.
    if (int index = CdRomDeviceIndex(mountPoint); index >= 0) {
      for (const auto& [letter, target] : machine_.Letters())
        if (target.kind == LetterTarget::Kind::CdRom && index-- == 0) {
          if (target.isoPath.empty()) return Fail(kErrorNotReady);
          volumeName = "\\\\?\\Volume" + CdRomGuid(letter, target) + "\\";
          return Ok();
        }
      return Fail(kErrorFileNotFound);
    }
    char letter = RootLetter(mountPoint, true);
    if (!letter) return Fail(kErrorInvalidParameter);
    // A CD-ROM letter is answered from its image GUID, not from ResolveDrive.
    if (auto letters = machine_.Letters(); letters.count(letter) && letters[letter].kind == LetterTarget::Kind::CdRom) {
      if (letters[letter].isoPath.empty()) return Fail(kErrorNotReady);
      volumeName = "\\\\?\\Volume" + CdRomGuid(letter, letters[letter]) + "\\";
      return Ok();
    }
    auto drive = machine_.ResolveDrive(letter);
    if (!drive) return Fail(kErrorFileNotFound);
    // A disk-backed letter without a volume is not ready or raw; a letter not on a disk, such as a
    // host folder, has no volume name.
    if (!drive->volume) return Fail(drive->disk >= 0 ? NotReadyError(*drive) : kErrorInvalidFunction);
    volumeName = VolumeName(*drive->volume);
    return Ok();
  }

  bool SetVolumeMountPoint(std::string_view mountPoint, std::string_view volumeName) override {
    char letter = RootLetter(mountPoint, true);
    // A root without a separator is an invalid name; any other form, such as a folder mount point,
    // is not supported.
    if (!letter) return Fail(RootLetter(mountPoint, false) ? kErrorInvalidName : kErrorNotSupported);
    std::string guid = VolumeGuidOf(volumeName, true);
    if (guid.empty()) return Fail(kErrorInvalidName);
    // The lock is taken only after parsing, so malformed input fails without touching the machine.
    Machine::WriteLock lock(machine_);
    auto v = machine_.VolumeByGuid(guid);
    if (!v) return Fail(kErrorFileNotFound);
    auto letters = machine_.Letters();
    // An existing letter is never overwritten; it has to be deleted first.
    if (letters.count(letter)) return Fail(kErrorDirNotEmpty);
    LetterTarget t;
    t.kind = LetterTarget::Kind::Volume;
    t.volumeId = v->id;
    letters[letter] = t;
    machine_.SaveLetters(letters);
    return Ok();
  }

  bool DeleteVolumeMountPoint(std::string_view mountPoint) override {
    char letter = RootLetter(mountPoint, true);
    if (!letter) return Fail(kErrorInvalidParameter);
    Machine::WriteLock lock(machine_);
    auto letters = machine_.Letters();
    auto it = letters.find(letter);
    if (it == letters.end()) return Fail(kErrorFileNotFound);
    // Host-kind letters cannot be removed this way.
    if (it->second.kind == LetterTarget::Kind::Host) return Fail(kErrorInvalidFunction);
    json hidden = Hidden();
    // Popping the top of the stack brings back any definition it hid.
    PopTop(letter, letters, hidden);
    SaveHidden(hidden);
    machine_.SaveLetters(letters);
    return Ok();
  }

 private:
  // A root ("X:\", "X:" or "\\?\Volume{GUID}\") as a drive.
  std::optional<ResolvedDrive> Resolve(std::string_view root, bool requireSeparator) {
    // Letter roots go straight to the machine. A GUID root builds a drive from the volume record,
    // typed removable or fixed from its disk, then replaced by the partition's resolved drive when
    // that partition still exists. Damage in the machine files resolves to nothing.
    try {
      if (char letter = RootLetter(root, requireSeparator)) return machine_.ResolveDrive(letter);
      std::string guid = VolumeGuidOf(root, requireSeparator);
      if (guid.empty()) return std::nullopt;
      auto v = machine_.VolumeByGuid(guid);
      if (!v) return std::nullopt;
      auto disk = machine_.Disk(v->disk);
      ResolvedDrive r;
      r.disk = v->disk;
      r.driveType = disk && disk->removableMedia ? kDriveRemovable : kDriveFixed;
      if (auto number = PartitionOf(*v)) {
        if (auto p = machine_.ResolvePartition(v->disk, *number)) r = *p;
      }
      return r;
    } catch (const MachineError&) {
      return std::nullopt;
    }
  }

  // Device number ("\Device\HarddiskN\PartitionM") of the partition that
  // holds the volume, when its disk is present and the partition is still there.
  std::optional<int> PartitionOf(const VolumeInfo& v) {
    auto disk = machine_.Disk(v.disk);
    if (!disk) return std::nullopt;
    // Matches the volume's starting offset among the entries that expose a volume device.
    for (const auto& e : DiskTable(machine_, *disk).entries)
      if (e.offset == v.offset && HasVolumeDevice(e)) return e.deviceNumber;
    return std::nullopt;
  }

  static uint32_t NotReadyError(const ResolvedDrive& d) {
    // A partition that is there but has no file system is a RAW volume.
    if (d.disk >= 0 && d.partitionLength > 0 && !d.volume) return kErrorUnrecognizedVolume;
    return kErrorNotReady;
  }

  bool ParseTarget(uint32_t flags, std::string_view target, LetterTarget& t) {
    // Without the raw flag, the target is a DOS path on an existing drive and must map to a host
    // directory. The new letter takes that drive's type, or fixed when the source letter does not
    // resolve.
    if (!(flags & kDddRawTargetPath)) {
      // A path of an existing drive: a substituted drive.
      char source = wp::DriveLetter(target);
      auto host = source ? machine_.MapPath(target) : std::nullopt;
      std::error_code ec;
      if (!host || !fs::is_directory(*host, ec)) return Fail(kErrorPathNotFound);
      auto drive = machine_.ResolveDrive(source);
      t.kind = LetterTarget::Kind::Host;
      t.hostPath = host->string();
      t.driveType = drive ? drive->driveType : kDriveFixed;
      return true;
    }
    std::string s(target);
    int disk = -1, part = -1, volume = -1;
    char tail = 0;
    // The %c probe and the exact case-insensitive rebuild reject trailing text, signs and leading
    // zeros; e.g. "\Device\Harddisk0\Partition01" rebuilds as "...Partition1" and fails. Partition
    // 0 is excluded.
    if (std::sscanf(s.c_str(), "\\Device\\Harddisk%d\\Partition%d%c", &disk, &part, &tail) == 2 && disk >= 0 &&
        part >= 1 && wp::EqualsNoCase(s, "\\Device\\Harddisk" + std::to_string(disk) + "\\Partition" +
                                             std::to_string(part))) {
      t.kind = LetterTarget::Kind::Device;
      t.disk = disk;
      t.partition = part;
      return true;
    }
    // A HarddiskVolumeN name is looked up among the machine's volume devices and stored as that
    // device's disk and partition device number.
    if (std::sscanf(s.c_str(), "\\Device\\HarddiskVolume%d%c", &volume, &tail) == 1 &&
        wp::EqualsNoCase(s, "\\Device\\HarddiskVolume" + std::to_string(volume))) {
      for (const auto& d : VolumeDevices(machine_)) {
        if (d.number != volume) continue;
        t.kind = LetterTarget::Kind::Device;
        t.disk = d.disk;
        t.partition = d.partition.deviceNumber;
        return true;
      }
      return Fail(kErrorFileNotFound);
    }
    for (std::string_view prefix : {"\\??\\Volume{", "\\GLOBAL??\\Volume{"}) {
      if (s.size() > prefix.size() && wp::EqualsNoCase(s.substr(0, prefix.size()), prefix)) {
        auto v = machine_.VolumeByGuid(s.substr(prefix.size() - 1));
        if (!v) return Fail(kErrorFileNotFound);
        t.kind = LetterTarget::Kind::Volume;
        t.volumeId = v->id;
        return true;
      }
    }
    // Kernel names other than disks and volumes are not devices of this PC.
    return Fail(kErrorInvalidParameter);
  }

  std::string TargetText(char letter, const LetterTarget& t) {
    // Produces the kernel-style name that QueryDosDevice reports and RemoveDefinition matches
    // against.
    switch (t.kind) {
      case LetterTarget::Kind::Device:
        return "\\Device\\Harddisk" + std::to_string(t.disk) + "\\Partition" + std::to_string(t.partition);
      case LetterTarget::Kind::Volume: {
        // A volume prefers its HarddiskVolumeN name when a volume device sits at the same disk and
        // offset, and falls back to its GUID name.
        if (auto v = machine_.VolumeById(t.volumeId)) {
          for (const auto& d : VolumeDevices(machine_))
            if (d.disk == v->disk && d.partition.offset == v->offset)
              return "\\Device\\HarddiskVolume" + std::to_string(d.number);
          return "\\??\\Volume" + v->guid;
        }
        return "\\Device\\HarddiskVolume0";
      }
      case LetterTarget::Kind::Host:
        // Host-kind letters report a per-letter name under Mup, not their host path.
        return "\\Device\\Mup\\;" + std::string(1, letter) + ":";
      case LetterTarget::Kind::CdRom: {
        int index = 0;
        // CD-ROM devices are numbered by how many CD letters sort before this one, so CDs at D:
        // and F: are CdRom0 and CdRom1; GetVolumeNameForVolumeMountPoint counts them the same way.
        for (const auto& [l, other] : machine_.Letters())
          if (l < letter && other.kind == LetterTarget::Kind::CdRom) ++index;
        return "\\Device\\CdRom" + std::to_string(index);
      }
    }
    return {};
  }

  bool RemoveDefinition(uint32_t flags, char letter, std::string_view targetPath) {
    auto letters = machine_.Letters();
    auto it = letters.find(letter);
    if (it == letters.end()) return Fail(kErrorFileNotFound);
    json hidden = Hidden();
    const std::string key(1, letter);
    // An empty target removes the active definition.
    if (targetPath.empty()) {
      PopTop(letter, letters, hidden);
    } else {
      // The newest definition whose target matches (exactly, or as a prefix
      // without kDddExactMatchOnRemove) goes.
      auto matches = [&](const LetterTarget& t) {
        std::string text = TargetText(letter, t);
        if (flags & kDddExactMatchOnRemove) return wp::EqualsNoCase(text, targetPath);
        return text.size() >= targetPath.size() && wp::EqualsNoCase(text.substr(0, targetPath.size()), targetPath);
      };
      // The active definition is tried first, then the hidden stack from newest to oldest. Only
      // the first match goes, and an emptied stack drops its key.
      if (matches(it->second)) {
        PopTop(letter, letters, hidden);
      } else {
        bool found = false;
        if (hidden.contains(key)) {
          json& stack = hidden[key];
          // The i-- > 0 form walks from size-1 down to 0 without unsigned wraparound.
          for (size_t i = stack.size(); i-- > 0;) {
            if (matches(LetterTargetFromJson(stack[i]))) {
              stack.erase(i);
              found = true;
              break;
            }
          }
          if (stack.empty()) hidden.erase(key);
        }
        if (!found) return Fail(kErrorFileNotFound);
      }
    }
    SaveHidden(hidden);
    machine_.SaveLetters(letters);
    return Ok();
  }

  // Removes the letter's current target; the one it hid comes back.
  void PopTop(char letter, std::map<char, LetterTarget>& letters, json& hidden) {
    const std::string key(1, letter);
    // The most recently hidden target becomes active again; with nothing hidden, the letter
    // disappears.
    if (hidden.contains(key) && !hidden[key].empty()) {
      letters[letter] = LetterTargetFromJson(hidden[key].back());
      hidden[key].erase(hidden[key].size() - 1);
      if (hidden[key].empty()) hidden.erase(key);
    } else {
      letters.erase(letter);
    }
  }

  fs::path HiddenFile() const { return machine_.Dir() / "dosdevices.json"; }

  json Hidden() const {
    // A missing file or one that is not an object reads as no stacks.
    if (!fs::exists(HiddenFile())) return json::object();
    json j = machine_.ReadJson(HiddenFile());
    return j.is_object() ? j : json::object();
  }

  void SaveHidden(const json& hidden) const {
    // With no stacks left, the file is deleted instead of written empty, so a missing file and an
    // empty object mean the same.
    if (hidden.empty()) {
      std::error_code ec;
      fs::remove(HiddenFile(), ec);
      return;
    }
    machine_.WriteJson(HiddenFile(), hidden);
  }

  const Machine& machine_;
};

}  // namespace

// Each call builds a new object bound to the machine, which must outlive it.
std::unique_ptr<IVolumes> CreateVolumes(const Machine& machine) { return std::make_unique<SimVolumes>(machine); }

}  // namespace vlm::sim
