/*
 * The virtual-disk library is reached through function pointers that Load resolves on first use.
 * Open gets a read-only handle for an image path, Attach attaches it with permanent lifetime, and
 * GetMountPath turns the disk's physical path into a drive path; Detach and Close release it.
 * Handle, Path and Attached are the state each step checks and updates. Open reuses a handle
 * already open for the same path (case ignored) and otherwise detaches and closes the old one
 * first. Every failing step leaves its code in LastErrorCode.
 */
#include "tools/virtdisk_class.h"

#include <vector>

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::tools {

namespace wp = platform::winpath;

namespace {

// What the system reports for a disk whose handle is not open.
constexpr uint32_t kNoHandle = platform::kErrorInvalidHandle;

template <typename Fn>
bool Resolve(platform::ILibrary& library, const char* name, Fn& fn) {
  // The cast gives the untyped export address the typedef's signature; a null address means the
  // export is absent.
  fn = reinterpret_cast<Fn>(library.GetProcAddress(name));
  return fn != nullptr;
}

}  // namespace

TVirtDiskClass::TVirtDiskClass() = default;

TVirtDiskClass::~TVirtDiskClass() { Close(); }

bool TVirtDiskClass::IsAvailable() {
  // Loading is the whole test; the library is freed when `library` goes.
  auto library = platform::Current().system.LoadLibrary(kVirtDiskLibrary);
  return library != nullptr;
}

bool TVirtDiskClass::Load() {
  // Loads only once; later calls reuse the pointers already resolved.
  if (library_) return true;
  auto library = platform::Current().system.LoadLibrary(kVirtDiskLibrary);
  if (!library) {
    LastErrorCode = platform::LastError();
    return false;
  }
  // All five exports must resolve or Load fails with ProcNotFound; library_ is set only on full
  // success, so a later call tries again.
  if (!Resolve(*library, kOpenVirtualDiskName, open_) || !Resolve(*library, kAttachVirtualDiskName, attach_) ||
      !Resolve(*library, kDetachVirtualDiskName, detach_) ||
      !Resolve(*library, kGetVirtualDiskPhysicalPathName, physicalPath_) ||
      !Resolve(*library, kCloseHandleName, close_)) {
    LastErrorCode = platform::kErrorProcNotFound;
    return false;
  }
  library_ = std::move(library);
  return true;
}

bool TVirtDiskClass::Open(std::string_view path, bool readOnly) {
  if (Handle) {
    // Same path with case ignored: the open handle is reused whatever readOnly asks.
    if (wp::EqualsNoCase(Path, path)) return true;
    const bool detached = Detach();
    const bool closed = Close();
    // Stops only when both Detach and Close fail; an attached disk that detaches is already closed
    // by Detach, so Close then returns true.
    if (!detached && !closed) return false;
  }
  // Only read-only opens are supported; a writable request fails with NotSupported before the
  // library is even loaded.
  if (!readOnly) {
    LastErrorCode = platform::kErrorNotSupported;
    return false;
  }
  if (!Load()) return false;
  // Device type unknown lets the system choose by the file's type (ISO, VHD or VHDX).
  VirtualStorageType type{kVirtualStorageTypeDeviceUnknown, kVirtualStorageTypeVendorMicrosoft};
  OpenVirtualDiskParameters parameters{kOpenVirtualDiskVersion1, 0};
  const std::string text(path);
  VirtDiskHandle handle = nullptr;
  // Requests exactly the rights the later steps use: read-only attach, detach and get-info.
  LastErrorCode = open_(&type, text.c_str(),
                        kVirtualDiskAccessAttachRo | kVirtualDiskAccessDetach | kVirtualDiskAccessGetInfo, 0,
                        &parameters, &handle);
  if (LastErrorCode != 0 || handle == nullptr) {
    // A zero code with no handle still counts as failure and is reported as an invalid handle.
    if (LastErrorCode == 0) LastErrorCode = kNoHandle;
    return false;
  }
  Handle = handle;
  Path = text;
  Attached = false;
  return true;
}

bool TVirtDiskClass::Attach(std::string_view path, bool readOnly) {
  if (!Open(path, readOnly)) return false;
  // Permanent lifetime keeps the disk attached after its handle is closed, which is why the
  // destructor can close the handle and leave the disk.
  const uint32_t flags = readOnly ? kAttachVirtualDiskFlagReadOnly | kAttachVirtualDiskFlagPermanentLifetime
                                  : kAttachVirtualDiskFlagPermanentLifetime;
  AttachVirtualDiskParameters parameters{kAttachVirtualDiskVersion1, 0};
  LastErrorCode = attach_(Handle, nullptr, flags, 0, &parameters, nullptr);
  if (LastErrorCode != 0) return false;
  Attached = true;
  return true;
}

bool TVirtDiskClass::GetMountPath(std::string& drivePath) {
  drivePath.clear();
  if (!Attached || !Handle) {
    LastErrorCode = kNoHandle;
    return false;
  }
  // A 260-byte buffer; a longer path makes the call fail (122 per the typedef) and the method
  // returns false without retrying at the reported size.
  std::string physical(260, '\0');
  uint32_t size = static_cast<uint32_t>(physical.size());
  LastErrorCode = physicalPath_(Handle, &size, physical.data());
  if (LastErrorCode != 0) return false;
  // Cuts the string at the first zero the call wrote.
  physical.resize(physical.find('\0') == std::string::npos ? physical.size() : physical.find('\0'));

  auto& volumes = platform::Current().volumes;
  std::string volumeName;
  std::vector<std::string> mountPaths;
  // The physical path needs a trailing separator to be taken as a mount point; the volume name it
  // yields then lists every path the volume is mounted at.
  if (!volumes.GetVolumeNameForVolumeMountPoint(wp::IncludeTrailingSeparator(physical), volumeName) ||
      !volumes.GetVolumePathNamesForVolumeName(volumeName, mountPaths)) {
    LastErrorCode = platform::LastError();
    return false;
  }
  if (mountPaths.empty()) {
    LastErrorCode = platform::kErrorNotFound;
    return false;
  }
  // "F:\" -> "F:" (a root keeps its separator in ExcludeTrailingSeparator).
  drivePath = mountPaths.front();
  while (!drivePath.empty() && wp::IsSeparator(drivePath.back())) drivePath.pop_back();
  LastErrorCode = 0;
  return true;
}

bool TVirtDiskClass::Detach() {
  if (!Attached) return true;
  LastErrorCode = detach_(Handle, 0, 0);
  if (LastErrorCode != 0) return false;
  Attached = false;
  // Once detached the handle is no longer needed, so it is closed too; Close's result is ignored
  // here.
  Close();
  return true;
}

bool TVirtDiskClass::Close() {
  if (!Handle) return true;
  // close_ is nonzero on success; the handle and state are cleared even on failure, so the same
  // handle is never closed twice.
  const bool closed = close_(Handle) != 0;
  if (!closed) LastErrorCode = kNoHandle;
  Handle = nullptr;
  Path.clear();
  Attached = false;
  return closed;
}

}  // namespace vlm::tools
