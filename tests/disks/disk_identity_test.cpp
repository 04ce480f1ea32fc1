// The identity query on a simulated PC: the SATA system disk answers ATA
// IDENTIFY through SMART, every disk answers the storage property.
#include <gtest/gtest.h>

#include <cstring>

#include "disk_machine.h"
#include "disks/disk_identity.h"

using namespace vlm;
using namespace vlm::disks;

namespace {

class DiskIdentityTest : public test::DiskMachineTest {};

TEST_F(DiskIdentityTest, SmartIdentifiesTheSataDiskOnly) {
  for (bool fullSharing : {false, true}) {
    tresults_array_dv r = IdentifyThroughSmart(fullSharing);
    ASSERT_EQ(r.size(), 1u) << fullSharing;
    EXPECT_EQ(r[0].DriveNumber, 0);
    EXPECT_EQ(r[0].Controller, 0);
    EXPECT_EQ(r[0].Position, 0);
    EXPECT_EQ(r[0].Model, "SATA SSD 64GB");
    EXPECT_EQ(r[0].SerialNumber, "50026B7782A1C3D4");
    EXPECT_EQ(r[0].FirmwareRevision, "SBFM61.3");
    EXPECT_EQ(r[0].MediaType, "Fixed");
    EXPECT_FALSE(r[0].Removable);
    EXPECT_EQ(r[0].Capacity, int64_t{64} << 30);
  }
}

TEST_F(DiskIdentityTest, StoragePropertyIdentifiesEveryDisk) {
  tresults_array_dv r = IdentifyThroughStorageProperty();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Model, "SATA SSD 64GB");
  EXPECT_EQ(r[0].Vendor, "");
  // The ATA drive hands its serial over in word order; it comes back whole.
  EXPECT_EQ(r[0].SerialNumber, "50026B7782A1C3D4");
  EXPECT_EQ(r[0].MediaType, "fixed");
  EXPECT_EQ(r[0].BusType, 11u);
  EXPECT_EQ(r[1].DriveNumber, 1);
  EXPECT_EQ(r[1].Vendor, "Generic");
  EXPECT_EQ(r[1].Model, "Flash Disk");
  EXPECT_EQ(r[1].FirmwareRevision, "8.07");
  EXPECT_EQ(r[1].SerialNumber, "C0A7E1B2394F");  // "0C7A1E2B93F4", pairs exchanged
  EXPECT_EQ(r[1].MediaType, "removable");
  EXPECT_TRUE(r[1].Removable);
  EXPECT_EQ(r[1].Capacity, int64_t{8} << 30);
  EXPECT_EQ(r[1].BusType, 7u);
}

TEST_F(DiskIdentityTest, TheLastMethodThatFindsDrivesWins) {
  tresults_array_dv r;
  ASSERT_TRUE(QueryDriveIdentity(r));
  // SMART with full sharing runs last and finds the system disk.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Model, "SATA SSD 64GB");
  EXPECT_EQ(r[0].MediaType, "Fixed");

  // Without an ATA disk the storage property's records stay.
  sim::UnplugDisk(M(), 0);
  ASSERT_TRUE(QueryDriveIdentity(r));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].DriveNumber, 1);
  EXPECT_EQ(r[0].Model, "Flash Disk");

  sim::UnplugDisk(M(), 1);
  EXPECT_FALSE(QueryDriveIdentity(r));
  EXPECT_TRUE(r.empty());
}

// IDENTIFY data built word by word.
struct Identify {
  uint8_t data[512] = {};
  void Word(int w, uint16_t v) {
    data[w * 2] = static_cast<uint8_t>(v & 0xFF);
    data[w * 2 + 1] = static_cast<uint8_t>(v >> 8);
  }
  void Text(int first, int words, const std::string& s) {
    for (int i = 0; i < words * 2; ++i) {
      const char c = i < static_cast<int>(s.size()) ? s[static_cast<size_t>(i)] : ' ';
      data[(first + i / 2) * 2 + (i % 2 == 0 ? 1 : 0)] = static_cast<uint8_t>(c);
    }
  }
};

TEST(ParseIdentify, TakesTextsSizesAndMedia) {
  Identify id;
  id.Word(0, 0x0080);
  id.Text(10, 10, "  WD-12345");
  id.Text(23, 4, "01.01A01");
  id.Text(27, 20, "WDC WD5000AAKX");
  id.Word(21, 16);
  id.Word(60, 0x5678);
  id.Word(61, 0x0012);
  tresults_dv r = ParseIdentify(id.data);
  EXPECT_EQ(r.SerialNumber, "  WD-12345");  // only trailing blanks go
  EXPECT_EQ(r.FirmwareRevision, "01.01A01");
  EXPECT_EQ(r.Model, "WDC WD5000AAKX");
  EXPECT_EQ(r.BufferSize, 16u * 512);
  EXPECT_EQ(r.MediaType, "Removable");
  EXPECT_TRUE(r.Removable);
  EXPECT_EQ(r.Capacity, int64_t{0x125678} * 512);  // 28-bit count: word 83 bit 10 clear

  // 48-bit addressing: words 100 to 103.
  id.Word(0, 0x0040);
  id.Word(83, 0x0400);
  id.Word(100, 0x0000);
  id.Word(101, 0x7470);
  id.Word(102, 0x0001);
  id.Word(103, 0x0000);
  r = ParseIdentify(id.data);
  EXPECT_EQ(r.MediaType, "Fixed");
  EXPECT_FALSE(r.Removable);
  EXPECT_EQ(r.Capacity, int64_t{0x174700000} * 512);

  id.Word(0, 0x0000);
  EXPECT_EQ(ParseIdentify(id.data).MediaType, "Unknown");
}

}  // namespace
