// wimgapi.dll: the system imaging library on top of libwim. Paths are the
// machine's Windows paths. Mounting extracts the image into the mount
// folder; unmounting with commit writes the folder back into that image,
// without commit it only empties the folder. Mounted images are recorded in
// the machine (wimmount.json) so that any process can unmount them.
#include <wimlib.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors.h"
#include "platform/sim/machine.h"
#include "platform/unicode.h"
#include "platform/winpath.h"
#include "tools/wimgapi_api.h"

// Gives each exported function C linkage and default visibility, so it stays exported from the
// shared library even when other symbols are built hidden.
#define WIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;
namespace pf = vlm::platform;

// Each thread keeps its own last error, so WIMGetLastError reports the failure of the calling
// thread's latest call and not another thread's.
thread_local uint32_t tLastError = 0;

// State behind a WimHandle: the caller gets the raw pointer, and it counts as valid only while
// gFiles lists it.
struct WimFile {
  std::string windowsPath;
  // Send matches callbacks to a file by comparing this mapped path with the WIM being extracted or
  // written.
  fs::path hostPath;
  WIMStruct* wim = nullptr;
  uint32_t access = 0;
  std::string tempPath;
};

struct Callback {
  WimFile* file;  // null: every file
  WimMessageCallback fn;
  void* userData;
};

// Guards gFiles, gCallbacks and the fields of listed files; it is not recursive, so no code
// holding it may call another locking function here.
std::mutex gLock;
std::vector<WimFile*> gFiles;
std::vector<Callback> gCallbacks;

// Records the error and returns 0, so callers can write "return Fail(code), nullptr;" or return
// the 0 directly as FALSE or as a count.
int32_t Fail(uint32_t code) {
  tLastError = code;
  return 0;
}

std::unique_ptr<vlm::sim::Machine> OpenMachine() {
  return vlm::sim::Machine::Open(vlm::sim::Machine::DefaultDir());
}

// A null or empty Windows path is refused here before the machine is asked to map it.
std::optional<fs::path> MapPath(const vlm::sim::Machine& machine, const char* windowsPath) {
  if (!windowsPath || !*windowsPath) return std::nullopt;
  return machine.MapPath(windowsPath);
}

// Collapses wimlib's codes into the platform error set; any code not listed becomes
// kErrorInvalidData.
uint32_t ErrorOf(int wimlibError) {
  switch (wimlibError) {
    case WIMLIB_ERR_SUCCESS: return pf::kErrorSuccess;
    case WIMLIB_ERR_NOT_A_WIM_FILE:
    case WIMLIB_ERR_INVALID_HEADER:
    case WIMLIB_ERR_UNKNOWN_VERSION:
    case WIMLIB_ERR_IS_SPLIT_WIM: return pf::kErrorBadFormat;
    case WIMLIB_ERR_OPEN: return pf::kErrorFileNotFound;
    case WIMLIB_ERR_NOMEM: return pf::kErrorNotEnoughMemory;
    case WIMLIB_ERR_INVALID_IMAGE: return pf::kErrorInvalidParameter;
    case WIMLIB_ERR_ABORTED_BY_PROGRESS: return pf::kErrorRequestAborted;
    case WIMLIB_ERR_WRITE:
    case WIMLIB_ERR_MKDIR:
    case WIMLIB_ERR_RENAME: return pf::kErrorAccessDenied;
    default: return pf::kErrorInvalidData;
  }
}

// Validates a handle by looking its pointer up in gFiles, so a closed or made-up handle is refused
// instead of dereferenced; callers must hold gLock.
bool IsFile(WimHandle h) {
  return h && std::find(gFiles.begin(), gFiles.end(), static_cast<WimFile*>(h)) != gFiles.end();
}

// Sends a message to the callbacks registered for the file (and to the
// ones for every file); true when one of them asked to abort.
bool Send(const fs::path& hostWim, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // Matching callbacks are copied under the lock and called after it is released, so a callback
  // can itself call functions that take gLock without deadlocking.
  std::vector<Callback> targets;
  {
    std::lock_guard<std::mutex> lock(gLock);
    for (const auto& c : gCallbacks)
      if (!c.file || c.file->hostPath == hostWim) targets.push_back(c);
  }
  bool abort = false;
  for (const auto& c : targets)
    if (c.fn(message, wParam, lParam, c.userData) == WIM_MSG_ABORT_IMAGE) abort = true;
  return abort;
}

struct ProgressContext {
  fs::path hostWim;
  // Starts at 101, which no real percentage reaches, so the first report (even 0) is always sent.
  uint32_t lastPercent = 101;
};

