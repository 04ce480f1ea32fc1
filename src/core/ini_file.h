// Our INI file engine, with the semantics of the system's private profile
// routines (GetPrivateProfileString and friends):
// - section and key names compare case-insensitively; the first section of
//   a name and the first key of a name in it win;
// - blanks around names and values are trimmed; one pair of matching quotes
//   (" or ') around a whole value is removed on reading;
// - lines starting with ";" and lines without "=" (outside a header) are not
//   entries; there are no comments after a value;
// - a missing file reads as empty;
// - writing changes only the lines concerned and keeps every other byte of
//   the file; a missing section is added at the end; new lines end in CRLF;
// - the file is in the machine's ANSI code page; the program's texts are
//   UTF-8 (characters the code page lacks are written as "?");
// - a bare file name (no folder) means that file in the Windows folder.
// All file access goes through the platform's file system service. Failures
// are false / nullopt with the thread's last error set.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::core::ini {

// The value of a key; nullopt when the file, the section or the key is
// missing.
std::optional<std::string> ReadString(std::string_view file, std::string_view section, std::string_view key);
// The key names of the first section of that name, in file order (a name
// that repeats is listed once); nullopt when there is no such section.
std::optional<std::vector<std::string>> ReadKeys(std::string_view file, std::string_view section);
// The section names in file order (repeats listed once).
std::vector<std::string> ReadSectionNames(std::string_view file);

// Sets a value (WritePrivateProfileString): replaces the first key line of
// the first section of that name, else adds the key after the section's last
// entry, else appends the section with the key at the end of the file
// (creating the file). The folder must exist.
bool WriteString(std::string_view file, std::string_view section, std::string_view key, std::string_view value);
// Removes every line of that key in the first section of that name.
// True also when there was nothing to remove.
bool DeleteKey(std::string_view file, std::string_view section, std::string_view key);
// Removes every section of that name with all its lines.
// True also when there was nothing to remove.
bool DeleteSection(std::string_view file, std::string_view section);

// The file name the routines use for `file` (bare names in the Windows folder).
std::string ResolveFile(std::string_view file);

}  // namespace vlm::core::ini
