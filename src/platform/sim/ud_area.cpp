/*
 * Manages a reserved area at the start of a raw disk image: a custom boot record in sector 0, a
 * header stored twice, a saved copy of the boot record and a fixed-size file table, followed by a
 * primary data part and an optional extended part that hold file contents, with the ordinary data
 * partition after them. Format lays this out, Restore rebuilds the boot record and headers from
 * whichever header still parses, and Inspect classifies an image without changing it. Area::Open
 * loads the header and table into memory. Every change (Add, AddBytes, AddMenu and LoadArchive
 * through Insert, or Remove and Clear) writes file data first and then rewrites the whole table
 * and both headers through WriteTable. All disk access goes through Image, which refuses any byte
 * range past the image's whole sectors, and every stored structure carries a CRC-32 that readers
 * check before trusting it.
 */
#include "platform/sim/ud_area.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "platform/winpath.h"

namespace vlm::sim::ud {

namespace {

using Sector = std::array<uint8_t, kSectorSize>;

// Stored at bytes 3..10 of the boot record, right after the jump; its presence alone makes Inspect
// and Restore treat the image as holding an area, even a damaged one.
constexpr char kBootMarker[8] = {'V', 'L', 'M', 'U', 'D', 'F', 'B', '1'};
// Starts the header sector at kHeaderLba and its copy at kHeaderCopyLba.
constexpr char kHeaderMagic[8] = {'V', 'L', 'M', 'U', 'D', 'H', 'D', '1'};
// First eight bytes of an archive file written by SaveArchive and checked by LoadArchive.
constexpr char kArchiveMagic[8] = {'V', 'L', 'M', 'U', 'D', 'A', 'R', '1'};
// Written into the boot record and the header; ParseHeader treats a header of any other version as
// damaged.
constexpr uint16_t kVersion = 1;
constexpr size_t kBootCrcOffset = 436;  // the CRC covers bytes 0..435: our code, never the table
// Four 16-byte partition entries start here and end at 510, where the 0x55 0xAA signature sits.
constexpr size_t kTableOffset = 446;
// Partition entries hold 32-bit start and length fields, so Format refuses disks of more than
// kMaxLba + 1 sectors and clamps partition lengths to this.
constexpr uint64_t kMaxLba = 0xFFFFFFFFull;  // what a boot record entry can address
// Bits of a file table entry's flags word; archive records reuse the extended and menu bits.
constexpr uint32_t kFlagUsed = 1, kFlagExtended = 2, kFlagMenu = 4;
// Bits of the header's flags word, one per AreaLayout option; ParseHeader rejects any other bit.
constexpr uint32_t kAreaZip = 1, kAreaChs = 2, kAreaAlign = 4;
// Largest single transfer: Image splits reads and writes into pieces of this size, and the copy
// loops use buffers of it.
constexpr size_t kChunk = 1 << 20;

// Every failure in this file leaves through here, so callers only ever see UdError with its kind.
[[noreturn]] void Throw(UdError::Kind kind, const std::string& message) { throw UdError(kind, message); }

// All on-disk integers are little-endian and are written and read byte by byte, so host byte order
// and alignment don't matter.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
// Low half first: bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
uint64_t Get64(const uint8_t* p) { return uint64_t{Get32(p)} | (uint64_t{Get32(p + 4)} << 32); }

// The disk image, read and written in whole sectors inside its size.
class Image {
 public:
  // The size is taken once at open; a trailing part smaller than a sector is never read or
  // written.
  Image(const fs::path& path, bool writable) : path_(path) {
    fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd_ < 0) Throw(UdError::Kind::Io, "can't open disk image " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) Throw(UdError::Kind::Io, "can't read disk image " + path.string());
    sectors_ = static_cast<uint64_t>(st.st_size) / kSectorSize;
  }
  ~Image() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so the descriptor is closed exactly once, by the destructor.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  uint64_t Sectors() const { return sectors_; }

  // Sector-addressed wrappers over the byte calls, so the same end-of-image check covers both.
  void Read(uint64_t lba, uint64_t count, uint8_t* out) const { ReadBytes(lba * kSectorSize, count * kSectorSize, out); }
  // Loops because pread may return fewer bytes than asked; a return of 0 counts as an error like
  // -1, since Check has already proved the bytes lie inside the image.
  void ReadBytes(uint64_t offset, uint64_t size, uint8_t* out) const {
    Check(offset, size);
    while (size > 0) {
      ssize_t n = ::pread(fd_, out, std::min<uint64_t>(size, kChunk), static_cast<off_t>(offset));
      if (n <= 0) Throw(UdError::Kind::Io, "read error on disk image " + path_.string());
      out += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<uint64_t>(n);
    }
  }
  void Write(uint64_t lba, uint64_t count, const uint8_t* data) { WriteBytes(lba * kSectorSize, count * kSectorSize, data); }
  // Same loop as ReadBytes, for pwrite; the range check means a write never grows the image.
  void WriteBytes(uint64_t offset, uint64_t size, const uint8_t* data) {
    Check(offset, size);
    while (size > 0) {
      ssize_t n = ::pwrite(fd_, data, std::min<uint64_t>(size, kChunk), static_cast<off_t>(offset));
      if (n <= 0) Throw(UdError::Kind::Io, "write error on disk image " + path_.string());
      data += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<uint64_t>(n);
    }
  }
  // Writes zeros through one buffer of at most kChunk bytes, reused until all count sectors are
  // covered; count 0 writes nothing.
  void Zero(uint64_t lba, uint64_t count) {
    std::vector<uint8_t> zeros(std::min<uint64_t>(count * kSectorSize, kChunk), 0);
    uint64_t offset = lba * kSectorSize, size = count * kSectorSize;
    while (size > 0) {
      uint64_t n = std::min<uint64_t>(size, zeros.size());
      WriteBytes(offset, n, zeros.data());
      offset += n;
      size -= n;
    }
  }
  Sector ReadSector(uint64_t lba) const {
    Sector s{};
    Read(lba, 1, s.data());
    return s;
  }
  void WriteSector(uint64_t lba, const Sector& s) { Write(lba, 1, s.data()); }
  // Callers call this once, after the last write of an operation.
  void Sync() { ::fsync(fd_); }

