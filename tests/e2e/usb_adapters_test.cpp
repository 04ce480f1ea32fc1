// A USB stick prepared by the tool adapters alone, on the default machine,
// then read back from an exported image with the host's own tools: the two
// preparations of a boot drive (UD area first, and partitions first).
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/volumes.h"
#include "platform/winpath.h"
#include "tools/adapter_machine.h"
#include "tools/bootice_class.h"
#include "tools/fbinst_class.h"
#include "tools/gdisk_class.h"
#include "tools/partassist_class.h"

using namespace vlm;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDiskSectors = (8ull << 30) / 512;
constexpr uint64_t kAreaEnd = 16384;  // the 8 MiB primary part
constexpr int kExtendedMB = 512;
constexpr int kEfiMB = 300;

class UsbAdapters : public test::AdapterMachine {
 protected:
  bool CopyInto(const std::string& source, const std::string& target) {
    auto& files = platform::Current().files;
    std::string folder = platform::winpath::Parent(target);
    std::vector<std::string> missing;
    for (std::string f = folder; files.GetFileAttributes(f) == platform::kInvalidFileAttributes;
         f = platform::winpath::Parent(f))
      missing.push_back(f);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) files.CreateDirectory(*it);
    return files.CopyFile(source, target, false);
  }
  std::string InfoValue(const std::string& info, const std::string& name) {
    auto v = tools::FindValue(tools::ParseNameValues(info), name);
    return v ? *v : "";
  }
};

TEST_F(UsbAdapters, UdAreaFirstThenTheHiddenEfiPartition) {
  tools::TFbinstClass fb(Config());
  tools::TPartAssistClass pa(Config(), test::ExtractWithHost7zz);
  tools::TBooticeClass bt(Config());

  // The UD area with an extended part; the data partition after it.
  ASSERT_TRUE(fb.Format(test::kStick, false, kExtendedMB, false, true)) << fb.LastError;
  if (pa.IsPartitionStarred(test::kStick, 0)) {
    ASSERT_TRUE(bt.AssignPartitionLetter(test::kStick, 0)) << bt.LastError;
  }
  EXPECT_FALSE(pa.IsPartitionStarred(test::kStick, 0));
  platform::VolumeInformation data;
  ASSERT_TRUE(platform::Current().volumes.GetVolumeInformation("E:\\", data));
  EXPECT_EQ(data.fileSystemName, "FAT32");

  // The EFI partition cut from the end of the data partition.
  ASSERT_TRUE(pa.ResizePartition(test::kStick, 0, 1, -kEfiMB)) << pa.LastError;
  if (pa.IsPartitionStarred(test::kStick, 0)) {
    ASSERT_TRUE(bt.AssignPartitionLetter(test::kStick, 0)) << bt.LastError;
  }
  ASSERT_TRUE(pa.CreateEfiPartition(test::kStick)) << pa.LastError;
  EXPECT_TRUE(pa.IsPartitionStarred(test::kStick, 1));  // hidden: no letter of its own

  // Files into the UD area's two parts.
  const std::string iso(2 * test::kMiB + 123, 'i');
  ASSERT_TRUE(fb.AddFile(test::kStick, HostFile("10PEx64.iso", iso), true, "IVLM\\10PEx64.iso")) << fb.LastError;
  ASSERT_TRUE(fb.AddMenu(test::kStick, HostFile("Fbinst.menu", "default 0\ntitle PE\n"))) << fb.LastError;

  // Onto the data partition through its letter.
  ASSERT_TRUE(CopyInto(HostFile("readme.txt", "data partition\r\n"), "E:\\VLM\\readme.txt"));

  // Onto the EFI partition through a temporary letter, removed afterwards,
  // and through the partition assistant's own copy.
  auto& volumes = platform::Current().volumes;
  const std::string efiDevice = "\\Device\\Harddisk1\\Partition2";
  ASSERT_TRUE(volumes.DefineDosDevice(platform::kDddRawTargetPath, "S:", efiDevice));
  platform::VolumeInformation efi;
  ASSERT_TRUE(volumes.GetVolumeInformation("S:\\", efi));
  EXPECT_EQ(efi.fileSystemName, "FAT32");
  EXPECT_EQ(efi.label, "EFI");
  EXPECT_TRUE(CopyInto(HostFile("BOOTX64.EFI", "loader"), "S:\\EFI\\BOOT\\BOOTX64.EFI"));
  ASSERT_TRUE(volumes.DefineDosDevice(
      platform::kDddRawTargetPath | platform::kDddRemoveDefinition | platform::kDddExactMatchOnRemove, "S:", efiDevice));
  EXPECT_EQ(volumes.GetDriveType("S:\\"), platform::kDriveNoRootDir);
  ASSERT_TRUE(pa.CopyToHiddenPartition(test::kStick, 1, 30000, "EFI\\Microsoft\\Boot\\BCD",
                                       HostFile("BCD", "store")))
      << pa.LastError;

  // The exported stick: the table, the files, the area.
  fs::path image;
  json table = ExportedTable(&image)["partitiontable"];
  ASSERT_EQ(table["label"], "dos");
  ASSERT_EQ(table["partitions"].size(), 2u) << table.dump();
  const json& first = table["partitions"][0];
  const json& second = table["partitions"][1];
  const uint64_t efiSectors = kEfiMB * test::kMiB / 512;
  EXPECT_EQ(first["type"], "c");
  EXPECT_EQ(first["start"], kAreaEnd + kExtendedMB * test::kMiB / 512);
  EXPECT_EQ(first["start"].get<uint64_t>() + first["size"].get<uint64_t>(), kDiskSectors - efiSectors);
  EXPECT_EQ(second["type"], "1b");  // hidden FAT32
  EXPECT_EQ(second["start"], kDiskSectors - efiSectors);
  EXPECT_EQ(second["size"], efiSectors);

  std::string dataFiles = VolumeListing(image, first["start"].get<uint64_t>() * 512);
  EXPECT_NE(dataFiles.find("::/VLM/readme.txt"), std::string::npos) << dataFiles;
  std::string efiFiles = VolumeListing(image, second["start"].get<uint64_t>() * 512);
  EXPECT_NE(efiFiles.find("::/EFI/BOOT/BOOTX64.EFI"), std::string::npos) << efiFiles;
  EXPECT_NE(efiFiles.find("::/EFI/Microsoft/Boot/BCD"), std::string::npos) << efiFiles;

  const std::string info = FbinstInfo();
  EXPECT_EQ(InfoValue(info, "primary data size"), std::to_string(kAreaEnd - 512)) << info;
  EXPECT_EQ(InfoValue(info, "extended data size"), std::to_string(kExtendedMB * test::kMiB / 512)) << info;
  EXPECT_NE(info.find("IVLM/10PEx64.iso"), std::string::npos) << info;
  EXPECT_NE(info.find("fb.cfg"), std::string::npos) << info;
  uint32_t size = 0;
  ASSERT_TRUE(fb.GetDataSize(test::kStick, size)) << fb.LastError;
  EXPECT_EQ(size, (kAreaEnd - 512) * 512 + kExtendedMB * test::kMiB);
}

