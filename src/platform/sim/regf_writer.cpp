#include "platform/sim/regf_writer.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/registry.h"
#include "platform/sim/machine.h"

namespace vlm::sim {

namespace {

constexpr size_t kBaseBlockSize = 0x1000;
constexpr size_t kBinSize = 0x1000;
constexpr size_t kBinHeaderSize = 0x20;
constexpr uint32_t kNoCell = 0xFFFFFFFF;

// Offsets inside the cells (after the 4-byte cell size).
constexpr size_t kNkFixedSize = 0x4C;
constexpr size_t kSkFixedSize = 0x14;

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Now as a FILETIME (100 ns ticks since 1601-01-01).
uint64_t FileTimeNow() {
  using namespace std::chrono;
  auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return static_cast<uint64_t>(since1970) + 116444736000000000ull;
}

// A SID in its binary form: revision 1, sub-authority count, 48-bit
// authority (big-endian), sub-authorities (little-endian).
std::vector<uint8_t> Sid(uint8_t authority, std::initializer_list<uint32_t> subs) {
  std::vector<uint8_t> s(8 + 4 * subs.size());
  s[0] = 1;
  s[1] = static_cast<uint8_t>(subs.size());
  s[7] = authority;
  size_t at = 8;
  for (uint32_t sub : subs) {
    Put32(s, at, sub);
    at += 4;
  }
  return s;
}

// Self-relative security descriptor: owner Administrators, group SYSTEM,
// a DACL giving Administrators and SYSTEM full control and Everyone read
// access, inherited by sub-keys.
std::vector<uint8_t> DefaultSecurityDescriptor() {
  const auto admins = Sid(5, {32, 544});
  const auto system = Sid(5, {18});
  const auto everyone = Sid(1, {0});
  constexpr uint32_t kKeyAllAccess = 0x000F003F;
  constexpr uint32_t kKeyRead = 0x00020019;
  struct Ace {
    const std::vector<uint8_t>* sid;
    uint32_t mask;
  };
  const Ace aces[] = {{&admins, kKeyAllAccess}, {&system, kKeyAllAccess}, {&everyone, kKeyRead}};

  std::vector<uint8_t> acl(8);
  for (const auto& ace : aces) {
    std::vector<uint8_t> a(8);
    a[0] = 0;     // ACCESS_ALLOWED_ACE_TYPE
    a[1] = 0x02;  // CONTAINER_INHERIT_ACE
    Put16(a, 2, static_cast<uint32_t>(8 + ace.sid->size()));
    Put32(a, 4, ace.mask);
    a.insert(a.end(), ace.sid->begin(), ace.sid->end());
    acl.insert(acl.end(), a.begin(), a.end());
  }
  acl[0] = 2;  // ACL_REVISION
  Put16(acl, 2, static_cast<uint32_t>(acl.size()));
  Put16(acl, 4, static_cast<uint32_t>(std::size(aces)));

  std::vector<uint8_t> sd(20);
  sd[0] = 1;                // revision
  Put16(sd, 2, 0x8004);     // SE_SELF_RELATIVE | SE_DACL_PRESENT
  const auto owner = static_cast<uint32_t>(sd.size());
  sd.insert(sd.end(), admins.begin(), admins.end());
  const auto group = static_cast<uint32_t>(sd.size());
  sd.insert(sd.end(), system.begin(), system.end());
  const auto dacl = static_cast<uint32_t>(sd.size());
  sd.insert(sd.end(), acl.begin(), acl.end());
  Put32(sd, 4, owner);
  Put32(sd, 8, group);
  Put32(sd, 12, 0);  // no SACL
  Put32(sd, 16, dacl);
  return sd;
}

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::vector<uint8_t> EmptyHiveBytes(std::string_view rootName, std::string_view fileName) {
  if (rootName.empty()) throw std::invalid_argument("a hive's root key needs a name");
  // Key names are stored as Latin-1 bytes when they are plain ASCII, else as
  // UTF-16LE without the compressed-name flag.
  std::vector<uint8_t> name;
  bool compressed = IsAscii(rootName);
  if (compressed) {
    name.assign(rootName.begin(), rootName.end());
  } else {
    name = platform::RegValue::String(rootName).bytes;
    name.resize(name.size() - 2);
  }
  const auto sd = DefaultSecurityDescriptor();
  const size_t nkCell = Align8(4 + kNkFixedSize + name.size());
  const size_t skCell = Align8(4 + kSkFixedSize + sd.size());
  if (kBinHeaderSize + nkCell + skCell + 8 > kBinSize)
    throw std::invalid_argument("the hive's root key name is too long");

  std::vector<uint8_t> b(kBaseBlockSize + kBinSize, 0);
  const uint64_t now = FileTimeNow();

  // Cell offsets are counted from the start of the first bin.
  const size_t nkOff = kBinHeaderSize;
  const size_t skOff = nkOff + nkCell;
  const size_t freeOff = skOff + skCell;

  // Bin header.
  const size_t bin = kBaseBlockSize;
  b[bin + 0] = 'h'; b[bin + 1] = 'b'; b[bin + 2] = 'i'; b[bin + 3] = 'n';
  Put32(b, bin + 0x04, 0);                              // offset of this bin
  Put32(b, bin + 0x08, static_cast<uint32_t>(kBinSize));  // size of this bin
  Put64(b, bin + 0x14, now);

  // Root key (allocated cells carry a negative size).
  size_t at = bin + nkOff;
  Put32(b, at, static_cast<uint32_t>(-static_cast<int32_t>(nkCell)));
  at += 4;
  b[at + 0] = 'n'; b[at + 1] = 'k';
  // KEY_HIVE_ENTRY | KEY_NO_DELETE, plus KEY_COMP_NAME for a Latin-1 name.
  Put16(b, at + 0x02, compressed ? 0x2C : 0x0C);
  Put64(b, at + 0x04, now);
  Put32(b, at + 0x10, 0);        // parent: none
  Put32(b, at + 0x14, 0);        // sub-keys
  Put32(b, at + 0x18, 0);        // volatile sub-keys
  Put32(b, at + 0x1C, kNoCell);  // sub-key list
  Put32(b, at + 0x20, kNoCell);  // volatile sub-key list
  Put32(b, at + 0x24, 0);        // values
  Put32(b, at + 0x28, kNoCell);  // value list
  Put32(b, at + 0x2C, static_cast<uint32_t>(skOff));
  Put32(b, at + 0x30, kNoCell);  // class name
  Put16(b, at + 0x48, static_cast<uint32_t>(name.size()));
  Put16(b, at + 0x4A, 0);
  std::copy(name.begin(), name.end(), b.begin() + static_cast<std::ptrdiff_t>(at + kNkFixedSize));

  // Security cell: a one-element ring (links to itself), used by the root.
  at = bin + skOff;
  Put32(b, at, static_cast<uint32_t>(-static_cast<int32_t>(skCell)));
  at += 4;
  b[at + 0] = 's'; b[at + 1] = 'k';
  Put32(b, at + 0x04, static_cast<uint32_t>(skOff));
  Put32(b, at + 0x08, static_cast<uint32_t>(skOff));
  Put32(b, at + 0x0C, 1);  // reference count
  Put32(b, at + 0x10, static_cast<uint32_t>(sd.size()));
  std::copy(sd.begin(), sd.end(), b.begin() + static_cast<std::ptrdiff_t>(at + kSkFixedSize));

  // The rest of the bin is one free cell (positive size).
  Put32(b, bin + freeOff, static_cast<uint32_t>(kBinSize - freeOff));

  // Base block.
  b[0] = 'r'; b[1] = 'e'; b[2] = 'g'; b[3] = 'f';
  Put32(b, 0x04, 1);  // primary sequence number
  Put32(b, 0x08, 1);  // secondary sequence number: equal, so the hive is clean
  Put64(b, 0x0C, now);
  Put32(b, 0x14, 1);  // major version
  Put32(b, 0x18, 5);  // minor version
  Put32(b, 0x1C, 0);  // primary file
  Put32(b, 0x20, 1);  // direct memory load
  Put32(b, 0x24, static_cast<uint32_t>(nkOff));
  Put32(b, 0x28, static_cast<uint32_t>(kBinSize));  // size of all bins
  Put32(b, 0x2C, 1);                                // clustering factor
  if (!fileName.empty()) {
    auto utf16 = platform::RegValue::String(fileName).bytes;
    utf16.resize(utf16.size() - 2);
    const size_t keep = std::min<size_t>(utf16.size(), 62);  // 31 characters and a zero
    std::copy(utf16.end() - static_cast<std::ptrdiff_t>(keep), utf16.end(), b.begin() + 0x30);
  }
  // Checksum: XOR of the first 127 double words; 0 and 0xFFFFFFFF are not
  // allowed, so nudge the timestamp until the sum is neither.
  for (;;) {
    uint32_t sum = 0;
    for (size_t i = 0; i < 0x1FC; i += 4) sum ^= Get32(b, i);
    if (sum != 0 && sum != 0xFFFFFFFF) {
      Put32(b, 0x1FC, sum);
      break;
    }
    Put32(b, 0x0C, Get32(b, 0x0C) + 1);
  }
  return b;
}

void WriteEmptyHive(const std::filesystem::path& file, std::string_view rootName) {
  const auto bytes = EmptyHiveBytes(rootName, file.filename().string());
  try {
    WriteFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot write the hive file " + file.string() + ": " + e.what());
  }
}

}  // namespace vlm::sim
