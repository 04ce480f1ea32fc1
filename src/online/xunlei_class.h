// TXunleiClass: every large download of the program goes through the
// download engine ("Data\Bin\xldl.dll"). The adapter keeps a list of tasks,
// creates them in the engine, starts them one at a time in the order they
// were added, polls them once a second from Pump and reports progress,
// completion, failure and removal through its events.
//
// Threads: the worker calls Pump about every 10 ms; the other operations may
// come from any thread. Every operation takes Lock; events fire with Lock
// held (it is recursive, so handlers may call back into the adapter).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "online/xldl_api.h"
#include "platform/clock.h"

namespace vlm::core {
class TAppConfig;
}

namespace vlm::online {

struct TModuleItem;

// Task kinds: what the task's Item points to.
enum : uint8_t {
  kTaskUpdate = 0,    // TModuleItem
  kTaskImage = 1,     // TFileDownloadItem (a Windows image; Size/Digest make it "already there")
  kTaskSoftware = 2,  // TFileDownloadItem
  kTaskDriver = 3,    // TFileDownloadItem (Completed is set when the download completes)
};

// Task handle values besides the engine's own.
constexpr int32_t kNoHandle = 0;        // not created in the engine yet
constexpr int32_t kPresentHandle = -1;  // the file is already there, no download

// The item of a task of kind 1 to 3 (not owned by the adapter).
struct TFileDownloadItem {
  std::string Url;
  std::string LocalPath;
  int64_t Size = 0;    // expected size (kind 1); 0 = unknown
  std::string Digest;  // expected digest (kind 1); empty = unknown
  bool Completed = false;
};

struct TMyDownTaskInfo {
  uint32_t Number = 0;  // 1-based position in its batch
  uint8_t Kind = kTaskUpdate;
  void* Item = nullptr;  // TModuleItem* (kind 0) or TFileDownloadItem* (kinds 1-3)
  uint8_t Owner = 0;
  std::string Url;
  std::string LocalPath;
  int32_t Handle = kNoHandle;
  xl::TaskParam Param{};
  xl::TaskInfo EngineInfo{};
  uint8_t LastState = 0;
  bool Failed = false;
  bool FailReported = false;
  uint8_t ErrorCode = 0;
  bool CancelRequested = false;
  uint32_t StopTick = 0;
  uint8_t StopAttempts = 0;
  bool Done = false;
  bool RetryRequested = false;
  uint32_t RemainingSeconds = 0;
  uint8_t CaptionChoice = 0;
  bool Installed = false;  // taken over by its owner: kept on removal
};

// One entry of the task list: a fresh GUID text and the task.
struct TTaskEntry {
  std::string Key;
  std::unique_ptr<TMyDownTaskInfo> Task;
};

class TXunleiClass {
 public:
  explicit TXunleiClass(const core::TAppConfig& config);
  ~TXunleiClass();
  TXunleiClass(const TXunleiClass&) = delete;
  TXunleiClass& operator=(const TXunleiClass&) = delete;

  // Queues a download of `item` (see the kinds above). Always true.
  bool AddTask(void* item, uint8_t kind, uint8_t owner, uint8_t captionChoice);
  // The polling step; does its work at most once a second.
  void Pump();
  // When a batch is running: stop and remove every task now.
  void StopAll();
  bool IsBusy();
  // Creates every failed task again (resuming what the engine kept).
  void RetryFailed();
  // Stops and removes one task, or all of them (null); returns when the
  // engine has let go of them.
  void CancelTasks(TMyDownTaskInfo* task = nullptr);
  // Asks the running task of `item` to stop; Pump removes it.
  void CancelItem(void* item);
  void Shutdown();

  static std::string ErrorText(uint8_t code);
  // Whether the firewall lets `application` (a Windows path) through: true
  // when no profile is active or an enabled allow rule for it applies.
  static bool IsFirewallAllowed(std::string_view application);
  // Whether a task whose engine state moved from `lastState` to the state
  // in `info` stopped short of completion.
  static bool StoppedShort(uint8_t lastState, const xl::TaskInfo& info, bool cancelRequested);

  // --- events (sender first) ----------------------------------------------
  std::function<void(TXunleiClass&)> OnTaskComplete;
  std::function<void(TXunleiClass&)> OnProgress;
  std::function<void(TXunleiClass&)> OnTaskError;
  std::function<void(TXunleiClass&, TMyDownTaskInfo&)> OnTaskRemoved;
  std::function<void(TXunleiClass&)> OnBatchComplete;
  std::function<void(TXunleiClass&)> OnBatchFailed;
  std::function<void(TXunleiClass&)> OnStopped;
  std::function<void(TXunleiClass&, TMyDownTaskInfo&)> OnTaskCancelled;
  std::function<std::string(std::string_view file)> OnGetFileDigest;

  // --- state ----------------------------------------------------------------
  std::recursive_mutex Lock;
  // Index 0 is the newest task: walking from the end to the front visits
  // the tasks in the order they were added.
  std::vector<TTaskEntry> Tasks;
  TMyDownTaskInfo* Current = nullptr;
  uint32_t LastPump = 0;  // tick count; 0 makes the next Pump act at once
  bool Initialized = false;
  bool ShuttingDown = false;
  bool StopRequested = false;
  uint16_t BatchCount = 0;
  int32_t DoneOffset = 0;
  std::string WorkDir;  // trailing separator
  uint8_t CurrentOwner = 0;
  std::string EngineFile;
  platform::ManualResetEvent IdleEvent{true};
  int32_t Progress = 0;

 private:
  struct Engine;

  bool InitEngine();
  // Removes the entry at `index` (the task goes through TaskRemoved).
  void RemoveAt(size_t index);
  void TaskRemoved(TMyDownTaskInfo& task);
  // Handles a task not created yet; false when the pass moves on to the
  // next task.
  bool CreateInEngine(size_t index, TMyDownTaskInfo& task);
  void MarkProgress(TMyDownTaskInfo& task);
  long IndexOf(const TMyDownTaskInfo* task) const;

  int pumpDepth_ = 0;
  Engine* engine_ = nullptr;  // process-wide, shared by every adapter of the same file
  // Removed tasks stay allocated until the running Pump ends, so that a
  // handler holding one (OnTaskCancelled) never sees freed memory.
  std::vector<std::unique_ptr<TMyDownTaskInfo>> retired_;
};

}  // namespace vlm::online
