// The UD area's on-disk format over plain disk images: layout and boot
// record, files, damage detection and repair, archives, hostile images.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "platform/sim/partition_table.h"
#include "platform/sim/ud_area.h"
#include "support/test_machine.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
namespace ud = sim::ud;
using Kind = ud::UdError::Kind;

// Bytes in a mebibyte; a size in MiB times this, divided by 512, gives sectors.
constexpr uint64_t kMiB = 1024 * 1024;

// Reads four bytes at the offset as a little-endian value, building from the highest byte down:
// bytes 01 02 03 04 give 0x04030201.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}
// Writes the low byte first; the string must already hold the four bytes at the offset.
void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}
// Eight-byte form of PutLe32, low byte first.
void PutLe64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Each test gets its own temporary directory holding a 128 MiB image, removed afterwards.
class UdAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("vlm-ud");
    image_ = dir_ / "disk.img";
    MakeImage(128 * kMiB);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  // Recreates the image as an empty file extended to size, so every byte starts as zero and the
  // size is exact.
  void MakeImage(uint64_t size) {
    fs::remove(image_);
    std::ofstream(image_, std::ios::binary).close();
    fs::resize_file(image_, size);
  }
  // Opens the image per call; a short read fails the test but still returns the buffer.
  std::string ReadAt(uint64_t offset, size_t size) {
    std::string out(size, '\0');
    int fd = ::open(image_.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, out.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
    ::close(fd);
    return out;
  }
  void WriteAt(uint64_t offset, const std::string& data) {
    int fd = ::open(image_.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  // Sectors are 512 bytes and LBA 0 is the boot record.
  std::string Sector(uint64_t lba) { return ReadAt(lba * 512, 512); }
  // Rewrites a header sector with a change and a correct checksum, so only
  // the field checks can find the damage.
  void PatchHeader(uint64_t lba, const std::function<void(std::string&)>& change) {
    std::string h = Sector(lba);
    change(h);
    // The header checksum is the CRC of its first 508 bytes, stored little-endian in the last
    // four.
    PutLe32(h, 508, ud::Crc32(h.data(), 508));
    WriteAt(lba * 512, h);
  }
  fs::path File(const std::string& name, const std::string& data) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // The same seed always yields the same bytes, so failures repeat.
  static std::string Random(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }
  // Forced, aligned format with the extended part given in MiB: 32 MiB becomes 65536 sectors.
  ud::FormatOptions Standard(uint64_t extendedMiB) {
    ud::FormatOptions o;
    o.force = true;
    o.align = true;
    o.extendedSectors = extendedMiB * kMiB / 512;
    return o;
  }

  fs::path dir_;
  fs::path image_;
};

TEST_F(UdAreaTest, FormatLaysOutAreaBootRecordAndDataPartition) {
  // Defaults give an 8 MiB primary part at LBA 0 and the extended part right after it, so the data
  // partition starts at 16384 + 65536 = 81920.
  ud::FormatResult r = ud::Format(image_, Standard(32));
  EXPECT_TRUE(r.newDataPartition);
  EXPECT_EQ(r.dataStartLba, 16384u + 65536u);
  EXPECT_EQ(ud::Inspect(image_).state, ud::AreaState::Good);

  ud::Area area = ud::Area::Open(image_, false);
  const auto& l = area.Layout();
  EXPECT_EQ(l.primarySectors, 16384u);
  EXPECT_EQ(l.PrimaryDataSectors(), 16384u - ud::kReservedSectors);
  EXPECT_EQ(l.extendedLba, 16384u);
  EXPECT_EQ(l.extendedSectors, 65536u);
  EXPECT_EQ(l.dataPartitionLba, r.dataStartLba);
  EXPECT_TRUE(area.Files().empty());

  // The boot record carries its marker at offset 3 and the 0x55 0xAA signature at its end; the
  // header sits at sector 1 with an identical copy at sector 2, and sector 3 repeats the boot
  // record.
  std::string mbr = Sector(0);
  EXPECT_EQ(mbr.substr(3, 8), "VLMUDFB1");
  EXPECT_EQ(static_cast<uint8_t>(mbr[510]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(mbr[511]), 0xAA);
  EXPECT_EQ(Sector(1).substr(0, 8), "VLMUDHD1");
  EXPECT_EQ(Sector(1), Sector(2));
  EXPECT_EQ(Sector(3), mbr);

  auto table = sim::ReadPartitionTable(image_);
  ASSERT_EQ(table.style, sim::PartitionTable::Style::Mbr);
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries[0].offset, r.dataStartLba * 512);
  // The new data partition runs to the end of the image, with the FAT32 LBA type, marked active.
  EXPECT_EQ(table.entries[0].offset + table.entries[0].length, 128 * kMiB);
  EXPECT_EQ(table.entries[0].mbrType, 0x0C);
  EXPECT_TRUE(table.entries[0].active);
}

// What the geometry, alignment and file-system options change in the table.
TEST_F(UdAreaTest, OptionsChangeSlotTypeStartAndChs) {
  struct Case {
    const char* what;
    bool zip, chs, align;
    ud::DataFileSystem fs;
    uint64_t extendedSectors;
    int slot;
    uint8_t type;
    uint64_t start;
    uint8_t startChs[3];  // head, sector | cylinder high bits, cylinder low byte
  };
  // Worked hdd aligned case: 17384 rounded up to a multiple of 2048 is 18432; 18432 − 16065 = 2367
  // = 37 × 63 + 36, so head 37, sector 37, cylinder 1.
  const Case cases[] = {
      // 16384+1000 unaligned; 17384 = cylinder 1, head 20, sector 60 of 255x63.
      {"hdd, no alignment", false, false, false, ud::DataFileSystem::Fat32, 1000, 0, 0x0C, 17384, {20, 60, 1}},
      {"hdd aligned", false, false, true, ud::DataFileSystem::Fat32, 1000, 0, 0x0C, 18432, {37, 37, 1}},
      // 64x32: 18432 = cylinder 9, head 0, sector 1.
      {"zip aligned", true, false, true, ud::DataFileSystem::Fat32, 1000, 3, 0x0C, 18432, {0, 1, 9}},
      // Cylinders of 16065 sectors: the area ends at 17384, the partition starts at 32130.
      {"hdd on cylinders", false, true, false, ud::DataFileSystem::Fat32, 1000, 0, 0x0B, 32130, {0, 1, 2}},
      {"fat16", false, false, true, ud::DataFileSystem::Fat16, 1000, 0, 0x0E, 18432, {37, 37, 1}},
      {"ntfs", false, false, true, ud::DataFileSystem::Ntfs, 1000, 0, 0x07, 18432, {37, 37, 1}},
  };
  // Each case reformats the same image with force.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ud::FormatOptions o;
    o.force = true;
    o.zip = c.zip;
    o.chs = c.chs;
    o.align = c.align;
    o.fileSystem = c.fs;
    o.extendedSectors = c.extendedSectors;
    ud::FormatResult r = ud::Format(image_, o);
    EXPECT_EQ(r.tableSlot, c.slot);
    EXPECT_EQ(r.partitionType, c.type);
    EXPECT_EQ(r.dataStartLba, c.start);
    // Entry at 446 + 16 × slot: byte 0 is the active flag, bytes 1 to 3 the start CHS, byte 4 the
    // type, bytes 8 to 11 the start LBA.
    std::string e = Sector(0).substr(446 + 16 * static_cast<size_t>(c.slot), 16);
    EXPECT_EQ(static_cast<uint8_t>(e[0]), 0x80);
    EXPECT_EQ(static_cast<uint8_t>(e[4]), c.type);
    EXPECT_EQ(static_cast<uint8_t>(e[1]), c.startChs[0]);
    EXPECT_EQ(static_cast<uint8_t>(e[2]), c.startChs[1]);
    EXPECT_EQ(static_cast<uint8_t>(e[3]), c.startChs[2]);
    EXPECT_EQ(Le32(e, 8), c.start);
    auto table = sim::ReadPartitionTable(image_);
    ASSERT_EQ(table.entries.size(), 1u);
    // Partition numbers count table slots from 1, so the ZIP layout's slot 3 is partition 4.
    EXPECT_EQ(table.entries[0].number, c.slot + 1);
    EXPECT_EQ(table.entries[0].deviceNumber, 1);
    auto area = ud::Area::Open(image_, false);
    EXPECT_EQ(area.Layout().zip, c.zip);
    // The stored layout keeps the chosen geometry: 64 heads for ZIP, 255 otherwise.
    EXPECT_EQ(area.Layout().heads, c.zip ? 64u : 255u);
  }
}

TEST_F(UdAreaTest, RawFormatLeavesNoArea) {
  // A proper area exists first, so the raw format has to remove it, not just skip making one.
  ud::Format(image_, Standard(8));
  ud::FormatOptions o;
  o.raw = o.force = o.align = true;
  ud::FormatResult r = ud::Format(image_, o);
  // With no area the aligned data partition starts at the first 1 MiB boundary.
  EXPECT_EQ(r.dataStartLba, 2048u);
  EXPECT_EQ(ud::Inspect(image_).state, ud::AreaState::NoArea);
  try {
    ud::Area::Open(image_, false);
    ADD_FAILURE() << "opened an area after a raw format";
  } catch (const ud::UdError& e) {
    EXPECT_EQ(e.kind(), Kind::NoArea);
    // NoArea must not be reported as corruption.
    EXPECT_EQ(std::string(e.what()).find("corrupted"), std::string::npos);
  }
  auto table = sim::ReadPartitionTable(image_);
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries[0].offset, 2048u * 512);
}

