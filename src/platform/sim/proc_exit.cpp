/*
 * Carries 32-bit exit codes across an 8-bit host exit status through a per-pid record file under
 * the machine folder, written by the exiting process and consumed by its parent.
 */
#include "platform/sim/proc_exit.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vlm::sim::proc {

namespace {

fs::path RecordOf(const fs::path& machineDir, uint32_t pid) {
  return machineDir / "exitcodes" / std::to_string(pid);
}

}  // namespace

void ExitProcess(const Machine& machine, uint32_t code) {
  if (code > 0xFF) {
    std::error_code ec;
    fs::path record = RecordOf(machine.Dir(), static_cast<uint32_t>(::getpid()));
    fs::create_directories(record.parent_path(), ec);
    // Without the record the parent still sees the low byte.
    if (!ec) WriteFileAtomically(record, std::to_string(code));
  }
  std::exit(static_cast<int>(code & 0xFF));
}

uint32_t TakeExitCode(const fs::path& machineDir, uint32_t pid, uint32_t hostStatus) {
  fs::path record = RecordOf(machineDir, pid);
  std::ifstream in(record);
  if (!in) return hostStatus;
  std::string text;
  std::getline(in, text);
  in.close();
  std::error_code ec;
  fs::remove(record, ec);
  try {
    // A record counts only if it fits 32 bits and its low byte equals the host status: 9009 is
    // 0x2331, so it is accepted only with status 0x31 (49).
    unsigned long long code = std::stoull(text);
    if (code <= 0xFFFFFFFFull && (code & 0xFF) == hostStatus) return static_cast<uint32_t>(code);
  } catch (const std::exception&) {
    // A damaged record: the host status is all there is.
  }
  return hostStatus;
}

}  // namespace vlm::sim::proc
