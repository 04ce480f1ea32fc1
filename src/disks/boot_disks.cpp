/*
 * Adapts the disk inventory and partition map to the tools::IBootDisks interface. Partition
 * records are copied into TBootPartitionFacts by FactsOf, and marking a boot manager writes onto
 * the inventory's disk record.
 */
#include "disks/boot_disks.h"

namespace vlm::disks {

namespace {

tools::TBootPartitionFacts FactsOf(const TPartitionInfo& p) {
  tools::TBootPartitionFacts f;
  f.Letter = p.Letter;
  f.DeviceName = p.DeviceName;
  f.BootFlag = p.BootFlag;
  f.PartitionStyle = static_cast<uint32_t>(p.PartitionStyle);
  return f;
}

}  // namespace

std::vector<int32_t> TBootDisks::ListedDisks() {
  std::vector<int32_t> out;
  for (int i = 0; i < disks_.Count(); ++i)
    if (PDiskInfo d = disks_.GetItems(i)) out.push_back(d->Number);
  return out;
}

std::vector<tools::TBootPartitionFacts> TBootDisks::DiskPartitions(int32_t disk) {
  std::vector<tools::TBootPartitionFacts> out;
  // A negative number gives no partitions instead of wrapping to a large unsigned disk number.
  if (disk < 0) return out;
  for (PPartitionInfo p : partitions_.GetDiskItems(static_cast<uint32_t>(disk)))
    if (p) out.push_back(FactsOf(*p));
  return out;
}

void TBootDisks::MarkBootManagerDisk(int32_t disk, uint32_t bootStyle) {
  // An unknown disk number is ignored.
  if (PDiskInfo d = disks_.FindByNumber(disk)) {
    d->HoldsBootManager = true;
    d->BootStyle = static_cast<int32_t>(bootStyle);
  }
}

bool TBootDisks::FindSystemBootPartition(tools::TBootPartitionFacts& partition) {
  PPartitionInfo p = disks_.FindSystemBootPartition();
  if (!p) return false;
  partition = FactsOf(*p);
  return true;
}

bool TBootDisks::AccessSystemBootPartition(bool mount, std::string& letter) {
  return disks_.AccessSystemBootPartition(mount, letter);
}

}  // namespace vlm::disks