TEST_F(UdAreaTest, BadFormatRequestsChangeNothing) {
  ud::Format(image_, Standard(8));
  ud::Area::Open(image_, true).AddBytes("keep.txt", "kept", false);
  // The first 1024 sectors, header and table included, must be byte-identical after every refused
  // format, so each request is checked before anything is written.
  const std::string before = ReadAt(0, 512 * 1024);
  struct Case {
    const char* what;
    ud::FormatOptions options;
    Kind kind;
  };
  std::vector<Case> cases;
  // 200 MiB cannot fit in a 128 MiB image.
  ud::FormatOptions tooBig = Standard(200);
  cases.push_back({"extended part larger than the disk", tooBig, Kind::NoSpace});
  ud::FormatOptions noRoom = Standard(100);  // leaves less than a FAT32 volume needs
  // 128 − 8 − 100 leaves 20 MiB for the data partition.
  cases.push_back({"no room for FAT32", noRoom, Kind::NoSpace});
  ud::FormatOptions smallPrimary = Standard(8);
  // 600 sectors is refused as bad input, not as lack of space.
  smallPrimary.primarySectors = 600;
  cases.push_back({"primary part too small", smallPrimary, Kind::BadInput});
  ud::FormatOptions rawExt = Standard(8);
  rawExt.raw = true;
  cases.push_back({"raw with an extended size", rawExt, Kind::BadInput});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      ud::Format(image_, c.options);
      ADD_FAILURE() << "format succeeded";
    } catch (const ud::UdError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    EXPECT_EQ(ReadAt(0, 512 * 1024), before);
  }
  // The file added before the failed attempts is still readable.
  EXPECT_EQ(ud::Area::Open(image_, false).ReadBytes("keep.txt"), "kept");
}

