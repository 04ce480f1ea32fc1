// Device handles of the simulated PC: physical drives and volumes opened with
// CreateFile("\\.\..."). Their bytes are the disk image; their control codes
// are answered from disk.json and the partition table in the image.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/unicode.h"
#include "platform/ioctl.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/disk_layout.h"
#include "platform/sim/partition_table.h"
#include "platform/winpath.h"

namespace vlm::sim {

namespace {

using namespace vlm::platform;
namespace wp = platform::winpath;

// Access bits checked by CanRead and CanWrite; generic-all and maximum-allowed count as both read
// and write.
constexpr uint32_t kGenericAll = 0x10000000u;
constexpr uint32_t kMaximumAllowed = 0x02000000u;
constexpr uint32_t kFileReadData = 0x0001;
constexpr uint32_t kFileWriteData = 0x0002;
constexpr uint32_t kFileAppendData = 0x0004;
constexpr uint32_t kDelete = 0x00010000u;

// A handle with neither read nor write rights can still be opened; its Read and Write then fail
// with kErrorAccessDenied.
bool CanRead(uint32_t access) { return access & (kGenericRead | kGenericAll | kMaximumAllowed | kFileReadData); }
bool CanWrite(uint32_t access) {
  return access & (kGenericWrite | kGenericAll | kMaximumAllowed | kFileWriteData | kFileAppendData);
}
// Only access to the data takes part in sharing checks, as on Windows.
bool HasDataAccess(uint32_t access) { return CanRead(access) || CanWrite(access) || (access & kDelete); }

// Records the last error and returns false, so failures read as return Fail(code).
bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

// ------------------------------------------------------- MBR boot records

struct LogicalRecord {
  uint64_t ebrSector = 0;      // where its extended boot record is
  uint32_t relativeStart = 0;  // its start relative to that record (the hidden sectors)
  uint64_t nextEbrSector = 0;  // the link to the next record, 0 for the last
  uint64_t nextEbrLength = 0;  // sectors the link entry covers
};

// The buffer is resized to one sector and zero-filled first; a read falling short, such as sector
// 10 of a 5120-byte image with 512-byte sectors, returns false.
bool ReadSector(int fd, uint64_t sector, uint32_t sectorSize, std::vector<uint8_t>& out) {
  out.assign(sectorSize, 0);
  ssize_t n = pread(fd, out.data(), sectorSize, static_cast<off_t>(sector * sectorSize));
  return n == static_cast<ssize_t>(sectorSize);
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
// Low double word first, as the GPT header stores it.
uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | (uint64_t{Le32(p + 4)} << 32); }

// The type bytes ReadLogicalChain treats as an extended container, both in the MBR's primary slots
// and in an extended record's link entry.
bool IsContainer(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Follows the chain of extended boot records: what Windows reports for the
// logical drives (their hidden sectors and the link entries) lives there,
// not in the partition list.
std::vector<LogicalRecord> ReadLogicalChain(int fd, uint32_t sectorSize) {
  std::vector<LogicalRecord> chain;
  std::vector<uint8_t> mbr;
  // Without the boot signature in bytes 510 and 511 the disk has no MBR and so no chain.
  if (!ReadSector(fd, 0, sectorSize, mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA) return chain;
  uint64_t extStart = 0;
  // Primary entries start at byte 446, 16 bytes each, with the type at +4 and the starting sector
  // at +8; when several slots are containers, the last one wins.
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = &mbr[446 + 16 * i];
    if (IsContainer(e[4])) extStart = Le32(e + 8);
  }
  if (!extStart) return chain;
  uint64_t ebr = extStart;
  std::vector<uint8_t> sector;
  // The 128-record cap ends a chain whose links loop back on themselves.
  for (int guard = 0; guard < 128 && ebr; ++guard) {
    if (!ReadSector(fd, ebr, sectorSize, sector) || sector[510] != 0x55 || sector[511] != 0xAA) break;
    LogicalRecord r;
    r.ebrSector = ebr;
    // The first entry's start counts from this record, while the link's start counts from the
    // container's first sector: with the container at 2048 and a link value of 4096 the next
    // record is sector 6144.
    r.relativeStart = Le32(&sector[446 + 8]);
    const uint8_t* link = &sector[446 + 16];
    if (IsContainer(link[4]) && Le32(link + 8) != 0) {
      r.nextEbrSector = extStart + Le32(link + 8);
      r.nextEbrLength = Le32(link + 12);
    }
    chain.push_back(r);
    // A record with no container link leaves nextEbrSector at 0, which ends the loop.
    ebr = r.nextEbrSector;
  }
  return chain;
}

// The 0x80 bit is masked off before the listed types are compared, so a fault-tolerant member of a
// listed type is recognized; 0x42 is compared with that bit kept.
bool IsRecognized(uint8_t type) {
  switch (type & 0x7F) {  // 0x80 marks a fault-tolerant member
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return true;
    default:
      return type == 0x42;
  }
}

void SetName(PartitionInformationGpt& gpt, const std::string& utf8) {
  // At most 36 UTF-16 code units; a surrogate pair is never cut in half.
  std::u16string name = platform::Utf8ToUtf16(utf8);
  // Example: 35 plain characters followed by one needing a surrogate pair make 37 units; unit 35
  // is a high surrogate, so only 35 are copied. Units past n keep what the caller left there.
  size_t n = std::min<size_t>(name.size(), 36);
  if (n == 36 && name[35] >= 0xD800 && name[35] < 0xDC00) --n;
  for (size_t i = 0; i < n; ++i) gpt.name[i] = name[i];
}

Guid GuidOf(const std::string& text) {
  // Text that does not parse gives a value-initialized Guid instead of an error.
  auto g = Guid::Parse(text);
  return g ? *g : Guid{};
}

// The partition as the disk driver reports it.
PartitionInformationEx EntryInfo(const PartitionTable& table, const PartitionEntry& e, uint32_t sectorSize,
                                 const std::vector<LogicalRecord>& chain) {
  PartitionInformationEx p;
  // Zeroing first leaves every field of the style branch not set below at zero.
  std::memset(&p, 0, sizeof p);
  p.startingOffset = static_cast<int64_t>(e.offset);
  p.partitionLength = static_cast<int64_t>(e.length);
  if (table.style == PartitionTable::Style::Gpt) {
    p.partitionStyle = kPartitionStyleGpt;
    p.partitionNumber = static_cast<uint32_t>(e.number);
    p.gpt.partitionType = GuidOf(e.typeGuid);
    p.gpt.partitionId = GuidOf(e.partitionGuid);
    p.gpt.attributes = e.attributes;
    SetName(p.gpt, e.name);
    return p;
  }
  p.partitionStyle = kPartitionStyleMbr;
  // The extended container itself is reported with partition number 0.
  p.partitionNumber = e.extendedContainer ? 0 : static_cast<uint32_t>(e.number);
  p.mbr.partitionType = e.mbrType;
  p.mbr.bootIndicator = e.active;
  p.mbr.recognizedPartition = IsRecognized(e.mbrType);
  // By default the hidden sectors are the absolute starting sector; a logical partition takes the
  // start relative to its own extended record instead, so a record at 6144 whose entry says 63
  // turns 6207 into 63. A logical partition without a matching record keeps the absolute value.
  p.mbr.hiddenSectors = static_cast<uint32_t>(e.offset / sectorSize);
  if (e.number > 4) {
    for (const auto& r : chain)
      if ((r.ebrSector + r.relativeStart) * sectorSize == e.offset) p.mbr.hiddenSectors = r.relativeStart;
  }
  return p;
}

// An all-zero MBR-style entry, used to pad unused slots of the drive layout.
PartitionInformationEx EmptyMbrEntry() {
  PartitionInformationEx p;
  std::memset(&p, 0, sizeof p);
  p.partitionStyle = kPartitionStyleMbr;
  return p;
}

// Copies an answer of fixed size; kErrorInsufficientBuffer when it does not fit.
bool Answer(const void* data, uint32_t size, void* out, uint32_t outSize, uint32_t& returned) {
  // On a short or missing buffer nothing is copied and `returned` keeps the value the caller set.
  if (!out || outSize < size) return Fail(kErrorInsufficientBuffer);
  std::memcpy(out, data, size);
  returned = size;
  SetLastError(kErrorSuccess);
  return true;
}

// ATA strings: two characters per word, the first in the high byte, padded
// with blanks.
void PutAtaString(uint8_t* identify, int firstWord, int words, const std::string& text) {
  // Texts longer than words * 2 characters are cut. Example: "AB" at word 10 puts 'A' in byte 21
  // and 'B' in byte 20, so the little-endian word shows the first character in its high byte.
  for (int i = 0; i < words * 2; ++i) {
    char c = i < static_cast<int>(text.size()) ? text[static_cast<size_t>(i)] : ' ';
    int word = firstWord + i / 2;
    identify[word * 2 + (i % 2 == 0 ? 1 : 0)] = static_cast<uint8_t>(c);
  }
}

void PutWord(uint8_t* identify, int word, uint16_t value) {
  identify[word * 2] = static_cast<uint8_t>(value & 0xFF);
  identify[word * 2 + 1] = static_cast<uint8_t>(value >> 8);
}

// IDENTIFY DEVICE data of an ATA disk.
void BuildIdentify(const DiskInfo& disk, uint8_t* id) {
  // Words not set below stay zero; word 0 differs for removable media.
  std::memset(id, 0, kIdentifyBufferSize);
  PutWord(id, 0, disk.removableMedia ? 0x0080 : 0x0040);
  // The model is vendor, a blank and product, or product alone; serial, revision and model get 10,
  // 4 and 20 words, that is 20, 8 and 40 characters.
  std::string model = disk.vendor.empty() ? disk.product : disk.vendor + " " + disk.product;
  PutAtaString(id, 10, 10, disk.serial);
  PutAtaString(id, 23, 4, disk.revision);
  PutAtaString(id, 27, 20, model);
  PutWord(id, 49, 0x0300);  // LBA and DMA supported
  const uint64_t sectors = disk.size / disk.sectorSize;
  // The 28-bit count saturates at 0x0FFFFFFF while words 100 to 103 carry the full count, 16 bits
  // each, lowest first.
  const uint32_t lba28 = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0x0FFFFFFF));
  PutWord(id, 60, static_cast<uint16_t>(lba28 & 0xFFFF));
  PutWord(id, 61, static_cast<uint16_t>(lba28 >> 16));
  PutWord(id, 83, 0x4400);  // 48-bit addressing supported
  PutWord(id, 86, 0x0400);  // and enabled
  for (int i = 0; i < 4; ++i) PutWord(id, 100 + i, static_cast<uint16_t>(sectors >> (16 * i)));
  // Words 117 and 118 give the logical sector size in words: 4096-byte sectors put 2048 in word
  // 117 and 0 in word 118.
  if (disk.sectorSize != 512) {
    PutWord(id, 106, 0x5000);  // logical sectors longer than 256 words
    uint32_t words = disk.sectorSize / 2;
    PutWord(id, 117, static_cast<uint16_t>(words & 0xFFFF));
    PutWord(id, 118, static_cast<uint16_t>(words >> 16));
  } else {
    PutWord(id, 106, 0x4000);
  }
  // Integrity word: signature A5h and a checksum that makes all bytes sum to 0.
  id[510] = 0xA5;
  // Bytes 0 to 510 are summed modulo 256 and byte 511 takes the negation: if they sum to 0x37,
  // byte 511 is 0xC9 and all 512 bytes sum to 0.
  uint8_t sum = 0;
  for (uint32_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + id[i]);
  id[511] = static_cast<uint8_t>(-sum);
}

bool IsAtaBus(uint32_t bus) { return bus == kBusTypeAta || bus == kBusTypeSata; }

// The descriptor answer: fixed part, then the texts.
std::vector<uint8_t> BuildDescriptor(const DiskInfo& disk) {
  // Room for the fixed structure is reserved first, texts are appended after it each with a
  // terminating zero, and the structure is copied to the front once `size` is known; offsets count
  // from the buffer's start.
  std::vector<uint8_t> buf(sizeof(StorageDeviceDescriptor), 0);
  StorageDeviceDescriptor d;
  std::memset(&d, 0, sizeof d);
  d.version = sizeof(StorageDeviceDescriptor);
  d.deviceType = 0;  // direct-access device
  d.removableMedia = disk.removableMedia;
  d.busType = disk.busType;
  auto append = [&](const std::string& text) -> uint32_t {
    // An empty text gets offset 0, which marks it as absent.
    if (text.empty()) return 0;
    uint32_t at = static_cast<uint32_t>(buf.size());
    buf.insert(buf.end(), text.begin(), text.end());
    buf.push_back(0);
    return at;
  };
  d.vendorIdOffset = append(disk.vendor);
  d.productIdOffset = append(disk.product);
  d.productRevisionOffset = append(disk.revision);
  std::string serial = disk.serial;
  if (IsAtaBus(disk.busType) && !serial.empty()) {
    // ATA drives hand the serial number over as it sits in the IDENTIFY
    // words: 20 characters, each pair exchanged.
    serial.resize(std::max<size_t>(20, (serial.size() + 1) / 2 * 2), ' ');
    // The serial is padded with blanks to at least 20 characters and to an even length before the
    // swap: "ABC" becomes "BA C" followed by 16 blanks, and a 23-character serial is padded to 24.
    for (size_t i = 0; i + 1 < serial.size(); i += 2) std::swap(serial[i], serial[i + 1]);
  }
  d.serialNumberOffset = append(serial);
  d.size = static_cast<uint32_t>(buf.size());
  std::memcpy(buf.data(), &d, sizeof d);
  return buf;
}

// ------------------------------------------------------------------ handle

enum class DeviceKind {
  PhysicalDrive,  // the whole disk image
  Partition,      // a partition's byte range
  CdRom,          // an attached ISO image
  NoMedia,        // a drive whose disk or disc is missing
  NoDevice,       // a drive that is a host folder
};

// One open of a device: kind_ chooses which calls answer, base and length bound the window of the
// backing file it sees, and pos_ counts from base. The opening functions fill the public fields,
// open the backing file and take the share lock before handing the handle out.
class DeviceHandle : public IHandle {
 public:
  DeviceHandle(const Machine& machine, DeviceKind kind, uint32_t access)
      : machine_(machine), kind_(kind), access_(access) {}
  // Closing the lock descriptor also drops its flock, ending this open's share.
  ~DeviceHandle() override {
    if (fd_ >= 0) ::close(fd_);
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  // Opens the bytes behind the handle; false with the last error set.
  bool OpenBacking(const fs::path& file, bool writable) {
    fd_ = ::open(file.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    // A missing file maps to kErrorFileNotFound; every other failure to kErrorAccessDenied.
    if (fd_ < 0) return Fail(errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied);
    return true;
  }

  // Takes the cross-process share lock for this open.
  bool TakeShareLock(const fs::path& lockFile, uint32_t share) {
    // Opens without data access take no lock and so never conflict. Any nonzero share mode takes a
    // shared flock and share 0 an exclusive one, without waiting: two opens that share both
    // succeed, and a third with share 0 then fails with kErrorSharingViolation. lockMode_ keeps
    // the mode for UnlockVolume.
    if (!HasDataAccess(access_)) return true;
    lockFd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0) return Fail(kErrorAccessDenied);
    lockMode_ = share == 0 ? LOCK_EX : LOCK_SH;
    if (::flock(lockFd_, lockMode_ | LOCK_NB) != 0) return Fail(kErrorSharingViolation);
    return true;
  }

  // A copy of the disk's description taken at open; control codes answer from it.
  DiskInfo disk;
  // The partition table's style at open, used by CurrentPartition for partition handles.
  PartitionTable::Style style = PartitionTable::Style::Raw;
  PartitionEntry entry;         // Partition: the partition
  // Extended boot records of an MBR disk, read at open for logical partitions and refreshed
  // whenever ReadTable runs.
  std::vector<LogicalRecord> chain;
  // Byte offset in the backing file where this handle's position 0 lies; 0 for the whole disk or a
  // disc.
  uint64_t base = 0;
  uint64_t length = 0;
  uint32_t sectorSize = 512;

  bool Read(void* buffer, uint32_t size, uint32_t& done) override {
    done = 0;
    if (!CheckIo()) return false;
    if (!CanRead(access_)) return Fail(kErrorAccessDenied);
    // Both position and size must be whole sectors; with 512-byte sectors, a 100-byte read fails.
    if (pos_ % sectorSize || size % sectorSize) return Fail(kErrorInvalidParameter);
    // A read at or past the end succeeds with 0 bytes.
    if (pos_ >= length) return Done();
    // Reads are clipped at the end: 512 bytes before it, a 4096-byte request returns 512.
    uint64_t n = std::min<uint64_t>(size, length - pos_);
    uint64_t got = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (got < n) {
      ssize_t r = pread(fd_, p + got, n - got, static_cast<off_t>(base + pos_ + got));
      // Interrupted reads are retried; other read errors report kErrorCrc.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(kErrorCrc);
      if (r == 0) {  // a short image reads as zeros
        std::memset(p + got, 0, n - got);
        break;
      }
      got += static_cast<uint64_t>(r);
    }
    pos_ += n;
    done = static_cast<uint32_t>(n);
    return Done();
  }

  bool Write(const void* buffer, uint32_t size, uint32_t& done) override {
    done = 0;
    if (!CheckIo()) return false;
    if (!CanWrite(access_)) return Fail(kErrorAccessDenied);
    if (kind_ == DeviceKind::CdRom) return Fail(kErrorWriteProtect);
    if (pos_ % sectorSize || size % sectorSize) return Fail(kErrorInvalidParameter);
    // Unlike Read, a write that would cross the end is refused whole instead of clipped.
    if (pos_ + size > length) return Fail(kErrorSectorNotFound);
    uint64_t put = 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (put < size) {
      ssize_t r = pwrite(fd_, p + put, size - put, static_cast<off_t>(base + pos_ + put));
      if (r < 0 && errno == EINTR) continue;
      // A zero-byte write counts as a failure, so the loop cannot spin; kErrorDiskFull only when
      // the host disk is full.
      if (r <= 0) return Fail(errno == ENOSPC ? kErrorDiskFull : kErrorCrc);
      put += static_cast<uint64_t>(r);
    }
    pos_ += size;
    done = size;
    return Done();
  }

  bool Seek(int64_t distance, SeekOrigin origin, uint64_t* newPosition) override {
    if (kind_ == DeviceKind::NoDevice) return Fail(kErrorInvalidFunction);
    // Only a negative target is rejected; positions past the end are accepted, and Read then
    // returns 0 bytes there. NoMedia handles may seek though they cannot read.
    int64_t from = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? static_cast<int64_t>(pos_)
                                                                                   : static_cast<int64_t>(length);
    int64_t to = from + distance;
    if (to < 0) return Fail(kErrorInvalidParameter);
    pos_ = static_cast<uint64_t>(to);
    if (newPosition) *newPosition = pos_;
    return Done();
  }

  bool GetSize(uint64_t& size) override {
    if (!CheckIo()) return false;
    // For a disc this is the image size rounded down to whole 2048-byte sectors.
    size = length;
    return Done();
  }

  // A device's size is fixed, so truncation is always refused.
  bool SetEndOfFile() override { return Fail(kErrorInvalidFunction); }

  bool Flush() override {
    if (!CheckIo()) return false;
    // Read-only handles flush nothing.
    if (fd_ >= 0 && CanWrite(access_)) ::fsync(fd_);
    return Done();
  }

  bool DeviceIoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t& returned) override {
    returned = 0;
    // A missing device or missing media is reported before any access check.
    if (kind_ == DeviceKind::NoDevice) return Fail(kErrorInvalidFunction);
    if (kind_ == DeviceKind::NoMedia) return Fail(kErrorNotReady);
    // The access the code asks of the handle, as the I/O manager checks it.
    uint32_t required = (code >> 14) & 3;
    // The two bits sit at bits 14 and 15 of the code; a code with the read bit set fails on a
    // handle opened without read rights.
    if ((required & ioctl::kReadAccess) && !CanRead(access_)) return Fail(kErrorAccessDenied);
    if ((required & ioctl::kWriteAccess) && !CanWrite(access_)) return Fail(kErrorAccessDenied);
    const bool physical = kind_ == DeviceKind::PhysicalDrive;
    const bool partition = kind_ == DeviceKind::Partition;
    switch (code) {
      case kIoctlStorageQueryProperty:
        // Storage properties are answered for disks and partitions, not for a disc.
        if (kind_ == DeviceKind::CdRom) return Fail(kErrorInvalidFunction);
        return QueryProperty(in, inSize, out, outSize, returned);
      case kIoctlDiskGetDriveGeometry:
      case kIoctlDiskGetDriveGeometryEx:
        return Geometry(code == kIoctlDiskGetDriveGeometryEx, out, outSize, returned);
      case kIoctlDiskGetLengthInfo: {
        LengthInformation li{static_cast<int64_t>(length)};
        return Answer(&li, sizeof li, out, outSize, returned);
      }
      // The layout is a whole-disk query; partition handles get kErrorInvalidFunction.
      case kIoctlDiskGetDriveLayoutEx:
        if (!physical) return Fail(kErrorInvalidFunction);
        return DriveLayout(out, outSize, returned);
      case kIoctlDiskGetPartitionInfoEx:
        if (!physical && !partition) return Fail(kErrorInvalidFunction);
        return PartitionInfoEx(out, outSize, returned);
      case kIoctlDiskGetPartitionInfo:
        if (!physical && !partition) return Fail(kErrorInvalidFunction);
        return PartitionInfoOld(out, outSize, returned);
      case kIoctlVolumeGetVolumeDiskExtents:
        if (!partition) return Fail(kErrorInvalidFunction);
        return Extents(out, outSize, returned);
      case kIoctlStorageGetDeviceNumber: {
        if (!physical && !partition) return Fail(kErrorInvalidFunction);
        // The partition number is the entry's device number for a partition and 0 for the whole
        // disk.
        StorageDeviceNumber n{kDeviceDiskType, static_cast<uint32_t>(disk.number),
                              partition ? static_cast<uint32_t>(entry.deviceNumber) : 0u};
        return Answer(&n, sizeof n, out, outSize, returned);
      }
      case kSmartGetVersion:
      case kSmartRcvDriveData:
        // SMART codes answer only on the physical drive of an ATA or SATA disk.
        if (!physical || !IsAtaBus(disk.busType)) return Fail(kErrorInvalidFunction);
        return code == kSmartGetVersion ? SmartVersion(out, outSize, returned)
                                        : SmartData(in, inSize, out, outSize, returned);
      case kIoctlDiskUpdateProperties:
        // Nothing is cached: every query reads the table from the image.
        if (!physical) return Fail(kErrorInvalidFunction);
        return Done();
      case kFsctlLockVolume:
        return LockVolume();
      case kFsctlUnlockVolume:
        return UnlockVolume();
      case kFsctlDismountVolume:
        // Volumes are host folders that nothing caches; a dismount has
        // nothing to flush.
        if (!physical && !partition) return Fail(kErrorInvalidFunction);
        return Done();
      default:
        return Fail(kErrorInvalidFunction);
    }
  }

