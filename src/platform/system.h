// What the system tells about itself: version, firmware, memory, processor,
// network, privileges, restart requests, firmware tables, the ANSI code
// page, libraries, names and time. Shaped after the Win32 calls of the same
// names: failures are false / 0 / null with the thread's last error.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintime.h"

namespace vlm::platform {

enum : uint8_t { kVerNtWorkstation = 1, kVerNtDomainController = 2, kVerNtServer = 3 };

struct OsVersionInfo {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint16_t servicePackMajor = 0;
  uint16_t servicePackMinor = 0;
  std::string csdVersion;  // "Service Pack 3"
  uint8_t productType = kVerNtWorkstation;
};

struct MemoryStatus {
  uint32_t memoryLoad = 0;  // percent in use
  uint64_t totalPhys = 0;
  uint64_t availPhys = 0;
  uint64_t totalPageFile = 0;
  uint64_t availPageFile = 0;
  uint64_t totalVirtual = 0;
  uint64_t availVirtual = 0;
};

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

enum : uint32_t { kMibIfTypeEthernet = 6, kIfTypeIeee80211 = 71 };

struct AdapterInfo {
  std::string name;         // "{GUID}"
  std::string description;
  std::vector<uint8_t> address;  // MAC bytes
  std::string ipAddress;
  uint32_t type = kMibIfTypeEthernet;
};

// InternetGetConnectedState flags.
enum : uint32_t { kInternetConnectionModem = 1, kInternetConnectionLan = 2, kInternetConnectionOffline = 0x20 };

// The firewall's profile bits (NET_FW_PROFILE2_*) and rule action/direction.
enum : uint32_t { kFwProfileDomain = 1, kFwProfilePrivate = 2, kFwProfilePublic = 4, kFwProfileAll = 0x7FFFFFFF };
enum : uint32_t { kFwActionBlock = 0, kFwActionAllow = 1 };
enum : uint32_t { kFwDirectionIn = 1, kFwDirectionOut = 2 };

// One rule of the firewall policy (INetFwRule's fields the program reads).
struct FirewallRule {
  std::string name;
  std::string applicationName;  // full Windows path of the program
  uint32_t profiles = kFwProfileAll;
  uint32_t direction = kFwDirectionIn;
  uint32_t action = kFwActionAllow;
  bool enabled = true;
};

// Service start types (SERVICE_*_START, SERVICE_DISABLED).
enum : uint32_t {
  kServiceBootStart = 0,
  kServiceSystemStart = 1,
  kServiceAutoStart = 2,
  kServiceDemandStart = 3,
  kServiceDisabled = 4,
};

// ExitWindowsEx flags.
enum : uint32_t { kEwxLogoff = 0, kEwxShutdown = 1, kEwxReboot = 2, kEwxForce = 4, kEwxPowerOff = 8 };

// The firmware table provider of SMBIOS ('RSMB').
constexpr uint32_t kFirmwareTableRsmb = 0x52534D42u;

// A loaded library (HMODULE). Destroying it frees the library.
class ILibrary {
 public:
  virtual ~ILibrary() = default;
  // Null with kErrorProcNotFound when the library exports no such function.
  virtual void* GetProcAddress(std::string_view name) = 0;
};

class ISystem {
 public:
  virtual ~ISystem() = default;

  // --- version and architecture -------------------------------------
  virtual bool GetVersionEx(OsVersionInfo& info) = 0;
  virtual bool IsServerR2() = 0;  // GetSystemMetrics(SM_SERVERR2) != 0
  virtual bool Is64BitSystem() = 0;
  // A 32-bit process on a 64-bit system.
  virtual bool IsWow64Process(bool& wow64) = 0;

