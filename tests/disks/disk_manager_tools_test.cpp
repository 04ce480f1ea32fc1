// The inventory's partition-table operations that go to the partition
// assistant, run against its stand-in on the default machine's stick.
#include <gtest/gtest.h>

#include "disks/disk_manager.h"
#include "disks/partition_manager.h"
#include "platform/sim/partition_table.h"
#include "tools/adapter_machine.h"
#include "tools/partassist_class.h"

using namespace vlm;
using namespace vlm::disks;
namespace fs = std::filesystem;

namespace {

class DiskManagerTools : public test::AdapterMachine {
 protected:
  void SetUp() override {
    AdapterMachine::SetUp();
    // The stick as a prepared drive: data partition and hidden EFI partition.
    sim::PartitionTable t;
    t.style = sim::PartitionTable::Style::Mbr;
    sim::PartitionEntry data, efi;
    data.number = 1;
    data.offset = test::kMiB;
    data.length = 300 * test::kMiB;
    data.mbrType = 0x0C;
    efi.number = 2;
    efi.offset = 301 * test::kMiB;
    efi.length = 60 * test::kMiB;
    efi.mbrType = 0x1B;
    t.entries = {data, efi};
    auto written = sim::WritePartitionTable(M().DiskImage(test::kStick), t);
    M().CreateVolume(test::kStick, written.entries[1].offset, written.entries[1].length, "FAT32", "EFI");
    efiOffset_ = written.entries[1].offset;

    partitions_ = std::make_unique<TPartitionManager>();
    partAssist_ = std::make_unique<tools::TPartAssistClass>(Config(), test::ExtractWithHost7zz);
    manager_ = std::make_unique<TDiskManager>(*partitions_, partAssist_.get());
    ASSERT_TRUE(manager_->Refresh());
    for (int i = 0; i < manager_->Count(); ++i)
      partitions_->Rescan(static_cast<uint32_t>(manager_->GetItems(i)->Number));
    ASSERT_EQ(partitions_->GetCount(test::kStick), 2u);
  }
  void TearDown() override {
    manager_.reset();
    partAssist_.reset();
    partitions_.reset();
    AdapterMachine::TearDown();
  }

  fs::path EfiRoot() { return M().VolumeRoot(*M().VolumeAt(test::kStick, efiOffset_)); }

  // Made in SetUp: the map reaches the platform of the test's machine.
  std::unique_ptr<TPartitionManager> partitions_;
  std::unique_ptr<tools::TPartAssistClass> partAssist_;
  std::unique_ptr<TDiskManager> manager_;
  uint64_t efiOffset_ = 0;
};

TEST_F(DiskManagerTools, OnOlderWindowsTheCopyGoesThroughThePartitionTool) {
  auto info = M().Info();
  info.windows.major = 5;
  info.windows.minor = 1;
  M().SaveInfo(info);
  WriteWindowsFile("C:\\pe\\bootx64.efi", "loader");
  const auto letters = M().Letters();
  ASSERT_TRUE(manager_->CopyToPartition(test::kStick, -1, 60000, "EFI\\Boot", "C:\\pe\\bootx64.efi"))
      << partAssist_->LastError;
  EXPECT_TRUE(fs::exists(EfiRoot() / "EFI" / "Boot" / "bootx64.efi"));
  EXPECT_EQ(M().Letters().size(), letters.size());
}

TEST_F(DiskManagerTools, DeletePartitionRemovesItFromTheTable) {
  // The tool counts the partitions of its listing from 0: the EFI partition is 1.
  ASSERT_TRUE(manager_->DeletePartition(test::kStick, 1)) << partAssist_->LastError;
  ASSERT_TRUE(partitions_->Rescan(test::kStick));
  EXPECT_EQ(partitions_->GetCount(test::kStick), 1u);
  EXPECT_EQ(manager_->FindEfiPartition(test::kStick), nullptr);
  // An unlisted disk is refused before the tool runs.
  EXPECT_FALSE(manager_->DeletePartition(9, 1));
}

}  // namespace
