/*
 * Keeps a list of download tasks and drives a dynamically loaded download engine by polling.
 * AddTask puts entries at the front of Tasks. Pump is called repeatedly and does the rest: it
 * loads and initializes the engine when first needed, creates engine tasks, starts one paused task
 * at a time, follows state changes and fires the On* handlers, all under the recursive Lock. Stop
 * and cancel requests are only flags, which Pump and CancelTasks act on by polling the engine
 * until tasks leave the running states. Removed tasks wait in retired_ until the outermost Pump
 * returns, so Current stays valid while handlers run.
 */
#include "online/xunlei_class.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "core/app_config.h"
#include "core/sys_files.h"
#include "core/sys_process.h"
#include "online/module_item.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::online {

namespace wp = platform::winpath;

// The engine's exports. One per library file, loaded once and kept for the
// life of the process: the engine runs threads of its own, which must never
// find their code unmapped.
struct TXunleiClass::Engine {
  // Owns the loaded module. The function pointers below are resolved from it by name, and
  // InitEngine requires every one of them.
  std::unique_ptr<platform::ILibrary> library;
  xl::XL_Init_t Init = nullptr;
  xl::XL_UnInit_t UnInit = nullptr;
  xl::XL_CreateTask_t CreateTask = nullptr;
  xl::XL_CreateTaskByURL_t CreateTaskByURL = nullptr;
  xl::XL_QueryTaskInfoEx_t QueryTaskInfoEx = nullptr;
  xl::XL_StartTask_t StartTask = nullptr;
  xl::XL_StopTask_t StopTask = nullptr;
  xl::XL_ForceStopTask_t ForceStopTask = nullptr;
  xl::XL_DeleteTask_t DeleteTask = nullptr;
  xl::XL_DelTempFile_t DelTempFile = nullptr;
};

