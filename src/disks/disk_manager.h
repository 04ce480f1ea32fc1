// The inventory of the machine's physical disks: which of them are offered
// as USB boot drives, and the one object through which tasks ask for a
// disk-level operation. It runs no tool itself: the operations on the UD
// area and the partition table go to handlers the worker binds, which call
// the tool adapters; partitions come from the partition map.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disks/disk_info.h"
#include "disks/partition_info.h"

namespace vlm::tools {
class TPartAssistClass;
}

namespace vlm::disks {

class TPartitionManager;

// CheckCapacity verdicts.
enum : uint8_t {
  kCapacityGood = 0,          // mode 3: big enough with EFI support; mode 4: upgrade as it is
  kCapacityOfferEfi = 1,      // EFI support can be added (or extended)
  kCapacityNoEfi = 2,         // EFI support cannot be added
  kCapacityTooSmall = 3,      // mode 3: too small; also an unlisted disk or an unknown mode
  kCapacityRemakeDrive = 4,   // mode 4: the UD area is smaller than the edition needs
};

// CheckCapacity modes.
enum : int { kCapacityNewDrive = 3, kCapacityUpgrade = 4 };

// Options of the UD area's format, as the fbinst adapter takes them.
struct TUDFormatOptions {
  bool Zip = false;         // USB-ZIP geometry instead of USB-HDD
  int64_t ExtendedMB = 0;   // size of the extended part; 0 = none
  bool Chs = false;
  bool Force = false;
};

class TDiskManager {
 public:
  // The handlers the worker binds; an unbound one makes its operation
  // return false.
  std::function<bool(int Disk)> OnRemoveUD;
  std::function<bool(int Disk, const TUDFormatOptions& Options)> OnFormatUD;
  std::function<bool(int Disk, const std::string& File, bool Extended, const std::string& UDName)> OnAddFile;
  std::function<bool(int Disk, const std::string& MenuFile)> OnAddMenu;
  std::function<bool(int Disk)> OnCreateEfiPartition;
  std::function<bool(int Disk, uint32_t& Bytes)> OnGetUDSize;
  std::function<bool(int Disk)> OnClearUD;
  std::function<bool(int Disk, int FileSystem, const std::string& Label)> OnFormatPartition;
  std::function<bool(int Disk)> OnInitializeDisk;
  std::function<bool(int Disk, int Partition, int SizeMB, int Side)> OnResizePartition;

  // `partitions` and `partAssist` are the worker's, living as long as it.
  // Without a partition assistant the operations that fall back on it
  // return false where the fallback would run.
  explicit TDiskManager(TPartitionManager& partitions, tools::TPartAssistClass* partAssist = nullptr);
  ~TDiskManager();
  TDiskManager(const TDiskManager&) = delete;
  TDiskManager& operator=(const TDiskManager&) = delete;

  // The sizes in MB of the current edition's UD area and EFI partition
  // (from the update manifest), for CheckCapacity.
  void SetEditionSizes(uint32_t UDSizeMB, uint32_t EfiSizeMB);
  uint32_t UDSizeMB() const { return udSizeMB_; }
  uint32_t EfiSizeMB() const { return efiSizeMB_; }

  // --- the list ----------------------------------------------------------
  // Operations on one disk take its drive number and look it up by number,
  // so a gap in the numbers (a disk pulled out in the middle) never makes
  // them act on the wrong disk; GetItems and Exists also accept a list
  // position for loops over 0 .. Count() - 1.
  // Rescans drives 0 to 15; true when at least one disk is listed. Sets
  // Changed. The caller then rescans the partitions of every listed disk.
  bool Refresh();
  bool Changed() const { return changed_; }
  int Count() const { return static_cast<int>(list_.size()); }
  // By list position when the list is that long, else by drive number.
  PDiskInfo GetItems(int Disk);
  bool Exists(int Disk);
  // By drive number only; null when not listed.
  PDiskInfo FindByNumber(int Number);
  // Listed disks with Kind 2 and a size, in list order.
  std::vector<PDiskInfo> UsbCandidates();
  // Listed disks with Kind 1.
  std::vector<PDiskInfo> HardDisks();

  // --- partitions --------------------------------------------------------
  PPartitionInfo FirstPartition(int Disk);
  PPartitionInfo FindEfiPartition(int Disk);
  PPartitionInfo FindSystemBootPartition();
  // Number of the disk of FindSystemBootPartition; -1 when there is none.
  int SystemBootDisk();
  bool AccessSystemBootPartition(bool Mount, std::string& Letter);
  bool GetFirstPartitionSpace(int Disk, int64_t& Used, int64_t& Total, int64_t& Free);
  bool GetEfiPartitionSize(int Disk, uint32_t& Bytes);
  bool ReleaseEfiPartitionLetter(int Disk);
  bool WindowsDriveHasFreeSpace(uint32_t Bytes);

  // --- the physical drive ------------------------------------------------
  bool ResetDisk(int Disk);
  bool IsPresent(int Disk);
  bool IsBusy(int Disk);
  uint8_t CheckCapacity(int Disk, int Mode);

  // --- partition operations ----------------------------------------------
  bool CreateEfiPartition(int Disk);
  // `Partition` as the partition tool names it ("/del:"): its place in the
  // tool's listing, from 0.
  bool DeletePartition(int Disk, int Partition);
  bool ResizePartition(int Disk, int Partition, int SizeMB, int Side);
  // kFormatFat32, kFormatExFat, kFormatNtfs
  bool FormatFirstPartition(int Disk, int FileSystem, const std::string& Label);
  bool ClearEfiPartition(int Disk);
  // Partition < 0: the EFI partition. `Target` is relative to the
  // partition's root.
  bool CopyToPartition(int Disk, int Partition, uint32_t TimeoutMs, const std::string& Target,
                       const std::string& Source);

  // --- the UD area ---------------------------------------------------------
  bool AddFileToUD(int Disk, const std::string& Source, bool Extended, const std::string& UDName);
  bool AddFilesToUD(int Disk, const std::vector<std::string>& Files, const std::string& TargetFolder,
                    const std::string& BaseFolder);
  bool AddMenuToUD(int Disk, const std::string& MenuFile);
  bool ClearUD(int Disk);
  bool FormatUD(int Disk, const TUDFormatOptions& Options);
  bool GetUDSize(int Disk, uint32_t& Bytes);

 private:

  TPartitionManager& partitions_;
  tools::TPartAssistClass* partAssist_;
  std::vector<std::unique_ptr<TDiskInfo>> list_;
  bool changed_ = false;
  uint32_t udSizeMB_ = 0;
  uint32_t efiSizeMB_ = 0;
};

}  // namespace vlm::disks
