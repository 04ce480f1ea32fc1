// The system imaging library ("wimgapi.dll" in the tool folder): loaded
// once for the process after its digest is checked, then used to mount an
// image of a WIM file read-write into a folder, to unmount it with or
// without writing the changes back, and to open a WIM file as a container
// that lists its images.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"
#include "tools/wimgapi_api.h"

namespace vlm::tools {

inline constexpr std::string_view kWimgapiLibrary = "wimgapi.dll";

// Checks `file` against the component digest list and loads it once for
// the process, resolving its functions. False (with `error`) when the file
// fails the check, does not load or lacks a function; the operations below
// then fail.
bool LoadWimgapi(core::TAppConfig& config, std::string_view file, std::string& error);
bool WimgapiLoaded();
// Forgets the loaded library (its handles must be closed).
void UnloadWimgapi();

// Mounts image `index` (1-based) of the WIM file read-write into
// `mountFolder`, which is emptied (or made) first.
bool MountImage(std::string_view wimFile, uint32_t index, std::string_view mountFolder);
// Unmounts it, writing the folder back into the image when `commit` is set.
bool UnmountImage(std::string_view wimFile, uint32_t index, bool commit, std::string_view mountFolder);

class TWIMContainer;

// One image of a container.
struct TWIMImage {
  uint32_t Index = 0;
  WimHandle Handle = nullptr;  // the container's
};
using TWIMImageList = std::vector<TWIMImage>;

// One WIM file opened through the library. Failures are false with the
// text in ErrorText.
class TWIMContainer {
 public:
  // Without a file the container opens an existing one later (FilePath);
  // an existing file is opened always, a new one created.
  explicit TWIMContainer(std::string_view filePath = {});
  ~TWIMContainer();
  TWIMContainer(const TWIMContainer&) = delete;
  TWIMContainer& operator=(const TWIMContainer&) = delete;

  std::string FilePath;
  std::string TempPath;  // a folder below the system temporary folder
  uint32_t Disposition;
  uint32_t OpenFlags = 0;
  uint32_t CompressionType = WIM_COMPRESS_NONE;
  std::string ErrorText;

  // Message handling: progress percent and processed-file count; the last
  // error message; an abort request answers the library with "abort".
  uint32_t Percent = 0;
  uint32_t FilesProcessed = 0;
  uint32_t FileLimit = 0xFFFFFFFFu;
  bool Abort = false;
  std::function<void(uint32_t percent)> OnProgress;

  void SetAccess(bool readOnly) { access_ = readOnly ? WIM_GENERIC_READ : WIM_GENERIC_WRITE; }
  uint32_t Access() const { return access_; }

  bool Open();
  bool Close();
  bool IsOpen() const { return handle_ != nullptr; }
  WimHandle Handle() const { return handle_; }
  uint32_t ImageCount() const { return imageCount_; }
  const std::string& ImageXml() const { return xml_; }
  const std::vector<std::string>& ImageNames() const { return names_; }
  const TWIMImageList& Images() const { return images_; }

  // The library's messages for this container.
  uint32_t HandleMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

 private:
  bool Fail(std::string text);

  uint32_t access_ = WIM_GENERIC_WRITE;
  WimHandle handle_ = nullptr;
  bool callbackRegistered_ = false;
  uint32_t imageCount_ = 0;
  std::string xml_;
  TWIMImageList images_;
  std::vector<std::string> names_;
};

}  // namespace vlm::tools
