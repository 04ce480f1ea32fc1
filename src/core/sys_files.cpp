/*
 * Wraps the file, volume and system services of platform::Current() as the program's file helpers:
 * system folders, temporary names, attributes, whole-file reads and writes, tree walks, drive
 * choice and text helpers. Tree walks come in two forms. ListFilesIn recurses with one mask for
 * folders and files alike. FindWalk carries the caller's patterns, cancel flag and depth limit,
 * measured with FolderDepth, through its recursion. Paths are UTF-8, and CharLength decides each
 * character's length for SanitizePath and LastPos.
 */
#include "core/sys_files.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/volumes.h"
#include "platform/winpath.h"

namespace vlm::core {

namespace {

namespace wp = platform::winpath;

platform::IFileSystem& Files() { return platform::Current().files; }

bool IsFolder(std::string_view path) {
  uint32_t attributes = Files().GetFileAttributes(path);
  return attributes != platform::kInvalidFileAttributes && (attributes & platform::kFileAttributeDirectory);
}

bool Exists(std::string_view path) { return Files().GetFileAttributes(path) != platform::kInvalidFileAttributes; }

bool IsDotEntry(const std::string& name) { return name == "." || name == ".."; }

// Length in bytes of the UTF-8 character starting at text[at]; a byte that
// starts no well-formed character counts as one character of its own.
size_t CharLength(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte picks the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four, so 0xE4 gives 3; a stray continuation byte gives 1.
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text, or whose next bytes are not 10xxxxxx, counts as one
  // byte, so every walk moves forward.
  if (at + length > text.size()) return 1;
  for (size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 1;
  return length;
}

size_t CharCount(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); at += CharLength(text, at)) ++count;
  return count;
}

std::string CleanComponent(std::string_view component) {
  std::string clean;
  for (size_t at = 0; at < component.size();) {
    size_t length = CharLength(component, at);
    char c = component[at];
    // Only a one-byte character from space to tilde can survive; a multi-byte character becomes a
    // single "_".
    bool printable = length == 1 && c >= 32 && c <= 126;
    bool forbidden = printable && std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
    clean += printable && !forbidden ? c : '_';
    at += length;
  }
  return clean;
}

void ListFilesIn(const std::string& folder, const std::string& mask, std::vector<std::string>& list,
                 bool includeFolders) {
  // The folder is listed before its contents, and only when it has no trailing separator, so a
  // start of "C:\" is left out.
  if (includeFolders && !folder.empty() && !wp::IsSeparator(folder.back())) list.push_back(folder);
  const std::string base = wp::IncludeTrailingSeparator(folder);
  std::vector<std::string> files;
  // The mask also filters folders, so a sub-folder whose name does not match it is never entered.
  for (const auto& entry : Files().FindFiles(base + mask)) {
    if (entry.attributes & platform::kFileAttributeDirectory) {
      // Sub-folders are walked at once while this folder's files wait, which puts each
      // sub-folder's entries ahead of its parent's files.
      if (!IsDotEntry(entry.name)) ListFilesIn(base + entry.name, mask, list, includeFolders);
    } else {
      files.push_back(base + entry.name);
    }
  }
  list.insert(list.end(), files.begin(), files.end());
}

bool PatternMatches(const std::string& pattern, const std::string& name) {
  if (!pattern.empty() && pattern[0] == '.')
    return pattern == ".*" || wp::EqualsNoCase(pattern, wp::Extension(name));
  return wp::EqualsNoCase(pattern, name);
}

// The references point into FindEntries' arguments and must outlive Walk; entries are appended in
// the order the file system returns them.
struct FindWalk {
  const std::atomic<bool>& cancel;
  const std::vector<std::string>& patterns;
  bool skipFiles;
  bool addFolders;
  std::vector<std::string>& list;
  int depthLimit;
  int lastPattern;
  bool dotFoldersNeedSuffix;

  void Walk(const std::string& folder) {
    // Cancel is checked on entry and before each entry, so a set flag ends the walk at once and
    // keeps what was listed.
    if (cancel) return;
    const std::string base = wp::IncludeTrailingSeparator(folder);
    for (const auto& entry : Files().FindFiles(base + "*")) {
      if (cancel) return;
      const std::string path = base + entry.name;
      if (entry.attributes & platform::kFileAttributeDirectory) {
        if (IsDotEntry(entry.name)) continue;
        // With addFolders a sub-folder is listed even when the depth limit keeps it from being
        // entered.
        if (addFolders) list.push_back(path);
        // The depth is that of the sub-folder itself: with a limit of 2, "C:\a\b" has depth 2 and
        // is not walked.
        if (depthLimit > 0 && FolderDepth(path) >= depthLimit) continue;
        // Before Windows 7 a name ending in "." opens only with one more dot.
        Walk(dotFoldersNeedSuffix && entry.name.back() == '.' ? path + "." : path);
      } else if (!skipFiles && Takes(entry.name)) {
        list.push_back(path);
      }
    }
  }

