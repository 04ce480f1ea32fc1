// xldl.dll: the download engine. Each started task has one worker thread
// that fetches its address over HTTP or HTTPS (libcurl) into the task's
// partial files on the machine and renames them into the target at the
// end. The engine's service process is not needed: everything runs in
// the calling process.
#include <curl/curl.h>

#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "online/xldl_api.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/unicode.h"
#include "platform/winpath.h"
#include "xldl/transfer.h"

// Gives each exported entry point C linkage and default symbol visibility, so the engine's
// functions are found by their plain names even when other symbols are built hidden.
#define XL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace xl = vlm::online::xl;
namespace pf = vlm::platform;
using vlm::xldl::Transfer;

// gLock guards both the task map and the handle counter; every lookup, insertion and removal below
// takes it.
std::mutex gLock;
std::map<xl::TaskHandle, std::shared_ptr<Transfer>> gTasks;
// Handles start at 1 because every entry point uses 0 to mean failure or an unknown task.
xl::TaskHandle gNextHandle = 1;

// Returns a shared_ptr copy, so a task stays alive for the caller even if XL_DeleteTask removes it
// from the map at the same moment.
std::shared_ptr<Transfer> Find(xl::TaskHandle handle) {
  std::lock_guard lock(gLock);
  auto it = gTasks.find(handle);
  return it == gTasks.end() ? nullptr : it->second;
}

// A missing URL, folder or name yields handle 0. The Transfer is built before the lock is taken,
// so its constructor never holds gLock.
xl::TaskHandle Add(const std::string& url, const std::string& folder, const std::string& name, bool resume) {
  if (url.empty() || folder.empty() || name.empty()) return 0;
  auto task = std::make_shared<Transfer>(url, folder, name, resume);
  std::lock_guard lock(gLock);
  xl::TaskHandle handle = gNextHandle++;
  // When the counter wraps it skips 0, so a live handle is never the failure value.
  if (gNextHandle == 0) gNextHandle = 1;
  gTasks[handle] = std::move(task);
  return handle;
}

// A null pointer becomes an empty string, which Add then rejects with handle 0.
std::string Wide(const char16_t* text) { return text ? pf::Utf16ToUtf8(text) : std::string(); }

// The engine follows the process's machine (a test may switch machines
// between two sessions of the engine).
void FollowProcessMachine() {
  // If no current machine is set, Current() may throw, and the catch treats that as "not the
  // same". The default machine is then opened and made current.
  auto dir = vlm::sim::Machine::DefaultDir();
  bool same = false;
  try {
    same = vlm::sim::Machine::Current().Dir() == vlm::sim::Machine::Open(dir)->Dir();
  } catch (const std::exception&) {
    same = false;
  }
  if (!same) vlm::sim::Machine::SetCurrent(vlm::sim::Machine::Open(dir));
}

// The tasks are copied out under the lock and force-stopped after it is released. Joining workers
// therefore never holds gLock, and clearing the map makes every old handle unknown after
// XL_UnInit.
void StopAll() {
  std::vector<std::shared_ptr<Transfer>> tasks;
  {
    std::lock_guard lock(gLock);
    for (auto& [handle, task] : gTasks) tasks.push_back(task);
    gTasks.clear();
  }
  for (auto& t : tasks) t->ForceStop();
}

}  // namespace

