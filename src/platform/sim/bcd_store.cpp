/*
 * Emulates a BCD boot configuration store kept in a registry hive. Name tables translate element
 * names, element types and symbolic integer values according to the scope of an object's type, and
 * small helpers turn element contents into registry values and back. Device elements are packed
 * into binary descriptors and decoded again; partitions become GPT or MBR references, which are
 * turned back into drive letters or volume names by searching the machine's disk tables. Store
 * wraps a HiveFile laid out as Objects\<id>\Description (Type) and Objects\<id>\Elements\<8-hex
 * type>\Element, and its edits reach the file only through Commit. WriteDefaultSystemStore builds
 * a fresh store for the machine's Windows install on the boot partition, and CurrentLoaderId reads
 * the system store back to find the loader entry that boots the system drive.
 */
#include "platform/sim/bcd_store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/sim/disk_layout.h"
#include "platform/sim/regf_writer.h"
#include "platform/sim/registry_mounts.h"
#include "platform/winpath.h"

namespace vlm::sim::bcd {

namespace {

namespace wp = platform::winpath;
using platform::RegValue;

// --- identifiers ---------------------------------------------------------------

const std::vector<WellKnownObject> kWellKnown = {
    {"{fwbootmgr}", "{a5a30fa2-3d06-4e9f-b5f4-a01df9d1fcba}", kFwBootMgr, "Firmware Boot Manager"},
    {"{bootmgr}", kBootMgrId, kBootMgr, "Windows Boot Manager"},
    {"{memdiag}", "{b2721d73-1db4-4c62-bf78-c548a880142d}", kMemDiag, "Windows Memory Tester"},
    {"{ntldr}", "{466f5a88-0af2-4f76-9038-095b170dc21c}", kNtldr, "Windows Legacy OS Loader"},
    {"{ramdiskoptions}", kRamdiskOptionsId, kDeviceOptions, "Device options"},
    {"{globalsettings}", kGlobalSettingsId, kInheritLibrary, "Global Settings"},
    {"{bootloadersettings}", kBootLoaderSettingsId, kInheritOsLoader, "Boot Loader Settings"},
    {"{resumeloadersettings}", "{1afa9c49-16ab-4a5c-901b-212802da9460}", kInheritResume, "Resume Loader Settings"},
    {"{hypervisorsettings}", "{7ff607e0-4395-11db-b0de-0800200c9a66}", kInheritOsLoader, "Hypervisor Settings"},
    {"{dbgsettings}", "{4636856e-540f-4170-a130-a84776f4c654}", kInheritLibrary, "Debugger Settings"},
    {"{emssettings}", "{0ce4991b-e6b3-4b16-b23c-5e0d9250e5d9}", kInheritLibrary, "EMS Settings"},
    {"{badmemory}", "{5189b25c-5558-4bf2-bca4-289b11bd29e2}", kInheritLibrary, "RAM Defects"},
    {"{kerneldbgsettings}", "{313e8eed-7098-4586-a9bf-309c61f8d449}", kInheritOsLoader, "Kernel Debugger Settings"},
};

// --- element names ---------------------------------------------------------------

// Which objects an element applies to: library elements to every object,
// application elements to one kind of application (and the inherit objects
// made for it), device elements to device objects.
enum class Scope { Library, BootMgr, OsLoader, Resume, MemDiag, Device };

// One row of the name table. The same name or type can appear in several rows with different
// scopes, and lookups pick the first row whose scope Applies to the object's type.
struct ElementDef {
  const char* name;
  uint32_t type;
  Scope scope;
};

// Row order matters because ElementByName and ElementName return the first applicable row. Library
// rows have types starting 0x1, application rows 0x2 and device rows 0x3. Types such as 0x21000001
// are reused by OsLoader and Resume rows (osdevice, filedevice) and are told apart only by the
// object's scope.
const std::vector<ElementDef> kElements = {
    // library
    {"device", 0x11000001, Scope::Library},
    {"path", 0x12000002, Scope::Library},
    {"description", 0x12000004, Scope::Library},
    {"locale", 0x12000005, Scope::Library},
    {"inherit", 0x14000006, Scope::Library},
    {"truncatememory", 0x15000007, Scope::Library},
    {"recoverysequence", 0x14000008, Scope::Library},
    {"recoveryenabled", 0x16000009, Scope::Library},
    {"badmemorylist", 0x1700000A, Scope::Library},
    {"badmemoryaccess", 0x1600000B, Scope::Library},
    {"firstmegabytepolicy", 0x1500000C, Scope::Library},
    {"relocatephysical", 0x1500000D, Scope::Library},
    {"avoidlowmemory", 0x1500000E, Scope::Library},
    {"traditionalkesg", 0x1600000F, Scope::Library},
    {"bootdebug", 0x16000010, Scope::Library},
    {"debugtype", 0x15000011, Scope::Library},
    {"debugaddress", 0x15000012, Scope::Library},
    {"debugport", 0x15000013, Scope::Library},
    {"baudrate", 0x15000014, Scope::Library},
    {"channel", 0x15000015, Scope::Library},
    {"targetname", 0x12000016, Scope::Library},
    {"noumex", 0x16000017, Scope::Library},
    {"debugstart", 0x15000018, Scope::Library},
    {"busparams", 0x12000019, Scope::Library},
    {"hostip", 0x1500001A, Scope::Library},
    {"port", 0x1500001B, Scope::Library},
    {"dhcp", 0x1600001C, Scope::Library},
    {"key", 0x1200001D, Scope::Library},
    {"bootems", 0x16000020, Scope::Library},
    {"emsport", 0x15000022, Scope::Library},
    {"emsbaudrate", 0x15000023, Scope::Library},
    {"loadoptions", 0x12000030, Scope::Library},
    {"attemptnonbcdstart", 0x16000031, Scope::Library},
    {"advancedoptions", 0x16000040, Scope::Library},
    {"optionsedit", 0x16000041, Scope::Library},
    {"keyringaddress", 0x15000042, Scope::Library},
    {"bootstatdevice", 0x11000043, Scope::Library},
    {"bootstatfilepath", 0x12000044, Scope::Library},
    {"preservebootstat", 0x16000045, Scope::Library},
    {"graphicsmodedisabled", 0x16000046, Scope::Library},
    {"configaccesspolicy", 0x15000047, Scope::Library},
    {"nointegritychecks", 0x16000048, Scope::Library},
    {"testsigning", 0x16000049, Scope::Library},
    {"fontpath", 0x1200004A, Scope::Library},
    {"integrityservices", 0x1500004B, Scope::Library},
    {"volumebandid", 0x1500004C, Scope::Library},
    {"extendedinput", 0x16000050, Scope::Library},
    {"initialconsoleinput", 0x15000051, Scope::Library},
    {"graphicsresolution", 0x15000052, Scope::Library},
    {"restartonfailure", 0x16000053, Scope::Library},
    {"highestmode", 0x16000054, Scope::Library},
    {"isolatedcontext", 0x16000060, Scope::Library},
    {"displaymessage", 0x15000065, Scope::Library},
    {"displaymessageoverride", 0x15000066, Scope::Library},
    {"bootuxdisabled", 0x1600006C, Scope::Library},
    {"bootshutdowndisabled", 0x16000074, Scope::Library},
    {"allowedinmemorysettings", 0x17000077, Scope::Library},
    {"forcefipscrypto", 0x1600007B, Scope::Library},
    {"flightsigning", 0x1600007E, Scope::Library},
    // boot manager
    {"displayorder", 0x24000001, Scope::BootMgr},
    {"bootsequence", 0x24000002, Scope::BootMgr},
    {"default", 0x23000003, Scope::BootMgr},
    {"timeout", 0x25000004, Scope::BootMgr},
    {"resume", 0x26000005, Scope::BootMgr},
    {"resumeobject", 0x23000006, Scope::BootMgr},
    {"startupsequence", 0x24000007, Scope::BootMgr},
    {"toolsdisplayorder", 0x24000010, Scope::BootMgr},
    {"displaybootmenu", 0x26000020, Scope::BootMgr},
    {"noerrordisplay", 0x26000021, Scope::BootMgr},
    {"bcddevice", 0x21000022, Scope::BootMgr},
    {"bcdfilepath", 0x22000023, Scope::BootMgr},
    {"processcustomactionsfirst", 0x26000028, Scope::BootMgr},
    {"customactions", 0x27000030, Scope::BootMgr},
    {"persistbootsequence", 0x26000031, Scope::BootMgr},
    {"skipstartupsequence", 0x26000032, Scope::BootMgr},
    // OS loader
    {"osdevice", 0x21000001, Scope::OsLoader},
    {"systemroot", 0x22000002, Scope::OsLoader},
    {"resumeobject", 0x23000003, Scope::OsLoader},
    {"stampdisks", 0x26000004, Scope::OsLoader},
    {"detecthal", 0x26000010, Scope::OsLoader},
    {"kernel", 0x22000011, Scope::OsLoader},
    {"hal", 0x22000012, Scope::OsLoader},
    {"dbgtransport", 0x22000013, Scope::OsLoader},
    {"nx", 0x25000020, Scope::OsLoader},
    {"pae", 0x25000021, Scope::OsLoader},
    {"winpe", 0x26000022, Scope::OsLoader},
    {"nocrashautoreboot", 0x26000024, Scope::OsLoader},
    {"lastknowngood", 0x26000025, Scope::OsLoader},
    {"oslnointegritychecks", 0x26000026, Scope::OsLoader},
    {"osltestsigning", 0x26000027, Scope::OsLoader},
    {"nolowmem", 0x26000030, Scope::OsLoader},
    {"removememory", 0x25000031, Scope::OsLoader},
    {"increaseuserva", 0x25000032, Scope::OsLoader},
    {"perfmem", 0x25000033, Scope::OsLoader},
    {"vga", 0x26000040, Scope::OsLoader},
    {"quietboot", 0x26000041, Scope::OsLoader},
    {"novesa", 0x26000042, Scope::OsLoader},
    {"novga", 0x26000043, Scope::OsLoader},
    {"clustermodeaddressing", 0x25000050, Scope::OsLoader},
    {"usephysicaldestination", 0x26000051, Scope::OsLoader},
    {"restrictapiccluster", 0x25000052, Scope::OsLoader},
    {"evstore", 0x22000053, Scope::OsLoader},
    {"uselegacyapicmode", 0x26000054, Scope::OsLoader},
    {"x2apicpolicy", 0x25000055, Scope::OsLoader},
    {"onecpu", 0x26000060, Scope::OsLoader},
    {"numproc", 0x25000061, Scope::OsLoader},
    {"maxproc", 0x26000062, Scope::OsLoader},
    {"configflags", 0x25000063, Scope::OsLoader},
    {"maxgroup", 0x26000064, Scope::OsLoader},
    {"groupaware", 0x26000065, Scope::OsLoader},
    {"groupsize", 0x25000066, Scope::OsLoader},
    {"usefirmwarepcisettings", 0x26000070, Scope::OsLoader},
    {"msi", 0x25000071, Scope::OsLoader},
    {"pciexpress", 0x25000072, Scope::OsLoader},
    {"safeboot", 0x25000080, Scope::OsLoader},
    {"safebootalternateshell", 0x26000081, Scope::OsLoader},
    {"bootlog", 0x26000090, Scope::OsLoader},
    {"sos", 0x26000091, Scope::OsLoader},
    {"debug", 0x260000A0, Scope::OsLoader},
    {"halbreakpoint", 0x260000A1, Scope::OsLoader},
    {"useplatformclock", 0x260000A2, Scope::OsLoader},
    {"forcelegacyplatform", 0x260000A3, Scope::OsLoader},
    {"useplatformtick", 0x260000A4, Scope::OsLoader},
    {"disabledynamictick", 0x260000A5, Scope::OsLoader},
    {"tscsyncpolicy", 0x250000A6, Scope::OsLoader},
    {"ems", 0x260000B0, Scope::OsLoader},
    {"forcefailure", 0x250000C0, Scope::OsLoader},
    {"driverloadfailurepolicy", 0x250000C1, Scope::OsLoader},
    {"bootmenupolicy", 0x250000C2, Scope::OsLoader},
    {"onetimeadvancedoptions", 0x260000C3, Scope::OsLoader},
    {"onetimeoptionsedit", 0x260000C4, Scope::OsLoader},
    {"bootstatuspolicy", 0x250000E0, Scope::OsLoader},
    {"disableelamdrivers", 0x260000E1, Scope::OsLoader},
    {"hypervisorlaunchtype", 0x250000F0, Scope::OsLoader},
    {"hypervisorpath", 0x220000F1, Scope::OsLoader},
    {"hypervisordebug", 0x260000F2, Scope::OsLoader},
    {"hypervisordebugtype", 0x250000F3, Scope::OsLoader},
    {"hypervisordebugport", 0x250000F4, Scope::OsLoader},
    {"hypervisorbaudrate", 0x250000F5, Scope::OsLoader},
    {"hypervisorchannel", 0x250000F6, Scope::OsLoader},
    {"bootux", 0x250000F7, Scope::OsLoader},
    {"hypervisordisableslat", 0x260000F8, Scope::OsLoader},
    {"hypervisorbusparams", 0x220000F9, Scope::OsLoader},
    {"hypervisornumproc", 0x250000FA, Scope::OsLoader},
    {"hypervisorrootprocpernode", 0x250000FB, Scope::OsLoader},
    {"hypervisoruselargevtlb", 0x260000FC, Scope::OsLoader},
    {"hypervisorhostip", 0x250000FD, Scope::OsLoader},
    {"hypervisorhostport", 0x250000FE, Scope::OsLoader},
    {"hypervisordebugpages", 0x250000FF, Scope::OsLoader},
    {"tpmbootentropy", 0x25000100, Scope::OsLoader},
    {"hypervisorusekey", 0x22000110, Scope::OsLoader},
    {"hypervisorproductskutype", 0x22000112, Scope::OsLoader},
    {"hypervisorrootproc", 0x25000113, Scope::OsLoader},
    {"hypervisordhcp", 0x26000114, Scope::OsLoader},
    {"hypervisoriommupolicy", 0x25000115, Scope::OsLoader},
    {"hypervisorusevapic", 0x26000116, Scope::OsLoader},
    {"hypervisorloadoptions", 0x22000117, Scope::OsLoader},
    {"hypervisorschedulertype", 0x2500011A, Scope::OsLoader},
    {"kerneldebugtype", 0x2500012C, Scope::OsLoader},
    {"vsmlaunchtype", 0x25000142, Scope::OsLoader},
    // resume
    {"filedevice", 0x21000001, Scope::Resume},
    {"filepath", 0x22000002, Scope::Resume},
    {"customsettings", 0x26000003, Scope::Resume},
    {"associatedosdevice", 0x21000005, Scope::Resume},
    {"debugoptionenabled", 0x26000006, Scope::Resume},
    {"bootux", 0x25000007, Scope::Resume},
    {"bootmenupolicy", 0x25000008, Scope::Resume},
    // memory tester
    {"passcount", 0x25000001, Scope::MemDiag},
    {"testmix", 0x25000002, Scope::MemDiag},
    // device options
    {"ramdiskimageoffset", 0x35000001, Scope::Device},
    {"ramdisktftpclientport", 0x35000002, Scope::Device},
    {"ramdisksdidevice", 0x31000003, Scope::Device},
    {"ramdisksdipath", 0x32000004, Scope::Device},
    {"ramdiskimagelength", 0x35000005, Scope::Device},
    {"exportascd", 0x36000006, Scope::Device},
    {"ramdisktftpblocksize", 0x35000007, Scope::Device},
    {"ramdisktftpwindowsize", 0x35000008, Scope::Device},
    {"ramdiskmcenabled", 0x36000009, Scope::Device},
    {"ramdiskmctftpfallback", 0x3600000A, Scope::Device},
    {"ramdisktftpvarwindow", 0x3600000B, Scope::Device},
    {"vhdramdiskboot", 0x3600000C, Scope::Device},
};

// Longer names callers use for some elements.
const std::vector<std::pair<const char*, const char*>> kSynonyms = {
    {"graphicsforcehighestmode", "highestmode"},
};

// A symbolic spelling and the integer stored for it.
struct NamedValue {
  const char* name;
  uint64_t value;
};
// Names for one integer element, valid only on objects its scope Applies to; the same number, such
// as 0 or 1, has a different spelling for each element.
struct IntegerNames {
  uint32_t type;
  Scope scope;
  std::vector<NamedValue> values;
};

// Searched by type plus scope, in both directions, by IntegerByName and IntegerName; an element
// missing here only takes plain numbers. Example: "AlwaysOff" for 0x25000020 on an OS loader
// object gives 2.
const std::vector<IntegerNames> kIntegerNames = {
    {0x25000020, Scope::OsLoader, {{"OptIn", 0}, {"OptOut", 1}, {"AlwaysOff", 2}, {"AlwaysOn", 3}}},
    {0x25000021, Scope::OsLoader, {{"Default", 0}, {"ForceEnable", 1}, {"ForceDisable", 2}}},
    {0x250000C2, Scope::OsLoader, {{"Legacy", 0}, {"Standard", 1}}},
    {0x25000008, Scope::Resume, {{"Legacy", 0}, {"Standard", 1}}},
    {0x15000052, Scope::Library, {{"1024x768", 0}, {"800x600", 1}, {"1024x600", 2}}},
    {0x250000F0, Scope::OsLoader, {{"Off", 0}, {"Auto", 1}}},
    {0x250000E0,
     Scope::OsLoader,
     {{"DisplayAllFailures", 0},
      {"IgnoreAllFailures", 1},
      {"IgnoreShutdownFailures", 2},
      {"IgnoreBootFailures", 3},
      {"IgnoreCheckpointFailures", 4},
      {"DisplayShutdownFailures", 5},
      {"DisplayBootFailures", 6},
      {"DisplayCheckpointFailures", 7}}},
    {0x25000080, Scope::OsLoader, {{"Minimal", 0}, {"Network", 1}, {"DsRepair", 2}}},
    {0x15000011, Scope::Library, {{"Serial", 0}, {"1394", 1}, {"USB", 2}, {"Net", 3}}},
    {0x1500000C, Scope::Library, {{"UseNone", 0}, {"UseAll", 1}, {"UsePrivate", 2}}},
    {0x15000047, Scope::Library, {{"Default", 0}, {"DisallowMmConfig", 1}}},
    {0x250000C1, Scope::OsLoader, {{"Fatal", 0}, {"UseErrorControl", 1}}},
    {0x25000100, Scope::OsLoader, {{"Default", 0}, {"ForceDisable", 1}, {"ForceEnable", 2}}},
    {0x25000055, Scope::OsLoader, {{"Default", 0}, {"Disable", 1}, {"Enable", 2}}},
    {0x25000071, Scope::OsLoader, {{"Default", 0}, {"ForceDisable", 1}}},
    {0x25000072, Scope::OsLoader, {{"Default", 0}, {"ForceDisable", 1}}},
};

// The application scope of an object type, nullopt for objects that only
// take library (or device) elements.
std::optional<Scope> AppScope(uint32_t appType) {
  // Keyed by the low 20 bits of the object type, which Applies extracts; application codes 1 and 2
  // both take boot manager elements.
  switch (appType) {
    case 1:
    case 2:
      return Scope::BootMgr;
    case 3:
      return Scope::OsLoader;
    case 4:
      return Scope::Resume;
    case 5:
      return Scope::MemDiag;
    default:
      return std::nullopt;
  }
}

// Bits 28-31 of the object type are its kind, bits 20-23 a subtype and bits 0-19 an application
// code. Device elements fit kind 3, and kind-2 objects with subtype 3. Application elements fit
// kind-1 objects, and kind-2 objects with subtype 2, whose code maps to the same scope. Example:
// 0x20200003 has kind 2, subtype 2 and code 3, so OsLoader elements apply to it.
bool Applies(Scope scope, uint32_t objectType) {
  if (scope == Scope::Library) return true;
  const uint32_t kind = objectType >> 28;
  if (scope == Scope::Device)
    return kind == 3 || (kind == 2 && ((objectType >> 20) & 0xF) == 3);
  std::optional<Scope> app;
  if (kind == 1) app = AppScope(objectType & 0xFFFFF);
  if (kind == 2 && ((objectType >> 20) & 0xF) == 2) app = AppScope(objectType & 0xFFFFF);
  return app && *app == scope;
}

// --- little-endian helpers -----------------------------------------------------

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // Little-endian: byte i holds bits 8i to 8i+7, so 0x11223344 is written as 44 33 22 11. The
  // caller must size b to hold at+4 bytes, since nothing is bounds-checked.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  // Inverse of Put32; b must hold at least at+4 bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}
uint64_t Get64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// Returns -1 for non-hex characters. PutGuid uses that to drop braces and dashes, and IsGuidText
// uses it to reject text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A GUID in the mixed-endian byte order of the GUID structure.
void PutGuid(std::vector<uint8_t>& b, size_t at, std::string_view text) {
  // Only hex digits survive, so braces, dashes and any other separators are ignored. Text that
  // yields anything other than 32 digits writes nothing and leaves the buffer's bytes as they
  // were.
  std::string hex;
  for (char c : text)
    if (HexDigit(c) >= 0) hex += c;
  if (hex.size() != 32) return;
  uint8_t raw[16];
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<uint8_t>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
  // The first three groups are byte-reversed and the last eight bytes stay in order. Example:
  // "{00112233-4455-6677-8899-aabbccddeeff}" is written as 33 22 11 00 55 44 77 66 88 99 aa bb cc
  // dd ee ff.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) b[at + i] = raw[order[i]];
}

std::string GetGuid(const std::vector<uint8_t>& b, size_t at) {
  // Undoes PutGuid's byte order. The result is always lowercase with braces, 38 characters, which
  // fits the 40-byte buffer with its terminator.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  char out[40];
  uint8_t raw[16];
  for (int i = 0; i < 16; ++i) raw[order[i]] = b[at + i];
  std::snprintf(out, sizeof out, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", raw[0],
                raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[7], raw[8], raw[9], raw[10], raw[11], raw[12],
                raw[13], raw[14], raw[15]);
  return out;
}

// Tells an absent options identifier (16 zero bytes) from a present one when decoding, and decides
// boolean elements.
bool AllZero(const std::vector<uint8_t>& b, size_t at, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (b[at + i]) return false;
  return true;
}

// --- device layout ---------------------------------------------------------------
// After the 16-byte identifier of the options object, a device descriptor:
// type, flags, size (of the descriptor and what follows), a reserved word
// and the device's data. Partitions: the offset (MBR) or partition GUID
// (GPT) at +0x10, the partition style (1 MBR, 0 GPT) at +0x24 and the disk
// signature or disk GUID at +0x28; a simple descriptor is 0x48 bytes. A
// ramdisk is a block device of kind 3 whose file path (version 1, length,
// path type 5) holds the descriptor of the device with the image and then
// the image's path in UTF-16.
constexpr uint32_t kDevBlockIo = 0, kDevBoot = 5, kDevPartition = 6, kDevLocate = 8;
// kDescriptor is where a descriptor starts, after the 16-byte options identifier. kRamdiskFilePath
// and kRamdiskInner are the offsets of the ramdisk's file-path header and of the nested descriptor
// for the device that holds the image.
constexpr size_t kDescriptor = 0x10, kSimpleSize = 0x48, kRamdiskFilePath = 0x38, kRamdiskInner = 0x44;
// 0x44 + 0x48 = 0x8C, where the UTF-16 bytes of the ramdisk image path begin.
constexpr size_t kRamdiskPath = kRamdiskInner + kSimpleSize;

// Ramdisk, and any other kind not listed, map to the block-I/O type 0; EncodeDevice then marks the
// ramdisk separately.
uint32_t DeviceTypeOf(Device::Kind kind) {
  switch (kind) {
    case Device::Kind::Boot:
      return kDevBoot;
    case Device::Kind::Partition:
      return kDevPartition;
    case Device::Kind::Locate:
      return kDevLocate;
    default:
      return kDevBlockIo;
  }
}

// For non-partition kinds only the type and size are written; the flags at +4 and the reserved
// word keep the zeros of the freshly filled buffer. size covers the descriptor and anything
// appended after it, for example 0x48 plus a locate path.
void PutSimple(std::vector<uint8_t>& b, size_t at, Device::Kind kind, const PartitionRef& p, size_t size) {
  Put32(b, at, DeviceTypeOf(kind));
  Put32(b, at + 8, static_cast<uint32_t>(size));
  if (kind != Device::Kind::Partition) return;
  if (p.gpt) {
    PutGuid(b, at + 0x10, p.partitionGuid);
    // Style 0 marks GPT. GetPartition reads it back with the same rule, so any nonzero style
    // decodes as MBR.
    Put32(b, at + 0x24, 0);
    PutGuid(b, at + 0x28, p.diskGuid);
  } else {
    Put64(b, at + 0x10, p.offset);
    Put32(b, at + 0x24, 1);
    Put32(b, at + 0x28, p.mbrSignature);
  }
}

// Only boot, partition and locate are simple descriptors. Block-I/O (type 0) returns nullopt, so
// DecodeDevice goes on to test for a ramdisk.
std::optional<Device::Kind> SimpleKind(uint32_t type) {
  if (type == kDevBoot) return Device::Kind::Boot;
  if (type == kDevPartition) return Device::Kind::Partition;
  if (type == kDevLocate) return Device::Kind::Locate;
  return std::nullopt;
}

// GUIDs come back uppercase; FindPartition and CurrentLoaderId compare them ignoring case.
PartitionRef GetPartition(const std::vector<uint8_t>& b, size_t at) {
  PartitionRef p;
  p.gpt = Get32(b, at + 0x24) == 0;
  if (p.gpt) {
    p.partitionGuid = wp::ToUpperAscii(GetGuid(b, at + 0x10));
    p.diskGuid = wp::ToUpperAscii(GetGuid(b, at + 0x28));
  } else {
    p.offset = Get64(b, at + 0x10);
    p.mbrSignature = Get32(b, at + 0x28);
  }
  return p;
}

std::vector<uint8_t> Utf16z(std::string_view utf8) { return RegValue::String(utf8).bytes; }

// Decodes everything from at to the end of the buffer as a string value; anything the conversion
// rejects becomes the empty string.
std::string FromUtf16z(const std::vector<uint8_t>& b, size_t at) {
  RegValue v;
  v.type = platform::kRegSz;
  v.bytes.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
  return v.AsString().value_or("");
}

// --- machine look-ups -----------------------------------------------------------

struct Located {
  // Stays -1 until FindPartition fills it with the number of the disk holding entry.
  int disk = -1;
  PartitionEntry entry;
};

// Disks are scanned in the machine's order, absent disks are skipped, and the first match wins. A
// GPT reference needs both the disk GUID and the partition GUID to match. An MBR reference needs
// the disk signature and the start offset to match, and an extended container never matches.
std::optional<Located> FindPartition(const Machine& machine, const PartitionRef& ref) {
  for (const auto& d : machine.Disks()) {
    if (!d.present) continue;
    PartitionTable t = DiskTable(machine, d);
    if (ref.gpt) {
      if (t.style != PartitionTable::Style::Gpt || !wp::EqualsNoCase(t.diskGuid, ref.diskGuid)) continue;
      for (const auto& e : t.entries)
        if (wp::EqualsNoCase(e.partitionGuid, ref.partitionGuid)) return Located{d.number, e};
    } else {
      if (t.style != PartitionTable::Style::Mbr || t.mbrSignature != ref.mbrSignature) continue;
      for (const auto& e : t.entries)
        if (!e.extendedContainer && e.offset == ref.offset) return Located{d.number, e};
    }
  }
  return std::nullopt;
}

// The reverse of FindPartition: builds a reference for the partition that starts at offset on
// disk. A GPT reference fails if either GUID is empty. An entry on a disk of neither style is
// passed over, so the result is false when nothing fits.
bool RefOf(const Machine& machine, int disk, uint64_t offset, PartitionRef& out) {
  auto info = machine.Disk(disk);
  if (!info) return false;
  PartitionTable t = DiskTable(machine, *info);
  for (const auto& e : t.entries) {
    if (e.offset != offset || e.extendedContainer) continue;
    // Reset so that fields of a different partition style don't linger in out.
    out = PartitionRef{};
    if (t.style == PartitionTable::Style::Gpt) {
      out.gpt = true;
      out.diskGuid = t.diskGuid;
      out.partitionGuid = e.partitionGuid;
      return !out.diskGuid.empty() && !out.partitionGuid.empty();
    }
    if (t.style == PartitionTable::Style::Mbr) {
      out.mbrSignature = t.mbrSignature;
      out.offset = e.offset;
      return true;
    }
  }
  return false;
}

// "E:" or "\Device\HarddiskVolumeN" -> the partition.
bool ParsePartitionName(const Machine& machine, std::string_view name, PartitionRef& out, std::string& error) {
  // Drive form: exactly a letter and a colon, in either case. An unknown letter and a letter that
  // resolves to something other than a disk partition get different messages.
  if (name.size() == 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (!machine.ResolveDrive(letter)) {
      error = "The system cannot find the drive specified.";
      return false;
    }
    if (!PartitionOfDrive(machine, letter, out)) {
      error = "The drive " + std::string(1, letter) + ": is not a partition of a disk.";
      return false;
    }
    return true;
  }
  const std::string prefix = "\\Device\\HarddiskVolume";
  // The prefix match ignores case and requires at least one character after the prefix.
  if (name.size() > prefix.size() && wp::EqualsNoCase(name.substr(0, prefix.size()), prefix)) {
    const std::string digits(name.substr(prefix.size()));
    // At most five digits, so stoi cannot overflow. A volume number with no matching partition
    // falls through to the same "cannot find" error as malformed digits.
    if (digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 6) {
      const int n = std::stoi(digits);
      for (const auto& v : VolumeDevices(machine))
        if (v.number == n && RefOf(machine, v.disk, v.partition.offset, out)) return true;
    }
    error = "The system cannot find the file specified.";
    return false;
  }
  error = "The parameter is incorrect.";
  return false;
}

// Names the device that holds a ramdisk image; a partition the machine can't name becomes
// "unknown".
std::string ParentText(const Machine& machine, const Device& d) {
  switch (d.parent) {
    case Device::Kind::Boot:
      return "boot";
    case Device::Kind::Locate:
      return "locate";
    case Device::Kind::Partition: {
      std::string name = PartitionName(machine, d.partition);
      return name.empty() ? "unknown" : name;
    }
    default:
      return "unknown";
  }
}

// Maps the ANSI code page to a locale name; any other code page gets en-US.
const char* LocaleOf(const MachineInfo& info) {
  switch (info.ansiCodePage) {
    case 936:
      return "zh-CN";
    case 950:
      return "zh-TW";
    case 932:
      return "ja-JP";
    case 949:
      return "ko-KR";
    default:
      return "en-US";
  }
}

std::string WindowsName(const WindowsVersion& v) {
  // Any version below 6.1, and any other 6.x minor including 6.0, is named Windows Vista.
  if (v.major >= 10) return "Windows 10";
  if (v.major == 6 && v.minor == 3) return "Windows 8.1";
  if (v.major == 6 && v.minor == 2) return "Windows 8";
  if (v.major == 6 && v.minor == 1) return "Windows 7";
  return "Windows Vista";
}

}  // namespace

// --- identifiers -------------------------------------------------------------------

const std::vector<WellKnownObject>& WellKnownObjects() { return kWellKnown; }

// Matches either the alias or the identifier, ignoring case, so "{BOOTMGR}" and the uppercase GUID
// find the same row.
const WellKnownObject* FindWellKnown(std::string_view aliasOrId) {
  for (const auto& w : kWellKnown)
    if (wp::EqualsNoCase(w.alias, aliasOrId) || wp::EqualsNoCase(w.id, aliasOrId)) return &w;
  return nullptr;
}

std::string ObjectHeading(uint32_t type, std::string_view id) {
  // The well-known heading is used only for inherit objects (kind 2), which would otherwise all
  // print "Inherit Object". Application objects with a well-known id get the heading of their
  // type.
  if (const auto* w = FindWellKnown(id); w && (type >> 28) == 2) return w->heading;
  switch (type) {
    case kFwBootMgr:
      return "Firmware Boot Manager";
    case kBootMgr:
      return "Windows Boot Manager";
    case kOsLoader:
      return "Windows Boot Loader";
    case kResume:
      return "Resume from Hibernate";
    case kMemDiag:
      return "Windows Memory Tester";
    case kNtldr:
      return "Windows Legacy OS Loader";
    case kBootSector:
      return "Real-mode Boot Sector";
    case kStartup:
      return "Real-mode Startup Application";
    case kDeviceOptions:
      return "Device options";
    default:
      break;
  }
  char text[64];
  // An unlisted type of kind 1 with subtype 1 prints as a firmware application. Any other unlisted
  // type prints as an application, with the type in lowercase hex inside the parentheses.
  if ((type >> 28) == 2) return "Inherit Object";
  if ((type >> 28) == 1 && ((type >> 20) & 0xF) == 1) {
    std::snprintf(text, sizeof text, "Firmware Application (%x)", type);
    return text;
  }
  std::snprintf(text, sizeof text, "Application (%x)", type);
  return text;
}

bool IsGuidText(std::string_view t) {
  // Checks the exact shape only: 38 characters, braces, dashes at 9, 14, 19 and 24, and hex digits
  // of either case elsewhere. "{bootmgr}" fails, so callers try FindWellKnown first.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? t[i] != '-' : HexDigit(t[i]) < 0) return false;
  }
  return true;
}

