/*
 * Locates the image servicing tool, runs it hidden and probes what it can do. Choose picks the
 * path once and caches it; DismPath, UsesOwnCopy and Run all call it first, so the choice holds
 * until Reprobe clears chosen_. Run polls the process every millisecond, appending newly captured
 * output and watching the cancel flag. Probe runs the tool twice and caches whether it is usable
 * and whether it can export drivers. ExportDrivers needs both a finished run and exit code 0.
 */
#include "tools/dism_class.h"

#include "core/sys_files.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/winpath.h"
#include "tools/tool_text.h"

namespace vlm::tools {

namespace {

// 16 << 20 is 16 MiB, the capture limit handed to the process layer for the tool's output.
constexpr uint32_t kCaptureLimit = 16u << 20;

// Splits at line feeds and drops one trailing carriage return per line. A final line feed adds no
// empty line, so "a\r\nb\n" gives "a" and "b"; blank lines inside the text are kept.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

TDismClass::TDismClass(core::TAppConfig& config, const std::atomic<bool>* cancel) : config_(config), cancel_(cancel) {}

void TDismClass::Choose() {
  if (chosen_) return;
  chosen_ = true;
  auto& platform = platform::Current();
  std::string system = platform.files.GetSystemDirectory();
  // Makes sure exactly one separator comes before the file name, whatever form the folder is
  // returned in.
  if (!system.empty() && system.back() != '\\') system += '\\';
  path_ = system + "Dism.exe";
  ownCopy_ = false;
  const std::string own =
      config_.BinDir + (platform.system.Is64BitSystem() ? "amd64" : "x86") + "\\dism.exe";
  // A missing or unverified own copy leaves the system path in place.
  if (platform.files.GetFileAttributes(own) == platform::kInvalidFileAttributes || !config_.VerifyFile(own)) return;
  // The program's copy only when it is newer than the system's.
  const std::string ownVersion = core::GetFileVersion(own);
  const std::string systemVersion = core::GetFileVersion(path_);
  const bool systemMissing = platform.files.GetFileAttributes(path_) == platform::kInvalidFileAttributes;
  // With no system tool, the own copy wins whenever its version can be read. Otherwise only a
  // comparison result of 1 switches to it.
  if (systemMissing ? !ownVersion.empty() : core::CompareVersions(ownVersion, systemVersion) == 1) {
    path_ = own;
    ownCopy_ = true;
  }
}

const std::string& TDismClass::DismPath() {
  Choose();
  return path_;
}

bool TDismClass::UsesOwnCopy() {
  Choose();
  return ownCopy_;
}

bool TDismClass::Run(std::string_view arguments, std::string& output, std::vector<std::string>* latest) {
  Choose();
  auto& platform = platform::Current();
  platform::ProcessStartInfo start;
  start.commandLine = Quoted(path_) + " /English " + TrimText(arguments);
  start.showMode = platform::kSwHide;
  start.captureLimit = kCaptureLimit;
  // The working folder follows the chosen copy, so the own copy starts in the tool folder.
  if (ownCopy_) {
    start.currentDirectory = config_.BinDir;
  } else {
    start.currentDirectory = platform.files.GetSystemDirectory();
  }
  auto process = platform.processes.CreateProcess(start);
  if (!process) {
    LastError = "Cannot start " + path_ + ": " + platform::ErrorMessage(platform::LastError());
    return false;
  }
  // ReadCapturedOutput returns everything captured so far. seen counts the bytes already appended,
  // so each call adds only the new tail, and latest receives just that tail's lines.
  size_t seen = 0;
  auto take = [&] {
    const std::string bytes = process->ReadCapturedOutput();
    if (bytes.size() <= seen) return;
    const std::string chunk = platform.system.AnsiToUtf8(bytes.substr(seen));
    seen = bytes.size();
    output += chunk;
    if (latest) *latest = SplitLines(chunk);
  };
  for (;;) {
    // On cancel the tool is killed and waited for. The output it left is still appended before the
    // call fails.
    if (cancel_ && cancel_->load()) {
      process->Terminate(1);
      process->Wait(platform::kInfinite);
      take();
      LastError = "Cancelled";
      return false;
    }
    if (process->Wait(1) != platform::kWaitTimeout) break;
    take();
  }
  take();
  exitCode_ = process->ExitCode();
  // The exit code is kept for LastExitCode and ExportDrivers even when it reports an error.
  return exitCode_ != platform::kStillActive;
}

bool TDismClass::Probe() {
  if (probed_) return usable_;
  probed_ = true;
  usable_ = false;
  exportSupported_ = false;
  std::string output;
  // The tool counts as usable when its help text, once trimmed, has more than two lines.
  if (Run("/?", output)) usable_ = SplitLines(TrimText(output)).size() > 2;
  if (!usable_) return false;
  output.clear();
  // Either the parameter name, or the command's own name in any case, in its help text counts as
  // export support.
  if (Run("/online /Export-Driver /?", output))
    exportSupported_ = output.find("Destination") != std::string::npos ||
                       platform::winpath::ToLowerAscii(output).find("export-driver") != std::string::npos;
  return usable_;
}

bool TDismClass::Reprobe() {
  probed_ = false;
  // Clearing chosen_ as well makes the path be picked again, not only the probe results.
  chosen_ = false;
  return Probe();
}

bool TDismClass::ExportDrivers(std::string_view targetFolder, std::string& output) {
  // Does not probe first. Success needs both a completed run and exit code 0.
  return Run("/online /Export-Driver /Destination:" + Quoted(targetFolder), output) && exitCode_ == 0;
}

}  // namespace vlm::tools