 private:
  // Checks offset against total first and then compares size with total - offset, so the sum
  // offset + size is never formed and can't overflow.
  void Check(uint64_t offset, uint64_t size) const {
    const uint64_t total = sectors_ * kSectorSize;
    if (offset > total || size > total - offset) Throw(UdError::Kind::Io, "access beyond the end of the disk");
  }
  fs::path path_;
  int fd_ = -1;
  uint64_t sectors_ = 0;
};

// ------------------------------------------------------------- boot record

struct Geometry {
  // Defaults match what GeometryFor returns when zip is not set.
  uint32_t heads = 255;
  uint32_t sectorsPerTrack = 63;
};

// zip layouts use 64 heads and 32 sectors per track; the choice is also recorded in the header's
// flags and geometry fields.
Geometry GeometryFor(bool zip) { return zip ? Geometry{64, 32} : Geometry{255, 63}; }

// CHS address of a sector; beyond cylinder 1023 the largest address stands
// in, which tells the firmware to use the LBA fields.
void PutChs(uint8_t* p, uint64_t lba, const Geometry& g) {
  // With 255 heads and 63 sectors: lba 16065 gives cylinder 1, head 0, sector 1; lba 63 gives
  // cylinder 0, head 1, sector 1. Sector numbers start at 1.
  uint64_t cylinder = lba / (uint64_t{g.heads} * g.sectorsPerTrack);
  uint64_t head = (lba / g.sectorsPerTrack) % g.heads;
  uint64_t sector = lba % g.sectorsPerTrack + 1;
  // Cylinder fields hold 10 bits, so 1023 is the largest cylinder that fits.
  if (cylinder > 1023) {
    cylinder = 1023;
    head = g.heads - 1;
    sector = g.sectorsPerTrack;
  }
  p[0] = static_cast<uint8_t>(head);
  // The low 6 bits hold the sector and bits 6-7 take cylinder bits 8-9. For cylinder 1023 (0x3FF)
  // this gives 0xC0 | sector, with 0xFF in the next byte.
  p[1] = static_cast<uint8_t>(sector | ((cylinder >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(cylinder & 0xFF);
}

// Builds one 16-byte entry: status byte, start CHS, type, the CHS of the last sector (lba +
// sectors - 1), then the 32-bit LBA and length. Callers keep lba and sectors within kMaxLba.
void PutEntry(uint8_t* e, bool active, uint8_t type, uint64_t lba, uint64_t sectors, const Geometry& g) {
  std::memset(e, 0, 16);
  e[0] = active ? 0x80 : 0x00;
  PutChs(e + 1, lba, g);
  e[4] = type;
  PutChs(e + 5, lba + sectors - 1, g);
  Put32(e + 8, static_cast<uint32_t>(lba));
  Put32(e + 12, static_cast<uint32_t>(sectors));
}

// The code of the boot record: it prints a line and halts. The jump over the
// marker and the header pointers keeps the first bytes executable.
void PutBootCode(Sector& s) {
  // Clears bytes 0..439 only, so a disk signature at 440 and a partition table that a caller
  // filled in first survive.
  std::memset(s.data(), 0, kTableOffset - 6);
  // Jumps to 2 + 0x3E = 0x40, the offset where the code below is copied, skipping the marker and
  // pointer fields.
  const uint8_t jump[] = {0xEB, 0x3E, 0x90};  // jmp short 0x40
  std::memcpy(s.data(), jump, sizeof jump);
  std::memcpy(s.data() + 3, kBootMarker, sizeof kBootMarker);
  // Bytes 11..24 hold the version and the 32-bit LBAs of the header, its copy and the boot record
  // copy.
  Put16(s.data() + 11, kVersion);
  Put32(s.data() + 13, static_cast<uint32_t>(kHeaderLba));
  Put32(s.data() + 17, static_cast<uint32_t>(kHeaderCopyLba));
  Put32(s.data() + 21, static_cast<uint32_t>(kBootCopyLba));
  // Once firmware loads the sector at 0x7C00, the message at offset 0x60 is at 0x7C60. Each
  // character goes through the BIOS teletype call until the terminating zero, and the code then
  // halts in a loop.
  const uint8_t code[] = {
      0xFA,              // cli
      0x31, 0xC0,        // xor ax, ax
      0x8E, 0xD8,        // mov ds, ax
      0x8E, 0xD0,        // mov ss, ax
      0xBC, 0x00, 0x7C,  // mov sp, 0x7c00
      0xFB,              // sti
      0xFC,              // cld
      0xBE, 0x60, 0x7C,  // mov si, 0x7c60 (the message)
      0xAC,              // next: lodsb
      0x08, 0xC0,        // or al, al
      0x74, 0x09,        // jz halt
      0xB4, 0x0E,        // mov ah, 0x0e
      0xBB, 0x07, 0x00,  // mov bx, 7
      0xCD, 0x10,        // int 0x10
      0xEB, 0xF2,        // jmp next
      0xF4,              // halt: hlt
      0xEB, 0xFD,        // jmp halt
  };
  // The code must end exactly at 0x60, where the message starts.
  static_assert(sizeof code == 0x20);
  std::memcpy(s.data() + 0x40, code, sizeof code);
  const char message[] = "Velmorin UD area: this boot record starts no system.\r\n";
  std::memcpy(s.data() + 0x60, message, sizeof message);
  // The CRC is taken after the code and message are in place and covers only bytes 0..435, so
  // later edits to the signature or partition table leave it valid.
  Put32(s.data() + kBootCrcOffset, Crc32(s.data(), kBootCrcOffset));
}

bool HasBootMarker(const Sector& s) { return std::memcmp(s.data() + 3, kBootMarker, sizeof kBootMarker) == 0; }
bool HasSignature(const Sector& s) { return s[510] == 0x55 && s[511] == 0xAA; }
// Intact means the marker, the 0x55AA signature and the code CRC all agree; a record whose
// partition table was changed still passes.
bool BootRecordIntact(const Sector& s) {
  return HasBootMarker(s) && HasSignature(s) && Get32(s.data() + kBootCrcOffset) == Crc32(s.data(), kBootCrcOffset);
}

struct TableEntry {
  int slot = 0;
  uint8_t type = 0;
  uint64_t lba = 0;
  uint64_t sectors = 0;
};

// Slots with type 0 or length 0 count as free. Without the signature, the sector is treated as
// holding no table at all, so Format sees such a disk as having no partitions.
std::vector<TableEntry> UsedEntries(const Sector& s) {
  std::vector<TableEntry> out;
  if (!HasSignature(s)) return out;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = s.data() + kTableOffset + 16 * i;
    if (e[4] == 0 || Get32(e + 12) == 0) continue;
    out.push_back({i, e[4], Get32(e + 8), Get32(e + 12)});
  }
  return out;
}

// True when every used entry starts at or after the area's end and lies within the disk; a signed
// sector with no used entries also passes. Restore uses this to pick a partition table it can
// keep.
bool EntriesInside(const Sector& s, uint64_t areaEnd, uint64_t diskSectors) {
  if (!HasSignature(s)) return false;
  for (const auto& e : UsedEntries(s))
    if (e.lba < areaEnd || e.lba > diskSectors || e.sectors > diskSectors - e.lba) return false;
  return true;
}

// ------------------------------------------------------------------ header

Sector SerializeHeader(const AreaLayout& l, uint32_t tableCrc) {
  // Layout: magic at 0, version at 8, sector size at 10, flags at 12, sizes and positions at
  // 16..55, table position and shape at 56..75, geometry at 76..83, data partition at 84,
  // generation at 92 and boot copy LBA at 96. The CRC of bytes 0..507 goes at 508.
  Sector s{};
  std::memcpy(s.data(), kHeaderMagic, sizeof kHeaderMagic);
  Put16(s.data() + 8, kVersion);
  Put16(s.data() + 10, kSectorSize);
  Put32(s.data() + 12, (l.zip ? kAreaZip : 0) | (l.chs ? kAreaChs : 0) | (l.align ? kAreaAlign : 0));
  Put64(s.data() + 16, l.diskSectors);
  Put64(s.data() + 24, l.primarySectors);
  Put64(s.data() + 32, l.primaryDataLba);
  Put64(s.data() + 40, l.extendedLba);
  Put64(s.data() + 48, l.extendedSectors);
  Put64(s.data() + 56, kTableLba);
  Put32(s.data() + 64, kTableSectors);
  Put32(s.data() + 68, kEntrySize);
  Put32(s.data() + 72, tableCrc);
  Put32(s.data() + 76, l.heads);
  Put32(s.data() + 80, l.sectorsPerTrack);
  Put64(s.data() + 84, l.dataPartitionLba);
  // Stored as given; WriteTable increments the generation before each rewrite.
  Put32(s.data() + 92, l.generation);
  Put64(s.data() + 96, kBootCopyLba);
  Put32(s.data() + 508, Crc32(s.data(), 508));
  return s;
}

// tableCrc is kept apart from the layout because it describes the table, which ReadTable checks
// against it.
struct ParsedHeader {
  AreaLayout layout;
  uint32_t tableCrc = 0;
};

// Every field is checked against the image, so later reads stay inside it.
std::optional<ParsedHeader> ParseHeader(const Sector& s, uint64_t imageSectors) {
  if (std::memcmp(s.data(), kHeaderMagic, sizeof kHeaderMagic) != 0) return std::nullopt;
  // The CRC covers every byte before it, so a single changed field makes the header count as
  // missing.
  if (Get32(s.data() + 508) != Crc32(s.data(), 508)) return std::nullopt;
  if (Get16(s.data() + 8) != kVersion || Get16(s.data() + 10) != kSectorSize) return std::nullopt;
  uint32_t flags = Get32(s.data() + 12);
  if (flags & ~(kAreaZip | kAreaChs | kAreaAlign)) return std::nullopt;
  ParsedHeader h;
  AreaLayout& l = h.layout;
  l.zip = flags & kAreaZip;
  l.chs = flags & kAreaChs;
  l.align = flags & kAreaAlign;
  l.diskSectors = Get64(s.data() + 16);
  l.primarySectors = Get64(s.data() + 24);
  l.primaryDataLba = Get64(s.data() + 32);
  l.extendedLba = Get64(s.data() + 40);
  l.extendedSectors = Get64(s.data() + 48);
  // Table position, table shape and boot copy LBA are fixed for this version; a header naming
  // other values is refused rather than followed.
  if (Get64(s.data() + 56) != kTableLba || Get32(s.data() + 64) != kTableSectors ||
      Get32(s.data() + 68) != kEntrySize || Get64(s.data() + 96) != kBootCopyLba)
    return std::nullopt;
  h.tableCrc = Get32(s.data() + 72);
  l.heads = Get32(s.data() + 76);
  l.sectorsPerTrack = Get32(s.data() + 80);
  l.dataPartitionLba = Get64(s.data() + 84);
  l.generation = Get32(s.data() + 92);
  // Primary data begins right after the reserved sectors, and the primary part must hold at least
  // one data sector.
  if (l.primaryDataLba != kReservedSectors || l.primarySectors <= l.primaryDataLba) return std::nullopt;
  // The extended part directly follows the primary part; with the next check, this also keeps
  // primarySectors inside the image.
  if (l.extendedLba != l.primarySectors) return std::nullopt;
  if (l.extendedLba > imageSectors || l.extendedSectors > imageSectors - l.extendedLba) return std::nullopt;
  // The data partition may not start inside the area: with AreaEnd() at 5000, a value of 4999 is
  // refused.
  if (l.dataPartitionLba < l.AreaEnd() || l.dataPartitionLba > imageSectors) return std::nullopt;
  // Geometry must fit the CHS fields: 1..255 heads and 1..63 sectors per track.
  if (l.heads == 0 || l.heads > 255 || l.sectorsPerTrack == 0 || l.sectorsPerTrack > 63) return std::nullopt;
  return h;
}

// ------------------------------------------------------------- file table

bool IsDamagedName(const std::string& name) {
  // A stored name counts as damaged unless it is already in normal form; for example, a name with
  // a backslash or a leading slash fails because NormalizeName rewrites it.
  try {
    return NormalizeName(name) != name;
  } catch (const UdError&) {
    return true;
  }
}

// Reads and checks the file table; nullopt (with the reason) when damaged.
std::optional<std::vector<UdFile>> ReadTable(const Image& img, const ParsedHeader& h, std::string& why) {
  // kTableLba and kTableSectors are fixed, so this only fails on images too small to hold the
  // table.
  if (kTableLba + kTableSectors > img.Sectors()) {
    why = "the file table lies beyond the end of the disk";
    return std::nullopt;
  }
  std::vector<uint8_t> table(size_t{kTableSectors} * kSectorSize);
  img.Read(kTableLba, kTableSectors, table.data());
  // The whole table, free slots included, must match the CRC in the header, so a change to any
  // entry is caught before entries are decoded.
  if (Crc32(table.data(), table.size()) != h.tableCrc) {
    why = "the file table does not match its checksum";
    return std::nullopt;
  }
  const AreaLayout& l = h.layout;
  std::vector<UdFile> files;
  // Free slots are skipped; f.slot records the entry's index so SerializeTable writes the entry
  // back to the same place.
  for (uint32_t i = 0; i < kMaxFiles; ++i) {
    const uint8_t* e = table.data() + size_t{i} * kEntrySize;
    uint32_t flags = Get32(e);
    if (!(flags & kFlagUsed)) continue;
    UdFile f;
    f.slot = static_cast<int>(i);
    f.extended = flags & kFlagExtended;
    f.menu = flags & kFlagMenu;
    f.crc = Get32(e + 4);
    f.startLba = Get64(e + 8);
    f.size = Get64(e + 16);
    const char* name = reinterpret_cast<const char*>(e + 28);
    // The name runs from byte 28 to its first NUL inside the entry; no NUL marks the entry as
    // damaged.
    const void* end = std::memchr(name, 0, kEntrySize - 28);
    if (end) f.name.assign(name, static_cast<const char*>(end));
    // Primary files must lie in [primaryDataLba, primarySectors) and extended ones in
    // [extendedLba, AreaEnd()).
    const uint64_t partStart = f.extended ? l.extendedLba : l.primaryDataLba;
    const uint64_t partEnd = f.extended ? l.AreaEnd() : l.primarySectors;
    // Unknown flag bits, a menu in the extended part, a missing NUL, a name not in normal form, or
    // data that leaves its part rejects the whole table, not just this entry. The size test runs
    // before Sectors() is used.
    const bool bad = (flags & ~(kFlagUsed | kFlagExtended | kFlagMenu)) || (f.menu && f.extended) || !end ||
                     IsDamagedName(f.name) || f.size > (partEnd - partStart) * kSectorSize ||
                     f.startLba < partStart || f.startLba > partEnd || f.Sectors() > partEnd - f.startLba;
    if (bad) {
      why = "file table entry " + std::to_string(i) + " is damaged";
      return std::nullopt;
    }
    files.push_back(std::move(f));
  }
  std::vector<const UdFile*> order;
  for (const auto& f : files) order.push_back(&f);
  // Sorting pointers by start lets one pass compare neighbours; a zero-sector file occupies
  // nothing and is never treated as overlapping the next one.
  std::sort(order.begin(), order.end(), [](const UdFile* a, const UdFile* b) { return a->startLba < b->startLba; });
  for (size_t i = 1; i < order.size(); ++i) {
    const UdFile& prev = *order[i - 1];
    if (prev.Sectors() > 0 && prev.startLba + prev.Sectors() > order[i]->startLba) {
      why = "files \"" + prev.name + "\" and \"" + order[i]->name + "\" overlap";
      return std::nullopt;
    }
  }
  // Names must be unique under EqualsNoCase, the same comparison that Find and Insert use.
  for (size_t i = 0; i < files.size(); ++i)
    for (size_t j = i + 1; j < files.size(); ++j)
      if (platform::winpath::EqualsNoCase(files[i].name, files[j].name)) {
        why = "the name \"" + files[i].name + "\" is used twice";
        return std::nullopt;
      }
  return files;
}

std::vector<uint8_t> SerializeTable(const std::vector<UdFile>& files) {
  // Starts from zeros, so free slots and the bytes after each name, which serve as its NUL, stay
  // zero.
  std::vector<uint8_t> table(size_t{kTableSectors} * kSectorSize, 0);
  for (const auto& f : files) {
    // Each file goes into its own slot, so the table's layout doesn't depend on the order of
    // files_.
    uint8_t* e = table.data() + static_cast<size_t>(f.slot) * kEntrySize;
    Put32(e, kFlagUsed | (f.extended ? kFlagExtended : 0) | (f.menu ? kFlagMenu : 0));
    Put32(e + 4, f.crc);
    Put64(e + 8, f.startLba);
    Put64(e + 16, f.size);
    std::memcpy(e + 28, f.name.data(), f.name.size());
  }
  return table;
}

// Loops until the value is non-zero, so a new disk signature at byte 440 is never zero.
uint32_t RandomSignature() {
  std::random_device rd;
  uint32_t v = 0;
  while (v == 0) v = rd();
  return v;
}

// Rounds up to a multiple: RoundUp(5000, 2048) = 6144, RoundUp(4096, 2048) = 4096, and 0 stays 0.
uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Partition type bytes for LBA and CHS layouts, plus the size range the data partition must fall
// in.
struct FsRule {
  uint8_t lbaType, chsType;
  uint64_t minSectors, maxSectors;
  const char* name;
};

// FAT16 needs at least 8400 sectors and allows at most 4 GiB of sectors; NTFS needs at least 2048.
// FAT32, and any value not listed, takes the last return with at least 34 MiB of sectors. Format
// clamps maximums above kMaxLba.
FsRule RuleFor(DataFileSystem fs) {
  switch (fs) {
    case DataFileSystem::Fat16: return {0x0E, 0x06, 8400, (4ull << 30) / kSectorSize, "FAT16"};
    case DataFileSystem::Ntfs: return {0x07, 0x07, 2048, kMaxLba, "NTFS"};
    case DataFileSystem::Fat32: break;
  }
  return {0x0C, 0x0B, (34ull << 20) / kSectorSize, kMaxLba, "FAT32"};
}

}  // namespace

// ------------------------------------------------------------------ public

uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
  // Table for the reflected CRC-32 polynomial 0xEDB88320, built once on the first call.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  const auto* p = static_cast<const uint8_t*>(data);
  // Inverting on entry and exit lets results chain: Crc32(b, nb, Crc32(a, na)) equals the CRC of a
  // followed by b. The chunked loops below rely on this.
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string NormalizeName(std::string_view name) {
  std::string out(name);
  // Example: \boot\menu.lst becomes boot/menu.lst; a name made only of slashes becomes empty and
  // is refused.
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.front() == '/') out.erase(out.begin());
  if (out.empty()) Throw(UdError::Kind::BadInput, "empty file name");
  if (out.size() > kMaxNameBytes)
    Throw(UdError::Kind::BadInput, "file name too long (at most " + std::to_string(kMaxNameBytes) + " bytes): " + out);
  // NUL is caught by c < 0x20 before strchr runs, since strchr would otherwise match a NUL against
  // the terminator.
  for (unsigned char c : out)
    if (c < 0x20 || c == 0x7F || std::strchr(":*?\"<>|", c))
      Throw(UdError::Kind::BadInput, "invalid character in file name: " + out);
  // A trailing slash or two slashes in a row would leave an empty path component.
  if (out.back() == '/' || out.find("//") != std::string::npos)
    Throw(UdError::Kind::BadInput, "empty path component in file name: " + out);
  return out;
}

uint64_t ParseSectors(std::string_view text) {
  // At most 15 digits, so the value always fits in uint64_t before any shift.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15) Throw(UdError::Kind::BadInput, "invalid size: " + std::string(text));
  uint64_t value = std::stoull(std::string(text.substr(0, digits)));
  std::string unit = platform::winpath::ToUpperAscii(text.substr(digits));
  // No unit, or S, means the number is already in sectors: "2048" gives 2048.
  if (unit.empty() || unit == "S") return value;
  // K, M and G, with or without B, are binary multiples: "4M" gives 4 << 20 = 4194304 bytes, which
  // is then divided by kSectorSize.
  int shift = unit == "K" || unit == "KB" ? 10 : unit == "M" || unit == "MB" ? 20 : unit == "G" || unit == "GB" ? 30 : -1;
  if (shift < 0) Throw(UdError::Kind::BadInput, "invalid size: " + std::string(text));
  uint64_t bytes = value << shift;
  // Shifting back detects bits lost off the top; the byte count must also be a whole number of
  // sectors.
  if (bytes >> shift != value || bytes % kSectorSize != 0)
    Throw(UdError::Kind::BadInput, "invalid size: " + std::string(text));
  return bytes / kSectorSize;
}

Inspection Inspect(const fs::path& image) {
  // Opened read-only, so inspection never changes the image.
  Image img(image, false);
  Inspection r;
  // An image too small for the reserved sectors gets the default-constructed result.
  if (img.Sectors() < kReservedSectors) return r;
  Sector boot = img.ReadSector(0);
  auto header = ParseHeader(img.ReadSector(kHeaderLba), img.Sectors());
  auto copy = ParseHeader(img.ReadSector(kHeaderCopyLba), img.Sectors());
  // With no header, no copy and no marker, the default result is returned; any one of them makes
  // the image count as an area, so damage is reported instead.
  if (!header && !copy && !HasBootMarker(boot)) return r;
  if (!BootRecordIntact(boot)) {
    r.state = AreaState::Corrupted;
    r.detail = "the boot record is damaged";
    return r;
  }
  // Good needs both headers, while Restore can work from either one.
  if (!header || !copy) {
    r.state = AreaState::Corrupted;
    r.detail = !header && !copy ? "the header and its copy are damaged" : "the header is damaged";
    return r;
  }
  std::string why;
  // Only the primary header's table CRC is used here.
  if (!ReadTable(img, *header, why)) {
    r.state = AreaState::TableCorrupted;
    r.detail = why;
    return r;
  }
  r.state = AreaState::Good;
  return r;
}

FormatResult Format(const fs::path& image, const FormatOptions& o) {
  // Opened for writing up front; the size checks follow, and sector 0 is written last.
  Image img(image, true);
  const uint64_t disk = img.Sectors();
  // Entries hold 32-bit LBAs, so at most kMaxLba + 1 sectors can be addressed.
  if (disk > kMaxLba + 1) Throw(UdError::Kind::BadInput, "disks above 2 TiB are not supported");
  // The minimum disk is twice kDefaultPrimarySectors, whatever primary size is requested.
  if (disk < 2 * kDefaultPrimarySectors) Throw(UdError::Kind::NoSpace, "the disk is too small");
  const Geometry g = GeometryFor(o.zip);
  const uint64_t cylinder = uint64_t{g.heads} * g.sectorsPerTrack;
  const FsRule rule = RuleFor(o.fileSystem);
  // The existing boot record decides whether the current partitions are kept.
  const Sector old = img.ReadSector(0);
  const std::vector<TableEntry> existing = UsedEntries(old);
  // An entry of type 0xEE marks a GPT disk and is refused.
  for (const auto& e : existing)
    if (e.type == 0xEE) Throw(UdError::Kind::BadInput, "GPT disks are not supported; use --force");
  // Partitions are kept unless force is set; a disk with no used entries is laid out fresh.
  const bool keep = !o.force && !existing.empty();
  if (keep && o.raw) Throw(UdError::Kind::BadInput, "the disk has partitions; use --force");

  FormatResult result;
  AreaLayout l;
  l.diskSectors = disk;
  l.heads = g.heads;
  l.sectorsPerTrack = g.sectorsPerTrack;
  l.zip = o.zip;
  l.chs = o.chs;
  l.align = o.align;

  Sector boot{};
  uint64_t areaEnd = 0;
  // raw writes no boot code, header or area, so sector 0 gets only the partition table, disk
  // signature and 0x55AA.
  if (o.raw) {
    if (o.extendedSectors) Throw(UdError::Kind::BadInput, "--raw makes no UD area; --extended does not apply");
  } else {
    // The primary part must be at least twice the reserved sectors and must fit a 32-bit LBA.
    if (o.primarySectors < 2 * kReservedSectors || o.primarySectors > kMaxLba)
      Throw(UdError::Kind::BadInput, "the primary part must be at least 512K");
    l.primarySectors = o.primarySectors;
    l.primaryDataLba = kReservedSectors;
    // The extended part starts right where the primary part ends, matching ParseHeader's check.
    l.extendedLba = l.primarySectors;
    PutBootCode(boot);
  }

  // Keep path: the area must end before the lowest-starting existing partition, and the extended
  // size defaults to the whole gap. For example, primary 4096 with the first partition at 6144
  // gives 2048 extended sectors.
  if (keep) {
    uint64_t first = existing.front().lba;
    for (const auto& e : existing) first = std::min(first, e.lba);
    if (l.primarySectors > first)
      Throw(UdError::Kind::NoSpace, "the UD area does not fit before the first partition");
    l.extendedSectors = o.extendedSectors.value_or(first - l.primarySectors);
    if (l.extendedSectors > first - l.primarySectors)
      Throw(UdError::Kind::NoSpace, "the extended part does not fit before the first partition");
    // dataPartitionLba points at that first existing partition.
    l.dataPartitionLba = first;
    // The partitions stay; only their CHS fields follow the chosen geometry.
    std::memcpy(boot.data() + 440, old.data() + 440, 4);
    // The disk signature comes from the old record; each entry is rebuilt with its old active
    // flag, type, start and length but new CHS fields.
    for (const auto& e : existing) {
      const uint8_t* src = old.data() + kTableOffset + 16 * e.slot;
      PutEntry(boot.data() + kTableOffset + 16 * e.slot, src[0] == 0x80, e.type, e.lba, e.sectors, g);
    }
  } else {
    // Fresh path: the extended part defaults to 0 sectors, and areaEnd is 0 for raw.
    l.extendedSectors = o.extendedSectors.value_or(0);
    if (l.extendedSectors > disk) Throw(UdError::Kind::NoSpace, "the extended part is larger than the disk");
    // Start examples with 255 heads and 63 sectors: chs with areaEnd 5000 rounds up to 16065;
    // align with 5000 gives 6144; raw with neither option gives 63, one track.
    areaEnd = o.raw ? 0 : l.primarySectors + l.extendedSectors;
    // CHS layouts start on the first track boundary or, after an area, on a cylinder.
    uint64_t start = o.chs ? (areaEnd <= g.sectorsPerTrack ? g.sectorsPerTrack : RoundUp(areaEnd, cylinder))
                     : o.align ? RoundUp(std::max<uint64_t>(areaEnd, 1), 2048)
                               : std::max<uint64_t>(areaEnd, g.sectorsPerTrack);
    // CHS layouts end on a whole cylinder: 1000000 sectors with 16065 per cylinder end at 62 *
    // 16065 = 996030.
    uint64_t end = o.chs ? disk / cylinder * cylinder : disk;
    // start >= end also covers a start past the disk; minSectors comes from the file system rule.
    if (start >= end || end - start < rule.minSectors)
      Throw(UdError::Kind::NoSpace, std::string("the disk is too small for a ") + rule.name + " data partition after the area");
    // The length is capped by the file system's maximum and by what a 32-bit entry holds.
    uint64_t sectors = std::min(end - start, rule.maxSectors);
    if (sectors > kMaxLba) sectors = kMaxLba;
    result.newDataPartition = true;
    // zip layouts put the new data partition in the fourth slot and others in the first; Restore
    // makes the same choice.
    result.tableSlot = o.zip ? 3 : 0;
    result.dataStartLba = start;
    result.dataSectors = sectors;
    // chs selects the rule's CHS type byte; otherwise its LBA type is used.
    result.partitionType = o.chs ? rule.chsType : rule.lbaType;
    l.dataPartitionLba = start;
    // A fresh layout gets a new random, non-zero disk signature.
    Put32(boot.data() + 440, RandomSignature());
    PutEntry(boot.data() + kTableOffset + 16 * result.tableSlot, true, result.partitionType, start, sectors, g);
  }
  boot[510] = 0x55;
  boot[511] = 0xAA;

  // The first sectors are wiped: an empty file table, no old header. A new
  // layout also drops the backup GPT at the end of the disk.
  img.Zero(1, kReservedSectors - 1);
  // The last 33 sectors are cleared only for a new layout on disks of more than 34 sectors; kept
  // partitions may reach the end of the disk.
  if (!keep && disk > 34) img.Zero(disk - 33, 33);
  if (!o.raw) {
    // The header's table CRC is that of an all-zero table, matching the table sectors just zeroed.
    // The header, its copy and the boot record copy are all written before sector 0.
    Sector header = SerializeHeader(l, Crc32(std::vector<uint8_t>(size_t{kTableSectors} * kSectorSize, 0).data(),
                                             size_t{kTableSectors} * kSectorSize));
    img.WriteSector(kHeaderLba, header);
    img.WriteSector(kHeaderCopyLba, header);
    // This saved copy gives Restore a second source for the partition table.
    img.WriteSector(kBootCopyLba, boot);
  }
  img.WriteSector(0, boot);
  img.Sync();
  return result;
}

void Restore(const fs::path& image) {
  Image img(image, true);
  // An image too small for the reserved sectors is treated as holding no area.
  if (img.Sectors() < kReservedSectors) Throw(UdError::Kind::NoArea, "fb mbr not found");
  const Sector boot = img.ReadSector(0);
  auto header = ParseHeader(img.ReadSector(kHeaderLba), img.Sectors());
  auto copy = ParseHeader(img.ReadSector(kHeaderCopyLba), img.Sectors());
  // At least one parsable header is needed; without one, a boot marker means a damaged area and no
  // marker means there is none.
  if (!header && !copy) {
    if (HasBootMarker(boot))
      Throw(UdError::Kind::Corrupted, "fb mbr corrupted: the header and its copy are damaged; format the disk again");
    Throw(UdError::Kind::NoArea, "fb mbr not found");
  }
  // The primary header wins when both parse.
  const ParsedHeader& h = header ? *header : *copy;
  const AreaLayout& l = h.layout;
  Sector fixed{};
  // The boot code is always rebuilt from scratch, with a fresh CRC.
  PutBootCode(fixed);
  const Sector saved = img.ReadSector(kBootCopyLba);
  // The partition table comes from the first source that passes EntriesInside: sector 0, then the
  // saved copy, otherwise none.
  const Sector* tableFrom = EntriesInside(boot, l.AreaEnd(), img.Sectors())    ? &boot
                            : EntriesInside(saved, l.AreaEnd(), img.Sectors()) ? &saved
                                                                               : nullptr;
  if (tableFrom) {
    // Copies bytes 440..445 (the signature and the two bytes after it) and the 64-byte table; the
    // 0x55AA signature is set below.
    std::memcpy(fixed.data() + 440, tableFrom->data() + 440, 6);
    std::memcpy(fixed.data() + kTableOffset, tableFrom->data() + kTableOffset, 64);
  } else {
    // Neither table is usable: the data partition as format made it.
    Put32(fixed.data() + 440, RandomSignature());
    // The rebuilt entry starts at the header's data partition and runs to the end of the image,
    // clamped to kMaxLba. 0x0B and 0x0C are the CHS and LBA types the FAT32 rule uses.
    if (l.dataPartitionLba < img.Sectors()) {
      uint64_t sectors = std::min(img.Sectors() - l.dataPartitionLba, kMaxLba);
      PutEntry(fixed.data() + kTableOffset + 16 * (l.zip ? 3 : 0), true, l.chs ? 0x0B : 0x0C, l.dataPartitionLba,
               sectors, Geometry{l.heads, l.sectorsPerTrack});
    }
  }
  fixed[510] = 0x55;
  fixed[511] = 0xAA;
  // Both headers are rewritten from the chosen one, keeping its table CRC and generation, so a
  // damaged header becomes a copy of the good one.
  Sector hs = SerializeHeader(l, h.tableCrc);
  img.WriteSector(kHeaderLba, hs);
  img.WriteSector(kHeaderCopyLba, hs);
  // The boot copy is written first and sector 0 last, then the image is flushed.
  img.WriteSector(kBootCopyLba, fixed);
  img.WriteSector(0, fixed);
  img.Sync();
}

// -------------------------------------------------------------------- Area

Area Area::Open(const fs::path& image, bool writable, bool allowBadTable) {
  // Inspect decides the error; a damaged table is let through only when allowBadTable is set.
  Inspection ins = Inspect(image);
  switch (ins.state) {
    case AreaState::NoArea: Throw(UdError::Kind::NoArea, "fb mbr not found");
    case AreaState::Corrupted: Throw(UdError::Kind::Corrupted, "fb mbr corrupted (" + ins.detail + ")");
    case AreaState::TableCorrupted:
      if (!allowBadTable) Throw(UdError::Kind::TableCorrupted, "file table corrupted (" + ins.detail + ")");
      break;
    case AreaState::Good: break;
  }
  // The header is read again from a read-only image; Inspect has already checked both headers, and
  // this takes the primary one.
  Image img(image, false);
  auto header = ParseHeader(img.ReadSector(kHeaderLba), img.Sectors());
  if (!header) Throw(UdError::Kind::Corrupted, "fb mbr corrupted (the header is damaged)");
  Area a;
  a.image_ = image;
  a.writable_ = writable;
  a.imageSectors_ = img.Sectors();
  a.layout_ = header->layout;
  std::string why;
  // When the table is damaged (reachable only with allowBadTable), files_ is not filled and the
  // reason is dropped.
  if (auto files = ReadTable(img, *header, why)) a.files_ = std::move(*files);
  return a;
}

// Stored names are in normal form, so an invalid name can't match any of them and gives nullopt
// rather than an error. A match returns a copy of the entry.
std::optional<UdFile> Area::Find(std::string_view name) const {
  std::string n;
  try {
    n = NormalizeName(name);
  } catch (const UdError&) {
    return std::nullopt;
  }
  for (const auto& f : files_)
    if (platform::winpath::EqualsNoCase(f.name, n)) return f;
  return std::nullopt;
}

// Returns the first flagged entry; the pointer points into files_ and is invalidated by any change
// to it.
const UdFile* Area::Menu() const {
  for (const auto& f : files_)
    if (f.menu) return &f;
  return nullptr;
}

// This is the sum of all gaps, not one run: 1000 free sectors split into two gaps still report
// 1000.
uint64_t Area::FreeSectors(bool extended) const {
  uint64_t total = extended ? layout_.extendedSectors : layout_.PrimaryDataSectors();
  for (const auto& f : files_)
    if (f.extended == extended) total -= f.Sectors();
  return total;
}

// Example: primary data from 16 to 1000 with files at 16 (10 sectors) and at 100 (50 sectors)
// gives gaps of 0, 74 and 850, so the result is 850.
uint64_t Area::LargestFreeRun(bool extended) const {
  uint64_t best = 0;
  const uint64_t start = extended ? layout_.extendedLba : layout_.primaryDataLba;
  const uint64_t end = extended ? layout_.AreaEnd() : layout_.primarySectors;
  std::vector<const UdFile*> used;
  for (const auto& f : files_)
    if (f.extended == extended && f.Sectors() > 0) used.push_back(&f);
  std::sort(used.begin(), used.end(), [](const UdFile* a, const UdFile* b) { return a->startLba < b->startLba; });
  uint64_t pos = start;
  for (const UdFile* f : used) {
    best = std::max(best, f->startLba - pos);
    pos = f->startLba + f->Sectors();
  }
  return std::max(best, end - pos);
}

// First fit in address order from the part's start; a request of 0 sectors always returns the
// start. Zero-sector files take no space and are left out.
uint64_t Area::Allocate(uint64_t sectors, bool extended) const {
  const uint64_t start = extended ? layout_.extendedLba : layout_.primaryDataLba;
  const uint64_t end = extended ? layout_.AreaEnd() : layout_.primarySectors;
  std::vector<const UdFile*> used;
  for (const auto& f : files_)
    if (f.extended == extended && f.Sectors() > 0) used.push_back(&f);
  std::sort(used.begin(), used.end(), [](const UdFile* a, const UdFile* b) { return a->startLba < b->startLba; });
  uint64_t pos = start;
  for (const UdFile* f : used) {
    // The gap between the end of the previous file and the start of this one.
    if (f->startLba - pos >= sectors) return pos;
    pos = f->startLba + f->Sectors();
  }
  if (end - pos >= sectors) return pos;
  Throw(UdError::Kind::NoSpace, std::string("not enough space in the ") + (extended ? "extended" : "primary") + " part");
}

// Adds or replaces a file by name. It places the file, lets writeData write the contents at the
// chosen LBA and return their CRC, then records the file in the table.
void Area::Insert(UdFile file, const std::function<uint32_t(uint64_t lba)>& writeData) {
  if (!writable_) Throw(UdError::Kind::Io, "the area is open for reading only");
  auto old = std::find_if(files_.begin(), files_.end(),
                          [&](const UdFile& f) { return platform::winpath::EqualsNoCase(f.name, file.name); });
  uint64_t lba = 0;
  // The first try keeps the old file in place, so its data stays untouched while the new copy is
  // written elsewhere.
  try {
    lba = Allocate(file.Sectors(), file.extended);
  } catch (const UdError&) {
    // A new name has nothing to free, so the failure stands.
    if (old == files_.end()) throw;
    // Room only once the file it replaces is gone.
    UdFile saved = *old;
    // Retries as if the old file were gone; on success the new data may overwrite its sectors. The
    // old entry is put back until writeData succeeds, so a failure leaves the same set of entries.
    files_.erase(old);
    try {
      lba = Allocate(file.Sectors(), file.extended);
    } catch (const UdError&) {
      files_.push_back(saved);
      throw;
    }
    files_.push_back(saved);
    // old is pointed at the restored entry again, because push_back may have moved the elements.
    old = files_.end() - 1;
  }
  if (old != files_.end()) {
    // A replacement keeps the slot of the file it replaces.
    file.slot = old->slot;
  } else {
    // Otherwise the lowest free slot of the kMaxFiles slots is taken.
    std::vector<bool> taken(kMaxFiles, false);
    for (const auto& f : files_) taken[static_cast<size_t>(f.slot)] = true;
    auto freeSlot = std::find(taken.begin(), taken.end(), false);
    if (freeSlot == taken.end()) Throw(UdError::Kind::NoSpace, "the file table is full");
    file.slot = static_cast<int>(freeSlot - taken.begin());
  }
  file.startLba = lba;
  // If writeData throws, files_ and the on-disk table stay unchanged.
  file.crc = writeData(lba);
  if (old != files_.end()) files_.erase(old);
  files_.push_back(file);
  // Kept in slot order, which is the order SaveArchive writes and the order in which Find and Menu
  // search.
  std::sort(files_.begin(), files_.end(), [](const UdFile& a, const UdFile& b) { return a.slot < b.slot; });
  // The table and headers are written only after the data, so the table never names a file whose
  // data wasn't written.
  WriteTable();
}

void Area::Add(std::string_view name, const fs::path& source, bool extended, const Progress& progress) {
  UdFile f;
  f.name = NormalizeName(name);
  f.extended = extended;
  // Closer closes the descriptor on every exit, including throws from Insert.
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Throw(UdError::Kind::Io, "can't open file " + source.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Only regular files are accepted, since their size is known before reading.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) Throw(UdError::Kind::Io, "not a file: " + source.string());
  f.size = static_cast<uint64_t>(st.st_size);
  // Refuses early when the file is larger than the whole part; Allocate later checks for a free
  // run.
  const uint64_t partBytes = (extended ? layout_.extendedSectors : layout_.PrimaryDataSectors()) * kSectorSize;
  if (f.size > partBytes)
    Throw(UdError::Kind::NoSpace, std::string("not enough space in the ") + (extended ? "extended" : "primary") + " part");
  // Reads in kChunk pieces at increasing offsets and zero-pads the last piece to a whole sector;
  // the CRC covers only the real bytes.
  Insert(f, [&](uint64_t lba) {
    Image img(image_, true);
    std::vector<uint8_t> buf(kChunk);
    uint64_t done = 0;
    uint32_t crc = 0;
    while (done < f.size) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, f.size - done));
      ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
      if (n <= 0) Throw(UdError::Kind::Io, "read error on " + source.string());
      size_t padded = static_cast<size_t>(RoundUp(static_cast<uint64_t>(n), kSectorSize));
      std::fill(buf.begin() + n, buf.begin() + static_cast<std::ptrdiff_t>(padded), 0);
      crc = Crc32(buf.data(), static_cast<size_t>(n), crc);
      // A short read ends inside a sector only at the end of the file.
      if (static_cast<size_t>(n) % kSectorSize != 0 && done + static_cast<uint64_t>(n) != f.size)
        Throw(UdError::Kind::Io, "the file " + source.string() + " changed while it was read");
      // Padding lands in the file's own last sector, which Allocate reserved through Sectors().
      img.WriteBytes(lba * kSectorSize + done, padded, buf.data());
      done += static_cast<uint64_t>(n);
      // The callback gets the bytes done and the total after each piece.
      if (progress) progress(done, f.size);
    }
    img.Sync();
    return crc;
  });
}