std::string LowerGuid(std::string_view text) { return wp::ToLowerAscii(text); }

// Each random_device call supplies one byte through the cast.
std::string NewGuid() {
  std::random_device rd;
  std::vector<uint8_t> b(16);
  for (auto& x : b) x = static_cast<uint8_t>(rd());
  // GetGuid prints stored byte 7 as the first byte of the third group, so this sets that group's
  // first hex digit to 4.
  b[7] = static_cast<uint8_t>((b[7] & 0x0F) | 0x40);  // version 4 (Data3 is stored little-endian)
  // Stored byte 8 is printed first in the fourth group, so its top two bits become 10.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return GetGuid(b, 0);
}

// --- elements ---------------------------------------------------------------------

std::optional<uint32_t> ElementByName(std::string_view name, uint32_t objectType) {
  // "custom:" takes up to eight hex digits, with an optional 0x, and needs bits 24-27 in the range
  // 1 to 7; it skips the scope check. Example: "custom:0x26000010" gives format 6 and is accepted,
  // while "custom:10000000" gives format 0 and is rejected.
  std::string lower = wp::ToLowerAscii(name);
  if (lower.rfind("custom:", 0) == 0) {
    std::string hex = lower.substr(7);
    if (hex.rfind("0x", 0) == 0) hex = hex.substr(2);
    if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
      return std::nullopt;
    const uint32_t type = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    const uint32_t format = (type >> 24) & 0xF;
    if (format < 1 || format > 7) return std::nullopt;
    return type;
  }
  // Synonyms are mapped before the table search, so they follow the same scope rules as the name
  // they stand for.
  for (const auto& [from, to] : kSynonyms)
    if (lower == from) lower = to;
  // The first row with this name whose scope fits the object wins. "resumeobject" gives 0x23000006
  // on a boot manager but 0x23000003 on an OS loader.
  for (const auto& e : kElements)
    if (lower == e.name && Applies(e.scope, objectType)) return e.type;
  return std::nullopt;
}