enum wimlib_progress_status Progress(enum wimlib_progress_msg msg, union wimlib_progress_info* info, void* context) {
  auto* ctx = static_cast<ProgressContext*>(context);
  uint64_t done = 0, total = 0;
  if (msg == WIMLIB_PROGRESS_MSG_EXTRACT_STREAMS) {
    done = info->extract.completed_bytes;
    total = info->extract.total_bytes;
  } else if (msg == WIMLIB_PROGRESS_MSG_WRITE_STREAMS) {
    done = info->write_streams.completed_compressed_bytes;
    total = info->write_streams.total_bytes;
  } else {
    return WIMLIB_PROGRESS_STATUS_CONTINUE;
  }
  // Example: 512 of 2048 bytes done gives 25; a total of 0 counts as 100, and the result is capped
  // at 100.
  const uint32_t percent = total ? static_cast<uint32_t>(std::min<uint64_t>(100, done * 100 / total)) : 100;
  // Repeated calls with the same percentage are dropped, so callbacks see each value once in a
  // row.
  if (percent == ctx->lastPercent) return WIMLIB_PROGRESS_STATUS_CONTINUE;
  ctx->lastPercent = percent;
  return Send(ctx->hostWim, WIM_MSG_PROGRESS, percent, 0) ? WIMLIB_PROGRESS_STATUS_ABORT
                                                          : WIMLIB_PROGRESS_STATUS_CONTINUE;
}

// --- the machine's record of mounted images ---------------------------
fs::path MountRecordFile(const vlm::sim::Machine& m) { return m.Dir() / "wimmount.json"; }

// No record file yet means no mounts, read as an empty array.
nlohmann::json ReadMounts(const vlm::sim::Machine& m) {
  std::error_code ec;
  if (!fs::exists(MountRecordFile(m), ec)) return nlohmann::json::array();
  return m.ReadJson(MountRecordFile(m));
}

// Mount records compare paths in this form, so two spellings of the same folder (for example with
// ".." or a trailing separator) give the same key.
std::string Key(const fs::path& p) { return fs::weakly_canonical(p).string(); }

// Removes the folder's contents but keeps the folder itself; errors are ignored, so some entries
// may survive.
void ClearFolder(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
}

bool IsRegularWim(const fs::path& host) {
  std::error_code ec;
  return fs::is_regular_file(host, ec);
}

struct RootChildren {
  std::vector<std::string> names;
};

int CollectChild(const struct wimlib_dir_entry* entry, void* context) {
  auto* out = static_cast<RootChildren*>(context);
  // The leading "/" makes the child's name a path from the image root for the delete commands;
  // returning 0 lets the iteration go on.
  out->names.push_back(std::string("/") + entry->filename);
  return 0;
}

// Replaces the image's whole tree with the folder's.
int WriteBack(WIMStruct* wim, int index, const fs::path& folder) {
  // First lists the top-level entries of the image, so each can be deleted recursively before the
  // folder is added at the root.
  RootChildren children;
  int rc = wimlib_iterate_dir_tree(wim, index, WIMLIB_WIM_ROOT_PATH, WIMLIB_ITERATE_DIR_TREE_FLAG_CHILDREN,
                                   CollectChild, &children);
  if (rc) return rc;
  std::vector<wimlib_update_command> commands;
  // The update commands hold raw pointers into these strings, and into source and root below, so
  // all of them must outlive wimlib_update_image.
  std::vector<std::string> paths = children.names;
  for (auto& p : paths) {
    wimlib_update_command c{};
    c.op = WIMLIB_UPDATE_OP_DELETE;
    c.delete_.wim_path = p.data();
    c.delete_.delete_flags = WIMLIB_DELETE_FLAG_RECURSIVE;
    commands.push_back(c);
  }
  std::string source = folder.string();
  std::string root = WIMLIB_WIM_ROOT_PATH;
  wimlib_update_command add{};
  add.op = WIMLIB_UPDATE_OP_ADD;
  add.add.fs_source_path = source.data();
  add.add.wim_target_path = root.data();
  add.add.add_flags = 0;
  commands.push_back(add);
  // Deletes and the add are applied as one update of the image in memory; nothing reaches the file
  // until wimlib_overwrite writes it in place.
  rc = wimlib_update_image(wim, index, commands.data(), commands.size(), 0);
  if (rc) return rc;
  return wimlib_overwrite(wim, 0, 0);
}

}  // namespace

WIM_EXPORT uint32_t WIMGetLastError(void) { return tLastError; }