  // --- firmware ------------------------------------------------------
  // Reads a UEFI variable into `buffer` (may be null with size 0). BIOS
  // firmware: false with kErrorInvalidFunction. A variable it does not hold:
  // false with kErrorEnvVarNotFound; too small a buffer: kErrorInsufficientBuffer.
  virtual bool GetFirmwareEnvironmentVariable(std::string_view name, std::string_view guid, void* buffer,
                                              uint32_t size, uint32_t& returned) = 0;
  // Like GetSystemFirmwareTable: the size the table needs; the table is
  // copied only when it fits into `size`. 0 with the last error on failure.
  // 'RSMB' gives the RawSMBIOSData header (8 bytes) and the structure table.
  virtual uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size) = 0;

  // --- hardware ------------------------------------------------------
  virtual bool GlobalMemoryStatusEx(MemoryStatus& status) = 0;
  virtual CpuidResult Cpuid(uint32_t leaf) = 0;

  // --- network -------------------------------------------------------
  virtual bool GetAdaptersInfo(std::vector<AdapterInfo>& adapters) = 0;
  virtual bool InternetGetConnectedState(uint32_t& flags) = 0;
  // The network list manager's answers.
  virtual bool NetworkIsConnected() = 0;
  virtual bool NetworkIsConnectedToInternet() = 0;

  // --- firewall policy (INetFwPolicy2) ---------------------------------
  // The profiles in force now (bits kFwProfile*); 0 when none is active.
  virtual bool GetFirewallProfileTypes(uint32_t& types) = 0;
  virtual bool GetFirewallRules(std::vector<FirewallRule>& rules) = 0;
  // Adds a rule; one with the same name (case-insensitive) is replaced.
  virtual bool AddFirewallRule(const FirewallRule& rule) = 0;

  // --- service manager --------------------------------------------------
  // The start type of an installed service (QueryServiceConfig); false with
  // kErrorServiceDoesNotExist when no such service is installed.
  virtual bool QueryServiceStartType(std::string_view service, uint32_t& startType) = 0;
  // ChangeServiceConfig of the start type alone.
  virtual bool ChangeServiceStartType(std::string_view service, uint32_t startType) = 0;

  // --- privileges and restart -----------------------------------------
  // Like AdjustTokenPrivileges on this process's token for one privilege:
  // true when the call worked, with the last error kErrorNotAllAssigned when
  // the token does not hold the privilege (and kErrorSuccess otherwise);
  // false with kErrorNoSuchPrivilege for an unknown name.
  virtual bool AdjustPrivilege(std::string_view name, bool enable) = 0;
  // Restart or shutdown requests; they need SeShutdownPrivilege enabled in
  // this process (else false with kErrorPrivilegeNotHeld).
  virtual bool InitiateSystemShutdownEx(std::string_view message, uint32_t timeoutSeconds, bool forceAppsClosed,
                                        bool rebootAfterShutdown, uint32_t reason) = 0;
  virtual bool ExitWindowsEx(uint32_t flags, uint32_t reason) = 0;

  // --- text ----------------------------------------------------------
  virtual uint32_t GetACP() = 0;
  // Conversions between the system's ANSI code page and UTF-8. Bytes that
  // do not convert become U+FFFD (to UTF-8) or '?' (to ANSI).
  virtual std::string AnsiToUtf8(std::string_view ansi) = 0;
  virtual std::string Utf8ToAnsi(std::string_view utf8) = 0;

  // --- libraries -----------------------------------------------------
  // A Windows path or a bare file name (searched in the program's folder,
  // the system folder, the Windows folder, the current directory and PATH).
  // Null with kErrorModNotFound when missing, kErrorBadExeFormat when the
  // file is no library.
  virtual std::unique_ptr<ILibrary> LoadLibrary(std::string_view path) = 0;

  // --- names and time ------------------------------------------------
  virtual std::string GetComputerName() = 0;
  virtual std::string GetUserName() = 0;
  virtual SystemTime GetSystemTime() = 0;  // UTC
  virtual SystemTime GetLocalTime() = 0;
  virtual uint64_t GetTickCount64() = 0;
};

}  // namespace vlm::platform
