// Exit codes of the machine's programs are 32-bit, a host process's exit
// status holds 8 bits. A program that ends with a larger code (9009,
// 0xC0000005, ...) leaves the whole code in exitcodes/<pid> of the machine
// folder; the process service takes it from there when it reaps the
// process and the low byte agrees with the host status.
#pragma once
#include <cstdint>

#include "platform/sim/machine.h"

namespace vlm::sim::proc {

// Ends this process with `code` (static destructors run, as with exit()).
[[noreturn]] void ExitProcess(const Machine& machine, uint32_t code);

// The exit code of a reaped child: the recorded one when it exists and
// matches `hostStatus`, else `hostStatus`. The record is removed.
uint32_t TakeExitCode(const fs::path& machineDir, uint32_t pid, uint32_t hostStatus);

}  // namespace vlm::sim::proc