  // Exposes the lock file path so the opening functions can pass it to TakeShareLock.
  fs::path ShareLockFile() const { return LockFile(); }

 private:
  static constexpr uint32_t kDeviceDiskType = 7;

  bool Done() {
    SetLastError(kErrorSuccess);
    return true;
  }

  // Calls that need media stop here for folder-backed and empty drives.
  bool CheckIo() {
    if (kind_ == DeviceKind::NoDevice) return Fail(kErrorInvalidFunction);
    if (kind_ == DeviceKind::NoMedia) return Fail(kErrorNotReady);
    return true;
  }

  bool QueryProperty(const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t& returned) {
    // Only the first 8 bytes, the property and the query type, are required; a shorter input than
    // the structure is copied as far as it goes and the rest stays zero.
    if (!in || inSize < 8) return Fail(kErrorInvalidParameter);
    StoragePropertyQuery q;
    std::memset(&q, 0, sizeof q);
    std::memcpy(&q, in, std::min<size_t>(inSize, sizeof q));
    if (q.propertyId != kStorageDeviceProperty) return Fail(kErrorNotSupported);
    // An exists query succeeds with nothing returned, for the device property only.
    if (q.queryType == kPropertyExistsQuery) return Done();
    if (q.queryType != kPropertyStandardQuery) return Fail(kErrorInvalidParameter);
    std::vector<uint8_t> d = BuildDescriptor(disk);
    // Like the driver: at least the header must fit; a short buffer gets the
    // start of the answer and the header tells the size needed.
    if (!out || outSize < sizeof(StorageDescriptorHeader)) return Fail(kErrorInsufficientBuffer);
    // A short buffer receives the start of the descriptor, and `returned` is the bytes copied, not
    // the size needed.
    uint32_t n = std::min<uint32_t>(outSize, static_cast<uint32_t>(d.size()));
    std::memcpy(out, d.data(), n);
    returned = n;
    return Done();
  }

