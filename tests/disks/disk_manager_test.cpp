// The disk inventory on a simulated PC: the list, its changes, the USB
// candidates, capacity verdicts and the partition lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "disk_machine.h"
#include "disks/disk_manager.h"
#include "disks/partition_manager.h"
#include "platform/platform.h"

using namespace vlm;
using namespace vlm::disks;
namespace fs = std::filesystem;

namespace {

class DiskManagerTest : public test::DiskMachineTest {
 protected:
  void SetUp() override {
    DiskMachineTest::SetUp();
    partitions_ = std::make_unique<TPartitionManager>();
    manager_ = std::make_unique<TDiskManager>(*partitions_);
  }
  void TearDown() override {
    manager_.reset();
    partitions_.reset();
    DiskMachineTest::TearDown();
  }

  // Refresh and the partition rescans, as the disk-scan task runs them.
  bool Scan() {
    bool ok = manager_->Refresh();
    for (int i = 0; i < manager_->Count(); ++i)
      partitions_->Rescan(static_cast<uint32_t>(manager_->GetItems(i)->Number));
    return ok;
  }

  std::vector<int> Numbers() {
    std::vector<int> out;
    for (int i = 0; i < manager_->Count(); ++i) out.push_back(manager_->GetItems(i)->Number);
    return out;
  }

  // Host folder of a partition's volume.
  fs::path VolumeRoot(int disk, uint32_t index) {
    PPartitionInfo p = partitions_->GetItems(static_cast<uint32_t>(disk), index);
    EXPECT_NE(p, nullptr);
    auto v = M().VolumeAt(disk, static_cast<uint64_t>(p->StartingOffset));
    EXPECT_TRUE(v);
    return M().VolumeRoot(*v);
  }

  void WriteFile(const std::string& windowsPath, const std::string& content) {
    auto host = M().MapPath(windowsPath);
    ASSERT_TRUE(host);
    fs::create_directories(host->parent_path());
    std::ofstream(*host) << content;
  }

  std::unique_ptr<TPartitionManager> partitions_;
  std::unique_ptr<TDiskManager> manager_;
};

TEST_F(DiskManagerTest, RefreshListsTheDefaultMachine) {
  EXPECT_EQ(manager_->Count(), 0);
  ASSERT_TRUE(manager_->Refresh());
  EXPECT_TRUE(manager_->Changed());
  ASSERT_EQ(manager_->Count(), 2);

  PDiskInfo sys = manager_->GetItems(0);
  EXPECT_EQ(sys->Number, 0);
  EXPECT_EQ(sys->Name, "SATA SSD 64GB");  // no vendor: no leading blank
  EXPECT_EQ(sys->Kind, kDiskKindFixed);
  EXPECT_EQ(sys->Size, int64_t{64} << 30);
  EXPECT_FALSE(sys->HoldsBootManager);
  EXPECT_EQ(sys->BootStyle, kBootStyleUndetermined);

  PDiskInfo usb = manager_->GetItems(1);
  EXPECT_EQ(usb->Name, "Generic Flash Disk");
  EXPECT_EQ(usb->Kind, kDiskKindRemovable);
  EXPECT_EQ(usb->Size, int64_t{8} << 30);

  auto candidates = manager_->UsbCandidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0]->Number, 1);
  ASSERT_EQ(manager_->HardDisks().size(), 1u);

  // The same disks again: no change. Fields set by others are reset.
  usb->HoldsBootManager = true;
  usb->BootStyle = kBootStyleUefi;
  ASSERT_TRUE(manager_->Refresh());
  EXPECT_FALSE(manager_->Changed());
  EXPECT_FALSE(manager_->GetItems(1)->HoldsBootManager);
  EXPECT_EQ(manager_->GetItems(1)->BootStyle, kBootStyleUndetermined);
}

