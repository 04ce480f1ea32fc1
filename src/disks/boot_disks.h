// The disk inventory and partition map seen through the facts the bcdedit
// adapter needs to find the system's boot manager and record it on its disk.
#pragma once
#include <string>
#include <vector>

#include "disks/disk_manager.h"
#include "disks/partition_manager.h"
#include "tools/bcdedit_class.h"

namespace vlm::disks {

class TBootDisks final : public tools::IBootDisks {
 public:
  TBootDisks(TDiskManager& disks, TPartitionManager& partitions) : disks_(disks), partitions_(partitions) {}

  std::vector<int32_t> ListedDisks() override;
  std::vector<tools::TBootPartitionFacts> DiskPartitions(int32_t disk) override;
  void MarkBootManagerDisk(int32_t disk, uint32_t bootStyle) override;
  bool FindSystemBootPartition(tools::TBootPartitionFacts& partition) override;
  bool AccessSystemBootPartition(bool mount, std::string& letter) override;

 private:
  TDiskManager& disks_;
  TPartitionManager& partitions_;
};

}  // namespace vlm::disks