  bool Geometry(bool extended, void* out, uint32_t outSize, uint32_t& returned) {
    DiskGeometry g;
    std::memset(&g, 0, sizeof g);
    // A disc uses 2048-byte sectors and its image size; otherwise the disk's sector size and size
    // are used, so a partition handle reports its whole disk.
    const uint32_t ss = kind_ == DeviceKind::CdRom ? 2048u : disk.sectorSize;
    const uint64_t size = kind_ == DeviceKind::CdRom ? length : disk.size;
    g.mediaType = disk.removableMedia || kind_ == DeviceKind::CdRom ? kMediaRemovable : kMediaFixed;
    g.tracksPerCylinder = 255;
    g.sectorsPerTrack = 63;
    g.bytesPerSector = ss;
    // The geometry is a fixed 255 heads by 63 sectors per track, and cylinders take the rest,
    // rounded down: a 1 GiB disk of 512-byte sectors gives 1073741824 / 8225280 = 130.
    g.cylinders = static_cast<int64_t>(size / (uint64_t{255} * 63 * ss));
    if (!extended) return Answer(&g, sizeof g, out, outSize, returned);
    // Geometry, disk size, then the partition information of the disk.
    uint8_t buf[offsetof(DiskGeometryEx, data) + sizeof(DiskPartitionInfo)];
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, &g, sizeof g);
    int64_t diskSize = static_cast<int64_t>(size);
    std::memcpy(buf + offsetof(DiskGeometryEx, diskSize), &diskSize, sizeof diskSize);
    // The caller needs room for at least the geometry and disk size; a buffer too small for the
    // partition information gets just that part.
    const uint32_t minimum = offsetof(DiskGeometryEx, data);
    if (!out || outSize < minimum) return Fail(kErrorInsufficientBuffer);
    // A disc leaves the partition information zeroed; a disk reads its table afresh.
    if (kind_ != DeviceKind::CdRom) {
      PartitionTable table = ReadTable();
      DiskPartitionInfo pi;
      std::memset(&pi, 0, sizeof pi);
      pi.sizeOfPartitionInfo = sizeof pi;
      pi.partitionStyle = static_cast<uint32_t>(table.style);
      if (table.style == PartitionTable::Style::Gpt) pi.gpt.diskId = GuidOf(table.diskGuid);
      else if (table.style == PartitionTable::Style::Mbr) pi.mbr.signature = table.mbrSignature;
      std::memcpy(buf + minimum, &pi, sizeof pi);
    }
    uint32_t n = outSize >= sizeof buf ? static_cast<uint32_t>(sizeof buf) : minimum;
    std::memcpy(out, buf, n);
    returned = n;
    return Done();
  }