// A type with no row for this object comes back as "custom:" plus eight lowercase hex digits,
// which ElementByName accepts again.
std::string ElementName(uint32_t elementType, uint32_t objectType) {
  for (const auto& e : kElements)
    if (e.type == elementType && Applies(e.scope, objectType)) return e.name;
  char text[32];
  std::snprintf(text, sizeof text, "custom:%08x", elementType);
  return text;
}

// Names match ignoring case. A type with no row for this object's scope yields nullopt, leaving
// the caller to parse a number.
std::optional<uint64_t> IntegerByName(uint32_t elementType, uint32_t objectType, std::string_view text) {
  for (const auto& n : kIntegerNames) {
    if (n.type != elementType || !Applies(n.scope, objectType)) continue;
    for (const auto& v : n.values)
      if (wp::EqualsNoCase(v.name, text)) return v.value;
  }
  return std::nullopt;
}

// The value must match exactly; used to print a symbolic name instead of the number when one
// exists.
std::optional<std::string> IntegerName(uint32_t elementType, uint32_t objectType, uint64_t value) {
  for (const auto& n : kIntegerNames) {
    if (n.type != elementType || !Applies(n.scope, objectType)) continue;
    for (const auto& v : n.values)
      if (v.value == value) return std::string(v.name);
  }
  return std::nullopt;
}

