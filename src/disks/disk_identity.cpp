/*
 * Reads model, serial number and firmware of physical drives 0 to 15 in four ways. Three methods
 * send an ATA IDENTIFY command, through SMART on the physical drive or through the SCSI miniport
 * of "\\.\ScsiN:", and decode the answer with ParseIdentify; the fourth copies what
 * QueryStorageIdentity returns. QueryDriveIdentity runs all four in turn and keeps the records of
 * the last method that found a drive.
 */
#include "disks/disk_identity.h"

#include <cstring>
#include <vector>

#include "disks/storage_query.h"
#include "platform/ioctl.h"
#include "platform/platform.h"

namespace vlm::disks {

namespace {

using namespace vlm::platform;

constexpr int kDrives = 16;

// The SCSI miniport pass-through: a request header, then the SMART command
// (request) or answer (SRB_IO_CONTROL of the Windows storage headers).
struct SrbIoControl {
  uint32_t headerLength;
  uint8_t signature[8];
  uint32_t timeout;
  uint32_t controlCode;
  uint32_t returnCode;
  uint32_t length;
};
// Six 4-byte fields and an 8-byte signature with no padding; the buffer offsets below rely on this
// size.
static_assert(sizeof(SrbIoControl) == 28);
constexpr uint32_t kIoctlScsiMiniport = MakeControlCode(0x04, 0x0402, 0, ioctl::kReadAccess | ioctl::kWriteAccess);
static_assert(kIoctlScsiMiniport == 0x0004D008);
constexpr uint32_t kScsiMiniportIdentify = 0x001B0501;
constexpr uint32_t kSendCmdInSize = sizeof(SendCmdInParams) - 1;  // without the data byte
// Method 4 reads into a buffer the size of a request plus the data.
constexpr uint32_t kSmartReadSize = sizeof(SendCmdInParams) + kIdentifyBufferSize;
static_assert(kSmartReadSize == 545);

// Little-endian: bytes 0x34, 0x12 give 0x1234.
uint16_t Word(const uint8_t* data, int word) {
  return static_cast<uint16_t>(data[word * 2] | (data[word * 2 + 1] << 8));
}

// ATA texts: two characters a word, the high byte first; trailing blanks go.
std::string AtaString(const uint8_t* data, int firstWord, int lastWord) {
  // Zero bytes are dropped; word 0x4142 gives "AB", so words 10 to 19 yield up to 20 characters.
  std::string s;
  for (int w = firstWord; w <= lastWord; ++w) {
    const uint16_t v = Word(data, w);
    for (char c : {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)})
      if (c != 0) s += c;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Asks the SMART version; true with the device map when the drive answers.
bool SmartVersion(IHandle& h, uint8_t& deviceMap) {
  GetVersionInParams v;
  std::memset(&v, 0, sizeof v);
  uint32_t returned = 0;
  if (!h.DeviceIoControl(kSmartGetVersion, nullptr, 0, &v, sizeof v, returned)) return false;
  deviceMap = v.ideDeviceMap;
  return true;
}

bool SmartIdentify(IHandle& h, int drive, uint8_t command, uint8_t driveHead, uint32_t outSize,
                   std::vector<uint8_t>& identify) {
  SendCmdInParams in;
  std::memset(&in, 0, sizeof in);
  in.bufferSize = kIdentifyBufferSize;
  in.driveRegs.sectorCountReg = 1;
  in.driveRegs.sectorNumberReg = 1;
  in.driveRegs.driveHeadReg = driveHead;
  in.driveRegs.commandReg = command;
  in.driveNumber = static_cast<uint8_t>(drive);
  // The buffer holds at least a header plus the IDENTIFY block even when outSize is smaller, so
  // the copy below stays in range; the driver is told outSize.
  std::vector<uint8_t> out(std::max(outSize, kSendCmdOutHeaderSize + kIdentifyBufferSize), 0);
  uint32_t returned = 0;
  // A short answer fails too, so the copy only takes bytes the driver wrote.
  if (!h.DeviceIoControl(kSmartRcvDriveData, &in, kSendCmdInSize, out.data(), outSize, returned) ||
      returned < kSendCmdOutHeaderSize + kIdentifyBufferSize)
    return false;
  identify.assign(out.begin() + kSendCmdOutHeaderSize, out.begin() + kSendCmdOutHeaderSize + kIdentifyBufferSize);
  return true;
}

void Place(tresults_dv& r, int drive) {
  r.DriveNumber = drive;
  // Two drives per controller: drive 3 gives controller 1, position 1.
  r.Controller = drive / 2;
  r.Position = drive % 2;
}

}  // namespace

tresults_dv ParseIdentify(const uint8_t* data) {
  tresults_dv r;
  r.SerialNumber = AtaString(data, 10, 19);
  r.FirmwareRevision = AtaString(data, 23, 26);
  r.Model = AtaString(data, 27, 46);
  r.BufferSize = uint32_t{Word(data, 21)} * 512;
  const uint16_t config = Word(data, 0);
  // Bit 0x80 is tested before bit 0x40, so Removable wins when both are set.
  r.MediaType = (config & 0x80) ? "Removable" : (config & 0x40) ? "Fixed" : "Unknown";
  r.Removable = (config & 0x80) != 0;
  uint64_t sectors = 0;
  // With bit 0x0400 of word 83 set the count comes from words 100 to 103, word 103 highest;
  // otherwise from words 60 and 61, word 61 highest.
  if (Word(data, 83) & 0x0400) {
    for (int i = 3; i >= 0; --i) sectors = (sectors << 16) | Word(data, 100 + i);
    sectors &= 0xFFFFFFFFFFFFull;  // 48-bit count
  } else {
    sectors = (uint64_t{Word(data, 61)} << 16) | Word(data, 60);
  }
  // Sectors count as 512 bytes: 0x100000 sectors give 536870912.
  r.Capacity = static_cast<int64_t>(sectors * 512);
  return r;
}

tresults_array_dv IdentifyThroughSmart(bool fullSharing) {
  tresults_array_dv found;
  auto& files = Current().files;
  const uint32_t share = kFileShareRead | kFileShareWrite | (fullSharing ? kFileShareDelete : 0u);
  for (int drive = 0; drive < kDrives; ++drive) {
    HandlePtr h = files.CreateFile(PhysicalDrivePath(drive), kGenericRead | kGenericWrite, share,
                                   Disposition::OpenExisting);
    if (!h) continue;
    uint8_t deviceMap = 0;
    if (!SmartVersion(*h, deviceMap)) continue;
    std::vector<uint8_t> identify;
    bool ok;
    if (fullSharing) {
      // Method 4 always sends ATA IDENTIFY to head 0xA0 with the 545-byte read, without looking at
      // the device map.
      ok = SmartIdentify(*h, drive, kAtaIdentify, 0xA0, kSmartReadSize, identify);
    } else {
      if (deviceMap == 0) continue;  // no IDE device behind this drive
      // Tests bit drive + 4 of the map; odd drives use head 0xB0 and even ones 0xA0, matching
      // position drive % 2.
      const bool atapi = ((deviceMap >> drive) & 0x10) != 0;
      const uint8_t head = (drive & 1) ? 0xB0 : 0xA0;
      ok = SmartIdentify(*h, drive, atapi ? kAtapiIdentify : kAtaIdentify, head,
                         kSendCmdOutHeaderSize + kIdentifyBufferSize, identify);
    }
    if (!ok) continue;
    tresults_dv r = ParseIdentify(identify.data());
    Place(r, drive);
    found.push_back(std::move(r));
  }
  return found;
}

tresults_array_dv IdentifyThroughScsiMiniport() {
  tresults_array_dv found;
  auto& files = Current().files;
  for (int drive = 0; drive < kDrives; ++drive) {
    // Each port serves two drive numbers, so it is opened twice, drive % 2 choosing the drive on
    // it.
    const int port = drive / 2;
    HandlePtr h = files.CreateFile("\\\\.\\Scsi" + std::to_string(port) + ":", kGenericRead | kGenericWrite,
                                   kFileShareRead | kFileShareWrite, Disposition::OpenExisting);
    if (!h) continue;
    // One buffer carries the request out and the answer back: header then command going out,
    // header, output header and IDENTIFY block coming back.
    const uint32_t size = sizeof(SrbIoControl) + kSendCmdOutHeaderSize + kIdentifyBufferSize;
    std::vector<uint8_t> buffer(size, 0);
    SrbIoControl srb;
    std::memset(&srb, 0, sizeof srb);
    srb.headerLength = sizeof srb;
    std::memcpy(srb.signature, "SCSIDISK", 8);
    srb.timeout = 10000;
    srb.controlCode = kScsiMiniportIdentify;
    srb.length = kSendCmdOutHeaderSize + kIdentifyBufferSize;
    std::memcpy(buffer.data(), &srb, sizeof srb);
    SendCmdInParams in;
    std::memset(&in, 0, sizeof in);
    in.driveRegs.commandReg = kAtaIdentify;
    in.driveNumber = static_cast<uint8_t>(drive % 2);
    std::memcpy(buffer.data() + sizeof srb, &in, kSendCmdInSize);
    uint32_t returned = 0;
    // The whole buffer must come back; anything shorter skips this drive number.
    if (!h->DeviceIoControl(kIoctlScsiMiniport, buffer.data(), size, buffer.data(), size, returned) ||
        returned < size)
      continue;
    const uint8_t* identify = buffer.data() + sizeof srb + kSendCmdOutHeaderSize;
    // A port without a drive there answers with an empty model.
    tresults_dv r = ParseIdentify(identify);
    if (r.Model.empty()) continue;
    Place(r, drive);
    found.push_back(std::move(r));
  }
  return found;
}

tresults_array_dv IdentifyThroughStorageProperty() {
  tresults_array_dv found;
  for (int drive = 0; drive < kDrives; ++drive) {
    TStorageIdentity id;
    if (!QueryStorageIdentity(drive, id)) continue;
    // Controller, Position and BufferSize keep their defaults for this method.
    tresults_dv r;
    r.DriveNumber = drive;
    r.Vendor = id.Vendor;
    r.Model = id.Product;
    r.SerialNumber = id.SerialNumber;
    r.FirmwareRevision = id.Revision;
    r.MediaType = id.MediaText;
    r.Removable = id.Removable;
    r.Capacity = id.Capacity;
    r.BusType = id.BusType;
    found.push_back(std::move(r));
  }
  return found;
}

bool QueryDriveIdentity(tresults_array_dv& results) {
  // Cleared first, so a run where every method fails leaves results empty.
  results.clear();
  // Every method runs even after one succeeded: if method 1 finds two drives and method 3 one,
  // results end with method 3's single record.
  for (int method = 1; method <= 4; ++method) {
    tresults_array_dv found = method == 1   ? IdentifyThroughSmart(false)
                              : method == 2 ? IdentifyThroughScsiMiniport()
                              : method == 3 ? IdentifyThroughStorageProperty()
                                            : IdentifyThroughSmart(true);
    if (!found.empty()) results = std::move(found);
  }
  return !results.empty();
}

}  // namespace vlm::disks
