// The download engine library (xldl.dll) loaded through the platform's
// library loader, with its functions looked up by name, for the engine's
// tests and bench.
#pragma once
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "online/xldl_api.h"
#include "platform/errors.h"
#include "platform/platform.h"

namespace vlm::test {

struct XldlLibrary {
  std::unique_ptr<platform::ILibrary> library;
  online::xl::XL_Init_t init = nullptr;
  online::xl::XL_UnInit_t uninit = nullptr;
  online::xl::XL_CreateTask_t create = nullptr;
  online::xl::XL_CreateTaskByURL_t createByUrl = nullptr;
  online::xl::XL_QueryTaskInfoEx_t query = nullptr;
  online::xl::XL_StartTask_t start = nullptr;
  online::xl::XL_StopTask_t stop = nullptr;
  online::xl::XL_ForceStopTask_t forceStop = nullptr;
  online::xl::XL_DeleteTask_t remove = nullptr;
  online::xl::XL_DelTempFile_t delTempFile = nullptr;

  // Loads the library at a Windows path of the current machine; throws
  // when it is missing or lacks a function.
  explicit XldlLibrary(const std::string& windowsPath) {
    library = platform::Current().system.LoadLibrary(windowsPath);
    if (!library) throw std::runtime_error("cannot load " + windowsPath + ": error " +
                                           std::to_string(platform::LastError()));
    Resolve("XL_Init", init);
    Resolve("XL_UnInit", uninit);
    Resolve("XL_CreateTask", create);
    Resolve("XL_CreateTaskByURL", createByUrl);
    Resolve("XL_QueryTaskInfoEx", query);
    Resolve("XL_StartTask", start);
    Resolve("XL_StopTask", stop);
    Resolve("XL_ForceStopTask", forceStop);
    Resolve("XL_DeleteTask", remove);
    Resolve("XL_DelTempFile", delTempFile);
  }

  // A zeroed parameter record with the four fields set.
  static std::unique_ptr<online::xl::TaskParam> Param(const std::string& url, const std::string& folder,
                                                      const std::string& name, bool resume) {
    auto p = std::make_unique<online::xl::TaskParam>();
    std::memset(p->bytes, 0, sizeof p->bytes);
    online::xl::SetUrl(*p, url);
    online::xl::SetSaveFolder(*p, folder);
    online::xl::SetFileName(*p, name);
    online::xl::SetResume(*p, resume);
    return p;
  }

 private:
  template <typename Fn>
  void Resolve(const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(library->GetProcAddress(name));
    if (!fn) throw std::runtime_error(std::string("xldl.dll exports no ") + name);
  }
};

}  // namespace vlm::test
