// Typed registry access with defaults. Errors never escape: a read that
// fails leaves the default, a write reports false.
//
// Storage per kind: Integer REG_DWORD (REG_QWORD when it does not fit 32
// bits; a REG_DWORD reads back as a signed 32-bit number), Float REG_BINARY
// of the 8 bytes of the double, String REG_SZ (REG_EXPAND_SZ reads as its
// unexpanded text), DateTime / Date / Time REG_BINARY of the 8-byte
// TDateTime (see sys_variant.h), Boolean REG_DWORD 0 / 1.
#pragma once
#include <string_view>

#include "core/sys_variant.h"
#include "platform/registry.h"

namespace vlm::core {

// Reads the value through the 64-bit view when the system is 64-bit. A value
// that is missing, of another type or empty (an empty string, no bytes)
// gives `def`.
void RegReadValue(platform::RegRoot root, std::string_view key, std::string_view name, TVariant& value,
                  const TVariant& def, TValueKind kind);
// As RegReadValue, through the process's own view (the 32-bit view of the
// product on a 64-bit system).
void RegReadValue32(platform::RegRoot root, std::string_view key, std::string_view name, TVariant& value,
                    const TVariant& def, TValueKind kind);
// Shorthands returning the value.
TVariant RegRead(platform::RegRoot root, std::string_view key, std::string_view name, const TVariant& def,
                 TValueKind kind);
TVariant RegRead32(platform::RegRoot root, std::string_view key, std::string_view name, const TVariant& def,
                   TValueKind kind);

// Creates the key when missing (process's own view) and writes the value
// converted to `kind`; false when the key cannot be opened or created or the
// write fails.
bool RegWriteValue(platform::RegRoot root, std::string_view key, std::string_view name, TValueKind kind,
                   const TVariant& value);

// Whether the key can be opened (process's own view).
bool RegKeyExists(platform::RegRoot root, std::string_view key);

}  // namespace vlm::core
