// VirtDisk.dll: the system's virtual-disk interface for ISO images. An
// attached image becomes a CD-ROM drive letter of the machine (unpacked
// read-only, as OSFMount.com does), so every process sees it; a handle only
// names the image file. Without permanent lifetime the attachment ends when
// the handle that made it is closed. VHD and VHDX files are not attached on
// this PC.
#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oscdimg/iso_host.h"
#include "platform/errors.h"
#include "platform/sim/machine.h"
#include "platform/winpath.h"
#include "tools/virtdisk_class.h"

#define VIRTDISK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;
namespace pf = vlm::platform;
namespace wp = vlm::platform::winpath;
using namespace vlm::tools;

struct VirtualDisk {
  fs::path host;
  uint32_t access = 0;
  bool attachedHere = false;  // attached through this handle
  bool permanent = false;
};

std::mutex gLock;
std::vector<VirtualDisk*> gDisks;

constexpr uint32_t kIsoAccess = kVirtualDiskAccessAttachRo | kVirtualDiskAccessDetach | kVirtualDiskAccessGetInfo;
constexpr uint32_t kKnownAttachFlags = kAttachVirtualDiskFlagReadOnly | kAttachVirtualDiskFlagNoDriveLetter |
                                       kAttachVirtualDiskFlagPermanentLifetime | kAttachVirtualDiskFlagNoLocalHost;

std::unique_ptr<vlm::sim::Machine> OpenMachine() {
  return vlm::sim::Machine::Open(vlm::sim::Machine::DefaultDir());
}

VirtualDisk* Find(VirtDiskHandle handle) {
  auto it = std::find(gDisks.begin(), gDisks.end(), static_cast<VirtualDisk*>(handle));
  return it == gDisks.end() ? nullptr : *it;
}

bool SameGuid(const VirtDiskGuid& a, const VirtDiskGuid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The storage type the file is attached as, or the error that refuses it.
uint32_t StorageTypeOf(uint32_t deviceId, const std::string& path, uint32_t& type) {
  if (deviceId == kVirtualStorageTypeDeviceUnknown) {
    // The system goes by the file's extension.
    const std::string ext = wp::ToLowerAscii(wp::Extension(path));
    if (ext == ".iso") deviceId = kVirtualStorageTypeDeviceIso;
    else if (ext == ".vhd") deviceId = kVirtualStorageTypeDeviceVhd;
    else if (ext == ".vhdx") deviceId = kVirtualStorageTypeDeviceVhdx;
    else return pf::kErrorInvalidParameter;
  }
  if (deviceId == kVirtualStorageTypeDeviceVhd || deviceId == kVirtualStorageTypeDeviceVhdx)
    return pf::kErrorNotSupported;
  if (deviceId != kVirtualStorageTypeDeviceIso) return pf::kErrorInvalidParameter;
  type = deviceId;
  return pf::kErrorSuccess;
}

uint32_t DetachAt(const vlm::sim::Machine& machine, const VirtualDisk& disk) {
  const char letter = vlm::isohost::LetterOfIso(machine, disk.host);
  if (!letter) return pf::kErrorNotFound;
  std::string error;
  return vlm::isohost::DetachIso(machine, letter, error) ? pf::kErrorSuccess : pf::kErrorNotFound;
}

}  // namespace

VIRTDISK_EXPORT uint32_t OpenVirtualDisk(const VirtualStorageType* storageType, const char* path, uint32_t accessMask,
                                         uint32_t flags, const OpenVirtualDiskParameters* parameters,
                                         VirtDiskHandle* handle) {
  if (!storageType || !path || !*path || !handle) return pf::kErrorInvalidParameter;
  *handle = nullptr;
  const VirtDiskGuid unknownVendor{};
  if (!SameGuid(storageType->VendorId, kVirtualStorageTypeVendorMicrosoft) &&
      !SameGuid(storageType->VendorId, unknownVendor))
    return pf::kErrorInvalidParameter;
  if (flags != 0 || (parameters && parameters->Version != kOpenVirtualDiskVersion1))
    return pf::kErrorInvalidParameter;
  uint32_t type = 0;
  if (uint32_t e = StorageTypeOf(storageType->DeviceId, path, type); e != pf::kErrorSuccess) return e;
  // An ISO image only opens for read-only attaching and the information calls.
  if (accessMask == 0 || (accessMask & ~kIsoAccess) != 0) return pf::kErrorInvalidParameter;
  try {
    auto machine = OpenMachine();
    auto host = machine->MapPath(path);
    if (!host) return pf::kErrorPathNotFound;
    std::error_code ec;
    if (fs::is_directory(*host, ec)) return pf::kErrorAccessDenied;
    if (!fs::is_regular_file(*host, ec)) return pf::kErrorFileNotFound;
    auto disk = std::make_unique<VirtualDisk>();
    disk->host = fs::absolute(*host);
    disk->access = accessMask;
    std::lock_guard<std::mutex> lock(gLock);
    gDisks.push_back(disk.get());
    *handle = disk.release();
    return pf::kErrorSuccess;
  } catch (const std::exception&) {
    return pf::kErrorInvalidData;
  }
}

