// Boot configuration data (BCD) stores of the simulated PC. A store is a
// registry hive laid out as the system keeps it:
//
//   Description\KeyName                         REG_SZ "BCD00000000"
//   Objects\{id}\Description\Type               REG_DWORD object type
//   Objects\{id}\Elements\<TTTTTTTT>\Element    the element's data
//
// Element data by format (the fourth hex digit of the element type):
// strings REG_SZ, objects REG_SZ "{guid}", object lists REG_MULTI_SZ,
// integers REG_BINARY of 8 bytes, booleans REG_BINARY of 1 byte, integer
// lists REG_BINARY of 8 bytes each, devices REG_BINARY in the boot
// library's device layout (EncodeDevice below).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry_hive.h"

namespace vlm::sim::bcd {

// --- object types ----------------------------------------------------------
constexpr uint32_t kFwBootMgr = 0x10100001;
constexpr uint32_t kBootMgr = 0x10100002;
constexpr uint32_t kOsLoader = 0x10200003;
constexpr uint32_t kResume = 0x10200004;
constexpr uint32_t kMemDiag = 0x10200005;
constexpr uint32_t kNtldr = 0x10300006;
constexpr uint32_t kBootSector = 0x10400008;
constexpr uint32_t kStartup = 0x10400009;
constexpr uint32_t kInheritLibrary = 0x20100000;  // inherited by any object
constexpr uint32_t kInheritOsLoader = 0x20200003;
constexpr uint32_t kInheritResume = 0x20200004;
constexpr uint32_t kInheritDevice = 0x20300000;
constexpr uint32_t kDeviceOptions = 0x30000000;

// The heading /enum prints over an object ("Windows Boot Loader").
std::string ObjectHeading(uint32_t type, std::string_view id);

// --- identifiers -------------------------------------------------------------
constexpr const char* kBootMgrId = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr const char* kGlobalSettingsId = "{7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}";
constexpr const char* kBootLoaderSettingsId = "{6efb52bf-1766-41db-a6b3-0ee5eff72bd7}";
constexpr const char* kRamdiskOptionsId = "{ae5534e0-a924-466c-b836-758539a3ee3a}";

struct WellKnownObject {
  const char* alias;  // "{bootmgr}"
  const char* id;     // lower-case braced GUID
  uint32_t type;      // the type /create gives it
  const char* heading;
};
const std::vector<WellKnownObject>& WellKnownObjects();
// By alias ("{bootmgr}") or identifier, without regard to case.
const WellKnownObject* FindWellKnown(std::string_view aliasOrId);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in either case.
bool IsGuidText(std::string_view text);
std::string LowerGuid(std::string_view text);
std::string NewGuid();  // random (version 4), lower case, braced

// --- elements ----------------------------------------------------------------
enum class Format { Device = 1, String = 2, Object = 3, ObjectList = 4, Integer = 5, Boolean = 6, IntegerList = 7 };
inline Format FormatOf(uint32_t elementType) { return static_cast<Format>((elementType >> 24) & 0xF); }

// The element type a name stands for on an object of `objectType`
// ("custom:26000054" names any type); nullopt when the name is unknown or
// the element does not apply to such an object.
std::optional<uint32_t> ElementByName(std::string_view name, uint32_t objectType);
// The name /enum prints ("custom:XXXXXXXX" for a type without a name).
std::string ElementName(uint32_t elementType, uint32_t objectType);
// Integers with named values ("OptIn", "ForceEnable", "Legacy", "1024x768").
std::optional<uint64_t> IntegerByName(uint32_t elementType, uint32_t objectType, std::string_view text);
std::optional<std::string> IntegerName(uint32_t elementType, uint32_t objectType, uint64_t value);

platform::RegValue StringValue(std::string_view utf8);
platform::RegValue IntegerValue(uint64_t value);
platform::RegValue BooleanValue(bool value);
platform::RegValue ObjectValue(std::string_view id);
platform::RegValue ObjectListValue(const std::vector<std::string>& ids);
platform::RegValue IntegerListValue(const std::vector<uint64_t>& values);
std::optional<uint64_t> AsInteger(const platform::RegValue& v);
std::optional<bool> AsBoolean(const platform::RegValue& v);
std::optional<std::vector<uint64_t>> AsIntegerList(const platform::RegValue& v);

// --- devices -----------------------------------------------------------------
// A partition as the boot library names it: by disk signature and offset on
// an MBR disk, by disk and partition GUID on a GPT disk.
struct PartitionRef {
  bool gpt = false;
  uint32_t mbrSignature = 0;
  uint64_t offset = 0;        // bytes
  std::string diskGuid;       // braced, upper case as the partition table gives it
  std::string partitionGuid;
  bool operator==(const PartitionRef&) const = default;
};

struct Device {
  enum class Kind { Boot, Partition, Locate, Ramdisk, Unknown };
  Kind kind = Kind::Unknown;
  PartitionRef partition;         // Partition, and the ramdisk's parent when parent is Partition
  Kind parent = Kind::Boot;       // Ramdisk: where the image lies (Boot, Partition or Locate)
  std::string path;               // Ramdisk: the image; Locate: the file looked for (may be empty)
  std::string options;            // Ramdisk: braced identifier of its options object
};

std::vector<uint8_t> EncodeDevice(const Device& device);
// Kind::Unknown for bytes this layout does not describe.
Device DecodeDevice(const std::vector<uint8_t>& bytes);

// The device a bcdedit device text names on this machine: "boot",
// "partition=E:", "partition=\Device\HarddiskVolume3", "locate",
// "locate=\path", "ramdisk=[boot]\x.wim,{options}", "ramdisk=[E:]\x.wim,{id}".
// False with a reason when the text or the drive is not usable.
bool ParseDevice(const Machine& machine, std::string_view text, Device& out, std::string& error);
// The text /enum prints for a device; with `verbose` false, well-known
// options identifiers are shown by their aliases.
std::string DeviceText(const Machine& machine, const Device& device, bool verbose);
// "E:" when a letter names the partition, else "\Device\HarddiskVolumeN";
// empty when no present disk holds it.
std::string PartitionName(const Machine& machine, const PartitionRef& partition);
// The partition behind a drive letter; false when the drive is not a
// partition of a disk with a partition table.
bool PartitionOfDrive(const Machine& machine, char letter, PartitionRef& out);

// --- stores ------------------------------------------------------------------
class Store {
 public:
  // nullptr with `error` when the file cannot be opened as a hive or has no
  // Objects key.
  static std::unique_ptr<Store> Open(const std::filesystem::path& file, bool writable, std::string& error);
  // Writes a new store without objects (replacing `file`); false with `error`.
  static bool CreateEmpty(const std::filesystem::path& file, std::string& error);

