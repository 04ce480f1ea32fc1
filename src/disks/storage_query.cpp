/*
 * Opens a physical drive and fills a TStorageIdentity from two device control answers: the storage
 * device descriptor, whose texts are read by offset through ReadIdentityString, and the extended
 * geometry, which gives media type and size. A failed open or descriptor query returns false at
 * once; a missing geometry answer leaves the geometry fields at their defaults and still returns
 * true.
 */
#include "disks/storage_query.h"

#include <cstring>
#include <vector>

#include "disks/identity_strings.h"
#include "platform/ioctl.h"
#include "platform/platform.h"

namespace vlm::disks {

namespace {

using namespace vlm::platform;

// The answer buffers are generous: descriptors of real drives carry raw
// properties after the texts.
constexpr uint32_t kAnswerBufferSize = 10000;

}  // namespace

std::string PhysicalDrivePath(int drive) { return "\\\\.\\PhysicalDrive" + std::to_string(drive); }

bool QueryStorageIdentity(int drive, TStorageIdentity& identity) {
  identity = TStorageIdentity{};
  HandlePtr h = Current().files.CreateFile(PhysicalDrivePath(drive), 0, kFileShareRead | kFileShareWrite,
                                           Disposition::OpenExisting);
  if (!h) return false;

  StoragePropertyQuery query;
  std::memset(&query, 0, sizeof query);
  query.propertyId = kStorageDeviceProperty;
  query.queryType = kPropertyStandardQuery;
  std::vector<uint8_t> answer(kAnswerBufferSize, 0);
  uint32_t returned = 0;
  // An answer shorter than the descriptor's fixed fields up to rawPropertiesLength is refused.
  if (!h->DeviceIoControl(kIoctlStorageQueryProperty, &query, sizeof query, answer.data(), kAnswerBufferSize,
                          returned) ||
      returned < offsetof(StorageDeviceDescriptor, rawPropertiesLength))
    return false;
  StorageDeviceDescriptor d;
  std::memset(&d, 0, sizeof d);
  // At most the bytes returned are copied, so a short descriptor leaves its remaining fields zero.
  std::memcpy(&d, answer.data(), std::min<size_t>(returned, sizeof d));
  const uint8_t* bytes = answer.data();
  // The text reads are bounded by `returned`, the bytes actually answered, not by the buffer size.
  identity.Vendor = ReadIdentityString(bytes, returned, d.vendorIdOffset, false);
  identity.Product = ReadIdentityString(bytes, returned, d.productIdOffset, false);
  identity.Revision = ReadIdentityString(bytes, returned, d.productRevisionOffset, false);
  identity.SerialNumber = ReadIdentityString(bytes, returned, d.serialNumberOffset, true);
  identity.BusType = d.busType;

  std::vector<uint8_t> geometry(kAnswerBufferSize, 0);
  // Only the fixed part before `data` is required and copied; `returned` is reused from the first
  // query.
  if (h->DeviceIoControl(kIoctlDiskGetDriveGeometryEx, nullptr, 0, geometry.data(), kAnswerBufferSize, returned) &&
      returned >= offsetof(DiskGeometryEx, data)) {
    DiskGeometryEx g;
    std::memcpy(&g, geometry.data(), offsetof(DiskGeometryEx, data));
    identity.GeometryAnswered = true;
    // Every media type other than fixed counts as removable.
    identity.Removable = g.geometry.mediaType != kMediaFixed;
    identity.MediaText = identity.Removable ? "removable" : "fixed";
    identity.Capacity = g.diskSize;
  }
  return true;
}

}  // namespace vlm::disks