  PartitionTable ReadTable() {
    // The table comes from the image file by path while the chain is read through this handle's
    // descriptor; an exception gives a default-constructed table and leaves the chain as it was.
    try {
      PartitionTable t = ReadPartitionTable(machine_.DiskImage(disk.number), disk.sectorSize);
      chain = t.style == PartitionTable::Style::Mbr ? ReadLogicalChain(fd_, disk.sectorSize)
                                                     : std::vector<LogicalRecord>{};
      return t;
    } catch (const std::exception&) {
      return {};
    }
  }

  bool DriveLayout(void* out, uint32_t outSize, uint32_t& returned) {
    PartitionTable table = ReadTable();
    std::vector<PartitionInformationEx> entries;
    uint8_t header[kDriveLayoutHeaderSize];
    std::memset(header, 0, sizeof header);
    DriveLayoutInformationEx h;
    std::memset(&h, 0, sizeof h);
    h.partitionStyle = static_cast<uint32_t>(table.style);
    if (table.style == PartitionTable::Style::Gpt) {
      for (const auto& e : table.entries) entries.push_back(EntryInfo(table, e, disk.sectorSize, chain));
      h.gpt.diskId = GuidOf(table.diskGuid);
      std::vector<uint8_t> gptHeader;
      // Only when sector 1 starts with "EFI PART" are the usable range and entry count taken from
      // it: first usable sector at byte 40, last at 48, count at 80. First 34 and last 2097118
      // give 2097085 usable sectors; otherwise these fields stay zero.
      if (ReadSector(fd_, 1, disk.sectorSize, gptHeader) && std::memcmp(gptHeader.data(), "EFI PART", 8) == 0) {
        uint64_t first = Le64(&gptHeader[40]), last = Le64(&gptHeader[48]);
        h.gpt.startingUsableOffset = static_cast<int64_t>(first * disk.sectorSize);
        h.gpt.usableLength = static_cast<int64_t>((last - first + 1) * disk.sectorSize);
        h.gpt.maxPartitionCount = Le32(&gptHeader[80]);
      }
    } else if (table.style == PartitionTable::Style::Mbr) {
      h.mbr.signature = table.mbrSignature;
      std::vector<uint8_t> mbr;
      if (ReadSector(fd_, 0, disk.sectorSize, mbr)) {
        uint32_t sum = 0;
        // The 128 little-endian double words of sector 0 are added with wraparound and the
        // checksum is their negation, so adding it to that sum gives 0.
        for (uint32_t i = 0; i < 512; i += 4) sum += Le32(&mbr[i]);
        h.mbr.checkSum = 0u - sum;
      }
      // Four primary slots, then four entries per extended boot record: the
      // logical drive, the link to the next record, two empty ones.
      for (int slot = 1; slot <= 4; ++slot) {
        // Slots are looked up by number, so a missing primary leaves an empty entry in its place;
        // two primaries and two logical drives give 4 + 2 × 4 = 12 entries.
        auto it = std::find_if(table.entries.begin(), table.entries.end(),
                               [&](const PartitionEntry& e) { return e.number == slot; });
        entries.push_back(it == table.entries.end() ? EmptyMbrEntry()
                                                    : EntryInfo(table, *it, disk.sectorSize, chain));
      }
      for (const auto& e : table.entries) {
        if (e.number <= 4) continue;
        entries.push_back(EntryInfo(table, e, disk.sectorSize, chain));
        PartitionInformationEx link = EmptyMbrEntry();
        for (const auto& r : chain) {
          // The link is filled from the record whose logical partition starts at this entry's
          // offset; the last logical drive has no link and stays empty. Its hidden sectors count
          // from the first record: first at 2048 and next at 6144 give 4096.
          if ((r.ebrSector + r.relativeStart) * disk.sectorSize != e.offset || !r.nextEbrSector) continue;
          link.startingOffset = static_cast<int64_t>(r.nextEbrSector * disk.sectorSize);
          link.partitionLength = static_cast<int64_t>(r.nextEbrLength * disk.sectorSize);
          link.mbr.partitionType = 0x05;
          link.mbr.hiddenSectors = static_cast<uint32_t>(r.nextEbrSector - chain.front().ebrSector);
        }
        entries.push_back(link);
        entries.push_back(EmptyMbrEntry());
        entries.push_back(EmptyMbrEntry());
      }
    }
    h.partitionCount = static_cast<uint32_t>(entries.size());
    // Nothing is copied unless the header and every entry fit.
    const uint32_t needed = DriveLayoutSize(h.partitionCount);
    if (!out || outSize < needed) return Fail(kErrorInsufficientBuffer);
    auto* o = static_cast<uint8_t*>(out);
    std::memcpy(o, &h, kDriveLayoutHeaderSize);
    for (size_t i = 0; i < entries.size(); ++i)
      std::memcpy(o + kDriveLayoutHeaderSize + i * sizeof(PartitionInformationEx), &entries[i],
                  sizeof(PartitionInformationEx));
    returned = needed;
    return Done();
  }

