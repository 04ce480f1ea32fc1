/*
 * Converts between program values and the byte form the registry stores. Strings become UTF-16LE
 * code units with zero terminators, and numbers become little-endian bytes. Each As* reader checks
 * the type, and for numbers the size, before it decodes the bytes.
 */
#include "platform/registry.h"

#include <cstring>

#include "platform/unicode.h"

namespace vlm::platform {

namespace {

// Each UTF-16 unit is written low byte first. For example, 'A' (0x0041) becomes the bytes 41 00.
void AppendUtf16(std::vector<uint8_t>& out, std::string_view utf8) {
  for (char16_t unit : Utf8ToUtf16(utf8)) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
}

// Decodes UTF-16LE code units [begin, end) of the bytes into UTF-8.
std::string DecodeUtf16(const std::vector<uint8_t>& b, size_t begin, size_t end) {
  std::u16string units;
  // begin and end count code units, not bytes: unit k is read from bytes 2k (low) and 2k+1 (high).
  for (size_t k = begin; k < end; ++k) units += static_cast<char16_t>(b[2 * k] | (b[2 * k + 1] << 8));
  return Utf16ToUtf8(units);
}

}  // namespace

RegValue RegValue::String(std::string_view utf8, uint32_t type) {
  RegValue v;
  v.type = type;
  AppendUtf16(v.bytes, utf8);
  // The two zero bytes form the terminating zero unit, so an empty string is stored as two bytes.
  v.bytes.push_back(0);
  v.bytes.push_back(0);
  return v;
}

RegValue RegValue::Dword(uint32_t value) {
  RegValue v;
  v.type = kRegDword;
  // Least significant byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) v.bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return v;
}

RegValue RegValue::Qword(uint64_t value) {
  RegValue v;
  v.type = kRegQword;
  for (int i = 0; i < 8; ++i) v.bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return v;
}

RegValue RegValue::MultiString(const std::vector<std::string>& utf8) {
  RegValue v;
  v.type = kRegMultiSz;
  for (const auto& s : utf8) {
    AppendUtf16(v.bytes, s);
    v.bytes.push_back(0);
    v.bytes.push_back(0);
  }
  // Every string ends in its own zero unit, and this extra zero unit ends the list. An empty
  // vector therefore stores just two zero bytes.
  v.bytes.push_back(0);
  v.bytes.push_back(0);
  return v;
}

RegValue RegValue::Binary(std::vector<uint8_t> bytes) {
  RegValue v;
  v.type = kRegBinary;
  v.bytes = std::move(bytes);
  return v;
}

std::optional<std::string> RegValue::AsString() const {
  if (type != kRegSz && type != kRegExpandSz) return std::nullopt;
  // An odd trailing byte is ignored. The text ends at the first zero unit, or at the end of the
  // bytes when no zero unit exists.
  size_t units = bytes.size() / 2;
  size_t end = 0;
  while (end < units && (bytes[2 * end] | bytes[2 * end + 1]) != 0) ++end;
  return DecodeUtf16(bytes, 0, end);
}

std::optional<uint32_t> RegValue::AsDword() const {
  // A REG_DWORD longer than 4 bytes is accepted and only its first 4 bytes are read. A REG_BINARY
  // must be exactly 4 bytes long.
  if (!((type == kRegDword && bytes.size() >= 4) || (type == kRegBinary && bytes.size() == 4))) return std::nullopt;
  uint32_t v = 0;
  // Reading from byte 3 down to byte 0 rebuilds the little-endian value: bytes 78 56 34 12 give
  // 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[static_cast<size_t>(i)];
  return v;
}

std::optional<uint64_t> RegValue::AsQword() const {
  if (!((type == kRegQword && bytes.size() >= 8) || (type == kRegBinary && bytes.size() == 8))) return std::nullopt;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[static_cast<size_t>(i)];
  return v;
}

std::optional<std::vector<std::string>> RegValue::AsMultiString() const {
  if (type != kRegMultiSz) return std::nullopt;
  std::vector<std::string> out;
  size_t units = bytes.size() / 2;
  size_t start = 0;
  for (size_t k = 0; k < units; ++k) {
    if ((bytes[2 * k] | bytes[2 * k + 1]) != 0) continue;
    // A zero unit directly after the previous terminator, or at the very start, ends the list. Any
    // strings after it are not returned.
    if (k == start) break;  // the empty string that ends the list
    out.push_back(DecodeUtf16(bytes, start, k));
    start = k + 1;
  }
  // Handles text after the last terminator. For the units 'a', 0, 'b': the loop returns "a" and
  // sets start to 2. The last unit is non-zero and no zero follows start, so "b" is added as well.
  if (start < units && (bytes[2 * (units - 1)] | bytes[2 * (units - 1) + 1]) != 0) {
    // Unterminated last string: take it as written.
    bool inside = true;
    for (size_t k = start; k < units; ++k)
      if ((bytes[2 * k] | bytes[2 * k + 1]) == 0) inside = false;
    if (inside) out.push_back(DecodeUtf16(bytes, start, units));
  }
  return out;
}

}  // namespace vlm::platform