RegValue StringValue(std::string_view utf8) { return RegValue::String(utf8); }

// Integers are stored as an 8-byte little-endian binary value, which AsInteger reads back.
RegValue IntegerValue(uint64_t value) {
  std::vector<uint8_t> b(8);
  Put64(b, 0, value);
  return RegValue::Binary(std::move(b));
}

// Stored as a single binary byte, 1 or 0; AsBoolean treats any nonzero byte as true.
RegValue BooleanValue(bool value) { return RegValue::Binary({static_cast<uint8_t>(value ? 1 : 0)}); }

RegValue ObjectValue(std::string_view id) { return RegValue::String(id); }

RegValue ObjectListValue(const std::vector<std::string>& ids) { return RegValue::MultiString(ids); }

RegValue IntegerListValue(const std::vector<uint64_t>& values) {
  std::vector<uint8_t> b(values.size() * 8);
  for (size_t i = 0; i < values.size(); ++i) Put64(b, i * 8, values[i]);
  return RegValue::Binary(std::move(b));
}

// DWORD and QWORD values are used as they are. Binary values of 1 to 8 bytes are zero-extended:
// bytes 2C 01 become 0x012C = 300. Empty or longer binaries give nullopt.
std::optional<uint64_t> AsInteger(const RegValue& v) {
  if (v.type == platform::kRegDword) return v.AsDword();
  if (v.type == platform::kRegQword) return v.AsQword();
  if (v.type != platform::kRegBinary || v.bytes.empty() || v.bytes.size() > 8) return std::nullopt;
  std::vector<uint8_t> b = v.bytes;
  b.resize(8, 0);
  return Get64(b, 0);
}

