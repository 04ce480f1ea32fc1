#include "platform/registry.h"

#include <cstring>

namespace vlm::platform {

namespace {

void AppendUtf16(std::vector<uint8_t>& out, std::string_view utf8) {
  auto put = [&](uint32_t unit) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  };
  size_t i = 0;
  while (i < utf8.size()) {
    auto c = static_cast<uint8_t>(utf8[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6) {
      len = 2;
    } else if ((c >> 4) == 0xE) {
      len = 3;
    } else if ((c >> 3) == 0x1E) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > utf8.size()) {
        len = 1;
      } else {
        cp = c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
          auto cc = static_cast<uint8_t>(utf8[i + k]);
          if ((cc & 0xC0) != 0x80) {
            cp = 0xFFFD;
            len = k;
            break;
          }
          cp = (cp << 6) | (cc & 0x3F);
        }
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes UTF-16LE code units [begin, end) of the bytes into UTF-8; a lone
// surrogate becomes U+FFFD.
std::string DecodeUtf16(const std::vector<uint8_t>& b, size_t begin, size_t end) {
  std::string out;
  auto unit = [&](size_t k) { return static_cast<uint32_t>(b[2 * k] | (b[2 * k + 1] << 8)); };
  for (size_t k = begin; k < end; ++k) {
    uint32_t u = unit(k);
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < end && unit(k + 1) >= 0xDC00 && unit(k + 1) < 0xE000) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u < 0xE000) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace

RegValue RegValue::String(std::string_view utf8, uint32_t type) {
  RegValue v;
  v.type = type;
  AppendUtf16(v.bytes, utf8);
  v.bytes.push_back(0);
  v.bytes.push_back(0);
  return v;
}

RegValue RegValue::Dword(uint32_t value) {
  RegValue v;
  v.type = kRegDword;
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
  size_t units = bytes.size() / 2;
  size_t end = 0;
  while (end < units && (bytes[2 * end] | bytes[2 * end + 1]) != 0) ++end;
  return DecodeUtf16(bytes, 0, end);
}

std::optional<uint32_t> RegValue::AsDword() const {
  if (!((type == kRegDword && bytes.size() >= 4) || (type == kRegBinary && bytes.size() == 4))) return std::nullopt;
  uint32_t v = 0;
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
    if (k == start) break;  // the empty string that ends the list
    out.push_back(DecodeUtf16(bytes, start, k));
    start = k + 1;
  }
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
