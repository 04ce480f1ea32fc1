/*
 * Builds and keeps the partition map. Rescan drops a disk's records, reads its drive layout with a
 * buffer that grows until the answer fits, sorts the slots by offset and turns each non-empty one
 * into a record; on a dynamic disk the volumes lying on the disk are taken from the system's
 * volume list instead. NumberRecords then fills in each new record's index, number, letter, space
 * figures and volume details, assigning a temporary letter where needed and taking it back at
 * once. Records own their TPartitionInfo, so pointers handed out stay valid only until the disk is
 * rescanned or the map is destroyed.
 */
#include "disks/partition_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/sys_env.h"
#include "core/sys_process.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::disks {

namespace {

namespace wp = platform::winpath;
using platform::PartitionInformationEx;

// Drive layouts larger than this are not believed (a disk cannot hold them).
constexpr uint32_t kMaxLayoutEntries = 4096;
// Highest HarddiskVolume<n> number FindDeviceName tries.
constexpr int kMaxVolumeDevices = 255;
// How many times CheckDrive runs the check-disk helper before it gives up.
constexpr int kCheckAttempts = 3;

// The text is parsed on every call; a text that does not parse matches no GUID.
bool IsGuid(const platform::Guid& guid, const char* text) {
  auto parsed = platform::Guid::Parse(text);
  return parsed && *parsed == guid;
}

// A random GUID text in braces for Record::key, drawn from a generator seeded once per thread.
std::string NewKey() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng(), lo = rng();
  // Version 4, variant 1.
  hi = (hi & ~0xF000ull) | 0x4000ull;
  // The top two bits of lo become 10, so the fourth group always starts with a hex digit from 8 to
  // B.
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  // 38 characters of "{8-4-4-4-12}" plus the terminating zero.
  char buf[39];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return buf;
}

// Disk, start and length must all be equal, so a volume with several extents matches only through
// the one that covers this partition exactly.
bool SameExtent(const platform::DiskExtent& x, const TPartitionInfo& info) {
  return x.diskNumber == info.Disk && x.startingOffset == info.StartingOffset && x.extentLength == info.Length;
}

// The roots of the logical drives except the floppy letters, as drive texts.
std::vector<std::string> CandidateDrives() {
  std::vector<std::string> drives;
  for (const auto& root : platform::Current().volumes.GetLogicalDriveStrings()) {
    if (root.size() < 2) continue;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
    if (letter == 'A' || letter == 'B') continue;
    drives.push_back(std::string(1, letter) + ":");
  }
  return drives;
}

// Reads a device control answer of a fixed size into `out`.
template <typename T>
bool Query(platform::IHandle& device, uint32_t code, T& out) {
  // Zeroed first, so fields a short answer does not reach stay zero.
  std::memset(&out, 0, sizeof out);
  uint32_t returned = 0;
  // True only when the device answered; `returned` is not compared with the size.
  return device.DeviceIoControl(code, nullptr, 0, &out, sizeof out, returned);
}

}  // namespace

// Partitions of these types get PartitionNumber 0 and Mountable false in NumberRecords.
bool IsUncountedGptType(const platform::Guid& type) {
  return IsGuid(type, kGptMsReservedType) || IsGuid(type, kGptRecoveryType);
}

// MBR counts as dynamic only for type 0x42, GPT only for the LDM metadata and data types; any
// other style is never dynamic.
bool MarksDynamicDisk(const PartitionInformationEx& layout) {
  if (layout.partitionStyle == platform::kPartitionStyleMbr) return layout.mbr.partitionType == kMbrDynamicType;
  if (layout.partitionStyle == platform::kPartitionStyleGpt)
    return IsGuid(layout.gpt.partitionType, kGptLdmMetadataType) || IsGuid(layout.gpt.partitionType, kGptLdmDataType);
  return false;
}

TPartitionManager::TPartitionManager() = default;

// Each record is freed in its own try, so one that throws does not keep the others' letters from
// going back.
TPartitionManager::~TPartitionManager() {
  for (auto& r : records_) {
    try {
      FreeRecord(*r.info);
    } catch (const std::exception&) {
      // A letter that cannot be taken back while the map goes away stays
      // assigned; nothing else can be done about it here.
    }
  }
}

uint32_t TPartitionManager::GetCount(uint32_t disk) const {
  return static_cast<uint32_t>(
      std::count_if(records_.begin(), records_.end(), [&](const Record& r) { return r.info->Disk == disk; }));
}