TEST_F(UdAreaTest, FormatWithoutForceKeepsPartitionsAndFillsTheRoomBeforeThem) {
  // A table made outside the area code: a 48 MiB NTFS-typed partition at 64 MiB and a zero-length
  // entry at 112 MiB.
  sim::PartitionTable t;
  t.style = sim::PartitionTable::Style::Mbr;
  sim::PartitionEntry data;
  data.number = 1;
  data.offset = 64 * kMiB;
  data.length = 48 * kMiB;
  data.mbrType = 0x07;
  sim::PartitionEntry efi = data;
  efi.number = 2;
  efi.offset = 112 * kMiB;
  efi.length = 0;
  efi.mbrType = 0x1B;
  t.entries = {data, efi};
  sim::WritePartitionTable(image_, t);
  const std::string tableBefore = Sector(0).substr(440, 6);

  ud::FormatOptions o;
  o.zip = true;
  o.align = true;
  // Without force the existing partitions stay and no new data partition is made.
  ud::FormatResult r = ud::Format(image_, o);
  EXPECT_FALSE(r.newDataPartition);
  EXPECT_EQ(Sector(0).substr(440, 6), tableBefore);  // disk signature kept
  auto after = sim::ReadPartitionTable(image_);
  ASSERT_EQ(after.entries.size(), 2u);
  EXPECT_EQ(after.entries[0].offset, 64 * kMiB);
  EXPECT_EQ(after.entries[0].mbrType, 0x07);
  EXPECT_EQ(after.entries[1].offset, 112 * kMiB);
  EXPECT_EQ(after.entries[1].mbrType, 0x1B);
  auto area = ud::Area::Open(image_, false);
  // The extended part fills the room between the 8 MiB primary part and the first partition: 56
  // MiB, 114688 sectors.
  EXPECT_EQ(area.Layout().extendedSectors, (64 - 8) * kMiB / 512);
  EXPECT_EQ(area.Layout().dataPartitionLba, 64 * kMiB / 512);
  // CHS fields follow the ZIP geometry: 131072 = cylinder 64 of 64x32.
  std::string e = Sector(0).substr(446, 16);
  EXPECT_EQ(static_cast<uint8_t>(e[1]), 0);
  EXPECT_EQ(static_cast<uint8_t>(e[2]), 1);
  EXPECT_EQ(static_cast<uint8_t>(e[3]), 64);

  // 8 + 60 MiB would run into the partition at 64 MiB, so the format throws.
  ud::FormatOptions tooBig = o;
  tooBig.extendedSectors = 60 * kMiB / 512;
  EXPECT_THROW(ud::Format(image_, tooBig), ud::UdError);
}