  PartitionInformationEx CurrentPartition() {
    // A partition handle answers from the entry and chain saved at open, without rereading the
    // disk.
    if (kind_ == DeviceKind::Partition) {
      PartitionTable table;
      table.style = style;
      return EntryInfo(table, entry, disk.sectorSize, chain);
    }
    // The physical drive is "partition 0": the whole disk.
    PartitionTable table = ReadTable();
    // The whole disk reads as partition 0 at offset 0 with the disk's full length, in the style
    // read just now.
    PartitionInformationEx p;
    std::memset(&p, 0, sizeof p);
    p.partitionStyle = static_cast<uint32_t>(table.style);
    p.partitionLength = static_cast<int64_t>(disk.size);
    return p;
  }

  bool PartitionInfoEx(void* out, uint32_t outSize, uint32_t& returned) {
    PartitionInformationEx p = CurrentPartition();
    return Answer(&p, sizeof p, out, outSize, returned);
  }

  bool PartitionInfoOld(void* out, uint32_t outSize, uint32_t& returned) {
    PartitionInformationEx p = CurrentPartition();
    // The old query knows only MBR partitions.
    if (p.partitionStyle == kPartitionStyleGpt) return Fail(kErrorInvalidFunction);
    // A raw disk passes but keeps only offset, length and number; the MBR fields stay zero.
    PartitionInformation o;
    std::memset(&o, 0, sizeof o);
    o.startingOffset = p.startingOffset;
    o.partitionLength = p.partitionLength;
    o.partitionNumber = p.partitionNumber;
    if (p.partitionStyle == kPartitionStyleMbr) {
      o.hiddenSectors = p.mbr.hiddenSectors;
      o.partitionType = p.mbr.partitionType;
      o.bootIndicator = p.mbr.bootIndicator;
      o.recognizedPartition = p.mbr.recognizedPartition;
    }
    return Answer(&o, sizeof o, out, outSize, returned);
  }

