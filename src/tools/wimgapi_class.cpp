/*
 * The imaging library lives in one process-wide Wimgapi table guarded by a mutex: LoadWimgapi
 * verifies and loads it once, Api hands out the table, and UnloadWimgapi drops it. TWIMContainer
 * opens a WIM file through the table and registers ContainerCallback so the library's messages
 * reach HandleMessage. It then sets a temporary folder and reads the image count and the image
 * XML. MountImage and UnmountImage first open the file as a container to check the index, then
 * call the library's mount or unmount on the path. Library errors reach the thread's last error
 * through TakeError and, for containers, ErrorText.
 */
#include "tools/wimgapi_class.h"

#include <mutex>

#include "core/sys_files.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/winpath.h"
#include "tools/tool_text.h"
#include "tools/win_imaging_class.h"

namespace vlm::tools {

namespace {

struct Wimgapi {
  std::unique_ptr<platform::ILibrary> library;
  WIMCreateFileFn createFile = nullptr;
  WIMCloseHandleFn closeHandle = nullptr;
  WIMSetTemporaryPathFn setTemporaryPath = nullptr;
  WIMGetImageCountFn getImageCount = nullptr;
  WIMGetImageInformationFn getImageInformation = nullptr;
  WIMRegisterMessageCallbackFn registerCallback = nullptr;
  WIMUnregisterMessageCallbackFn unregisterCallback = nullptr;
  WIMMountImageFn mountImage = nullptr;
  WIMUnmountImageFn unmountImage = nullptr;
  WIMGetLastErrorFn lastError = nullptr;

  // Carries the library's error code over to this thread's last error.
  uint32_t TakeError() const {
    // The library keeps its own per-thread code; copying it lets the platform's error helpers see
    // the same failure.
    const uint32_t code = lastError();
    platform::SetLastError(code);
    return code;
  }
};

std::mutex gWimgapiLock;
std::unique_ptr<Wimgapi> gWimgapi;

// The lock guards only the read of the pointer; the table it returns is freed by UnloadWimgapi.
Wimgapi* Api() {
  std::lock_guard<std::mutex> lock(gWimgapiLock);
  return gWimgapi.get();
}

template <typename Fn>
bool Resolve(platform::ILibrary& library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(library.GetProcAddress(name));
  return fn != nullptr;
}

std::string UnescapeXml(std::string text) {
  // "&amp;" comes last, so "&amp;lt;" becomes "&lt;" and not "<"; each search resumes after the
  // inserted text, so a produced "&" is not scanned again.
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities)
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
      text.replace(pos, from.size(), to);
  return text;
}

// The NAME of each IMAGE element of the image XML, in document order.
std::vector<std::string> ImageNamesOf(std::string_view xml) {
  std::vector<std::string> names;
  size_t pos = 0;
  // The "<IMAGE" match also covers an opening tag with attributes, such as `<IMAGE INDEX="1">`; an
  // IMAGE without a closing tag ends the scan.
  while ((pos = xml.find("<IMAGE", pos)) != std::string_view::npos) {
    const size_t end = xml.find("</IMAGE>", pos);
    if (end == std::string_view::npos) break;
    std::string_view image = xml.substr(pos, end - pos);
    std::string name;
    const size_t open = image.find("<NAME>");
    if (open != std::string_view::npos) {
      const size_t close = image.find("</NAME>", open);
      // 6 is the length of "<NAME>"; an IMAGE without a NAME still adds an empty name, so names
      // stay in step with image order.
      if (close != std::string_view::npos) name = UnescapeXml(std::string(image.substr(open + 6, close - open - 6)));
    }
    names.push_back(name);
    // 8 is the length of "</IMAGE>".
    pos = end + 8;
  }
  return names;
}

uint32_t ContainerCallback(uint32_t message, uintptr_t wParam, intptr_t lParam, void* userData) {
  // userData is the container that Open registered as `this`.
  return static_cast<TWIMContainer*>(userData)->HandleMessage(message, wParam, lParam);
}

std::string WithoutSeparator(std::string_view folder) {
  std::string f(folder);
  while (f.size() > 3 && (f.back() == '\\' || f.back() == '/')) f.pop_back();
  return f;
}

// Creates the folder and its missing parents.
bool MakeFolder(const std::string& folder) {
  auto& files = platform::Current().files;
  // An existing path of any kind counts as done.
  if (files.GetFileAttributes(folder) != platform::kInvalidFileAttributes) return true;
  const size_t cut = folder.find_last_of('\\');
  // Makes the parent first; cut > 2 stops at the drive root, so "C:\a\b" creates "C:\a" and then
  // "C:\a\b".
  if (cut != std::string::npos && cut > 2 && !MakeFolder(folder.substr(0, cut))) return false;
  return files.CreateDirectory(folder);
}

}  // namespace

