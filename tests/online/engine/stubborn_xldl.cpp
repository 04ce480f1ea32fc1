// A download engine for the adapter's stop tests: its tasks run as soon as
// they are started, half done, and never notice a plain stop request (the
// state stays "downloading"); only a forced stop pauses them. Each call is
// counted, so a test can tell which calls the adapter made.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "online/xldl_api.h"

#define XL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace xl = vlm::online::xl;

std::mutex gLock;
std::map<xl::TaskHandle, uint8_t> gStates;
std::map<std::string, int32_t> gCalls;
xl::TaskHandle gNext = 1;

void Count(const char* name) { ++gCalls[name]; }

}  // namespace

XL_EXPORT int32_t XL_Init() {
  std::lock_guard<std::mutex> lock(gLock);
  Count("XL_Init");
  return 1;
}

XL_EXPORT int32_t XL_UnInit() {
  std::lock_guard<std::mutex> lock(gLock);
  Count("XL_UnInit");
  gStates.clear();
  return 1;
}

XL_EXPORT xl::TaskHandle XL_CreateTask(const xl::TaskParam* param) {
  std::lock_guard<std::mutex> lock(gLock);
  Count("XL_CreateTask");
  if (param == nullptr || xl::Read<char16_t>(param->bytes, xl::TaskParam::kUrlOffset) == 0) return 0;
  xl::TaskHandle handle = gNext++;
  gStates[handle] = xl::kStatePaused;
  return handle;
}

XL_EXPORT xl::TaskHandle XL_CreateTaskByURL(const char16_t*, const char16_t*, const char16_t*, int32_t) { return 0; }

XL_EXPORT int32_t XL_QueryTaskInfoEx(xl::TaskHandle handle, xl::TaskInfo* info) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = gStates.find(handle);
  if (info == nullptr || it == gStates.end()) return 0;
  std::memset(info->bytes, 0, sizeof info->bytes);
  info->bytes[xl::TaskInfo::kStateOffset] = it->second;
  xl::Write<int64_t>(info->bytes, xl::TaskInfo::kTotalOffset, 1000);
  xl::Write<int64_t>(info->bytes, xl::TaskInfo::kDownloadedOffset, 500);
  xl::Write<float>(info->bytes, xl::TaskInfo::kFractionOffset, 0.5f);
  xl::Write<int32_t>(info->bytes, xl::TaskInfo::kSpeedOffset, 100);
  return 1;
}

XL_EXPORT int32_t XL_StartTask(xl::TaskHandle handle) {
  std::lock_guard<std::mutex> lock(gLock);
  Count("XL_StartTask");
  auto it = gStates.find(handle);
  if (it == gStates.end()) return 0;
  it->second = xl::kStateDownloading;
  return 1;
}

XL_EXPORT int32_t XL_StopTask(xl::TaskHandle handle) {
  std::lock_guard<std::mutex> lock(gLock);
  Count("XL_StopTask");
  return gStates.count(handle) ? 1 : 0;
}

XL_EXPORT int32_t XL_ForceStopTask(xl::TaskHandle handle) {
  std::lock_guard<std::mutex> lock(gLock);
  Count("XL_ForceStopTask");
  auto it = gStates.find(handle);
  if (it == gStates.end()) return 0;
  it->second = xl::kStatePaused;
  return 1;
}

XL_EXPORT int32_t XL_DeleteTask(xl::TaskHandle handle) {
  std::lock_guard<std::mutex> lock(gLock);
  Count("XL_DeleteTask");
  return gStates.erase(handle) ? 1 : 0;
}

XL_EXPORT int32_t XL_DelTempFile(const xl::TaskParam*) {
  std::lock_guard<std::mutex> lock(gLock);
  Count("XL_DelTempFile");
  return 1;
}

// How often the adapter called `name` since the library was loaded.
XL_EXPORT int32_t VlmTest_Calls(const char* name) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = gCalls.find(name);
  return it == gCalls.end() ? 0 : it->second;
}