  bool Extents(void* out, uint32_t outSize, uint32_t& returned) {
    // A basic volume is one extent: its partition.
    std::vector<DiskExtent> extents;
    DiskExtent x;
    std::memset(&x, 0, sizeof x);
    x.diskNumber = static_cast<uint32_t>(disk.number);
    x.startingOffset = static_cast<int64_t>(entry.offset);
    x.extentLength = static_cast<int64_t>(entry.length);
    extents.push_back(x);
    const uint32_t head = offsetof(VolumeDiskExtents, extents);
    // The buffer must hold the structure with its first extent; a smaller one gets
    // kErrorInsufficientBuffer and nothing else.
    if (!out || outSize < sizeof(VolumeDiskExtents)) return Fail(kErrorInsufficientBuffer);
    uint32_t count = static_cast<uint32_t>(extents.size());
    std::memcpy(out, &count, sizeof count);
    const uint32_t needed = head + count * static_cast<uint32_t>(sizeof(DiskExtent));
    if (outSize < needed) {
      // The caller learns the count and asks again with room for all.
      returned = sizeof(VolumeDiskExtents);
      std::memcpy(static_cast<uint8_t*>(out) + head, extents.data(), sizeof(DiskExtent));
      return Fail(kErrorMoreData);
    }
    // Zeroes the padding between the count and the first extent.
    std::memset(static_cast<uint8_t*>(out) + sizeof count, 0, head - sizeof count);
    std::memcpy(static_cast<uint8_t*>(out) + head, extents.data(), count * sizeof(DiskExtent));
    returned = needed;
    return Done();
  }

