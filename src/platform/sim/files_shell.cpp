// The shell's file operation as product code calls it: silent, no
// confirmation, folders made without asking, no error dialogs. Read-only
// files are replaced and deleted as the shell does when it asks nobody.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/sim/files_host.h"
#include "platform/sim/files_sim.h"
#include "platform/winpath.h"

namespace vlm::sim {

using namespace vlm::platform;
namespace wp = platform::winpath;
namespace fs = std::filesystem;

namespace {

// The shell's own result codes.
constexpr int kDeSameFile = 0x71;
constexpr int kDeDiffDir = 0x73;
constexpr int kDeRootDir = 0x74;
constexpr int kDeDestSubtree = 0x76;
constexpr int kDeInvalidFiles = 0x7C;
constexpr int kDeFolderDestIsFile = 0x7E;
constexpr int kDeFileDestIsFolder = 0x80;

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

bool IsDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Uses symlink_status, so a dangling link counts as existing.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// `inner` lies inside `outer` (or is it).
bool IsWithin(const fs::path& inner, const fs::path& outer) {
  // Compares normalized paths without touching the disk. /a/b against /a gives "b" and /a against
  // /a gives ".", both inside; /ab against /a gives "../ab", which is outside.
  auto rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// Hands back the Windows error code as the shell's int result.
int ErrnoCode(int err, const fs::path& path) { return static_cast<int>(hostfs::ErrorFromErrno(err, path)); }

// Clears the read-only bit so that the item can be replaced or removed.
void ClearReadOnly(const fs::path& p, bool directory) {
  uint32_t bits = hostfs::StoredBits(p, directory);
  // A failed clear is not reported.
  if (bits & kFileAttributeReadOnly) hostfs::SetStoredBits(p, bits & ~kFileAttributeReadOnly);
}

// Deletes depth-first and stops at the first failure, returning its code. Children are listed
// before anything is removed, so the folder does not change while it is iterated.
int DeleteTree(const fs::path& p) {
  // A symlink to a folder is unlinked like a file, not followed.
  if (IsDirectory(p) && !fs::is_symlink(p)) {
    std::error_code ec;
    std::vector<fs::path> children;
    for (const auto& e : fs::directory_iterator(p, ec)) children.push_back(e.path());
    if (ec) return ErrnoCode(ec.value(), p);
    for (const auto& c : children)
      if (int rc = DeleteTree(c)) return rc;
    if (::rmdir(p.c_str()) != 0) return ErrnoCode(errno, p);
    return 0;
  }
  // A file held by a handle that refuses delete sharing fails with a sharing violation.
  if (!hostfs::CanDelete(p)) return static_cast<int>(LastError());
  if (::unlink(p.c_str()) != 0) return ErrnoCode(errno, p);
  return 0;
}

// Copies recursively. An existing target folder is merged into, and files overwrite existing
// targets even when those are read-only.
int CopyTree(const fs::path& source, const fs::path& target) {
  if (IsDirectory(source)) {
    if (Exists(target) && !IsDirectory(target)) return kDeFolderDestIsFile;
    if (!Exists(target)) {
      if (::mkdir(target.c_str(), 0777) != 0) return ErrnoCode(errno, target);
      // A new folder receives the source's stored bits only when they are nonzero; a folder
      // without the attribute already reads as none.
      uint32_t bits = hostfs::StoredBits(source, true);
      if (bits) hostfs::SetStoredBits(target, bits);
    }
    std::error_code ec;
    std::vector<fs::path> children;
    for (const auto& e : fs::directory_iterator(source, ec)) children.push_back(e.path());
    if (ec) return ErrnoCode(ec.value(), source);
    for (const auto& c : children)
      if (int rc = CopyTree(c, hostfs::ChildPath(target, c.filename().string()))) return rc;
    return 0;
  }
  if (IsDirectory(target)) return kDeFileDestIsFolder;
  if (!hostfs::CopyFileData(source, target, true)) return static_cast<int>(LastError());
  return 0;
}

// Moves by rename where possible. A folder moved onto an existing folder merges child by child,
// and a move across host devices falls back to copy and then delete.
int MoveTree(const fs::path& source, const fs::path& target) {
  const bool sourceIsDir = IsDirectory(source);
  if (Exists(target)) {
    if (sourceIsDir) {
      if (!IsDirectory(target)) return kDeFolderDestIsFile;
      // Folders merge: move what is inside, then drop the emptied source.
      std::error_code ec;
      std::vector<fs::path> children;
      for (const auto& e : fs::directory_iterator(source, ec)) children.push_back(e.path());
      if (ec) return ErrnoCode(ec.value(), source);
      for (const auto& c : children)
        if (int rc = MoveTree(c, hostfs::ChildPath(target, c.filename().string()))) return rc;
      if (::rmdir(source.c_str()) != 0) return ErrnoCode(errno, source);
      return 0;
    }
    if (IsDirectory(target)) return kDeFileDestIsFolder;
    // An existing file target must be deletable and loses its read-only bit; rename then replaces
    // it.
    if (!hostfs::CanDelete(target)) return static_cast<int>(LastError());
    ClearReadOnly(target, false);
  }
  // A source file must not be held by a handle that refuses delete sharing, since rename takes it
  // off its old name.
  if (!sourceIsDir && !hostfs::CanDelete(source)) return static_cast<int>(LastError());
  if (::rename(source.c_str(), target.c_str()) == 0) return 0;
  // EXDEV means the two paths are on different host file systems; any other failure ends the move.
  if (errno != EXDEV) return ErrnoCode(errno, target);
  // Another volume: copy, then delete the source.
  if (int rc = CopyTree(source, target)) return rc;
  return DeleteTree(source);
}

// Makes the folders above `host` that are missing (no confirmation asked).
int MakeParents(const fs::path& host) {
  std::error_code ec;
  fs::create_directories(host.parent_path(), ec);
  return ec ? ErrnoCode(ec.value(), host.parent_path()) : 0;
}

}  // namespace

// Turns one shell source spec into items. A plain path gives one item, which must exist; a
// wildcard in the last component gives every matching entry of its folder. multiple tells the
// caller which form was used.
int SimFileSystem::ShellSources(std::string_view from, std::vector<ShellItem>& items, bool& multiple) {
  items.clear();
  std::string path = wp::ExcludeTrailingSeparator(from);
  if (path.empty()) return kDeInvalidFiles;
  std::string full = GetFullPathName(path);
  std::string name = wp::FileName(full);
  multiple = HasWildcard(name);
  // Wildcards are allowed only in the last component.
  if (HasWildcard(wp::Parent(full))) return kDeInvalidFiles;
  if (!multiple) {
    // A spec naming a drive root has no file name and is refused as a source.
    if (name.empty()) return kDeRootDir;
    auto r = Resolve(full);
    if (!r) return static_cast<int>(LastError());
    hostfs::Info info;
    if (!hostfs::Stat(r->host, info)) return static_cast<int>(LastError());
    items.push_back({r->windows, r->host, info.directory});
    return 0;
  }
  auto folder = Resolve(wp::Parent(full));
  if (!folder) return static_cast<int>(LastError());
  if (!IsDirectory(folder->host)) return kErrorPathNotFound;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder->host, ec)) {
    std::string n = e.path().filename().string();
    // Host names that cannot be Windows names are skipped, so even *.* never yields them.
    if (!hostfs::IsValidWindowsName(n) || !wp::WildcardMatch(name, n)) continue;
    items.push_back({wp::Join(folder->windows, n), e.path(), IsDirectory(e.path())});
  }
  if (ec) return ErrnoCode(ec.value(), folder->host);
  // Sorting by upper-cased Windows path gives a repeatable, case-insensitive order for copying and
  // deleting.
  std::sort(items.begin(), items.end(), [](const ShellItem& a, const ShellItem& b) {
    return wp::ToUpperAscii(a.windows) < wp::ToUpperAscii(b.windows);
  });
  // A pattern that matches nothing leaves nothing to do, which is success.
  return 0;
}