  bool Takes(const std::string& name) const {
    // A negative lastPattern takes every file; otherwise patterns up to lastPattern are tried,
    // never reading past the end of patterns.
    if (lastPattern < 0) return true;
    for (int i = 0; i <= lastPattern && i < static_cast<int>(patterns.size()); ++i)
      if (PatternMatches(patterns[static_cast<size_t>(i)], name)) return true;
    return false;
  }
};

// Digits of a whole number with English thousands separators.
std::string GroupThousands(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that starts a group of three, counted from the right: 1234567
    // gives "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

// `value` rounded half away from zero to one decimal: "1,234.5".
std::string OneDecimal(double value) {
  // The value is scaled to whole tenths: 1234.56 becomes 12346, printed as "1,234" and "6".
  auto tenths = static_cast<uint64_t>(std::llround(value * 10.0));
  return GroupThousands(tenths / 10) + "." + std::to_string(tenths % 10);
}

// A dotted version's part as an integer: leading blanks skipped, anything
// that is not a whole number in range counts as 0.
int64_t VersionPart(std::string_view part) {
  size_t at = part.find_first_not_of(' ');
  if (at == std::string_view::npos) return 0;
  part.remove_prefix(at);
  bool negative = false;
  if (part[0] == '+' || part[0] == '-') {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  int64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // The magnitude may reach 2147483648 and no further, so -2147483648 is accepted while
    // 2147483648 itself is dropped by the check after the sign.
    if (value > std::numeric_limits<int32_t>::max() + int64_t{1}) return 0;
  }
  value = negative ? -value : value;
  if (value > std::numeric_limits<int32_t>::max()) return 0;
  return value;
}

std::vector<int64_t> VersionParts(std::string_view version) {
  std::vector<int64_t> parts;
  if (version.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    // An empty part counts as 0, so "1..2" gives 1, 0, 2.
    parts.push_back(VersionPart(version.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The drive reports its size and its space; false when it is not ready.
bool DriveSpace(const std::string& root, platform::DiskFreeSpace& space) {
  // A drive reporting a total of 0 bytes counts as not ready.
  return platform::Current().volumes.GetDiskFreeSpaceEx(root, space) && space.totalBytes > 0;
}

}  // namespace

std::string GetWindowsFolder() { return Files().GetWindowsDirectory(); }
std::string GetSystemFolder() { return Files().GetSystemDirectory(); }
std::string GetTempFolder() { return Files().GetTempPath(); }

std::string GetSpecialFolder(int csidl) { return Files().GetSpecialFolder(csidl); }

std::string TempFileName(std::string_view prefix, bool keep) {
  // Given 0 as the unique number, the system picks the name and creates the file; deleting it
  // leaves only the name.
  std::string name = Files().GetTempFileName(Files().GetTempPath(), prefix, 0);
  if (name.empty()) return {};
  if (!keep) Files().DeleteFile(name);
  return name;
}

bool IsFolderWritable(std::string_view folder) {
  // The folder counts as writable only if the temporary file is both created and deleted again.
  std::string name = Files().GetTempFileName(folder, "", 0);
  return !name.empty() && Files().DeleteFile(name);
}

void ClearFileAttribute(std::string_view file, uint32_t attributes) {
  uint32_t current = Files().GetFileAttributes(file);
  if (current == platform::kInvalidFileAttributes || !(current & attributes)) return;
  // The directory bit is never written back, and an empty remainder is written as Normal: clearing
  // ReadOnly from ReadOnly|Archive leaves Archive.
  uint32_t remaining = current & ~attributes & ~platform::kFileAttributeDirectory;
  Files().SetFileAttributes(file, remaining ? remaining : platform::kFileAttributeNormal);
}

uint64_t FileSize(std::string_view path) {
  // The path is a search pattern, so a wildcard path yields the size of its first match.
  auto found = Files().FindFiles(path);
  return found.empty() ? 0 : found.front().size;
}

bool FileModifiedTime(std::string_view path, platform::DosDateTime& modified) {
  auto found = Files().FindFiles(path);
  if (found.empty()) return false;
  platform::FileTime local = 0;
  return Files().FileTimeToLocalFileTime(found.front().lastWriteTime, local) &&
         platform::FileTimeToDosDateTime(local, modified);
}

int FolderDepth(std::string_view path) {
  std::string current = wp::ExcludeTrailingSeparator(path);
  const std::string root = wp::ExcludeTrailingSeparator(wp::DriveRoot(current));
  int depth = 0;
  // Each step removes one component: "C:\a\b" goes to "C:\a" and then to the root, giving 2. A
  // parent equal to its child also ends the loop.
  while (!current.empty() && !wp::EqualsNoCase(wp::ExcludeTrailingSeparator(current), root)) {
    std::string parent = wp::ExcludeTrailingSeparator(wp::Parent(current));
    if (parent == current) break;
    current = parent;
    ++depth;
  }
  return depth;
}

bool ListFiles(std::string_view folder, std::string_view mask, std::vector<std::string>& list, bool includeFolders) {
  if (!IsFolder(folder)) return false;
  ListFilesIn(std::string(folder), mask.empty() ? "*.*" : std::string(mask), list, includeFolders);
  // The list is not cleared first, so entries it already held also make the result true.
  return !list.empty();
}

bool FindEntries(const std::atomic<bool>& cancel, std::string_view folder, const std::vector<std::string>& patterns,
                 bool skipFiles, bool addFolders, std::vector<std::string>& list, int depthLimit, int lastPattern) {
  platform::OsVersionInfo version;
  // A failed version query counts as Windows 7 or later, so no dot is added.
  bool beforeSeven = platform::Current().system.GetVersionEx(version) &&
                     (version.major < 6 || (version.major == 6 && version.minor < 1));
  FindWalk walk{cancel, patterns, skipFiles, addFolders, list, depthLimit, lastPattern, beforeSeven};
  walk.Walk(std::string(folder));
  return !list.empty();
}

void ListLogicalDrives(std::vector<std::string>& list) {
  list = platform::Current().volumes.GetLogicalDriveStrings();
}

std::string ChooseDataDrive() {
  auto& volumes = platform::Current().volumes;
  const char windowsDrive = wp::DriveLetter(GetWindowsFolder());
  const auto drives = volumes.GetLogicalDriveStrings();
  // The first pass leaves the Windows drive out; the second lets it in and runs only when the
  // first found nothing.
  for (bool skipWindowsDrive : {true, false}) {
    std::string best;
    uint64_t bestFree = 0;
    for (const auto& root : drives) {
      if (skipWindowsDrive && wp::DriveLetter(root) == windowsDrive) continue;
      platform::DiskFreeSpace space;
      if (!DriveSpace(root, space)) continue;
      if (volumes.GetDriveType(root) != platform::kDriveFixed) continue;
      if (!IsFolderWritable(root)) continue;
      // Strictly greater keeps the earliest drive on a tie, and a drive with nothing free for the
      // caller is never chosen.
      if (space.freeBytesAvailableToCaller > bestFree) {
        bestFree = space.freeBytesAvailableToCaller;
        best = root;
      }
    }
    if (!best.empty()) return best;
  }
  return {};
}

bool CopyFolder(std::string_view source, std::string_view target) {
  return Files().ShellCopy(wp::ExcludeTrailingSeparator(source), wp::ExcludeTrailingSeparator(target)) == 0;
}

bool DeleteFolder(std::string_view folder) { return Files().ShellDelete(wp::ExcludeTrailingSeparator(folder)) == 0; }

bool ReplaceInFile(std::string_view file, std::string_view oldText, std::string_view newText) {
  if (!Exists(file)) return false;
  if (oldText == newText) return true;
  auto& platform = platform::Current();
  // The attributes are reset to Normal so a read-only file opens for writing; they are not
  // restored.
  platform.files.SetFileAttributes(file, platform::kFileAttributeNormal);
  auto handle = platform.files.CreateFile(file, platform::kGenericRead | platform::kGenericWrite, 0,
                                          platform::Disposition::OpenExisting);
  if (!handle) return false;
  uint64_t size = 0;
  // A file larger than a 32-bit read count can carry is refused.
  if (!handle->GetSize(size) || size > std::numeric_limits<uint32_t>::max()) return false;
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    uint32_t got = 0;
    if (!handle->Read(bytes.data() + done, static_cast<uint32_t>(bytes.size() - done), got)) return false;
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);

  // Both texts are converted because the file's bytes are searched as they are; an old text that
  // converts to nothing leaves the content alone and reports true.
  const std::string from = platform.system.Utf8ToAnsi(oldText);
  const std::string to = platform.system.Utf8ToAnsi(newText);
  if (from.empty()) return true;
  std::string replaced;
  size_t start = 0;
  // The search resumes after each replacement, so inserted text is never searched again: "a" to
  // "aa" in "aa" gives "aaaa".
  for (size_t at; (at = bytes.find(from, start)) != std::string::npos; start = at + from.size())
    replaced.append(bytes, start, at - start).append(to);
  replaced.append(bytes, start, std::string::npos);

  uint32_t written = 0;
  // Rewriting from the start and then SetEndOfFile cut off any longer old tail; an empty result
  // writes nothing and truncates the file to zero.
  if (!handle->Seek(0, platform::SeekOrigin::Begin, nullptr)) return false;
  if (!replaced.empty() && (!handle->Write(replaced.data(), static_cast<uint32_t>(replaced.size()), written) ||
                            written != replaced.size()))
    return false;
  return handle->SetEndOfFile();
}

std::string SanitizePath(std::string_view path) {
  // The drive part stays exactly as written: "C:\", "c:", "\\?\Volume{...}\".
  size_t rootLength = 0;
  // A drive letter keeps two characters, or three when a separator follows; any other root keeps
  // DriveRoot's length, capped at the path's.
  if (wp::DriveLetter(path)) rootLength = path.size() > 2 && wp::IsSeparator(path[2]) ? 3 : 2;
  else rootLength = std::min(wp::DriveRoot(path).size(), path.size());
  std::string result(path.substr(0, rootLength));
  std::string_view rest = path.substr(rootLength);
  size_t start = 0;
  while (true) {
    // Only backslashes split components; a forward slash is replaced like any other forbidden
    // character.
    size_t separator = rest.find('\\', start);
    result += CleanComponent(rest.substr(start, separator == std::string_view::npos ? separator : separator - start));
    if (separator == std::string_view::npos) break;
    result += '\\';
    start = separator + 1;
  }
  return result;
}

// Positions count characters, not bytes: a Chinese letter is one.
int LastPos(std::string_view part, std::string_view text) {
  if (part.empty()) return 0;
  size_t at = text.rfind(part);
  if (at == std::string_view::npos) return 0;
  // The byte offset becomes a character count: "b" in "aéb" lies at byte 3, after two characters,
  // giving 3.
  return static_cast<int>(CharCount(text.substr(0, at))) + 1;
}

uint8_t CompareVersions(std::string_view a, std::string_view b) {
  const auto partsA = VersionParts(a);
  const auto partsB = VersionParts(b);
  if (partsA.empty() || partsB.empty()) return 255;
  const size_t count = std::min(partsA.size(), partsB.size());
  for (size_t i = 0; i < count; ++i) {
    if (partsB[i] < partsA[i]) return 1;
    if (partsA[i] < partsB[i]) return 2;
  }
  // Parts past the shorter version are ignored, so "1.2" and "1.2.5" compare equal.
  return 0;
}

std::string FormatByteSize(int64_t bytes) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes < 0) return {};
  if (bytes < kKiB) return GroupThousands(static_cast<uint64_t>(bytes)) + " bytes";
  const auto value = static_cast<double>(bytes);
  // Each unit starts at its own size: 1536 bytes is 1.5 KiB, shown as "1.5 KB".
  if (bytes < kMiB) return OneDecimal(value / kKiB) + " KB";
  if (bytes >= kGiB) return OneDecimal(value / kGiB) + " GB";
  return OneDecimal(value / kMiB) + " MB";
}

// The whole content of a file (shared read); empty when it cannot be read.
std::string ReadWholeFile(std::string_view file) {
  auto h = platform::Current().files.CreateFile(file, platform::kGenericRead, platform::kFileShareRead | platform::kFileShareWrite,
                                      platform::Disposition::OpenExisting);
  if (!h) return {};
  std::string data;
  char buffer[65536];
  uint32_t got = 0;
  while (h->Read(buffer, sizeof buffer, got) && got > 0) data.append(buffer, got);
  return data;
}

bool WriteWholeFile(std::string_view file, std::string_view text) {
  auto& files = platform::Current().files;
  uint32_t a = files.GetFileAttributes(file);
  // Only the read-only bit is cleared, so CreateAlways can replace the file while its other
  // attributes stay.
  if (a != platform::kInvalidFileAttributes && (a & platform::kFileAttributeReadOnly))
    files.SetFileAttributes(file, a & ~platform::kFileAttributeReadOnly);
  auto h = files.CreateFile(file, platform::kGenericWrite, 0, platform::Disposition::CreateAlways);
  if (!h) return false;
  uint32_t done = 0;
  // An empty text only creates or truncates the file; no write is made.
  return text.empty() || (h->Write(text.data(), static_cast<uint32_t>(text.size()), done) && done == text.size());
}

}  // namespace vlm::core
