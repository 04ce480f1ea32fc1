/*
 * Decides what this process does from its switches and the installation state, in numbered steps.
 * RunProgram wraps MainRoutine so the single-instance mutex is released however it ends, and it
 * turns TProcessExit into the exit code. MainRoutine handles inst and runonce before creating the
 * mutex, so those runs never count as a second copy. It then locates the installation, may
 * install, prepares it, and hands off to the front end for uninstall or the main window.
 */
#include "core/program_entry.h"

#include <charconv>
#include <memory>

#include "core/sys_env.h"
#include "core/sys_files.h"
#include "core/sys_registry.h"
#include "core/sys_shell.h"
#include "core/sys_shortcuts.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::core {

namespace {

namespace wp = platform::winpath;
using platform::Current;

// Every byte up to space counts as blank, control characters included; "\t a \r" gives "a".
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// A lone "-" or "/" is an ordinary argument, not a switch.
bool IsSwitch(std::string_view arg) { return arg.size() > 1 && (arg[0] == '-' || arg[0] == '/'); }

bool FolderExists(std::string_view path) {
  uint32_t a = Current().files.GetFileAttributes(path);
  // True only when the path exists and is a folder; a file of that name gives false.
  return a != platform::kInvalidFileAttributes && (a & platform::kFileAttributeDirectory);
}

// Releases the single-instance mutex on every path out of the routine.
class TInstanceMutex {
 public:
  // The mutex is created without initial ownership; only its existence signals another instance.
  void Create() { mutex_ = Current().processes.CreateMutex(kSingleInstanceMutex, false); }
  bool Held() const { return mutex_ != nullptr; }
  // Dropping the handle releases the mutex; on an empty holder this does nothing.
  void Release() { mutex_.reset(); }

 private:
  std::unique_ptr<platform::IMutex> mutex_;
};

}  // namespace

bool TSwitches::Has(std::string_view name) const { return Value(name).has_value(); }

std::optional<std::string> TSwitches::Value(std::string_view name) const {
  // Scans from the first argument and returns on the first matching switch, so a repeated switch
  // yields its first value.
  for (size_t i = 0; i < args_.size(); ++i) {
    std::string_view a = args_[i];
    if (!IsSwitch(a)) continue;
    std::string_view body = a.substr(1);
    if (wp::EqualsNoCase(body, name)) {
      // "/dir D:\x" gives "D:\x", while "/dir /silent" gives an empty text because the next
      // argument is itself a switch.
      if (i + 1 < args_.size() && !IsSwitch(args_[i + 1])) return args_[i + 1];
      return std::string();
    }
    // Matches the name followed by ':', so "/dir:D:\x" gives "D:\x"; "/dirx" does not match "dir".
    if (body.size() > name.size() && body[name.size()] == ':' && wp::EqualsNoCase(body.substr(0, name.size()), name))
      return std::string(body.substr(name.size() + 1));
  }
  return std::nullopt;
}

uint32_t RunOnceWait(const TSwitches& switches) {
  std::string v = Trim(switches.Value("runonce").value_or(""));
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  // Falls back to 10000 when the switch is absent or empty, has trailing text ("50x"), is negative
  // or overflows uint32_t. " 5000 " gives 5000 after trimming.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return kDefaultRunOnceWait;
  return value;
}

std::string LogonTaskCreateParameters(std::string_view programFile) {
  // For "C:\P\v.exe" this yields /Create /TN Velmorin /TR "\"C:\P\v.exe\" /runonce" /RU "NT
  // AUTHORITY\SYSTEM" /SC ONLOGON /F. The escaped inner quotes keep a path with spaces whole in
  // the task's command.
  return "/Create /TN " + std::string(kLogonTaskName) + " /TR \"\\\"" + std::string(programFile) +
         "\\\" /runonce\" /RU \"NT AUTHORITY\\SYSTEM\" /SC ONLOGON /F";
}

std::string LogonTaskDeleteParameters() { return "/Delete /TN " + std::string(kLogonTaskName) + " /F"; }

