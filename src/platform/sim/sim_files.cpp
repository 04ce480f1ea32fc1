// The simulated PC's file system: Windows paths mapped onto host files of the
// machine's drives, with the system's rules for dispositions, attributes,
// sharing and error codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

#include "platform/errors.h"
#include "platform/sim/files_host.h"
#include "platform/sim/files_sim.h"
#include "platform/sim/proc_common.h"
#include "platform/sim/sim_services.h"
#include "platform/winpath.h"

namespace vlm::sim {

using namespace vlm::platform;
namespace wp = platform::winpath;

namespace {

// A handle on a host file.
class FileHandle final : public IHandle {
 public:
  // Takes ownership of fd, which the destructor closes. canRead and canWrite come from the access
  // CreateFile asked for. host is kept only so host errno values can be turned into system error
  // codes.
  FileHandle(int fd, bool canRead, bool canWrite, std::filesystem::path host)
      : fd_(fd), canRead_(canRead), canWrite_(canWrite), host_(std::move(host)) {}
  ~FileHandle() override { ::close(fd_); }
  // Copying is deleted because each copy's destructor would close the same descriptor.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Loops until size bytes arrive or the file ends. A read cut short by EINTR is retried. A read
  // that stops at end of file still succeeds, with done smaller than size.
  bool Read(void* buffer, uint32_t size, uint32_t& done) override {
    done = 0;
    if (!canRead_) return Fail(kErrorAccessDenied);
    auto* p = static_cast<char*>(buffer);
    while (done < size) {
      ssize_t n = ::read(fd_, p + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(hostfs::ErrorFromErrno(errno, host_));
      }
      // A zero-byte read means end of file. The call returns true with the bytes read so far,
      // which is 0 when the position is already at the end.
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
    }
    SetLastError(kErrorSuccess);
    return true;
  }

  // Keeps writing the rest of the buffer after a partial write, so on success done equals size.
  bool Write(const void* buffer, uint32_t size, uint32_t& done) override {
    done = 0;
    if (!canWrite_) return Fail(kErrorAccessDenied);
    const auto* p = static_cast<const char*>(buffer);
    while (done < size) {
      ssize_t n = ::write(fd_, p + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(hostfs::ErrorFromErrno(errno, host_));
      }
      done += static_cast<uint32_t>(n);
    }
    SetLastError(kErrorSuccess);
    return true;
  }

  // Works out the absolute target first and then seeks with SEEK_SET, so a bad target is refused
  // before the position moves. Example: in a 100-byte file, End with distance -150 gives -50, so
  // the call fails with kErrorNegativeSeek. For Begin, base stays 0.
  bool Seek(int64_t distance, SeekOrigin origin, uint64_t* newPosition) override {
    // The position stays where it was when the target would be negative.
    off_t base = 0;
    if (origin == SeekOrigin::Current) {
      base = ::lseek(fd_, 0, SEEK_CUR);
    } else if (origin == SeekOrigin::End) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return Fail(hostfs::ErrorFromErrno(errno, host_));
      base = st.st_size;
    }
    if (base + distance < 0) return Fail(kErrorNegativeSeek);
    off_t pos = ::lseek(fd_, base + distance, SEEK_SET);
    if (pos < 0) return Fail(hostfs::ErrorFromErrno(errno, host_));
    if (newPosition) *newPosition = static_cast<uint64_t>(pos);
    return true;
  }

  // Reads the size from fstat, so it ignores the current position.
  bool GetSize(uint64_t& size) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail(hostfs::ErrorFromErrno(errno, host_));
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }

  // Cuts the file, or extends it, at the current position. Example: at position 10 in a 100-byte
  // file, the file becomes 10 bytes long.
  bool SetEndOfFile() override {
    if (!canWrite_) return Fail(kErrorAccessDenied);
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(fd_, pos) != 0) return Fail(hostfs::ErrorFromErrno(errno, host_));
    return true;
  }

  // Needs write access even though fsync would work on a read-only descriptor.
  bool Flush() override {
    if (!canWrite_) return Fail(kErrorAccessDenied);
    if (::fsync(fd_) != 0) return Fail(hostfs::ErrorFromErrno(errno, host_));
    return true;
  }

  // Files take no control codes, so this always fails and reports zero bytes returned.
  bool DeviceIoControl(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t& returned) override {
    returned = 0;
    return Fail(kErrorInvalidFunction);
  }

 private:
  // Sets the error and returns false, so each failure path is a single `return Fail(code)`.
  static bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
  }
  // Owned descriptor, valid until destruction.
  int fd_;
  bool canRead_;
  bool canWrite_;
  std::filesystem::path host_;
};

// The same error-and-false pattern for the SimFileSystem methods below.
bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

// Clears the last error explicitly, because callers may read it after a success.
bool Succeed() {
  SetLastError(kErrorSuccess);
  return true;
}

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Windows drops trailing dots and blanks of a path component.
std::string TrimComponentEnd(std::string_view c) {
  // Strips trailing dots and blanks: "name. ." becomes "name". A component made only of dots and
  // blanks, such as "." or "..", is returned unchanged instead of becoming empty.
  size_t n = c.size();
  while (n > 0 && (c[n - 1] == '.' || c[n - 1] == ' ')) --n;
  return n == 0 ? std::string(c) : std::string(c.substr(0, n));
}

// "\\.\" followed by anything names a device, and a bare "\\.\" does not. The && order means
// back() is reached only after the Volume prefix matched, so the path is never empty there.
bool IsDevicePath(std::string_view path) {
  auto starts = [&](std::string_view p) { return wp::EqualsNoCase(path.substr(0, p.size()), p); };
  if (path.size() > 4 && starts("\\\\.\\")) return true;
  // "\\?\Volume{...}" names the volume itself; with a trailing separator it
  // is the root folder of its file system.
  return starts("\\\\?\\Volume{") && !wp::IsSeparator(path.back());
}

// Looks a name up in the machine's environment (names ignore case).
std::string EnvironmentValue(const MachineInfo& info, std::string_view name) {
  // Returns the first matching entry, or an empty string when the name is missing, so an empty
  // value and a missing one look the same.
  for (const auto& [key, value] : info.environment)
    if (wp::EqualsNoCase(key, name)) return value;
  return {};
}

std::string SystemFolderOf(const MachineInfo& info) {
  return wp::Join(info.windowsFolder, "System32");
}

}  // namespace

// ------------------------------------------------------------------- paths

SimFileSystem::SimFileSystem(const Machine& machine) : machine_(machine) { proc::ResetCurrentDirectory(); }

// The current directory is kept per process by proc, not in this object.
std::string SimFileSystem::GetCurrentDirectory() { return proc::CurrentDirectory(machine_); }

// Forward slashes become backslashes, then one of five cases builds an absolute path: a "\\"
// prefix is kept, "D:\x" is kept, "D:x" is drive-relative, "\x" is rooted on the current drive,
// and anything else joins the current directory. Example: with the current directory "C:\work",
// "C:x" becomes "C:\work\x" and "D:x" becomes "D:\x".
std::string SimFileSystem::GetFullPathName(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string full;
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    full = p;
  } else if (char letter = wp::DriveLetter(p)) {
    if (p.size() >= 3 && p[2] == '\\') {
      full = p;
    } else {
      // "D:x" is relative to the current directory when that is on D:.
      std::string cwd = GetCurrentDirectory();
      // The current directory counts only when it is on the same drive; otherwise the drive's root
      // is used.
      std::string base = wp::DriveLetter(cwd) == letter ? cwd : std::string(1, letter) + ":\\";
      full = wp::Join(base, p.substr(2));
    }
  } else if (!p.empty() && p[0] == '\\') {
    full = wp::DriveRoot(GetCurrentDirectory()) + p.substr(1);
  } else {
    full = wp::Join(GetCurrentDirectory(), p);
  }
  full = wp::Normalize(full);
  // Trailing dots and blanks go from every component but a wildcard name.
  std::string root = wp::DriveRoot(full);
  // A path with no drive root is returned after normalizing but without the trimming.
  if (root.empty()) return full;
  std::string out = root;
  auto parts = wp::Components(full.substr(root.size()));
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    // Example: "C:\dir.\a b " becomes "C:\dir\a b", while a wildcard component such as "*." keeps
    // its dot for matching.
    out += HasWildcard(parts[i]) ? parts[i] : TrimComponentEnd(parts[i]);
  }
  return out;
}

