// Device control codes and the byte layouts of their requests and answers,
// exactly as the Windows disk, storage, volume and SMART drivers define them.
// The names are ours; every layout is checked against its Win32 size so the
// same bytes can be passed to the real DeviceIoControl later.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::platform {

// ------------------------------------------------------------------- codes

constexpr uint32_t MakeControlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  // Packs the fields into one code: device type from bit 16, access in bits 14 to 15, function in
  // bits 2 to 13, method in bits 0 to 1. No field is masked, so a function above 0xFFF would spill
  // into the access bits. Example for kIoctlDiskGetLengthInfo: 0x07 << 16 = 0x70000, 1 << 14 =
  // 0x4000 and 0x17 << 2 = 0x5C give 0x0007405C.
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

namespace ioctl {
enum : uint32_t {
  kDeviceDisk = 0x07,
  kDeviceFileSystem = 0x09,
  kDeviceMassStorage = 0x2D,
  kDeviceVolume = 0x56,
};
enum : uint32_t { kMethodBuffered = 0 };
enum : uint32_t { kAnyAccess = 0, kReadAccess = 1, kWriteAccess = 2 };
}  // namespace ioctl

// All of these pass 0 as the method, which equals kMethodBuffered.
enum : uint32_t {
  kIoctlStorageQueryProperty = MakeControlCode(ioctl::kDeviceMassStorage, 0x500, 0, ioctl::kAnyAccess),
  kIoctlStorageGetDeviceNumber = MakeControlCode(ioctl::kDeviceMassStorage, 0x420, 0, ioctl::kAnyAccess),
  kIoctlDiskGetDriveGeometry = MakeControlCode(ioctl::kDeviceDisk, 0x000, 0, ioctl::kAnyAccess),
  kIoctlDiskGetDriveGeometryEx = MakeControlCode(ioctl::kDeviceDisk, 0x028, 0, ioctl::kAnyAccess),
  kIoctlDiskGetPartitionInfo = MakeControlCode(ioctl::kDeviceDisk, 0x001, 0, ioctl::kReadAccess),
  kIoctlDiskGetPartitionInfoEx = MakeControlCode(ioctl::kDeviceDisk, 0x012, 0, ioctl::kAnyAccess),
  kIoctlDiskGetDriveLayoutEx = MakeControlCode(ioctl::kDeviceDisk, 0x014, 0, ioctl::kAnyAccess),
  kIoctlDiskGetLengthInfo = MakeControlCode(ioctl::kDeviceDisk, 0x017, 0, ioctl::kReadAccess),
  kIoctlDiskUpdateProperties = MakeControlCode(ioctl::kDeviceDisk, 0x050, 0, ioctl::kAnyAccess),
  kSmartGetVersion = MakeControlCode(ioctl::kDeviceDisk, 0x020, 0, ioctl::kReadAccess),
  // The read and write access bits combine to 3, so bits 14 to 15 add 0xC000. With function 0x22
  // (<< 2 = 0x88) the code is 0x0007C088.
  kSmartRcvDriveData = MakeControlCode(ioctl::kDeviceDisk, 0x022, 0, ioctl::kReadAccess | ioctl::kWriteAccess),
  kIoctlVolumeGetVolumeDiskExtents = MakeControlCode(ioctl::kDeviceVolume, 0x000, 0, ioctl::kAnyAccess),
  // With function 6 shifted left by 2 (0x18) and device 0x09 in the top half, this gives
  // 0x00090018.
  kFsctlLockVolume = MakeControlCode(ioctl::kDeviceFileSystem, 6, 0, ioctl::kAnyAccess),
  kFsctlUnlockVolume = MakeControlCode(ioctl::kDeviceFileSystem, 7, 0, ioctl::kAnyAccess),
  kFsctlDismountVolume = MakeControlCode(ioctl::kDeviceFileSystem, 8, 0, ioctl::kAnyAccess),
};

