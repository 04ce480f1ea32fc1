// The system information of the simulated PC comes from its description
// (machine.json); libraries are ELF shared objects under Windows names.
#include <dlfcn.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/sim/proc_common.h"
#include "platform/sim/sim_services.h"
#include "platform/winpath.h"

namespace vlm::sim {

namespace wp = platform::winpath;
using nlohmann::json;
using namespace platform;

namespace {

// Privilege names the system knows (LookupPrivilegeValue).
const char* const kPrivilegeNames[] = {
    "SeAssignPrimaryTokenPrivilege", "SeAuditPrivilege", "SeBackupPrivilege", "SeChangeNotifyPrivilege",
    "SeCreateGlobalPrivilege", "SeCreatePagefilePrivilege", "SeCreatePermanentPrivilege",
    "SeCreateSymbolicLinkPrivilege", "SeCreateTokenPrivilege", "SeDebugPrivilege",
    "SeDelegateSessionUserImpersonatePrivilege", "SeEnableDelegationPrivilege", "SeImpersonatePrivilege",
    "SeIncreaseBasePriorityPrivilege", "SeIncreaseQuotaPrivilege", "SeIncreaseWorkingSetPrivilege",
    "SeLoadDriverPrivilege", "SeLockMemoryPrivilege", "SeMachineAccountPrivilege", "SeManageVolumePrivilege",
    "SeProfileSingleProcessPrivilege", "SeRelabelPrivilege", "SeRemoteShutdownPrivilege", "SeRestorePrivilege",
    "SeSecurityPrivilege", "SeShutdownPrivilege", "SeSyncAgentPrivilege", "SeSystemEnvironmentPrivilege",
    "SeSystemProfilePrivilege", "SeSystemtimePrivilege", "SeTakeOwnershipPrivilege", "SeTcbPrivilege",
    "SeTimeZonePrivilege", "SeTrustedCredManAccessPrivilege", "SeUndockPrivilege", "SeUnsolicitedInputPrivilege",
};

// The enabled privileges of this process's token.
std::mutex gPrivilegeMu;
// Shared by every SimSystem in the process and guarded by gPrivilegeMu. Names are stored through
// ToUpperAscii, so lookups ignore case.
std::set<std::string> gEnabledPrivileges;  // upper case

// Kept upper case and without braces, the form BareGuid produces, so
// GetFirmwareEnvironmentVariable accepts either case and braces.
const char* const kEfiGlobalVariableGuid = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";

// "{abc}" gives "ABC". Braces are stripped only when both are there.
std::string BareGuid(std::string_view guid) {
  std::string g = wp::ToUpperAscii(guid);
  if (g.size() >= 2 && g.front() == '{' && g.back() == '}') g = g.substr(1, g.size() - 2);
  return g;
}

// Any other page becomes "CP" plus its number, such as "CP1252". If iconv does not know that name,
// Convert returns the input unchanged.
std::string CodePageName(uint32_t codePage) {
  switch (codePage) {
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    default: return "CP" + std::to_string(codePage);
  }
}

// 0xC3 gives 2 and 0xE2 gives 3. Continuation or invalid lead bytes give 1, so a bad byte is
// skipped on its own.
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Converts with iconv; a sequence that does not convert is skipped (one
// byte, or one UTF-8 sequence when the input is UTF-8) and replaced.
std::string Convert(std::string_view input, const std::string& from, const std::string& to,
                    std::string_view replacement, bool inputIsUtf8) {
  iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(input);
  std::string out;
  out.reserve(input.size() * 2);
  char buffer[4096];
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  while (inLeft > 0) {
    char* o = buffer;
    size_t oLeft = sizeof buffer;
    // Converts as much as fits into the buffer, moving in and o forward over what was used and
    // produced.
    size_t r = ::iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buffer, static_cast<size_t>(o - buffer));
    if (r != static_cast<size_t>(-1)) continue;
    // E2BIG means the buffer filled up. Its contents were already appended, so the loop goes on
    // with an empty buffer.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (cut-off sequence at the end).
    size_t skip = inputIsUtf8 ? std::min(inLeft, Utf8SequenceLength(static_cast<unsigned char>(*in))) : 1;
    in += skip;
    // The skip is capped at inLeft, so a sequence cut off at the end cannot step past the input.
    inLeft -= skip;
    // After the replacement, the converter's shift state is reset so the next piece starts clean.
    out += replacement;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buffer;
  size_t oLeft = sizeof buffer;
  ::iconv(cd, nullptr, nullptr, &o, &oLeft);  // shift sequence of stateful encodings
  out.append(buffer, static_cast<size_t>(o - buffer));
  ::iconv_close(cd);
  return out;
}

SystemTime ToSystemTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // FILETIME counts 100 ns ticks from 1601; the Unix epoch is 11644473600 s later.
  const int64_t ticks = duration_cast<microseconds>(t.time_since_epoch()).count() * 10 + 116444736000000000LL;
  SystemTime st;
  FileTimeToSystemTime(static_cast<FileTime>(ticks), st);
  return st;
}

// Returns false when the file cannot be opened or grows past 64 MiB; out may hold partial data
// then.
bool ReadWholeFile(const fs::path& file, std::vector<uint8_t>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // /sys files report no size; read in blocks.
  out.clear();
  char buffer[65536];
  // The last short read fails but still sets gcount, so its bytes are appended before the loop
  // ends.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    out.insert(out.end(), buffer, buffer + in.gcount());
    if (out.size() > (64u << 20)) return false;  // no firmware table is that large
  }
  return true;
}

// Owns a dlopen handle, closes it when destroyed, and looks up exports with dlsym.
class SimLibrary final : public ILibrary {
 public:
  explicit SimLibrary(void* handle) : handle_(handle) {}
  ~SimLibrary() override { ::dlclose(handle_); }
  void* GetProcAddress(std::string_view name) override {
    ::dlerror();
    void* p = ::dlsym(handle_, std::string(name).c_str());
    // A null symbol is reported as procedure not found.
    if (p == nullptr) {
      SetLastError(kErrorProcNotFound);
      return nullptr;
    }
    SetLastError(kErrorSuccess);
    return p;
  }

