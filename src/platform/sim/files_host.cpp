/*
 * Maps host file state onto Windows rules for the simulated machine. errno values become Windows
 * error codes, and host timestamps become FILETIME ticks and back. Windows attribute bits are kept
 * as decimal text in an extended attribute. OpenShared emulates sharing modes across processes
 * with open-file-description byte locks far past any file's data. It tests and takes them under
 * the flock held by OpenGuard, so both happen as one step, and CanDelete reads the same locks.
 * CopyFileData, ChildPath and IsValidWindowsName build on these for the shell file operations.
 */
#include "platform/sim/files_host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/sim/file_attributes.h"
#include "platform/winpath.h"

namespace vlm::sim::hostfs {

using namespace vlm::platform;

namespace {

// 1601-01-01 to 1970-01-01 in FILETIME ticks.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

// Lock bytes of the sharing protocol, far past the data of any file. A
// handle holds a shared lock on the byte of each access it has and each
// sharing it refuses; an open tests the bytes it would conflict with.
constexpr off_t kLockBase = off_t{1} << 62;
// Offsets added to kLockBase. Each byte stands for one access held or one sharing refused, so
// different announcements never overlap.
enum LockByte : off_t { kHasRead = 1, kHasWrite = 2, kDeniesRead = 3, kDeniesWrite = 4, kDeniesDelete = 5 };

// Asks whether a write lock on the byte would be blocked, that is, whether another open file
// description holds any lock there. A failing fcntl counts as no lock.
bool AnyLock(int fd, LockByte byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// A shared read lock lets any number of handles announce the same access or refusal at once.
// F_OFD_SETLK fails immediately rather than waiting.
bool TakeLock(int fd, LockByte byte) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Serialises the test-and-take of the sharing locks on one file between
// processes (flock and record locks do not interfere on Linux).
class OpenGuard {
 public:
  // Blocks until the exclusive flock is held, retrying when a signal interrupts the wait.
  explicit OpenGuard(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~OpenGuard() { ::flock(fd_, LOCK_UN); }
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;

 private:
  int fd_;
};

}  // namespace

uint32_t ErrorFromErrno(int err, const fs::path& path) {
  switch (err) {
    // ENOENT needs the path to choose the code: /x/y.txt missing from an existing /x is
    // file-not-found, while a missing /x makes it path-not-found.
    case ENOENT: {
      std::error_code ec;
      return fs::is_directory(path.parent_path(), ec) ? kErrorFileNotFound : kErrorPathNotFound;
    }
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case EEXIST: return kErrorFileExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EROFS: return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EXDEV: return kErrorNotSameDevice;
    case EBADF: return kErrorAccessDenied;
    case EINVAL: return kErrorInvalidParameter;
    case ENOMEM: return kErrorNotEnoughMemory;
    case ELOOP: return kErrorPathNotFound;
    // Any errno not listed becomes access denied.
    default: return kErrorAccessDenied;
  }
}

platform::FileTime FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  // Ticks are 100 ns units. E.g. seconds 0 and nanoseconds 0 give exactly kUnixEpochTicks; times
  // before 1601 clamp to 0.
  int64_t ticks = seconds * 10'000'000 + nanoseconds / 100 + static_cast<int64_t>(kUnixEpochTicks);
  return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

void UnixFromFileTime(platform::FileTime time, int64_t& seconds, uint32_t& nanoseconds) {
  int64_t rel = static_cast<int64_t>(time) - static_cast<int64_t>(kUnixEpochTicks);
  seconds = rel / 10'000'000;
  int64_t rem = rel % 10'000'000;
  // Division truncates toward zero, so a negative remainder is moved into range: one tick before
  // the epoch gives rel -1, then seconds -1 and nanoseconds 999999900.
  if (rem < 0) {
    rem += 10'000'000;
    --seconds;
  }
  nanoseconds = static_cast<uint32_t>(rem * 100);
}

uint32_t StoredBits(const fs::path& path, bool directory) {
  char buf[32];
  // At most 31 bytes are read, so the terminating zero fits.
  ssize_t n = ::getxattr(path.c_str(), kAttributeXattrName, buf, sizeof buf - 1);
  if (n <= 0) return directory ? 0u : kFileAttributeArchive;
  buf[n] = '\0';
  char* end = nullptr;
  unsigned long v = std::strtoul(buf, &end, 10);
  // Text that does not start with a number counts as no attribute. Otherwise the value is masked,
  // e.g. "33" gives read-only plus archive.
  if (end == buf) return directory ? 0u : kFileAttributeArchive;
  return static_cast<uint32_t>(v) & kStoredAttributeMask;
}

bool SetStoredBits(const fs::path& path, uint32_t bits) {
  std::string text = std::to_string(bits & kStoredAttributeMask);
  if (::setxattr(path.c_str(), kAttributeXattrName, text.data(), text.size(), 0) != 0) {
    // ENOTSUP is reported as kErrorNotSupported, which CopyFileData checks for.
    SetLastError(errno == ENOTSUP ? kErrorNotSupported : ErrorFromErrno(errno, path));
    return false;
  }
  return true;
}

bool Stat(const fs::path& path, Info& info) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    SetLastError(ErrorFromErrno(errno, path));
    return false;
  }
  info.directory = S_ISDIR(sx.stx_mode);
  info.size = info.directory ? 0 : sx.stx_size;
  info.lastWriteTime = FileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // Creation time uses the birth time where the host file system reports one, else the last write
  // time.
  info.creationTime = (sx.stx_mask & STATX_BTIME) ? FileTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                                  : info.lastWriteTime;
  uint32_t bits = StoredBits(path, info.directory);
  if (info.directory) info.attributes = bits | kFileAttributeDirectory;
  else info.attributes = bits ? bits : kFileAttributeNormal;
  return true;
}

int OpenShared(const fs::path& path, int flags, bool wantRead, bool wantWrite, uint32_t share) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno, path));
    return -1;
  }
  // A handle without data access (attributes only) neither conflicts nor
  // announces anything.
  if (!wantRead && !wantWrite) return fd;
  // The guard spans both the conflict test and the lock taking, so two opens racing on one file
  // cannot both pass the test.
  OpenGuard guard(fd);
  // Checks both directions: this open's wanted access against refusals others hold, and its
  // refusals against accesses others hold. E.g. a reader that shares only reading holds kHasRead,
  // kDeniesWrite and kDeniesDelete, so a later writer sees kDeniesWrite and fails.
  const bool conflict = (wantRead && AnyLock(fd, kDeniesRead)) || (wantWrite && AnyLock(fd, kDeniesWrite)) ||
                        (!(share & kFileShareRead) && AnyLock(fd, kHasRead)) ||
                        (!(share & kFileShareWrite) && AnyLock(fd, kHasWrite));
  if (conflict) {
    ::close(fd);
    SetLastError(kErrorSharingViolation);
    return -1;
  }
  bool ok = (!wantRead || TakeLock(fd, kHasRead)) && (!wantWrite || TakeLock(fd, kHasWrite)) &&
            ((share & kFileShareRead) || TakeLock(fd, kDeniesRead)) &&
            ((share & kFileShareWrite) || TakeLock(fd, kDeniesWrite)) &&
            ((share & kFileShareDelete) || TakeLock(fd, kDeniesDelete));
  if (!ok) {
    // errno is saved before close can change it; closing the descriptor also drops any locks
    // already taken here.
    int err = errno;
    ::close(fd);
    SetLastError(ErrorFromErrno(err, path));
    return -1;
  }
  return fd;
}

