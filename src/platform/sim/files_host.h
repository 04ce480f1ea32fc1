// Host-side pieces of the simulated file system: Windows attributes kept in
// an extended attribute, error codes from errno, FILETIME stamps from host
// times, and the sharing modes of open files between all processes of the
// machine (byte-range locks far beyond any file's data).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/files.h"

namespace vlm::sim::hostfs {

namespace fs = std::filesystem;

// errno -> system error code. ENOENT becomes kErrorPathNotFound when the
// parent folder of `path` is missing too, else kErrorFileNotFound.
uint32_t ErrorFromErrno(int err, const fs::path& path);

// What GetFileAttributesEx tells about a host file or folder.
struct Info {
  bool directory = false;
  uint64_t size = 0;
  uint32_t attributes = 0;  // full FILE_ATTRIBUTE_* value
  platform::FileTime creationTime = 0;
  platform::FileTime lastWriteTime = 0;
};
// False with the last error set when the path does not exist.
bool Stat(const fs::path& path, Info& info);

// The stored bits (read-only, hidden, system, archive); a file without the
// extended attribute has the archive bit, a folder nothing.
uint32_t StoredBits(const fs::path& path, bool directory);
// Replaces the stored bits; false with the last error set.
bool SetStoredBits(const fs::path& path, uint32_t bits);

platform::FileTime FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);
void UnixFromFileTime(platform::FileTime time, int64_t& seconds, uint32_t& nanoseconds);

// Opens a host file with Windows sharing rules: fails with
// kErrorSharingViolation when an open handle of any process conflicts with
// the access wanted or the sharing offered. On success the returned file
// descriptor carries the locks that announce its access and sharing until
// it is closed. -1 with the last error set on failure.
int OpenShared(const fs::path& path, int flags, bool wantRead, bool wantWrite, uint32_t share);
// True when no open handle forbids deleting or renaming the file; false
// with kErrorSharingViolation otherwise.
bool CanDelete(const fs::path& path);

// Copies a file's bytes, stored attribute bits and last-write time onto
// `target` (created or truncated). With `clearReadOnly` a read-only target
// is overwritten; otherwise it fails with kErrorAccessDenied. A partly
// written new target is removed again. False with the last error set.
bool CopyFileData(const fs::path& source, const fs::path& target, bool clearReadOnly);

// The entry of `dir` named `name` ignoring case (the exact spelling first),
// else dir / name.
fs::path ChildPath(const fs::path& dir, const std::string& name);

// True when the name can be a Windows file name (no <>:"/\|?* or control
// characters).
bool IsValidWindowsName(const std::string& name);

}  // namespace vlm::sim::hostfs
