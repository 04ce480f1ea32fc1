// Helpers of the process, system and notification tests: the child program
// installed into a test machine and small waits for what a child signals.
#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/processes.h"
#include "support/test_machine.h"

namespace vlm::test {

// Copies the helper child program to the host folder of a C: path given
// relative to the drive ("Windows/System32/helper.exe").
inline fs::path InstallHelper(const TestMachine& tm, const std::string& relative) {
  fs::path target = tm.Dir() / "c" / relative;
  fs::create_directories(target.parent_path());
  fs::copy_file(VLM_TEST_HELPER_PATH, target, fs::copy_options::overwrite_existing);
  return target;
}

// Waits for a file a child creates; false after a minute (a hung child).
inline bool WaitForFile(const fs::path& file) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void Touch(const fs::path& file) { std::ofstream(file) << "go\n"; }

struct RunResult {
  bool started = false;
  uint32_t error = 0;
  uint32_t exitCode = 0;
  std::string output;
};

// Starts a command line, waits for its end and collects the output.
inline RunResult RunToEnd(platform::IProcesses& processes, const std::string& commandLine,
                          const std::string& currentDirectory = "", uint32_t limit = 65535) {
  platform::ProcessStartInfo start;
  start.commandLine = commandLine;
  start.currentDirectory = currentDirectory;
  start.captureLimit = limit;
  start.showMode = platform::kSwHide;
  RunResult r;
  auto p = processes.CreateProcess(start);
  if (!p) {
    r.error = platform::LastError();
    return r;
  }
  r.started = true;
  p->Wait(platform::kInfinite);
  r.exitCode = p->ExitCode();
  r.output = p->ReadCapturedOutput();
  return r;
}

}  // namespace vlm::test