// Linear search; NumberRecords makes each index unique within a disk.
PPartitionInfo TPartitionManager::GetItems(uint32_t disk, uint32_t index) const {
  for (const auto& r : records_)
    if (r.info->Disk == disk && r.info->Index == index) return r.info.get();
  return nullptr;
}

// The pointers stay owned by the map and become invalid when the disk is rescanned or removed.
TArrPartitionInfo TPartitionManager::GetDiskItems(uint32_t disk) const {
  TArrPartitionInfo items;
  for (const auto& r : records_)
    if (r.info->Disk == disk) items.push_back(r.info.get());
  std::stable_sort(items.begin(), items.end(), [](PPartitionInfo a, PPartitionInfo b) { return a->Index < b->Index; });
  return items;
}

// An empty drive returns null at once, so records without a letter never match.
PPartitionInfo TPartitionManager::FindByLetter(std::string_view drive) const {
  if (drive.empty()) return nullptr;
  for (const auto& r : records_)
    if (wp::EqualsNoCase(r.info->Letter, drive)) return r.info.get();
  return nullptr;
}

// Only a temporary letter is taken back, through GetPartitionPath with mount false; when
// RemoveLetter fails, the letter and TemporaryLetter stay as they were.
void TPartitionManager::FreeRecord(TPartitionInfo& info) {
  if (info.TemporaryLetter && !info.Letter.empty()) {
    std::string path;
    GetPartitionPath(info, false, path);
  }
}

// Records are freed before they are erased, so temporary letters go back while the record still
// holds its disk and partition number.
void TPartitionManager::RemoveDisk(uint32_t disk) {
  for (auto& r : records_)
    if (r.info->Disk == disk) FreeRecord(*r.info);
  records_.erase(std::remove_if(records_.begin(), records_.end(), [&](const Record& r) { return r.info->Disk == disk; }),
                 records_.end());
}

// Appended at the end, so a disk's records keep the order in which Rescan adds them.
void TPartitionManager::AddRecord(std::unique_ptr<TPartitionInfo> info) {
  records_.push_back({NewKey(), std::move(info)});
}

// The old records go first, so a failed open or layout read leaves the disk with no records at
// all.
bool TPartitionManager::Rescan(uint32_t disk) {
  RemoveDisk(disk);
  auto& platform = platform::Current();
  auto drive = platform.files.CreateFile("\\\\.\\PhysicalDrive" + std::to_string(disk), 0,
                                         platform::kFileShareRead | platform::kFileShareWrite,
                                         platform::Disposition::OpenExisting);
  if (!drive) return false;

  // The answer's size is not known in advance: grow one entry at a time.
  uint32_t capacity = 2;
  std::vector<uint8_t> buffer;
  for (;;) {
    // Starting at 2 entries, a too-small buffer is retried with 3, 4, and so on.
    buffer.assign(platform::DriveLayoutSize(capacity), 0);
    uint32_t returned = 0;
    if (drive->DeviceIoControl(platform::kIoctlDiskGetDriveLayoutEx, nullptr, 0, buffer.data(),
                               static_cast<uint32_t>(buffer.size()), returned))
      break;
    // Any other error, or reaching 4096 entries, ends the rescan with false.
    if (platform::LastError() != platform::kErrorInsufficientBuffer || capacity >= kMaxLayoutEntries) return false;
    ++capacity;
  }
  uint32_t diskStyle = 0;
  // The answer's first four bytes hold the disk's partition style; CollectVolumes uses it for
  // volumes that answer only the old partition query.
  std::memcpy(&diskStyle, buffer.data(), sizeof diskStyle);

  // Every slot of the buffer, used or not; unused ones are zero and drop out
  // with the containers, whose place and size are cleared here.
  std::vector<PartitionInformationEx> entries(capacity);
  for (uint32_t i = 0; i < capacity; ++i) {
    std::memcpy(&entries[i], buffer.data() + platform::kDriveLayoutHeaderSize + i * sizeof(PartitionInformationEx),
                sizeof(PartitionInformationEx));
    auto& e = entries[i];
    // Types 0x05 and 0x0F are MBR extended containers; zero length makes the record loop skip
    // them.
    if (e.partitionStyle == platform::kPartitionStyleMbr &&
        (e.mbr.partitionType == 0x05 || e.mbr.partitionType == 0x0F)) {
      e.startingOffset = 0;
      e.partitionLength = 0;
    }
  }
  // Exchange sort by starting offset, so zeroed slots come first; offsets 1048576, 0, 5242880 end
  // as 0, 1048576, 5242880.
  for (size_t i = 0; i + 1 < entries.size(); ++i)
    for (size_t j = i + 1; j < entries.size(); ++j)
      if (entries[j].startingOffset < entries[i].startingOffset) std::swap(entries[i], entries[j]);

  // Once a dynamic marker is seen, the flag stays set for every later slot.
  bool dynamic = false;
  for (const auto& e : entries) {
    // Unused slots and containers have length 0 and give no record.
    if (e.partitionLength == 0) continue;
    if (MarksDynamicDisk(e)) dynamic = true;
    // When the volume list has volumes on this disk they replace the rest of the layout and the
    // loop ends; when it has none, each slot is still added as a plain partition record. Records
    // added before the marker stay.
    if (dynamic) {
      auto volumes = CollectVolumes(disk, diskStyle);
      if (!volumes.empty()) {
        for (auto& v : volumes) AddRecord(std::move(v));
        break;
      }
    }
    auto info = std::make_unique<TPartitionInfo>();
    info->Disk = disk;
    info->Layout = e;
    AddRecord(std::move(info));
  }
  // The drive handle is closed before NumberRecords queries extents, letters and space.
  drive.reset();
  // Numbers every record of the disk, those from the volume list included.
  NumberRecords(disk);
  return true;
}

