// Table edits on a disk image leave every byte they do not own alone: the
// boot code, the sectors of a boot area before the first partition and the
// entries of the other partitions.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "platform/sim/partition_edit.h"
#include "support/test_machine.h"

using namespace vlm;
namespace fs = std::filesystem;

namespace {

// One mebibyte; every offset and length below is a multiple of it (or of half of it).
constexpr uint64_t kMiB = 1ull << 20;

class PartitionEdit : public ::testing::Test {
 protected:
  // The image is 256 MiB with one active MBR partition from 16 MiB to 216 MiB, so the 15 MiB
  // before it hold the boot area written below.
  void SetUp() override {
    dir_ = test::MakeTempDir("vlm-edit");
    image_ = dir_ / "disk.img";
    { std::ofstream(image_).put('\0'); }
    fs::resize_file(image_, 256 * kMiB);
    sim::PartitionTable t;
    t.style = sim::PartitionTable::Style::Mbr;
    t.mbrSignature = 0x12345678;
    sim::PartitionEntry data;
    data.offset = 16 * kMiB;
    data.length = 200 * kMiB;
    data.mbrType = 0x0C;
    data.active = true;
    t.entries.push_back(data);
    sim::WritePartitionTable(image_, t);
    // Boot code and a boot area in the sectors before the partition.
    boot_ = Bytes(0, 440);
    // The values i*7+1 wrap through char, giving bytes that differ from their neighbours, so a
    // shifted or zeroed copy would not compare equal.
    for (size_t i = 0; i < boot_.size(); ++i) boot_[i] = static_cast<char>(i * 7 + 1);
    area_.assign(8 * kMiB, 'U');
    // Boot code and boot area are written after the table, so they are exactly the bytes
    // ExpectUntouched compares; the 440 bytes end before the first entry at 446.
    Put(0, boot_);
    Put(kMiB, area_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Bytes(uint64_t offset, size_t n) {
    std::ifstream f(image_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::string s(n, '\0');
    f.read(s.data(), static_cast<std::streamsize>(n));
    return s;
  }
  void Put(uint64_t offset, const std::string& bytes) {
    std::fstream f(image_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // MBR entries are 16 bytes from offset 446: slot 0 is bytes 446 to 461, slot 2 starts at 478.
  std::string Entry(int slot) { return Bytes(446 + 16 * static_cast<uint64_t>(slot), 16); }
  void ExpectUntouched() {
    EXPECT_EQ(Bytes(0, 440), boot_);
    EXPECT_EQ(Bytes(kMiB, area_.size()), area_);
  }

  fs::path dir_, image_;
  std::string boot_, area_;
};

// The new partition fills 220 to 256 MiB, the disk's end. Partition 2 is then grown down to 216
// MiB, touching the data partition's end, and deleting partition 1 leaves the other with its
// number 2 unchanged.
TEST_F(PartitionEdit, AddResizeAndDeleteKeepTheRest) {
  const std::string first = Entry(0);
  sim::PartitionEntry efi;
  efi.offset = 220 * kMiB;
  efi.length = 36 * kMiB;
  efi.mbrType = 0x1B;
  auto t = sim::AddPartition(image_, efi);
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[1].offset, efi.offset);
  EXPECT_EQ(t.entries[1].mbrType, 0x1B);
  EXPECT_EQ(Entry(0), first);
  EXPECT_EQ(t.mbrSignature, 0x12345678u);
  ExpectUntouched();

  t = sim::ResizePartition(image_, 2, 216 * kMiB, 40 * kMiB);
  EXPECT_EQ(t.entries[1].offset, 216 * kMiB);
  EXPECT_EQ(t.entries[1].length, 40 * kMiB);
  EXPECT_EQ(Entry(0), first);
  ExpectUntouched();

  t = sim::DeletePartition(image_, 1);
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].number, 2);
  ExpectUntouched();
}

// The three places fail for different reasons: 100 MiB lies inside the data partition, 250 + 10
// MiB passes the 256 MiB end, and offset 0 covers the sector that holds the table. Growing
// partition 1 to 300 MiB also passes the end.
TEST_F(PartitionEdit, RefusesPlacesThatOverlapOrLeaveTheDisk) {
  sim::PartitionEntry e;
  e.mbrType = 0x0B;
  for (auto [offset, length] : {std::pair{100 * kMiB, 10 * kMiB}, std::pair{250 * kMiB, 10 * kMiB},
                                std::pair{uint64_t{0}, kMiB}}) {
    e.offset = offset;
    e.length = length;
    EXPECT_THROW(sim::AddPartition(image_, e), std::runtime_error) << offset;
  }
  EXPECT_THROW(sim::ResizePartition(image_, 1, 16 * kMiB, 300 * kMiB), std::runtime_error);
  EXPECT_THROW(sim::DeletePartition(image_, 3), std::runtime_error);
  EXPECT_EQ(sim::ReadPartitionTable(image_).entries.size(), 1u);
  ExpectUntouched();
}

TEST_F(PartitionEdit, MakingAnEntryFirstMovesItsBytesUnchanged) {
  sim::PartitionEntry efi;
  efi.offset = 220 * kMiB;
  efi.length = 36 * kMiB;
  efi.mbrType = 0x0B;
  // Number 3 puts the entry in slot 2, leaving slot 1 empty.
  efi.number = 3;  // a gap in slot 2, as after a deletion
  sim::AddPartition(image_, efi);
  const std::string data = Entry(0), second = Entry(2);
  // The entry moves to slot 0 byte for byte, the data entry moves to slot 1 keeping its active
  // flag, and slot 2 is zeroed.
  auto t = sim::MakeFirstMbrEntry(image_, 3);
  EXPECT_EQ(Entry(0), second);
  EXPECT_EQ(Entry(1), data);
  EXPECT_EQ(Entry(2), std::string(16, '\0'));
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0].offset, 220 * kMiB);
  EXPECT_TRUE(t.entries[1].active);
  ExpectUntouched();
}

// With the data partition at 16 to 216 MiB, free space begins at 1 MiB rather than 0, giving 1 to
// 16 MiB and 216 to 256 MiB.
TEST_F(PartitionEdit, FreeExtentsAreAlignedAndSkipSlivers) {
  auto t = sim::ReadPartitionTable(image_);
  auto free = sim::FreeExtents(t, 256 * kMiB);
  ASSERT_EQ(free.size(), 2u);
  EXPECT_EQ(free[0].offset, kMiB);
  EXPECT_EQ(free[0].length, 15 * kMiB);
  EXPECT_EQ(free[1].offset, 216 * kMiB);
  EXPECT_EQ(free[1].length, 40 * kMiB);
  // A partition ending half a grain before the next one leaves no stretch.
  sim::PartitionEntry e;
  e.mbrType = 0x0B;
  e.offset = 216 * kMiB;
  // This partition ends at 255.5 MiB; the half MiB left before the 256 MiB end is less than a
  // grain, so only the first stretch remains.
  e.length = 40 * kMiB - kMiB / 2;
  t = sim::AddPartition(image_, e);
  free = sim::FreeExtents(t, 256 * kMiB);
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].offset, kMiB);
}

}  // namespace