// Builds the full Windows path, checks that each component is a legal Windows name, and maps the
// result onto a host path through the machine. With wildcardName, '*' and '?' are removed from the
// last component before the check only. A name made only of wildcards becomes empty and skips the
// check.
std::optional<SimFileSystem::Resolved> SimFileSystem::Resolve(std::string_view path, bool wildcardName) {
  if (path.empty()) {
    SetLastError(kErrorPathNotFound);
    return std::nullopt;
  }
  Resolved r;
  r.windows = GetFullPathName(path);
  std::string root = wp::DriveRoot(r.windows);
  auto parts = wp::Components(r.windows.substr(root.size()));
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name = parts[i];
    if (wildcardName && i + 1 == parts.size()) name.erase(std::remove_if(name.begin(), name.end(), [](char c) {
                                                            return c == '*' || c == '?';
                                                          }), name.end());
    if (!name.empty() && !hostfs::IsValidWindowsName(name)) {
      SetLastError(kErrorInvalidName);
      return std::nullopt;
    }
  }
  // The mapping can fail; the caller then just gets nullopt.
  auto host = machine_.MapPath(r.windows);
  if (!host) return std::nullopt;
  r.host = *host;
  return r;
}

// The target must exist and be a folder. A file gives kErrorDirectory, and a missing path keeps
// the error Stat set.
bool SimFileSystem::SetCurrentDirectory(std::string_view path) {
  auto r = Resolve(path);
  if (!r) return false;
  hostfs::Info info;
  if (!hostfs::Stat(r->host, info)) return false;
  if (!info.directory) return Fail(kErrorDirectory);
  proc::SetCurrentDirectory(r->windows, r->host);
  return Succeed();
}

// ------------------------------------------------------------------- files

