// Small file and text helpers the tool adapters share.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vlm::tools {

bool FileExists(std::string_view path);
bool FolderExists(std::string_view path);
// Creates a folder with every missing parent.
bool ForceDirectories(std::string_view folder);
std::string Trim(std::string_view s);
// Splits at `separator`; parts are trimmed and empty ones dropped.
std::vector<std::string> SplitTrimmed(std::string_view text, char separator);

}  // namespace vlm::tools
