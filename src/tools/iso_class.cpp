/*
 * Recognises ISO images by reading volume descriptor identifiers, and mounts them as a drive
 * letter through the virtual-disk interface or by running the OSFMount tool.
 * TOSFMountClass::Prepare verifies the tool and its driver and, on a 64-bit system, copies both
 * into the temporary folder. Mount and Unmount then run the tool from UsedToolPath and judge it by
 * a "Done." output line. TISOClass picks the method once at construction. It switches to OSFMount
 * for good when the interface rejects an image with "invalid parameter", and it unmounts any
 * previous image before mounting a new one.
 */
#include "tools/iso_class.h"

#include <cstring>

#include "core/app_config.h"
#include "core/sys_process.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "tools/oscdimg_class.h"
#include "tools/tool_text.h"

namespace vlm::tools {

namespace {

// The last identifier read ends at 36865 + 5 = 36870, so a smaller file cannot hold the
// identifiers of all three sectors.
constexpr uint64_t kMinimumIsoSize = 36870;
// Each offset is a 2048-byte sector start plus one, which skips the descriptor type byte: 16 ×
// 2048 + 1 = 32769, followed by sectors 17 and 18.
constexpr int64_t kDescriptorOffsets[] = {32769, 34817, 36865};

// Without a backslash, find_last_of returns npos and substr keeps the whole path.
std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('\\')); }

// The first letter from C: that no drive uses.
std::string UnusedLetter() {
  // Bit n of the mask stands for drive 'A' + n. With A:, C: and D: in use the mask is 0b1101 and
  // the loop returns "E:". The result is empty when C: through Z: are all taken.
  const uint32_t used = platform::Current().volumes.GetLogicalDrives();
  for (char c = 'C'; c <= 'Z'; ++c)
    if (!(used & (1u << (c - 'A')))) return std::string(1, c) + ":";
  return {};
}

}  // namespace

