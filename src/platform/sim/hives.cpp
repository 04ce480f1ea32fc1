// The registry hives of a fresh machine, made from its description: the
// values Windows itself keeps about its version, folders and environment,
// in the places product code and tools read them.
#include <ctime>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/sim/regf_writer.h"
#include "platform/sim/registry_hive.h"
#include "platform/sim/registry_mounts.h"
#include "platform/sim/templates.h"
#include "platform/winpath.h"

namespace vlm::sim {

namespace {

namespace wp = platform::winpath;
using platform::RegValue;


// Fills one hive; any failure is a MachineError naming the file.
class HiveBuilder {
 public:
  explicit HiveBuilder(const fs::path& file) {
    WriteEmptyHive(file, "ROOT");
    std::string error;
    hive_ = HiveFile::Open(file, true, error);
    if (!hive_) throw MachineError(error);
  }

  hive_node_h Key(std::string_view path) {
    hive_node_h node = hive_->FindOrCreate(SplitKey(path));
    if (!node) throw MachineError(hive_->File().string() + ": the key " + std::string(path) + " cannot be created");
    return node;
  }

  void Set(std::string_view path, std::string_view name, const RegValue& value) {
    if (!hive_->SetValue(Key(path), name, value))
      throw MachineError(hive_->File().string() + ": the value " + std::string(path) + "\\" + std::string(name) +
                         " cannot be set");
  }
  void Sz(std::string_view path, std::string_view name, std::string_view text) {
    Set(path, name, RegValue::String(text));
  }
  void ExpandSz(std::string_view path, std::string_view name, std::string_view text) {
    Set(path, name, RegValue::ExpandString(text));
  }
  void Dword(std::string_view path, std::string_view name, uint32_t value) {
    Set(path, name, RegValue::Dword(value));
  }

  void Commit() {
    std::string error;
    if (!hive_->Commit(error)) throw MachineError(error);
  }