TEST_F(DiskManagerTest, KindFollowsRemovableMediaOrTheUsbBus) {
  struct Row {
    const char* kind;
    uint32_t bus;       // 0: as the kind reports it
    int removable;      // -1: as the kind reports it
    uint8_t expected;
  };
  const Row rows[] = {
      {"usb-hdd", 0, -1, kDiskKindRemovable},      // fixed media on the USB bus
      {"card-reader", 12, 1, kDiskKindRemovable},  // removable media on an internal (SD) bus
      {"fixed", 0, -1, kDiskKindFixed},            // SATA, fixed media
      {"fixed", 17, 0, kDiskKindFixed},            // NVMe, fixed media
      {"fixed", 11, 1, kDiskKindRemovable},        // removable media on SATA
  };
  std::vector<int> numbers;
  for (const auto& r : rows) {
    sim::NewDisk nd;
    nd.size = 64 * test::kDiskMiB;
    nd.kind = r.kind;
    const int n = sim::AddDisk(M(), nd);
    ChangeDisk(n, [&](sim::DiskInfo& d) {
      if (r.bus) d.busType = r.bus;
      if (r.removable >= 0) d.removableMedia = r.removable != 0;
    });
    numbers.push_back(n);
  }
  ASSERT_TRUE(manager_->Refresh());
  for (size_t i = 0; i < std::size(rows); ++i) {
    PDiskInfo d = manager_->FindByNumber(numbers[i]);
    ASSERT_NE(d, nullptr) << rows[i].kind;
    EXPECT_EQ(d->Kind, rows[i].expected) << "row " << i << " (" << rows[i].kind << ")";
    EXPECT_EQ(d->Size, int64_t{64} << 20);
  }
}

TEST_F(DiskManagerTest, ChangedFollowsPlugAndUnplug) {
  ASSERT_TRUE(manager_->Refresh());
  sim::UnplugDisk(M(), 1);
  ASSERT_TRUE(manager_->Refresh());
  EXPECT_TRUE(manager_->Changed());
  EXPECT_EQ(Numbers(), std::vector<int>{0});
  EXPECT_EQ(manager_->FindByNumber(1), nullptr);
  EXPECT_TRUE(manager_->UsbCandidates().empty());
  ASSERT_TRUE(manager_->Refresh());
  EXPECT_FALSE(manager_->Changed());
  sim::PlugDisk(M(), 1);
  ASSERT_TRUE(manager_->Refresh());
  EXPECT_TRUE(manager_->Changed());
  EXPECT_EQ(Numbers(), (std::vector<int>{0, 1}));
}

TEST_F(DiskManagerTest, AnotherModelUnderTheSameNumberIsAChangeAnotherSizeIsNot) {
  ASSERT_TRUE(manager_->Refresh());
  ChangeDisk(1, [](sim::DiskInfo& d) { d.size = 16ull << 30; });
  ASSERT_TRUE(manager_->Refresh());
  EXPECT_FALSE(manager_->Changed());
  EXPECT_EQ(manager_->FindByNumber(1)->Size, int64_t{16} << 30);
  // Case alone is no change either.
  ChangeDisk(1, [](sim::DiskInfo& d) { d.product = "FLASH DISK"; });
  ASSERT_TRUE(manager_->Refresh());
  EXPECT_FALSE(manager_->Changed());
  ChangeDisk(1, [](sim::DiskInfo& d) { d.product = "Cruiser Blade"; });
  ASSERT_TRUE(manager_->Refresh());
  EXPECT_TRUE(manager_->Changed());
  EXPECT_EQ(manager_->FindByNumber(1)->Name, "Generic Cruiser Blade");
}

TEST_F(DiskManagerTest, NoDriveAnswersGivesAnEmptyList) {
  ASSERT_TRUE(manager_->Refresh());
  sim::UnplugDisk(M(), 0);
  sim::UnplugDisk(M(), 1);
  EXPECT_FALSE(manager_->Refresh());
  EXPECT_TRUE(manager_->Changed());
  EXPECT_EQ(manager_->Count(), 0);
  EXPECT_FALSE(manager_->Refresh());
  EXPECT_FALSE(manager_->Changed());
}