std::optional<bool> AsBoolean(const RegValue& v) {
  // Needs at least one byte of binary or DWORD data; the result is true when any byte is nonzero.
  if (v.bytes.empty() || (v.type != platform::kRegBinary && v.type != platform::kRegDword)) return std::nullopt;
  return !AllZero(v.bytes, 0, v.bytes.size());
}

std::optional<std::vector<uint64_t>> AsIntegerList(const RegValue& v) {
  // The length must be a multiple of 8, so an empty binary gives an empty list while 12 bytes give
  // nullopt.
  if (v.type != platform::kRegBinary || v.bytes.size() % 8) return std::nullopt;
  std::vector<uint64_t> out;
  for (size_t i = 0; i < v.bytes.size(); i += 8) out.push_back(Get64(v.bytes, i));
  return out;
}

// --- devices ----------------------------------------------------------------------

std::vector<uint8_t> EncodeDevice(const Device& d) {
  // With a path of P bytes the ramdisk buffer is 0x8C + P. Example with P = 20: 0xA0 bytes, the
  // outer descriptor size at 0x18 is 0x90, and the file-path length at 0x3C is 0x68. The first 16
  // bytes hold the options identifier, or stay zero when there is none.
  if (d.kind == Device::Kind::Ramdisk) {
    const std::vector<uint8_t> path = Utf16z(d.path);
    std::vector<uint8_t> b(kRamdiskPath + path.size(), 0);
    if (!d.options.empty()) PutGuid(b, 0, d.options);
    Put32(b, kDescriptor, kDevBlockIo);
    Put32(b, kDescriptor + 4, 1);
    Put32(b, kDescriptor + 8, static_cast<uint32_t>(b.size() - kDescriptor));
    Put32(b, kDescriptor + 0x10, 3);  // the block device is a ramdisk
    Put32(b, kRamdiskFilePath, 1);
    Put32(b, kRamdiskFilePath + 4, static_cast<uint32_t>(b.size() - kRamdiskFilePath));
    Put32(b, kRamdiskFilePath + 8, 5);
    PutSimple(b, kRamdiskInner, d.parent, d.partition, kSimpleSize);
    std::copy(path.begin(), path.end(), b.begin() + static_cast<std::ptrdiff_t>(kRamdiskPath));
    return b;
  }
  // Every other device is the 16-byte identifier area (left zero), a 0x48-byte descriptor and, for
  // locate only, the path. A locate without a path is 0x58 bytes, like boot.
  std::vector<uint8_t> extra;
  if (d.kind == Device::Kind::Locate && !d.path.empty()) extra = Utf16z(d.path);
  std::vector<uint8_t> b(kDescriptor + kSimpleSize + extra.size(), 0);
  PutSimple(b, kDescriptor, d.kind, d.partition, kSimpleSize + extra.size());
  std::copy(extra.begin(), extra.end(), b.begin() + static_cast<std::ptrdiff_t>(kDescriptor + kSimpleSize));
  return b;
}

