/*
 * Reads and writes typed values in the registry through the platform's registry service, mapping
 * each value kind to one registry type in Encode and back in Convert. Reads start from the default
 * and replace it only with a converted non-null value, and exceptions are swallowed, so callers
 * always get a value. The two read entry points differ only in the registry view they pass; writes
 * and key checks use the default view.
 */
#include "core/sys_registry.h"

#include <cstring>
#include <exception>
#include <limits>

#include "platform/platform.h"

namespace vlm::core {

namespace {

using platform::RegValue;
using platform::RegView;

std::optional<double> BinaryDouble(const RegValue& v) {
  // Exactly eight binary bytes are required; any other type or length gives no value and so the
  // default.
  if (v.type != platform::kRegBinary || v.bytes.size() != sizeof(double)) return std::nullopt;
  double d;
  std::memcpy(&d, v.bytes.data(), sizeof d);  // little-endian, as the registry keeps it
  return d;
}

// The value of the kind from what the registry holds; null when it is
// missing, empty or of another type.
TVariant Convert(const RegValue& v, TValueKind kind) {
  switch (kind) {
    case TValueKind::Integer:
      // A QWORD is reinterpreted as signed 64-bit, so 0xFFFFFFFFFFFFFFFF reads as -1.
      if (v.type == platform::kRegQword) {
        if (auto q = v.AsQword()) return TVariant(static_cast<int64_t>(*q));
      } else if (auto d = v.AsDword()) {
        // A DWORD is read as signed 32-bit: 0xFFFFFFFF becomes -1, matching how Encode stores -1.
        return TVariant(static_cast<int32_t>(*d));
      }
      return {};
    case TValueKind::Boolean:
      // Any non-zero DWORD reads as true.
      if (auto d = v.AsDword()) return TVariant(*d != 0);
      return {};
    case TValueKind::Float:
      if (auto d = BinaryDouble(v)) return TVariant(*d);
      return {};
    case TValueKind::DateTime:
    case TValueKind::Date:
    case TValueKind::Time:
      if (auto d = BinaryDouble(v)) return TVariant::FromDateTime(*d, kind);
      return {};
    case TValueKind::String:
      // An empty string counts as missing and yields the default.
      if (auto s = v.AsString(); s && !s->empty()) return TVariant(*s);
      return {};
  }
  return {};
}

void ReadWithView(platform::RegRoot root, std::string_view key, std::string_view name, TVariant& value,
                  const TVariant& def, TValueKind kind, RegView view) {
  // The default is stored first, so a missing value or a caught exception leaves it.
  value = def;
  try {
    auto raw = platform::Current().registry.ReadValue(root, key, name, view);
    if (!raw) return;
    TVariant v = Convert(*raw, kind);
    // A null conversion keeps the default.
    if (!v.IsNull()) value = std::move(v);
  } catch (const std::exception&) {
    // A registry that cannot be reached reads as the default.
  }
}

RegValue Encode(TValueKind kind, const TVariant& value) {
  auto binaryDouble = [](double d) {
    std::vector<uint8_t> bytes(sizeof d);
    std::memcpy(bytes.data(), &d, sizeof d);
    return RegValue::Binary(std::move(bytes));
  };
  switch (kind) {
    case TValueKind::Integer: {
      int64_t v = value.AsInteger();
      // Values from -2147483648 to 4294967295 go into a DWORD, e.g. -1 as 0xFFFFFFFF; 5000000000
      // is outside and needs a QWORD.
      if (v >= std::numeric_limits<int32_t>::min() && v <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        return RegValue::Dword(static_cast<uint32_t>(v));
      return RegValue::Qword(static_cast<uint64_t>(v));
    }
    case TValueKind::Boolean:
      return RegValue::Dword(value.AsBoolean() ? 1 : 0);
    case TValueKind::Float:
      return binaryDouble(value.AsFloat());
    case TValueKind::DateTime:
    case TValueKind::Date:
    case TValueKind::Time:
      // Dates are stored as the raw double of AsDateTime, the eight-byte layout BinaryDouble reads
      // back.
      return binaryDouble(value.AsDateTime());
    case TValueKind::String:
      break;
  }
  return RegValue::String(value.AsString());
}

}  // namespace

void RegReadValue(platform::RegRoot root, std::string_view key, std::string_view name, TVariant& value,
                  const TVariant& def, TValueKind kind) {
  // The view stays the process's own unless the check reports a 64-bit system; a throwing check
  // keeps the default view.
  RegView view = RegView::Default;
  try {
    if (platform::Current().system.Is64BitSystem()) view = RegView::Key64;
  } catch (const std::exception&) {
  }
  ReadWithView(root, key, name, value, def, kind, view);
}

void RegReadValue32(platform::RegRoot root, std::string_view key, std::string_view name, TVariant& value,
                    const TVariant& def, TValueKind kind) {
  ReadWithView(root, key, name, value, def, kind, RegView::Default);
}

TVariant RegRead(platform::RegRoot root, std::string_view key, std::string_view name, const TVariant& def,
                 TValueKind kind) {
  TVariant v;
  RegReadValue(root, key, name, v, def, kind);
  return v;
}

TVariant RegRead32(platform::RegRoot root, std::string_view key, std::string_view name, const TVariant& def,
                   TValueKind kind) {
  TVariant v;
  RegReadValue32(root, key, name, v, def, kind);
  return v;
}

bool RegWriteValue(platform::RegRoot root, std::string_view key, std::string_view name, TValueKind kind,
                   const TVariant& value) {
  try {
    auto& reg = platform::Current().registry;
    // The key is created, or opened when present, before writing; a failure stops before any
    // write.
    if (!reg.CreateKey(root, key)) return false;
    return reg.WriteValue(root, key, name, Encode(kind, value));
  } catch (const std::exception&) {
    // Any exception from the registry service becomes false.
    return false;
  }
}

bool RegKeyExists(platform::RegRoot root, std::string_view key) {
  try {
    return platform::Current().registry.KeyExists(root, key);
  } catch (const std::exception&) {
    // Any exception here reads as a missing key.
    return false;
  }
}

}  // namespace vlm::core