int SimFileSystem::ShellTransfer(std::string_view from, std::string_view to, bool move) {
  std::vector<ShellItem> items;
  bool multiple = false;
  if (int rc = ShellSources(from, items, multiple)) return rc;
  std::string toPath = wp::ExcludeTrailingSeparator(to);
  if (toPath.empty()) return kDeInvalidFiles;
  auto dest = Resolve(toPath);
  if (!dest) return static_cast<int>(LastError());

  // Several sources go into the target folder, made when missing; one
  // source goes into an existing folder, or becomes the target.
  const bool intoFolder = multiple || IsDirectory(dest->host);
  if (multiple) {
    if (Exists(dest->host) && !IsDirectory(dest->host)) return kDeFolderDestIsFile;
    std::error_code ec;
    fs::create_directories(dest->host, ec);
    if (ec) return ErrnoCode(ec.value(), dest->host);
  }
  for (const auto& item : items) {
    // A drive root, with no path components, can be copied from but never moved.
    if (move && wp::Components(item.windows).empty()) return kDeRootDir;
    fs::path target = intoFolder ? hostfs::ChildPath(dest->host, wp::FileName(item.windows)) : dest->host;
    // The loop stops at the first failing item; items before it stay copied or moved.
    if (target.lexically_normal() == item.host.lexically_normal()) return kDeSameFile;
    // Copying or moving a folder into itself or below itself would recurse without end, so it is
    // refused.
    if (item.directory && IsWithin(target, item.host)) return kDeDestSubtree;
    if (!intoFolder)
      if (int rc = MakeParents(target)) return rc;
    if (int rc = move ? MoveTree(item.host, target) : CopyTree(item.host, target)) return rc;
  }
  return 0;
}