// Buffers shorter than 0x58 bytes, and shapes that are neither a simple device nor a ramdisk,
// return the default-constructed Device.
Device DecodeDevice(const std::vector<uint8_t>& b) {
  Device d;
  if (b.size() < kDescriptor + kSimpleSize) return d;
  const uint32_t type = Get32(b, kDescriptor);
  if (auto kind = SimpleKind(type)) {
    d.kind = *kind;
    if (d.kind == Device::Kind::Partition) d.partition = GetPartition(b, kDescriptor);
    if (d.kind == Device::Kind::Locate && b.size() > kDescriptor + kSimpleSize)
      d.path = FromUtf16z(b, kDescriptor + kSimpleSize);
    return d;
  }
  // A ramdisk needs the block-I/O type, the marker 3 at 0x20, and room for at least one UTF-16
  // unit of path at 0x8C.
  if (type != kDevBlockIo || Get32(b, kDescriptor + 0x10) != 3 || b.size() < kRamdiskPath + 2) return d;
  auto parent = SimpleKind(Get32(b, kRamdiskInner));
  if (!parent) return d;
  d.kind = Device::Kind::Ramdisk;
  d.parent = *parent;
  if (d.parent == Device::Kind::Partition) d.partition = GetPartition(b, kRamdiskInner);
  d.path = FromUtf16z(b, kRamdiskPath);
  // The options identifier is read only when the first 16 bytes aren't all zero, which matches
  // EncodeDevice leaving them zero for an empty options string.
  if (!AllZero(b, 0, 16)) d.options = GetGuid(b, 0);
  return d;
}

// Fails for an unknown letter and for a letter not backed by a disk (disk < 0); otherwise builds
// the reference from that disk's table.
bool PartitionOfDrive(const Machine& machine, char letter, PartitionRef& out) {
  auto r = machine.ResolveDrive(letter);
  if (!r || r->disk < 0) return false;
  return RefOf(machine, r->disk, r->partitionOffset, out);
}

// Prefers a drive letter ("E:"), then "\Device\HarddiskVolumeN", else returns empty. Both forms
// are ones ParsePartitionName accepts, so printed devices can be parsed again.
std::string PartitionName(const Machine& machine, const PartitionRef& ref) {
  auto found = FindPartition(machine, ref);
  if (!found) return {};
  // Each letter is resolved through ResolveDrive rather than read from target, so the comparison
  // uses the disk and offset the machine reports.
  for (const auto& [letter, target] : machine.Letters()) {
    (void)target;
    auto r = machine.ResolveDrive(letter);
    if (r && r->disk == found->disk && r->partitionOffset == found->entry.offset) return std::string(1, letter) + ":";
  }
  for (const auto& v : VolumeDevices(machine))
    if (v.disk == found->disk && v.partition.offset == found->entry.offset)
      return "\\Device\\HarddiskVolume" + std::to_string(v.number);
  return {};
}

bool ParseDevice(const Machine& machine, std::string_view text, Device& out, std::string& error) {
  // Keywords are matched on a lowercased copy, but paths and partition names are taken from text
  // so their case survives.
  out = Device{};
  const std::string lower = wp::ToLowerAscii(text);
  if (lower == "boot") {
    out.kind = Device::Kind::Boot;
    return true;
  }
  if (lower == "locate" || lower.rfind("locate=", 0) == 0) {
    out.kind = Device::Kind::Locate;
    // "locate=" with nothing after it is treated like bare "locate".
    if (lower.size() > 7) out.path = std::string(text.substr(7));
    return true;
  }
  if (lower.rfind("partition=", 0) == 0) {
    out.kind = Device::Kind::Partition;
    return ParsePartitionName(machine, text.substr(10), out.partition, error);
  }
  // Form: ramdisk=[parent]path,options. The first ']' ends the parent and the last ',' starts the
  // options, so the path may contain commas, and comma < close + 2 rejects an empty path. Example:
  // "ramdisk=[C:]\sources\boot.wim,{ramdiskoptions}" gives parent "C:", path "\sources\boot.wim"
  // and the well-known options id.
  if (lower.rfind("ramdisk=[", 0) == 0) {
    const size_t close = text.find(']');
    const size_t comma = text.rfind(',');
    if (close == std::string_view::npos || comma == std::string_view::npos || comma < close + 2) {
      error = "The ramdisk device must be written as ramdisk=[device]\\path,{options}.";
      return false;
    }
    out.kind = Device::Kind::Ramdisk;
    const std::string_view parent = text.substr(9, close - 9);
    if (wp::EqualsNoCase(parent, "boot")) {
      out.parent = Device::Kind::Boot;
    } else if (wp::EqualsNoCase(parent, "locate")) {
      out.parent = Device::Kind::Locate;
    } else {
      out.parent = Device::Kind::Partition;
      if (!ParsePartitionName(machine, parent, out.partition, error)) return false;
    }
    out.path = std::string(text.substr(close + 1, comma - close - 1));
    if (out.path.empty() || !wp::IsSeparator(out.path[0])) {
      error = "The ramdisk image path must begin with a backslash.";
      return false;
    }
    const std::string_view options = text.substr(comma + 1);
    // A well-known alias resolves to its id; any other GUID text is stored lowercase.
    if (const auto* w = FindWellKnown(options)) {
      out.options = w->id;
    } else if (IsGuidText(options)) {
      out.options = LowerGuid(options);
    } else {
      error = "The ramdisk options identifier is not valid.";
      return false;
    }
    return true;
  }
  error = "The device specification is not valid.";
  return false;
}

