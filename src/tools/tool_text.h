// Small text rules the tool adapters share: trimming, the "name: value"
// lines tools print or log, and the last line of an output.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm::tools {

// The text in double quotes, as a command line needs a path.
std::string Quoted(std::string_view text);

// Blanks, tabs and line breaks removed at both ends.
std::string TrimText(std::string_view text);

// Lines of the text split at the first ':' into trimmed name and value; a
// line without ':' is a name with an empty value. Empty lines are kept out.
using TNameValueLines = std::vector<std::pair<std::string, std::string>>;
TNameValueLines ParseNameValues(std::string_view text);
// The value of the first line with that name (case ignored).
std::optional<std::string> FindValue(const TNameValueLines& lines, std::string_view name);

// The last line of the trimmed text; empty for an empty text.
std::string LastLine(std::string_view text);

// `text` contains `part`, ASCII case ignored.
bool ContainsNoCase(std::string_view text, std::string_view part);

}  // namespace vlm::tools