int SimFileSystem::ShellCopy(std::string_view from, std::string_view to) { return ShellTransfer(from, to, false); }

int SimFileSystem::ShellMove(std::string_view from, std::string_view to) { return ShellTransfer(from, to, true); }

int SimFileSystem::ShellDelete(std::string_view path) {
  std::vector<ShellItem> items;
  bool multiple = false;
  if (int rc = ShellSources(path, items, multiple)) return rc;
  for (const auto& item : items) {
    // Deleting a drive root is refused; items handled before a failure are already gone.
    if (wp::Components(item.windows).empty()) return kDeRootDir;
    if (int rc = DeleteTree(item.host)) return rc;
  }
  return 0;
}

int SimFileSystem::ShellRename(std::string_view from, std::string_view to) {
  std::vector<ShellItem> items;
  bool multiple = false;
  if (int rc = ShellSources(from, items, multiple)) return rc;
  // A rename takes exactly one source; a pattern is invalid.
  if (multiple) return kDeInvalidFiles;
  const ShellItem& item = items.front();
  if (wp::Components(item.windows).empty()) return kDeRootDir;
  std::string toPath = wp::ExcludeTrailingSeparator(to);
  if (toPath.empty() || HasWildcard(toPath)) return kDeInvalidFiles;
  // A bare new name stays in the item's folder.
  std::string toFull = toPath.find_first_of("\\/:") == std::string::npos
                           ? wp::Join(wp::Parent(item.windows), toPath)
                           : GetFullPathName(toPath);
  // A rename must stay in the same folder; a different parent, compared without case, gives
  // kDeDiffDir.
  if (!wp::EqualsNoCase(wp::Parent(toFull), wp::Parent(item.windows))) return kDeDiffDir;
  auto dest = Resolve(toFull);
  if (!dest) return static_cast<int>(LastError());
  // The target takes its parent from the resolved host path but its last name as typed, so a
  // rename that changes only case applies the new spelling.
  fs::path target = dest->host.parent_path() / wp::FileName(toFull);
  // When the new name resolves to the item's own host path, as in a case-only rename, the existing
  // entry is not a conflict.
  const bool caseOnly = dest->host.lexically_normal() == item.host.lexically_normal();
  if (!caseOnly && Exists(dest->host)) return kErrorAlreadyExists;
  // Folders are not checked; a file held by a handle that refuses delete sharing cannot be
  // renamed.
  if (!item.directory && !hostfs::CanDelete(item.host)) return static_cast<int>(LastError());
  if (::rename(item.host.c_str(), target.c_str()) != 0) return ErrnoCode(errno, target);
  return 0;
}

}  // namespace vlm::sim