 private:
  void* handle_;
};

// Most answers come from machine_.Info(), which Load reads on each call. The firewall lives in
// firewall.json, and service start types in the simulated registry. Enabled privileges live in a
// process-wide set, and shutdown requests are appended to restart.log.
class SimSystem final : public ISystem {
 public:
  explicit SimSystem(const Machine& machine) : machine_(machine) {}

  bool GetVersionEx(OsVersionInfo& info) override {
    MachineInfo m;
    if (!Load(m)) return false;
    info = OsVersionInfo{};
    info.major = m.windows.major;
    info.minor = m.windows.minor;
    info.build = m.windows.build;
    info.servicePackMajor = static_cast<uint16_t>(m.windows.servicePackMajor);
    info.csdVersion = m.windows.csdVersion;
    // The server flag of the description chooses between server and workstation.
    info.productType = m.windows.server ? kVerNtServer : kVerNtWorkstation;
    return true;
  }

  bool IsServerR2() override {
    MachineInfo m;
    return Load(m) && m.windows.r2;
  }

  bool Is64BitSystem() override {
    MachineInfo m;
    return Load(m) && m.is64Bit;
  }

  // Only a 32-bit process on a 64-bit machine counts as WOW64; a 32-bit machine always answers
  // false.
  bool IsWow64Process(bool& wow64) override {
    MachineInfo m;
    if (!Load(m)) return false;
    wow64 = m.is64Bit && proc::ProcessIs32Bit();
    return true;
  }

  // Only uefi machines have variables, and only SecureBoot under the global GUID exists. Its value
  // is a single byte, and returned stays 0 on every failure.
  bool GetFirmwareEnvironmentVariable(std::string_view name, std::string_view guid, void* buffer, uint32_t size,
                                      uint32_t& returned) override {
    returned = 0;
    MachineInfo m;
    if (!Load(m)) return false;
    if (m.firmware != "uefi") {
      SetLastError(kErrorInvalidFunction);
      return false;
    }
    // The variables this firmware holds.
    std::vector<uint8_t> value;
    if (name == "SecureBoot" && BareGuid(guid) == kEfiGlobalVariableGuid) {
      value = {0};  // Secure Boot is off: the boot files a made drive carries are unsigned
    } else {
      SetLastError(kErrorEnvVarNotFound);
      return false;
    }
    // A null or too-small buffer gives insufficient buffer. SecureBoot needs one byte.
    if (size < value.size() || buffer == nullptr) {
      SetLastError(kErrorInsufficientBuffer);
      return false;
    }
    std::memcpy(buffer, value.data(), value.size());
    returned = static_cast<uint32_t>(value.size());
    SetLastError(kErrorSuccess);
    return true;
  }

  uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size) override {
    // Only the raw SMBIOS provider is answered.
    if (provider != kFirmwareTableRsmb) {
      SetLastError(kErrorInvalidParameter);
      return 0;
    }
    (void)tableId;  // SMBIOS has one table; its id is not looked at
    MachineInfo m;
    if (!Load(m)) return 0;
    std::vector<uint8_t> table;
    uint8_t major = 2, minor = 8, revision = 0;
    // "host" uses the Linux DMI table from sysfs and reads the version from its entry point.
    // Without an entry point, the version stays 2.8.0.
    if (m.smbiosTable == "host") {
      if (!ReadWholeFile("/sys/firmware/dmi/tables/DMI", table)) {
        SetLastError(kErrorNotFound);
        return 0;
      }
      std::vector<uint8_t> entry;
      if (ReadWholeFile("/sys/firmware/dmi/tables/smbios_entry_point", entry)) {
        // A 64-bit "_SM3_" entry point has major, minor and revision at bytes 7–9; a 2.x "_SM_"
        // one has major and minor at bytes 6–7.
        if (entry.size() >= 10 && std::memcmp(entry.data(), "_SM3_", 5) == 0) {
          major = entry[7], minor = entry[8], revision = entry[9];
        } else if (entry.size() >= 8 && std::memcmp(entry.data(), "_SM_", 4) == 0) {
          major = entry[6], minor = entry[7];
        }
      }
    } else {
      fs::path file = m.smbiosTable;
      // A relative path is resolved against the machine folder. An empty setting is then reported
      // as not found.
      if (file.is_relative()) file = machine_.Dir() / file;
      if (m.smbiosTable.empty() || !ReadWholeFile(file, table)) {
        SetLastError(kErrorNotFound);
        return 0;
      }
    }
    // The 8-byte header plus the table: a 1000-byte table needs 1008. That size is returned even
    // when the buffer is too small, so callers can allocate and call again.
    const uint32_t needed = static_cast<uint32_t>(table.size() + 8);
    if (buffer == nullptr || size < needed) {
      SetLastError(kErrorInsufficientBuffer);
      return needed;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t length = static_cast<uint32_t>(table.size());
    out[0] = 0;  // not the SMBIOS 2.0 calling method
    out[1] = major;
    out[2] = minor;
    out[3] = revision;
    // The table length is written little-endian in bytes 4–7: 0x1234 becomes 34 12 00 00.
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    if (!table.empty()) std::memcpy(out + 8, table.data(), table.size());
    SetLastError(kErrorSuccess);
    return needed;
  }

  bool GlobalMemoryStatusEx(MemoryStatus& status) override {
    MachineInfo m;
    if (!Load(m)) return false;
    status = MemoryStatus{};
    status.totalPhys = m.memoryBytes;
    // Available memory is capped at the total. Load is the used share in percent: 8 GiB total with
    // 2 GiB available gives 75.
    status.availPhys = std::min(m.availableMemoryBytes, m.memoryBytes);
    status.memoryLoad =
        m.memoryBytes ? static_cast<uint32_t>((m.memoryBytes - status.availPhys) * 100 / m.memoryBytes) : 0;
    // No page file: the commit limit is the physical memory.
    status.totalPageFile = status.totalPhys;
    status.availPageFile = status.availPhys;
    // A 32-bit process has 2 GiB of user address space (4 GiB on a 64-bit
    // system with a large-address-aware program; the product is not one).
    const bool bits32 = !m.is64Bit || proc::ProcessIs32Bit();
    // 32-bit: 2 GiB minus 128 KiB. 64-bit: 128 TiB minus 128 KiB. The available figure then
    // subtracts 96 MiB or 2 GiB.
    status.totalVirtual = bits32 ? (2ull << 30) - (128ull << 10) : (128ull << 40) - (128ull << 10);
    status.availVirtual = status.totalVirtual - (bits32 ? (96ull << 20) : (2ull << 30));
    return true;
  }

  // Leaf 0 gives the highest leaf and the vendor. Leaves 0x80000002 to 0x80000004 give 16 brand
  // bytes each. Every other leaf, and a failed Load, gives all zeros.
  CpuidResult Cpuid(uint32_t leaf) override {
    CpuidResult r;
    MachineInfo m;
    if (!Load(m)) return r;
    // Packs four characters little-endian and reads zeros past the end: "ABCD" gives 0x44434241.
    auto word = [](const std::string& s, size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i)
        if (at + i < s.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
      return v;
    };
    if (leaf == 0) {
      r.eax = m.cpuMaxLeaf;
      r.ebx = word(m.cpuVendor, 0);
      r.edx = word(m.cpuVendor, 4);
      r.ecx = word(m.cpuVendor, 8);
    } else if (leaf == 0x80000000u) {
      r.eax = 0x80000004u;  // the brand string leaves follow
    } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
      // At most 47 characters, so the 48 brand bytes end with at least one zero.
      std::string brand = m.cpuName.substr(0, 47);
      // Leaf 0x80000003 starts at byte 16.
      size_t base = (leaf - 0x80000002u) * 16;
      r.eax = word(brand, base);
      r.ebx = word(brand, base + 4);
      r.ecx = word(brand, base + 8);
      r.edx = word(brand, base + 12);
    }
    return r;
  }