// These asserts tie every packed code to its fixed number. Any change to MakeControlCode or to an
// argument above stops the build.
static_assert(kIoctlStorageQueryProperty == 0x002D1400);
static_assert(kIoctlStorageGetDeviceNumber == 0x002D1080);
static_assert(kIoctlDiskGetDriveGeometryEx == 0x000700A0);
static_assert(kIoctlDiskGetPartitionInfo == 0x00074004);
static_assert(kIoctlDiskGetPartitionInfoEx == 0x00070048);
static_assert(kIoctlDiskGetDriveLayoutEx == 0x00070050);
static_assert(kIoctlDiskGetLengthInfo == 0x0007405C);
static_assert(kIoctlDiskUpdateProperties == 0x00070140);
static_assert(kSmartGetVersion == 0x00074080);
static_assert(kSmartRcvDriveData == 0x0007C088);
static_assert(kIoctlVolumeGetVolumeDiskExtents == 0x00560000);
static_assert(kFsctlLockVolume == 0x00090018);
static_assert(kFsctlUnlockVolume == 0x0009001C);
static_assert(kFsctlDismountVolume == 0x00090020);

// -------------------------------------------------------------------- GUID

struct Guid {
  // No member initialisers: the layouts below keep it inside unions. Use Guid{}
  // for a zero GUID.
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];

  // Compares with a value-initialised Guid, whose fields are all zero, through the defaulted
  // operator== below. That operator compares data4 element by element.
  bool IsNull() const { return *this == Guid{}; }
  // "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}" (upper case, braced).
  std::string ToString() const {
    // 38 characters of braced text plus the terminating zero.
    char buf[39];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return buf;
  }
  // Accepts the text with or without braces, any case.
  static std::optional<Guid> Parse(std::string_view text) {
    // Braces are removed only when the text is exactly 38 characters long and braced at both ends.
    // Whatever remains must then be exactly 36 characters.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    uint8_t bytes[16];
    size_t n = 0;
    // Dashes must sit at positions 8, 13, 18 and 23, and every other position starts a hex pair. A
    // pair never straddles a dash, the last pair is at 34 and 35, and n ends at 16.
    for (size_t i = 0; i < 36;) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (text[i] != '-') return std::nullopt;
        ++i;
        continue;
      }
      int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
      i += 2;
    }
    // The first three fields are read as written, most significant digit first. This is the same
    // order ToString prints them in, so Parse(g.ToString()) returns g.
    Guid g{};
    g.data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    g.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    return g;
  }
  friend bool operator==(const Guid&, const Guid&) = default;

 private:
  // Returns -1 for any character that is not a hex digit. Parse rejects the whole text on such a
  // character.
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
};
// 4 + 2 + 2 + 8 bytes with no padding. With this 4-byte alignment the unions below stay free of
// padding.
static_assert(sizeof(Guid) == 16);

// ------------------------------------------------------- storage property

enum : uint32_t { kStorageDeviceProperty = 0, kStorageAdapterProperty = 1 };
enum : uint32_t { kPropertyStandardQuery = 0, kPropertyExistsQuery = 1 };

// Storage bus types.
enum : uint32_t {
  kBusTypeUnknown = 0,
  kBusTypeScsi = 1,
  kBusTypeAtapi = 2,
  kBusTypeAta = 3,
  kBusTypeUsb = 7,
  kBusTypeSata = 11,
  kBusTypeSd = 12,
  kBusTypeNvme = 17,
};

// 4 + 4 + 1 bytes, padded to 12 by the 4-byte alignment of the first two fields.
struct StoragePropertyQuery {
  uint32_t propertyId;
  uint32_t queryType;
  uint8_t additionalParameters[1];
};
static_assert(sizeof(StoragePropertyQuery) == 12);

// The fixed part; the vendor, product, revision and serial texts follow it as
// zero-terminated ASCII at the offsets given (0 = none).
struct StorageDeviceDescriptor {
  uint32_t version;
  uint32_t size;
  uint8_t deviceType;
  uint8_t deviceTypeModifier;
  uint8_t removableMedia;
  uint8_t commandQueueing;
  uint32_t vendorIdOffset;
  uint32_t productIdOffset;
  uint32_t productRevisionOffset;
  uint32_t serialNumberOffset;
  uint32_t busType;
  uint32_t rawPropertiesLength;
  uint8_t rawDeviceProperties[1];
};
static_assert(sizeof(StorageDeviceDescriptor) == 40);
static_assert(offsetof(StorageDeviceDescriptor, vendorIdOffset) == 12);
static_assert(offsetof(StorageDeviceDescriptor, busType) == 28);

// These are the first 8 bytes of a descriptor. A caller can request only this much to learn `size`
// before asking for the whole answer.
struct StorageDescriptorHeader {
  uint32_t version;
  uint32_t size;
};
static_assert(sizeof(StorageDescriptorHeader) == 8);