TEST_F(DiskManagerTest, DrivesFromSixteenOnAreNeverListed) {
  sim::NewDisk nd;
  nd.size = test::kDiskMiB;
  int last = 1;
  while (last < 16) last = sim::AddDisk(M(), nd);
  ASSERT_EQ(last, 16);
  ASSERT_TRUE(manager_->Refresh());
  EXPECT_EQ(manager_->Count(), 16);
  EXPECT_EQ(manager_->FindByNumber(16), nullptr);
  EXPECT_NE(manager_->FindByNumber(15), nullptr);
}

TEST_F(DiskManagerTest, ADiskWithoutSizeIsNoCandidate) {
  // A reader whose geometry reports no bytes.
  ChangeDisk(1, [](sim::DiskInfo& d) { d.size = 0; });
  ASSERT_TRUE(manager_->Refresh());
  ASSERT_NE(manager_->FindByNumber(1), nullptr);
  EXPECT_EQ(manager_->FindByNumber(1)->Size, 0);
  EXPECT_TRUE(manager_->UsbCandidates().empty());
}

TEST_F(DiskManagerTest, PositionsAndDriveNumbersAcrossAGap) {
  sim::NewDisk nd;
  nd.size = 64 * test::kDiskMiB;
  ASSERT_EQ(sim::AddDisk(M(), nd), 2);
  sim::UnplugDisk(M(), 1);
  ASSERT_TRUE(manager_->Refresh());
  EXPECT_EQ(Numbers(), (std::vector<int>{0, 2}));
  // Enumeration by position still reaches every disk...
  EXPECT_EQ(manager_->GetItems(1)->Number, 2);
  // ...while the operations, which take drive numbers, never act on disk 2
  // when asked for disk 1.
  EXPECT_EQ(manager_->FindByNumber(1), nullptr);
  EXPECT_TRUE(manager_->IsBusy(1));
  manager_->SetEditionSizes(100, 100);
  EXPECT_EQ(manager_->CheckCapacity(1, kCapacityNewDrive), kCapacityTooSmall);
  EXPECT_EQ(manager_->CheckCapacity(2, kCapacityNewDrive), kCapacityTooSmall);
  manager_->SetEditionSizes(16, 16);
  EXPECT_EQ(manager_->CheckCapacity(2, kCapacityNewDrive), kCapacityOfferEfi);
}

TEST_F(DiskManagerTest, CapacityForANewDrive) {
  manager_->SetEditionSizes(1000, 500);
  const int64_t MiB = 1048576;
  struct Row {
    int64_t size;
    uint8_t expected;
  };
  const Row rows[] = {
      {int64_t{8} << 30, kCapacityGood},
      {4294967296, kCapacityGood},
      {4294967295, kCapacityOfferEfi},  // below 4 GiB: the sizes decide
      {1500 * MiB, kCapacityOfferEfi},
      {1500 * MiB - 1, kCapacityNoEfi},
      {1000 * MiB, kCapacityNoEfi},
      {1000 * MiB - 1, kCapacityTooSmall},
  };
  for (const auto& r : rows) {
    ChangeDisk(1, [&](sim::DiskInfo& d) { d.size = static_cast<uint64_t>(r.size); });
    ASSERT_TRUE(manager_->Refresh());
    EXPECT_EQ(manager_->CheckCapacity(1, kCapacityNewDrive), r.expected) << r.size;
  }
  // A mode that is neither 3 nor 4, or an unlisted disk.
  EXPECT_EQ(manager_->CheckCapacity(1, 5), kCapacityTooSmall);
  EXPECT_EQ(manager_->CheckCapacity(7, kCapacityNewDrive), kCapacityTooSmall);
}