  // Stored identifiers (key names under Objects).
  std::vector<std::string> Objects() const;
  // The stored spelling of `id` (any case); nullopt when absent.
  std::optional<std::string> Find(std::string_view id) const;
  std::optional<uint32_t> Type(std::string_view id) const;
  // False when the object exists already or the hive refuses.
  bool Create(std::string_view id, uint32_t type);
  bool Delete(std::string_view id);

  std::vector<uint32_t> Elements(std::string_view id) const;  // ascending
  std::optional<platform::RegValue> Element(std::string_view id, uint32_t type) const;
  bool SetElement(std::string_view id, uint32_t type, const platform::RegValue& value);
  // False when the element is not there.
  bool DeleteElement(std::string_view id, uint32_t type);

  std::optional<std::string> String(std::string_view id, uint32_t type) const;
  std::optional<std::vector<std::string>> ObjectList(std::string_view id, uint32_t type) const;
  std::optional<Device> DeviceOf(std::string_view id, uint32_t type) const;

  bool Commit(std::string& error);
  const std::filesystem::path& File() const { return hive_->File(); }

 private:
  explicit Store(std::unique_ptr<HiveFile> hive) : hive_(std::move(hive)) {}
  hive_node_h ObjectNode(std::string_view id) const;
  hive_node_h ElementNode(std::string_view id, uint32_t type) const;
  std::unique_ptr<HiveFile> hive_;
};

// Element types the boot manager and loaders use most.
namespace el {
constexpr uint32_t kDevice = 0x11000001;
constexpr uint32_t kPath = 0x12000002;
constexpr uint32_t kDescription = 0x12000004;
constexpr uint32_t kLocale = 0x12000005;
constexpr uint32_t kInherit = 0x14000006;
constexpr uint32_t kDisplayOrder = 0x24000001;
constexpr uint32_t kDefault = 0x23000003;
constexpr uint32_t kTimeout = 0x25000004;
constexpr uint32_t kToolsDisplayOrder = 0x24000010;
constexpr uint32_t kOsDevice = 0x21000001;
constexpr uint32_t kSystemRoot = 0x22000002;
constexpr uint32_t kNx = 0x25000020;
constexpr uint32_t kBootMenuPolicy = 0x250000C2;
}  // namespace el

// --- the machine's own store ---------------------------------------------------
// Writes the system store of a fresh Windows 6+ machine (not PE): on UEFI
// \EFI\Microsoft\Boot\BCD of the EFI system partition, on BIOS \Boot\BCD of
// the active partition; a boot manager and a loader for the system drive.
// Returns the host file, nullopt when the machine has no BCD store (Windows
// XP, PE) or no such partition. Throws MachineError when it cannot be written.
std::optional<std::filesystem::path> WriteDefaultSystemStore(const Machine& machine);

// The identifier of the running system's loader ({current}): the loader in
// the system store whose osdevice is the system drive; nullopt in PE or
// without a system store.
std::optional<std::string> CurrentLoaderId(const Machine& machine);

}  // namespace vlm::sim::bcd