  bool GetAdaptersInfo(std::vector<AdapterInfo>& adapters) override {
    MachineInfo m;
    if (!Load(m)) return false;
    adapters.clear();
    for (const auto& a : m.adapters) {
      AdapterInfo info;
      info.name = a.name;
      info.description = a.description;
      info.ipAddress = a.ip;
      info.type = a.wireless ? kIfTypeIeee80211 : kMibIfTypeEthernet;
      std::string hex;
      // Non-hex characters are dropped, then pairs are parsed: "00-1A-2B-3C-4D-5E" gives six
      // bytes. An odd last digit is ignored.
      for (char c : a.mac)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        info.address.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      adapters.push_back(std::move(info));
    }
    if (adapters.empty()) {
      SetLastError(232);  // ERROR_NO_DATA, as GetAdaptersInfo answers without adapters
      return false;
    }
    return true;
  }

  bool InternetGetConnectedState(uint32_t& flags) override {
    MachineInfo m;
    if (!Load(m)) return false;
    // Flags are filled in even when offline; the result tells whether the machine is online.
    flags = m.online ? kInternetConnectionLan : kInternetConnectionOffline;
    return m.online;
  }

  bool NetworkIsConnected() override {
    MachineInfo m;
    return Load(m) && m.online;
  }

  bool NetworkIsConnectedToInternet() override {
    MachineInfo m;
    return Load(m) && m.online && m.internet;
  }

  // The policy lives in firewall.json of the machine folder; a machine
  // without one has the private profile active and no rules.
  bool GetFirewallProfileTypes(uint32_t& types) override {
    json j;
    if (!LoadFirewall(j)) return false;
    // Without a "profiles" entry, the private profile is active.
    types = j.value("profiles", uint32_t{kFwProfilePrivate});
    return true;
  }

  bool GetFirewallRules(std::vector<FirewallRule>& rules) override {
    json j;
    if (!LoadFirewall(j)) return false;
    rules.clear();
    for (const auto& r : j.value("rules", json::array())) rules.push_back(RuleFromJson(r));
    return true;
  }

  // A rule with the same name, compared without case, is replaced. The lock spans read and write,
  // so two adds cannot lose one of them.
  bool AddFirewallRule(const FirewallRule& rule) override {
    if (rule.name.empty()) {
      SetLastError(kErrorInvalidParameter);
      return false;
    }
    try {
      Machine::WriteLock lock(machine_);
      json j;
      if (!LoadFirewall(j)) return false;
      json kept = json::array();
      for (const auto& r : j.value("rules", json::array()))
        if (!wp::EqualsNoCase(r.value("name", ""), rule.name)) kept.push_back(r);
      kept.push_back({{"name", rule.name},
                      {"application", rule.applicationName},
                      {"profiles", rule.profiles},
                      {"direction", rule.direction},
                      {"action", rule.action},
                      {"enabled", rule.enabled}});
      j["rules"] = kept;
      // The default profile is written out when the file had none, so saving does not change which
      // profile is active.
      if (!j.contains("profiles")) j["profiles"] = uint32_t{kFwProfilePrivate};
      machine_.WriteJson(FirewallFile(), j);
      return true;
    } catch (const std::exception&) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
  }

  // The service manager keeps its configuration where Windows does: the
  // "Start" value of SYSTEM\CurrentControlSet\Services\<name>.
  bool QueryServiceStartType(std::string_view service, uint32_t& startType) override {
    // A missing key, a missing value or a non-DWORD Start value all mean the service does not
    // exist.
    auto registry = CreateRegistry(machine_);
    auto value = registry->ReadValue(RegRoot::LocalMachine, ServiceKey(service), "Start");
    auto start = value ? value->AsDword() : std::nullopt;
    if (!start) {
      SetLastError(kErrorServiceDoesNotExist);
      return false;
    }
    startType = *start;
    return true;
  }