namespace {

// The tick count is cut to 32 bits. Callers subtract with unsigned arithmetic, so elapsed times
// stay correct across a wrap.
uint32_t Now() { return static_cast<uint32_t>(platform::Current().clock.TickCount64()); }

bool Exists(std::string_view path) {
  return platform::Current().files.GetFileAttributes(path) != platform::kInvalidFileAttributes;
}

// kNoHandle means the task does not exist in the engine yet. kPresentHandle marks a file found
// already in place, which never gets an engine task.
bool IsRealHandle(int32_t handle) { return handle != kNoHandle && handle != kPresentHandle; }

xl::TaskHandle EngineHandle(int32_t handle) { return static_cast<xl::TaskHandle>(handle); }

// Both pending states count as running, so a task that is starting or stopping blocks a new start
// and keeps CancelTasks waiting.
bool IsRunningState(uint8_t state) {
  return state == xl::kStateDownloading || state == xl::kStateStartPending || state == xl::kStateStopPending;
}

// Converts the engine's completed fraction to a rounded percentage. For example, 0.456 becomes 46.
int32_t PercentDone(const xl::TaskInfo& info) {
  return static_cast<int32_t>(std::lround(static_cast<double>(xl::Fraction(info)) * 100.0));
}

// A random GUID in registry text form: the task list's keys.
std::string NewGuidText() {
  // The generator is shared by every instance, hence the mutex. The third and fourth groups force
  // the version-4 nibble and the variant bits.
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> guard(mu);
  uint64_t a = generator(), b = generator();
  // Holds the 38-character braced form plus its terminator.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(0x4000 | (a & 0x0FFF)),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

template <typename F>
bool Lookup(platform::ILibrary& library, std::string_view name, F& function) {
  function = reinterpret_cast<F>(library.GetProcAddress(name));
  return function != nullptr;
}

}  // namespace

// WorkDir is built from a temporary name with a trailing separator. AddTask creates it when first
// needed, and the destructor deletes it.
TXunleiClass::TXunleiClass(const core::TAppConfig& config) {
  LastPump = Now();
  std::string name = core::TempFileName("XL", false);
  if (!name.empty()) WorkDir = wp::IncludeTrailingSeparator(name);
  EngineFile = config.BinDir + "xldl.dll";
}

TXunleiClass::~TXunleiClass() {
  // Sets ShuttingDown and StopRequested so that any later Pump cancels and then returns early.
  // IdleEvent wakes anyone still waiting.
  Shutdown();
  IdleEvent.Set();
  {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    while (!Tasks.empty()) RemoveAt(Tasks.size() - 1);
    Current = nullptr;
    retired_.clear();
    // UnInit runs only after a successful Init. The library stays loaded, as Engine requires.
    if (Initialized && engine_ != nullptr) engine_->UnInit();
  }
  if (!WorkDir.empty() && Exists(WorkDir)) core::DeleteFolder(WorkDir);
}

// ---------------------------------------------------------------- operations

bool TXunleiClass::AddTask(void* item, uint8_t kind, uint8_t owner, uint8_t captionChoice) {
  // For update tasks, Item is read as a TModuleItem, and for every other kind as a
  // TFileDownloadItem. The kind alone decides the cast.
  std::lock_guard<std::recursive_mutex> guard(Lock);
  auto task = std::make_unique<TMyDownTaskInfo>();
  task->Kind = kind;
  task->Item = item;
  task->Owner = owner;
  task->CaptionChoice = captionChoice;
  if (kind == kTaskUpdate) {
    auto* module = static_cast<TModuleItem*>(item);
    if (!WorkDir.empty() && !Exists(WorkDir)) platform::Current().files.CreateDirectory(WorkDir);
    task->Url = module->Url;
    // An update download goes to a fresh file name inside WorkDir, not to the module's own path.
    task->LocalPath = WorkDir + wp::FileName(core::TempFileName("XL", false));
  } else {
    if (kind == kTaskImage) {
      // Only one Windows image downloads at a time.
      std::vector<TMyDownTaskInfo*> images;
      // Image tasks are collected first because CancelTasks can erase entries from Tasks while it
      // runs.
      for (auto& entry : Tasks)
        if (entry.Task->Kind == kTaskImage) images.push_back(entry.Task.get());
      for (auto* image : images) CancelTasks(image);
    }
    auto* file = static_cast<TFileDownloadItem*>(item);
    task->Url = file->Url;
    task->LocalPath = file->LocalPath;
  }
  CurrentOwner = owner;
  // New tasks go to the front. Pump walks from the back, so older tasks are handled first.
  Tasks.insert(Tasks.begin(), TTaskEntry{NewGuidText(), std::move(task)});
  // Setting LastPump to zero makes the next Pump work at once instead of waiting out the
  // one-second throttle.
  LastPump = 0;
  return true;
}

void TXunleiClass::StopAll() {
  {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // Nothing is stopped when no batch is counted. Otherwise the Pump below acts on the flag
    // straight away.
    if (BatchCount == 0) return;
    StopRequested = true;
  }
  Pump();
}

bool TXunleiClass::IsBusy() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return BatchCount != 0;
}

void TXunleiClass::RetryFailed() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  for (auto& entry : Tasks) {
    TMyDownTaskInfo& task = *entry.Task;
    // Deleting the engine task and setting the handle back to kNoHandle makes the next Pump create
    // it again. RetryRequested lets CreateInEngine clear the failure. Failed tasks without a real
    // handle are left alone.
    if (!task.Failed || !Initialized) continue;
    if (IsRealHandle(task.Handle)) {
      engine_->DeleteTask(EngineHandle(task.Handle));
      task.Handle = kNoHandle;
      task.RetryRequested = true;
    }
  }
  LastPump = 0;
}

void TXunleiClass::CancelItem(void* item) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  for (auto& entry : Tasks) {
    TMyDownTaskInfo& task = *entry.Task;
    // This only marks the task. The running-state branch of Pump carries out the cancel. Tasks
    // with no real engine handle are not marked.
    if (task.Item == item && Initialized && IsRealHandle(task.Handle)) task.CancelRequested = true;
  }
  LastPump = 0;
}

void TXunleiClass::Shutdown() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  // Repeated calls do nothing, so the destructor can call it after an earlier Shutdown.
  if (ShuttingDown) return;
  ShuttingDown = true;
  StopRequested = true;
}