// The CRC is computed up front, and the data is written as one buffer rounded up to whole sectors.
void Area::AddBytes(std::string_view name, std::string_view data, bool extended) {
  UdFile f;
  f.name = NormalizeName(name);
  f.extended = extended;
  f.size = data.size();
  f.crc = Crc32(data.data(), data.size());
  Insert(f, [&](uint64_t lba) {
    Image img(image_, true);
    std::vector<uint8_t> buf(static_cast<size_t>(f.Sectors() * kSectorSize), 0);
    if (!data.empty()) std::memcpy(buf.data(), data.data(), data.size());
    img.WriteBytes(lba * kSectorSize, buf.size(), buf.data());
    return f.crc;
  });
}

// The menu is read whole into memory, must contain no NUL byte, and is written like AddBytes with
// the menu flag set.
void Area::AddMenu(std::string_view name, const fs::path& source) {
  std::error_code ec;
  uint64_t size = fs::file_size(source, ec);
  if (ec) Throw(UdError::Kind::Io, "can't open file " + source.string());
  if (size > layout_.PrimaryDataSectors() * kSectorSize) Throw(UdError::Kind::NoSpace, "the menu is larger than the primary part");
  std::string text(static_cast<size_t>(size), '\0');
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Throw(UdError::Kind::Io, "can't open file " + source.string());
  // A single read; anything shorter than the file size counts as an error, and an empty file reads
  // nothing.
  ssize_t n = text.empty() ? 0 : ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0 || static_cast<size_t>(n) != text.size()) Throw(UdError::Kind::Io, "read error on " + source.string());
  if (text.find('\0') != std::string::npos) Throw(UdError::Kind::BadInput, "the menu file is not text");
  std::string n2 = NormalizeName(name);
  UdFile f;
  f.name = n2;
  f.menu = true;
  f.size = text.size();
  f.crc = Crc32(text.data(), text.size());
  // One menu at a time: an older menu under another name becomes a plain file.
  for (auto& x : files_)
    if (x.menu && !platform::winpath::EqualsNoCase(x.name, n2)) x.menu = false;
  Insert(f, [&](uint64_t lba) {
    Image img(image_, true);
    std::vector<uint8_t> buf(static_cast<size_t>(f.Sectors() * kSectorSize), 0);
    if (!text.empty()) std::memcpy(buf.data(), text.data(), text.size());
    img.WriteBytes(lba * kSectorSize, buf.size(), buf.data());
    return f.crc;
  });
}