TEST_F(DiskManagerTest, CapacityForAnUpgrade) {
  // A prepared stick: the data partition and the hidden EFI partition.
  const int n = AddMbrDisk(512, {{0x0C, 300, "FAT32", "UDISK"}, {0x1B, 100, "FAT32", "EFI"}});
  uint32_t udBytes = 200u << 20;
  manager_->OnGetUDSize = [&](int disk, uint32_t& bytes) {
    bytes = udBytes;
    return disk == n;
  };
  ASSERT_TRUE(Scan());
  uint32_t efi = 0;
  ASSERT_TRUE(manager_->GetEfiPartitionSize(n, efi));
  EXPECT_EQ(efi, 100u << 20);
  int64_t used = 0, total = 0, free = 0;
  ASSERT_TRUE(manager_->GetFirstPartitionSpace(n, used, total, free));
  EXPECT_EQ(total, int64_t{300} << 20);
  EXPECT_EQ(used + free, total);
  ASSERT_GT(free, int64_t{100} << 20);

  struct Row {
    uint32_t udMB, efiMB;
    uint8_t expected;
  };
  const uint32_t freeMB = static_cast<uint32_t>(free >> 20);
  const Row rows[] = {
      {200, 100, kCapacityGood},
      {200, 102, kCapacityGood},             // 100 MB is 98 % of 102 MB
      {200, 103, kCapacityOfferEfi},         // extended into the free space
      {200, 100 + freeMB, kCapacityOfferEfi},
      {200, 102 + freeMB, kCapacityNoEfi},
      {201, 100, kCapacityRemakeDrive},      // the UD area is too small
  };
  for (const auto& r : rows) {
    manager_->SetEditionSizes(r.udMB, r.efiMB);
    EXPECT_EQ(manager_->CheckCapacity(n, kCapacityUpgrade), r.expected) << r.udMB << "/" << r.efiMB;
  }
  // Without a UD size answer the drive must be made again.
  manager_->OnGetUDSize = nullptr;
  manager_->SetEditionSizes(200, 100);
  EXPECT_EQ(manager_->CheckCapacity(n, kCapacityUpgrade), kCapacityRemakeDrive);
}

TEST_F(DiskManagerTest, CapacityForAnUpgradeWithoutEfiPartition) {
  const int n = AddMbrDisk(256, {{0x0C, 200, "FAT32", "UDISK"}});
  manager_->OnGetUDSize = [](int, uint32_t& bytes) {
    bytes = 64u << 20;
    return true;
  };
  ASSERT_TRUE(Scan());
  uint32_t efi = 1;
  EXPECT_FALSE(manager_->GetEfiPartitionSize(n, efi));
  EXPECT_EQ(efi, 0u);
  int64_t used = 0, total = 0, free = 0;
  ASSERT_TRUE(manager_->GetFirstPartitionSpace(n, used, total, free));
  const uint32_t freeMB = static_cast<uint32_t>(free >> 20);
  manager_->SetEditionSizes(64, freeMB);
  EXPECT_EQ(manager_->CheckCapacity(n, kCapacityUpgrade), kCapacityOfferEfi);
  manager_->SetEditionSizes(64, freeMB + 1);
  EXPECT_EQ(manager_->CheckCapacity(n, kCapacityUpgrade), kCapacityNoEfi);
}

TEST_F(DiskManagerTest, FindEfiPartitionRules) {
  // 1: the last FAT32 partition labelled EFI, even before another FAT32 one.
  const int labelled = AddMbrDisk(128, {{0x0C, 40, "FAT32", "DATA"}, {0x0B, 30, "FAT32", "efi"}, {0x1B, 30, "FAT32", "OTHER"}});
  // 2: no label: the last FAT32 partition.
  const int unlabelled = AddMbrDisk(128, {{0x0B, 40, "FAT32", "A"}, {0x1B, 30, "FAT32", "B"}, {0x07, 30, "NTFS", "C"}});
  // 3: none of those types: the partition with index 1.
  const int second = AddMbrDisk(128, {{0x07, 40, "NTFS", "A"}, {0x07, 40, "NTFS", "B"}});
  // One partition of another type: none.
  const int single = AddMbrDisk(128, {{0x07, 60, "NTFS", "A"}});
  ASSERT_TRUE(Scan());

  struct Row {
    int disk;
    int index;  // -1: none
  };
  for (const Row r : {Row{labelled, 1}, Row{unlabelled, 1}, Row{second, 1}, Row{single, -1}}) {
    PPartitionInfo p = manager_->FindEfiPartition(r.disk);
    if (r.index < 0) {
      EXPECT_EQ(p, nullptr) << r.disk;
    } else {
      ASSERT_NE(p, nullptr) << r.disk;
      EXPECT_EQ(p->Disk, static_cast<uint32_t>(r.disk));
      EXPECT_EQ(p->Index, static_cast<uint32_t>(r.index)) << r.disk;
    }
  }
  EXPECT_EQ(manager_->FindEfiPartition(12), nullptr);
}

