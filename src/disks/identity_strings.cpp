/*
 * Turns identity strings, found at offsets inside a device reply, into trimmed text. Each string
 * is read either as hex digit pairs or as raw printable bytes, optionally with each byte pair
 * swapped.
 */
#include "disks/identity_strings.h"

#include <utility>

namespace vlm::disks {

namespace {

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

int HexDigit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text as hexadecimal digit pairs; false when it is not one.
bool DecodeHexPairs(const uint8_t* text, size_t length, std::string& out) {
  out.clear();
  if (length % 2 != 0) return false;
  for (size_t i = 0; i < length; i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    const auto c = static_cast<unsigned char>(hi * 16 + lo);
    if (c == 0) continue;  // padding inside the digits
    if (!Printable(c)) return false;
    out += static_cast<char>(c);
  }
  return true;
}

}  // namespace

std::string TrimBlanks(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

std::string ReadIdentityString(const uint8_t* buffer, size_t size, uint32_t offset, bool swap) {
  // An offset of 0 means the string is absent. The text runs up to a NUL or the end of the buffer.
  if (offset == 0 || buffer == nullptr || offset >= size) return {};
  const uint8_t* text = buffer + offset;
  size_t length = 0;
  while (offset + length < size && text[length] != 0) ++length;

  std::string result;
  // Hex is tried first, so "4142" gives "AB". Text that does not decode as hex pairs is taken as
  // it is, but it must be wholly printable or the result is empty.
  if (!DecodeHexPairs(text, length, result)) {
    result.clear();
    for (size_t i = 0; i < length; ++i) {
      if (!Printable(text[i])) return {};
      result += static_cast<char>(text[i]);
    }
  }
  // Swapping exchanges each pair, so "BADC" becomes "ABCD". An odd last character stays where it
  // is.
  if (swap)
    for (size_t i = 0; i + 1 < result.size(); i += 2) std::swap(result[i], result[i + 1]);
  return TrimBlanks(result);
}

}  // namespace vlm::disks