bool LoadWimgapi(core::TAppConfig& config, std::string_view file, std::string& error) {
  // The digest check runs before the lock and before any load, so a file that fails it is never
  // loaded.
  if (!config.VerifyFile(file)) {
    error = "File verify error";
    return false;
  }
  std::lock_guard<std::mutex> lock(gWimgapiLock);
  // A later call returns true without loading `file`, even if it names a different file.
  if (gWimgapi) return true;
  auto api = std::make_unique<Wimgapi>();
  api->library = platform::Current().system.LoadLibrary(file);
  if (!api->library) {
    error = "Cannot load " + std::string(file) + " (error " + std::to_string(platform::LastError()) + ")";
    return false;
  }
  auto& lib = *api->library;
  // Every export must resolve; otherwise `api` and its library are dropped and gWimgapi stays
  // null.
  if (!Resolve(lib, WIMGAPI_CREATE_FILE, api->createFile) || !Resolve(lib, WIMGAPI_CLOSE_HANDLE, api->closeHandle) ||
      !Resolve(lib, WIMGAPI_SET_TEMPORARY_PATH, api->setTemporaryPath) ||
      !Resolve(lib, WIMGAPI_GET_IMAGE_COUNT, api->getImageCount) ||
      !Resolve(lib, WIMGAPI_GET_IMAGE_INFORMATION, api->getImageInformation) ||
      !Resolve(lib, WIMGAPI_REGISTER_MESSAGE_CALLBACK, api->registerCallback) ||
      !Resolve(lib, WIMGAPI_UNREGISTER_MESSAGE_CALLBACK, api->unregisterCallback) ||
      !Resolve(lib, WIMGAPI_MOUNT_IMAGE, api->mountImage) || !Resolve(lib, WIMGAPI_UNMOUNT_IMAGE, api->unmountImage) ||
      !Resolve(lib, WIMGAPI_GET_LAST_ERROR, api->lastError)) {
    error = std::string(file) + " lacks the imaging functions";
    return false;
  }
  gWimgapi = std::move(api);
  return true;
}

bool WimgapiLoaded() { return Api() != nullptr; }

void UnloadWimgapi() {
  std::lock_guard<std::mutex> lock(gWimgapiLock);
  gWimgapi.reset();
}

// --- TWIMContainer -----------------------------------------------------

TWIMContainer::TWIMContainer(std::string_view filePath) : FilePath(filePath) {
  if (FilePath.empty())
    Disposition = WIM_OPEN_EXISTING;
  else if (platform::Current().files.GetFileAttributes(FilePath) != platform::kInvalidFileAttributes)
    Disposition = WIM_OPEN_ALWAYS;
  else
    Disposition = WIM_CREATE_ALWAYS;
  TempPath = core::GetTempFolder() + "WIMContainer";
}

TWIMContainer::~TWIMContainer() {
  // Close also unregisters the callback, which points at this object, before the container goes
  // away.
  if (IsOpen()) Close();
}

bool TWIMContainer::Fail(std::string text) {
  ErrorText = std::move(text);
  return false;
}