TEST_F(DiskManagerTest, SystemBootPartitionTwoPasses) {
  // A second fixed disk with an MBR table whose second partition is active.
  const int mbr = AddMbrDisk(128, {{0x07, 40, "NTFS", "A"}, {0x07, 40, "NTFS", "B", true}}, "fixed");
  ASSERT_TRUE(Scan());

  // Nobody marked the boot manager's disk: the first hard disk with a boot
  // partition, the GPT system disk's EFI system partition.
  PPartitionInfo p = manager_->FindSystemBootPartition();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Disk, 0u);
  EXPECT_EQ(p->Index, 0u);
  EXPECT_EQ(p->BootStyle, kBootStyleUefi);  // its partition style
  EXPECT_EQ(manager_->SystemBootDisk(), 0);

  // The boot manager lives on the MBR disk, started by legacy BIOS.
  manager_->FindByNumber(mbr)->HoldsBootManager = true;
  manager_->FindByNumber(mbr)->BootStyle = kBootStyleLegacy;
  p = manager_->FindSystemBootPartition();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Disk, static_cast<uint32_t>(mbr));
  EXPECT_EQ(p->Index, 1u);
  EXPECT_EQ(manager_->SystemBootDisk(), mbr);

  // A disk with the boot manager but an undetermined style keeps the
  // partition's own style.
  manager_->FindByNumber(mbr)->HoldsBootManager = false;
  manager_->FindByNumber(0)->HoldsBootManager = true;
  manager_->FindByNumber(0)->BootStyle = kBootStyleUndetermined;
  p = manager_->FindSystemBootPartition();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Disk, 0u);
  EXPECT_EQ(p->BootStyle, kBootStyleUefi);
  manager_->FindByNumber(0)->BootStyle = kBootStyleLegacy;
  EXPECT_EQ(manager_->FindSystemBootPartition()->BootStyle, kBootStyleLegacy);

  // A USB disk is never the system's, even when marked.
  const int usb = AddMbrDisk(64, {{0x0C, 40, "FAT32", "U", true}});
  ASSERT_TRUE(Scan());
  manager_->FindByNumber(usb)->HoldsBootManager = true;
  manager_->FindByNumber(usb)->BootStyle = kBootStyleLegacy;
  p = manager_->FindSystemBootPartition();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Disk, 0u);
}

TEST_F(DiskManagerTest, AccessSystemBootPartitionLendsALetterAndTakesItBack) {
  ASSERT_TRUE(Scan());
  const auto lettersBefore = M().Letters();
  std::string letter;
  ASSERT_TRUE(manager_->AccessSystemBootPartition(true, letter));
  ASSERT_EQ(letter.size(), 2u);
  EXPECT_EQ(platform::Current().volumes.GetDriveType(letter + "\\"), platform::kDriveFixed);
  platform::VolumeInformation vi;
  ASSERT_TRUE(platform::Current().volumes.GetVolumeInformation(letter + "\\", vi));
  EXPECT_EQ(vi.fileSystemName, "FAT32");
  std::string after;
  EXPECT_TRUE(manager_->AccessSystemBootPartition(false, after));
  EXPECT_EQ(after, "");
  EXPECT_EQ(M().Letters().size(), lettersBefore.size());
  EXPECT_EQ(M().Letters().count(letter[0]), 0u);
}

