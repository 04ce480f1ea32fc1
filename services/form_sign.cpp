/*
 * Decodes a form-encoded request body into ordered name/value pairs and recomputes its signature
 * from them. ParseForm splits on "&" and "=" and runs each half through Decode. ComputeSign drops
 * any "sign" field, adds the token, sorts the pairs, trims and re-encodes each with SignEncode,
 * and hashes the joined text with SHA-1. The helpers keep no state, so calls may come in any
 * order.
 */
#include "form_sign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace vlm::services {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A "%" needs two more characters, so a field ending in "%4" makes the whole body invalid.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Blanks and control characters at both ends, as the program trims.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string SignEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kKept = "!$'()*-.@_";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The 0x80 bound keeps bytes above ASCII away from isalnum, so a byte such as 0xE9 always
    // becomes "%e9".
    if ((c < 0x80 && std::isalnum(c)) || kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<FormFields> ParseForm(std::string_view body) {
  FormFields fields;
  // An empty body is a valid form with no fields, unlike a lone "&", which fails.
  if (body.empty()) return fields;
  size_t start = 0;
  // Using <= lets the pair after the last "&" be read; a trailing "&" gives an empty pair with no
  // "=", so the body is rejected.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(start, end - start);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = Decode(pair.substr(0, eq));
    auto value = Decode(pair.substr(eq + 1));
    // Names must be non-empty after decoding, but values may be empty.
    if (!name || !value || name->empty()) return std::nullopt;
    fields.emplace_back(std::move(*name), std::move(*value));
    start = end + 1;
  }
  return fields;
}

std::string ComputeSign(const FormFields& fields, const std::string& token) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& [name, value] : fields)
    if (name != "sign") lines.emplace_back(name, value);
  // The token is sorted with the other fields rather than placed at a fixed end.
  lines.emplace_back("token", token);
  // The program sorts whole "name=value" lines without regard to case.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    // Comparing whole lowered lines puts "a=2" before "B=1". The stable sort keeps lines that
    // compare equal in their input order.
    return Lower(a.first + "=" + a.second) < Lower(b.first + "=" + b.second);
  });
  std::string text;
  for (const auto& [name, value] : lines) {
    if (!text.empty()) text += '&';
    // Trimming happens after sorting, so the order is decided on the untrimmed names and values.
    text += SignEncode(Trim(name)) + "=" + SignEncode(Trim(value));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string, never a partial hash.
  if (EVP_Digest(text.data(), text.size(), md, &length, EVP_sha1(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

}  // namespace vlm::services