bool IsIsoImage(std::string_view path) {
  auto file = platform::Current().files.CreateFile(path, platform::kGenericRead, platform::kFileShareRead,
                                                   platform::Disposition::OpenExisting);
  uint64_t size = 0;
  // A file that cannot be opened or sized, or is too small, is not taken for an image.
  if (!file || !file->GetSize(size) || size < kMinimumIsoSize) return false;
  for (int64_t offset : kDescriptorOffsets) {
    char id[5];
    uint32_t done = 0;
    if (!file->Seek(offset, platform::SeekOrigin::Begin, nullptr) || !file->Read(id, sizeof id, done) ||
        done != sizeof id)
      return false;
    // Either identifier in any of the three sectors is enough. A failed seek or a short read stops
    // the scan with false.
    if (std::memcmp(id, "CD001", 5) == 0 || std::memcmp(id, "BEA01", 5) == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------- OSFMount

TOSFMountClass::TOSFMountClass(const core::TAppConfig& config)
    : ToolPath(config.BinDir + "OSFMount.com"), config_(config), is64_(platform::Current().system.Is64BitSystem()) {
  // is64_ is already set by the initializer list, so the driver name can depend on it here.
  DriverPath = config.BinDir + (is64_ ? "OSFMount64.sys" : "OSFMount.sys");
}

TOSFMountClass::~TOSFMountClass() {
  // Unmount runs the temporary copy of the tool, so it has to happen before the copies are
  // deleted.
  Unmount();
  if (is64_) {
    auto& files = platform::Current().files;
    files.DeleteFile(config_.TempDir + "OSFMount.com");
    files.DeleteFile(config_.TempDir + "OSFMount.sys");
  }
}

std::string TOSFMountClass::MountCommand(std::string_view tool, std::string_view image, std::string_view letter) {
  return Quoted(tool) + " -a -t file -f " + Quoted(image) + " -m " + std::string(letter);
}

std::string TOSFMountClass::UnmountCommand(std::string_view tool, std::string_view letter) {
  return Quoted(tool) + " -D -m " + std::string(letter);
}

bool TOSFMountClass::Prepare() {
  // Both files are verified on every call, which includes each Mount and Unmount.
  if (!config_.VerifyFile(ToolPath) || !config_.VerifyFile(DriverPath)) {
    LastError = "File verify error";
    return false;
  }
  if (!is64_) {
    UsedToolPath = ToolPath;
    return true;
  }
  // The 64-bit driver is loaded under its plain name, next to the tool.
  auto& files = platform::Current().files;
  files.CreateDirectory(config_.TempDir);
  const std::pair<std::string, std::string> copies[] = {{ToolPath, config_.TempDir + "OSFMount.com"},
                                                        {DriverPath, config_.TempDir + "OSFMount.sys"}};
  for (const auto& [from, to] : copies)
    if (files.GetFileAttributes(to) == platform::kInvalidFileAttributes && !files.CopyFile(from, to, true)) {
      LastError = "File verify error";
      return false;
    }
  UsedToolPath = config_.TempDir + "OSFMount.com";
  return true;
}

bool TOSFMountClass::RunTool(const std::string& commandLine) {
  std::string output;
  // The same success marker as oscdimg's.
  if (core::RunCaptured(commandLine, output, FolderOf(UsedToolPath)) && TOscdimgClass::OutputSaysDone(output))
    return true;
  // On failure, LastError holds the last line of the tool's output.
  LastError = LastLine(output);
  return false;
}

bool TOSFMountClass::Mount(std::string_view imagePath) {
  if (!Prepare()) return false;
  // The previous image is unmounted first, so its letter can be chosen again.
  if (!MountedLetter.empty()) Unmount();
  const std::string letter = UnusedLetter();
  // With no free letter, Mount fails without running the tool.
  if (letter.empty()) return false;
  if (!RunTool(MountCommand(UsedToolPath, imagePath, letter))) return false;
  MountedLetter = letter;
  return true;
}

bool TOSFMountClass::Unmount() {
  if (MountedLetter.empty() || !Prepare()) return false;
  // MountedLetter is emptied before the tool runs, so after a failed unmount later Unmount calls,
  // including the destructor's, return false at once.
  const std::string letter = std::move(MountedLetter);
  MountedLetter.clear();
  return RunTool(UnmountCommand(UsedToolPath, letter));
}

// ---------------------------------------------------------------- TISOClass

TISOClass::TISOClass(const core::TAppConfig& config) : OSFMount(config) {
  platform::OsVersionInfo version;
  // Version 6.2 and later (e.g. 6.3 or 10.0) qualify. When the version cannot be read, OSFMount
  // stays the method.
  const bool eightOrLater = platform::Current().system.GetVersionEx(version) &&
                            (version.major > 6 || (version.major == 6 && version.minor >= 2));
  if (eightOrLater && TVirtDiskClass::IsAvailable()) MountMethod = kMountVirtDisk;
}

TISOClass::~TISOClass() { Unmount(); }

bool TISOClass::Mount(std::string_view imagePath) {
  // ImagePath is cleared first, so a failed mount leaves no image recorded.
  ImagePath.clear();
  if (!IsIsoImage(imagePath)) return false;
  if (!DrivePath.empty()) Unmount();
  if (MountMethod == kMountVirtDisk) {
    if (VirtDisk.Attach(imagePath, true)) {
      // Without a mount path, the disk is detached again so nothing stays attached.
      if (!VirtDisk.GetMountPath(DrivePath)) {
        VirtDisk.Detach();
        return false;
      }
      ImagePath = std::string(imagePath);
      return true;
    }
    // The interface refuses images it cannot take with "invalid parameter";
    // OSFMount serves this process from then on.
    if (VirtDisk.LastErrorCode != platform::kErrorInvalidParameter) return false;
    VirtDisk.Close();
    // The switch is stored in MountMethod, so later mounts by this object go straight to OSFMount.
    MountMethod = kMountOsfMount;
  }
  if (!OSFMount.Mount(imagePath)) return false;
  // DrivePath takes the tool's letter, e.g. "F:".
  DrivePath = OSFMount.MountedLetter;
  ImagePath = std::string(imagePath);
  return true;
}

bool TISOClass::Unmount() {
  if (DrivePath.empty()) return false;
  // MountMethod decides which mechanism detaches. DrivePath stays set when that step fails.
  if (MountMethod == kMountVirtDisk ? !VirtDisk.Detach() : !OSFMount.Unmount()) return false;
  DrivePath.clear();
  return true;
}

}  // namespace vlm::tools