HandlePtr SimFileSystem::CreateFile(std::string_view path, uint32_t access, uint32_t share,
                                    Disposition disposition) {
  // Device names skip path resolution entirely.
  if (IsDevicePath(path)) return OpenDevice(machine_, path, access, share);
  // A name ending in a separator can only be a folder, and folders are never opened as files here.
  if (!path.empty() && wp::IsSeparator(path.back())) {
    SetLastError(kErrorInvalidName);
    return nullptr;
  }
  auto r = Resolve(path);
  if (!r) return nullptr;
  // Read or write intent is taken from generic and specific access bits, so any one of them grants
  // the operation on the handle.
  const bool wantRead = access & (kGenericRead | 0x10000000u /* generic all */ | 0x1u /* read data */);
  const bool wantWrite =
      access & (kGenericWrite | 0x10000000u | 0x2u /* write data */ | 0x4u /* append data */);
  const bool truncates = disposition == Disposition::CreateAlways || disposition == Disposition::TruncateExisting;
  // Truncating needs write access, so asking for truncation without it is a parameter error, not
  // an access error.
  if (disposition == Disposition::TruncateExisting && !wantWrite) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }

  hostfs::Info info;
  bool exists = hostfs::Stat(r->host, info);
  // A missing parent folder ends the call. A missing file alone falls through, so the file can be
  // created.
  if (!exists && LastError() == kErrorPathNotFound) return nullptr;
  if (exists && info.directory) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  if (exists) {
    if (disposition == Disposition::CreateNew) {
      SetLastError(kErrorFileExists);
      return nullptr;
    }
    // A read-only file refuses writing and truncation even under CreateAlways, but it can still be
    // opened for reading.
    if ((wantWrite || truncates) && (info.attributes & kFileAttributeReadOnly)) {
      SetLastError(kErrorAccessDenied);
      return nullptr;
    }
  } else if (disposition == Disposition::OpenExisting || disposition == Disposition::TruncateExisting) {
    return nullptr;  // Stat set kErrorFileNotFound
  }

  // O_EXCL on creation makes the open fail, rather than reuse the file, if the file appeared after
  // the Stat above.
  int flags = (wantWrite || truncates) ? O_RDWR : O_RDONLY;
  if (!exists) flags |= O_CREAT | O_EXCL;
  int fd = hostfs::OpenShared(r->host, flags, wantRead, wantWrite, share);
  if (fd < 0) {
    // Another process made the file between the test and the creation.
    if (!exists && LastError() == kErrorFileExists && disposition != Disposition::CreateNew)
      return CreateFile(path, access, share, disposition);
    return nullptr;
  }
  // Truncation happens after the open, not through O_TRUNC, so sharing rules are applied before
  // any data is lost.
  if (exists && truncates) {
    if (::ftruncate(fd, 0) != 0) {
      SetLastError(hostfs::ErrorFromErrno(errno, r->host));
      ::close(fd);
      return nullptr;
    }
  }
  // Writing to an existing file marks it for archiving. Newly created files are not touched here.
  if (exists && (wantWrite || truncates)) {
    uint32_t bits = hostfs::StoredBits(r->host, false);
    if (!(bits & kFileAttributeArchive)) hostfs::SetStoredBits(r->host, bits | kFileAttributeArchive);
  }
  auto handle = std::make_unique<FileHandle>(fd, wantRead, wantWrite, r->host);
  // CreateAlways and OpenAlways on an existing file still return a working handle but set
  // kErrorAlreadyExists. Success must therefore be judged by the handle, not by the last error.
  const bool reportsExisting =
      exists && (disposition == Disposition::CreateAlways || disposition == Disposition::OpenAlways);
  SetLastError(reportsExisting ? kErrorAlreadyExists : kErrorSuccess);
  return handle;
}

// Failure returns kInvalidFileAttributes, with the error left by Resolve or Stat.
uint32_t SimFileSystem::GetFileAttributes(std::string_view path) {
  auto r = Resolve(path);
  if (!r) return kInvalidFileAttributes;
  hostfs::Info info;
  if (!hostfs::Stat(r->host, info)) return kInvalidFileAttributes;
  SetLastError(kErrorSuccess);
  return info.attributes;
}

bool SimFileSystem::SetFileAttributes(std::string_view path, uint32_t attributes) {
  auto r = Resolve(path);
  if (!r) return false;
  hostfs::Info info;
  if (!hostfs::Stat(r->host, info)) return false;
  // The Stat call first means a missing path fails with Stat's error before any bits are written.
  if (!hostfs::SetStoredBits(r->host, attributes)) return false;
  return Succeed();
}

bool SimFileSystem::GetFileInformation(std::string_view path, FindEntry& entry) {
  auto r = Resolve(path);
  if (!r) return false;
  hostfs::Info info;
  if (!hostfs::Stat(r->host, info)) return false;
  // The name comes from the resolved Windows path, so it follows the caller's spelling after
  // trimming, not the host's.
  entry.name = wp::FileName(r->windows);
  entry.attributes = info.attributes;
  entry.size = info.size;
  entry.creationTime = info.creationTime;
  entry.lastWriteTime = info.lastWriteTime;
  return Succeed();
}

bool SimFileSystem::GetFileSize(std::string_view path, uint64_t& size) {
  FindEntry entry;
  if (!GetFileInformation(path, entry)) return false;
  // Folders have no file size here, so they are refused.
  if (entry.attributes & kFileAttributeDirectory) return Fail(kErrorAccessDenied);
  size = entry.size;
  return true;
}

bool SimFileSystem::GetFileTime(std::string_view path, FileTime& creation, FileTime& lastWrite) {
  FindEntry entry;
  if (!GetFileInformation(path, entry)) return false;
  creation = entry.creationTime;
  lastWrite = entry.lastWriteTime;
  return true;
}