TEST_F(UsbAdapters, PartitionFirstLeavesRoomForTheAreaBeforeTheDataPartition) {
  tools::TGDiskClass gd(Config());
  tools::TBooticeClass bt(Config());
  tools::TFbinstClass fb(Config());
  tools::TPartAssistClass pa(Config(), test::ExtractWithHost7zz);

  ASSERT_TRUE(gd.InitDisk(test::kStick)) << gd.LastError;
  ASSERT_TRUE(gd.CreateEfiPartition(test::kStick, kEfiMB)) << gd.LastError;
  ASSERT_TRUE(gd.CreatePartition(test::kStick, kExtendedMB, 0)) << gd.LastError;  // keeps the room
  ASSERT_TRUE(gd.CreatePartition(test::kStick, 0, 0)) << gd.LastError;            // the data partition
  ASSERT_TRUE(gd.DeletePartition(test::kStick, 0)) << gd.LastError;
  ASSERT_TRUE(bt.SetFirstPartition(test::kStick, 0)) << bt.LastError;

  json table = ExportedTable()["partitiontable"];
  ASSERT_EQ(table["partitions"].size(), 2u) << table.dump();
  const json& data = table["partitions"][0];
  const json& efi = table["partitions"][1];
  const uint64_t efiSectors = kEfiMB * test::kMiB / 512;
  const uint64_t dataStart = (1 + kExtendedMB) * test::kMiB / 512;
  EXPECT_EQ(data["start"], dataStart);  // the first entry is the data partition
  EXPECT_EQ(data["type"], "b");
  EXPECT_EQ(data["start"].get<uint64_t>() + data["size"].get<uint64_t>(), kDiskSectors - efiSectors);
  EXPECT_EQ(efi["start"], kDiskSectors - efiSectors);
  EXPECT_EQ(efi["size"], efiSectors);

  // The UD area goes into the room before the first partition.
  ASSERT_TRUE(fb.Format(test::kStick, false, 0, false, false)) << fb.LastError;
  if (pa.IsPartitionStarred(test::kStick, 0)) {
    ASSERT_TRUE(bt.AssignPartitionLetter(test::kStick, 0)) << bt.LastError;
  }
  EXPECT_FALSE(pa.IsPartitionStarred(test::kStick, 0));
  const std::string info = FbinstInfo();
  EXPECT_EQ(InfoValue(info, "data partition start"), std::to_string(dataStart)) << info;
  EXPECT_EQ(InfoValue(info, "extended data size"), std::to_string(dataStart - kAreaEnd)) << info;
  table = ExportedTable()["partitiontable"];
  EXPECT_EQ(table["partitions"][0]["start"], dataStart);  // the format kept the partitions
  EXPECT_EQ(table["partitions"].size(), 2u);
}

}  // namespace
