// The worker's side of component downloads: connects the download engine's
// events to the update class (digest check, installation, queue upkeep)
// and runs a whole check-and-download the way a task thread does.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "online/module_item.h"

namespace vlm::online {

class TUpdateClass;
class TXunleiClass;

// What became of one update download (kind 0 task).
enum class TItemOutcome : uint8_t {
  Installed,      // verified and installed
  DigestMismatch, // the download differs from the manifest: the task failed (error 6)
  NotInstalled,   // verified, but InstallModule refused or failed
};

using TItemReport = std::function<void(const TModuleItem& item, TItemOutcome outcome)>;

// Sets the engine's OnGetFileDigest, OnTaskComplete, OnTaskRemoved,
// OnBatchComplete and OnStopped. Tasks of other kinds, and every event, still
// reach the handlers that were assigned before (they are chained).
// `report` (optional) hears about every update download handled.
void BindUpdateDownloads(TXunleiClass& engine, TUpdateClass& update, TItemReport report = {});

struct TUpdateRun {
  bool Evaluated = false;  // a manifest was evaluated
  bool Queued = false;     // the downloading run found work
  bool TimedOut = false;   // the batch did not end in time (it was stopped)
  bool Stopped = false;    // failed downloads were given up after the retries
  bool BasicComplete = false;
  bool BranchComplete = false;
  bool ProgramOutdated = false;  // the program item still needs an update
};

// The flow of a task thread, with this thread also pumping the engine (the
// worker's part): CheckUpdates(mask, false, mode, 1); when something was
// queued, Pump until DoneEvent is set (a failed batch is retried twice, then
// stopped) or `timeoutMs` passed; then CheckUpdates(mask, true, mode, 1)
// again. The engine must be bound with BindUpdateDownloads.
TUpdateRun RunUpdateDownloads(TXunleiClass& engine, TUpdateClass& update, uint8_t mask, uint8_t mode,
                              uint32_t timeoutMs);

}  // namespace vlm::online