// Each system volume whose chosen extent lies on `disk` becomes one record, at most one per
// starting offset, and the result is sorted by offset.
std::vector<std::unique_ptr<TPartitionInfo>> TPartitionManager::CollectVolumes(uint32_t disk, uint32_t diskStyle) {
  std::vector<std::unique_ptr<TPartitionInfo>> found;
  auto& platform = platform::Current();
  for (const auto& volume : platform.volumes.EnumerateVolumes()) {
    std::vector<std::string> paths;
    // Volumes on removable or CD-ROM drives are skipped; a volume without a mount path is kept and
    // judged by its extents.
    if (platform.volumes.GetVolumePathNamesForVolumeName(volume, paths) && !paths.empty()) {
      uint32_t type = platform.volumes.GetDriveType(paths.front());
      if (type == platform::kDriveRemovable || type == platform::kDriveCdRom) continue;
    }
    // The volume device is the GUID path without its trailing separator.
    std::string devicePath = volume;
    if (!devicePath.empty() && devicePath.back() == '\\') devicePath.pop_back();
    auto device = platform.files.CreateFile(devicePath, platform::kGenericRead,
                                            platform::kFileShareRead | platform::kFileShareWrite,
                                            platform::Disposition::OpenExisting);
    if (!device) continue;
    TArrDiskExtent extents;
    // The result is not checked; an empty extent list leaves `hit` null and the volume is skipped.
    ReadDiskExtents(*device, extents);

    PartitionInformationEx layout;
    // Falls back to the old partition query, copied into an extended record of the disk's style:
    // MBR fields only on MBR disks, offset from the first extent when there is one.
    if (!Query(*device, platform::kIoctlDiskGetPartitionInfoEx, layout)) {
      platform::PartitionInformation old;
      if (!Query(*device, platform::kIoctlDiskGetPartitionInfo, old)) continue;
      std::memset(&layout, 0, sizeof layout);
      layout.partitionStyle = diskStyle;
      layout.startingOffset = extents.empty() ? old.startingOffset : extents.front().startingOffset;
      layout.partitionLength = old.partitionLength;
      layout.partitionNumber = old.partitionNumber;
      if (diskStyle == platform::kPartitionStyleMbr) {
        layout.mbr.partitionType = old.partitionType;
        layout.mbr.bootIndicator = old.bootIndicator;
        layout.mbr.recognizedPartition = old.recognizedPartition;
        layout.mbr.hiddenSectors = old.hiddenSectors;
      }
    }
    // The first extent that lies on the disk, or whose length differs from the partition length,
    // is chosen; the volume is kept only when that extent is on this disk.
    const platform::DiskExtent* hit = nullptr;
    for (const auto& x : extents) {
      if (x.extentLength != layout.partitionLength || x.diskNumber == disk) {
        hit = &x;
        break;
      }
    }
    if (!hit || hit->diskNumber != disk) continue;
    bool known = std::any_of(found.begin(), found.end(),
                             [&](const auto& r) { return r->StartingOffset == hit->startingOffset; });
    if (known) continue;
    auto info = std::make_unique<TPartitionInfo>();
    info->Disk = disk;
    info->Layout = layout;
    // Set here for the duplicate check and the sort; NumberRecords later overwrites it from
    // Layout.startingOffset.
    info->StartingOffset = hit->startingOffset;
    found.push_back(std::move(info));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a->StartingOffset < b->StartingOffset; });
  return found;
}

