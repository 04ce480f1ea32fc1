/*
 * Each helper takes a string_view and returns a new string or value. TrimText is the base the
 * others build on: ParseNameValues and LastLine trim every piece through it. The case-insensitive
 * compares go through the Windows-path helpers.
 */
#include "tools/tool_text.h"

#include "platform/winpath.h"

namespace vlm::tools {

namespace wp = platform::winpath;

namespace {
// NUL counts as blank too, so the trailing zeros of a fixed-size buffer trim away like spaces.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }
}  // namespace

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string TrimText(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

TNameValueLines ParseNameValues(std::string_view text) {
  TNameValueLines lines;
  size_t pos = 0;
  // The `<=` lets a final line without '\n' be read; after a trailing '\n', pos equals the size
  // and gives one empty line, which the blank check then skips.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (TrimText(line).empty()) continue;
    // Only the first ':' splits, so "Path: C:\x" keeps "C:\x" whole as the value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      lines.emplace_back(TrimText(line), std::string());
    else
      lines.emplace_back(TrimText(line.substr(0, colon)), TrimText(line.substr(colon + 1)));
  }
  return lines;
}

std::optional<std::string> FindValue(const TNameValueLines& lines, std::string_view name) {
  // The first match wins; a duplicate name further down is never returned.
  for (const auto& [n, v] : lines)
    if (wp::EqualsNoCase(n, name)) return v;
  return std::nullopt;
}

std::string LastLine(std::string_view text) {
  std::string t = TrimText(text);
  size_t nl = t.find_last_of('\n');
  // With no '\n' left after trimming, the whole trimmed text is the line; "a\nb \n" gives "b".
  return nl == std::string::npos ? t : TrimText(std::string_view(t).substr(nl + 1));
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  // Both sides are uppercased in full before searching, and an empty part always matches.
  return wp::ToUpperAscii(text).find(wp::ToUpperAscii(part)) != std::string::npos;
}

}  // namespace vlm::tools
