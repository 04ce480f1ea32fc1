// Windows path, wildcard and command-line rules, as pure functions.
// Product code speaks Windows paths ("C:\Velmorin\Data\", "\\.\PhysicalDrive1");
// these helpers follow the system's rules: backslash separators (a slash is
// accepted as one), drive roots, case-insensitive comparison.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vlm::platform::winpath {

// Case-insensitive comparison the way the file system compares names
// (ASCII letters fold; other bytes compare as they are).
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string ToUpperAscii(std::string_view s);
std::string ToLowerAscii(std::string_view s);

bool IsSeparator(char c);  // '\\' or '/'

// "C:" or "C:\..." -> 'C' (upper case); anything else -> 0.
char DriveLetter(std::string_view path);
// "C:\..." -> "C:\"; "\\?\Volume{...}\x" -> "\\?\Volume{...}\"; otherwise empty.
std::string DriveRoot(std::string_view path);
// Absolute: starts with a drive letter and a separator, or with "\\".
bool IsAbsolute(std::string_view path);

std::string IncludeTrailingSeparator(std::string_view path);
// Removes one trailing separator unless the path is a drive root ("C:\").
std::string ExcludeTrailingSeparator(std::string_view path);

// a + "\" + b with exactly one separator between them; b absolute -> b.
std::string Join(std::string_view a, std::string_view b);
// Folder part without trailing separator ("C:\a\b.txt" -> "C:\a", "C:\a" -> "C:\").
std::string Parent(std::string_view path);
// Last component ("C:\a\b.txt" -> "b.txt"); empty for a root.
std::string FileName(std::string_view path);
// Extension with its dot (".txt"), empty when none.
std::string Extension(std::string_view path);

// Turns '/' into '\', collapses repeated separators, "." and ".." components
// (never above the root) and keeps a trailing separator only on a root.
std::string Normalize(std::string_view path);
// Components after the root: "C:\a\b\" -> {"a", "b"}.
std::vector<std::string> Components(std::string_view path);

// The system's wildcard match of a file name: '*' any run, '?' one character,
// case-insensitive, "*.*" matches every name (also names without a dot),
// "name." matches "name".
bool WildcardMatch(std::string_view pattern, std::string_view name);

// Splits a command line into arguments with the rules of the system's
// command-line parser: blanks and tabs separate, double quotes group,
// 2n backslashes before a quote give n backslashes and the quote toggles,
// 2n+1 backslashes give n backslashes and a literal quote, "" inside quotes
// gives one quote. The first argument (the program) ends at the first blank
// outside quotes and takes backslashes literally.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);
// Quotes one argument so that SplitCommandLine gives it back unchanged.
std::string QuoteArgument(std::string_view argument);

}  // namespace vlm::platform::winpath