// Only the table entry goes; its sectors keep their bytes and become free for Allocate.
void Area::Remove(std::string_view name) {
  if (!writable_) Throw(UdError::Kind::Io, "the area is open for reading only");
  auto f = Find(name);
  if (!f) Throw(UdError::Kind::NotFound, "file not found: " + std::string(name));
  files_.erase(std::remove_if(files_.begin(), files_.end(), [&](const UdFile& x) { return x.slot == f->slot; }),
               files_.end());
  WriteTable();
}

// Empties the table; file data stays on disk until it is overwritten.
void Area::Clear() {
  if (!writable_) Throw(UdError::Kind::Io, "the area is open for reading only");
  files_.clear();
  WriteTable();
}

// The generation rises by one per rewrite. The table is written first, then the header and its
// copy carrying the new CRC.
void Area::WriteTable() {
  Image img(image_, true);
  std::vector<uint8_t> table = SerializeTable(files_);
  ++layout_.generation;
  Sector header = SerializeHeader(layout_, Crc32(table.data(), table.size()));
  img.Write(kTableLba, kTableSectors, table.data());
  img.WriteSector(kHeaderLba, header);
  img.WriteSector(kHeaderCopyLba, header);
  img.Sync();
}

// Reads only size bytes, not the sector padding, and chains the CRC across chunks to compare it
// with the stored value.
void Area::CheckData(const UdFile& f) const {
  Image img(image_, false);
  std::vector<uint8_t> buf(kChunk);
  uint32_t crc = 0;
  for (uint64_t done = 0; done < f.size;) {
    uint64_t n = std::min<uint64_t>(kChunk, f.size - done);
    img.ReadBytes(f.startLba * kSectorSize + done, n, buf.data());
    crc = Crc32(buf.data(), static_cast<size_t>(n), crc);
    done += n;
  }
  // A mismatch is reported with the TableCorrupted kind.
  if (crc != f.crc) Throw(UdError::Kind::TableCorrupted, "file data corrupted: " + f.name);
}