XL_EXPORT int32_t XL_Init() {
  try {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    FollowProcessMachine();
    pf::Current();
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

XL_EXPORT int32_t XL_UnInit() {
  try {
    StopAll();
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

XL_EXPORT xl::TaskHandle XL_CreateTask(const xl::TaskParam* param) {
  if (!param) return 0;
  try {
    return Add(xl::Url(*param), xl::SaveFolder(*param), xl::FileName(*param), xl::Resume(*param));
  } catch (const std::exception&) {
    return 0;
  }
}

XL_EXPORT xl::TaskHandle XL_CreateTaskByURL(const char16_t* url, const char16_t* saveFolder, const char16_t* fileName,
                                            int32_t resume) {
  try {
    auto param = std::make_unique<xl::TaskParam>();
    // The parameter block is zeroed before the setters fill it, so any field they do not write
    // reads as zero.
    std::memset(param->bytes, 0, sizeof param->bytes);
    xl::SetUrl(*param, Wide(url));
    xl::SetSaveFolder(*param, Wide(saveFolder));
    xl::SetFileName(*param, Wide(fileName));
    xl::SetResume(*param, resume != 0);
    return XL_CreateTask(param.get());
  } catch (const std::exception&) {
    return 0;
  }
}

XL_EXPORT int32_t XL_QueryTaskInfoEx(xl::TaskHandle handle, xl::TaskInfo* info) {
  if (!info) return 0;
  auto task = Find(handle);
  if (!task) return 0;
  vlm::xldl::Progress p = task->Snapshot();
  std::memset(info->bytes, 0, sizeof info->bytes);
  info->bytes[xl::TaskInfo::kStateOffset] = p.state;
  info->bytes[xl::TaskInfo::kErrorOffset] = p.error;
  xl::Write<int64_t>(info->bytes, xl::TaskInfo::kTotalOffset, p.total);
  xl::Write<int64_t>(info->bytes, xl::TaskInfo::kDownloadedOffset, p.done);
  // Progress fraction: a completed task reports 1 whatever its byte counts are. Otherwise it is
  // done/total, clamped at 1 (done 150 of total 100 gives 1). With an unknown total of 0, it stays
  // 0.
  float fraction = 0;
  if (p.state == xl::kStateComplete) {
    fraction = 1;
  } else if (p.total > 0) {
    fraction = static_cast<float>(static_cast<double>(p.done) / static_cast<double>(p.total));
    if (fraction > 1) fraction = 1;
  }
  xl::Write<float>(info->bytes, xl::TaskInfo::kFractionOffset, fraction);
  xl::Write<int32_t>(info->bytes, xl::TaskInfo::kSpeedOffset, p.speed);
  return 1;
}

XL_EXPORT int32_t XL_StartTask(xl::TaskHandle handle) {
  auto task = Find(handle);
  try {
    // An unknown handle and a refused start both return 0. Only a failure to create the thread
    // reaches the catch.
    return task && task->Start() ? 1 : 0;
  } catch (const std::exception&) {
    return 0;  // no thread could be made
  }
}

XL_EXPORT int32_t XL_StopTask(xl::TaskHandle handle) {
  auto task = Find(handle);
  if (!task) return 0;
  // Only asks for a stop and returns at once with 1. The task reaches state 2 later, when its
  // worker notices the request.
  task->RequestStop();
  return 1;
}

XL_EXPORT int32_t XL_ForceStopTask(xl::TaskHandle handle) {
  auto task = Find(handle);
  if (!task) return 0;
  task->ForceStop();
  return 1;
}

XL_EXPORT int32_t XL_DeleteTask(xl::TaskHandle handle) {
  std::shared_ptr<Transfer> task;
  {
    std::lock_guard lock(gLock);
    auto it = gTasks.find(handle);
    if (it == gTasks.end()) return 0;
    // The task leaves the map under the lock, but it is stopped and joined only after the lock is
    // released, as in StopAll.
    task = std::move(it->second);
    gTasks.erase(it);
  }
  task->ForceStop();
  return 1;
}

XL_EXPORT int32_t XL_DelTempFile(const xl::TaskParam* param) {
  if (!param) return 0;
  try {
    std::string folder = xl::SaveFolder(*param), name = xl::FileName(*param);
    if (folder.empty() || name.empty()) return 0;
    const std::string target = pf::winpath::Join(folder, name);
    auto& files = pf::Current().files;
    bool ok = true;
    // Removes both partial files of the target, for example "C:\\D\\a.iso.td" and
    // "C:\\D\\a.iso.td.cfg". A file that is absent is not a failure; only an existing file that
    // cannot be deleted turns the result to 0.
    for (const std::string& f : {Transfer::DataFile(target), Transfer::ConfigFile(target)}) {
      if (files.GetFileAttributes(f) != pf::kInvalidFileAttributes && !files.DeleteFile(f)) ok = false;
    }
    return ok ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}