 private:
  std::unique_ptr<HiveFile> hive_;
};

// A shell folder: its value name, the variable its unexpanded path starts
// with, and the rest of the path.
struct ShellFolder {
  const char* name;
  const char* variable;
  const char* rest;
};

// The folder names of Windows Vista and later.
const std::vector<ShellFolder> kUserFolders6 = {
    {"Desktop", "%USERPROFILE%", "Desktop"},
    {"Personal", "%USERPROFILE%", "Documents"},
    {"My Pictures", "%USERPROFILE%", "Pictures"},
    {"My Music", "%USERPROFILE%", "Music"},
    {"My Video", "%USERPROFILE%", "Videos"},
    {"Favorites", "%USERPROFILE%", "Favorites"},
    {"AppData", "%USERPROFILE%", "AppData\\Roaming"},
    {"Local AppData", "%USERPROFILE%", "AppData\\Local"},
    {"Start Menu", "%USERPROFILE%", "AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
    {"Programs", "%USERPROFILE%", "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {"Startup", "%USERPROFILE%", "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {"Templates", "%USERPROFILE%", "AppData\\Roaming\\Microsoft\\Windows\\Templates"},
    {"SendTo", "%USERPROFILE%", "AppData\\Roaming\\Microsoft\\Windows\\SendTo"},
    {"Recent", "%USERPROFILE%", "AppData\\Roaming\\Microsoft\\Windows\\Recent"},
    {"{374DE290-123F-4565-9164-39C4925E467B}", "%USERPROFILE%", "Downloads"},
};

// Windows XP and Server 2003 (no Downloads folder yet).
const std::vector<ShellFolder> kUserFolders5 = {
    {"Desktop", "%USERPROFILE%", "Desktop"},
    {"Personal", "%USERPROFILE%", "My Documents"},
    {"My Pictures", "%USERPROFILE%", "My Documents\\My Pictures"},
    {"My Music", "%USERPROFILE%", "My Documents\\My Music"},
    {"My Video", "%USERPROFILE%", "My Documents\\My Videos"},
    {"Favorites", "%USERPROFILE%", "Favorites"},
    {"AppData", "%USERPROFILE%", "Application Data"},
    {"Local AppData", "%USERPROFILE%", "Local Settings\\Application Data"},
    {"Start Menu", "%USERPROFILE%", "Start Menu"},
    {"Programs", "%USERPROFILE%", "Start Menu\\Programs"},
    {"Startup", "%USERPROFILE%", "Start Menu\\Programs\\Startup"},
    {"Templates", "%USERPROFILE%", "Templates"},
    {"SendTo", "%USERPROFILE%", "SendTo"},
    {"Recent", "%USERPROFILE%", "Recent"},
};

const std::vector<ShellFolder> kCommonFolders6 = {
    {"Common Desktop", "%PUBLIC%", "Desktop"},
    {"Common Documents", "%PUBLIC%", "Documents"},
    {"CommonPictures", "%PUBLIC%", "Pictures"},
    {"CommonMusic", "%PUBLIC%", "Music"},
    {"CommonVideo", "%PUBLIC%", "Videos"},
    {"Common AppData", "%ProgramData%", ""},
    {"Common Start Menu", "%ProgramData%", "Microsoft\\Windows\\Start Menu"},
    {"Common Programs", "%ProgramData%", "Microsoft\\Windows\\Start Menu\\Programs"},
    {"Common Startup", "%ProgramData%", "Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {"Common Administrative Tools", "%ProgramData%", "Microsoft\\Windows\\Start Menu\\Programs\\Administrative Tools"},
    {"Common Templates", "%ProgramData%", "Microsoft\\Windows\\Templates"},
};

const std::vector<ShellFolder> kCommonFolders5 = {
    {"Common Desktop", "%ALLUSERSPROFILE%", "Desktop"},
    {"Common Documents", "%ALLUSERSPROFILE%", "Documents"},
    {"CommonPictures", "%ALLUSERSPROFILE%", "Documents\\My Pictures"},
    {"CommonMusic", "%ALLUSERSPROFILE%", "Documents\\My Music"},
    {"CommonVideo", "%ALLUSERSPROFILE%", "Documents\\My Videos"},
    {"Common AppData", "%ALLUSERSPROFILE%", "Application Data"},
    {"Common Start Menu", "%ALLUSERSPROFILE%", "Start Menu"},
    {"Common Programs", "%ALLUSERSPROFILE%", "Start Menu\\Programs"},
    {"Common Startup", "%ALLUSERSPROFILE%", "Start Menu\\Programs\\Startup"},
    {"Common Administrative Tools", "%ALLUSERSPROFILE%", "Start Menu\\Programs\\Administrative Tools"},
    {"Common Templates", "%ALLUSERSPROFILE%", "Templates"},
};

struct Places {
  std::string profile;      // the user's profile folder
  std::string publicDir;    // %PUBLIC% (Windows 6+)
  std::string programData;  // %ProgramData% (Windows 6+)
  std::string allUsers;     // %ALLUSERSPROFILE%
  std::string programFiles;
  std::string programFilesX86;

  std::string Expand(const ShellFolder& f) const {
    std::string_view var = f.variable;
    std::string base = var == "%USERPROFILE%" ? profile
                       : var == "%PUBLIC%"    ? publicDir
                       : var == "%ProgramData%" ? programData
                                                : allUsers;
    return *f.rest ? wp::Join(base, f.rest) : base;
  }
};

std::string Unexpanded(const ShellFolder& f) {
  return *f.rest ? std::string(f.variable) + "\\" + f.rest : std::string(f.variable);
}

void WriteShellFolders(HiveBuilder& hive, const std::string& explorerKey, const std::vector<ShellFolder>& folders,
                       const Places& places) {
  for (const auto& f : folders) {
    hive.Sz(explorerKey + "\\Shell Folders", f.name, places.Expand(f));
    hive.ExpandSz(explorerKey + "\\User Shell Folders", f.name, Unexpanded(f));
  }
}

// The feature-update name of a Windows 10 build (ReleaseId, DisplayVersion).
std::pair<std::string, std::string> Windows10Release(uint32_t build) {
  struct Release {
    uint32_t build;
    const char* releaseId;
    const char* displayVersion;
  };
  static const Release kReleases[] = {
      {19045, "2009", "22H2"}, {19044, "2009", "21H2"}, {19043, "2009", "21H1"}, {19042, "2009", "20H2"},
      {19041, "2004", ""},     {18363, "1909", ""},     {18362, "1903", ""},     {17763, "1809", ""},
      {17134, "1803", ""},     {16299, "1709", ""},     {15063, "1703", ""},     {14393, "1607", ""},
      {10586, "1511", ""},
  };
  for (const auto& r : kReleases)
    if (build >= r.build) return {r.releaseId, r.displayVersion};
  return {"", ""};
}

std::string LocaleOf(uint32_t codePage) {
  switch (codePage) {
    case 936: return "00000804";
    case 950: return "00000404";
    case 932: return "00000411";
    case 949: return "00000412";
    default: return "00000409";
  }
}

void WriteVersion(HiveBuilder& hive, const std::string& key, const MachineInfo& info, uint32_t installDate) {
  const auto& w = info.windows;
  // Windows 8.1 and later report 6.3 here; the real version has its own values.
  const std::string current = w.major >= 10 ? "6.3" : std::to_string(w.major) + "." + std::to_string(w.minor);
  hive.Sz(key, "ProductName", w.productName);
  hive.Sz(key, "CurrentVersion", current);
  hive.Sz(key, "CurrentBuild", std::to_string(w.build));
  hive.Sz(key, "CurrentBuildNumber", std::to_string(w.build));
  hive.Sz(key, "EditionID", w.edition);
  hive.Sz(key, "SystemRoot", info.windowsFolder);
  hive.Sz(key, "PathName", info.windowsFolder);
  hive.Sz(key, "RegisteredOwner", info.userName);
  hive.Sz(key, "CurrentType", "Multiprocessor Free");
  hive.Sz(key, "InstallationType", info.isPE ? "WindowsPE" : w.server ? "Server" : "Client");
  if (!w.csdVersion.empty()) hive.Sz(key, "CSDVersion", w.csdVersion);
  if (w.major >= 10) {
    hive.Dword(key, "CurrentMajorVersionNumber", w.major);
    hive.Dword(key, "CurrentMinorVersionNumber", w.minor);
    auto [releaseId, displayVersion] = Windows10Release(w.build);
    if (!releaseId.empty()) hive.Sz(key, "ReleaseId", releaseId);
    if (!displayVersion.empty()) hive.Sz(key, "DisplayVersion", displayVersion);
  }
  // A PE system was never installed: it has no install date.
  if (!info.isPE) hive.Dword(key, "InstallDate", installDate);
}

void WriteSoftware(HiveBuilder& hive, const MachineInfo& info, const Places& places, const std::string& userSid) {
  const bool v6 = info.windows.major >= 6;
  const auto installDate = static_cast<uint32_t>(std::time(nullptr));
  const auto& common = v6 ? kCommonFolders6 : kCommonFolders5;

  // Both views: the 64-bit one and, on a 64-bit system, WOW6432Node.
  std::vector<std::string> prefixes = {""};
  if (info.is64Bit) prefixes.push_back("WOW6432Node\\");
  for (const auto& prefix : prefixes) {
    const bool view32 = !prefix.empty();
    WriteVersion(hive, prefix + "Microsoft\\Windows NT\\CurrentVersion", info, installDate);
    const std::string cv = prefix + "Microsoft\\Windows\\CurrentVersion";
    const std::string pf = view32 ? places.programFilesX86 : places.programFiles;
    hive.Sz(cv, "ProgramFilesDir", pf);
    hive.Sz(cv, "CommonFilesDir", wp::Join(pf, "Common Files"));
    if (info.is64Bit) {
      hive.Sz(cv, "ProgramFilesDir (x86)", places.programFilesX86);
      hive.Sz(cv, "CommonFilesDir (x86)", wp::Join(places.programFilesX86, "Common Files"));
      hive.Sz(cv, "ProgramW6432Dir", places.programFiles);
      hive.Sz(cv, "CommonW6432Dir", wp::Join(places.programFiles, "Common Files"));
    }
    hive.ExpandSz(cv, "ProgramFilesPath", "%ProgramFiles%");
    hive.ExpandSz(cv, "DevicePath", "%SystemRoot%\\inf");
    hive.Key(cv + "\\Uninstall");
    hive.Key(cv + "\\Run");
    hive.Key(cv + "\\App Paths");
    WriteShellFolders(hive, cv + "\\Explorer", common, places);
  }
  hive.Key("Classes");

  const std::string profiles = "Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  hive.ExpandSz(profiles, "ProfilesDirectory", v6 ? "%SystemDrive%\\Users" : "%SystemDrive%\\Documents and Settings");
  if (v6) {
    hive.ExpandSz(profiles, "ProgramData", "%SystemDrive%\\ProgramData");
    hive.ExpandSz(profiles, "Public", "%SystemDrive%\\Users\\Public");
    hive.ExpandSz(profiles, "Default", "%SystemDrive%\\Users\\Default");
  } else {
    hive.Sz(profiles, "AllUsersProfile", "All Users");
    hive.Sz(profiles, "DefaultUserProfile", "Default User");
  }
  hive.ExpandSz(profiles + "\\" + userSid, "ProfileImagePath", places.profile);
}

void WriteSystem(HiveBuilder& hive, const MachineInfo& info) {
  const auto& w = info.windows;
  hive.Dword("Select", "Current", 1);
  hive.Dword("Select", "Default", 1);
  hive.Dword("Select", "Failed", 0);
  hive.Dword("Select", "LastKnownGood", 1);
  hive.Key("MountedDevices");

  const std::string control = "ControlSet001\\Control";
  std::string options = info.isPE ? " MININT" : w.major >= 6 ? " NOEXECUTE=OPTIN" : " FASTDETECT NOEXECUTE=OPTIN";
  hive.Sz(control, "SystemStartOptions", options);
  if (info.isPE) hive.Key(control + "\\MiniNT");
  hive.Sz(control + "\\ComputerName\\ComputerName", "ComputerName", info.computerName);
  hive.Sz(control + "\\ProductOptions", "ProductType", w.server ? "ServerNT" : "WinNT");
  hive.Dword(control + "\\Windows", "CSDVersion", w.servicePackMajor << 8);
  const std::string acp = std::to_string(info.ansiCodePage);
  hive.Sz(control + "\\Nls\\CodePage", "ACP", acp);
  hive.Sz(control + "\\Nls\\CodePage", "OEMCP", info.ansiCodePage == 1252 ? "437" : acp);

  const std::string env = control + "\\Session Manager\\Environment";
  hive.ExpandSz(env, "ComSpec", "%SystemRoot%\\system32\\cmd.exe");
  hive.Sz(env, "OS", "Windows_NT");
  std::string path = "%SystemRoot%\\system32;%SystemRoot%;%SystemRoot%\\System32\\Wbem";
  if (w.major > 6 || (w.major == 6 && w.minor >= 1))
    path += ";%SYSTEMROOT%\\System32\\WindowsPowerShell\\v1.0\\";
  hive.ExpandSz(env, "Path", path);
  hive.Sz(env, "PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC");
  hive.Sz(env, "PROCESSOR_ARCHITECTURE", info.is64Bit ? "AMD64" : "x86");
  hive.ExpandSz(env, "TEMP", "%SystemRoot%\\TEMP");
  hive.ExpandSz(env, "TMP", "%SystemRoot%\\TEMP");
  hive.ExpandSz(env, "windir", "%SystemRoot%");
  hive.Sz(env, "USERNAME", "SYSTEM");
  hive.Key("ControlSet001\\Services");
  // The shadow-copy service the system backup relies on (Vista and later),
  // started on demand as Windows installs it.
  if (w.major >= 6) {
    hive.Dword("ControlSet001\\Services\\VSS", "Start", 3);
    hive.Sz("ControlSet001\\Services\\VSS", "DisplayName", "Volume Shadow Copy");
  }
}

void WriteUser(HiveBuilder& hive, const MachineInfo& info, const Places& places, bool systemProfile) {
  const bool v6 = info.windows.major >= 6;
  if (!systemProfile)
    WriteShellFolders(hive, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer", v6 ? kUserFolders6 : kUserFolders5,
                      places);
  const std::string temp = v6 ? "%USERPROFILE%\\AppData\\Local\\Temp" : "%USERPROFILE%\\Local Settings\\Temp";
  hive.ExpandSz("Environment", "TEMP", temp);
  hive.ExpandSz("Environment", "TMP", temp);
  hive.Sz("Control Panel\\International", "Locale", LocaleOf(info.ansiCodePage));
  hive.Key("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  hive.Key("Software\\Classes");
}

}  // namespace

void WriteInitialHives(const Machine& machine) {
  const MachineInfo info = machine.Info();
  const MountTable table = DefaultMountTable(info);
  const bool v6 = info.windows.major >= 6;

  Places places;
  places.profile = ProfileFolder(info);
  places.publicDir = info.systemDrive + "\\Users\\Public";
  places.programData = info.systemDrive + "\\ProgramData";
  places.allUsers = v6 ? places.programData : info.systemDrive + "\\Documents and Settings\\All Users";
  places.programFiles = info.systemDrive + "\\Program Files";
  places.programFilesX86 = info.is64Bit ? info.systemDrive + "\\Program Files (x86)" : places.programFiles;

  Machine::WriteLock lock(machine);
  for (const auto& mount : table.mounts) {
    if (mount.systemStore) continue;
    auto host = machine.MapPath(mount.file);
    if (!host)
      throw MachineError("the hive file " + mount.file + " has no place on the machine: " +
                         platform::ErrorMessage(platform::LastError()));
    std::error_code ec;
    fs::create_directories(host->parent_path(), ec);
    if (ec) throw MachineError("cannot create the folder of " + host->string() + ": " + ec.message());

    HiveBuilder hive(*host);
    if (mount.root == platform::RegRoot::LocalMachine && mount.name == "SOFTWARE")
      WriteSoftware(hive, info, places, table.userSid);
    else if (mount.root == platform::RegRoot::LocalMachine && mount.name == "SYSTEM")
      WriteSystem(hive, info);
    else
      WriteUser(hive, info, places, !mount.currentUser);
    hive.Commit();
  }
  WriteMountTable(machine, table);
}

}  // namespace vlm::sim