bool CanDelete(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;  // nothing this service opened can hold it
  bool held;
  {
    OpenGuard guard(fd);
    // Only kDeniesDelete matters: a handle opened without delete sharing blocks both delete and
    // rename.
    held = AnyLock(fd, kDeniesDelete);
  }
  ::close(fd);
  if (held) SetLastError(kErrorSharingViolation);
  return !held;
}

bool CopyFileData(const fs::path& source, const fs::path& target, bool clearReadOnly) {
  // The source is read with only read sharing, so a handle that is writing it makes the copy fail
  // with a sharing violation.
  int in = OpenShared(source, O_RDONLY, true, false, kFileShareRead);
  if (in < 0) return false;
  struct stat st {};
  ::fstat(in, &st);
  if (S_ISDIR(st.st_mode)) {
    ::close(in);
    SetLastError(kErrorAccessDenied);
    return false;
  }
  const uint32_t sourceBits = StoredBits(source, false);

  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(target, ec));
  if (existed) {
    if (fs::is_directory(target, ec)) {
      ::close(in);
      SetLastError(kErrorAccessDenied);
      return false;
    }
    // A read-only target is either refused or has that bit cleared before it is opened for
    // writing.
    uint32_t bits = StoredBits(target, false);
    if (bits & kFileAttributeReadOnly) {
      if (!clearReadOnly) {
        ::close(in);
        SetLastError(kErrorAccessDenied);
        return false;
      }
      if (!SetStoredBits(target, bits & ~kFileAttributeReadOnly)) {
        ::close(in);
        return false;
      }
    }
  }
  // The target is opened with no sharing and without O_TRUNC. It is truncated only after the
  // sharing check passes, so a refused open leaves its data intact.
  int out = OpenShared(target, O_RDWR | O_CREAT, false, true, 0);
  if (out < 0) {
    ::close(in);
    return false;
  }
  uint32_t error = kErrorSuccess;
  if (::ftruncate(out, 0) != 0) error = ErrorFromErrno(errno, target);
  char buf[1 << 16];
  while (error == kErrorSuccess) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrorFromErrno(errno, source);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        error = ErrorFromErrno(errno, target);
        break;
      }
      off += w;
    }
  }
  if (error == kErrorSuccess) {
    // Access and modification times come from the source's fstat.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) error = ErrorFromErrno(errno, target);
  }
  ::close(out);
  ::close(in);
  // A host file system without extended attributes can only hold the
  // default bits, which the copy then has anyway.
  if (error == kErrorSuccess && !SetStoredBits(target, sourceBits) &&
      !(LastError() == kErrorNotSupported && sourceBits == kFileAttributeArchive))
    error = LastError();
  if (error != kErrorSuccess) {
    // Only a target this call created is removed; an existing target stays, possibly truncated or
    // partly written.
    if (!existed) fs::remove(target, ec);
    SetLastError(error);
    return false;
  }
  return true;
}

fs::path ChildPath(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::path exact = dir / name;
  // The exact spelling wins, then the first case-insensitive match from the scan. With neither,
  // dir / name comes back so a caller can create it with that spelling.
  if (fs::exists(fs::symlink_status(exact, ec))) return exact;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (platform::winpath::EqualsNoCase(e.path().filename().string(), name)) return e.path();
  return exact;
}

bool IsValidWindowsName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Bytes below 0x20 and the nine reserved characters are refused; every other byte is accepted,
    // including non-ASCII ones.
    if (c < 0x20 || std::strchr("<>:\"/\\|?*", c)) return false;
  }
  return true;
}

}  // namespace vlm::sim::hostfs