void TXunleiClass::CancelTasks(TMyDownTaskInfo* only) {
  // Sweeps until no matching task is still running in the engine. Between sweeps it sleeps 1 ms
  // with the lock released, so other threads can proceed.
  for (;;) {
    bool wait = false;
    {
      std::lock_guard<std::recursive_mutex> guard(Lock);
      // Walking backwards means RemoveAt never shifts an entry that is still to be visited. The
      // bounds check covers handlers that shrink the list during removal.
      for (long i = static_cast<long>(Tasks.size()) - 1; i >= 0; --i) {
        if (static_cast<size_t>(i) >= Tasks.size()) continue;
        TMyDownTaskInfo& task = *Tasks[static_cast<size_t>(i)].Task;
        if (only != nullptr && &task != only) continue;
        task.CancelRequested = true;
        // A task the engine never knew about has nothing to stop, so it is removed at once.
        if (!Initialized || engine_ == nullptr || task.Handle == kNoHandle) {
          RemoveAt(static_cast<size_t>(i));
          continue;
        }
        bool queried = false;
        try {
          // An exception from the engine also removes the task, so a broken engine cannot keep
          // this loop waiting.
          queried = engine_->QueryTaskInfoEx(EngineHandle(task.Handle), &task.EngineInfo) != 0;
        } catch (...) {
          RemoveAt(static_cast<size_t>(i));
          continue;
        }
        if (!queried) continue;  // left in the list; nothing to wait for
        uint8_t state = xl::State(task.EngineInfo);
        if (state == xl::kStatePaused) {
          RemoveAt(static_cast<size_t>(i));
        } else if (IsRunningState(state)) {
          uint32_t now = Now();
          if (task.StopTick == 0) {
            // StopTick records when StopTask first succeeded. Zero means no request yet, so a tick
            // of exactly 0 is stored as 1.
            if (engine_->StopTask(EngineHandle(task.Handle)) != 0) task.StopTick = now != 0 ? now : 1;
          } else if (static_cast<uint32_t>(now - task.StopTick) >= 1000) {
            task.StopTick = now != 0 ? now : 1;
            ++task.StopAttempts;
            // The third re-check, about three seconds after the first request.
            if (task.StopAttempts >= 3) engine_->ForceStopTask(EngineHandle(task.Handle));
          }
          wait = true;
        } else if (StopRequested || task.Failed) {
          RemoveAt(static_cast<size_t>(i));
        }
      }
    }
    if (!wait) break;
    platform::Current().clock.Sleep(1);
  }
  IdleEvent.Set();
}

// Maps the engine's error byte to its message. Codes not listed give an empty string.
std::string TXunleiClass::ErrorText(uint8_t code) {
  switch (code) {
    case xl::kErrUnknown: return "未知错误";
    case xl::kErrCreateFile: return "创建文件失败";
    case xl::kErrWriteFile: return "写文件失败";
    case xl::kErrReadFile: return "读文件失败";
    case xl::kErrRename: return "重命名失败";
    case xl::kErrPieceCheck: return "文件片校验失败";
    case xl::kErrFileCheck: return "文件全文校验失败";
    case xl::kErrDeleteFile: return "删除文件失败失败";
    case xl::kErrInvalidUrl: return "无效的DOWN地址";
    case xl::kErrProxyType: return "代理类型未知";
    case xl::kErrProxyAuth: return "代理认证失败";
    case xl::kErrNoIp: return "http下载中无ip可用";
    case xl::kErrTimeout: return "任务超时";
    case xl::kErrCancelled: return "任务取消";
    case xl::kErrServiceCrashed: return "MINITP崩溃";
    case xl::kErrInvalidTask: return "TaskId 非法";
    default: return {};
  }
}

bool TXunleiClass::IsFirewallAllowed(std::string_view application) {
  auto& system = platform::Current().system;
  uint32_t types = 0;
  // If the firewall state cannot be read, the application counts as not allowed. A failure to read
  // the rules counts the same way.
  if (!system.GetFirewallProfileTypes(types)) return false;
  constexpr uint32_t kProfiles = platform::kFwProfileDomain | platform::kFwProfilePrivate | platform::kFwProfilePublic;
  // When none of the domain, private or public profiles is active, nothing is blocked, so the
  // answer is yes.
  if ((types & kProfiles) == 0) return true;
  std::vector<platform::FirewallRule> rules;
  if (!system.GetFirewallRules(rules)) return false;
  for (const auto& rule : rules) {
    // A rule counts only if it covers an active profile, names the application (ignoring case), is
    // enabled and allows traffic.
    if ((rule.profiles & types) != 0 && wp::EqualsNoCase(rule.applicationName, application) && rule.enabled &&
        rule.action == platform::kFwActionAllow)
      return true;
  }
  return false;
}

