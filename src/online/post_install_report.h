// The post-installation report: the logon task that the setup registers
// runs the program once with "runonce"; it reports the installer's values
// to the usage statistics, removes the installer's key and then its own
// logon task. Offline for the whole wait, it leaves both for the next logon.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/app_config.h"

namespace vlm::online {

// The key the setup leaves under HKEY_LOCAL_MACHINE (64-bit view), and its
// list of installed extras.
inline constexpr std::string_view kInstallerKey = "SOFTWARE\\Velmorin";
inline constexpr std::string_view kInstallerSoftKey = "SOFTWARE\\Velmorin\\Soft";
// How long the scheduler tool may take to delete the task.
inline constexpr uint32_t kTaskDeleteTimeLimitMs = 60000;

struct TPostInstallOutcome {
  bool KeyFound = false;    // the installer's key was there
  bool Online = false;      // the reporter got online within the wait
  size_t EventsQueued = 0;  // events handed to the reporter
  bool KeyDeleted = false;
  bool TaskDeleteRun = false;  // the scheduler tool ran and ended with 0
};

// Steps of the report; `waitMs` is how long to wait for the computer to be
// online.
TPostInstallOutcome RunPostInstallReport(const core::TAppConfig& config, uint32_t waitMs);

}  // namespace vlm::online
