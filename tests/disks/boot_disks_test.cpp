/*
 * Checks TBootDisks on the fresh win10-uefi PC of DiskMachineTest. The disk and partition managers
 * are filled first; TBootDisks then reads both to list disks, find the EFI system partition, lend
 * it a drive letter and mark the boot manager's disk.
 */
#include <gtest/gtest.h>

#include "disks/boot_disks.h"
#include "disks/disk_machine.h"
#include "platform/platform.h"

using namespace vlm;

namespace {

class BootDisksTest : public test::DiskMachineTest {};

}  // namespace

TEST_F(BootDisksTest, TheDefaultPcBootsFromTheEfiSystemPartitionOfDiskZero) {
  disks::TPartitionManager partitions;
  disks::TDiskManager inventory(partitions);
  ASSERT_TRUE(inventory.Refresh());
  // Refresh lists drives only; each drive's partitions need a Rescan by drive number before
  // TBootDisks can see them.
  for (int i = 0; i < inventory.Count(); ++i) partitions.Rescan(static_cast<uint32_t>(inventory.GetItems(i)->Number));
  disks::TBootDisks boot(inventory, partitions);

  EXPECT_EQ(boot.ListedDisks(), (std::vector<int32_t>{0, 1}));
  auto parts = boot.DiskPartitions(0);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_TRUE(parts[0].BootFlag);
  EXPECT_EQ(parts[0].PartitionStyle, tools::kPartitionStyleGpt);
  EXPECT_EQ(parts[2].Letter, "C:");
  // Disk 7 is not listed, so it has no partitions.
  EXPECT_TRUE(boot.DiskPartitions(7).empty());

  tools::TBootPartitionFacts system;
  ASSERT_TRUE(boot.FindSystemBootPartition(system));
  EXPECT_TRUE(system.BootFlag);
  EXPECT_FALSE(system.DeviceName.empty());

  // The EFI system partition has no letter: it gets one for the work and
  // gives it back afterwards.
  std::string letter;
  ASSERT_TRUE(boot.AccessSystemBootPartition(true, letter));
  ASSERT_EQ(letter.size(), 2u);
  EXPECT_TRUE(platform::Current().files.GetFileAttributes(letter + "\\EFI") != platform::kInvalidFileAttributes);
  std::string none;
  EXPECT_TRUE(boot.AccessSystemBootPartition(false, none));
  // Once the letter is given back, the EFI folder can no longer be reached through it.
  EXPECT_EQ(platform::Current().files.GetFileAttributes(letter + "\\EFI"), platform::kInvalidFileAttributes);

  // The mark is made on the inventory's own record of disk 0, where FindByNumber reads it back.
  boot.MarkBootManagerDisk(0, 1);
  EXPECT_TRUE(inventory.FindByNumber(0)->HoldsBootManager);
  EXPECT_EQ(inventory.FindByNumber(0)->BootStyle, 1);
}