// Reports a task that left the downloading state for anything other than completion, start pending
// or a requested cancel. Example: last state 3 and now 2 with no cancel gives true, and Pump then
// marks the task failed.
bool TXunleiClass::StoppedShort(uint8_t lastState, const xl::TaskInfo& info, bool cancelRequested) {
  uint8_t state = xl::State(info);
  if (lastState != xl::kStateDownloading || state == lastState || state == xl::kStateComplete ||
      state == xl::kStateStartPending || cancelRequested)
    return false;
  // A stop pending after the last byte arrived is the end of a complete download.
  return !(state == xl::kStateStopPending && xl::TotalSize(info) > 0 && xl::Downloaded(info) == xl::TotalSize(info));
}

// --------------------------------------------------------------------- engine

bool TXunleiClass::InitEngine() {
  if (Initialized) return true;
  try {
    if (engine_ == nullptr) {
      if (!Exists(EngineFile)) return false;
      // Engines are cached by upper-cased, normalized path, so instances that spell the same file
      // differently share one loaded library.
      static std::mutex loadMutex;
      // Never freed: see Engine.
      static auto* loaded = new std::map<std::string, Engine*>();
      std::lock_guard<std::mutex> guard(loadMutex);
      std::string key = wp::ToUpperAscii(wp::Normalize(EngineFile));
      auto found = loaded->find(key);
      if (found != loaded->end()) {
        engine_ = found->second;
      } else {
        auto engine = std::make_unique<Engine>();
        engine->library = platform::Current().system.LoadLibrary(EngineFile);
        if (!engine->library) return false;
        platform::ILibrary& library = *engine->library;
        // Every export must resolve. If one is missing, the new Engine and its library are
        // released and nothing is cached, so a later call tries again.
        if (!Lookup(library, "XL_Init", engine->Init) || !Lookup(library, "XL_UnInit", engine->UnInit) ||
            !Lookup(library, "XL_CreateTask", engine->CreateTask) ||
            !Lookup(library, "XL_CreateTaskByURL", engine->CreateTaskByURL) ||
            !Lookup(library, "XL_QueryTaskInfoEx", engine->QueryTaskInfoEx) ||
            !Lookup(library, "XL_StartTask", engine->StartTask) || !Lookup(library, "XL_StopTask", engine->StopTask) ||
            !Lookup(library, "XL_ForceStopTask", engine->ForceStopTask) ||
            !Lookup(library, "XL_DeleteTask", engine->DeleteTask) ||
            !Lookup(library, "XL_DelTempFile", engine->DelTempFile))
          return false;
        engine_ = engine.release();
        (*loaded)[key] = engine_;
      }
    }
    std::string downloadDir = wp::IncludeTrailingSeparator(wp::Parent(EngineFile)) + "download\\";
    if (!IsFirewallAllowed(downloadDir + "MiniThunderPlatform.exe")) {
      // Lets the engine's service process through; the engine works without
      // it as long as it only connects out, so its result does not matter.
      uint32_t exitCode = 0;
      // Waits at most 3000 ms, with the window hidden, in the engine's download folder.
      core::RunAndWait(wp::QuoteArgument(downloadDir + "MiniTPFw.exe"), exitCode, platform::kSwHide, 3000,
                       downloadDir);
    }
    // A non-zero result from Init means success. Zero leaves Initialized false, and the next Pump
    // with tasks tries again.
    if (engine_->Init() != 0) Initialized = true;
    return Initialized;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------- task list

long TXunleiClass::IndexOf(const TMyDownTaskInfo* task) const {
  for (size_t i = 0; i < Tasks.size(); ++i)
    if (Tasks[i].Task.get() == task) return static_cast<long>(i);
  return -1;
}

// The entry leaves Tasks before TaskRemoved runs, so handlers see the list without it. The object
// moves to retired_, so pointers such as Current stay valid until the outermost Pump ends.
void TXunleiClass::RemoveAt(size_t index) {
  std::unique_ptr<TMyDownTaskInfo> task = std::move(Tasks[index].Task);
  Tasks.erase(Tasks.begin() + static_cast<std::ptrdiff_t>(index));
  TaskRemoved(*task);
  retired_.push_back(std::move(task));
}

void TXunleiClass::TaskRemoved(TMyDownTaskInfo& task) {
  try {
    auto& files = platform::Current().files;
    bool engineReady = Initialized && engine_ != nullptr;
    if (engineReady && IsRealHandle(task.Handle)) engine_->DeleteTask(EngineHandle(task.Handle));
    // Uses the engine information from the last query, so a task that was never queried reads as
    // zero progress.
    float fraction = xl::Fraction(task.EngineInfo);
    // Partial Windows images stay, so that a later task can resume them.
    if (task.Kind != kTaskImage && fraction > 0 && fraction < 1 && !task.LocalPath.empty()) {
      if (engineReady) engine_->DelTempFile(&task.Param);
      std::string folder = wp::Parent(task.LocalPath);
      std::string own = wp::FileName(task.LocalPath);
      // Deletes siblings named as LocalPath plus an extension, such as the .td and .td.cfg files,
      // but keeps the file itself.
      for (const auto& entry : files.FindFiles(task.LocalPath + ".*")) {
        if ((entry.attributes & platform::kFileAttributeDirectory) || wp::EqualsNoCase(entry.name, own)) continue;
        files.DeleteFile(wp::Join(folder, entry.name));
      }
    }
    // A file an install kept (Installed) survives. Any other local file is deleted.
    if (!task.Installed && !task.LocalPath.empty()) files.DeleteFile(task.LocalPath);
    if (OnTaskRemoved) OnTaskRemoved(*this, task);
  } catch (...) {
    // Removal goes on whatever a handler or the engine did.
  }
}

// --------------------------------------------------------------------- polling

void TXunleiClass::MarkProgress(TMyDownTaskInfo& task) {
  Progress = PercentDone(task.EngineInfo);
  if (OnProgress) OnProgress(*this);
}

bool TXunleiClass::CreateInEngine(size_t index, TMyDownTaskInfo& task) {
  auto& files = platform::Current().files;
  // A failed task is created again only after RetryFailed asked for it. The flags are cleared so
  // the task counts as fresh.
  if (task.Failed) {
    if (!task.RetryRequested) return false;
    task.Failed = false;
    task.FailReported = false;
    task.RetryRequested = false;
    task.CancelRequested = false;
  }
  // The position within the current batch, counted from the oldest unfinished entry. Example: with
  // 5 tasks, DoneOffset 2 and index 1, number is 5 − 1 − 2 = 2. Since Pump visits indexes in
  // falling order, BatchCount ends at the highest number.
  uint32_t number = static_cast<uint32_t>(static_cast<long>(Tasks.size()) - static_cast<long>(index) - DoneOffset);
  // Marks the file as already complete without an engine task, so later visits read state 4 from
  // EngineInfo.
  auto present = [&] {
    task.Handle = kPresentHandle;
    task.EngineInfo.bytes[xl::TaskInfo::kStateOffset] = xl::kStateComplete;
    task.Number = number;
    BatchCount = static_cast<uint16_t>(number);
  };
  if (task.Kind == kTaskUpdate) {
    auto* module = static_cast<TModuleItem*>(task.Item);
    if (!module->Hash.empty()) {
      // Without a digest function, a non-empty hash is enough. With one, the file at FilePath must
      // match, and the task then points at that file.
      if (!OnGetFileDigest || wp::EqualsNoCase(OnGetFileDigest(module->FilePath), module->Hash)) {
        present();
        task.LocalPath = module->FilePath;
        return false;
      }
    }
    files.DeleteFile(task.LocalPath);
  } else if (task.Kind == kTaskImage) {
    auto* file = static_cast<TFileDownloadItem*>(task.Item);
    // An image counts as present when a digest is known and the on-disk size equals the expected
    // size. Its contents are not hashed here.
    if (file->Size > 0 && !file->Digest.empty() &&
        static_cast<int64_t>(core::FileSize(task.LocalPath)) == file->Size) {
      present();
      return false;
    }
    files.DeleteFile(task.LocalPath);
  } else {
    files.DeleteFile(task.LocalPath);
  }

  task.Param = xl::TaskParam{};
  xl::SetUrl(task.Param, task.Url);
  xl::SetFileName(task.Param, wp::FileName(task.LocalPath));
  xl::SetSaveFolder(task.Param, wp::ExcludeTrailingSeparator(wp::Parent(task.LocalPath)));
  // Resume is asked for only when both engine side files from an earlier attempt exist.
  xl::SetResume(task.Param, Exists(task.LocalPath + ".td") && Exists(task.LocalPath + ".td.cfg"));
  task.Handle = static_cast<int32_t>(engine_->CreateTask(&task.Param));
  // If the engine refuses the task, it leaves the list at once, and the caller's backward loop
  // goes on safely.
  if (task.Handle == kNoHandle) {
    RemoveAt(index);
    return false;
  }
  task.Number = number;
  BatchCount = static_cast<uint16_t>(number);
  return true;
}

void TXunleiClass::Pump() {
  // Stop requests are handled before the throttle, so StopAll takes effect on the call it makes.
  if (StopRequested) {
    CancelTasks();
    std::lock_guard<std::recursive_mutex> guard(Lock);
    StopRequested = false;
    BatchCount = 0;
    DoneOffset = 0;
    if (OnStopped) OnStopped(*this);
  }
  // At most one polling round per second, unless LastPump was zeroed.
  if (ShuttingDown || static_cast<uint32_t>(Now() - LastPump) < 1000) return;

  std::lock_guard<std::recursive_mutex> guard(Lock);
  // Runs on every return path. pumpDepth_ counts Pump calls nested through handlers, and only the
  // outermost one clears Current and frees retired tasks.
  struct StampOnExit {
    TXunleiClass& self;
    ~StampOnExit() {
      self.LastPump = Now();
      if (--self.pumpDepth_ == 0) {
        self.Current = nullptr;
        self.retired_.clear();
      }
    }
  } stamp{*this};
  ++pumpDepth_;

  if (!Tasks.empty() && !Initialized) InitEngine();
  if (!Initialized || Tasks.empty()) return;

  int active = 0, failed = 0;
  bool started = false, allComplete = true, failurePass = false;
  // Pass 1 only counts running and failed tasks. Pass 2 starts, tracks and completes tasks. Pass 3
  // runs only when nothing runs or was started and some task failed, and it reports failures.
  for (int pass = 1; pass <= 3; ++pass) {
    if (pass == 3) {
      if (active != 0 || started || failed == 0) break;
      failurePass = true;
      // The failed tasks take the last numbers of the batch, in their order.
      int remaining = 0;
      for (long i = static_cast<long>(Tasks.size()) - 1 - DoneOffset; i >= 0; --i)
        if (!Tasks[static_cast<size_t>(i)].Task->Done && Tasks[static_cast<size_t>(i)].Task->Failed) ++remaining;
      for (long i = static_cast<long>(Tasks.size()) - 1 - DoneOffset; i >= 0; --i) {
        TMyDownTaskInfo& task = *Tasks[static_cast<size_t>(i)].Task;
        if (task.Done || !task.Failed) continue;
        // Example: with BatchCount 5 and two failed tasks, the older failed task gets 4 and the
        // newer gets 5.
        task.Number = static_cast<uint32_t>(BatchCount - remaining + 1);
        --remaining;
      }
    }
    bool passesEnd = false;
    // Starts DoneOffset entries from the end, skipping the oldest entries, which belong to batches
    // already completed.
    for (long i = static_cast<long>(Tasks.size()) - 1 - DoneOffset; i >= 0; --i) {
      if (static_cast<size_t>(i) >= Tasks.size()) continue;
      TMyDownTaskInfo* task = Tasks[static_cast<size_t>(i)].Task.get();
      if (task == nullptr || task->Done) continue;
      Current = task;
      if (task->Handle == kNoHandle) {
        // Files found present also return false. They are skipped on this visit and read as
        // complete on the next.
        if (!CreateInEngine(static_cast<size_t>(i), *task)) continue;
      } else if (IsRealHandle(task->Handle)) {
        if (engine_->QueryTaskInfoEx(EngineHandle(task->Handle), &task->EngineInfo) == 0) continue;
      }
      uint8_t state = xl::State(task->EngineInfo);

      if (pass == 1) {
        if (IsRunningState(state)) ++active;
        if (task->Failed) ++failed;
        continue;
      }

      if (state == xl::kStatePaused) {
        // Starts only when nothing is running and nothing was started in this Pump, so downloads
        // run one at a time.
        if (active == 0 && !started && !task->CancelRequested && !task->Failed) {
          task->ErrorCode = 0;
          if (engine_->StartTask(EngineHandle(task->Handle)) != 0) {
            started = true;
            MarkProgress(*task);
          }
        }
      } else if (IsRunningState(state)) {
        MarkProgress(*task);
        if (task->CancelRequested) {
          CancelTasks(task);
          if (OnTaskCancelled) OnTaskCancelled(*this, *task);
          // The cancelled task leaves the batch. Tasks added after it, at lower indexes, each move
          // down one number. For example, 3 becomes 2.
          if (BatchCount > 0) --BatchCount;
          long at = IndexOf(task);
          long newer = at >= 0 ? at : i;  // entries before it were added after it
          for (long k = 0; k < newer && static_cast<size_t>(k) < Tasks.size(); ++k)
            if (Tasks[static_cast<size_t>(k)].Task->Number > 0) --Tasks[static_cast<size_t>(k)].Task->Number;
          continue;
        }
        int32_t speed = xl::Speed(task->EngineInfo);
        // Example: 10,000,000 bytes left at 1,000,000 bytes per second gives 10 seconds.
        if (speed > 0)
          task->RemainingSeconds = static_cast<uint32_t>(
              (xl::TotalSize(task->EngineInfo) - xl::Downloaded(task->EngineInfo)) / static_cast<int64_t>(speed));
      }

      if (state != task->LastState) {
        if (StoppedShort(task->LastState, task->EngineInfo, task->CancelRequested)) {
          task->Failed = true;
          task->ErrorCode = xl::ErrorCode(task->EngineInfo);
          // A failure without an engine error code is recorded as 16.
          if (task->ErrorCode == 0) task->ErrorCode = xl::kErrInvalidUrl;
          if (OnTaskError) OnTaskError(*this);
          IdleEvent.Set();
        }
        if (state == xl::kStateComplete && !task->Failed) {
          task->Done = true;
          MarkProgress(*task);
          if (OnTaskComplete) OnTaskComplete(*this);
          // Driver items are flagged only after OnTaskComplete has run.
          if (task->Kind == kTaskDriver) static_cast<TFileDownloadItem*>(task->Item)->Completed = true;
          IdleEvent.Set();
        }
        // Also right after a completion handler rejected the file, so the
        // bad file goes in the same step.
        if (task->Failed) {
          state = xl::kStatePaused;
          task->EngineInfo.bytes[xl::TaskInfo::kStateOffset] = state;
          if (task->ErrorCode == 0) task->ErrorCode = xl::kErrFileCheck;
          task->Done = false;
          platform::Current().files.DeleteFile(task->LocalPath);
        }
        task->LastState = state;
      }

      // Each failed task is reported once. The pass ends at the first new report, so one Pump
      // fires OnBatchFailed at most once.
      if (failurePass && task->Failed && !task->FailReported) {
        task->FailReported = true;
        if (OnBatchFailed) OnBatchFailed(*this);
        passesEnd = true;
        break;
      }
      if (state != xl::kStateComplete) allComplete = false;
    }
    if (passesEnd) break;
  }

  // allComplete stays true only if every task examined reads complete. The batch's entries then
  // join DoneOffset, and the count resets for the next batch.
  if (BatchCount > 0 && allComplete) {
    DoneOffset += BatchCount;
    if (OnBatchComplete) OnBatchComplete(*this);
    BatchCount = 0;
  }
}

}  // namespace vlm::online