VIRTDISK_EXPORT uint32_t AttachVirtualDisk(VirtDiskHandle handle, const void* securityDescriptor, uint32_t flags,
                                           uint32_t providerSpecificFlags,
                                           const AttachVirtualDiskParameters* parameters, void* overlapped) {
  (void)securityDescriptor;  // the simulated PC has no access control on drives
  std::lock_guard<std::mutex> lock(gLock);
  VirtualDisk* disk = Find(handle);
  if (!disk) return pf::kErrorInvalidHandle;
  if ((flags & ~kKnownAttachFlags) != 0 || providerSpecificFlags != 0 ||
      (parameters && parameters->Version != kAttachVirtualDiskVersion1))
    return pf::kErrorInvalidParameter;
  // The attach runs to its end before the call returns.
  if (overlapped) return pf::kErrorNotSupported;
  if (!(disk->access & kVirtualDiskAccessAttachRo)) return pf::kErrorAccessDenied;
  // An ISO image is read-only media.
  if (!(flags & kAttachVirtualDiskFlagReadOnly)) return pf::kErrorInvalidParameter;
  // Every attached image on this PC is reached through a drive letter.
  if (flags & kAttachVirtualDiskFlagNoDriveLetter) return pf::kErrorNotSupported;
  try {
    auto machine = OpenMachine();
    if (vlm::isohost::LetterOfIso(*machine, disk->host)) return pf::kErrorSharingViolation;
    const char letter = vlm::isohost::FreeLetter(*machine);
    if (!letter) return pf::kErrorInvalidDrive;
    std::string error;
    if (!vlm::isohost::AttachIso(*machine, disk->host, letter, error)) return pf::kErrorInvalidData;
    disk->attachedHere = true;
    disk->permanent = (flags & kAttachVirtualDiskFlagPermanentLifetime) != 0;
    return pf::kErrorSuccess;
  } catch (const std::exception&) {
    return pf::kErrorInvalidData;
  }
}

VIRTDISK_EXPORT uint32_t DetachVirtualDisk(VirtDiskHandle handle, uint32_t flags, uint32_t providerSpecificFlags) {
  std::lock_guard<std::mutex> lock(gLock);
  VirtualDisk* disk = Find(handle);
  if (!disk) return pf::kErrorInvalidHandle;
  if (flags != 0 || providerSpecificFlags != 0) return pf::kErrorInvalidParameter;
  if (!(disk->access & kVirtualDiskAccessDetach)) return pf::kErrorAccessDenied;
  try {
    auto machine = OpenMachine();
    const uint32_t e = DetachAt(*machine, *disk);
    if (e == pf::kErrorSuccess) disk->attachedHere = false;
    return e;
  } catch (const std::exception&) {
    return pf::kErrorInvalidData;
  }
}

VIRTDISK_EXPORT uint32_t GetVirtualDiskPhysicalPath(VirtDiskHandle handle, uint32_t* sizeInBytes, char* path) {
  std::lock_guard<std::mutex> lock(gLock);
  VirtualDisk* disk = Find(handle);
  if (!disk) return pf::kErrorInvalidHandle;
  if (!sizeInBytes) return pf::kErrorInvalidParameter;
  if (!(disk->access & kVirtualDiskAccessGetInfo)) return pf::kErrorAccessDenied;
  try {
    auto machine = OpenMachine();
    const char letter = vlm::isohost::LetterOfIso(*machine, disk->host);
    if (!letter) return pf::kErrorNotFound;
    // CD-ROM devices are numbered in letter order, as the kernel names them.
    int index = 0;
    for (const auto& [other, target] : machine->Letters())
      if (other < letter && target.kind == vlm::sim::LetterTarget::Kind::CdRom) ++index;
    const std::string physical = "\\\\.\\CDROM" + std::to_string(index);
    const uint32_t needed = static_cast<uint32_t>(physical.size() + 1);
    if (!path || *sizeInBytes < needed) {
      *sizeInBytes = needed;
      return pf::kErrorInsufficientBuffer;
    }
    std::memcpy(path, physical.c_str(), needed);
    *sizeInBytes = needed;
    return pf::kErrorSuccess;
  } catch (const std::exception&) {
    return pf::kErrorInvalidData;
  }
}

VIRTDISK_EXPORT int32_t CloseHandle(VirtDiskHandle handle) {
  std::unique_ptr<VirtualDisk> disk;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = std::find(gDisks.begin(), gDisks.end(), static_cast<VirtualDisk*>(handle));
    if (it == gDisks.end()) return 0;
    disk.reset(*it);
    gDisks.erase(it);
  }
  if (disk->attachedHere && !disk->permanent) {
    try {
      DetachAt(*OpenMachine(), *disk);
    } catch (const std::exception&) {
      // The handle is gone either way; the letter stays for an explicit detach.
    }
  }
  return 1;
}
