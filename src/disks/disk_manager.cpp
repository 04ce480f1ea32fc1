/*
 * Keeps the list of physical disks found by probing drive numbers 0 to 15, and answers disk-level
 * questions and requests against that list. Each per-disk operation first checks the drive number
 * against the list. It then reads partition records from the shared partition map, calls a handler
 * bound from outside, or turns to the partition assistant. Operations that need a drive letter ask
 * the map for a path with the flag set, then call it again with the flag clear before returning.
 * Refresh must run before any lookup, and SetEditionSizes must run before CheckCapacity.
 */
#include "disks/disk_manager.h"

#include <algorithm>
#include <limits>

#include "disks/drive_helpers.h"
#include "disks/identity_strings.h"
#include "disks/partition_manager.h"
#include "disks/storage_query.h"
#include "platform/ioctl.h"
#include "platform/platform.h"
#include "platform/winpath.h"
#include "tools/partassist_class.h"

namespace vlm::disks {

namespace {

using namespace vlm::platform;
namespace wp = vlm::platform::winpath;

// Refresh probes drive numbers 0 to kMaxDrives - 1 only, so a disk numbered 16 or above is never
// listed.
constexpr int kMaxDrives = 16;
// In new-drive mode, a disk at least this many bytes passes without being compared with the
// edition sizes.
constexpr int64_t kFourGiB = 4294967296;
constexpr int64_t kMiB = 1048576;
constexpr uint32_t kAnswerBufferSize = 10000;

// These are the two MBR type values this file accepts as an EFI partition, and FindEfiPartition
// ranks them above position.
bool IsEfiType(uint8_t type) { return type == 0x0B || type == 0x1B; }

// This gates the direct copy in CopyToPartition. A failed version query counts as older, so the
// copy goes to the partition assistant.
bool WindowsAtLeast6() {
  OsVersionInfo v;
  return Current().system.GetVersionEx(v) && v.major >= 6;
}

bool FolderExists(const std::string& path) {
  const uint32_t a = Current().files.GetFileAttributes(path);
  return a != kInvalidFileAttributes && (a & kFileAttributeDirectory);
}

bool FileExists(const std::string& path) {
  const uint32_t a = Current().files.GetFileAttributes(path);
  return a != kInvalidFileAttributes && !(a & kFileAttributeDirectory);
}

// Makes the folder and the missing folders above it.
bool ForceFolder(const std::string& folder) {
  // Builds from the top down by recursion: for "E:\a\b" with only "E:\" present, it makes "E:\a"
  // and then "E:\a\b". The parent-equals-self test stops the climb at a root. An existing folder
  // gives true and an empty path gives false.
  const std::string f = wp::ExcludeTrailingSeparator(folder);
  if (f.empty() || FolderExists(f)) return !f.empty();
  const std::string parent = wp::Parent(f);
  if (!parent.empty() && !wp::EqualsNoCase(parent, f) && !FolderExists(parent) && !ForceFolder(parent)) return false;
  return Current().files.CreateDirectory(f);
}

// Case-insensitive search for `part` in `text`; npos when absent.
size_t FindNoCase(const std::string& text, const std::string& part) {
  const std::string t = wp::ToUpperAscii(text), p = wp::ToUpperAscii(part);
  return t.find(p);
}

}  // namespace

TDiskManager::TDiskManager(TPartitionManager& partitions, tools::TPartAssistClass* partAssist)
    : partitions_(partitions), partAssist_(partAssist) {}

TDiskManager::~TDiskManager() = default;

void TDiskManager::SetEditionSizes(uint32_t UDSizeMB, uint32_t EfiSizeMB) {
  udSizeMB_ = UDSizeMB;
  efiSizeMB_ = EfiSizeMB;
}

// ------------------------------------------------------------------ the list

bool TDiskManager::Refresh() {
  // The comparison key is the drive number followed by the name, in list order. A different disk
  // at the same number, or a reordering, therefore counts as a change.
  changed_ = false;
  std::vector<std::string> before;
  for (const auto& d : list_) before.push_back(std::to_string(d->Number) + d->Name);

  // Clearing destroys every TDiskInfo, so PDiskInfo pointers handed out earlier must not be used
  // after a Refresh. The partition map's letters are cleared as well.
  list_.clear();
  partitions_.ClearLetters();

  for (int n = 0; n < kMaxDrives; ++n) {
    TStorageIdentity id;
    if (!QueryStorageIdentity(n, id)) continue;
    auto info = std::make_unique<TDiskInfo>();
    info->Number = n;
    info->Name = TrimBlanks(id.Vendor + " " + id.Product);
    // A disk on the USB bus counts as removable even when it does not report itself removable, so
    // USB hard drives show up in UsbCandidates.
    info->Kind = id.Removable || id.BusType == kBusTypeUsb ? kDiskKindRemovable : kDiskKindFixed;
    info->Size = id.Capacity;
    info->HoldsBootManager = false;
    info->BootStyle = kBootStyleUndetermined;
    list_.push_back(std::move(info));
  }

  // Example: before ["0Disk A", "1Disk B"] and now ["0Disk A", "1Disk C"] have the same count, but
  // the second key differs, so Changed is true. Keys that differ only in letter case are not a
  // change.
  if (before.size() != list_.size()) {
    changed_ = true;
  } else {
    for (size_t i = 0; i < list_.size(); ++i)
      if (!wp::EqualsNoCase(before[i], std::to_string(list_[i]->Number) + list_[i]->Name)) changed_ = true;
  }
  // An empty list returns false, but it still sets Changed when disks were listed before.
  return !list_.empty();
}

PDiskInfo TDiskManager::GetItems(int Disk) {
  // Position wins when it is in range. With drives 0 and 2 listed, GetItems(1) gives drive 2 by
  // position, GetItems(2) falls through to the number lookup and also gives drive 2, and
  // GetItems(5) gives null.
  if (Disk >= 0 && Disk < Count()) return list_[static_cast<size_t>(Disk)].get();
  return FindByNumber(Disk);
}

bool TDiskManager::Exists(int Disk) { return GetItems(Disk) != nullptr; }

PDiskInfo TDiskManager::FindByNumber(int Number) {
  for (const auto& d : list_)
    if (d->Number == Number) return d.get();
  return nullptr;
}

std::vector<PDiskInfo> TDiskManager::UsbCandidates() {
  std::vector<PDiskInfo> out;
  for (const auto& d : list_)
    if (d->Kind == kDiskKindRemovable && d->Size > 0) out.push_back(d.get());
  return out;
}

std::vector<PDiskInfo> TDiskManager::HardDisks() {
  std::vector<PDiskInfo> out;
  for (const auto& d : list_)
    if (d->Kind == kDiskKindFixed) out.push_back(d.get());
  return out;
}

// ------------------------------------------------------------- partitions

PPartitionInfo TDiskManager::FirstPartition(int Disk) {
  if (!FindByNumber(Disk)) return nullptr;
  return partitions_.GetItems(static_cast<uint32_t>(Disk), 0);
}

PPartitionInfo TDiskManager::FindEfiPartition(int Disk) {
  if (!FindByNumber(Disk)) return nullptr;
  const TArrPartitionInfo parts = partitions_.GetDiskItems(static_cast<uint32_t>(Disk));
  // Three tiers, each searched from the last record backwards: first an EFI-typed record labelled
  // "EFI", then any EFI-typed record, then the record at index 1 if there are at least two.
  // Example: records [data, EFI-typed "ESP"] yield the second record in the second tier.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (wp::EqualsNoCase((*it)->Label, "EFI") && IsEfiType((*it)->MbrType)) return *it;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (IsEfiType((*it)->MbrType)) return *it;
  if (parts.size() >= 2) return partitions_.GetItems(static_cast<uint32_t>(Disk), 1);
  return nullptr;
}

PPartitionInfo TDiskManager::FindSystemBootPartition() {
  // Pass 1 looks only at fixed disks marked HoldsBootManager, and pass 2 looks at every fixed
  // disk. In each pass the first record with BootFlag set wins, so a flagged partition on the
  // boot-manager disk beats one on an earlier disk. Removable disks are never considered.
  for (int pass = 1; pass <= 2; ++pass) {
    for (const auto& d : list_) {
      if (d->Kind != kDiskKindFixed || (pass == 1 && !d->HoldsBootManager)) continue;
      for (PPartitionInfo p : partitions_.GetDiskItems(static_cast<uint32_t>(d->Number))) {
        if (!p->BootFlag) continue;
        // The disk's determined boot style is written into the partition map's own record, not
        // into a copy.
        if (d->HoldsBootManager && d->BootStyle != kBootStyleUndetermined) p->BootStyle = d->BootStyle;
        return p;
      }
    }
  }
  return nullptr;
}

int TDiskManager::SystemBootDisk() {
  PPartitionInfo p = FindSystemBootPartition();
  return p ? static_cast<int>(p->Disk) : -1;
}

bool TDiskManager::AccessSystemBootPartition(bool Mount, std::string& Letter) {
  Letter.clear();
  PPartitionInfo p = FindSystemBootPartition();
  if (!p) return false;
  if (Mount) return partitions_.GetPartitionPath(*p, true, Letter);
  // The path from the flag-clear call is discarded. Letter then carries whatever letter the record
  // still holds, whether temporary or not.
  std::string path;
  partitions_.GetPartitionPath(*p, false, path);
  Letter = p->Letter;
  // Done when no letter of ours is left on it.
  return !p->TemporaryLetter;
}

bool TDiskManager::GetFirstPartitionSpace(int Disk, int64_t& Used, int64_t& Total, int64_t& Free) {
  Used = Total = Free = 0;
  PPartitionInfo p = FirstPartition(Disk);
  if (!p) return false;
  Used = static_cast<int64_t>(p->UsedBytes);
  Total = static_cast<int64_t>(p->TotalBytes);
  Free = static_cast<int64_t>(p->FreeBytes);
  return true;
}

bool TDiskManager::GetEfiPartitionSize(int Disk, uint32_t& Bytes) {
  Bytes = 0;
  PPartitionInfo p = FindEfiPartition(Disk);
  if (!p) return false;
  // The size is clamped to 32 bits, so a 5 GiB record reports 4294967295 bytes instead of
  // wrapping.
  Bytes = static_cast<uint32_t>(std::min<uint64_t>(p->TotalBytes, std::numeric_limits<uint32_t>::max()));
  return true;
}

bool TDiskManager::ReleaseEfiPartitionLetter(int Disk) {
  if (!FindByNumber(Disk)) return false;
  if (!partitions_.Rescan(static_cast<uint32_t>(Disk))) return true;  // no records, so no letter
  PPartitionInfo p = FindEfiPartition(Disk);
  if (!p || p->Letter.empty()) return true;
  // The record loses its letter only when the removal succeeds. On failure it keeps the letter and
  // the method returns false.
  if (!RemoveLetter(p->Disk, p->PartitionNumber, p->Letter)) return false;
  p->Letter.clear();
  p->TemporaryLetter = false;
  return true;
}

bool TDiskManager::WindowsDriveHasFreeSpace(uint32_t Bytes) {
  // For a Windows folder "C:\Windows" the drive text is "C:". The first partition record of any
  // listed disk that holds that letter decides the answer. A drive not found in the map gives
  // false.
  const char letter = wp::DriveLetter(Current().files.GetWindowsDirectory());
  if (letter == 0) return false;
  const std::string drive = std::string(1, letter) + ":";
  for (const auto& d : list_)
    for (PPartitionInfo p : partitions_.GetDiskItems(static_cast<uint32_t>(d->Number)))
      if (wp::EqualsNoCase(p->Letter, drive)) return p->FreeBytes >= Bytes;
  return false;
}

// ------------------------------------------------------- the physical drive

bool TDiskManager::ResetDisk(int Disk) {
  if (!FindByNumber(Disk) || !OnRemoveUD || !OnInitializeDisk) return false;
  // The UD area is removed before the disk is initialized, and initialization is skipped if
  // removal fails. The rescan's result is ignored.
  if (!OnRemoveUD(Disk) || !OnInitializeDisk(Disk)) return false;
  partitions_.Rescan(static_cast<uint32_t>(Disk));
  return true;
}

bool TDiskManager::IsPresent(int Disk) {
  // The drive is opened with no access rights and full sharing, so the probe works while other
  // programs hold it. A successful geometry query means the drive is present.
  HandlePtr h = Current().files.CreateFile(PhysicalDrivePath(Disk), 0, kFileShareRead | kFileShareWrite,
                                           Disposition::OpenExisting);
  if (!h) return false;
  std::vector<uint8_t> answer(kAnswerBufferSize, 0);
  uint32_t returned = 0;
  return h->DeviceIoControl(kIoctlDiskGetDriveGeometryEx, nullptr, 0, answer.data(), kAnswerBufferSize, returned);
}

bool TDiskManager::IsBusy(int Disk) {
  if (!FindByNumber(Disk)) return true;
  // An open for reading that shares nothing fails while another handle is open on the drive, so
  // failure means busy. An unlisted disk also counts as busy.
  HandlePtr h = Current().files.CreateFile(PhysicalDrivePath(Disk), kGenericRead, 0, Disposition::OpenExisting);
  return h == nullptr;
}

uint8_t TDiskManager::CheckCapacity(int Disk, int Mode) {
  PDiskInfo d = FindByNumber(Disk);
  if (!d) return kCapacityTooSmall;
  const int64_t udBytes = int64_t{udSizeMB_} * kMiB;
  const int64_t efiBytes = int64_t{efiSizeMB_} * kMiB;
  // Example with UD 1024 MB and EFI 200 MB: a 2147483648-byte disk is under 4 GiB but at least
  // 1283457024 bytes, so it gets kCapacityOfferEfi. A disk of 1181116006 bytes gets
  // kCapacityNoEfi.
  if (Mode == kCapacityNewDrive) {
    if (d->Size >= kFourGiB) return kCapacityGood;
    if (d->Size >= udBytes + efiBytes) return kCapacityOfferEfi;
    if (d->Size >= udBytes) return kCapacityNoEfi;
    return kCapacityTooSmall;
  }
  if (Mode != kCapacityUpgrade) return kCapacityTooSmall;

  // Failed queries leave their outputs at zero. A missing UD size therefore means
  // kCapacityRemakeDrive whenever the edition needs any UD space, and a missing first partition
  // contributes no free space.
  uint32_t presentUD = 0;
  GetUDSize(Disk, presentUD);
  uint32_t efiPresent = 0;
  const bool hasEfi = GetEfiPartitionSize(Disk, efiPresent);
  int64_t used = 0, total = 0, free = 0;
  GetFirstPartitionSpace(Disk, used, total, free);

  if (int64_t{presentUD} < udBytes) return kCapacityRemakeDrive;
  // The EFI partition passes at 98% of the edition's size: with 200 MB (209715200 bytes) required,
  // the bar is 205520896 bytes. Otherwise the present EFI size plus the first partition's free
  // space must cover the requirement. Without an EFI partition, the free space alone must cover
  // it.
  if (static_cast<double>(efiPresent) >= 0.98 * static_cast<double>(efiBytes)) return kCapacityGood;
  if ((hasEfi && int64_t{efiPresent} + free >= efiBytes) || (!hasEfi && free >= efiBytes)) return kCapacityOfferEfi;
  return kCapacityNoEfi;
}

// --------------------------------------------------- partition operations

bool TDiskManager::CreateEfiPartition(int Disk) {
  if (!FindByNumber(Disk) || !OnCreateEfiPartition) return false;
  if (!OnCreateEfiPartition(Disk)) return false;
  partitions_.Rescan(static_cast<uint32_t>(Disk));
  return true;
}

bool TDiskManager::DeletePartition(int Disk, int Partition) {
  // Goes straight to the partition assistant, with no rescan. The map's records for this disk are
  // not updated here.
  if (!FindByNumber(Disk) || !partAssist_) return false;
  return partAssist_->DeletePartition(Disk, Partition);
}

bool TDiskManager::ResizePartition(int Disk, int Partition, int SizeMB, int Side) {
  if (!FindByNumber(Disk) || !OnResizePartition) return false;
  if (!OnResizePartition(Disk, Partition, SizeMB, Side)) return false;
  partitions_.Rescan(static_cast<uint32_t>(Disk));
  return true;
}

bool TDiskManager::FormatFirstPartition(int Disk, int FileSystem, const std::string& Label) {
  if (!FindByNumber(Disk) || !OnFormatPartition) return false;
  // No rescan follows the format.
  return OnFormatPartition(Disk, FileSystem, Label);
}

bool TDiskManager::ClearEfiPartition(int Disk) {
  PPartitionInfo p = FindEfiPartition(Disk);
  if (!p) return false;
  bool cleared = false;
  std::string letter;
  // Deletes everything under the root (the pattern "E:\*") through the shell, and a zero return
  // counts as cleared.
  if (partitions_.GetPartitionPath(*p, true, letter))
    cleared = Current().files.ShellDelete(wp::IncludeTrailingSeparator(letter) + "*") == 0;
  std::string released;
  // The flag-clear call runs whether or not the delete worked, and before any fallback.
  partitions_.GetPartitionPath(*p, false, released);
  if (cleared) return true;
  // The fallback clears by the record's Index. It gives false when there is no assistant.
  return partAssist_ && partAssist_->ClearHiddenPartition(Disk, static_cast<int>(p->Index));
}

bool TDiskManager::CopyToPartition(int Disk, int Partition, uint32_t TimeoutMs, const std::string& Target,
                                   const std::string& Source) {
  if (!FindByNumber(Disk)) return false;
  // A negative Partition selects the EFI partition through FindEfiPartition's tiers. Otherwise
  // Partition is an index into the map's records for the disk.
  PPartitionInfo p = Partition < 0 ? FindEfiPartition(Disk)
                                   : partitions_.GetItems(static_cast<uint32_t>(Disk), static_cast<uint32_t>(Partition));
  if (p && WindowsAtLeast6()) {
    bool copied = false;
    std::string letter;
    if (partitions_.GetPartitionPath(*p, true, letter) && DriveReady(letter)) {
      // Leading separators are stripped so the joined path stays under the drive root. Example:
      // Target "\EFI\BOOT\x.efi", source file "D:\x.efi" and letter "E:" give the target
      // "E:\EFI\BOOT\x.efi", and the folder "E:\EFI\BOOT" is made first.
      std::string relative = Target;
      while (!relative.empty() && wp::IsSeparator(relative.front())) relative.erase(0, 1);
      std::string target = wp::Join(wp::IncludeTrailingSeparator(letter), relative);
      bool made;
      // An existing file with an extension is copied to a file path. Any other source is copied
      // into the target, which is treated as a folder.
      if (FileExists(Source) && !wp::Extension(Source).empty()) {
        const std::string folder = wp::Parent(target);
        made = FolderExists(folder) || ForceFolder(folder);
      } else {
        target = wp::IncludeTrailingSeparator(target);
        made = FolderExists(target) || ForceFolder(target);
      }
      copied = made && Current().files.ShellCopy(Source, target) == 0;
    }
    std::string released;
    partitions_.GetPartitionPath(*p, false, released);
    if (copied) return true;
  }
  // Reached when the direct copy was not tried or did not succeed. The assistant gets the record's
  // Index, or the caller's Partition unchanged when no record was found.
  const int index = p ? static_cast<int>(p->Index) : Partition;
  return partAssist_ && partAssist_->CopyToHiddenPartition(Disk, index, TimeoutMs, Target, Source);
}

// ------------------------------------------------------------- the UD area

bool TDiskManager::AddFileToUD(int Disk, const std::string& Source, bool Extended, const std::string& UDName) {
  if (!FindByNumber(Disk) || !OnAddFile || !FileExists(Source)) return false;
  return OnAddFile(Disk, Source, Extended, UDName);
}

bool TDiskManager::AddFilesToUD(int Disk, const std::vector<std::string>& Files, const std::string& TargetFolder,
                                const std::string& BaseFolder) {
  if (!FindByNumber(Disk) || Files.empty()) return false;
  const std::string prefix = TargetFolder.empty() ? std::string() : wp::IncludeTrailingSeparator(TargetFolder);
  const std::string base = BaseFolder.empty() ? std::string() : wp::IncludeTrailingSeparator(BaseFolder);
  // result starts out false, so a list made only of folders returns false. The loop stops at the
  // first file that fails.
  bool result = false;
  for (const std::string& entry : Files) {
    if (FolderExists(entry)) continue;
    std::string name = entry;
    // The first case-insensitive occurrence of the base folder is removed. Example: base "C:\src",
    // entry "C:\src\boot\menu.lst" and target folder "img" give the UD name "img\boot\menu.lst".
    if (!base.empty())
      if (size_t at = FindNoCase(name, base); at != std::string::npos) name.erase(at, base.size());
    result = AddFileToUD(Disk, entry, true, prefix + name);
    if (!result) break;
  }
  return result;
}

bool TDiskManager::AddMenuToUD(int Disk, const std::string& MenuFile) {
  if (!FindByNumber(Disk) || !OnAddMenu) return false;
  return OnAddMenu(Disk, MenuFile);
}

bool TDiskManager::ClearUD(int Disk) {
  if (!FindByNumber(Disk) || !OnClearUD) return false;
  return OnClearUD(Disk);
}

bool TDiskManager::FormatUD(int Disk, const TUDFormatOptions& Options) {
  if (!FindByNumber(Disk) || !OnFormatUD) return false;
  return OnFormatUD(Disk, Options);
}

bool TDiskManager::GetUDSize(int Disk, uint32_t& Bytes) {
  Bytes = 0;
  if (!FindByNumber(Disk) || !OnGetUDSize) return false;
  // Bytes is zeroed again because the handler may have written to it before it failed.
  if (!OnGetUDSize(Disk, Bytes)) {
    Bytes = 0;
    return false;
  }
  return true;
}

}  // namespace vlm::disks