// Both the access time and the modification time are set to lastWrite. Read-only files are
// refused, but read-only folders are not.
bool SimFileSystem::SetFileTime(std::string_view path, FileTime lastWrite) {
  auto r = Resolve(path);
  if (!r) return false;
  hostfs::Info info;
  if (!hostfs::Stat(r->host, info)) return false;
  if (!info.directory && (info.attributes & kFileAttributeReadOnly)) return Fail(kErrorAccessDenied);
  int64_t seconds;
  uint32_t nanoseconds;
  hostfs::UnixFromFileTime(lastWrite, seconds, nanoseconds);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(nanoseconds);
  // Flags 0 follows symbolic links, so a link's target gets the new times.
  if (::utimensat(AT_FDCWD, r->host.c_str(), times, 0) != 0)
    return Fail(hostfs::ErrorFromErrno(errno, r->host));
  return Succeed();
}

// FileTime counts 100 ns ticks, so a minute is 60 × 10,000,000 ticks. Example: an offset of +120
// minutes adds 72,000,000,000. Values with the top bit set, and results below zero, are refused.
bool SimFileSystem::FileTimeToLocalFileTime(FileTime utc, FileTime& local) {
  const int64_t offset = static_cast<int64_t>(machine_.Info().utcOffsetMinutes) * 60 * 10'000'000;
  const int64_t value = static_cast<int64_t>(utc) + offset;
  if (utc >= 0x8000000000000000ull || value < 0) return Fail(kErrorInvalidParameter);
  local = static_cast<uint64_t>(value);
  return Succeed();
}

// Splits the pattern into a folder and a name pattern, then lists the host folder. Names Windows
// cannot hold are skipped, the rest are sorted by upper-cased name, and "." and ".." go in front
// for non-root folders. An empty result reports kErrorFileNotFound.
std::vector<FindEntry> SimFileSystem::FindFiles(std::string_view pattern) {
  std::vector<FindEntry> out;
  // A pattern ending in a separator names a folder, not a pattern, so nothing matches.
  if (pattern.empty() || wp::IsSeparator(pattern.back())) {
    SetLastError(kErrorFileNotFound);
    return out;
  }
  auto r = Resolve(pattern, true);
  if (!r) return out;
  std::string namePattern = wp::FileName(r->windows);
  std::string folder = wp::Parent(r->windows);
  if (namePattern.empty()) {  // a drive root itself
    SetLastError(kErrorFileNotFound);
    return out;
  }
  // A folder that is missing, unmapped or not a folder reports kErrorPathNotFound rather than
  // kErrorFileNotFound.
  auto folderHost = machine_.MapPath(folder);
  hostfs::Info folderInfo;
  if (!folderHost || !hostfs::Stat(*folderHost, folderInfo) || !folderInfo.directory) {
    SetLastError(kErrorPathNotFound);
    return out;
  }
  auto entryOf = [](const std::string& name, const hostfs::Info& info) {
    FindEntry e;
    e.name = name;
    e.attributes = info.attributes;
    e.size = info.size;
    e.creationTime = info.creationTime;
    e.lastWriteTime = info.lastWriteTime;
    return e;
  };
  std::error_code ec;
  // Errors from opening the folder go to ec instead of throwing, and leave the loop with nothing
  // listed.
  for (const auto& de : std::filesystem::directory_iterator(*folderHost, ec)) {
    std::string name = de.path().filename().string();
    if (!hostfs::IsValidWindowsName(name) || !wp::WildcardMatch(namePattern, name)) continue;
    hostfs::Info info;
    // Entries whose Stat fails, such as ones removed during the scan, are dropped silently.
    if (hostfs::Stat(de.path(), info)) out.push_back(entryOf(name, info));
  }
  // A listing error throws away any partial result.
  if (ec) {
    SetLastError(hostfs::ErrorFromErrno(ec.value(), *folderHost));
    return {};
  }
  auto upper = [](const FindEntry& e) { return wp::ToUpperAscii(e.name); };
  // The order ignores ASCII case, so "b.txt" sorts after "A.TXT".
  std::sort(out.begin(), out.end(), [&](const FindEntry& a, const FindEntry& b) { return upper(a) < upper(b); });
  // A folder that is not a root lists itself and its parent first.
  if (!wp::Components(folder).empty()) {
    std::vector<FindEntry> dots;
    if (wp::WildcardMatch(namePattern, ".")) dots.push_back(entryOf(".", folderInfo));
    hostfs::Info parentInfo;
    auto parentHost = machine_.MapPath(wp::Parent(folder));
    if (wp::WildcardMatch(namePattern, "..") && parentHost && hostfs::Stat(*parentHost, parentInfo))
      dots.push_back(entryOf("..", parentInfo));
    out.insert(out.begin(), dots.begin(), dots.end());
  }
  SetLastError(out.empty() ? kErrorFileNotFound : kErrorSuccess);
  return out;
}