bool TWIMContainer::Open() {
  if (IsOpen()) return true;
  Wimgapi* api = Api();
  if (!api) {
    platform::SetLastError(platform::kErrorModNotFound);
    // A missing library is reported as module-not-found, both as the thread's error and in
    // ErrorText.
    return Fail("In Open method, failed to create file with error: " + std::to_string(platform::kErrorModNotFound));
  }
  const bool creates = Disposition == WIM_CREATE_NEW || Disposition == WIM_CREATE_ALWAYS;
  // Opening needs the file to pass IsWimFile first; creating does not require an existing file.
  if (!creates && !IsWimFile(FilePath))
    return Fail("In Open method, failed to create file with error: " + std::to_string(platform::kErrorBadFormat));
  // A ".esd" file or LZMS compression needs the LZMS flag; it stays set in OpenFlags for later
  // opens.
  if (platform::winpath::EqualsNoCase(platform::winpath::Extension(FilePath), ".esd") ||
      CompressionType == WIM_COMPRESS_LZMS)
    OpenFlags |= WIM_FLAG_ALLOW_LZMS;
  uint32_t created = 0;
  handle_ = api->createFile(FilePath.c_str(), access_, Disposition, OpenFlags, CompressionType, &created);
  // A bad-format failure without the LZMS flag is retried once with it, for files whose
  // compression the extension does not reveal.
  if (!handle_ && api->TakeError() == platform::kErrorBadFormat && !(OpenFlags & WIM_FLAG_ALLOW_LZMS)) {
    OpenFlags |= WIM_FLAG_ALLOW_LZMS;
    handle_ = api->createFile(FilePath.c_str(), access_, Disposition, OpenFlags, CompressionType, &created);
  }
  if (!handle_) {
    const uint32_t code = api->TakeError();
    // Invalid-data from the library is reported as encryption.
    if (code == platform::kErrorInvalidData)
      return Fail("In Open method, failed to create file with error: The WIM file (or parts of it) is encrypted");
    return Fail("In Open method, failed to create file with error: " + std::to_string(code));
  }
  // `this` is the callback's userData, so the container's address must stay fixed while open;
  // copying is deleted.
  if (api->registerCallback(handle_, ContainerCallback, this) == WIM_INVALID_CALLBACK_VALUE) {
    const std::string text = "Failed to register callback with error " + std::to_string(api->TakeError());
    Close();
    return Fail(text);
  }
  // Set right away so that Close, on any later failure below, unregisters the callback.
  callbackRegistered_ = true;
  if (!MakeFolder(TempPath)) {
    const std::string text = "Failed to set a temporary directory for file: " + TempPath;
    Close();
    return Fail(text);
  }
  if (!api->setTemporaryPath(handle_, TempPath.c_str())) {
    const std::string text = "Failed to set the temporary path: " + std::to_string(api->TakeError());
    Close();
    return Fail(text);
  }
  imageCount_ = api->getImageCount(handle_);
  uint32_t size = 0;
  std::string buffer;
  // Size query: a null buffer fails with insufficient-buffer and the needed size; any other
  // outcome leaves the buffer empty and fails below.
  if (!api->getImageInformation(handle_, nullptr, &size) && api->TakeError() == platform::kErrorInsufficientBuffer) {
    buffer.resize(size);
    if (!api->getImageInformation(handle_, buffer.data(), &size)) size = 0;
  }
  if (buffer.empty() || size == 0) {
    const std::string text = "Failed to get image information with error: " + std::to_string(api->TakeError());
    Close();
    return Fail(text);
  }
  // assign(c_str) stops at the first zero, dropping any terminator counted in size.
  xml_.assign(buffer.c_str());
  names_ = ImageNamesOf(xml_);
  images_.clear();
  // Image indexes are 1-based, and every image shares the container's handle.
  for (uint32_t i = 1; i <= imageCount_; ++i) images_.push_back({i, handle_});
  return true;
}