  bool ChangeServiceStartType(std::string_view service, uint32_t startType) override {
    uint32_t current = 0;
    // An unknown service is reported before the start type is range-checked; types above
    // kServiceDisabled are refused.
    if (!QueryServiceStartType(service, current)) return false;
    if (startType > kServiceDisabled) {
      SetLastError(kErrorInvalidParameter);
      return false;
    }
    // If the write fails, the registry's own error stays set.
    return CreateRegistry(machine_)->WriteValue(RegRoot::LocalMachine, ServiceKey(service), "Start",
                                                RegValue::Dword(startType));
  }

  // Unknown names fail. A privilege the machine's description does not grant succeeds with
  // not-all-assigned and changes nothing. Otherwise the name is added to or removed from the
  // shared set that RecordRestart checks.
  bool AdjustPrivilege(std::string_view name, bool enable) override {
    const char* const* known = std::find_if(std::begin(kPrivilegeNames), std::end(kPrivilegeNames),
                                            [&](const char* p) { return wp::EqualsNoCase(p, name); });
    if (known == std::end(kPrivilegeNames)) {
      SetLastError(kErrorNoSuchPrivilege);
      return false;
    }
    MachineInfo m;
    if (!Load(m)) return false;
    bool held = std::any_of(m.privileges.begin(), m.privileges.end(),
                            [&](const std::string& p) { return wp::EqualsNoCase(p, name); });
    if (!held) {
      // The call itself succeeds; the token simply lacks the privilege.
      SetLastError(kErrorNotAllAssigned);
      return true;
    }
    std::lock_guard lock(gPrivilegeMu);
    if (enable) {
      gEnabledPrivileges.insert(wp::ToUpperAscii(name));
    } else {
      gEnabledPrivileges.erase(wp::ToUpperAscii(name));
    }
    SetLastError(kErrorSuccess);
    return true;
  }

  bool InitiateSystemShutdownEx(std::string_view message, uint32_t timeoutSeconds, bool forceAppsClosed,
                                bool rebootAfterShutdown, uint32_t reason) override {
    // This call always requires SeShutdownPrivilege to be enabled.
    return RecordRestart({{"call", "InitiateSystemShutdownEx"},
                          {"message", std::string(message)},
                          {"timeout", timeoutSeconds},
                          {"force", forceAppsClosed},
                          {"reboot", rebootAfterShutdown},
                          {"reason", reason}});
  }

  bool ExitWindowsEx(uint32_t flags, uint32_t reason) override {
    // Only the shutdown, reboot and power-off flags need the privilege; other flags on their own
    // are recorded without the check.
    const bool needsPrivilege = (flags & (kEwxShutdown | kEwxReboot | kEwxPowerOff)) != 0;
    return RecordRestart({{"call", "ExitWindowsEx"},
                          {"flags", flags},
                          {"reboot", (flags & kEwxReboot) != 0},
                          {"force", (flags & kEwxForce) != 0},
                          {"reason", reason}},
                         needsPrivilege);
  }

  uint32_t GetACP() override {
    MachineInfo m;
    // Falls back to 1252 when the description cannot be loaded.
    return Load(m) ? m.ansiCodePage : 1252;
  }

  std::string AnsiToUtf8(std::string_view ansi) override {
    uint32_t cp = GetACP();
    // UTF-8 input still goes through iconv, so invalid sequences are replaced.
    if (cp == 65001) return Convert(ansi, "UTF-8", "UTF-8", "\xEF\xBF\xBD", true);
    return Convert(ansi, CodePageName(cp), "UTF-8", "\xEF\xBF\xBD", false);
  }

  std::string Utf8ToAnsi(std::string_view utf8) override {
    // Characters the code page lacks become "?".
    return Convert(utf8, "UTF-8", CodePageName(GetACP()), "?", true);
  }