void Area::Export(std::string_view name, const fs::path& target) const {
  auto f = Find(name);
  if (!f) Throw(UdError::Kind::NotFound, "file not found: " + std::string(name));
  // The data is checked in full before the target is created, so a damaged file produces no output
  // file.
  CheckData(*f);
  Image img(image_, false);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Throw(UdError::Kind::Io, "can't create file " + target.string());
  std::vector<uint8_t> buf(kChunk);
  for (uint64_t done = 0; done < f->size;) {
    uint64_t n = std::min<uint64_t>(kChunk, f->size - done);
    img.ReadBytes(f->startLba * kSectorSize + done, n, buf.data());
    // On a short or failed write, the partial target is deleted.
    if (::write(fd, buf.data(), static_cast<size_t>(n)) != static_cast<ssize_t>(n)) {
      ::close(fd);
      std::error_code ec;
      fs::remove(target, ec);
      Throw(UdError::Kind::Io, "write error on " + target.string());
    }
    done += n;
  }
  ::close(fd);
}

std::string Area::ReadBytes(std::string_view name) const {
  auto f = Find(name);
  if (!f) Throw(UdError::Kind::NotFound, "file not found: " + std::string(name));
  // Same check as Export, then the whole file is read in one call into a string.
  CheckData(*f);
  Image img(image_, false);
  std::string out(static_cast<size_t>(f->size), '\0');
  img.ReadBytes(f->startLba * kSectorSize, f->size, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// ---------------------------------------------------------------- archives

namespace {

constexpr size_t kArchiveHead = 16;   // magic, count, CRC of both
constexpr size_t kRecordHead = 24;    // flags, name length, size, data CRC, CRC of the record head and name

// Parsed form of one archive record; dataOffset is where its bytes begin in the archive.
struct ArchiveRecord {
  std::string name;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool extended = false;
  bool menu = false;
  uint64_t dataOffset = 0;
};

}  // namespace

void Area::SaveArchive(const fs::path& archive) const {
  // Archive layout: a 16-byte head (magic, count, CRC of those 12 bytes), then for each file a
  // 24-byte record head, the name without a NUL and the data without padding.
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Throw(UdError::Kind::Io, "can't create file " + archive.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto put = [&](const void* data, size_t size) {
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) Throw(UdError::Kind::Io, "write error on " + archive.string());
  };
  uint8_t head[kArchiveHead] = {};
  std::memcpy(head, kArchiveMagic, 8);
  Put32(head + 8, static_cast<uint32_t>(files_.size()));
  Put32(head + 12, Crc32(head, 12));
  put(head, sizeof head);
  Image img(image_, false);
  std::vector<uint8_t> buf(kChunk);
  for (const auto& f : files_) {
    // Each file's data is verified before its record is written.
    CheckData(f);
    std::vector<uint8_t> rec(kRecordHead + f.name.size());
    // Flags reuse the table's extended and menu bits; kFlagUsed is not stored.
    Put32(rec.data(), (f.extended ? kFlagExtended : 0) | (f.menu ? kFlagMenu : 0));
    Put32(rec.data() + 4, static_cast<uint32_t>(f.name.size()));
    Put64(rec.data() + 8, f.size);
    Put32(rec.data() + 16, f.crc);
    std::memcpy(rec.data() + kRecordHead, f.name.data(), f.name.size());
    // The record CRC covers bytes 0..19 and continues over the name by chaining Crc32.
    uint32_t c = Crc32(rec.data(), 20);
    Put32(rec.data() + 20, Crc32(f.name.data(), f.name.size(), c));
    put(rec.data(), rec.size());
    for (uint64_t done = 0; done < f.size;) {
      uint64_t n = std::min<uint64_t>(kChunk, f.size - done);
      img.ReadBytes(f.startLba * kSectorSize + done, n, buf.data());
      put(buf.data(), static_cast<size_t>(n));
      done += n;
    }
  }
}

int Area::LoadArchive(const fs::path& archive) {
  if (!writable_) Throw(UdError::Kind::Io, "the area is open for reading only");
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Throw(UdError::Kind::Io, "can't open file " + archive.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) Throw(UdError::Kind::Io, "not a file: " + archive.string());
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  const std::string bad = "invalid archive " + archive.string();
  // Every read goes through get, which bounds offsets by the size taken from fstat and reports an
  // overrun as a truncated archive.
  auto get = [&](uint64_t offset, void* out, size_t size) {
    if (offset > fileSize || size > fileSize - offset) Throw(UdError::Kind::BadInput, bad + " (truncated)");
    if (::pread(fd, out, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
      Throw(UdError::Kind::Io, "read error on " + archive.string());
  };
  uint8_t head[kArchiveHead];
  get(0, head, sizeof head);
  if (std::memcmp(head, kArchiveMagic, 8) != 0 || Get32(head + 12) != Crc32(head, 12)) Throw(UdError::Kind::BadInput, bad);
  const uint32_t count = Get32(head + 8);
  // At most kMaxFiles records are accepted, the table's capacity.
  if (count > kMaxFiles) Throw(UdError::Kind::BadInput, bad + " (too many files)");
  // Everything is checked before the area changes.
  std::vector<ArchiveRecord> records;
  // Records follow one another: each record starts where the previous record's data ends.
  uint64_t pos = kArchiveHead;
  std::vector<uint8_t> buf(kChunk);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t rec[kRecordHead];
    get(pos, rec, sizeof rec);
    uint32_t flags = Get32(rec);
    uint32_t nameLen = Get32(rec + 4);
    // Unknown flag bits, or a name length of 0 or above kMaxNameBytes, are refused before the name
    // is read.
    if ((flags & ~(kFlagExtended | kFlagMenu)) || nameLen == 0 || nameLen > kMaxNameBytes)
      Throw(UdError::Kind::BadInput, bad + " (record " + std::to_string(i) + ")");
    ArchiveRecord r;
    r.extended = flags & kFlagExtended;
    r.menu = flags & kFlagMenu;
    r.size = Get64(rec + 8);
    r.crc = Get32(rec + 16);
    r.name.resize(nameLen);
    get(pos + kRecordHead, r.name.data(), nameLen);
    // As in ReadTable, the name must already be in normal form and a menu can't be extended.
    if (Crc32(r.name.data(), nameLen, Crc32(rec, 20)) != Get32(rec + 20) || IsDamagedName(r.name) ||
        (r.menu && r.extended))
      Throw(UdError::Kind::BadInput, bad + " (record " + std::to_string(i) + ")");
    r.dataOffset = pos + kRecordHead + nameLen;
    // The record's data must lie inside the archive file.
    if (r.dataOffset > fileSize || r.size > fileSize - r.dataOffset) Throw(UdError::Kind::BadInput, bad + " (truncated)");
    uint32_t crc = 0;
    // The whole data is read once here to check its CRC, so a damaged record is found before any
    // file is written.
    for (uint64_t done = 0; done < r.size;) {
      uint64_t n = std::min<uint64_t>(kChunk, r.size - done);
      get(r.dataOffset + done, buf.data(), static_cast<size_t>(n));
      crc = Crc32(buf.data(), static_cast<size_t>(n), crc);
      done += n;
    }
    if (crc != r.crc) Throw(UdError::Kind::BadInput, bad + " (data of \"" + r.name + "\" damaged)");
    pos = r.dataOffset + r.size;
    records.push_back(std::move(r));
  }
  // Insert runs once per record; a later record whose name matches an earlier one under
  // EqualsNoCase replaces it.
  for (const auto& r : records) {
    UdFile f;
    f.name = r.name;
    f.size = r.size;
    f.crc = r.crc;
    f.extended = r.extended;
    f.menu = r.menu;
    // A menu record demotes other menus, as AddMenu does.
    if (f.menu)
      for (auto& x : files_)
        if (x.menu && !platform::winpath::EqualsNoCase(x.name, f.name)) x.menu = false;
    // The data is read a second time, padded to whole sectors and written, with the CRC recomputed
    // along the way.
    Insert(f, [&](uint64_t lba) {
      Image img(image_, true);
      uint32_t crc = 0;
      for (uint64_t done = 0; done < r.size;) {
        uint64_t n = std::min<uint64_t>(kChunk, r.size - done);
        get(r.dataOffset + done, buf.data(), static_cast<size_t>(n));
        crc = Crc32(buf.data(), static_cast<size_t>(n), crc);
        size_t padded = static_cast<size_t>(RoundUp(n, kSectorSize));
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.begin() + static_cast<std::ptrdiff_t>(padded), 0);
        img.WriteBytes(lba * kSectorSize + done, padded, buf.data());
        done += n;
      }
      // A CRC that differs from the first pass means the archive changed between the passes.
      if (crc != r.crc) Throw(UdError::Kind::Io, "the archive " + archive.string() + " changed while it was read");
      return crc;
    });
  }
  // Counts every record, including any that replaced an earlier one.
  return static_cast<int>(records.size());
}

}  // namespace vlm::sim::ud