TEST_F(UdAreaTest, FilesRoundTripReplaceRemoveAndClear) {
  ud::Format(image_, Standard(16));
  ud::Area area = ud::Area::Open(image_, true);
  const std::string iso = Random(3 * kMiB + 123, 1);
  // Backslashes become slashes; true places the file in the extended part.
  area.Add("IVLM\\10PEx64.iso", File("pe.iso", iso), true);
  area.AddBytes("IVLM/Ver_1.0", "", false);
  area.AddMenu("fb.cfg", File("menu.txt", "title start\n"));

  ud::Area again = ud::Area::Open(image_, false);
  ASSERT_EQ(again.Files().size(), 3u);
  // Lookup ignores case, while the stored name keeps the case it was added with.
  auto pe = again.Find("ivlm/10pex64.ISO");
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->name, "IVLM/10PEx64.iso");
  EXPECT_TRUE(pe->extended);
  EXPECT_GE(pe->startLba, again.Layout().extendedLba);
  EXPECT_EQ(again.ReadBytes("IVLM/10PEx64.iso"), iso);
  EXPECT_EQ(again.ReadBytes("IVLM/Ver_1.0"), "");
  ASSERT_NE(again.Menu(), nullptr);
  EXPECT_EQ(again.Menu()->name, "fb.cfg");
  EXPECT_FALSE(again.Menu()->extended);
  // Only the ISO is in the extended part, so its sectors are all that is used there.
  EXPECT_EQ(again.FreeSectors(true), again.Layout().extendedSectors - pe->Sectors());
  again.Export("IVLM/10PEx64.iso", dir_ / "out.iso");
  std::ifstream in(dir_ / "out.iso", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), iso);

  // Replacing keeps one entry; the space of the old data comes back.
  area = ud::Area::Open(image_, true);
  area.AddBytes("ivlm/10pex64.iso", "small", true);
  EXPECT_EQ(area.Files().size(), 3u);
  // Five bytes take one sector, and the rest of the old 3 MiB is free again.
  EXPECT_EQ(area.FreeSectors(true), area.Layout().extendedSectors - 1);
  EXPECT_EQ(area.ReadBytes("IVLM/10PEx64.iso"), "small");
  area.Remove("fb.cfg");
  EXPECT_EQ(area.Menu(), nullptr);
  // A fresh open confirms the removal reached the disk.
  EXPECT_FALSE(ud::Area::Open(image_, false).Find("fb.cfg"));
  try {
    // Removing a name that is gone throws NotFound.
    area.Remove("fb.cfg");
    ADD_FAILURE();
  } catch (const ud::UdError& e) {
    EXPECT_EQ(e.kind(), Kind::NotFound);
  }
  area.Clear();
  EXPECT_TRUE(ud::Area::Open(image_, false).Files().empty());
  // After Clear the whole primary data room is free again.
  EXPECT_EQ(ud::Area::Open(image_, false).FreeSectors(false), area.Layout().PrimaryDataSectors());
}

