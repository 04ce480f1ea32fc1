// SMBIOS structure table parsing. The table comes from the firmware
// (GetSystemFirmwareTable 'RSMB') and is outside input: every length and
// offset is checked, nothing is read past the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vlm::platform {

struct SmbiosStructure {
  uint8_t type = 0;
  uint16_t handle = 0;
  std::vector<uint8_t> formatted;    // the whole formatted area, header included
  std::vector<std::string> strings;  // string set; string n is strings[n - 1]

  // String referenced by the byte at `offset` of the formatted area; empty
  // when the offset is outside it, the index is 0 or past the set.
  std::string StringAt(size_t offset) const;
  uint8_t Byte(size_t offset) const;  // 0 outside the formatted area
  uint16_t Word(size_t offset) const;
  uint32_t Dword(size_t offset) const;
  uint64_t Qword(size_t offset) const;
};

struct SmbiosTable {
  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
  std::vector<SmbiosStructure> structures;
};

// Parses a structure table (type 127 ends it; a table that simply ends after
// a complete structure is accepted too). False when a structure overruns
// the data or its string set is not terminated.
bool ParseSmbios(const uint8_t* data, size_t size, std::vector<SmbiosStructure>& out);
// Parses what the 'RSMB' firmware table query returns: the 8-byte
// RawSMBIOSData header (calling method, major, minor, DMI revision, length)
// followed by the structure table.
bool ParseRawSmbiosData(const uint8_t* data, size_t size, SmbiosTable& out);

}  // namespace vlm::platform