  std::unique_ptr<ILibrary> LoadLibrary(std::string_view path) override {
    std::string name(path);
    // "foo" becomes "foo.dll". A trailing dot, as in "foo.", means no extension is added.
    if (wp::Extension(name).empty() && !name.empty() && name.back() != '.') name += ".dll";
    auto found = proc::SearchFile(machine_, name, proc::SearchOrder::Library);
    if (!found) {
      SetLastError(kErrorModNotFound);
      return nullptr;
    }
    // Only ELF shared objects load. A missing path or a folder means module not found; any other
    // kind means bad executable format.
    switch (proc::InspectHostFile(found->hostPath)) {
      case proc::ElfKind::Library: break;
      case proc::ElfKind::Missing:
      case proc::ElfKind::Folder: SetLastError(kErrorModNotFound); return nullptr;
      default: SetLastError(kErrorBadExeFormat); return nullptr;
    }
    // RTLD_NOW resolves every symbol at once, so a missing dependency fails here instead of at a
    // later call.
    void* handle = ::dlopen(found->hostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      SetLastError(kErrorModNotFound);  // a library it needs is missing
      return nullptr;
    }
    SetLastError(kErrorSuccess);
    return std::make_unique<SimLibrary>(handle);
  }

  std::string GetComputerName() override {
    MachineInfo m;
    return Load(m) ? m.computerName : std::string();
  }

  std::string GetUserName() override {
    MachineInfo m;
    return Load(m) ? m.userName : std::string();
  }

  SystemTime GetSystemTime() override { return ToSystemTime(std::chrono::system_clock::now()); }

  SystemTime GetLocalTime() override {
    MachineInfo m;
    int offset = Load(m) ? m.utcOffsetMinutes : 0;
    // The offset comes from the description: 120 gives a time two hours after UTC.
    return ToSystemTime(std::chrono::system_clock::now() + std::chrono::minutes(offset));
  }

  uint64_t GetTickCount64() override {
    using namespace std::chrono;
    // Counts from the steady clock's own epoch and never goes backwards.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }

 private:
  // Info() throws MachineError for a description it cannot read; that becomes invalid data.
  bool Load(MachineInfo& info) {
    try {
      info = machine_.Info();
      return true;
    } catch (const MachineError&) {
      SetLastError(kErrorInvalidData);
      return false;
    }
  }

  static std::string ServiceKey(std::string_view service) {
    return "SYSTEM\\CurrentControlSet\\Services\\" + std::string(service);
  }

  fs::path FirewallFile() const { return machine_.Dir() / "firewall.json"; }

  // A missing file reads as an empty object; an unreadable file or one that is not an object is
  // invalid data.
  bool LoadFirewall(json& j) {
    try {
      j = fs::exists(FirewallFile()) ? machine_.ReadJson(FirewallFile()) : json::object();
      if (!j.is_object()) throw MachineError("firewall.json is not an object");
      return true;
    } catch (const std::exception&) {
      SetLastError(kErrorInvalidData);
      return false;
    }
  }

  // Missing fields default to all profiles, inbound, allow and enabled.
  static FirewallRule RuleFromJson(const json& r) {
    FirewallRule rule;
    rule.name = r.value("name", "");
    rule.applicationName = r.value("application", "");
    rule.profiles = r.value("profiles", uint32_t{kFwProfileAll});
    rule.direction = r.value("direction", uint32_t{kFwDirectionIn});
    rule.action = r.value("action", uint32_t{kFwActionAllow});
    rule.enabled = r.value("enabled", true);
    return rule;
  }

  // Restart and shutdown requests are recorded, never performed.
  bool RecordRestart(json line, bool needsPrivilege = true) {
    // The set holds only what AdjustPrivilege enabled in this process.
    if (needsPrivilege) {
      std::lock_guard lock(gPrivilegeMu);
      if (!gEnabledPrivileges.count(wp::ToUpperAscii("SeShutdownPrivilege"))) {
        SetLastError(kErrorPrivilegeNotHeld);
        return false;
      }
    }
    // The pid shows which process made the request.
    line["pid"] = ::getpid();
    try {
      // The lock keeps appends from several processes in one piece each.
      Machine::WriteLock lock(machine_);
      std::ofstream out(machine_.Dir() / "restart.log", std::ios::app | std::ios::binary);
      out << line.dump() << '\n';
      // Checked after writing, so a failed open or write is caught alike.
      if (!out) {
        SetLastError(kErrorAccessDenied);
        return false;
      }
    } catch (const MachineError&) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    SetLastError(kErrorSuccess);
    return true;
  }

  const Machine& machine_;
};

}  // namespace

std::unique_ptr<ISystem> CreateSystem(const Machine& machine) { return std::make_unique<SimSystem>(machine); }

}  // namespace vlm::sim
