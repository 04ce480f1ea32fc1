/*
 * Reads the values the setup left under the installer key in the 64-bit registry view and queues
 * them on a statistics reporter: one install event, plus one software event for each value of the
 * Soft subkey. It then waits for the reporter to drain its queue and deletes the key. The logon
 * task is deleted afterwards by running the scheduler tool, whether or not the key was found. The
 * function returns early, leaving both key and task, only when the reporter stays offline for the
 * whole wait. Missing values, or values of another type, fall back to defaults.
 */
#include "online/post_install_report.h"

#include <optional>
#include <string>

#include "core/program_entry.h"
#include "core/sys_files.h"
#include "core/sys_process.h"
#include "online/status_count.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::online {

namespace {

namespace wp = platform::winpath;
using platform::RegRoot;
using platform::RegView;

std::optional<platform::RegValue> ReadInstallerValue(std::string_view name) {
  return platform::Current().registry.ReadValue(RegRoot::LocalMachine, kInstallerKey, name, RegView::Key64);
}

// A DWORD reads as a signed 32-bit number, a QWORD as a signed 64-bit one.
std::optional<int64_t> ReadInteger(std::string_view name) {
  auto v = ReadInstallerValue(name);
  if (!v) return std::nullopt;
  // Any other registry type, or a payload the accessor rejects, yields nullopt so the caller's
  // value_or default applies.
  if (v->type == platform::kRegDword) {
    // The cast makes a DWORD of 0xFFFFFFFF read as -1, which ReportInstall then treats as "no
    // install id" and omits.
    if (auto d = v->AsDword()) return static_cast<int32_t>(*d);
  } else if (v->type == platform::kRegQword) {
    if (auto q = v->AsQword()) return static_cast<int64_t>(*q);
  }
  return std::nullopt;
}

std::optional<std::string> ReadText(std::string_view name) {
  auto v = ReadInstallerValue(name);
  if (!v) return std::nullopt;
  return v->AsString();
}

// A value of the "Soft" key as the text the report sends.
std::string ValueText(const platform::RegValue& v) {
  // Text values pass through and numbers print as unsigned decimal; any other type gives an empty
  // string, so the reported line becomes just "name_".
  if (auto s = v.AsString()) return *s;
  if (v.type == platform::kRegDword) {
    if (auto d = v.AsDword()) return std::to_string(*d);
  }
  if (v.type == platform::kRegQword) {
    if (auto q = v.AsQword()) return std::to_string(*q);
  }
  return {};
}

bool DeleteLogonTask() {
  const std::string system = core::GetSystemFolder();
  const std::string command =
      wp::QuoteArgument(wp::Join(system, "SCHTASKS.EXE")) + " " + core::LogonTaskDeleteParameters();
  // Starts non-zero so the task counts as deleted only when the tool itself reports exit code 0.
  uint32_t exitCode = 1;
  // Runs hidden, with the system folder as working directory, and gives the tool at most
  // kTaskDeleteTimeLimitMs.
  return core::RunAndWait(command, exitCode, platform::kSwHide, kTaskDeleteTimeLimitMs, system) && exitCode == 0;
}

}  // namespace

TPostInstallOutcome RunPostInstallReport(const core::TAppConfig& config, uint32_t waitMs) {
  TPostInstallOutcome outcome;
  auto& p = platform::Current();
  outcome.KeyFound = p.registry.KeyExists(RegRoot::LocalMachine, kInstallerKey, RegView::Key64);
  if (outcome.KeyFound) {
    // Defaults for missing values: InstallID 0 (still sent as install_unid), Mode and Type 1,
    // FileSize 0.
    const int64_t installId = ReadInteger("InstallID").value_or(0);
    const int64_t mode = ReadInteger("Mode").value_or(1);
    const int64_t type = ReadInteger("Type").value_or(1);
    std::string version = ReadText("Version").value_or("");
    if (version.empty()) version = core::ProgramVersion();
    // Only a missing Channel falls back to the configured one; a present but empty text stays
    // empty, and the reporter then sends no channel.
    const std::string channel = ReadText("Channel").value_or(config.Channel);
    const std::string serial = ReadText("Serial").value_or("");
    const std::string fileName = ReadText("FileName").value_or("");
    const int64_t fileSize = ReadInteger("FileSize").value_or(0);
    const bool fromFile = ReadInteger("File").value_or(0) != 0;

    TStatusCountNewClass reporter(version, channel);
    reporter.SetSerial(serial);
    reporter.InstalledFromFile = fromFile;
    // Set before Start so the thread ends once the queue drains, which the unlimited WaitFor below
    // relies on.
    reporter.StopWhenIdle = true;
    reporter.Start();
    // Offline for the whole wait: the key and the task stay for the next logon.
    if (!reporter.OnlineEvent.Wait(waitMs)) return outcome;
    outcome.Online = true;

    platform::OsVersionInfo os;
    // A failed query leaves a zeroed version, which SystemNameFor reports as "other".
    if (!p.system.GetVersionEx(os)) os = {};
    // Holding the recursive queue lock keeps the thread from sending the install event, finding
    // nothing pending and stopping before the software events are queued. The nested locks taken
    // by ReportInstall and Enqueue re-enter the same mutex.
    reporter.LockQueue();
    reporter.ReportInstall(mode, static_cast<uint64_t>(fileSize), fileName, type,
                           installId, os);
    ++outcome.EventsQueued;
    if (auto soft = p.registry.EnumValues(RegRoot::LocalMachine, kInstallerSoftKey, RegView::Key64)) {
      for (const auto& v : *soft) {
        reporter.ReportSoftware(v.name + "_" + ValueText(v.value));
        ++outcome.EventsQueued;
      }
    }
    reporter.UnlockQueue();
    reporter.WaitFor(0xFFFFFFFFu);
    outcome.KeyDeleted = p.registry.DeleteKey(RegRoot::LocalMachine, kInstallerKey, RegView::Key64);
  }
  outcome.TaskDeleteRun = DeleteLogonTask();
  return outcome;
}

}  // namespace vlm::online
