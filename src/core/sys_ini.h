// Typed INI access with defaults over our INI engine (ini_file.h).
//
// Text per kind: Integer decimal (reading also takes "0x" / "$" hex),
// Float with "." as decimal separator, String as is, DateTime / Date / Time
// as in sys_variant.h, Boolean "1" / "0" (reading takes any integer, non-zero
// is true, and "true" / "false").
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/sys_variant.h"

namespace vlm::core {

// Raised by IniWriteValue when the file's folder cannot be created.
class EIniWriteError : public std::runtime_error {
 public:
  EIniWriteError(const std::string& message, uint32_t code) : std::runtime_error(message), code_(code) {}
  uint32_t Code() const { return code_; }

 private:
  uint32_t code_;
};

// A missing, empty or unreadable value (one that does not parse as `kind`)
// gives `def`. A path containing ".." is read from a temporary copy of the
// file, which is deleted afterwards.
void IniReadValue(std::string_view file, std::string_view section, std::string_view key, TVariant& value,
                  const TVariant& def, TValueKind kind);
TVariant IniRead(std::string_view file, std::string_view section, std::string_view key, const TVariant& def,
                 TValueKind kind);

// Creates the file's folder when missing (EIniWriteError when that fails),
// clears a read-only attribute of the file and writes the value as text.
// False when the write itself fails.
bool IniWriteValue(std::string_view file, std::string_view section, std::string_view key, TValueKind kind,
                   const TVariant& value);

bool IniSectionExists(std::string_view file, std::string_view section);
bool IniValueExists(std::string_view file, std::string_view section, std::string_view key);
// Only when present: clear a read-only attribute, erase, and report whether
// it is gone; false when it was not there.
bool IniEraseSection(std::string_view file, std::string_view section);
bool IniDeleteKey(std::string_view file, std::string_view section, std::string_view key);

}  // namespace vlm::core