TEST_F(DiskManagerTest, AddFilesToUDBuildsTheNames) {
  ASSERT_TRUE(Scan());
  WriteFile("C:\\src\\pe.wim", "wim");
  WriteFile("C:\\src\\boot\\menu.cfg", "cfg");
  struct Add {
    int disk;
    std::string file;
    bool extended;
    std::string name;
  };
  std::vector<Add> adds;
  bool answer = true;
  manager_->OnAddFile = [&](int disk, const std::string& file, bool extended, const std::string& name) {
    adds.push_back({disk, file, extended, name});
    return answer;
  };

  const std::vector<std::string> files = {"C:\\SRC\\pe.wim", "C:\\src\\boot", "C:\\src\\boot\\menu.cfg"};
  EXPECT_TRUE(manager_->AddFilesToUD(1, files, "PE", "c:\\src"));
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].file, "C:\\SRC\\pe.wim");
  EXPECT_EQ(adds[0].name, "PE\\pe.wim");
  EXPECT_TRUE(adds[0].extended);
  EXPECT_EQ(adds[1].name, "PE\\boot\\menu.cfg");
  EXPECT_EQ(adds[1].disk, 1);

  // No target folder: the name is the rest of the path; a base folder
  // that is not in the path leaves it whole.
  adds.clear();
  EXPECT_TRUE(manager_->AddFilesToUD(1, {"C:\\src\\pe.wim"}, "", "C:\\src\\"));
  EXPECT_TRUE(manager_->AddFilesToUD(1, {"C:\\src\\pe.wim"}, "x\\", "D:\\other"));
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].name, "pe.wim");
  EXPECT_EQ(adds[1].name, "x\\C:\\src\\pe.wim");

  // Folders only, or nothing at all: false without a call.
  adds.clear();
  EXPECT_FALSE(manager_->AddFilesToUD(1, {"C:\\src\\boot", "C:\\src"}, "PE", "C:\\src"));
  EXPECT_FALSE(manager_->AddFilesToUD(1, {}, "PE", "C:\\src"));
  EXPECT_TRUE(adds.empty());

  // The first failure ends the loop; a missing file is a failure.
  answer = false;
  EXPECT_FALSE(manager_->AddFilesToUD(1, files, "PE", "C:\\src"));
  EXPECT_EQ(adds.size(), 1u);
  answer = true;
  adds.clear();
  EXPECT_FALSE(manager_->AddFilesToUD(1, {"C:\\src\\missing.wim", "C:\\src\\pe.wim"}, "PE", "C:\\src"));
  EXPECT_TRUE(adds.empty());
  // An unlisted disk.
  EXPECT_FALSE(manager_->AddFilesToUD(9, files, "PE", "C:\\src"));
  EXPECT_TRUE(adds.empty());
}

TEST_F(DiskManagerTest, UnboundHandlersMakeTheOperationsFail) {
  ASSERT_TRUE(Scan());
  WriteFile("C:\\f.bin", "x");
  uint32_t bytes = 7;
  EXPECT_FALSE(manager_->ResetDisk(1));
  EXPECT_FALSE(manager_->FormatUD(1, TUDFormatOptions{}));
  EXPECT_FALSE(manager_->AddFileToUD(1, "C:\\f.bin", false, "f.bin"));
  EXPECT_FALSE(manager_->AddMenuToUD(1, "C:\\f.bin"));
  EXPECT_FALSE(manager_->ClearUD(1));
  EXPECT_FALSE(manager_->GetUDSize(1, bytes));
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(manager_->CreateEfiPartition(1));
  EXPECT_FALSE(manager_->ResizePartition(1, 0, -100, 1));
  EXPECT_FALSE(manager_->FormatFirstPartition(1, kFormatFat32, "UD"));
  // Without the partition tool the delete has nothing to run.
  EXPECT_FALSE(manager_->DeletePartition(1, 1));
}