// Opens or creates the WIM at a Windows path and returns a heap WimFile as the handle; it is freed
// only by WIMCloseHandle.
WIM_EXPORT WimHandle WIMCreateFile(const char* path, uint32_t access, uint32_t disposition, uint32_t flags,
                                   uint32_t compression, uint32_t* creationResult) {
  try {
    auto machine = OpenMachine();
    auto host = MapPath(*machine, path);
    if (!host) return Fail(pf::kErrorPathNotFound), nullptr;
    std::error_code ec;
    const bool exists = fs::exists(*host, ec);
    if (exists && fs::is_directory(*host, ec)) return Fail(pf::kErrorAccessDenied), nullptr;
    // Example: WIM_OPEN_ALWAYS on a missing file sets create; on an existing one it just opens,
    // and WIM_CREATE_ALWAYS rewrites any existing file as empty.
    bool create = false;
    switch (disposition) {
      case WIM_CREATE_NEW:
        if (exists) return Fail(pf::kErrorFileExists), nullptr;
        create = true;
        break;
      case WIM_CREATE_ALWAYS: create = true; break;
      case WIM_OPEN_EXISTING:
        if (!exists) return Fail(pf::kErrorFileNotFound), nullptr;
        break;
      case WIM_OPEN_ALWAYS: create = !exists; break;
      default: return Fail(pf::kErrorInvalidParameter), nullptr;
    }
    // Creating requires write access and an existing parent folder; no directories are made.
    if (create && !(access & WIM_GENERIC_WRITE)) return Fail(pf::kErrorAccessDenied), nullptr;
    if (create && !fs::is_directory(host->parent_path(), ec)) return Fail(pf::kErrorPathNotFound), nullptr;

    auto file = std::make_unique<WimFile>();
    file->windowsPath = path;
    file->hostPath = *host;
    file->access = access;
    int rc;
    if (create) {
      static const wimlib_compression_type kTypes[] = {WIMLIB_COMPRESSION_TYPE_NONE, WIMLIB_COMPRESSION_TYPE_XPRESS,
                                                       WIMLIB_COMPRESSION_TYPE_LZX, WIMLIB_COMPRESSION_TYPE_LZMS};
      // The compression value indexes kTypes, so anything above WIM_COMPRESS_LZMS is refused
      // before the lookup.
      if (compression > WIM_COMPRESS_LZMS) return Fail(pf::kErrorInvalidParameter), nullptr;
      rc = wimlib_create_new_wim(kTypes[compression], &file->wim);
      // A new WIM is first written to disk as an empty file and its in-memory copy freed, so the
      // shared open below handles both new and existing files.
      if (!rc) rc = wimlib_write(file->wim, host->c_str(), WIMLIB_ALL_IMAGES, 0, 0);
      if (!rc) {
        wimlib_free(file->wim);
        file->wim = nullptr;
      }
    }
    rc = wimlib_open_wim(host->c_str(), (access & WIM_GENERIC_WRITE) ? WIMLIB_OPEN_FLAG_WRITE_ACCESS : 0,
                         &file->wim);
    // A file wimlib refuses to open for writing is still opened read-only, so the handle works for
    // reading.
    if (rc == WIMLIB_ERR_WIM_IS_READONLY) rc = wimlib_open_wim(host->c_str(), 0, &file->wim);
    if (rc) return Fail(ErrorOf(rc)), nullptr;
    // Solid (LZMS) files open only for callers that say they can take them.
    wimlib_wim_info info{};
    wimlib_get_wim_info(file->wim, &info);
    if (info.compression_type == WIMLIB_COMPRESSION_TYPE_LZMS && !(flags & WIM_FLAG_ALLOW_LZMS)) {
      wimlib_free(file->wim);
      return Fail(pf::kErrorBadFormat), nullptr;
    }
    if (creationResult) *creationResult = create ? WIM_CREATED_NEW : WIM_OPENED_EXISTING;
    // The handle becomes valid only once it is listed; release hands ownership to the caller.
    std::lock_guard<std::mutex> lock(gLock);
    gFiles.push_back(file.get());
    tLastError = 0;
    return file.release();
  } catch (const std::exception&) {
    return Fail(pf::kErrorInvalidData), nullptr;
  }
}

// Removes the handle and every callback tied to it under the lock, then frees the WIM outside it;
// global callbacks registered with a null handle stay.
WIM_EXPORT int32_t WIMCloseHandle(WimHandle handle) {
  WimFile* file = nullptr;
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (!IsFile(handle)) return Fail(pf::kErrorInvalidHandle);
    file = static_cast<WimFile*>(handle);
    gFiles.erase(std::find(gFiles.begin(), gFiles.end(), file));
    std::erase_if(gCallbacks, [&](const Callback& c) { return c.file == file; });
  }
  wimlib_free(file->wim);
  delete file;
  return 1;
}