bool SimFileSystem::CreateDirectory(std::string_view path) {
  auto r = Resolve(path);
  if (!r) return false;
  std::error_code ec;
  // symlink_status makes a dangling link count as existing.
  if (std::filesystem::exists(std::filesystem::symlink_status(r->host, ec))) return Fail(kErrorAlreadyExists);
  if (::mkdir(r->host.c_str(), 0777) != 0) {
    int err = errno;
    // EEXIST covers a folder made between the check and mkdir. ENOENT means the parent is missing.
    return Fail(err == EEXIST ? kErrorAlreadyExists : err == ENOENT ? kErrorPathNotFound
                                                                     : hostfs::ErrorFromErrno(err, r->host));
  }
  return Succeed();
}

// The checks run in order: it must exist, be a folder, not be read-only, not be a drive root, and
// not be the current directory. After that, rmdir refuses a non-empty folder.
bool SimFileSystem::RemoveDirectory(std::string_view path) {
  auto r = Resolve(path);
  if (!r) return false;
  hostfs::Info info;
  if (!hostfs::Stat(r->host, info)) return false;
  if (!info.directory) return Fail(kErrorDirectory);
  if (info.attributes & kFileAttributeReadOnly) return Fail(kErrorAccessDenied);
  if (wp::Components(r->windows).empty()) return Fail(kErrorAccessDenied);
  if (wp::EqualsNoCase(r->windows, GetCurrentDirectory())) return Fail(kErrorSharingViolation);
  if (::rmdir(r->host.c_str()) != 0) return Fail(hostfs::ErrorFromErrno(errno, r->host));
  return Succeed();
}

bool SimFileSystem::DeleteFile(std::string_view path) {
  auto r = Resolve(path);
  if (!r) return false;
  hostfs::Info info;
  if (!hostfs::Stat(r->host, info)) return false;
  if (info.directory || (info.attributes & kFileAttributeReadOnly)) return Fail(kErrorAccessDenied);
  // CanDelete sets its own error when it refuses, so this returns false without calling Fail.
  if (!hostfs::CanDelete(r->host)) return false;
  if (::unlink(r->host.c_str()) != 0) return Fail(hostfs::ErrorFromErrno(errno, r->host));
  return Succeed();
}

// failIfExists is tested before the destination's type, so an existing folder target with
// failIfExists set gives kErrorFileExists.
bool SimFileSystem::CopyFile(std::string_view source, std::string_view target, bool failIfExists) {
  auto src = Resolve(source);
  if (!src) return false;
  auto dst = Resolve(target);
  if (!dst) return false;
  hostfs::Info srcInfo, dstInfo;
  if (!hostfs::Stat(src->host, srcInfo)) return false;
  if (srcInfo.directory) return Fail(kErrorAccessDenied);
  if (hostfs::Stat(dst->host, dstInfo)) {
    if (failIfExists) return Fail(kErrorFileExists);
    if (dstInfo.directory) return Fail(kErrorAccessDenied);
    // Copying a file onto itself, even under another spelling, is refused before any data could be
    // truncated.
    if (std::filesystem::equivalent(src->host, dst->host)) return Fail(kErrorSharingViolation);
  } else if (LastError() == kErrorPathNotFound) {
    return false;
  }
  if (!hostfs::CopyFileData(src->host, dst->host, false)) return false;
  return Succeed();
}

