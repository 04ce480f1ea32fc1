// The download engine's library interface ("Data\Bin\xldl.dll"): the two
// records the program exchanges with it, at the byte offsets the engine's
// SDK gives, and the functions it exports (looked up by name). Shared by the
// engine library and its adapter, so both agree on every byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vlm::online::xl {

// Engine states (task information, byte at +0).
enum : uint8_t {
  kStateNoTask = 0,
  kStateError = 1,
  kStatePaused = 2,  // created or stopped
  kStateDownloading = 3,
  kStateComplete = 4,
  kStateStartPending = 5,
  kStateStopPending = 6,
};

// Engine error codes (task information, byte at +1).
enum : uint8_t {
  kErrUnknown = 0,
  kErrCreateFile = 1,
  kErrWriteFile = 2,
  kErrReadFile = 3,
  kErrRename = 4,
  kErrPieceCheck = 5,
  kErrFileCheck = 6,
  kErrDeleteFile = 7,
  kErrInvalidUrl = 16,
  kErrProxyType = 32,
  kErrProxyAuth = 33,
  kErrNoIp = 48,
  kErrTimeout = 64,
  kErrCancelled = 65,
  kErrServiceCrashed = 66,
  kErrInvalidTask = 67,
};

// Texts are UTF-16 (the engine's wide strings), zero-terminated.
constexpr size_t kUrlChars = 2084;
constexpr size_t kPathChars = 260;

// Task parameters. Everything but the four fields stays zero.
struct alignas(4) TaskParam {
  static constexpr size_t kUrlOffset = 4;
  static constexpr size_t kFileNameOffset = 16532;
  static constexpr size_t kSaveFolderOffset = 17572;
  static constexpr size_t kResumeOffset = 18368;
  static constexpr size_t kSize = 18372;
  uint8_t bytes[kSize];
};

// Task information as the engine fills it.
struct alignas(8) TaskInfo {
  static constexpr size_t kStateOffset = 0;
  static constexpr size_t kErrorOffset = 1;
  static constexpr size_t kTotalOffset = 1048;
  static constexpr size_t kDownloadedOffset = 1056;
  static constexpr size_t kFractionOffset = 1064;
  static constexpr size_t kSpeedOffset = 1152;
  static constexpr size_t kSize = 1160;
  uint8_t bytes[kSize];
};

// --- field access (byte copies: the records are packed by offset) ---------

template <typename T>
T Read(const uint8_t* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}
template <typename T>
void Write(uint8_t* record, size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}

// A wide field from UTF-8 (truncated to fit with its terminator) and back.
void WriteWide(uint8_t* record, size_t offset, size_t chars, std::string_view utf8);
std::string ReadWide(const uint8_t* record, size_t offset, size_t chars);

inline void SetUrl(TaskParam& p, std::string_view url) { WriteWide(p.bytes, TaskParam::kUrlOffset, kUrlChars, url); }
inline void SetFileName(TaskParam& p, std::string_view name) {
  WriteWide(p.bytes, TaskParam::kFileNameOffset, kPathChars, name);
}
inline void SetSaveFolder(TaskParam& p, std::string_view folder) {
  WriteWide(p.bytes, TaskParam::kSaveFolderOffset, kPathChars, folder);
}
inline void SetResume(TaskParam& p, bool resume) { Write<int32_t>(p.bytes, TaskParam::kResumeOffset, resume ? -1 : 0); }
inline std::string Url(const TaskParam& p) { return ReadWide(p.bytes, TaskParam::kUrlOffset, kUrlChars); }
inline std::string FileName(const TaskParam& p) { return ReadWide(p.bytes, TaskParam::kFileNameOffset, kPathChars); }
inline std::string SaveFolder(const TaskParam& p) {
  return ReadWide(p.bytes, TaskParam::kSaveFolderOffset, kPathChars);
}
inline bool Resume(const TaskParam& p) { return Read<int32_t>(p.bytes, TaskParam::kResumeOffset) != 0; }

inline uint8_t State(const TaskInfo& i) { return i.bytes[TaskInfo::kStateOffset]; }
inline uint8_t ErrorCode(const TaskInfo& i) { return i.bytes[TaskInfo::kErrorOffset]; }
inline int64_t TotalSize(const TaskInfo& i) { return Read<int64_t>(i.bytes, TaskInfo::kTotalOffset); }
inline int64_t Downloaded(const TaskInfo& i) { return Read<int64_t>(i.bytes, TaskInfo::kDownloadedOffset); }
inline float Fraction(const TaskInfo& i) { return Read<float>(i.bytes, TaskInfo::kFractionOffset); }
inline int32_t Speed(const TaskInfo& i) { return Read<int32_t>(i.bytes, TaskInfo::kSpeedOffset); }

// --- exported functions ----------------------------------------------------
// Booleans are 32-bit (non-zero = true); task handles are non-zero numbers.

using TaskHandle = uint32_t;

extern "C" {
using XL_Init_t = int32_t (*)();
using XL_UnInit_t = int32_t (*)();
using XL_CreateTask_t = TaskHandle (*)(const TaskParam* param);
using XL_CreateTaskByURL_t = TaskHandle (*)(const char16_t* url, const char16_t* saveFolder, const char16_t* fileName,
                                            int32_t resume);
using XL_QueryTaskInfoEx_t = int32_t (*)(TaskHandle task, TaskInfo* info);
using XL_StartTask_t = int32_t (*)(TaskHandle task);
using XL_StopTask_t = int32_t (*)(TaskHandle task);
using XL_ForceStopTask_t = int32_t (*)(TaskHandle task);
using XL_DeleteTask_t = int32_t (*)(TaskHandle task);
using XL_DelTempFile_t = int32_t (*)(const TaskParam* param);
}

}  // namespace vlm::online::xl