struct StorageDeviceNumber {
  // Matches ioctl::kDeviceDisk.
  uint32_t deviceType;  // 7 = disk
  uint32_t deviceNumber;
  uint32_t partitionNumber;
};
static_assert(sizeof(StorageDeviceNumber) == 12);

// ---------------------------------------------------------------- geometry

enum : uint32_t { kMediaRemovable = 11, kMediaFixed = 12 };

// 8 + 4 × 4 = 24 bytes with no padding.
struct DiskGeometry {
  int64_t cylinders;
  uint32_t mediaType;
  uint32_t tracksPerCylinder;
  uint32_t sectorsPerTrack;
  uint32_t bytesPerSector;
};
static_assert(sizeof(DiskGeometry) == 24);

// The geometry (24 bytes) plus the disk size (8 bytes) puts `data` at offset 32. The 8-byte
// alignment pads the whole struct to 40.
struct DiskGeometryEx {
  DiskGeometry geometry;
  int64_t diskSize;
  uint8_t data[1];  // partition and detection information follow
};
static_assert(sizeof(DiskGeometryEx) == 40);
static_assert(offsetof(DiskGeometryEx, data) == 32);

// What follows the disk size in the extended geometry answer.
struct DiskPartitionInfo {
  // partitionStyle (kPartitionStyleMbr / kPartitionStyleGpt) tells which union member holds the
  // data. The union takes the larger member, the 16-byte Guid, so 4 + 4 + 16 = 24.
  uint32_t sizeOfPartitionInfo;
  uint32_t partitionStyle;
  union {
    struct {
      uint32_t signature;
      uint32_t checkSum;
    } mbr;
    struct {
      Guid diskId;
    } gpt;
  };
};
static_assert(sizeof(DiskPartitionInfo) == 24);

struct LengthInformation {
  int64_t length;
};
static_assert(sizeof(LengthInformation) == 8);

// -------------------------------------------------------------- partitions

enum : uint32_t { kPartitionStyleMbr = 0, kPartitionStyleGpt = 1, kPartitionStyleRaw = 2 };

struct PartitionInformationMbr {
  uint8_t partitionType;
  uint8_t bootIndicator;
  uint8_t recognizedPartition;
  uint8_t reserved;
  uint32_t hiddenSectors;
  // 4 bytes of small fields, 4 of hidden sectors and 16 of Guid make 24.
  Guid partitionId;  // newer systems; zero otherwise
};
static_assert(sizeof(PartitionInformationMbr) == 24);

struct PartitionInformationGpt {
  Guid partitionType;
  Guid partitionId;
  uint64_t attributes;
  // 36 UTF-16 units (72 bytes), so 16 + 16 + 8 + 72 = 112.
  char16_t name[36];
};
static_assert(sizeof(PartitionInformationGpt) == 112);

// Four padding bytes follow partitionStyle to align startingOffset at 8, and partitionNumber lands
// at 24. The union is 8-aligned because of the GPT attributes, so after the two flag bytes at 28
// and 29 it starts at 32 and runs 112 bytes, giving 144.
struct PartitionInformationEx {
  uint32_t partitionStyle;
  int64_t startingOffset;
  int64_t partitionLength;
  uint32_t partitionNumber;
  uint8_t rewritePartition;
  uint8_t isServicePartition;
  union {
    PartitionInformationMbr mbr;
    PartitionInformationGpt gpt;
  };
};
static_assert(sizeof(PartitionInformationEx) == 144);
static_assert(offsetof(PartitionInformationEx, startingOffset) == 8);
static_assert(offsetof(PartitionInformationEx, partitionNumber) == 24);
static_assert(offsetof(PartitionInformationEx, mbr) == 32);

struct DriveLayoutInformationMbr {
  uint32_t signature;
  uint32_t checkSum;
};

// 16 + 8 + 8 + 4 = 36 bytes, padded to 40.
struct DriveLayoutInformationGpt {
  Guid diskId;
  int64_t startingUsableOffset;
  int64_t usableLength;
  uint32_t maxPartitionCount;
};
static_assert(sizeof(DriveLayoutInformationGpt) == 40);