  bool SmartVersion(void* out, uint32_t outSize, uint32_t& returned) {
    GetVersionInParams v;
    std::memset(&v, 0, sizeof v);
    v.version = 1;
    v.revision = 1;
    v.ideDeviceMap = 1;  // one device, master of its channel
    v.capabilities = kCapAtaIdCmd | kCapSmartCmd;
    return Answer(&v, sizeof v, out, outSize, returned);
  }

  bool SmartData(const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t& returned) {
    // The input may be one byte shorter than the structure, whose last byte starts its data
    // buffer; only that many bytes are copied.
    if (!in || inSize < sizeof(SendCmdInParams) - 1) return Fail(kErrorInvalidParameter);
    SendCmdInParams cmd;
    std::memcpy(&cmd, in, sizeof(SendCmdInParams) - 1);
    // Only the IDENTIFY command is answered; other commands get kErrorNotSupported.
    if (cmd.driveRegs.commandReg != kAtaIdentify) return Fail(kErrorNotSupported);
    if (!out || outSize < kSendCmdOutHeaderSize + kIdentifyBufferSize) return Fail(kErrorInsufficientBuffer);
    auto* o = static_cast<uint8_t*>(out);
    std::memset(o, 0, kSendCmdOutHeaderSize);
    uint32_t size = kIdentifyBufferSize;
    // The first double word of the output header carries the data size, and the IDENTIFY block
    // follows the header directly.
    std::memcpy(o, &size, sizeof size);
    BuildIdentify(disk, o + kSendCmdOutHeaderSize);
    returned = kSendCmdOutHeaderSize + kIdentifyBufferSize;
    return Done();
  }

  // The volume lock: exclusive use of the device, refused while other opens
  // with data access exist.
  bool LockVolume() {
    if (kind_ != DeviceKind::PhysicalDrive && kind_ != DeviceKind::Partition) return Fail(kErrorInvalidFunction);
    // A second lock through the same handle is refused.
    if (locked_) return Fail(kErrorAccessDenied);
    // An open without data access took no share lock and gets its descriptor now.
    if (lockFd_ < 0) {
      lockFd_ = ::open(LockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (lockFd_ < 0) return Fail(kErrorAccessDenied);
    }
    // The exclusive flock succeeds only while no other descriptor holds the lock file; an open
    // made with share 0 already holds it exclusively and succeeds.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      // Converting released our own shared lock; take it back.
      if (lockMode_ == LOCK_SH) ::flock(lockFd_, LOCK_SH | LOCK_NB);
      return Fail(kErrorAccessDenied);
    }
    locked_ = true;
    return Done();
  }

  bool UnlockVolume() {
    if (!locked_) return Fail(kErrorNotLocked);
    // The flock returns to the mode the open held, shared or exclusive, or is dropped when the
    // open took none.
    locked_ = false;
    ::flock(lockFd_, lockMode_ ? lockMode_ | LOCK_NB : LOCK_UN);
    return Done();
  }

  fs::path LockFile() const {
    fs::path dir = machine_.DiskImage(disk.number).parent_path();
    // Lock files sit beside the disk image: share.lock for the whole disk and one per partition
    // named by its offset, such as volume-1048576.lock, so whole-disk and partition opens lock
    // different files and never conflict with each other.
    return kind_ == DeviceKind::PhysicalDrive ? dir / "share.lock"
                                              : dir / ("volume-" + std::to_string(entry.offset) + ".lock");
  }

  const Machine& machine_;
  DeviceKind kind_;
  uint32_t access_;
  // Descriptor of the backing file; -1 for folder-backed and empty drives.
  int fd_ = -1;
  int lockFd_ = -1;
  // LOCK_SH or LOCK_EX as taken at open, 0 when no share lock was taken.
  int lockMode_ = 0;
  bool locked_ = false;
  // Byte position relative to base.
  uint64_t pos_ = 0;
};