TEST_F(UdAreaTest, FullPartsAndBadNamesAreRefusedWithoutChange) {
  ud::Format(image_, Standard(1));  // 2048 extended sectors
  ud::Area area = ud::Area::Open(image_, true);
  // 600 KiB is 1200 sectors; a second such file would need 2400 of the 2048.
  area.AddBytes("a", std::string(600 * 1024, 'a'), true);
  const std::string tableBefore = ReadAt(0, 512 * 512);
  try {
    area.AddBytes("b", std::string(600 * 1024, 'b'), true);
    ADD_FAILURE();
  } catch (const ud::UdError& e) {
    EXPECT_EQ(e.kind(), Kind::NoSpace);
  }
  // Replacing the only file may reuse its room.
  area.AddBytes("A", std::string(900 * 1024, 'c'), true);
  // "A" replaced "a" because names match without case; 900 KiB is 1800 sectors, which fits only by
  // counting the 1200 the old data frees.
  EXPECT_EQ(area.ReadBytes("a"), std::string(900 * 1024, 'c'));
  // Empty, root-only, empty component, trailing slash, colon and control character are all
  // refused.
  for (const char* bad : {"", "/", "dir//x", "dir/", "a:b", "a\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(area.AddBytes(bad, "x", false), ud::UdError);
  }
  // The name limit sits between 99 and 100 characters.
  EXPECT_THROW(area.AddBytes(std::string(100, 'n'), "x", false), ud::UdError);
  EXPECT_NO_THROW(area.AddBytes(std::string(99, 'n'), "x", false));
  // A menu file holding a NUL byte is refused.
  EXPECT_THROW(area.AddMenu("fb.cfg", File("bin.cfg", std::string("a\0b", 3))), ud::UdError);
  // A source file that does not exist throws.
  EXPECT_THROW(area.Add("x", dir_ / "missing", false), ud::UdError);
}

TEST_F(UdAreaTest, DamageIsDetectedAndRestoreRepairsBootRecordAndHeader) {
  ud::Format(image_, Standard(8));
  ud::Area::Open(image_, true).AddBytes("IVLM/x.bin", "payload", true);
  // The partition tools may change the table: that is no damage.
  std::string mbr = Sector(0);
  // Entry 0's sector count (bytes 12 to 15) is shrunk and entry 1 is filled in as a 0x1B partition
  // at 200000 of 1000 sectors; the area checks must ignore the table.
  PutLe32(mbr, 446 + 12, 200000 - 32768);
  mbr[446 + 16 + 4] = 0x1B;
  PutLe32(mbr, 446 + 16 + 8, 200000);
  PutLe32(mbr, 446 + 16 + 12, 1000);
  WriteAt(0, mbr);
  EXPECT_EQ(ud::Inspect(image_).state, ud::AreaState::Good);

  struct Case {
    const char* what;
    uint64_t offset;
    std::string bytes;
  };
  const Case cases[] = {
      {"boot code byte", 0x70, "\x90"},
      {"boot marker", 3, "XXXXXXXX"},
      {"boot signature", 510, std::string(2, '\0')},
      {"header", 512 + 20, "\x01"},
      {"header copy", 1024 + 40, "\x07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One case is damaged at a time; Restore repairs it before the next.
    const std::string saved = ReadAt(c.offset, c.bytes.size());
    WriteAt(c.offset, c.bytes);
    EXPECT_EQ(ud::Inspect(image_).state, ud::AreaState::Corrupted);
    try {
      ud::Area::Open(image_, false);
      ADD_FAILURE();
    } catch (const ud::UdError& e) {
      EXPECT_EQ(e.kind(), Kind::Corrupted);
      // Damage to boot code, marker, signature or either header copy all reports this same
      // message.
      EXPECT_NE(std::string(e.what()).find("fb mbr corrupted"), std::string::npos);
    }
    // Restore rewrites boot record and headers while the stored file stays readable.
    ud::Restore(image_);
    EXPECT_EQ(ud::Inspect(image_).state, ud::AreaState::Good);
    EXPECT_EQ(ud::Area::Open(image_, false).ReadBytes("IVLM/x.bin"), "payload");
    // The table as the tools left it survives (from the copy when the
    // signature itself was lost: restores keep the copy up to date).
    auto table = sim::ReadPartitionTable(image_);
    ASSERT_EQ(table.entries.size(), 2u);
    EXPECT_EQ(table.entries[1].mbrType, 0x1B);
  }
}

TEST_F(UdAreaTest, DamagedTableAndDataAreReportedAndClearRecovers) {
  ud::Format(image_, Standard(8));
  ud::Area::Open(image_, true).AddBytes("IVLM/x.bin", std::string(5000, 'x'), true);
  // Copied out of the temporary Area that Find was called on.
  auto f = *ud::Area::Open(image_, false).Find("IVLM/x.bin");
  // One byte inside the file's data is changed; the area itself still opens.
  WriteAt(f.startLba * 512 + 10, "y");
  try {
    ud::Area::Open(image_, false).Export("IVLM/x.bin", dir_ / "x.bin");
    ADD_FAILURE();
  } catch (const ud::UdError& e) {
    // Export checks the data and refuses it rather than writing changed bytes out.
    EXPECT_NE(std::string(e.what()).find("file data corrupted"), std::string::npos);
  }

  // One byte in the file table marks only the table as damaged.
  WriteAt(ud::kTableLba * 512 + 40, "Z");
  EXPECT_EQ(ud::Inspect(image_).state, ud::AreaState::TableCorrupted);
  // A normal writable open refuses the damaged table.
  EXPECT_THROW(ud::Area::Open(image_, true), ud::UdError);
  // The third argument opens with the layout alone, still read from the intact header: 8 MiB is
  // 16384 sectors.
  auto layoutOnly = ud::Area::Open(image_, false, true);
  EXPECT_EQ(layoutOnly.Layout().extendedSectors, 16384u);
  // Clearing through a writable layout-only open writes a fresh empty table, and the area is good
  // again.
  ud::Area::Open(image_, true, true).Clear();
  EXPECT_EQ(ud::Inspect(image_).state, ud::AreaState::Good);
}

TEST_F(UdAreaTest, RestoreNeedsAnArea) {
  try {
    // A blank image has no area to restore.
    ud::Restore(image_);
    ADD_FAILURE();
  } catch (const ud::UdError& e) {
    EXPECT_EQ(e.kind(), Kind::NoArea);
  }
  ud::Format(image_, Standard(8));
  // Zeroing both header sectors leaves nothing to restore from; the result is Corrupted, not
  // NoArea.
  WriteAt(512, std::string(1024, '\0'));  // header and copy
  try {
    ud::Restore(image_);
    ADD_FAILURE();
  } catch (const ud::UdError& e) {
    EXPECT_EQ(e.kind(), Kind::Corrupted);
  }
}

// Header fields with a valid checksum that point outside the disk, and file
// table entries that do, are refused instead of followed.
TEST_F(UdAreaTest, HostileFieldsAreRefused) {
  ud::Format(image_, Standard(8));
  // 262144 sectors in the 128 MiB image.
  const uint64_t sectors = 128 * kMiB / 512;
  struct HeaderCase {
    const char* what;
    size_t at;
    uint64_t value;
  };
  // Header offsets as the labels name them: 24 primary size, 48 extended size, 56 table LBA, 76
  // heads (32-bit), 84 data partition LBA.
  const HeaderCase headers[] = {
      {"extended beyond the disk", 48, sectors},
      {"extended size wraps", 48, ~0ull},
      {"primary beyond the disk", 24, sectors * 2},
      {"table elsewhere", 56, 9},
      {"data partition inside the area", 84, 100},
      {"no heads", 76, 0},
  };
  const std::string good1 = Sector(1), good2 = Sector(2);
  for (const auto& c : headers) {
    SCOPED_TRACE(c.what);
    // Both copies carry the same bad field, so the second cannot stand in for the first.
    for (uint64_t lba : {1, 2}) PatchHeader(lba, [&](std::string& h) {
      if (c.at == 76) PutLe32(h, c.at, static_cast<uint32_t>(c.value));
      else PutLe64(h, c.at, c.value);
    });
    EXPECT_EQ(ud::Inspect(image_).state, ud::AreaState::Corrupted);
    // The saved headers go back before the next case.
    WriteAt(512, good1);
    WriteAt(1024, good2);
  }

  struct EntryCase {
    const char* what;
    size_t at;
    uint64_t value;
  };
  ud::Area::Open(image_, true).AddBytes("f", "data", true);
  // Offsets in the first table entry: 0 flags (32-bit), 8 start LBA, 16 size.
  const EntryCase entries[] = {
      {"start beyond the part", 8, sectors + 5},
      {"size beyond the part", 16, 1ull << 40},
      {"size wraps", 16, ~0ull},
      {"extended file in the primary part", 8, 600},
      {"unknown flags", 0, 0x11},
  };
  // The unchanged table is kept so each case damages one field of a clean copy.
  const std::string table = ReadAt(ud::kTableLba * 512, ud::kTableSectors * 512);
  for (const auto& c : entries) {
    SCOPED_TRACE(c.what);
    std::string t = table;
    if (c.at == 0) PutLe32(t, c.at, static_cast<uint32_t>(c.value));
    else PutLe64(t, c.at, c.value);
    WriteAt(ud::kTableLba * 512, t);
    // Offset 72 of each header holds the CRC of the whole table; updating it leaves only the range
    // checks to find the bad entry.
    for (uint64_t lba : {1, 2}) PatchHeader(lba, [&](std::string& h) { PutLe32(h, 72, ud::Crc32(t.data(), t.size())); });
    EXPECT_EQ(ud::Inspect(image_).state, ud::AreaState::TableCorrupted);
  }
}

// Random damage in the first sectors (with checksums made to match half of
// the time) never crashes and never yields an area that reads outside.
TEST_F(UdAreaTest, RandomDamageStaysInsideTheImage) {
  MakeImage(64 * kMiB);
  ud::Format(image_, Standard(4));
  ud::Area::Open(image_, true).AddBytes("f", "data", true);
  // Everything from the boot record through the first two sectors of the file table.
  const std::string pristine = ReadAt(0, (ud::kTableLba + 2) * 512);
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string head = pristine;
    // Four random bytes get random values; the same position may be hit twice.
    for (int k = 0; k < 4; ++k) head[rng() % head.size()] = static_cast<char>(rng());
    // On odd rounds the checksums are recomputed so damage passes them: table CRC at header offset
    // 72 over the table (first two sectors from head, the rest from disk), header CRC at 508, and
    // a CRC of the boot record's first 436 bytes stored at 436.
    if (round % 2) {
      std::string tail = ReadAt((ud::kTableLba + 2) * 512, (ud::kTableSectors - 2) * 512);
      std::string t = head.substr(ud::kTableLba * 512) + tail;
      for (size_t h : {512u, 1024u}) {
        PutLe32(head, h + 72, ud::Crc32(t.data(), t.size()));
        PutLe32(head, h + 508, ud::Crc32(head.data() + h, 508));
      }
      PutLe32(head, 436, ud::Crc32(head.data(), 436));
    }
    WriteAt(0, head);
    ud::Inspection ins;
    // Inspect must answer for any damage without throwing.
    ASSERT_NO_THROW(ins = ud::Inspect(image_));
    if (ins.state == ud::AreaState::Good) {
      auto area = ud::Area::Open(image_, false);
      for (const auto& f : area.Files()) {
        // A good verdict has to guarantee each file lies inside the area.
        EXPECT_LE(f.startLba + f.Sectors(), area.Layout().AreaEnd());
        try {
          area.ReadBytes(f.name);
        } catch (const ud::UdError& e) {
          // A read may still fail, but only as a table problem.
          EXPECT_EQ(e.kind(), Kind::TableCorrupted) << e.what();
        }
      }
    }
    // The clean bytes go back so damage does not pile up over rounds.
    WriteAt(0, pristine);
  }
}

TEST_F(UdAreaTest, ArchivesCarryFilesAndDamagedOnesChangeNothing) {
  ud::Format(image_, Standard(8));
  ud::Area area = ud::Area::Open(image_, true);
  const std::string big = Random(2 * kMiB + 7, 3);
  area.AddBytes("IVLM/pe.iso", big, true);
  area.AddMenu("fb.cfg", File("m.txt", "menu"));
  area.AddBytes("IVLM/Ver_2", "v", false);
  // Files of both parts and the menu go into one archive; the area is then emptied and refilled
  // from it.
  area.SaveArchive(dir_ / "ud.fba");
  area.Clear();
  EXPECT_EQ(area.LoadArchive(dir_ / "ud.fba"), 3);
  ud::Area loaded = ud::Area::Open(image_, false);
  EXPECT_EQ(loaded.ReadBytes("IVLM/pe.iso"), big);
  ASSERT_NE(loaded.Menu(), nullptr);
  EXPECT_EQ(loaded.Menu()->name, "fb.cfg");
  // The primary or extended placement survives the round trip.
  EXPECT_FALSE(loaded.Find("IVLM/Ver_2")->extended);

  std::ifstream in(dir_ / "ud.fba", std::ios::binary);
  const std::string archive(std::istreambuf_iterator<char>(in), {});
  area.Clear();
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string badData = archive;
  // Flips the lowest bit of the last byte, inside file data.
  badData[archive.size() - 1] ^= 1;
  // Changed fields get matching checksums, so the size checks must catch them.
  std::string badCount = archive;
  // The 32-bit count at offset 8 is raised to 4 and the checksum at 12, over the first 12 bytes,
  // recomputed.
  PutLe32(badCount, 8, 4);
  PutLe32(badCount, 12, ud::Crc32(badCount.data(), 12));
  std::string bigSize = archive;
  PutLe64(bigSize, 16 + 8, 1ull << 50);
  // The entry checksum at 16 + 20 is rebuilt by running Crc32 over the entry's first 20 bytes,
  // then continuing over the bytes from offset 40 whose count is the 32-bit value at offset 20.
  PutLe32(bigSize, 16 + 20, ud::Crc32(bigSize.data() + 40, Le32(bigSize, 20), ud::Crc32(bigSize.data() + 16, 20)));
  const Case cases[] = {
      {"truncated", archive.substr(0, archive.size() / 2)},
      {"data changed", badData},
      {"count changed", badCount},
      {"size past the end", bigSize},
      {"not an archive", "hello"},
  };
  // Every bad archive throws and leaves the emptied area empty, so loading checks before writing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path p = File("bad.fba", c.bytes);
    EXPECT_THROW(area.LoadArchive(p), ud::UdError);
    EXPECT_TRUE(ud::Area::Open(image_, false).Files().empty());
  }
}

