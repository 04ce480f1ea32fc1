// Starting external tools: wait for them with a time limit, or collect what
// they print. Every tool adapter starts its program through these functions.
// The command line is passed exactly as the caller built it: nothing is
// quoted here, so callers quote paths that may contain blanks.
// None of them raises; a program that cannot be started gives false.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/processes.h"

namespace vlm::core {

// Size of the output pipe and the most output a captured run returns.
inline constexpr uint32_t kCaptureLimit = 65535;
// The exit code reported for a program that outlived its time limit.
inline constexpr uint32_t kTimeoutExitCode = 258;

// Starts the command line and waits up to `timeLimitMs` (platform::kInfinite
// waits for ever). The child runs in `workingFolder` when that exists, else
// in the folder of the command line when the command line is itself an
// existing file, else in the caller's current folder.
//   limit 0   : no wait; exitCode 0, true.
//   time-out  : the child is terminated; exitCode 258 and the last error 258
//               (when the termination worked); false.
//   in time   : exitCode is the child's; true.
bool RunAndWait(std::string_view commandLine, uint32_t& exitCode, int showMode = platform::kSwHide,
                uint32_t timeLimitMs = platform::kInfinite, std::string_view workingFolder = {});

// RunAndWait worked and the exit code is 0.
bool RunOk(std::string_view commandLine, int showMode = platform::kSwHide, std::string_view workingFolder = {},
           uint32_t timeLimitMs = platform::kInfinite);

// Runs the command line hidden, with standard output and standard error in
// one pipe, waits without limit, and returns the first kCaptureLimit bytes it
// printed converted from the system's ANSI code page to UTF-8. True when the
// wait completed; the exit code is not reported (callers judge the output).
bool RunCaptured(std::string_view commandLine, std::string& output, std::string_view workingFolder = {});

// The command interpreter: COMSPEC trimmed, else the system folder's cmd.exe.
std::string CommandInterpreter();

// RunOk / RunCaptured of the command interpreter with " /C " and the command.
bool ShellRunOk(std::string_view command, int showMode = platform::kSwHide, std::string_view workingFolder = {},
                uint32_t timeLimitMs = platform::kInfinite);
bool ShellRunCaptured(std::string_view command, std::string& output, std::string_view workingFolder = {});

}  // namespace vlm::core
