// Shortcuts: creating a .lnk and reading its target.
#pragma once
#include <string>
#include <string_view>

namespace vlm::core {

// The target path stored in the link (at most 260 characters; the
// environment-variable form when the link stores one). When that file does
// not exist, every " (x86)\" in it is replaced by "\" (case-insensitive).
// Empty when the link cannot be read.
std::string GetShortcutTarget(std::string_view linkFile);

// Writes the link with the target, arguments, working folder and
// description; the icon only when iconFile is not empty and iconIndex >= 0.
// False when the file cannot be written; never raises.
bool CreateShortcut(std::string_view linkFile, std::string_view target, std::string_view arguments,
                    std::string_view iconFile, int iconIndex, std::string_view description,
                    std::string_view workingFolder);

}  // namespace vlm::core
