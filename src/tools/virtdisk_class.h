// The system's virtual-disk interface ("VirtDisk.dll", looked up by name
// through the library loader) and TVirtDiskClass, which attaches an ISO
// image read-only with it and finds the drive letter the system gave it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vlm::platform {
class ILibrary;
}

// ---------------------------------------------------------------- library
// The exported functions keep the system names and argument order. Results
// are error codes (0 = success), not the thread's last error. Strings are
// UTF-8 Windows paths; sizes are in bytes.
extern "C" {

typedef void* VirtDiskHandle;

struct VirtDiskGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

struct VirtualStorageType {
  uint32_t DeviceId;  // kVirtualStorageType*
  VirtDiskGuid VendorId;
};

struct OpenVirtualDiskParameters {
  uint32_t Version;  // 1
  uint32_t RWDepth;
};

struct AttachVirtualDiskParameters {
  uint32_t Version;  // 1
  uint32_t Reserved;
};

typedef uint32_t (*OpenVirtualDiskFn)(const VirtualStorageType* storageType, const char* path, uint32_t accessMask,
                                      uint32_t flags, const OpenVirtualDiskParameters* parameters,
                                      VirtDiskHandle* handle);
typedef uint32_t (*AttachVirtualDiskFn)(VirtDiskHandle handle, const void* securityDescriptor, uint32_t flags,
                                        uint32_t providerSpecificFlags, const AttachVirtualDiskParameters* parameters,
                                        void* overlapped);
typedef uint32_t (*DetachVirtualDiskFn)(VirtDiskHandle handle, uint32_t flags, uint32_t providerSpecificFlags);
// With too small a buffer (or none): 122 and the size needed in *sizeInBytes.
typedef uint32_t (*GetVirtualDiskPhysicalPathFn)(VirtDiskHandle handle, uint32_t* sizeInBytes, char* path);
// The kernel's CloseHandle for the library's handles (nonzero on success).
typedef int32_t (*CloseVirtualDiskHandleFn)(VirtDiskHandle handle);

}  // extern "C"

namespace vlm::tools {

inline constexpr std::string_view kVirtDiskLibrary = "VirtDisk.dll";
inline constexpr const char* kOpenVirtualDiskName = "OpenVirtualDisk";
inline constexpr const char* kAttachVirtualDiskName = "AttachVirtualDisk";
inline constexpr const char* kDetachVirtualDiskName = "DetachVirtualDisk";
inline constexpr const char* kGetVirtualDiskPhysicalPathName = "GetVirtualDiskPhysicalPath";
inline constexpr const char* kCloseHandleName = "CloseHandle";

enum : uint32_t {
  kVirtualStorageTypeDeviceUnknown = 0,  // the system chooses by the file's type
  kVirtualStorageTypeDeviceIso = 1,
  kVirtualStorageTypeDeviceVhd = 2,
  kVirtualStorageTypeDeviceVhdx = 3,

  kVirtualDiskAccessAttachRo = 0x00010000,
  kVirtualDiskAccessAttachRw = 0x00020000,
  kVirtualDiskAccessDetach = 0x00040000,
  kVirtualDiskAccessGetInfo = 0x00080000,

  kAttachVirtualDiskFlagReadOnly = 0x1,
  kAttachVirtualDiskFlagNoDriveLetter = 0x2,
  kAttachVirtualDiskFlagPermanentLifetime = 0x4,
  kAttachVirtualDiskFlagNoLocalHost = 0x8,

  kOpenVirtualDiskVersion1 = 1,
  kAttachVirtualDiskVersion1 = 1,
};

inline constexpr VirtDiskGuid kVirtualStorageTypeVendorMicrosoft = {
    0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};

// One virtual disk opened and attached through the interface. Failures are
// false with the interface's code in LastErrorCode.
class TVirtDiskClass {
 public:
  TVirtDiskClass();
  // Closes the handle; a disk attached with permanent lifetime stays.
  ~TVirtDiskClass();
  TVirtDiskClass(const TVirtDiskClass&) = delete;
  TVirtDiskClass& operator=(const TVirtDiskClass&) = delete;

  VirtDiskHandle Handle = nullptr;
  std::string Path;  // the path Handle was opened for
  uint32_t LastErrorCode = 0;
  bool Attached = false;

  // The library loads (it is freed again).
  static bool IsAvailable();

  bool Open(std::string_view path, bool readOnly);
  bool Attach(std::string_view path, bool readOnly);
  // The attached disk's drive path ("F:", no trailing separator).
  bool GetMountPath(std::string& drivePath);
  // True when nothing was attached or the disk was detached (the handle is
  // closed then).
  bool Detach();
  // True when no handle was open or it was closed.
  bool Close();

 private:
  bool Load();

  std::unique_ptr<platform::ILibrary> library_;
  OpenVirtualDiskFn open_ = nullptr;
  AttachVirtualDiskFn attach_ = nullptr;
  DetachVirtualDiskFn detach_ = nullptr;
  GetVirtualDiskPhysicalPathFn physicalPath_ = nullptr;
  CloseVirtualDiskHandleFn close_ = nullptr;
};

}  // namespace vlm::tools