// Checks everything before touching the host. sameFile covers a change of case, where both names
// lead to one host file. A drive root cannot move. An existing other target needs
// kMoveFileReplaceExisting and must be a deletable, non-read-only file.
bool SimFileSystem::MoveFileEx(std::string_view source, std::string_view target, uint32_t flags) {
  auto src = Resolve(source);
  if (!src) return false;
  auto dst = Resolve(target);
  if (!dst) return false;
  hostfs::Info srcInfo, dstInfo;
  if (!hostfs::Stat(src->host, srcInfo)) return false;
  if (wp::Components(src->windows).empty()) return Fail(kErrorAccessDenied);
  std::error_code ec;
  const bool sameFile = std::filesystem::equivalent(src->host, dst->host, ec);
  const bool dstExists = hostfs::Stat(dst->host, dstInfo);
  if (!dstExists && LastError() == kErrorPathNotFound) return false;
  if (dstExists && !sameFile) {
    if (!(flags & kMoveFileReplaceExisting)) return Fail(kErrorAlreadyExists);
    if (dstInfo.directory || srcInfo.directory) return Fail(kErrorAccessDenied);
    if (dstInfo.attributes & kFileAttributeReadOnly) return Fail(kErrorAccessDenied);
    if (!hostfs::CanDelete(dst->host)) return false;
  }
  // Only files are asked whether they can be deleted. Folders skip this check.
  if (!srcInfo.directory && !hostfs::CanDelete(src->host)) return false;

  // The same volume when both drive roots lead to the same host folder.
  auto srcRoot = machine_.MapPath(wp::DriveRoot(src->windows));
  auto dstRoot = machine_.MapPath(wp::DriveRoot(dst->windows));
  // Two drive letters mapped onto one host folder count as one volume.
  const bool sameVolume = srcRoot && dstRoot && std::filesystem::equivalent(*srcRoot, *dstRoot, ec);

  std::filesystem::path to = dst->host;
  // A change of case only: the host name must take the new spelling.
  if (sameFile) to = dst->host.parent_path() / wp::FileName(dst->windows);
  if (sameVolume) {
    // Renaming to exactly the same host name changes nothing, so it succeeds at once.
    if (sameFile && to == src->host) return Succeed();
    if (::rename(src->host.c_str(), to.c_str()) == 0) return Succeed();
    // rename returns EINVAL when a folder would move into its own subfolder.
    if (errno == EINVAL) return Fail(kErrorSharingViolation);  // a folder into itself
    // EXDEV falls through to the copy below; any other error stops here.
    if (errno != EXDEV) return Fail(hostfs::ErrorFromErrno(errno, to));
  }
  // Across volumes, folders never move, and files move only with kMoveFileCopyAllowed. The source
  // is removed only after the copy succeeds.
  if (srcInfo.directory || !(flags & kMoveFileCopyAllowed)) return Fail(kErrorNotSameDevice);
  if (!hostfs::CopyFileData(src->host, dst->host, false)) return false;
  if (::unlink(src->host.c_str()) != 0) return Fail(hostfs::ErrorFromErrno(errno, src->host));
  return Succeed();
}

// ------------------------------------------------- folders and temp files