TEST_F(DiskManagerTest, BoundHandlersGetTheArgumentsAndTheDiskIsRescanned) {
  ASSERT_TRUE(Scan());
  std::vector<std::string> calls;
  manager_->OnRemoveUD = [&](int d) {
    calls.push_back("remove " + std::to_string(d));
    return true;
  };
  manager_->OnInitializeDisk = [&](int d) {
    calls.push_back("init " + std::to_string(d));
    // The partition tool's initialisation leaves the stick with an empty table.
    sim::PartitionTable empty;
    empty.style = sim::PartitionTable::Style::Mbr;
    sim::WritePartitionTable(M().DiskImage(d), empty);
    return true;
  };
  manager_->OnFormatUD = [&](int d, const TUDFormatOptions& o) {
    calls.push_back("format " + std::to_string(d) + " " + std::to_string(o.ExtendedMB) + (o.Zip ? " zip" : "") +
                    (o.Force ? " force" : ""));
    return true;
  };
  manager_->OnResizePartition = [&](int d, int p, int mb, int side) {
    calls.push_back("resize " + std::to_string(d) + " " + std::to_string(p) + " " + std::to_string(mb) + " " +
                    std::to_string(side));
    return false;
  };
  manager_->OnGetUDSize = [](int, uint32_t& b) {
    b = 4096;
    return true;
  };
  ASSERT_EQ(partitions_->GetCount(1), 1u);
  EXPECT_TRUE(manager_->ResetDisk(1));
  EXPECT_EQ(partitions_->GetCount(1), 0u);  // rescanned after the initialisation
  TUDFormatOptions o;
  o.ExtendedMB = 600;
  o.Force = true;
  EXPECT_TRUE(manager_->FormatUD(1, o));
  EXPECT_FALSE(manager_->ResizePartition(1, 0, -300, 2));
  uint32_t bytes = 0;
  EXPECT_TRUE(manager_->GetUDSize(1, bytes));
  EXPECT_EQ(bytes, 4096u);
  EXPECT_EQ(calls, (std::vector<std::string>{"remove 1", "init 1", "format 1 600 force", "resize 1 0 -300 2"}));

  // A failed UD removal stops the reset before the initialisation.
  calls.clear();
  manager_->OnRemoveUD = [&](int) {
    calls.push_back("remove");
    return false;
  };
  EXPECT_FALSE(manager_->ResetDisk(1));
  EXPECT_EQ(calls, std::vector<std::string>{"remove"});
}

TEST_F(DiskManagerTest, PresenceAndBusyDisks) {
  ASSERT_TRUE(manager_->Refresh());
  EXPECT_TRUE(manager_->IsPresent(1));
  EXPECT_FALSE(manager_->IsBusy(1));
  sim::SetDiskHeld(M(), 1, true);
  EXPECT_TRUE(manager_->IsBusy(1));
  EXPECT_TRUE(manager_->IsPresent(1));  // presence needs no access
  sim::SetDiskHeld(M(), 1, false);
  EXPECT_FALSE(manager_->IsBusy(1));
  {
    // Our own open with data access also makes it busy.
    auto h = platform::Current().files.CreateFile("\\\\.\\PhysicalDrive1", platform::kGenericRead,
                                                  platform::kFileShareRead, platform::Disposition::OpenExisting);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(manager_->IsBusy(1));
  }
  EXPECT_FALSE(manager_->IsBusy(1));
  sim::UnplugDisk(M(), 1);
  EXPECT_FALSE(manager_->IsPresent(1));
  EXPECT_TRUE(manager_->IsBusy(1));  // listed, but it does not open
  EXPECT_TRUE(manager_->IsBusy(5));  // not listed
  EXPECT_FALSE(manager_->IsPresent(5));
}

