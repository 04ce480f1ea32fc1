// What a physical drive tells about itself through the storage device
// property and the extended geometry: shared by the inventory's refresh and
// the identity query.
#pragma once
#include <cstdint>
#include <string>

namespace vlm::disks {

struct TStorageIdentity {
  std::string Vendor;
  std::string Product;
  std::string Revision;
  std::string SerialNumber;  // adjacent characters exchanged
  uint32_t BusType = 0;      // storage bus type code (7 = USB)
  bool GeometryAnswered = false;
  std::string MediaText = "Unknown";  // "fixed", "removable" or "Unknown"
  bool Removable = false;
  int64_t Capacity = 0;  // bytes; 0 without geometry
};

// Opens "\\.\PhysicalDrive<drive>" without access rights (read and write
// sharing) and asks the storage device property, then the extended
// geometry. False when the drive does not open or the property query does
// not answer; a drive that answers it but not the geometry is true with
// GeometryAnswered false.
bool QueryStorageIdentity(int drive, TStorageIdentity& identity);

// "\\.\PhysicalDrive<drive>"
std::string PhysicalDrivePath(int drive);

}  // namespace vlm::disks