// Output is the form ParseDevice reads. Non-verbose output shows a well-known options id by its
// alias, verbose output keeps the id, and unnamed partitions print "unknown".
std::string DeviceText(const Machine& machine, const Device& d, bool verbose) {
  switch (d.kind) {
    case Device::Kind::Boot:
      return "boot";
    case Device::Kind::Locate:
      return d.path.empty() ? "locate" : "locate=" + d.path;
    case Device::Kind::Partition: {
      std::string name = PartitionName(machine, d.partition);
      return name.empty() ? "unknown" : "partition=" + name;
    }
    case Device::Kind::Ramdisk: {
      std::string options = d.options;
      if (const auto* w = FindWellKnown(options); w && !verbose) options = w->alias;
      return "ramdisk=[" + ParentText(machine, d) + "]" + d.path + "," + options;
    }
    default:
      return "unknown";
  }
}

// --- stores -----------------------------------------------------------------------

std::unique_ptr<Store> Store::Open(const std::filesystem::path& file, bool writable, std::string& error) {
  // A missing or non-regular file and a hive without an Objects key get different messages.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    error = "The system cannot find the file specified.";
    return nullptr;
  }
  std::string why;
  auto hive = HiveFile::Open(file, writable, why);
  if (!hive || !hive->Find({"Objects"})) {
    error = "The configuration registry database is corrupt.";
    return nullptr;
  }
  return std::unique_ptr<Store>(new Store(std::move(hive)));
}