bool TWIMContainer::Close() {
  if (!IsOpen()) return true;
  Wimgapi* api = Api();
  bool ok = true;
  // Unregistering and closing both run; each failure sets ErrorText, the later one winning, and
  // makes ok false.
  if (callbackRegistered_ && !api->unregisterCallback(handle_, ContainerCallback)) {
    ok = Fail("Failed to unregister callback with error: " + std::to_string(api->TakeError()));
  }
  callbackRegistered_ = false;
  if (!api->closeHandle(handle_))
    ok = Fail("In Close, failed to close the WIM Container with error: " + std::to_string(api->TakeError()));
  handle_ = nullptr;
  images_.clear();
  platform::Current().files.RemoveDirectory(TempPath);  // only when empty
  return ok;
}

uint32_t TWIMContainer::HandleMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case WIM_MSG_PROGRESS:
      // Percent keeps the last progress value; process messages only report it again.
      Percent = static_cast<uint32_t>(wParam);
      if (OnProgress) OnProgress(Percent);
      break;
    case WIM_MSG_PROCESS:
      // FilesProcessed stops at FileLimit and never wraps.
      if (FilesProcessed < FileLimit) ++FilesProcessed;
      if (OnProgress) OnProgress(Percent);
      break;
    case WIM_MSG_ERROR: {
      const auto code = static_cast<uint32_t>(lParam);
      const char* file = reinterpret_cast<const char*>(wParam);
      ErrorText = "ERROR: " + platform::ErrorMessage(code) + "\r\n\r\n" + (file ? file : "") +
                  " [err = " + std::to_string(code) + "]";
      break;
    }
    default: break;  // text, retry, information and warning messages are only informative
  }
  // Every message, handled or not, is answered with abort while Abort is set.
  return Abort ? WIM_MSG_ABORT_IMAGE : WIM_MSG_SUCCESS;
}

// --- mount and unmount -------------------------------------------------

bool MountImage(std::string_view wimFile, uint32_t index, std::string_view mountFolder) {
  Wimgapi* api = Api();
  if (!api || !IsWimFile(wimFile)) return false;
  // The mount folder is deleted and made again empty before mounting.
  const std::string folder = WithoutSeparator(mountFolder);
  core::DeleteFolder(folder);
  if (!MakeFolder(folder)) return false;
  {
    // The container lives only in this block, so its handle is closed before mountImage opens the
    // file itself.
    TWIMContainer container(wimFile);
    if (!container.Open()) return false;
    if (index == 0 || index > container.ImageCount()) return false;
  }
  // The scratch path is the system temporary folder without its trailing separator, not the
  // container's TempPath.
  const std::string temp = WithoutSeparator(core::GetTempFolder());
  if (!api->mountImage(folder.c_str(), std::string(wimFile).c_str(), index, temp.c_str())) {
    // Only carries the code over to the thread's last error; the result is simply false.
    api->TakeError();
    return false;
  }
  return true;
}

bool UnmountImage(std::string_view wimFile, uint32_t index, bool commit, std::string_view mountFolder) {
  Wimgapi* api = Api();
  if (!api || !IsWimFile(wimFile)) return false;
  const std::string folder = WithoutSeparator(mountFolder);
  const uint32_t attributes = platform::Current().files.GetFileAttributes(folder);
  // The mount folder must exist as a directory.
  if (attributes == platform::kInvalidFileAttributes || !(attributes & platform::kFileAttributeDirectory)) return false;
  {
    TWIMContainer container(wimFile);
    // SetAccess(true) opens the check for generic read, unlike the default write access MountImage
    // uses.
    container.SetAccess(true);
    if (!container.Open()) return false;
    if (index == 0 || index > container.ImageCount()) return false;
  }
  if (!api->unmountImage(folder.c_str(), std::string(wimFile).c_str(), index, commit ? 1 : 0)) {
    api->TakeError();
    return false;
  }
  return true;
}

}  // namespace vlm::tools
