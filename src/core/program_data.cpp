/*
 * Keeps the resource table and digest list that generated sources register, behind one mutex, and
 * serves lookups and copies of them. Registration replaces what was there, so the last call wins.
 * ExtractResource pairs a lookup with the platform file service to write a resource to disk: it
 * removes any older file first and deletes a partial one after a failed write.
 */
#include "core/program_data.h"

#include <mutex>

#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::core {

namespace {

namespace wp = platform::winpath;

struct Registered {
  std::mutex mutex;
  std::vector<ResourceData> resources;
  std::vector<BuiltInDigest> digests;
};

// The function-local static is built on first use, so a static initialiser in another source can
// register before this file's own statics would be ready.
Registered& Data() {
  static Registered data;
  return data;
}

}  // namespace

void RegisterProgramResources(std::span<const ResourceData> resources) {
  auto& d = Data();
  std::lock_guard lock(d.mutex);
  // assign replaces earlier registrations rather than adding to them.
  d.resources.assign(resources.begin(), resources.end());
}

void RegisterBuiltInDigests(std::span<const BuiltInDigest> digests) {
  auto& d = Data();
  std::lock_guard lock(d.mutex);
  d.digests.assign(digests.begin(), digests.end());
}

std::optional<std::span<const unsigned char>> FindProgramResource(std::string_view name) {
  auto& d = Data();
  std::lock_guard lock(d.mutex);
  for (const auto& r : d.resources)
    if (wp::EqualsNoCase(r.name, name)) return std::span<const unsigned char>(r.begin, r.end);
  return std::nullopt;
}

std::vector<BuiltInDigest> BuiltInDigests() {
  auto& d = Data();
  std::lock_guard lock(d.mutex);
  return d.digests;
}

bool ExtractResource(std::string_view name, std::string_view file) {
  try {
    auto& files = platform::Current().files;
    if (files.GetFileAttributes(file) != platform::kInvalidFileAttributes) {
      // Clearing the attributes first lets a read-only file be deleted.
      files.SetFileAttributes(file, platform::kFileAttributeNormal);
      if (!files.DeleteFile(file)) return false;
    }
    auto data = FindProgramResource(name);
    if (!data) {
      platform::SetLastError(platform::kErrorResourceNameNotFound);
      return false;
    }
    auto handle = files.CreateFile(file, platform::kGenericWrite, 0, platform::Disposition::CreateAlways);
    if (!handle) return false;
    size_t done = 0;
    bool ok = true;
    while (done < data->size()) {
      // Each call writes at most 1 MiB, so the count fits in uint32_t; a 3 MiB resource takes
      // three writes.
      uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(data->size() - done, 1u << 20));
      uint32_t written = 0;
      // A write that reports zero bytes ends the loop as a failure instead of spinning forever.
      if (!handle->Write(data->data() + done, chunk, written) || written == 0) {
        ok = false;
        break;
      }
      done += written;
    }
    // The handle is closed before the file is deleted or checked.
    handle.reset();
    if (!ok) {
      // A partial component is worse than none: the next start retries.
      uint32_t error = platform::LastError();
      files.DeleteFile(file);
      platform::SetLastError(error);
      return false;
    }
    return files.GetFileAttributes(file) != platform::kInvalidFileAttributes;
  } catch (...) {
    return false;
  }
}

}  // namespace vlm::core