// Writes a fresh hive, adds a Description key with KeyName and an empty Objects key, then commits.
// An exception from WriteEmptyHive becomes the error string and a false return.
bool Store::CreateEmpty(const std::filesystem::path& file, std::string& error) {
  try {
    WriteEmptyHive(file, "NewStoreRoot");
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  auto hive = HiveFile::Open(file, true, error);
  if (!hive) return false;
  hive_node_h description = hive->FindOrCreate({"Description"});
  if (!description || !hive->SetValue(description, "KeyName", RegValue::String("BCD00000000")) ||
      !hive->FindOrCreate({"Objects"})) {
    error = "The store " + file.string() + " cannot be laid out.";
    return false;
  }
  return hive->Commit(error);
}

// Returns 0 when the Objects key or the child is missing; every object lookup goes through here.
hive_node_h Store::ObjectNode(std::string_view id) const {
  hive_node_h objects = hive_->Find({"Objects"});
  return objects ? hive_->Child(objects, id) : 0;
}

// Element keys are matched by parsing their 8-hex-digit names, so a name in any letter case
// matches the same type; keys with other names are ignored.
hive_node_h Store::ElementNode(std::string_view id, uint32_t type) const {
  hive_node_h object = ObjectNode(id);
  if (!object) return 0;
  hive_node_h elements = hive_->Child(object, "Elements");
  if (!elements) return 0;
  for (hive_node_h e : hive_->Children(elements)) {
    const std::string name = hive_->Name(e);
    if (name.size() == 8 && name.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
        std::stoul(name, nullptr, 16) == type)
      return e;
  }
  return 0;
}

// Names are returned as stored in the hive, in the hive's child order.
std::vector<std::string> Store::Objects() const {
  std::vector<std::string> out;
  hive_node_h objects = hive_->Find({"Objects"});
  if (!objects) return out;
  for (hive_node_h o : hive_->Children(objects)) out.push_back(hive_->Name(o));
  return out;
}

// Returns the key's stored spelling, which SetElement needs to build a path to the existing key.
std::optional<std::string> Store::Find(std::string_view id) const {
  hive_node_h node = ObjectNode(id);
  if (!node) return std::nullopt;
  return hive_->Name(node);
}

// nullopt when the object or its Description is missing, or when Type can't be read as a DWORD.
std::optional<uint32_t> Store::Type(std::string_view id) const {
  hive_node_h object = ObjectNode(id);
  hive_node_h description = object ? hive_->Child(object, "Description") : 0;
  if (!description) return std::nullopt;
  auto v = hive_->Value(description, "Type");
  return v ? v->AsDword() : std::nullopt;
}

// Refuses an id that already exists, and names new keys with the lowercased id. It makes both
// Description (holding Type) and an empty Elements key, which Type and Elements expect.
bool Store::Create(std::string_view id, uint32_t type) {
  if (ObjectNode(id)) return false;
  const std::string name = LowerGuid(id);
  hive_node_h description = hive_->FindOrCreate({"Objects", name, "Description"});
  if (!description || !hive_->SetValue(description, "Type", RegValue::Dword(type))) return false;
  return hive_->FindOrCreate({"Objects", name, "Elements"}) != 0;
}

// DeleteKey removes the object's key together with its Description and Elements.
bool Store::Delete(std::string_view id) {
  hive_node_h node = ObjectNode(id);
  return node && hive_->DeleteKey(node);
}

// Only keys with an 8-hex-digit name and an Element value count. The result is sorted ascending,
// not in hive order.
std::vector<uint32_t> Store::Elements(std::string_view id) const {
  std::vector<uint32_t> out;
  hive_node_h object = ObjectNode(id);
  hive_node_h elements = object ? hive_->Child(object, "Elements") : 0;
  if (!elements) return out;
  for (hive_node_h e : hive_->Children(elements)) {
    const std::string name = hive_->Name(e);
    if (name.size() == 8 && name.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
        hive_->Value(e, "Element"))
      out.push_back(static_cast<uint32_t>(std::stoul(name, nullptr, 16)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<RegValue> Store::Element(std::string_view id, uint32_t type) const {
  hive_node_h node = ElementNode(id, type);
  if (!node) return std::nullopt;
  return hive_->Value(node, "Element");
}

// The object must exist. An existing element key is reused whatever the case of its name; a new
// one is named with eight uppercase hex digits under the stored object name.
bool Store::SetElement(std::string_view id, uint32_t type, const RegValue& value) {
  auto stored = Find(id);
  if (!stored) return false;
  hive_node_h node = ElementNode(id, type);
  if (!node) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X", type);
    node = hive_->FindOrCreate({"Objects", *stored, "Elements", name});
  }
  return node && hive_->SetValue(node, "Element", value);
}

bool Store::DeleteElement(std::string_view id, uint32_t type) {
  hive_node_h node = ElementNode(id, type);
  return node && hive_->DeleteKey(node);
}

// nullopt when the element is missing or its value can't be read as a string.
std::optional<std::string> Store::String(std::string_view id, uint32_t type) const {
  auto v = Element(id, type);
  return v ? v->AsString() : std::nullopt;
}

std::optional<std::vector<std::string>> Store::ObjectList(std::string_view id, uint32_t type) const {
  auto v = Element(id, type);
  return v ? v->AsMultiString() : std::nullopt;
}

// Only binary values are decoded; DecodeDevice always returns a Device, so a malformed value still
// yields one.
std::optional<Device> Store::DeviceOf(std::string_view id, uint32_t type) const {
  auto v = Element(id, type);
  if (!v || v->type != platform::kRegBinary) return std::nullopt;
  return DecodeDevice(v->bytes);
}

// Changes made through the store reach the file only here.
bool Store::Commit(std::string& error) { return hive_->Commit(error); }

// --- the machine's own store ---------------------------------------------------------

std::optional<std::filesystem::path> WriteDefaultSystemStore(const Machine& machine) {
  // These preconditions return nullopt: Windows 6 or later, not PE, and a system drive of the form
  // "C:" that maps to a partition of a known disk. Failures once the file is being written throw
  // MachineError instead.
  const MachineInfo info = machine.Info();
  if (info.windows.major < 6 || info.isPE || info.systemDrive.size() != 2) return std::nullopt;
  const bool uefi = info.firmware == "uefi";
  const char systemLetter = static_cast<char>(std::toupper(static_cast<unsigned char>(info.systemDrive[0])));
  auto system = machine.ResolveDrive(systemLetter);
  PartitionRef osPartition;
  if (!system || !PartitionOfDrive(machine, systemLetter, osPartition)) return std::nullopt;
  auto disk = machine.Disk(system->disk);
  if (!disk) return std::nullopt;
  // The boot manager lives on the EFI system partition (UEFI) or the active
  // partition (BIOS) of the system disk.
  std::optional<PartitionEntry> bootEntry;
  // Each matching entry overwrites the previous one, so the last EFI system partition (UEFI) or
  // active partition (BIOS) on the disk is chosen.
  for (const auto& e : DiskTable(machine, *disk).entries)
    if (uefi ? wp::EqualsNoCase(e.typeGuid, kEfiSystemType) : e.active) bootEntry = e;
  if (!bootEntry) return std::nullopt;
  auto volume = machine.VolumeAt(system->disk, bootEntry->offset);
  PartitionRef bootPartition;
  if (!volume || !RefOf(machine, system->disk, bootEntry->offset, bootPartition)) return std::nullopt;

  // Relative to the boot volume's root, the store goes in EFI/Microsoft/Boot on UEFI machines and
  // in Boot on BIOS machines.
  const std::filesystem::path file =
      machine.VolumeRoot(*volume) / (uefi ? "EFI/Microsoft/Boot/BCD" : "Boot/BCD");
  std::filesystem::create_directories(file.parent_path());
  std::string error;
  if (!Store::CreateEmpty(file, error)) throw MachineError(error);
  auto store = Store::Open(file, true, error);
  if (!store) throw MachineError(file.string() + ": " + error);

  const std::string locale = LocaleOf(info);
  // The loader id is random on each call. It is written into default and displayorder before the
  // loader object exists, which works because those element values are plain strings.
  const std::string loader = NewGuid();
  Device bootDevice{Device::Kind::Partition, bootPartition, Device::Kind::Boot, {}, {}};
  Device osDevice{Device::Kind::Partition, osPartition, Device::Kind::Boot, {}, {}};
  // Drops the drive prefix, so "C:\Windows" becomes "\Windows"; a folder of two characters or
  // fewer falls back to "\Windows".
  std::string windowsRoot = info.windowsFolder.size() > 2 ? info.windowsFolder.substr(2) : "\\Windows";

  // The && chain stops at the first failed step and leaves ok false.
  bool ok = store->Create(kBootMgrId, kBootMgr) &&
            store->SetElement(kBootMgrId, el::kDevice, RegValue::Binary(EncodeDevice(bootDevice))) &&
            store->SetElement(kBootMgrId, el::kDescription, StringValue("Windows Boot Manager")) &&
            store->SetElement(kBootMgrId, el::kLocale, StringValue(locale)) &&
            store->SetElement(kBootMgrId, el::kInherit, ObjectListValue({kGlobalSettingsId})) &&
            store->SetElement(kBootMgrId, el::kDefault, ObjectValue(loader)) &&
            store->SetElement(kBootMgrId, el::kDisplayOrder, ObjectListValue({loader})) &&
            store->SetElement(kBootMgrId, el::kTimeout, IntegerValue(30));
  // Only UEFI boot managers get an explicit path.
  if (ok && uefi)
    ok = store->SetElement(kBootMgrId, el::kPath, StringValue("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
  ok = ok && store->Create(loader, kOsLoader) &&
       store->SetElement(loader, el::kDevice, RegValue::Binary(EncodeDevice(osDevice))) &&
       store->SetElement(loader, el::kPath,
                         StringValue(windowsRoot + (uefi ? "\\system32\\winload.efi" : "\\system32\\winload.exe"))) &&
       store->SetElement(loader, el::kDescription, StringValue(WindowsName(info.windows))) &&
       store->SetElement(loader, el::kLocale, StringValue(locale)) &&
       store->SetElement(loader, el::kInherit, ObjectListValue({kBootLoaderSettingsId})) &&
       store->SetElement(loader, el::kOsDevice, RegValue::Binary(EncodeDevice(osDevice))) &&
       store->SetElement(loader, el::kSystemRoot, StringValue(windowsRoot)) &&
       store->SetElement(loader, el::kNx, IntegerValue(0));
  // Windows 6.2 and later, and any major version above 6, get boot menu policy 1, which
  // kIntegerNames names Standard.
  if (ok && (info.windows.major > 6 || info.windows.minor >= 2))
    ok = store->SetElement(loader, el::kBootMenuPolicy, IntegerValue(1));
  // The inherit objects named by the boot manager and the loader are created last; boot loader
  // settings in turn inherit from global settings.
  ok = ok && store->Create(kGlobalSettingsId, kInheritLibrary) &&
       store->Create(kBootLoaderSettingsId, kInheritOsLoader) &&
       store->SetElement(kBootLoaderSettingsId, el::kInherit, ObjectListValue({kGlobalSettingsId}));
  // Nothing is committed unless every step succeeded.
  if (!ok) throw MachineError(file.string() + ": the system store cannot be filled");
  if (!store->Commit(error)) throw MachineError(error);
  return file;
}

// Opens the store read-only. Returns nullopt on PE, for a system drive not of the form "C:", when
// no store file is found, or when the system drive has no partition reference.
std::optional<std::string> CurrentLoaderId(const Machine& machine) {
  const MachineInfo info = machine.Info();
  if (info.isPE || info.systemDrive.size() != 2) return std::nullopt;
  auto file = FindSystemStoreFile(machine);
  if (!file) return std::nullopt;
  std::string error;
  auto store = Store::Open(*file, false, error);
  PartitionRef system;
  if (!store || !PartitionOfDrive(machine, info.systemDrive[0], system)) return std::nullopt;
  // The boot manager's default first, then the menu, then any loader.
  std::vector<std::string> candidates;
  // Candidates may repeat. The first OS loader whose osdevice names the system partition wins, so
  // the default beats the menu and the menu beats store order.
  if (auto d = store->String(kBootMgrId, el::kDefault)) candidates.push_back(*d);
  if (auto list = store->ObjectList(kBootMgrId, el::kDisplayOrder))
    candidates.insert(candidates.end(), list->begin(), list->end());
  auto all = store->Objects();
  candidates.insert(candidates.end(), all.begin(), all.end());
  for (const auto& id : candidates) {
    // Type returns nullopt for objects without a readable type; nullopt compares unequal to
    // kOsLoader, so those objects are skipped.
    if (store->Type(id) != kOsLoader) continue;
    auto device = store->DeviceOf(id, el::kOsDevice);
    // Both references must use the same style. GPT compares both GUIDs ignoring case, and MBR
    // compares the offset and the signature.
    if (device && device->kind == Device::Kind::Partition && device->partition.gpt == system.gpt &&
        (system.gpt ? wp::EqualsNoCase(device->partition.partitionGuid, system.partitionGuid) &&
                          wp::EqualsNoCase(device->partition.diskGuid, system.diskGuid)
                    : device->partition.offset == system.offset &&
                          device->partition.mbrSignature == system.mbrSignature))
      return LowerGuid(*store->Find(id));
  }
  return std::nullopt;
}

}  // namespace vlm::sim::bcd