TEST(UdAreaNames, SizesAndNames) {
  struct SizeCase {
    const char* text;
    uint64_t sectors;
  };
  // Suffix k, M or G scales by KiB, MiB or GiB in 512-byte sectors; no suffix or s means sectors:
  // 8M is 8 × 2048 = 16384.
  for (const auto& c : {SizeCase{"8M", 16384}, SizeCase{"2048M", 4194304}, SizeCase{"512k", 1024},
                        SizeCase{"1G", 2097152}, SizeCase{"100", 100}, SizeCase{"7s", 7}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ud::ParseSectors(c.text), c.sectors);
  }
  // Empty, no digits, unknown suffix, sign, fraction and a count whose sector total would overflow
  // are all refused.
  for (const char* bad : {"", "M", "8X", "-1M", "1.5M", "99999999999999999G"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ud::ParseSectors(bad), ud::UdError);
  }
  // Backslashes become slashes and case is kept.
  EXPECT_EQ(ud::NormalizeName("\\IVLM\\IVLM\\GRUB\\MENU.LST"), "IVLM/IVLM/GRUB/MENU.LST");
  // The standard CRC-32 check value for the nine digits.
  EXPECT_EQ(ud::Crc32("123456789", 9), 0xCBF43926u);
}

}  // namespace
}  // namespace vlm