bool CreateProgramsShortcutFor(TAppConfig& config, std::string_view windowsFolder) {
  if (windowsFolder.empty() || !FolderExists(windowsFolder)) return false;
  const bool pe = IsWinPE();
  bool privilege = false;
  try {
    // The privilege is enabled before any hive is loaded or shortcut written. An exception here
    // counts as not getting it.
    privilege = EnablePrivilege("SeRestorePrivilege", true);
  } catch (const std::exception&) {
    privilege = false;
  }
  if (!privilege) return true;
  // Disables the privilege again on every return after this point, including the failures below.
  struct Restore {
    ~Restore() {
      try {
        EnablePrivilege("SeRestorePrivilege", false);
      } catch (const std::exception&) {
      }
    }
  } restore;

  std::string programs;
  if (pe) {
    auto& registry = Current().registry;
    const std::string hive = wp::Join(windowsFolder, "system32\\config\\SOFTWARE");
    // A temporary file name supplies the key name under which the offline hive is mounted.
    const std::string keyName = wp::FileName(TempFileName("", false));
    if (keyName.empty() || !registry.LoadHive(platform::RegRoot::LocalMachine, keyName, hive)) return false;
    programs = Trim(RegRead(platform::RegRoot::LocalMachine,
                            keyName + "\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common Programs",
                            TVariant(""), TValueKind::String)
                        .AsString());
    // The hive is unloaded right after the single read, so no later return leaves it mounted.
    registry.UnloadHive(platform::RegRoot::LocalMachine, keyName);
    // The offline system saw itself on another drive: keep the path, take
    // the drive of the folder we were given.
    auto slash = programs.find('\\');
    if (slash == std::string::npos) return false;
    // A read value of "X:\ProgramData\Start" with folder "D:\Windows" gives
    // "D:\ProgramData\Start".
    programs = std::string(1, wp::DriveLetter(windowsFolder)) + ":" + programs.substr(slash);
  } else {
    programs = GetSpecialFolder(platform::kCsidlCommonPrograms);
  }
  if (programs.empty() || !FolderExists(programs)) return false;

  // Outside Windows PE the shortcut is written at once; inside it, only when the installation is
  // found and prepared.
  if (!pe || (config.LocateInstallation() && config.PrepareInstallation(true))) {
    const std::string link = wp::Join(programs, std::string(kShortcutName) + ".lnk");
    const std::string target = config.InstallDir + std::string(kProgramFileName);
    // An existing shortcut that already points at the installed program is left alone.
    if (!wp::EqualsNoCase(GetShortcutTarget(link), target))
      CreateShortcut(link, target, "", "", -1, "", wp::ExcludeTrailingSeparator(config.InstallDir));
  }
  return true;
}

