/*
 * Starts external programs through the platform's process service and either waits for their exit
 * code under a time limit or collects what they print. Both paths pick the child's working folder
 * the same way and pass the command line on unchanged. The shell variants prefix the command with
 * the command interpreter and " /C ", then reuse the plain runs.
 */
#include "core/sys_process.h"

#include <memory>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::core {

namespace {

namespace wp = platform::winpath;

bool IsFolder(platform::IFileSystem& files, std::string_view path) {
  // An empty path is rejected before the file system is asked.
  if (path.empty()) return false;
  uint32_t attributes = files.GetFileAttributes(path);
  // A missing path gives the invalid-attribute value and counts as neither folder nor file.
  return attributes != platform::kInvalidFileAttributes && (attributes & platform::kFileAttributeDirectory);
}

bool IsFile(platform::IFileSystem& files, std::string_view path) {
  if (path.empty()) return false;
  uint32_t attributes = files.GetFileAttributes(path);
  return attributes != platform::kInvalidFileAttributes && !(attributes & platform::kFileAttributeDirectory);
}

// The given folder when it exists; else the folder of the command line when
// the whole command line names an existing file; else empty (the child
// inherits the caller's current folder).
std::string WorkingFolder(std::string_view commandLine, std::string_view folder) {
  auto& files = platform::Current().files;
  if (IsFolder(files, folder)) return std::string(folder);
  // The whole command line must be a file, so "C:\Tools\t.exe" runs in "C:\Tools" while
  // "C:\Tools\t.exe -v" falls back to the caller's folder.
  if (IsFile(files, commandLine)) {
    std::string parent = wp::Parent(commandLine);
    if (IsFolder(files, parent)) return parent;
  }
  return {};
}

std::string Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  // Text made only of blanks gives empty, which CommandInterpreter treats as no COMSPEC.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  // For "  a b\r\n", first is 2 and last is 4, so last - first + 1 keeps the three characters "a
  // b".
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

bool RunAndWait(std::string_view commandLine, uint32_t& exitCode, int showMode, uint32_t timeLimitMs,
                std::string_view workingFolder) {
  platform::ProcessStartInfo start;
  start.commandLine = std::string(commandLine);
  start.showMode = showMode;
  start.currentDirectory = WorkingFolder(commandLine, workingFolder);
  auto process = platform::Current().processes.CreateProcess(start);
  if (!process) return false;
  // A zero limit returns right after the start without waiting, so the exit code is unknown and
  // reported as 0.
  if (timeLimitMs == 0) {
    exitCode = 0;
    return true;
  }
  uint32_t wait = process->Wait(timeLimitMs);
  if (wait == platform::kWaitTimeout) {
    // The child is ended with exit code 0; only when that works are the time-out code and last
    // error set, otherwise exitCode stays as the caller passed it.
    if (process->Terminate(0)) {
      exitCode = kTimeoutExitCode;
      platform::SetLastError(platform::kErrorWaitTimeout);
    }
    return false;
  }
  // A failed wait returns false and leaves exitCode untouched.
  if (wait != platform::kWaitObject0) return false;
  exitCode = process->ExitCode();
  return true;
}

bool RunOk(std::string_view commandLine, int showMode, std::string_view workingFolder, uint32_t timeLimitMs) {
  uint32_t exitCode = 0;
  // With a zero limit exitCode is 0, so this is true as soon as the start worked.
  return RunAndWait(commandLine, exitCode, showMode, timeLimitMs, workingFolder) && exitCode == 0;
}

bool RunCaptured(std::string_view commandLine, std::string& output, std::string_view workingFolder) {
  output.clear();
  platform::ProcessStartInfo start;
  start.commandLine = std::string(commandLine);
  start.showMode = platform::kSwHide;
  // The platform drains the pipe while the child runs and keeps the first
  // bytes, so a talkative child is never blocked.
  start.captureLimit = kCaptureLimit;
  start.currentDirectory = WorkingFolder(commandLine, workingFolder);
  auto& platform = platform::Current();
  auto process = platform.processes.CreateProcess(start);
  if (!process) return false;
  // Only a completed wait counts; the output is read after the child has ended.
  if (process->Wait(platform::kInfinite) != platform::kWaitObject0) return false;
  std::string bytes = process->ReadCapturedOutput();
  // Output longer than the limit is cut to kCaptureLimit bytes before conversion.
  if (bytes.size() > kCaptureLimit) bytes.resize(kCaptureLimit);
  // Console tools print in the system's ANSI code page.
  output = platform.system.AnsiToUtf8(bytes);
  return true;
}

std::string CommandInterpreter() {
  auto& platform = platform::Current();
  std::string comspec;
  // A failed lookup clears whatever was written into comspec.
  if (platform.processes.GetEnvironmentVariable("COMSPEC", comspec)) comspec = Trim(comspec);
  else comspec.clear();
  if (!comspec.empty()) return comspec;
  // IncludeTrailingSeparator turns a system folder "C:\Windows\System32" into
  // "C:\Windows\System32\cmd.exe".
  return wp::IncludeTrailingSeparator(platform.files.GetSystemDirectory()) + "cmd.exe";
}

bool ShellRunOk(std::string_view command, int showMode, std::string_view workingFolder, uint32_t timeLimitMs) {
  // The command follows " /C " unquoted, so quoting is left to the caller.
  return RunOk(CommandInterpreter() + " /C " + std::string(command), showMode, workingFolder, timeLimitMs);
}

bool ShellRunCaptured(std::string_view command, std::string& output, std::string_view workingFolder) {
  return RunCaptured(CommandInterpreter() + " /C " + std::string(command), output, workingFolder);
}

}  // namespace vlm::core
