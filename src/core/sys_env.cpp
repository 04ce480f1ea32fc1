/*
 * Answers questions about the running system through the registry, file, firmware, memory and
 * network services of platform::Current(). Registry reads go through SystemView, so a 32-bit
 * process sees the 64-bit keys. The only shared state is the pair of atomic flags behind
 * DisableFsRedirection and RevertFsRedirection. IsWinPE and CheckExFatSupport wrap their file
 * checks in that pair, reverting only when the switch reported success.
 */
#include "core/sys_env.h"

#include <atomic>
#include <exception>
#include <string_view>

#include "core/sys_files.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/winpath.h"

namespace vlm::core {

namespace {

namespace wp = platform::winpath;

// True only for an existing entry that is not a folder; a folder of that name does not count.
bool FileExists(std::string_view path) {
  uint32_t attributes = platform::Current().files.GetFileAttributes(path);
  return attributes != platform::kInvalidFileAttributes && !(attributes & platform::kFileAttributeDirectory);
}

// Keys of the system are read through the 64-bit view on a 64-bit Windows,
// the way the registry helpers read them.
platform::RegView SystemView() {
  return platform::Current().system.Is64BitSystem() ? platform::RegView::Key64 : platform::RegView::Default;
}

bool VersionInfo(platform::OsVersionInfo& info) { return platform::Current().system.GetVersionEx(info); }

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Removes every case-insensitive occurrence of `word`.
std::string RemoveNoCase(std::string text, std::string_view word) {
  // The lowered copy is erased in step with the text, so each position found in it stays valid in
  // the text.
  std::string lower = wp::ToLowerAscii(text);
  const std::string key = wp::ToLowerAscii(word);
  size_t at = 0;
  while ((at = lower.find(key, at)) != std::string::npos) {
    text.erase(at, key.size());
    lower.erase(at, key.size());
  }
  return text;
}

std::string Trim(std::string_view text) {
  // Only space, tab, CR and LF count as blanks; a text of blanks alone gives an empty string.
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// The redirection state saved by DisableFsRedirection for the revert.
std::atomic<bool> gRedirectionDisabled{false};
std::atomic<bool> gPreviousRedirectionDisabled{false};

}  // namespace

bool IsWinPE() {
  auto& platform = platform::Current();
  auto& registry = platform.registry;
  const auto root = platform::RegRoot::LocalMachine;
  const auto view = SystemView();
  // The first check that holds answers true, in this order: the MiniNT key, the start options, the
  // install date, and then the file probe.
  if (registry.KeyExists(root, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", view)) return true;

  auto options = registry.ReadValue(root, "SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", view);
  if (options) {
    // Matched case-insensitively anywhere in the start options; a value that is not a string is
    // ignored.
    if (auto text = options->AsString(); text && Contains(wp::ToLowerAscii(*text), "minint")) return true;
  }

  uint32_t installDate = 0;
  if (auto value = registry.ReadValue(root, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate", view))
    installDate = value->AsDword().value_or(0);
  if (installDate == 0) return true;

  // Redirection is switched off only on a 64-bit system, and it is reverted, when it was switched,
  // before the result is returned.
  bool redirectionOff = platform.system.Is64BitSystem() && DisableFsRedirection();
  std::string system = wp::IncludeTrailingSeparator(platform.files.GetSystemDirectory());
  // Both tools must be present; either one alone gives false.
  bool pe = FileExists(system + "WPEInit.exe") && FileExists(system + "WPEUtil.exe");
  if (redirectionOff) RevertFsRedirection();
  return pe;
}

bool IsUEFIFirmware() {
  try {
    uint32_t returned = 0;
    // The last error is reset first so a stale code from an earlier call is not read as this
    // query's answer; with no buffer and a size of 0, the error it leaves carries the answer.
    platform::SetLastError(platform::kErrorSuccess);
    bool read = platform::Current().system.GetFirmwareEnvironmentVariable(
        "", "{00000000-0000-0000-0000-000000000000}", nullptr, 0, returned);
    // BIOS firmware answers every variable query with "invalid function".
    return read || platform::LastError() != platform::kErrorInvalidFunction;
  } catch (const std::exception&) {
    // Any exception from the query is taken as not UEFI.
    return false;
  }
}

bool CheckExFatSupport(std::string& message) {
  message.clear();
  platform::OsVersionInfo v;
  // A failed version query gives false with an empty message.
  if (!VersionInfo(v)) return false;
  // Major version 6 and later answer true without looking for the driver.
  if (v.major >= 6) return true;
  bool beforeXpSp2 = v.major < 5 || (v.major == 5 && v.minor == 0) ||
                     (v.major == 5 && v.minor == 1 && v.servicePackMajor < 2);
  if (beforeXpSp2) {
    message = "当前操作系统不支持ExFat文件系统。";
    return false;
  }
  // What is left, 5.1 with service pack 2 or later and 5.2, needs exfat.sys in the drivers folder,
  // looked for with redirection off.
  bool redirectionOff = DisableFsRedirection();
  std::string driver = wp::IncludeTrailingSeparator(platform::Current().files.GetSystemDirectory()) +
                       "drivers\\exfat.sys";
  bool present = FileExists(driver);
  if (redirectionOff) RevertFsRedirection();
  if (present) return true;
  message = "当前操作系统需要补丁KB955704的支持才能使用ExFat文件系统。";
  return false;
}

uint64_t TotalPhysicalMemory() {
  platform::MemoryStatus status;
  // Both memory functions give 0 when the status query fails, the same value a real zero would
  // give.
  return platform::Current().system.GlobalMemoryStatusEx(status) ? status.totalPhys : 0;
}

uint64_t AvailablePhysicalMemory() {
  platform::MemoryStatus status;
  return platform::Current().system.GlobalMemoryStatusEx(status) ? status.availPhys : 0;
}

std::string OSName() {
  platform::OsVersionInfo v;
  if (!VersionInfo(v)) return "Unknown";
  const bool server = v.productType != platform::kVerNtWorkstation;
  auto pick = [server](const char* workstation, const char* serverName) { return server ? serverName : workstation; };
  // Major and minor are packed as major*100+minor: 6.1 gives 601, which picks Windows 7 or Windows
  // Server 2008 R2.
  switch (v.major * 100 + v.minor) {
    case 500: return "Windows 2000";
    case 501: return "Windows XP";
    // 5.2 has no workstation branch; only the R2 query splits it.
    case 502: return platform::Current().system.IsServerR2() ? "Windows Server 2003 R2" : "Windows Server 2003";
    case 600: return pick("Windows Vista", "Windows Server 2008");
    case 601: return pick("Windows 7", "Windows Server 2008 R2");
    case 602: return pick("Windows 8", "Windows Server 2012");
    case 603: return pick("Windows 8.1", "Windows Server 2012 R2");
    case 1000: return pick("Windows 10", "Windows Server 2016 Technical Preview");
    default: return "Unknown";
  }
}

std::string OSShortName() {
  // The product name the system reports about itself ("Windows 10 Pro",
  // "Microsoft Windows XP"); the maker's name in front is not part of it.
  auto value = platform::Current().registry.ReadValue(platform::RegRoot::LocalMachine,
                                                      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                      "ProductName", SystemView());
  // A missing or non-string ProductName gives an empty name, which passes through every step and
  // comes back empty.
  std::string name = value ? value->AsString().value_or("") : "";
  name = Trim(name);
  if (name.size() >= 10 && wp::EqualsNoCase(name.substr(0, 10), "Microsoft ")) name.erase(0, 10);
  // "Windows Server" is removed before "Windows", else "Server" would stay: "Windows Server 2008
  // R2 Enterprise" becomes "2008 R2 Enterprise".
  name = Trim(RemoveNoCase(RemoveNoCase(name, "Windows Server"), "Windows"));
  size_t blank = name.find(' ');
  // Only the first word is kept: "2008 R2 Enterprise" gives "2008", "10 Pro" gives "10".
  return blank == std::string::npos ? name : name.substr(0, blank);
}

bool IsInternetConnected() {
  uint32_t flags = 0;
  // The connection flags are filled by the query and discarded; only its result counts.
  return platform::Current().system.InternetGetConnectedState(flags);
}

// The simulated PC has no WOW64 file-system redirection: a 32-bit process
// sees the same system folder as a 64-bit one. The switch still keeps the
// process-wide state a real system needs for the revert, and calls nothing.
bool DisableFsRedirection() {
  // The state before this call is saved so the next Revert restores it.
  gPreviousRedirectionDisabled = gRedirectionDisabled.exchange(true);
  return true;
}

bool RevertFsRedirection() {
  // Restores what the latest Disable saved; with no Disable before it, this restores false.
  gRedirectionDisabled = gPreviousRedirectionDisabled.load();
  return true;
}

}  // namespace vlm::core
