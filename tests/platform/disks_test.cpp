// Physical drives and volumes opened as devices: the partition tables in the
// images, the control codes answered as the disk drivers answer them, the
// sector I/O and the sharing rules.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/errors.h"
#include "platform/ioctl.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/disk_layout.h"
#include "support/test_disks.h"
#include "support/test_machine.h"

namespace vlm {
namespace {

using namespace platform;
using sim::PartitionTable;
using test::kMiB;

// Access and share masks used throughout: read plus write access, and sharing that admits other
// readers and writers.
constexpr uint32_t kReadWrite = kGenericRead | kGenericWrite;
constexpr uint32_t kShareReadWrite = kFileShareRead | kFileShareWrite;

// Builds a physical drive path, for example \\.\PhysicalDrive2 for n = 2.
std::string DrivePath(int n) { return "\\\\.\\PhysicalDrive" + std::to_string(n); }

// Reads the extended drive layout the way the partition map does: room for
// two entries first, one more after each "insufficient buffer".
std::vector<uint8_t> ReadLayout(IHandle& h, int* attempts = nullptr) {
  // Starting at two entries, a four-partition disk fails twice and succeeds on the third attempt.
  uint32_t entries = 2;
  for (int i = 1; i < 200; ++i) {
    std::vector<uint8_t> buf(DriveLayoutSize(entries));
    uint32_t returned = 0;
    if (h.DeviceIoControl(kIoctlDiskGetDriveLayoutEx, nullptr, 0, buf.data(), static_cast<uint32_t>(buf.size()),
                          returned)) {
      if (attempts) *attempts = i;
      // The buffer is trimmed to the size the call reports, so callers can compare it with
      // DriveLayoutSize.
      buf.resize(returned);
      return buf;
    }
    // Any error other than a too-small buffer ends the search with an empty result.
    if (LastError() != kErrorInsufficientBuffer) return {};
    ++entries;
  }
  return {};
}

// Entries follow the fixed-size header back to back. Copying one out avoids reading the byte
// buffer through an unaligned pointer.
PartitionInformationEx EntryAt(const std::vector<uint8_t>& layout, size_t i) {
  PartitionInformationEx p;
  std::memcpy(&p, layout.data() + kDriveLayoutHeaderSize + i * sizeof(PartitionInformationEx), sizeof p);
  return p;
}

// The name is a fixed char16_t array that ends at its first zero, or at its full length if it has
// none.
std::u16string GptName(const PartitionInformationEx& p) {
  std::u16string s;
  for (char16_t c : p.gpt.name) {
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

// The helper writes a four-partition GPT table on a 256 MiB image: EFI system, reserved, a basic
// data partition of 80 MiB at 117 MiB, and a last basic data partition.
TEST(PartitionTableTest, GptTableIsWrittenAndReadBack) {
  test::TestMachine tm;
  auto& m = tm.Get();
  int n = test::AddGptSystemDisk(m);
  PartitionTable t = sim::ReadPartitionTable(m.DiskImage(n));
  ASSERT_EQ(t.style, PartitionTable::Style::Gpt);
  ASSERT_EQ(t.entries.size(), 4u);
  EXPECT_EQ(t.entries[0].typeGuid, sim::kEfiSystemType);
  EXPECT_EQ(t.entries[1].typeGuid, sim::kMicrosoftReservedType);
  EXPECT_EQ(t.entries[2].offset, 117 * kMiB);
  EXPECT_EQ(t.entries[2].length, 80 * kMiB);
  EXPECT_EQ(t.entries[2].name, "Basic data partition");
  // Length 0 runs to the last usable sector, before the backup table.
  EXPECT_EQ(t.entries[3].offset + t.entries[3].length, 256 * kMiB - 33 * 512);
  // The disk GUID is text in braces: 36 characters plus two.
  EXPECT_EQ(t.diskGuid.size(), 38u);
  EXPECT_NE(t.entries[2].partitionGuid, t.entries[3].partitionGuid);
  // Another disk gets its own disk GUID; a given one is kept.
  int other = test::AddGptSystemDisk(m);
  EXPECT_NE(sim::ReadPartitionTable(m.DiskImage(other)).diskGuid, t.diskGuid);
  PartitionTable fixed;
  fixed.style = PartitionTable::Style::Gpt;
  fixed.diskGuid = "{0B6D4E5A-1C2D-4E3F-8A9B-0C1D2E3F4A5B}";
  fixed.entries = {test::GptPartition(1, 0, 10 * kMiB, sim::kBasicDataType, "x")};
  // WritePartitionTable returns the table as it now reads from the image, so a given disk GUID
  // must come back unchanged.
  PartitionTable back = sim::WritePartitionTable(m.DiskImage(other), fixed);
  EXPECT_EQ(back.diskGuid, fixed.diskGuid);
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].offset, 1 * kMiB);  // 1 MiB aligned when no offset is given
}

// The helper's disk holds an active primary partition, an extended container, and two logical
// drives numbered 5 and 6 at 42 and 73 MiB.
TEST(PartitionTableTest, MbrTableWithLogicalDrives) {
  test::TestMachine tm;
  auto& m = tm.Get();
  int n = test::AddMbrDiskWithLogicals(m);
  PartitionTable t = sim::ReadPartitionTable(m.DiskImage(n));
  ASSERT_EQ(t.style, PartitionTable::Style::Mbr);
  ASSERT_EQ(t.entries.size(), 4u);
  EXPECT_NE(t.mbrSignature, 0u);
  EXPECT_TRUE(t.entries[0].active);
  EXPECT_EQ(t.entries[0].mbrType, 0x07);
  EXPECT_TRUE(t.entries[1].extendedContainer);
  EXPECT_EQ(t.entries[2].number, 5);
  EXPECT_EQ(t.entries[2].offset, 42 * kMiB);
  EXPECT_EQ(t.entries[3].number, 6);
  EXPECT_EQ(t.entries[3].mbrType, 0x0C);
  EXPECT_EQ(t.entries[3].offset, 73 * kMiB);
  // sfdisk reads the same table from the image.
  auto r = test::RunHostTool({"sfdisk", "--json", m.DiskImage(n).string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto j = nlohmann::json::parse(r.output);
  auto parts = j["partitiontable"]["partitions"];
  ASSERT_EQ(parts.size(), 4u);
  // sfdisk reports starts in 512-byte sectors, so 42 MiB is 42 * 2048, and it writes types as hex
  // without a prefix, so 0x0C reads "c".
  EXPECT_EQ(parts[2]["start"], 42 * 2048);
  EXPECT_EQ(parts[3]["type"], "c");
}

TEST(PartitionTableTest, BadEntriesAreRefusedAndTheImageIsKept) {
  test::TestMachine tm;
  auto& m = tm.Get();
  int n = test::AddMbrDiskWithLogicals(m);
  PartitionTable before = sim::ReadPartitionTable(m.DiskImage(n));
  PartitionTable bad;
  bad.style = PartitionTable::Style::Mbr;
  // An offset of 1 MiB + 100 bytes is not a multiple of the 512-byte sector and is refused.
  bad.entries = {test::MbrPartition(1, 1 * kMiB + 100, 10 * kMiB, 0x0C)};
  EXPECT_THROW(sim::WritePartitionTable(m.DiskImage(n), bad), std::runtime_error);
  // Two 10 MiB partitions starting at 1 and 5 MiB share the range from 5 to 11 MiB.
  bad.entries = {test::MbrPartition(1, 1 * kMiB, 10 * kMiB, 0x0C), test::MbrPartition(2, 5 * kMiB, 10 * kMiB, 0x0C)};
  EXPECT_THROW(sim::WritePartitionTable(m.DiskImage(n), bad), std::runtime_error);  // overlap
  // After both throws, the image still holds the original table with its signature.
  PartitionTable after = sim::ReadPartitionTable(m.DiskImage(n));
  ASSERT_EQ(after.entries.size(), before.entries.size());
  EXPECT_EQ(after.mbrSignature, before.mbrSignature);
}

TEST(DriveLayoutTest, GptLayoutAsThePartitionMapReadsIt) {
  test::TestMachine tm;
  auto& m = tm.Get();
  int n = test::AddGptSystemDisk(m);
  // The drive is opened with no access rights, which is enough for the layout query.
  auto h = sim::OpenDevice(m, DrivePath(n), 0, kShareReadWrite);
  ASSERT_TRUE(h) << LastError();
  int attempts = 0;
  auto layout = ReadLayout(*h, &attempts);
  ASSERT_EQ(layout.size(), DriveLayoutSize(4));
  EXPECT_EQ(attempts, 3);  // 2 entries, 3 entries, then 4 fit
  DriveLayoutInformationEx head;
  std::memcpy(&head, layout.data(), kDriveLayoutHeaderSize);
  EXPECT_EQ(head.partitionStyle, kPartitionStyleGpt);
  EXPECT_EQ(head.partitionCount, 4u);
  PartitionTable t = sim::ReadPartitionTable(m.DiskImage(n));
  EXPECT_EQ(head.gpt.diskId.ToString(), t.diskGuid);
  // The first usable byte follows the 34 sectors at the front of the disk.
  EXPECT_EQ(head.gpt.startingUsableOffset, 34 * 512);
  // 256 MiB less 34 sectors at the front and 33 at the back, where the backup table sits, leaves
  // 256 MiB - 67 * 512.
  EXPECT_EQ(head.gpt.usableLength, static_cast<int64_t>(256 * kMiB - 67 * 512));
  EXPECT_EQ(head.gpt.maxPartitionCount, 128u);
  const char* types[] = {sim::kEfiSystemType, sim::kMicrosoftReservedType, sim::kBasicDataType, sim::kBasicDataType};
  for (size_t i = 0; i < 4; ++i) {
    auto p = EntryAt(layout, i);
    EXPECT_EQ(p.partitionStyle, kPartitionStyleGpt);
    // Layout numbers run 1 to 4 and include the reserved partition.
    EXPECT_EQ(p.partitionNumber, i + 1);
    EXPECT_EQ(p.startingOffset, static_cast<int64_t>(t.entries[i].offset));
    EXPECT_EQ(p.partitionLength, static_cast<int64_t>(t.entries[i].length));
    EXPECT_EQ(p.gpt.partitionType.ToString(), types[i]);
    EXPECT_EQ(p.gpt.partitionId.ToString(), t.entries[i].partitionGuid);
  }
  EXPECT_EQ(GptName(EntryAt(layout, 0)), u"EFI system partition");
  EXPECT_EQ(GptName(EntryAt(layout, 3)), u"Data");

  // The old partition query knows no GPT partitions.
  auto vol = sim::OpenDevice(m, "\\\\.\\HarddiskVolume2", kGenericRead, kShareReadWrite);
  ASSERT_TRUE(vol);
  PartitionInformation old;
  uint32_t returned = 0;
  // Volume 2 is the GPT basic data partition at 117 MiB, so the old query fails with invalid
  // function while the extended one succeeds.
  EXPECT_FALSE(vol->DeviceIoControl(kIoctlDiskGetPartitionInfo, nullptr, 0, &old, sizeof old, returned));
  EXPECT_EQ(LastError(), kErrorInvalidFunction);
  PartitionInformationEx ex;
  ASSERT_TRUE(vol->DeviceIoControl(kIoctlDiskGetPartitionInfoEx, nullptr, 0, &ex, sizeof ex, returned));
  EXPECT_EQ(returned, sizeof ex);
  EXPECT_EQ(ex.partitionNumber, 3u);  // volume 2 skips the reserved partition
  EXPECT_EQ(ex.startingOffset, static_cast<int64_t>(117 * kMiB));
}

TEST(DriveLayoutTest, MbrLayoutWithExtendedPartition) {
  test::TestMachine tm;
  auto& m = tm.Get();
  int n = test::AddMbrDiskWithLogicals(m);
  auto h = sim::OpenDevice(m, DrivePath(n), 0, kShareReadWrite);
  ASSERT_TRUE(h);
  auto layout = ReadLayout(*h);
  DriveLayoutInformationEx head;
  ASSERT_GE(layout.size(), kDriveLayoutHeaderSize);
  std::memcpy(&head, layout.data(), kDriveLayoutHeaderSize);
  EXPECT_EQ(head.partitionStyle, kPartitionStyleMbr);
  EXPECT_EQ(head.partitionCount, 12u);  // four primary slots, four per logical drive
  EXPECT_EQ(head.mbr.signature, sim::ReadPartitionTable(m.DiskImage(n)).mbrSignature);
  auto primary = EntryAt(layout, 0);
  EXPECT_EQ(primary.mbr.partitionType, 0x07);
  EXPECT_TRUE(primary.mbr.bootIndicator);
  EXPECT_TRUE(primary.mbr.recognizedPartition);
  // The primary starts at 1 MiB, so its hidden sectors are 1 MiB / 512 = 2048.
  EXPECT_EQ(primary.mbr.hiddenSectors, 2048u);
  auto container = EntryAt(layout, 1);
  EXPECT_EQ(container.mbr.partitionType, 0x0F);
  // The extended container carries partition number 0 and is not recognised as a volume.
  EXPECT_EQ(container.partitionNumber, 0u);
  EXPECT_FALSE(container.mbr.recognizedPartition);
  // Slot 2 of the primary group is empty, with length 0.
  EXPECT_EQ(EntryAt(layout, 2).partitionLength, 0);
  // Each logical drive fills a group of four starting at index 4: its own entry first, then the
  // link to the next boot record.
  auto logical = EntryAt(layout, 4);
  EXPECT_EQ(logical.partitionNumber, 5u);
  EXPECT_EQ(logical.startingOffset, static_cast<int64_t>(42 * kMiB));
  // Hidden sectors of a logical drive count from its own boot record.
  EXPECT_LT(logical.mbr.hiddenSectors, 42u * 2048);
  EXPECT_GT(logical.mbr.hiddenSectors, 0u);
  // The link points at the next logical drive's boot record, which lies between the two logical
  // drives' starts.
  auto link = EntryAt(layout, 5);
  EXPECT_EQ(link.mbr.partitionType, 0x05);
  EXPECT_LT(link.startingOffset, static_cast<int64_t>(73 * kMiB));
  EXPECT_GT(link.startingOffset, static_cast<int64_t>(42 * kMiB));
  // The second group starts at index 8 with logical drive 6.
  EXPECT_EQ(EntryAt(layout, 8).partitionNumber, 6u);
  EXPECT_EQ(EntryAt(layout, 8).mbr.partitionType, 0x0C);

  // The partition map's walk: containers zeroed, sorted by offset, empty ones
  // skipped -> the primary and the two logical drives, not the container.
  std::vector<PartitionInformationEx> all;
  for (size_t i = 0; i < head.partitionCount; ++i) {
    auto p = EntryAt(layout, i);
    // The container (0x0F) and link (0x05) entries get zero offset and length.
    if (p.mbr.partitionType == 0x05 || p.mbr.partitionType == 0x0F) p.startingOffset = p.partitionLength = 0;
    all.push_back(p);
  }
  // The stable sort keeps equal offsets in layout order. The zeroed entries gather at the front
  // and are then dropped by the length check.
  std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.startingOffset < b.startingOffset; });
  std::vector<int64_t> offsets;
  for (auto& p : all)
    if (p.partitionLength) offsets.push_back(p.startingOffset);
  EXPECT_EQ(offsets, (std::vector<int64_t>{int64_t(1 * kMiB), int64_t(42 * kMiB), int64_t(73 * kMiB)}));

  // The old query on a logical drive answers with its own hidden sectors.
  auto vol = sim::OpenDevice(m, "\\\\.\\HarddiskVolume2", kGenericRead, kShareReadWrite);
  ASSERT_TRUE(vol);
  PartitionInformation old;
  uint32_t returned = 0;
  ASSERT_TRUE(vol->DeviceIoControl(kIoctlDiskGetPartitionInfo, nullptr, 0, &old, sizeof old, returned));
  // The old structure is 32 bytes. Volume 2 on this disk is logical drive 5, so its hidden sectors
  // must match the layout's logical entry.
  EXPECT_EQ(returned, 32u);
  EXPECT_EQ(old.partitionNumber, 5u);
  EXPECT_EQ(old.hiddenSectors, logical.mbr.hiddenSectors);
  EXPECT_EQ(old.startingOffset, static_cast<int64_t>(42 * kMiB));
}

TEST(DriveLayoutTest, RawDiskHasAnEmptyLayout) {
  test::TestMachine tm;
  auto& m = tm.Get();
  // A stick added with no partition table written.
  int n = m.AddDisk(test::UsbStickInfo(64 * kMiB));
  auto h = sim::OpenDevice(m, DrivePath(n), 0, kShareReadWrite);
  ASSERT_TRUE(h);
  // The first attempt succeeds, since no entry needs room.
  auto layout = ReadLayout(*h);
  ASSERT_EQ(layout.size(), kDriveLayoutHeaderSize);
  DriveLayoutInformationEx head;
  std::memcpy(&head, layout.data(), kDriveLayoutHeaderSize);
  EXPECT_EQ(head.partitionStyle, kPartitionStyleRaw);
  EXPECT_EQ(head.partitionCount, 0u);
}

// The fixed descriptor plus its four texts, copied out of the reply buffer.
struct Descriptor {
  StorageDeviceDescriptor d;
  std::string vendor, product, revision, serial;
};

// Sends the standard device-property query into a 10000-byte buffer. Each text is read from its
// offset counted from the buffer's start, and an offset of 0 means no text. If the call fails, an
// all-empty Descriptor comes back.
Descriptor QueryDescriptor(IHandle& h) {
  StoragePropertyQuery q{};
  q.propertyId = kStorageDeviceProperty;
  q.queryType = kPropertyStandardQuery;
  std::vector<uint8_t> buf(10000);
  uint32_t returned = 0;
  Descriptor out{};
  if (!h.DeviceIoControl(kIoctlStorageQueryProperty, &q, sizeof q, buf.data(), 10000, returned)) return out;
  std::memcpy(&out.d, buf.data(), sizeof out.d);
  // The reported length must equal the descriptor's own size field, and each text offset checked
  // below must fall inside it.
  EXPECT_EQ(returned, out.d.size);
  auto text = [&](uint32_t off) {
    EXPECT_LT(off, out.d.size);
    return off ? std::string(reinterpret_cast<const char*>(buf.data() + off)) : std::string();
  };
  out.vendor = text(out.d.vendorIdOffset);
  out.product = text(out.d.productIdOffset);
  out.revision = text(out.d.productRevisionOffset);
  out.serial = text(out.d.serialNumberOffset);
  return out;
}

TEST(DeviceQueryTest, DescriptorTextsAndGeometry) {
  test::TestMachine tm;
  auto& m = tm.Get();
  auto sata = test::FixedDiskInfo(64 * kMiB);
  auto stick = test::UsbStickInfo(32 * kMiB);
  stick.vendor.clear();  // no vendor text: offset 0
  int a = m.AddDisk(sata), b = m.AddDisk(stick);

  // The serial expected below is the IDENTIFY serial S3Z9NB0K123456 with each character pair
  // swapped, giving 3S9ZBNK0214365. It is padded with spaces to the 20 characters of ten words.
  auto ha = sim::OpenDevice(m, DrivePath(a), 0, kShareReadWrite);
  ASSERT_TRUE(ha);
  Descriptor da = QueryDescriptor(*ha);
  // The version field holds the descriptor structure's size.
  EXPECT_EQ(da.d.version, sizeof(StorageDeviceDescriptor));
  EXPECT_EQ(da.vendor, "ATA");
  EXPECT_EQ(da.product, "VLM SSD 256");
  EXPECT_EQ(da.revision, "1.0A");
  EXPECT_EQ(da.d.busType, kBusTypeSata);
  EXPECT_FALSE(da.d.removableMedia);
  // An ATA disk hands its serial over in IDENTIFY order: pairs exchanged.
  EXPECT_EQ(da.serial, "3S9ZBNK0214365      ");

  auto hb = sim::OpenDevice(m, DrivePath(b), 0, kShareReadWrite);
  ASSERT_TRUE(hb);
  Descriptor db = QueryDescriptor(*hb);
  // With the vendor cleared, its offset is 0. A USB stick's serial comes back unswapped.
  EXPECT_EQ(db.d.vendorIdOffset, 0u);
  EXPECT_EQ(db.product, "Flash Disk");
  EXPECT_EQ(db.serial, "0123456789AB");
  EXPECT_EQ(db.d.busType, kBusTypeUsb);
  EXPECT_TRUE(db.d.removableMedia);

  // A buffer that holds only the header learns the size needed.
  StoragePropertyQuery q{};
  StorageDescriptorHeader header{};
  uint32_t returned = 0;
  ASSERT_TRUE(hb->DeviceIoControl(kIoctlStorageQueryProperty, &q, sizeof q, &header, sizeof header, returned));
  EXPECT_EQ(header.size, db.d.size);
  // Four bytes cannot hold even the header, so the call fails with insufficient buffer.
  uint8_t tiny[4];
  EXPECT_FALSE(hb->DeviceIoControl(kIoctlStorageQueryProperty, &q, sizeof q, tiny, sizeof tiny, returned));
  EXPECT_EQ(LastError(), kErrorInsufficientBuffer);

  struct {
    IHandle* h;
    uint32_t media;
    int64_t size;
  } cases[] = {{ha.get(), kMediaFixed, int64_t(64 * kMiB)}, {hb.get(), kMediaRemovable, int64_t(32 * kMiB)}};
  // Each disk's geometry reports its media type, 512-byte sectors and total size.
  for (auto& c : cases) {
    std::vector<uint8_t> buf(10000);
    ASSERT_TRUE(c.h->DeviceIoControl(kIoctlDiskGetDriveGeometryEx, nullptr, 0, buf.data(), 10000, returned));
    DiskGeometryEx g;
    std::memcpy(&g, buf.data(), sizeof g);
    EXPECT_EQ(g.geometry.mediaType, c.media);
    EXPECT_EQ(g.geometry.bytesPerSector, 512u);
    EXPECT_EQ(g.diskSize, c.size);
  }
}

// IDENTIFY strings hold two characters per 16-bit word with the first character in the high byte,
// so each word is read high byte first. Trailing space padding is dropped.
std::string AtaString(const uint8_t* id, int firstWord, int words) {
  std::string s;
  for (int w = firstWord; w < firstWord + words; ++w) {
    s.push_back(static_cast<char>(id[w * 2 + 1]));
    s.push_back(static_cast<char>(id[w * 2]));
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(DeviceQueryTest, AtaIdentifyThroughSmart) {
  test::TestMachine tm;
  auto& m = tm.Get();
  int a = m.AddDisk(test::FixedDiskInfo(64 * kMiB));
  int usb = m.AddDisk(test::UsbStickInfo(32 * kMiB));
  // SMART commands are sent on a handle with read and write access.
  auto h = sim::OpenDevice(m, DrivePath(a), kReadWrite, kShareReadWrite);
  ASSERT_TRUE(h);
  GetVersionInParams version{};
  uint32_t returned = 0;
  ASSERT_TRUE(h->DeviceIoControl(kSmartGetVersion, nullptr, 0, &version, sizeof version, returned));
  // The version reply fills 24 bytes, and the map of attached devices is nonzero.
  EXPECT_EQ(returned, 24u);
  EXPECT_NE(version.ideDeviceMap, 0);
  EXPECT_TRUE(version.capabilities & kCapAtaIdCmd);

  SendCmdInParams in{};
  in.bufferSize = kIdentifyBufferSize;
  in.driveRegs.commandReg = kAtaIdentify;
  in.driveRegs.driveHeadReg = 0xA0;
  std::vector<uint8_t> out(kSendCmdOutHeaderSize + kIdentifyBufferSize);
  ASSERT_TRUE(h->DeviceIoControl(kSmartRcvDriveData, &in, sizeof in, out.data(), static_cast<uint32_t>(out.size()),
                                 returned));
  // The reply is the out-header followed by the 512-byte identify block.
  EXPECT_EQ(returned, out.size());
  const uint8_t* id = out.data() + kSendCmdOutHeaderSize;
  // Model text occupies words 27 to 46, serial words 10 to 19, firmware words 23 to 26.
  EXPECT_EQ(AtaString(id, 27, 20), "ATA VLM SSD 256");
  EXPECT_EQ(AtaString(id, 10, 10), "S3Z9NB0K123456");
  EXPECT_EQ(AtaString(id, 23, 4), "1.0A");
  auto word = [&](int w) { return uint64_t{id[w * 2]} | (uint64_t{id[w * 2 + 1]} << 8); };
  // Word 83 bit 10 marks 48-bit addressing. Words 100 to 103 hold the 48-bit sector count, here 64
  // MiB / 512 = 131072.
  EXPECT_TRUE(word(83) & 0x400);
  uint64_t sectors = word(100) | (word(101) << 16) | (word(102) << 32) | (word(103) << 48);
  EXPECT_EQ(sectors * 512, 64 * kMiB);
  // Word 0 with bit 6 set and bit 7 clear marks a fixed device.
  EXPECT_EQ(word(0) & 0xC0, 0x40u);  // fixed
  // Byte 510 holds the signature 0xA5, and byte 511 a checksum chosen so that all 512 bytes sum to
  // zero modulo 256.
  uint8_t sum = 0;
  for (int i = 0; i < 512; ++i) sum = static_cast<uint8_t>(sum + id[i]);
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(id[510], 0xA5);

  // The read needs read and write access; a USB bridge knows no SMART.
  auto readOnly = sim::OpenDevice(m, DrivePath(a), kGenericRead, kShareReadWrite);
  EXPECT_FALSE(readOnly->DeviceIoControl(kSmartRcvDriveData, &in, sizeof in, out.data(),
                                         static_cast<uint32_t>(out.size()), returned));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  auto hu = sim::OpenDevice(m, DrivePath(usb), kReadWrite, kShareReadWrite);
  EXPECT_FALSE(hu->DeviceIoControl(kSmartGetVersion, nullptr, 0, &version, sizeof version, returned));
  EXPECT_EQ(LastError(), kErrorInvalidFunction);
}

TEST(DeviceOpenTest, NamesThatDoNotOpen) {
  test::TestMachine tm;
  auto& m = tm.Get();
  auto unplugged = test::UsbStickInfo(16 * kMiB);
  unplugged.present = false;
  // Drive 0 is the fixed disk and drive 1 the unplugged stick.
  m.AddDisk(test::FixedDiskInfo(16 * kMiB));
  m.AddDisk(unplugged);
  struct {
    const char* path;
    uint32_t error;
  } cases[] = {
      {"\\\\.\\PhysicalDrive1", kErrorFileNotFound},   // not present
      {"\\\\.\\PhysicalDrive7", kErrorFileNotFound},   // no such disk
      {"\\\\.\\PhysicalDriveX", kErrorFileNotFound},
      {"\\\\.\\HarddiskVolume9", kErrorFileNotFound},
      {"\\\\.\\Q:", kErrorFileNotFound},
      {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", kErrorFileNotFound},
      {"PhysicalDrive0", kErrorInvalidName},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(sim::OpenDevice(m, c.path, 0, kShareReadWrite));
    EXPECT_EQ(LastError(), c.error);
  }
  // Drive names compare without regard to case.
  EXPECT_TRUE(sim::OpenDevice(m, "\\\\.\\physicaldrive0", 0, kShareReadWrite));
}

TEST(DeviceOpenTest, HeldDiskRefusesExclusiveOpens) {
  test::TestMachine tm;
  auto& m = tm.Get();
  auto info = test::UsbStickInfo(16 * kMiB);
  info.held = true;
  int n = m.AddDisk(info);
  // A held disk refuses an open that shares nothing but admits a shared one.
  EXPECT_FALSE(sim::OpenDevice(m, DrivePath(n), kGenericRead, 0));
  EXPECT_EQ(LastError(), kErrorSharingViolation);
  EXPECT_TRUE(sim::OpenDevice(m, DrivePath(n), kGenericRead, kShareReadWrite));
  EXPECT_TRUE(sim::OpenDevice(m, DrivePath(n), 0, 0));  // no access rights: no sharing check
}

TEST(DeviceOpenTest, ExclusiveOpensConflictAcrossProcessesAndHandles) {
  test::TestMachine tm;
  auto& m = tm.Get();
  int n = m.AddDisk(test::UsbStickInfo(16 * kMiB));
  {
    // Within one process a second shared open succeeds while an exclusive one is refused. The
    // scope closes the first handle before the fork.
    auto first = sim::OpenDevice(m, DrivePath(n), kGenericRead, kShareReadWrite);
    ASSERT_TRUE(first);
    EXPECT_TRUE(sim::OpenDevice(m, DrivePath(n), kGenericRead, kShareReadWrite));
    EXPECT_FALSE(sim::OpenDevice(m, DrivePath(n), kGenericRead, 0));
    EXPECT_EQ(LastError(), kErrorSharingViolation);
  }
  // The ready pipe carries the child's open result. The release pipe keeps the child holding its
  // handle until the parent has checked.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens with read and write access and shares nothing, so while it lives any other
    // open with access rights is refused.
    auto held = sim::OpenDevice(m, DrivePath(n), kReadWrite, 0);
    char c = held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(sim::OpenDevice(m, DrivePath(n), kGenericRead, 0));
  EXPECT_EQ(LastError(), kErrorSharingViolation);
  // Even a shared open fails, because the child's handle shares nothing.
  EXPECT_FALSE(sim::OpenDevice(m, DrivePath(n), kGenericRead, kShareReadWrite));
  EXPECT_EQ(LastError(), kErrorSharingViolation);
  EXPECT_TRUE(sim::OpenDevice(m, DrivePath(n), 0, kShareReadWrite));  // a query handle still opens
  (void)!write(release[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  // Once the child has exited its handle is gone, and an exclusive open succeeds again.
  EXPECT_TRUE(sim::OpenDevice(m, DrivePath(n), kGenericRead, 0));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST(DeviceIoTest, SectorsRoundTripThroughVolumeAndDisk) {
  test::TestMachine tm;
  auto& m = tm.Get();
  int n = test::AddMbrDiskWithLogicals(m);
  // Volume 3 is the second logical drive (73 MiB).
  auto vol = sim::OpenDevice(m, "\\\\.\\HarddiskVolume3", kReadWrite, kShareReadWrite);
  ASSERT_TRUE(vol) << LastError();
  uint64_t size = 0;
  ASSERT_TRUE(vol->GetSize(size));
  // The second logical drive is 20 MiB long.
  EXPECT_EQ(size, 20 * kMiB);
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  uint64_t pos = 0;
  // Volume offset 4096 maps to disk offset 73 MiB + 4096, where the disk handle must read the same
  // bytes back.
  ASSERT_TRUE(vol->Seek(4096, SeekOrigin::Begin, &pos));
  uint32_t done = 0;
  ASSERT_TRUE(vol->Write(data.data(), 1024, done));
  EXPECT_EQ(done, 1024u);

  auto disk = sim::OpenDevice(m, DrivePath(n), kGenericRead, kShareReadWrite);
  ASSERT_TRUE(disk);
  ASSERT_TRUE(disk->Seek(static_cast<int64_t>(73 * kMiB + 4096), SeekOrigin::Begin, nullptr));
  std::vector<uint8_t> back(1024);
  ASSERT_TRUE(disk->Read(back.data(), 1024, done));
  EXPECT_EQ(back, data);

  // Misaligned position or size, past the end, and writes without access.
  ASSERT_TRUE(vol->Seek(100, SeekOrigin::Begin, nullptr));
  EXPECT_FALSE(vol->Read(back.data(), 512, done));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  ASSERT_TRUE(vol->Seek(0, SeekOrigin::Begin, nullptr));
  // 700 bytes is not a whole number of 512-byte sectors.
  EXPECT_FALSE(vol->Read(back.data(), 700, done));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  ASSERT_TRUE(vol->Seek(-512, SeekOrigin::End, nullptr));
  // A write that would run past the end is refused whole, while the read at the same position
  // returns the 512 bytes left.
  EXPECT_FALSE(vol->Write(data.data(), 1024, done));
  EXPECT_EQ(LastError(), kErrorSectorNotFound);
  ASSERT_TRUE(vol->Read(back.data(), 1024, done));
  EXPECT_EQ(done, 512u);  // reads stop at the end of the volume
  // The disk handle was opened for reading only.
  EXPECT_FALSE(disk->Write(data.data(), 512, done));
  EXPECT_EQ(LastError(), kErrorAccessDenied);

  // The neighbouring partition is untouched.
  ASSERT_TRUE(disk->Seek(static_cast<int64_t>(73 * kMiB - 1024), SeekOrigin::Begin, nullptr));
  ASSERT_TRUE(disk->Read(back.data(), 1024, done));
  // The 1024 bytes just before the volume still read as zeros.
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0; }));
}

TEST(DeviceIoTest, VolumeDevicesAndTheirExtents) {
  test::TestMachine tm;
  auto& m = tm.Get();
  int g = test::AddGptSystemDisk(m);
  int d = test::AddMbrDiskWithLogicals(m);
  auto devices = sim::VolumeDevices(m);
  // The reserved partition and the extended container have no volume.
  ASSERT_EQ(devices.size(), 6u);
  struct {
    int disk;
    uint64_t offset;
    int partition;
  } expected[] = {// Device partition numbers skip the reserved partition and the container.
                  {g, 1 * kMiB, 1}, {g, 117 * kMiB, 2}, {g, 197 * kMiB, 3},
                  {d, 1 * kMiB, 1}, {d, 42 * kMiB, 2}, {d, 73 * kMiB, 3}};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto h = sim::OpenDevice(m, "\\\\.\\HarddiskVolume" + std::to_string(i + 1), 0, kShareReadWrite);
    ASSERT_TRUE(h);
    // Room for one extent is enough for a basic volume.
    VolumeDiskExtents x{};
    uint32_t returned = 0;
    ASSERT_TRUE(h->DeviceIoControl(kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, &x, sizeof x, returned));
    // One extent fills the whole structure, so returned equals its size.
    EXPECT_EQ(returned, sizeof x);
    EXPECT_EQ(x.numberOfDiskExtents, 1u);
    EXPECT_EQ(x.extents[0].diskNumber, static_cast<uint32_t>(expected[i].disk));
    EXPECT_EQ(x.extents[0].startingOffset, static_cast<int64_t>(expected[i].offset));
    StorageDeviceNumber sdn{};
    ASSERT_TRUE(h->DeviceIoControl(kIoctlStorageGetDeviceNumber, nullptr, 0, &sdn, sizeof sdn, returned));
    EXPECT_EQ(sdn.deviceNumber, static_cast<uint32_t>(expected[i].disk));
    EXPECT_EQ(sdn.partitionNumber, static_cast<uint32_t>(expected[i].partition));
  }
  EXPECT_FALSE(sim::OpenDevice(m, "\\\\.\\HarddiskVolume7", 0, kShareReadWrite));
  // A physical drive has no extents; a too small buffer is refused.
  auto disk = sim::OpenDevice(m, DrivePath(g), 0, kShareReadWrite);
  VolumeDiskExtents x{};
  uint32_t returned = 0;
  // A physical drive answers the extents query with invalid function.
  EXPECT_FALSE(disk->DeviceIoControl(kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, &x, sizeof x, returned));
  EXPECT_EQ(LastError(), kErrorInvalidFunction);
  auto vol = sim::OpenDevice(m, "\\\\.\\HarddiskVolume1", 0, kShareReadWrite);
  // Eight bytes cannot hold the structure, so the call fails with insufficient buffer.
  EXPECT_FALSE(vol->DeviceIoControl(kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, &x, 8, returned));
  EXPECT_EQ(LastError(), kErrorInsufficientBuffer);
}

TEST(DeviceIoTest, LockVolumeNeedsSoleUse) {
  test::TestMachine tm;
  auto& m = tm.Get();
  test::AddMbrDiskWithLogicals(m);
  auto a = sim::OpenDevice(m, "\\\\.\\HarddiskVolume1", kReadWrite, kShareReadWrite);
  auto b = sim::OpenDevice(m, "\\\\.\\HarddiskVolume1", kGenericRead, kShareReadWrite);
  ASSERT_TRUE(a && b);
  uint32_t returned = 0;
  // While b holds the volume open, locking fails with access denied.
  EXPECT_FALSE(a->DeviceIoControl(kFsctlLockVolume, nullptr, 0, nullptr, 0, returned));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  b.reset();
  ASSERT_TRUE(a->DeviceIoControl(kFsctlLockVolume, nullptr, 0, nullptr, 0, returned));
  EXPECT_TRUE(a->DeviceIoControl(kFsctlDismountVolume, nullptr, 0, nullptr, 0, returned));
  // While locked and dismounted, new opens of the volume fail; after the unlock they succeed
  // again.
  EXPECT_FALSE(sim::OpenDevice(m, "\\\\.\\HarddiskVolume1", kGenericRead, kShareReadWrite));
  ASSERT_TRUE(a->DeviceIoControl(kFsctlUnlockVolume, nullptr, 0, nullptr, 0, returned));
  EXPECT_TRUE(sim::OpenDevice(m, "\\\\.\\HarddiskVolume1", kGenericRead, kShareReadWrite));
}

TEST(GuidTest, TextRoundTrip) {
  // Parse accepts text without braces, and ToString writes uppercase in braces.
  auto g = Guid::Parse("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->data1, 0xC12A7328u);
  EXPECT_EQ(g->data4[0], 0xBA);
  EXPECT_EQ(g->ToString(), "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}");
  // On disk the first three fields are little-endian.
  uint8_t bytes[16];
  // The Guid's bytes put data1 0xC12A7328 low byte first, so 0x28 is at byte 0, and data4 starts
  // at byte 8 with 0xBA.
  std::memcpy(bytes, &*g, 16);
  EXPECT_EQ(bytes[0], 0x28);
  EXPECT_EQ(bytes[8], 0xBA);
  // Refused inputs: empty text, a last group one digit short, an x in place of a hyphen, and a G,
  // which is not a hex digit.
  for (const char* bad : {"", "{C12A7328-F81F-11D2-BA4B-00A0C93EC93}", "C12A7328xF81F-11D2-BA4B-00A0C93EC93B",
                          "{G12A7328-F81F-11D2-BA4B-00A0C93EC93B}"})
    EXPECT_FALSE(Guid::Parse(bad)) << bad;
}

}  // namespace
}  // namespace vlm