std::string SimFileSystem::GetTempFileName(std::string_view folder, std::string_view prefix, uint32_t unique) {
  // The folder must be an existing folder. Anything else reports kErrorDirectory.
  auto r = Resolve(folder);
  if (!r) return {};
  hostfs::Info info;
  if (!hostfs::Stat(r->host, info) || !info.directory) {
    SetLastError(kErrorDirectory);
    return {};
  }
  // Up to three characters of the prefix (whole UTF-8 sequences).
  std::string pre;
  // Keeps up to three characters, counting UTF-8 continuation bytes (10xxxxxx) with their lead
  // byte. Example: "ÄBCD" keeps "ÄBC", which is four bytes.
  int chars = 0;
  for (size_t i = 0; i < prefix.size() && chars < 3; ++chars) {
    size_t len = 1;
    while (i + len < prefix.size() && (static_cast<unsigned char>(prefix[i + len]) & 0xC0) == 0x80) ++len;
    pre.append(prefix.substr(i, len));
    i += len;
  }
  // The name is built from the caller's folder string, not from the resolved path.
  const std::string base = wp::IncludeTrailingSeparator(folder) + pre;
  // Uppercase hex with no padding. Example: 0x1A2 gives base + "1A2.tmp".
  auto nameOf = [&](uint32_t n) {
    char hex[8];
    snprintf(hex, sizeof hex, "%X", n);
    return base + hex + ".tmp";
  };
  // A nonzero unique uses only its low 16 bits and creates no file. Example: 0x12345 gives
  // "2345.tmp".
  if (unique != 0) {
    SetLastError(kErrorSuccess);
    return nameOf(unique & 0xFFFF);
  }
  // Seeded once and shared by every call, so the lock keeps concurrent callers from using the
  // generator at the same time.
  static std::mutex rngMutex;
  static std::mt19937 rng{std::random_device{}()};
  uint32_t n;
  {
    std::lock_guard lock(rngMutex);
    // Starts at a random value from 1 to 0xFFFF, never 0.
    n = rng() % 0xFFFF + 1;
  }
  // n % 0xFFFF + 1 steps n to the next value and wraps 0xFFFF back to 1. Each value is tried once,
  // starting from the random point.
  for (uint32_t tries = 0; tries < 0xFFFF; ++tries, n = n % 0xFFFF + 1) {
    std::string name = nameOf(n);
    auto file = Resolve(name);
    if (!file) return {};
    // O_EXCL reserves the name. The empty file stays, and only the name is returned.
    int fd = ::open(file->host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      SetLastError(kErrorSuccess);
      return name;
    }
    // Any failure other than a taken name stops the search.
    if (errno != EEXIST) {
      SetLastError(hostfs::ErrorFromErrno(errno, file->host));
      return {};
    }
  }
  // Every one of the 65,535 names was taken.
  SetLastError(kErrorFileExists);
  return {};
}

std::string SimFileSystem::GetTempPath() {
  MachineInfo info = machine_.Info();
  std::string folder;
  // The first non-empty value of TMP, TEMP and USERPROFILE wins. If all are empty, the Windows
  // folder is used.
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    folder = EnvironmentValue(info, name);
    if (!folder.empty()) break;
  }
  if (folder.empty()) folder = info.windowsFolder;
  SetLastError(kErrorSuccess);
  // A relative value is resolved against the current directory, and the result always ends in a
  // separator.
  return wp::IncludeTrailingSeparator(GetFullPathName(folder));
}

std::string SimFileSystem::GetWindowsDirectory() {
  SetLastError(kErrorSuccess);
  return machine_.Info().windowsFolder;
}

std::string SimFileSystem::GetSystemDirectory() {
  SetLastError(kErrorSuccess);
  return SystemFolderOf(machine_.Info());
}

std::string SimFileSystem::GetSystemWow64Directory() {
  MachineInfo info = machine_.Info();
  // Only 64-bit machines have this folder. Others get an empty string with
  // kErrorCallNotImplemented.
  if (!info.is64Bit) {
    SetLastError(kErrorCallNotImplemented);
    return {};
  }
  SetLastError(kErrorSuccess);
  return wp::Join(info.windowsFolder, "SysWOW64");
}

std::string SimFileSystem::GetSpecialFolder(int csidl) { return SpecialFolderPath(machine_.Info(), csidl); }

std::string SimFileSystem::GetKnownFolderPath(std::string_view folderId) {
  return KnownFolderPath(machine_.Info(), folderId);
}

std::unique_ptr<platform::IFileSystem> CreateFileSystem(const Machine& machine) {
  return std::make_unique<SimFileSystem>(machine);
}

}  // namespace vlm::sim
