// Model, firmware revision and serial number of the machine's drives, for
// the system information of the statistics report.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vlm::disks {

// One drive as one identity method saw it.
struct tresults_dv {
  int DriveNumber = 0;
  int Controller = 0;  // ATA methods: the controller (channel) of the drive
  int Position = 0;    //   and its place on it (0 master, 1 slave)
  std::string Vendor;
  std::string Model;
  std::string SerialNumber;
  std::string FirmwareRevision;
  uint32_t BufferSize = 0;  // ATA methods: the drive's buffer in bytes
  // "fixed" / "removable" / "Unknown" (storage property) or
  // "Fixed" / "Removable" / "Unknown" (ATA IDENTIFY).
  std::string MediaType = "Unknown";
  bool Removable = false;
  int64_t Capacity = 0;  // bytes
  uint32_t BusType = 0;  // storage property only
};

using tresults_array_dv = std::vector<tresults_dv>;

// Runs the four identity methods over drives 0 to 15, in order: ATA
// IDENTIFY through SMART on the drive opened for reading and writing, ATA
// IDENTIFY through the SCSI miniport of "\\.\ScsiN:", the storage device
// property, and ATA IDENTIFY through SMART with full sharing. A method that
// finds drives replaces the records of the methods before it; one that
// finds none leaves them. True when `results` holds at least one record.
bool QueryDriveIdentity(tresults_array_dv& results);

// The four methods one by one; each returns the drives it found.
// SMART through the drive opened for reading and writing (method 1), or
// with full sharing and a 545-byte read (method 4).
tresults_array_dv IdentifyThroughSmart(bool fullSharing);
tresults_array_dv IdentifyThroughScsiMiniport();
tresults_array_dv IdentifyThroughStorageProperty();

// The record an IDENTIFY (DEVICE or PACKET DEVICE) answer of 256 words
// gives; `data` holds at least 512 bytes.
tresults_dv ParseIdentify(const uint8_t* data);

}  // namespace vlm::disks
