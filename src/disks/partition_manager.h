// The partition and volume map: one record per partition (per volume on a
// dynamic disk) of every disk that has been rescanned, found by disk and
// index, by drive letter or by kernel volume name; temporary letters for
// partitions whose files a task needs; formatting and checking volumes with
// the system's tools.
//
// The map has no lock: a disk is rescanned only by the task that owns it,
// and temporary letters are taken back by the thread that assigned them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "disks/check_disk.h"
#include "disks/drive_helpers.h"
#include "disks/partition_info.h"

namespace vlm::disks {

class TPartitionManager {
 public:
  TPartitionManager();
  // Frees every record, taking back the temporary letters still assigned.
  ~TPartitionManager();
  TPartitionManager(const TPartitionManager&) = delete;
  TPartitionManager& operator=(const TPartitionManager&) = delete;

  // Number of records of the disk.
  uint32_t GetCount(uint32_t disk) const;
  // The record with that disk and index, or null.
  PPartitionInfo GetItems(uint32_t disk, uint32_t index) const;
  // Every record of the disk, in index order.
  TArrPartitionInfo GetDiskItems(uint32_t disk) const;

  // Rebuilds the records of the disk from its drive layout. False (and no
  // records for the disk) when the drive does not open or its layout cannot
  // be read.
  bool Rescan(uint32_t disk);

  // The first record over all disks whose Letter equals `drive` ("E:"),
  // compared without case; null when none.
  PPartitionInfo FindByLetter(std::string_view drive) const;

  // The path through which a partition's files are reached:
  //   with a letter: the letter; Mount false takes back a temporary letter
  //     first (the path is then empty);
  //   without a letter, Mount true: a letter found or assigned now;
  //   without a letter, Mount false: "<Disk+1>:<PartitionNumber>".
  // True when Path is not empty. Callers pair Mount true with Mount false.
  bool GetPartitionPath(TPartitionInfo& info, bool mount, std::string& path);

  // Formats the volume at `drive` with the system's format command
  // (kFormatFat32, kFormatExFat, kFormatNtfs); blanks are removed from the
  // label. True when the command ran; the caller judges the volume.
  bool FormatVolume(std::string_view drive, int fileSystem, std::string_view label);
  // The command FormatVolume runs; empty for an unknown file-system code.
  static std::string FormatCommand(std::string_view drive, int fileSystem, std::string_view label);

  // Checks every lettered volume that lies on the disk. True when every
  // check succeeded.
  bool CheckDiskVolumes(uint32_t disk);

  // The permanent letters of the partitions seen since the list was last
  // cleared, in scan order (the inventory clears it when it refreshes).
  const std::vector<std::string>& Letters() const { return letters_; }
  void ClearLetters() { letters_.clear(); }

 private:
  struct Record {
    std::string key;  // a fresh GUID text
    std::unique_ptr<TPartitionInfo> info;
  };

  void RemoveDisk(uint32_t disk);
  void FreeRecord(TPartitionInfo& info);
  void AddRecord(std::unique_ptr<TPartitionInfo> info);
  // Dynamic disk: records for the volumes that lie on it.
  std::vector<std::unique_ptr<TPartitionInfo>> CollectVolumes(uint32_t disk, uint32_t diskStyle);
  void NumberRecords(uint32_t disk);
  std::string FindLetter(TPartitionInfo& info, bool allowAssign);
  static std::string FindDeviceName(const TPartitionInfo& info);
  bool CheckDrive(const std::string& drive);
  static bool RunSystemCommand(const std::string& command);

  std::vector<Record> records_;
  std::vector<std::string> letters_;
  TCheckDisk checkDisk_;
};

}  // namespace vlm::disks