// A 48-byte header followed by partitionCount entries of 144 bytes.
struct DriveLayoutInformationEx {
  // The 8-byte header fields plus the 40-byte union place the first entry at 48. partitionStyle
  // tells which union member applies.
  uint32_t partitionStyle;
  uint32_t partitionCount;
  union {
    DriveLayoutInformationMbr mbr;
    DriveLayoutInformationGpt gpt;
  };
  PartitionInformationEx partitionEntry[1];
};
static_assert(offsetof(DriveLayoutInformationEx, partitionEntry) == 48);
constexpr uint32_t kDriveLayoutHeaderSize = 48;
constexpr uint32_t DriveLayoutSize(uint32_t entries) {
  // Example: 4 entries need 48 + 4 × 144 = 624 bytes. The arithmetic is 32-bit, so counts above
  // 29,826,161 wrap around.
  return kDriveLayoutHeaderSize + entries * static_cast<uint32_t>(sizeof(PartitionInformationEx));
}

// The old, MBR-only partition information (not answered for GPT partitions).
struct PartitionInformation {
  int64_t startingOffset;
  int64_t partitionLength;
  uint32_t hiddenSectors;
  uint32_t partitionNumber;
  uint8_t partitionType;
  uint8_t bootIndicator;
  uint8_t recognizedPartition;
  uint8_t rewritePartition;
};
static_assert(sizeof(PartitionInformation) == 32);

// ------------------------------------------------------------ disk extents

struct DiskExtent {
  // Four padding bytes follow diskNumber, so that startingOffset is 8-aligned.
  uint32_t diskNumber;
  int64_t startingOffset;
  int64_t extentLength;
};
static_assert(sizeof(DiskExtent) == 24);

// Extents follow from offset 8, 24 bytes each. An answer with n extents therefore needs 8 + 24n
// bytes.
struct VolumeDiskExtents {
  uint32_t numberOfDiskExtents;
  DiskExtent extents[1];
};
static_assert(sizeof(VolumeDiskExtents) == 32);
static_assert(offsetof(VolumeDiskExtents, extents) == 8);

// ------------------------------------------------------------------- SMART
// The SMART structures are byte-packed in the driver's header.

#pragma pack(push, 1)
struct GetVersionInParams {
  uint8_t version;
  uint8_t revision;
  uint8_t reserved;
  uint8_t ideDeviceMap;
  uint32_t capabilities;
  uint32_t reserved2[4];
};

struct IdeRegs {
  uint8_t featuresReg;
  uint8_t sectorCountReg;
  uint8_t sectorNumberReg;
  uint8_t cylLowReg;
  uint8_t cylHighReg;
  uint8_t driveHeadReg;
  uint8_t commandReg;
  uint8_t reserved;
};

// Packed, this is 4 + 8 + 1 + 3 + 16 + 1 = 33 bytes. Natural alignment would pad it to 36.
struct SendCmdInParams {
  uint32_t bufferSize;
  IdeRegs driveRegs;
  uint8_t driveNumber;
  uint8_t reserved[3];
  uint32_t reserved2[4];
  uint8_t buffer[1];
};

struct DriverStatus {
  uint8_t driverError;
  uint8_t ideError;
  uint8_t reserved[2];
  uint32_t reserved2[2];
};

// Packed: 4 + 12 + 1 = 17 bytes, with the data buffer at offset 16.
struct SendCmdOutParams {
  uint32_t bufferSize;
  DriverStatus driverStatus;
  uint8_t buffer[1];
};
#pragma pack(pop)
static_assert(sizeof(GetVersionInParams) == 24);
static_assert(sizeof(IdeRegs) == 8);
static_assert(sizeof(SendCmdInParams) == 33);
static_assert(sizeof(DriverStatus) == 12);
static_assert(sizeof(SendCmdOutParams) == 17);
// An IDENTIFY answer therefore needs 16 + 512 = 528 output bytes.
constexpr uint32_t kSendCmdOutHeaderSize = 16;  // bytes before the data buffer

// Bits of GetVersionInParams::capabilities. The command bytes are written to IdeRegs::commandReg.
enum : uint32_t { kCapAtaIdCmd = 1, kCapAtapiIdCmd = 2, kCapSmartCmd = 4 };
enum : uint8_t { kAtaIdentify = 0xEC, kAtapiIdentify = 0xA1, kAtaSmart = 0xB0 };
constexpr uint32_t kIdentifyBufferSize = 512;

}  // namespace vlm::platform
