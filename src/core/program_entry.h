// The program's main routine: from the command line and the state of the
// installation it decides whether this process is the post-installation
// step (inst), the one-shot logon task (runonce), a second copy that only
// activates the first one, the installer that copies the program into its
// folder, or the interactive tool. The windows are reached through
// IStartupFrontEnd so that any front end (windows, console, tests) plugs in.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"

namespace vlm::core {

inline constexpr std::string_view kSingleInstanceMutex = "{193BE964-415A-487B-9F47-DE3A5CABC598}";
inline constexpr std::string_view kLogonTaskName = "Velmorin";
inline constexpr std::string_view kInstallFormClass = "TInstallForm";
inline constexpr std::string_view kMainWindowClass = "TVelmorin";
inline constexpr uint32_t kDefaultRunOnceWait = 10000;

class IStartupFrontEnd {
 public:
  virtual ~IStartupFrontEnd() = default;
  // A message box with an empty caption.
  virtual void ShowMessage(std::string_view text, TMessageIcon icon) = 0;
  // The installer window, modal, with `folder` in its path field; true with
  // the (trimmed) path field on "OK".
  virtual bool ShowInstallForm(std::string& folder) = 0;
  // Initialises the application, creates the main window (class
  // kMainWindowClass) and runs the message loop until it closes.
  virtual void RunMainWindow(TAppConfig& config) = 0;
  // The uninstall dialogs and work.
  virtual void RunUninstall(TAppConfig& config) = 0;
  // The post-installation report of the logon task, waiting at most
  // `waitMs` to get online.
  virtual void RunPostInstallReport(TAppConfig& config, uint32_t waitMs) = 0;
};

// Command-line switches: "-name" or "/name", case-insensitive.
class TSwitches {
 public:
  explicit TSwitches(std::vector<std::string> arguments) : args_(std::move(arguments)) {}
  bool Has(std::string_view name) const;
  // The value following the switch as the next argument (one that is not a
  // switch itself) or appended to it after ':'; nullopt when the switch is
  // absent, an empty text when it carries no value.
  std::optional<std::string> Value(std::string_view name) const;
  const std::vector<std::string>& Arguments() const { return args_; }

 private:
  std::vector<std::string> args_;
};

// The wait of `runonce`: its value as a number, else 10000.
uint32_t RunOnceWait(const TSwitches& switches);

// The parameters of the logon task for the program file.
std::string LogonTaskCreateParameters(std::string_view programFile);
std::string LogonTaskDeleteParameters();

// Writes the Start-menu shortcut into the Windows installation of `windowsFolder`
// (offline inside Windows PE, through its software hive).
bool CreateProgramsShortcutFor(TAppConfig& config, std::string_view windowsFolder);

// The main routine. Returns the process's exit code.
int RunProgram(TAppConfig& config, IStartupFrontEnd& frontEnd);

}  // namespace vlm::core