// Walks the disk's records in list order. On GPT with EFI, MSR and data partitions, Index becomes
// 0, 1, 2 and PartitionNumber 1, 0, 2, because the MSR raises `uncounted` and 2 + 1 - 1 = 2.
void TPartitionManager::NumberRecords(uint32_t disk) {
  uint32_t index = 0, uncounted = 0;
  for (auto& r : records_) {
    TPartitionInfo& info = *r.info;
    if (info.Disk != disk) continue;
    const PartitionInformationEx& layout = info.Layout;
    const bool gpt = layout.partitionStyle == platform::kPartitionStyleGpt;
    info.Index = index;
    if (gpt && IsUncountedGptType(layout.gpt.partitionType)) {
      info.Mountable = false;
      info.PartitionNumber = 0;
      ++uncounted;
    } else {
      info.Mountable = true;
      info.PartitionNumber = index + 1 - uncounted;
    }
    info.StartingOffset = layout.startingOffset;
    info.Length = layout.partitionLength;
    // A permanent letter is found by extents; otherwise a mountable partition gets a temporary one
    // so the figures below can be read.
    info.Letter = FindLetter(info, true);
    info.BootStyle = info.PartitionStyle = static_cast<int32_t>(layout.partitionStyle);
    // A volume that cannot be reached shows its partition's size.
    info.TotalBytes = static_cast<uint64_t>(info.Length);
    if (!info.Letter.empty()) {
      uint64_t free = 0, total = 0, totalFree = 0;
      if (GetDriveSpace(info.Letter, free, total, totalFree)) {
        info.FreeBytes = free;
        info.TotalBytes = total;
        // UsedBytes is the total minus the caller's free figure.
        info.UsedBytes = total - free;
      }
      GetVolumeDetails(info.Letter, info.Label, info.FileSystem, info.SerialNumber);
      info.DeviceName = FindDeviceName(info);
    }
    if (layout.partitionStyle == platform::kPartitionStyleMbr) {
      info.BootFlag = layout.mbr.bootIndicator != 0;
      info.MbrType = layout.mbr.partitionType;
    } else if (gpt) {
      info.BootFlag = IsGuid(layout.gpt.partitionType, kGptEfiSystemType);
    }
    if (info.TemporaryLetter) {
      // The figures are read; the letter goes back at once.
      std::string path;
      GetPartitionPath(info, false, path);
    }
    // Only permanent letters enter letters_; a temporary letter that could not be taken back is
    // left out too.
    if (!info.Letter.empty() && !info.TemporaryLetter) letters_.push_back(info.Letter);
    ++index;
  }
}

// First looks for a drive whose extents match the record exactly; only then, when allowed and
// mountable, assigns a free letter and marks it temporary. Empty when neither works.
std::string TPartitionManager::FindLetter(TPartitionInfo& info, bool allowAssign) {
  for (const auto& drive : CandidateDrives()) {
    TArrDiskExtent extents;
    if (!GetDiskExtents("\\\\.\\" + drive, extents)) continue;
    for (const auto& x : extents)
      if (SameExtent(x, info)) return drive;
  }
  if (!allowAssign || !info.Mountable) return {};
  std::string letter = FindFreeLetter();
  if (letter.empty() || !AssignLetter(info.Disk, info.PartitionNumber, letter)) return {};
  info.TemporaryLetter = true;
  return letter;
}

// Tries \\.\HarddiskVolume1 up to 255 and returns the kernel name of the first whose extents
// match; stops early when the last error after a query is invalid handle.
std::string TPartitionManager::FindDeviceName(const TPartitionInfo& info) {
  for (int n = 1; n <= kMaxVolumeDevices; ++n) {
    TArrDiskExtent extents;
    GetDiskExtents("\\\\.\\HarddiskVolume" + std::to_string(n), extents);
    for (const auto& x : extents)
      if (SameExtent(x, info)) return "\\Device\\HarddiskVolume" + std::to_string(n);
    if (platform::LastError() == platform::kErrorInvalidHandle) break;
  }
  return {};
}

