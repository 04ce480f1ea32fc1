/*
 * Existence tests based on file attributes, recursive folder creation, and the trimming and
 * splitting of text shared by the tool adapters.
 */
#include "tools/file_helpers.h"

#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::tools {

namespace wp = platform::winpath;

bool FileExists(std::string_view path) {
  uint32_t a = platform::Current().files.GetFileAttributes(path);
  // A failed attribute query counts as absent. Files and folders are told apart by the directory
  // bit.
  return a != platform::kInvalidFileAttributes && !(a & platform::kFileAttributeDirectory);
}

bool FolderExists(std::string_view path) {
  uint32_t a = platform::Current().files.GetFileAttributes(path);
  return a != platform::kInvalidFileAttributes && (a & platform::kFileAttributeDirectory);
}

bool ForceDirectories(std::string_view folder) {
  std::string f = wp::ExcludeTrailingSeparator(folder);
  if (f.empty()) return false;
  if (FolderExists(f)) return true;
  std::string parent = wp::Parent(f);
  // Parents are created first. The check parent != f stops the recursion at a root, whose parent
  // is itself.
  if (!parent.empty() && parent != f && !FolderExists(parent) && !ForceDirectories(parent)) return false;
  // The second test accepts a folder that appeared in the meantime when creation reports failure.
  return platform::Current().files.CreateDirectory(f) || FolderExists(f);
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> SplitTrimmed(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Using <= lets a trailing separator yield one more, empty part, which is dropped. "a, b,,c ,"
  // gives a, b and c, and an empty text gives no parts.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string part = Trim(text.substr(start, end - start));
    if (!part.empty()) parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

}  // namespace vlm::tools