// Parses a decimal number of at most three digits; -1 otherwise.
int SmallNumber(std::string_view s) {
  // Accepts 1 to 3 digits only: "7" and "007" give 7, while "", "1000" and "1a" give -1.
  if (s.empty() || s.size() > 3) return -1;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && wp::EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

HandlePtr OpenPartition(const Machine& machine, const DiskInfo& disk, const PartitionTable& table,
                        const PartitionEntry& entry, uint32_t access, uint32_t share) {
  auto h = std::make_unique<DeviceHandle>(machine, DeviceKind::Partition, access);
  h->disk = disk;
  h->style = table.style;
  h->entry = entry;
  h->base = entry.offset;
  h->length = entry.length;
  h->sectorSize = disk.sectorSize;
  // The disk image is opened writable only for a handle with write rights.
  if (!h->OpenBacking(machine.DiskImage(disk.number), CanWrite(access))) return nullptr;
  // Logical partitions of an MBR disk need the chain for their hidden sectors, read through a
  // separate read-only descriptor.
  if (table.style == PartitionTable::Style::Mbr && entry.number > 4) {
    int fd = ::open(machine.DiskImage(disk.number).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      h->chain = ReadLogicalChain(fd, disk.sectorSize);
      ::close(fd);
    }
  }
  // The share lock is taken last; a failure here or at OpenBacking returns null with the last
  // error already set, and the handle's destructor closes what it opened.
  if (!h->TakeShareLock(h->ShareLockFile(), share)) return nullptr;
  SetLastError(kErrorSuccess);
  return h;
}

// A partition of a present disk, found by its starting offset.
HandlePtr OpenPartitionAt(const Machine& machine, int diskNumber, uint64_t offset, uint32_t access, uint32_t share) {
  auto disk = machine.Disk(diskNumber);
  if (!disk || !disk->present) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  PartitionTable table = DiskTable(machine, *disk);
  // The first entry that starts at the offset and has a volume device is opened.
  for (const auto& e : table.entries)
    if (e.offset == offset && HasVolumeDevice(e)) return OpenPartition(machine, *disk, table, e, access, share);
  SetLastError(kErrorFileNotFound);
  return nullptr;
}

HandlePtr OpenDrive(const Machine& machine, char letter, uint32_t access, uint32_t share) {
  auto letters = machine.Letters();
  auto it = letters.find(letter);
  if (it == letters.end()) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  const LetterTarget& target = it->second;
  // A letter backed by a host folder opens as a device without I/O: reads, seeks and control codes
  // then fail with kErrorInvalidFunction.
  if (target.kind == LetterTarget::Kind::Host) {
    SetLastError(kErrorSuccess);
    return std::make_unique<DeviceHandle>(machine, DeviceKind::NoDevice, access);
  }
  if (target.kind == LetterTarget::Kind::CdRom) {
    // A CD drive with no disc opens but answers kErrorNotReady.
    if (target.isoPath.empty()) {
      SetLastError(kErrorSuccess);
      return std::make_unique<DeviceHandle>(machine, DeviceKind::NoMedia, access);
    }
    auto h = std::make_unique<DeviceHandle>(machine, DeviceKind::CdRom, access);
    if (!h->OpenBacking(target.isoPath, false)) {
      SetLastError(kErrorNotReady);
      return nullptr;
    }
    std::error_code ec;
    // Rounded down to whole 2048-byte sectors, the disc's sector size.
    h->length = fs::file_size(target.isoPath, ec) / 2048 * 2048;
    h->sectorSize = 2048;
    SetLastError(kErrorSuccess);
    return h;
  }
  auto drive = machine.ResolveDrive(letter);
  if (!drive || drive->disk < 0) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  auto disk = machine.Disk(drive->disk);
  if (disk && !disk->present) {
    // The drive of an empty card reader opens; its media does not answer.
    SetLastError(kErrorSuccess);
    return std::make_unique<DeviceHandle>(machine, DeviceKind::NoMedia, access);
  }
  // A letter whose resolved drive covers no partition is not found.
  if (drive->partitionLength == 0) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  return OpenPartitionAt(machine, drive->disk, drive->partitionOffset, access, share);
}

}  // namespace

HandlePtr OpenDevice(const Machine& machine, std::string_view path, uint32_t access, uint32_t share) {
  std::string_view rest;
  // Both prefixes, "\\.\" and "\\?\", are accepted in any case; any other path is an invalid name.
  if (StartsWithNoCase(path, "\\\\.\\") || StartsWithNoCase(path, "\\\\?\\")) rest = path.substr(4);
  else {
    SetLastError(kErrorInvalidName);
    return nullptr;
  }
  try {
    if (StartsWithNoCase(rest, "PhysicalDrive")) {
      // The number follows the 13 characters of "PhysicalDrive": "PhysicalDrive0" opens disk 0,
      // and a bare "PhysicalDrive" gives -1 and is not found.
      int n = SmallNumber(rest.substr(13));
      auto disk = n >= 0 ? machine.Disk(n) : std::nullopt;
      if (!disk || !disk->present) {
        SetLastError(kErrorFileNotFound);
        return nullptr;
      }
      // Another program holds the disk: an exclusive open with data access
      // is refused.
      if (disk->held && HasDataAccess(access) && share == 0) {
        SetLastError(kErrorSharingViolation);
        return nullptr;
      }
      auto h = std::make_unique<DeviceHandle>(machine, DeviceKind::PhysicalDrive, access);
      h->disk = *disk;
      h->length = disk->size;
      h->sectorSize = disk->sectorSize;
      if (!h->OpenBacking(machine.DiskImage(n), CanWrite(access))) return nullptr;
      if (!h->TakeShareLock(h->ShareLockFile(), share)) return nullptr;
      SetLastError(kErrorSuccess);
      return h;
    }
    if (StartsWithNoCase(rest, "HarddiskVolume")) {
      // "HarddiskVolume" is 14 characters; the number after it is matched against the volume
      // devices' numbers.
      int n = SmallNumber(rest.substr(14));
      for (const auto& v : VolumeDevices(machine))
        if (v.number == n) return OpenPartitionAt(machine, v.disk, v.partition.offset, access, share);
      SetLastError(kErrorFileNotFound);
      return nullptr;
    }
    if (StartsWithNoCase(rest, "Volume{")) {
      // The path must end at the closing brace: a trailing backslash gives kErrorPathNotFound, any
      // other ending kErrorInvalidName.
      if (rest.back() != '}') {
        SetLastError(rest.back() == '\\' ? kErrorPathNotFound : kErrorInvalidName);
        return nullptr;
      }
      // The text from the opening brace on, braces included, is the GUID looked up.
      auto v = machine.VolumeByGuid(rest.substr(6));
      if (!v) {
        SetLastError(kErrorFileNotFound);
        return nullptr;
      }
      return OpenPartitionAt(machine, v->disk, v->offset, access, share);
    }
    // "X:" with any letter opens that drive, upper-cased first.
    if (rest.size() == 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0])))
      return OpenDrive(machine, static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))), access, share);
  } catch (const MachineError&) {
    // A MachineError from any lookup of the machine's state reports the device as not found.
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  // Any other name after the prefix is not found.
  SetLastError(kErrorFileNotFound);
  return nullptr;
}

}  // namespace vlm::sim
