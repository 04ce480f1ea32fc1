/*
 * Converts UTF-8 strings to and from the engine's fixed-size, zero-terminated UTF-16 fields inside
 * raw task records.
 */
#include "online/xldl_api.h"

#include "platform/unicode.h"

namespace vlm::online::xl {

void WriteWide(uint8_t* record, size_t offset, size_t chars, std::string_view utf8) {
  std::u16string wide = platform::Utf8ToUtf16(utf8);
  // Leaves room for the terminator. For example, with chars 260, a 300-unit name is cut to 259
  // units, and the zeroed field supplies the terminator.
  if (wide.size() >= chars) wide.resize(chars - 1);
  std::memset(record + offset, 0, chars * sizeof(char16_t));
  std::memcpy(record + offset, wide.data(), wide.size() * sizeof(char16_t));
}

std::string ReadWide(const uint8_t* record, size_t offset, size_t chars) {
  std::u16string wide;
  for (size_t i = 0; i < chars; ++i) {
    char16_t c = Read<char16_t>(record, offset + i * sizeof(char16_t));
    if (c == 0) break;
    wide.push_back(c);
  }
  return platform::Utf16ToUtf8(wide);
}

}  // namespace vlm::online::xl