TEST_F(DiskManagerTest, ClearAndCopyOntoTheHiddenEfiPartition) {
  const int n = AddMbrDisk(256, {{0x0C, 150, "FAT32", "UDISK"}, {0x1B, 60, "FAT32", "EFI"}});
  ASSERT_TRUE(Scan());
  const fs::path efiRoot = VolumeRoot(n, 1);
  fs::create_directories(efiRoot / "EFI" / "Boot");
  std::ofstream(efiRoot / "EFI" / "Boot" / "old.efi") << "old";
  std::ofstream(efiRoot / "note.txt") << "old";
  const auto lettersBefore = M().Letters();

  ASSERT_TRUE(manager_->ClearEfiPartition(n));
  EXPECT_TRUE(fs::is_empty(efiRoot));
  EXPECT_EQ(M().Letters().size(), lettersBefore.size());

  WriteFile("C:\\pe\\bootx64.efi", "loader");
  WriteFile("C:\\pe\\fonts\\a.pf2", "font");
  WriteFile("C:\\pe\\fonts\\b.pf2", "font");
  // A file with an extension goes to the target path, its folder made.
  ASSERT_TRUE(manager_->CopyToPartition(n, -1, 10000, "EFI\\Boot\\bootx64.efi", "C:\\pe\\bootx64.efi"));
  EXPECT_TRUE(fs::exists(efiRoot / "EFI" / "Boot" / "bootx64.efi"));
  // A folder goes into the target folder.
  ASSERT_TRUE(manager_->CopyToPartition(n, -1, 10000, "\\boot\\grub", "C:\\pe\\fonts"));
  EXPECT_TRUE(fs::exists(efiRoot / "boot" / "grub" / "fonts" / "b.pf2"));
  // The data partition by its index; a file's target is the file itself.
  ASSERT_TRUE(manager_->CopyToPartition(n, 0, 10000, "tools\\loader", "C:\\pe\\bootx64.efi"));
  EXPECT_TRUE(fs::is_regular_file(VolumeRoot(n, 0) / "tools" / "loader"));
  // A file without an extension goes into the target folder.
  WriteFile("C:\\pe\\README", "text");
  ASSERT_TRUE(manager_->CopyToPartition(n, 0, 10000, "docs", "C:\\pe\\README"));
  EXPECT_TRUE(fs::is_regular_file(VolumeRoot(n, 0) / "docs" / "README"));
  EXPECT_EQ(M().Letters().size(), lettersBefore.size());

  // A source that does not exist: the copy fails, and without the
  // partition tool there is no fallback.
  EXPECT_FALSE(manager_->CopyToPartition(n, -1, 10000, "x", "C:\\pe\\missing.efi"));
  EXPECT_EQ(M().Letters().size(), lettersBefore.size());
}

TEST_F(DiskManagerTest, ReleaseEfiPartitionLetter) {
  const int n = AddMbrDisk(256, {{0x0C, 150, "FAT32", "UDISK"}, {0x1B, 60, "FAT32", "EFI"}});
  ASSERT_TRUE(Scan());
  // Without a letter there is nothing to do.
  EXPECT_TRUE(manager_->ReleaseEfiPartitionLetter(n));
  // The mount manager gave the EFI partition a letter.
  auto v = M().VolumeAt(n, static_cast<uint64_t>(partitions_->GetItems(static_cast<uint32_t>(n), 1)->StartingOffset));
  ASSERT_TRUE(v);
  auto letters = M().Letters();
  sim::LetterTarget t;
  t.kind = sim::LetterTarget::Kind::Volume;
  t.volumeId = v->id;
  letters['R'] = t;
  M().SaveLetters(letters);

  ASSERT_TRUE(manager_->ReleaseEfiPartitionLetter(n));
  EXPECT_EQ(M().Letters().count('R'), 0u);
  PPartitionInfo efi = manager_->FindEfiPartition(n);
  ASSERT_NE(efi, nullptr);
  EXPECT_EQ(efi->Letter, "");
  EXPECT_FALSE(manager_->ReleaseEfiPartitionLetter(9));
}

TEST_F(DiskManagerTest, WindowsDriveFreeSpace) {
  ASSERT_TRUE(manager_->Refresh());
  // Before the partitions are scanned nothing holds the Windows drive.
  EXPECT_FALSE(manager_->WindowsDriveHasFreeSpace(1));
  for (int i = 0; i < manager_->Count(); ++i) partitions_->Rescan(static_cast<uint32_t>(manager_->GetItems(i)->Number));
  PPartitionInfo c = partitions_->FindByLetter("C:");
  ASSERT_NE(c, nullptr);
  ASSERT_GT(c->FreeBytes, 0u);
  EXPECT_TRUE(manager_->WindowsDriveHasFreeSpace(1));
  const uint64_t free = c->FreeBytes;
  if (free < 0xFFFFFFFFull) {
    EXPECT_TRUE(manager_->WindowsDriveHasFreeSpace(static_cast<uint32_t>(free)));
    EXPECT_FALSE(manager_->WindowsDriveHasFreeSpace(static_cast<uint32_t>(free + 1)));
  } else {
    EXPECT_TRUE(manager_->WindowsDriveHasFreeSpace(0xFFFFFFFFu));
  }
}

}  // namespace
