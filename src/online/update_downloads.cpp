/*
 * Connects the download engine's callbacks to the update class and runs one check-and-download
 * cycle on the calling thread. BindUpdateDownloads replaces five engine handlers with wrappers
 * that do the update work and then call whatever handler was there before. Update tasks that the
 * engine reports as complete pass through CompleteUpdateTask, which checks the digest and
 * installs. RunUpdateDownloads first calls CheckUpdates to queue work, then pumps the engine until
 * DoneEvent is set, retrying failed batches, and finally calls CheckUpdates again to collect the
 * result. Each handler swap happens under the engine's Lock.
 */
#include "online/update_downloads.h"

#include <mutex>
#include <utility>

#include "core/app_config.h"
#include "online/update_class.h"
#include "online/xunlei_class.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::online {

namespace wp = platform::winpath;

namespace {

// Number of retries a run allows after OnBatchFailed fires. With 2, the first two failures call
// RetryFailed and the third calls StopAll.
constexpr int kRetries = 2;

// Handles a completed update download; false for other kinds.
bool CompleteUpdateTask(TXunleiClass& engine, TUpdateClass& update, TMyDownTaskInfo& task, const TItemReport& report) {
  // Returning false hands non-update tasks, and tasks without an item, to the OnTaskComplete
  // handler that was chained before.
  if (task.Kind != kTaskUpdate || !task.Item) return false;
  auto& item = *static_cast<TModuleItem*>(task.Item);
  // The digest comparison ignores case, so hash text in upper or lower case matches.
  if (!wp::EqualsNoCase(core::FileDigest(task.LocalPath), item.Hash)) {
    // The engine deletes the bad file in the same step and waits for a retry.
    if (!engine.StopRequested) {
      task.Failed = true;
      task.ErrorCode = xl::kErrFileCheck;
      if (engine.OnTaskError) engine.OnTaskError(engine);
    }
    if (report) report(item, TItemOutcome::DigestMismatch);
    return true;
  }
  // InstallModule sets keep when the downloaded file must stay. Installed then stops TaskRemoved
  // from deleting LocalPath.
  bool keep = false;
  const bool installed = update.InstallModule(item, task.LocalPath, keep);
  if (keep) task.Installed = true;
  if (report) report(item, installed ? TItemOutcome::Installed : TItemOutcome::NotInstalled);
  return true;
}

}  // namespace

void BindUpdateDownloads(TXunleiClass& engine, TUpdateClass& update, TItemReport report) {
  std::lock_guard guard(engine.Lock);
  // With this set, CreateInEngine can skip a download when the module's existing file already
  // matches the manifest hash.
  engine.OnGetFileDigest = [](std::string_view file) { return core::FileDigest(file); };

  // Each old handler is moved into the new lambda so that it still runs afterwards. Binding a
  // second time wraps the wrappers again.
  auto complete = std::move(engine.OnTaskComplete);
  engine.OnTaskComplete = [&update, complete, report](TXunleiClass& sender) {
    // Current is the task Pump was handling when it fired the completion event.
    if (sender.Current && CompleteUpdateTask(sender, update, *sender.Current, report)) return;
    if (complete) complete(sender);
  };
  auto removed = std::move(engine.OnTaskRemoved);
  engine.OnTaskRemoved = [&update, removed](TXunleiClass& sender, TMyDownTaskInfo& task) {
    // Removal covers cancellation, failure cleanup and shutdown, so the update class forgets the
    // module whichever way the task leaves.
    if (task.Kind == kTaskUpdate) update.ForgetModule(static_cast<const TModuleItem*>(task.Item));
    if (removed) removed(sender, task);
  };
  auto batch = std::move(engine.OnBatchComplete);
  engine.OnBatchComplete = [&update, batch](TXunleiClass& sender) {
    // The update side is told that downloads ended, both on a completed batch and on a stop.
    update.DownloadsDone();
    if (batch) batch(sender);
  };
  auto stopped = std::move(engine.OnStopped);
  engine.OnStopped = [&update, stopped](TXunleiClass& sender) {
    update.DownloadsDone();
    if (stopped) stopped(sender);
  };
}

TUpdateRun RunUpdateDownloads(TXunleiClass& engine, TUpdateClass& update, uint8_t mask, uint8_t mode,
                              uint32_t timeoutMs) {
  TUpdateRun run;
  // The first call passes false as the second argument, and its result says whether anything was
  // queued. Without an evaluated manifest, the run ends here.
  run.Queued = update.CheckUpdates(mask, false, mode, kOwnerUpdateForm);
  run.Evaluated = update.Evaluated;
  if (!run.Evaluated) return run;

  // If DoneEvent is already set, nothing is pending, and the run goes straight to the final check.
  if (!update.DoneEvent.IsSet()) {
    // Listen for failed batches while this run pumps.
    bool batchFailed = false;
    std::function<void(TXunleiClass&)> previous;
    {
      std::lock_guard guard(engine.Lock);
      // The previous handler is copied, not moved, so that it can be put back unchanged after the
      // loop.
      previous = engine.OnBatchFailed;
      engine.OnBatchFailed = [&batchFailed, previous](TXunleiClass& sender) {
        batchFailed = true;
        if (previous) previous(sender);
      };
    }
    auto& clock = platform::Current().clock;
    const uint64_t start = clock.TickCount64();
    int retries = 0;
    // Each turn waits up to 10 ms for DoneEvent and then pumps. Pump does real work at most once a
    // second unless LastPump was reset.
    while (!update.DoneEvent.Wait(10)) {
      engine.Pump();
      if (batchFailed) {
        batchFailed = false;
        if (retries < kRetries) {
          ++retries;
          engine.RetryFailed();
        } else {
          run.Stopped = true;
          engine.StopAll();
        }
      }
      // Example: with timeoutMs 60000, the loop ends on the first turn after 60 s. After StopAll,
      // up to 10 s is allowed for the stop to set DoneEvent.
      if (clock.TickCount64() - start > timeoutMs) {
        run.TimedOut = true;
        engine.StopAll();
        update.DoneEvent.Wait(10000);
        break;
      }
    }
    std::lock_guard guard(engine.Lock);
    engine.OnBatchFailed = previous;
  }

  // Passing true as the second argument is the check that reads what the downloads achieved. Its
  // flags are then copied into run.
  update.CheckUpdates(mask, true, mode, kOwnerUpdateForm);
  run.Evaluated = update.Evaluated;
  run.BasicComplete = update.BasicComplete;
  run.BranchComplete = update.BranchComplete;
  run.ProgramOutdated = update.ProgramItem.NeedUpdate;
  return run;
}

}  // namespace vlm::online