// A permanent letter is always returned as the path; only a temporary one is removed.
bool TPartitionManager::GetPartitionPath(TPartitionInfo& info, bool mount, std::string& path) {
  if (!info.Letter.empty()) {
    if (!mount && info.TemporaryLetter && RemoveLetter(info.Disk, info.PartitionNumber, info.Letter)) {
      info.TemporaryLetter = false;
      info.Letter.clear();
    }
    path = info.Letter;
  } else if (mount) {
    info.Letter = FindLetter(info, true);
    path = info.Letter;
  } else {
    // Disk 0 with PartitionNumber 2 gives "1:2".
    path = std::to_string(info.Disk + 1) + ":" + std::to_string(info.PartitionNumber);
  }
  return !path.empty();
}

// With DriveText giving "E:", kFormatNtfs and label "My Data" build "FORMAT E: /FS:NTFS /V:MyData
// /Q /X /Y /A:4096".
std::string TPartitionManager::FormatCommand(std::string_view drive, int fileSystem, std::string_view label) {
  static const char* const kNames[] = {"FAT32", "ExFat", "NTFS"};
  // Allocation unit per file-system code, in the same order as kNames.
  static const char* const kUnits[] = {"8192", "32K", "4096"};
  if (fileSystem < kFormatFat32 || fileSystem > kFormatNtfs) return {};
  std::string text = DriveText(drive);
  if (text.empty()) return {};
  std::string compact;
  // Blanks are removed so the label stays one command argument.
  for (char c : label)
    if (c != ' ') compact += c;
  return "FORMAT " + text + " /FS:" + kNames[fileSystem] + " /V:" + compact + " /Q /X /Y /A:" + kUnits[fileSystem];
}

bool TPartitionManager::RunSystemCommand(const std::string& command) {
  auto& platform = platform::Current();
  // Redirection is turned off only on a 64-bit system and turned back on only when turning it off
  // succeeded.
  const bool redirectionOff = platform.system.Is64BitSystem() && core::DisableFsRedirection();
  std::string output;
  // Runs in the system directory; the output is captured and dropped, so true means only that the
  // command ran.
  bool ran = core::ShellRunCaptured(command, output, platform.files.GetSystemDirectory());
  if (redirectionOff) core::RevertFsRedirection();
  return ran;
}

bool TPartitionManager::FormatVolume(std::string_view drive, int fileSystem, std::string_view label) {
  std::string command = FormatCommand(drive, fileSystem, label);
  if (command.empty()) {
    // An empty drive text gives invalid drive; otherwise the file-system code was unknown and the
    // error is invalid parameter.
    platform::SetLastError(DriveText(drive).empty() ? platform::kErrorInvalidDrive : platform::kErrorInvalidParameter);
    return false;
  }
  return RunSystemCommand(command);
}

bool TPartitionManager::CheckDrive(const std::string& drive) {
  // With the helper, up to kCheckAttempts runs on the drive root ("E:\"); without it, CHKDSK with
  // /F /X.
  if (checkDisk_.Available()) {
    for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
      try {
        if (checkDisk_.Check(drive + "\\", true, false, false, false)) return true;
      } catch (const ECheckDiskError&) {
        // Counts as an attempt; the drive may be free on the next one.
      }
    }
    return false;
  }
  return RunSystemCommand("CHKDSK " + drive + " /F /X");
}

// Each candidate drive with any extent on the disk is checked; drives whose extents cannot be read
// are skipped and do not make the result false.
bool TPartitionManager::CheckDiskVolumes(uint32_t disk) {
  bool allChecked = true;
  for (const auto& drive : CandidateDrives()) {
    TArrDiskExtent extents;
    if (!GetDiskExtents("\\\\.\\" + drive, extents)) continue;
    bool onDisk = std::any_of(extents.begin(), extents.end(),
                              [&](const platform::DiskExtent& x) { return x.diskNumber == disk; });
    if (onDisk && !CheckDrive(drive)) allChecked = false;
  }
  return allChecked;
}

}  // namespace vlm::disks