// Accepts only a path that maps to an existing folder; the Windows text, not the host path, is
// what the file keeps.
WIM_EXPORT int32_t WIMSetTemporaryPath(WimHandle handle, const char* path) {
  std::lock_guard<std::mutex> lock(gLock);
  if (!IsFile(handle)) return Fail(pf::kErrorInvalidHandle);
  try {
    auto machine = OpenMachine();
    auto host = MapPath(*machine, path);
    std::error_code ec;
    if (!host || !fs::is_directory(*host, ec)) return Fail(pf::kErrorPathNotFound);
  } catch (const std::exception&) {
    return Fail(pf::kErrorPathNotFound);
  }
  static_cast<WimFile*>(handle)->tempPath = path;
  return 1;
}

// The image count is returned directly, so 0 means either an empty WIM or a failure that
// WIMGetLastError tells apart.
WIM_EXPORT uint32_t WIMGetImageCount(WimHandle handle) {
  std::lock_guard<std::mutex> lock(gLock);
  if (!IsFile(handle)) return Fail(pf::kErrorInvalidHandle);
  wimlib_wim_info info{};
  wimlib_get_wim_info(static_cast<WimFile*>(handle)->wim, &info);
  tLastError = 0;
  return info.image_count;
}

// Copies the WIM's XML description as NUL-terminated UTF-8; a null buffer or too small *size
// yields kErrorInsufficientBuffer with *size set to the bytes needed.
WIM_EXPORT int32_t WIMGetImageInformation(WimHandle handle, char* buffer, uint32_t* size) {
  std::lock_guard<std::mutex> lock(gLock);
  if (!IsFile(handle)) return Fail(pf::kErrorInvalidHandle);
  if (!size) return Fail(pf::kErrorInvalidParameter);
  void* raw = nullptr;
  size_t rawSize = 0;
  int rc = wimlib_get_xml_data(static_cast<WimFile*>(handle)->wim, &raw, &rawSize);
  if (rc) return Fail(ErrorOf(rc));
  // wimlib returns the XML as little-endian UTF-16 bytes; each pair forms one code unit, and an
  // odd last byte is dropped.
  std::u16string utf16(rawSize / 2, u'\0');
  const auto* bytes = static_cast<const unsigned char*>(raw);
  for (size_t i = 0; i < utf16.size(); ++i)
    utf16[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  free(raw);
  // A leading byte-order mark is removed so it does not appear in the UTF-8 output.
  if (!utf16.empty() && utf16[0] == u'\xFEFF') utf16.erase(0, 1);
  const std::string xml = pf::Utf16ToUtf8(utf16);
  // Example: an XML text of 10 bytes needs 11, the last for the terminator.
  const uint32_t needed = static_cast<uint32_t>(xml.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    return Fail(pf::kErrorInsufficientBuffer);
  }
  std::copy(xml.begin(), xml.end(), buffer);
  buffer[xml.size()] = '\0';
  *size = needed;
  return 1;
}

// A null handle registers the callback for every file; the return value is its position among
// callbacks with the same handle, so a third registration returns 2.
WIM_EXPORT uint32_t WIMRegisterMessageCallback(WimHandle handle, WimMessageCallback callback, void* userData) {
  std::lock_guard<std::mutex> lock(gLock);
  if (handle && !IsFile(handle)) return Fail(pf::kErrorInvalidHandle), WIM_INVALID_CALLBACK_VALUE;
  if (!callback) return Fail(pf::kErrorInvalidParameter), WIM_INVALID_CALLBACK_VALUE;
  gCallbacks.push_back({static_cast<WimFile*>(handle), callback, userData});
  uint32_t index = 0;
  for (const auto& c : gCallbacks)
    if (c.file == handle) ++index;
  return index - 1;
}

WIM_EXPORT int32_t WIMUnregisterMessageCallback(WimHandle handle, WimMessageCallback callback) {
  std::lock_guard<std::mutex> lock(gLock);
  if (handle && !IsFile(handle)) return Fail(pf::kErrorInvalidHandle);
  const auto before = gCallbacks.size();
  // A null callback removes every callback registered with this exact handle; removing none counts
  // as an invalid parameter.
  std::erase_if(gCallbacks, [&](const Callback& c) { return c.file == handle && (!callback || c.fn == callback); });
  if (gCallbacks.size() == before) return Fail(pf::kErrorInvalidParameter);
  return 1;
}

// Mounting needs an existing, empty folder and an image index from 1 to the image count; the
// record is written only after extraction succeeds.
WIM_EXPORT int32_t WIMMountImage(const char* mountPath, const char* wimFile, uint32_t index, const char* tempPath) {
  try {
    auto machine = OpenMachine();
    auto folder = MapPath(*machine, mountPath);
    auto wimHost = MapPath(*machine, wimFile);
    if (!folder || !wimHost || !IsRegularWim(*wimHost)) return Fail(pf::kErrorFileNotFound);
    if (tempPath && *tempPath) {
      auto temp = MapPath(*machine, tempPath);
      std::error_code ec;
      if (!temp || !fs::is_directory(*temp, ec)) return Fail(pf::kErrorPathNotFound);
    }
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return Fail(pf::kErrorPathNotFound);
    if (!fs::is_empty(*folder, ec)) return Fail(pf::kErrorDirNotEmpty);

    // The machine's write lock covers reading and rewriting the mount record, so concurrent mounts
    // in any process cannot both claim one folder.
    vlm::sim::Machine::WriteLock guard(*machine);
    auto mounts = ReadMounts(*machine);
    // A folder may hold only one mount; another WIM or index cannot be mounted over it.
    for (const auto& m : mounts)
      if (m.value("folder", "") == Key(*folder)) return Fail(pf::kErrorAlreadyExists);

    WIMStruct* wim = nullptr;
    int rc = wimlib_open_wim(wimHost->c_str(), 0, &wim);
    if (rc) return Fail(ErrorOf(rc));
    wimlib_wim_info info{};
    wimlib_get_wim_info(wim, &info);
    if (index == 0 || index > info.image_count) {
      wimlib_free(wim);
      return Fail(pf::kErrorInvalidParameter);
    }
    ProgressContext progress{*wimHost};
    wimlib_register_progress_function(wim, Progress, &progress);
    rc = wimlib_extract_image(wim, static_cast<int>(index), folder->c_str(), 0);
    wimlib_free(wim);
    // The folder was empty before extraction, so clearing it undoes a partial extract.
    if (rc) {
      ClearFolder(*folder);
      return Fail(ErrorOf(rc));
    }
    // Keys rather than the caller's spellings are stored, so an unmount that spells the paths
    // differently still finds the record.
    mounts.push_back({{"folder", Key(*folder)}, {"wim", Key(*wimHost)}, {"index", index}});
    machine->WriteJson(MountRecordFile(*machine), mounts);
    tLastError = 0;
    return 1;
  } catch (const std::exception&) {
    return Fail(pf::kErrorInvalidData);
  }
}

// The record must match the folder, WIM and index together; on success the folder is emptied and
// the record removed.
WIM_EXPORT int32_t WIMUnmountImage(const char* mountPath, const char* wimFile, uint32_t index, int32_t commit) {
  try {
    auto machine = OpenMachine();
    auto folder = MapPath(*machine, mountPath);
    auto wimHost = MapPath(*machine, wimFile);
    if (!folder || !wimHost) return Fail(pf::kErrorPathNotFound);

    vlm::sim::Machine::WriteLock guard(*machine);
    auto mounts = ReadMounts(*machine);
    auto found = std::find_if(mounts.begin(), mounts.end(), [&](const nlohmann::json& m) {
      return m.value("folder", "") == Key(*folder) && m.value("wim", "") == Key(*wimHost) &&
             m.value("index", 0u) == index;
    });
    if (found == mounts.end()) return Fail(pf::kErrorNotFound);

    if (commit) {
      WIMStruct* wim = nullptr;
      // Committing reopens the WIM for writing, replaces the image with the folder's contents and
      // rewrites the file, reporting progress to the WIM's callbacks.
      int rc = wimlib_open_wim(wimHost->c_str(), WIMLIB_OPEN_FLAG_WRITE_ACCESS, &wim);
      if (!rc) {
        ProgressContext progress{*wimHost};
        wimlib_register_progress_function(wim, Progress, &progress);
        rc = WriteBack(wim, static_cast<int>(index), *folder);
        wimlib_free(wim);
      }
      // A failed commit keeps the mount so that nothing in the folder is lost.
      if (rc) return Fail(ErrorOf(rc));
    }
    // Reached without commit or after a successful commit; either way the folder ends empty and
    // may be mounted again.
    ClearFolder(*folder);
    mounts.erase(found);
    machine->WriteJson(MountRecordFile(*machine), mounts);
    tLastError = 0;
    return 1;
  } catch (const std::exception&) {
    return Fail(pf::kErrorInvalidData);
  }
}
