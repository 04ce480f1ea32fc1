#include "core/sys_shell.h"

#include <cstdlib>
#include <cstdio>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::core {

namespace {

namespace wp = platform::winpath;

// ShellExecute reports success with a value above 32.
constexpr uint32_t kShellStartedAbove = 32;

uint32_t Attributes(std::string_view path) { return platform::Current().files.GetFileAttributes(path); }

}  // namespace

SystemError::SystemError(uint32_t code) : std::runtime_error(platform::ErrorMessage(code)), code_(code) {}

bool OpenURL(std::string_view target) {
  return platform::Current().processes.ShellExecute("open", target, "", "", platform::kSwShowNormal) >
         kShellStartedAbove;
}

bool OpenFolder(std::string_view folder) {
  uint32_t attributes = Attributes(folder);
  if (attributes == platform::kInvalidFileAttributes || !(attributes & platform::kFileAttributeDirectory))
    return false;
  return platform::Current().processes.ShellExecute("explore", folder, "", "", platform::kSwShowNormal) >
         kShellStartedAbove;
}

bool ShowInExplorer(std::string_view file) {
  if (Attributes(file) == platform::kInvalidFileAttributes) return false;
  std::string parameters = "/n, /e, /select, " + std::string(file);
  return platform::Current().processes.ShellExecute("open", "explorer", parameters, "", platform::kSwShowNormal) >
         kShellStartedAbove;
}

bool Relaunch(std::string_view file, std::string_view parameters) {
  auto& platform = platform::Current();
  platform::OsVersionInfo version;
  const bool before6 = platform.system.GetVersionEx(version) && version.major < 6;
  const std::string folder = wp::Parent(file);
  const int show = before6 ? platform::kSwShowNormal : platform::kSwShow;
  if (platform.processes.ShellExecute("open", file, parameters, folder, show) <= kShellStartedAbove) return false;
  std::fflush(nullptr);
  // Before Windows 6 the application ends normally; later the process is
  // terminated at once so that nothing of it outlives the new copy's start.
  if (before6) std::exit(0);
  std::_Exit(0);
}

bool EnablePrivilege(std::string_view name, bool enable) {
  platform::SetLastError(platform::kErrorSuccess);
  platform::Current().system.AdjustPrivilege(name, enable);
  // The adjustment can "work" and still leave an error: the token does not
  // hold the privilege (not all assigned).
  if (uint32_t error = platform::LastError(); error != platform::kErrorSuccess) throw SystemError(error);
  return true;
}

bool ForceForegroundWindow(platform::WindowId window) {
  auto& processes = platform::Current().processes;
  // The input of the foreground thread is attached to the window's thread on
  // a real system so that the switch is allowed; the platform's
  // SetForegroundWindow makes that switch itself.
  if (processes.GetForegroundWindow() != window) processes.SetForegroundWindow(window);
  processes.ShowWindow(window, processes.IsIconic(window) ? platform::kSwRestore : platform::kSwShow);
  return processes.GetForegroundWindow() == window;
}

platform::WindowId FindProcessWindow(uint32_t processId) {
  if (processId == 0) return 0;
  auto& processes = platform::Current().processes;
  for (platform::WindowId window : processes.EnumProcessWindows(processId))
    if (processes.IsWindowVisible(window) && processes.IsWindowEnabled(window)) return window;
  return 0;
}

}  // namespace vlm::core
