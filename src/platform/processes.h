// Processes, top-level windows, named mutexes and the shell's "open".
// Shaped after CreateProcess / WaitForSingleObject / TerminateProcess,
// FindWindow and friends, CreateMutex and ShellExecute: failures are false,
// null or 0 with the thread's last error set (errors.h).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::platform {

// Wait results and timeouts (the Win32 values).
enum : uint32_t {
  kInfinite = 0xFFFFFFFFu,
  kWaitObject0 = 0,
  kWaitAbandoned = 0x80,
  kWaitTimeout = 258,
  kWaitFailed = 0xFFFFFFFFu,
  kStillActive = 259,
};

// Show commands (SW_*).
enum : int {
  kSwHide = 0,
  kSwShowNormal = 1,
  kSwShowMinimized = 2,
  kSwShowMaximized = 3,
  kSwShowNoActivate = 4,
  kSwShow = 5,
  kSwMinimize = 6,
  kSwShowMinNoActive = 7,
  kSwShowNA = 8,
  kSwRestore = 9,
  kSwShowDefault = 10,
};

struct ProcessStartInfo {
  // The whole command line, passed on exactly as given (no quotes added).
  // Its first token names the program.
  std::string commandLine;
  // Current directory of the child (a Windows path); empty = the caller's.
  std::string currentDirectory;
  int showMode = kSwShowNormal;
  // When above 0, standard output and standard error go into one pipe whose
  // first `captureLimit` bytes are kept (ReadCapturedOutput); the rest is
  // read and discarded so the child never blocks on a full pipe.
  uint32_t captureLimit = 0;
  // Variables added to (or replacing those of) the inherited environment.
  std::map<std::string, std::string> environment;
};

// A started process, like the process handle of CreateProcess. Destroying
// it closes the handle; the process runs on.
class IProcess {
 public:
  virtual ~IProcess() = default;
  virtual uint32_t Id() const = 0;
  // kWaitObject0 when the process has ended, kWaitTimeout after `ms`
  // milliseconds (kInfinite waits for ever).
  virtual uint32_t Wait(uint32_t ms) = 0;
  // The exit code, kStillActive while it runs.
  virtual uint32_t ExitCode() = 0;
  // Ends the process (and the processes it started in its group) with the
  // given exit code. False with the last error when it had ended already.
  virtual bool Terminate(uint32_t exitCode) = 0;
  // The output captured so far (at most the capture limit). After the
  // process has ended this holds everything it wrote up to that limit.
  virtual std::string ReadCapturedOutput() = 0;
};

using WindowId = uint64_t;  // HWND; 0 is none

// A handle of a named mutex. Destroying it closes the handle.
class IMutex {
 public:
  virtual ~IMutex() = default;
  // kWaitObject0 when owned, kWaitAbandoned when owned after the previous
  // owner ended without releasing it, kWaitTimeout after `ms`. A thread
  // that owns the mutex may wait on it again (it counts).
  virtual uint32_t Wait(uint32_t ms) = 0;
  // False with kErrorNotOwner when the calling thread does not own it.
  virtual bool Release() = 0;
};

class IProcesses {
 public:
  virtual ~IProcesses() = default;

  // --- processes ------------------------------------------------------
  // Null with the last error: kErrorFileNotFound / kErrorPathNotFound when
  // the program is missing, kErrorBadExeFormat when it is no program,
  // kErrorDirectory when the current directory does not exist.
  virtual std::unique_ptr<IProcess> CreateProcess(const ProcessStartInfo& start) = 0;

  // This process's side: its command line (as its parent passed it), id
  // and environment variables (names compare case-insensitively).
  virtual std::string GetCommandLine() = 0;
  virtual uint32_t GetCurrentProcessId() = 0;
  // False with kErrorEnvVarNotFound when the variable is not set.
  virtual bool GetEnvironmentVariable(std::string_view name, std::string& value) = 0;

  // --- top-level windows of the machine's processes -----------------
  // Registers a window owned by this process; 0 with the last error on failure.
  virtual WindowId RegisterWindow(std::string_view className, std::string_view title, bool visible,
                                  bool enabled) = 0;
  // The first window with that class (empty = any) and title (empty = any);
  // 0 when there is none. Windows of ended processes do not count.
  virtual WindowId FindWindow(std::string_view className, std::string_view title) = 0;
  // The windows of a process in the order they were registered.
  virtual std::vector<WindowId> EnumProcessWindows(uint32_t processId) = 0;
  virtual bool GetWindowText(WindowId window, std::string& title) = 0;
  virtual bool SetWindowText(WindowId window, std::string_view title) = 0;
  virtual bool IsWindowVisible(WindowId window) = 0;
  virtual bool IsWindowEnabled(WindowId window) = 0;
  virtual bool IsIconic(WindowId window) = 0;  // minimised
  // Applies a show command; returns whether the window was visible before.
  virtual bool ShowWindow(WindowId window, int command) = 0;
  virtual bool SetForegroundWindow(WindowId window) = 0;
  virtual WindowId GetForegroundWindow() = 0;
  // 0 with kErrorInvalidWindowHandle for an unknown window.
  virtual uint32_t GetWindowProcessId(WindowId window) = 0;
  // Only the owning process may destroy a window (kErrorAccessDenied).
  virtual bool DestroyWindow(WindowId window) = 0;

  // --- named mutexes shared by the machine's processes -------------
  // Opens or creates the mutex. The last error is kErrorAlreadyExists when
  // some process held a handle of it already, else kErrorSuccess. With
  // `initialOwner` the calling thread waits for it (without limit).
  virtual std::unique_ptr<IMutex> CreateMutex(std::string_view name, bool initialOwner) = 0;

  // --- the shell's "open" -------------------------------------------
  // A program (.exe, .com) starts with the parameters; a folder, a web
  // address or a document is handed to the shell (recorded by the machine).
  // Returns a value above 32 on success, else an error value (2 file not
  // found, 3 path not found, 5 access denied, 11 bad format).
  virtual uint32_t ShellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                                std::string_view directory, int show) = 0;
};

}  // namespace vlm::platform
