/*
 * Turns the raw SMBIOS bytes into structures, each holding its formatted area and its string set.
 * Byte, Word, Dword and Qword read little-endian values from the formatted area and give 0 for any
 * byte outside it. ParseRawSmbiosData checks the 8-byte header, takes the table length from bytes
 * 4..7 and hands that many bytes to ParseSmbios.
 */
#include "platform/smbios.h"

#include <cstring>

namespace vlm::platform {

std::string SmbiosStructure::StringAt(size_t offset) const {
  uint8_t index = Byte(offset);
  // Index 0 means "no string". Index n maps to strings[n - 1], so index 2 gives strings[1].
  if (index == 0 || index > strings.size()) return {};
  return strings[index - 1];
}

uint8_t SmbiosStructure::Byte(size_t offset) const { return offset < formatted.size() ? formatted[offset] : 0; }

uint16_t SmbiosStructure::Word(size_t offset) const {
  // Bytes 0x34 then 0x12 give 0x1234. A value that runs past the area gets zeros for its missing
  // bytes.
  return static_cast<uint16_t>(Byte(offset) | (Byte(offset + 1) << 8));
}

uint32_t SmbiosStructure::Dword(size_t offset) const {
  return static_cast<uint32_t>(Word(offset)) | (static_cast<uint32_t>(Word(offset + 2)) << 16);
}

uint64_t SmbiosStructure::Qword(size_t offset) const {
  return static_cast<uint64_t>(Dword(offset)) | (static_cast<uint64_t>(Dword(offset + 4)) << 32);
}

bool ParseSmbios(const uint8_t* data, size_t size, std::vector<SmbiosStructure>& out) {
  out.clear();
  // A null pointer with size 0 gives an empty list and true.
  if (data == nullptr && size != 0) return false;
  size_t pos = 0;
  while (pos < size) {
    if (size - pos < 4) return false;  // header cut off
    SmbiosStructure s;
    s.type = data[pos];
    const uint8_t length = data[pos + 1];
    s.handle = static_cast<uint16_t>(data[pos + 2] | (data[pos + 3] << 8));
    // Requiring at least 4 bytes makes pos always advance, so the loop ends.
    if (length < 4 || length > size - pos) return false;
    s.formatted.assign(data + pos, data + pos + length);
    pos += length;
    // The string set: NUL-terminated strings, closed by one more NUL. With
    // no strings the formatted area is followed by two NULs.
    if (size - pos < 2) return false;
    if (data[pos] == 0) {
      if (data[pos + 1] != 0) return false;
      pos += 2;
    } else {
      for (;;) {
        const void* end = std::memchr(data + pos, 0, size - pos);
        if (end == nullptr) return false;
        size_t len = static_cast<const uint8_t*>(end) - (data + pos);
        s.strings.emplace_back(reinterpret_cast<const char*>(data + pos), len);
        pos += len + 1;
        // Checked before data[pos] is read, so a string set cut off at the end never reads past
        // it.
        if (pos >= size) return false;  // closing NUL missing
        if (data[pos] == 0) {
          ++pos;
          break;
        }
      }
    }
    // Anything after the type 127 end-of-table structure is ignored.
    const bool end = s.type == 127;
    out.push_back(std::move(s));
    if (end) break;
  }
  return true;
}

bool ParseRawSmbiosData(const uint8_t* data, size_t size, SmbiosTable& out) {
  out = SmbiosTable{};
  if (data == nullptr || size < 8) return false;
  const uint32_t length = static_cast<uint32_t>(data[4]) | (static_cast<uint32_t>(data[5]) << 8) |
                          (static_cast<uint32_t>(data[6]) << 16) | (static_cast<uint32_t>(data[7]) << 24);
  // Comparing against size - 8 cannot underflow, because size >= 8 was checked above.
  if (length > size - 8) return false;
  out.majorVersion = data[1];
  out.minorVersion = data[2];
  return ParseSmbios(data + 8, length, out.structures);
}

}  // namespace vlm::platform