namespace {

int MainRoutine(TAppConfig& config, IStartupFrontEnd& frontEnd, TInstanceMutex& mutex) {
  TSwitches switches(config.Arguments());
  // config.Silent is read at each call, so messages after step 5 follow the silent switch.
  auto message = [&](std::string_view text, TMessageIcon icon) {
    if (!config.Silent) frontEnd.ShowMessage(text, icon);
  };

  // 1-2: the post-installation step.
  config.InstallMode = switches.Has("inst");
  if (config.InstallMode) {
    std::string windows;
    if (!IsWinPE())
      windows = GetWindowsFolder();
    else if (switches.Arguments().size() == 2)
      windows = switches.Arguments()[1];
    if (!windows.empty() && FolderExists(windows) && CreateProgramsShortcutFor(config, windows) && !IsWinPE() &&
        !switches.Has("nostatus")) {
      // The logon task is scheduled only outside Windows PE, after the shortcut step succeeds, and
      // only without nostatus.
      Current().processes.ShellExecute("open", "SCHTASKS.EXE", LogonTaskCreateParameters(config.ProgramPath()),
                                       GetSystemFolder(), platform::kSwHide);
    }
    return 0;
  }

  // 3: the one-shot logon task.
  if (switches.Has("runonce")) {
    frontEnd.RunPostInstallReport(config, RunOnceWait(switches));
    return 0;
  }

  // 4: a second copy only activates the first one.
  mutex.Create();
  // A created mutex with last error ErrorAlreadyExists means another process made it first. When
  // creation fails, Held is false and this copy carries on.
  if (mutex.Held() && platform::LastError() == platform::kErrorAlreadyExists) {
    auto& processes = Current().processes;
    // The installer window is tried before the main window, so a first copy that is still
    // installing is the one brought forward.
    platform::WindowId window = processes.FindWindow(kInstallFormClass, "");
    if (!window) window = processes.FindWindow(kMainWindowClass, "");
    if (window) {
      processes.ShowWindow(window, platform::kSwRestore);
      ForceForegroundWindow(window);
    }
    return 0;
  }

  // 5-6.
  config.Silent = switches.Has("silent");
  if (!config.LocateInstallation()) {
    message("磁盘空间不足，请清理后再运行程序。", TMessageIcon::Information);
    return 0;
  }

  // 7: installed mode started from elsewhere: this start installs.
  if (config.General && !config.IsUninstallMode() &&
      !wp::EqualsNoCase(config.InstallDir, config.ProgramDir())) {
    std::string target = config.InstallDir;
    // A /dir that exists is used only if it is writable. One that does not exist is used only if
    // it can be created and removed again, which leaves nothing behind.
    if (auto dir = switches.Value("dir"); dir && !dir->empty()) {
      if (FolderExists(*dir)) {
        if (IsFolderWritable(*dir)) target = wp::IncludeTrailingSeparator(*dir);
      } else if (Current().files.CreateDirectory(*dir) && Current().files.RemoveDirectory(*dir)) {
        target = wp::IncludeTrailingSeparator(*dir);
      }
    }
    if (!config.Silent) {
      std::string field = Trim(target);
      if (!frontEnd.ShowInstallForm(field)) return 0;
      target = Trim(field);
    }
    // The separator is added after the front end may have edited the path, so InstallDir always
    // ends in one.
    config.SetInstallDir(wp::IncludeTrailingSeparator(target));
  }

  // 8.
  if (!config.PrepareInstallation(config.Silent)) return 0;

  // 9: the copy just installed takes over.
  if (!config.IsUninstallMode()) {
    const std::string installed = config.InstallDir + std::string(kProgramFileName);
    if (!wp::EqualsNoCase(installed, config.ProgramPath())) {
      // The mutex is released first so the relaunched copy does not see itself as a second
      // instance.
      mutex.Release();
      config.CreateProgramsShortcut(installed);
      config.CreateDesktopShortcut(installed);
      // The relaunched copy gets this program's quoted path as its argument.
      if (!config.Silent) Relaunch(installed, wp::QuoteArgument(config.ProgramPath()));
      return 0;
    }
  }

  // 10: a program on a share has no drive root to work from.
  const std::string root = wp::DriveRoot(config.ProgramPath());
  if (root.empty() || Current().volumes.GetDriveType(root) == platform::kDriveNoRootDir) {
    message("请在本地磁盘运行本程序。", TMessageIcon::Information);
    return 0;
  }

  // 11-12.
  if (config.IsUninstallMode()) {
    frontEnd.RunUninstall(config);
    return 0;
  }
  config.WriteUninstallEntry();
  frontEnd.RunMainWindow(config);
  return 0;
}

}  // namespace

int RunProgram(TAppConfig& config, IStartupFrontEnd& frontEnd) {
  TInstanceMutex mutex;
  // Routes the configuration's own messages to the front end; unlike the lambda in MainRoutine,
  // this route is not gated by Silent.
  config.SetMessageHandler([&](std::string_view text, TMessageIcon icon) { frontEnd.ShowMessage(text, icon); });
  try {
    int code = MainRoutine(config, frontEnd, mutex);
    mutex.Release();
    return code;
  } catch (const TProcessExit& exit) {
    mutex.Release();
    // TProcessExit ends the run early with its code once the mutex is released.
    return exit.Code();
  } catch (...) {
    mutex.Release();
    // Any other exception propagates unchanged after the mutex is released.
    throw;
  }
}

}  // namespace vlm::core
