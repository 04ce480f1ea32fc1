// Mounting ISO images as a drive letter. TOSFMountClass runs the OSFMount
// tool from Data\Bin\ (on a 64-bit Windows through copies in the program's
// temporary folder); TISOClass recognises images and keeps one mounted,
// through the system's virtual-disk interface from Windows 8 on and with
// OSFMount before that or when the interface refuses the image.
#pragma once
#include <string>
#include <string_view>

#include "tools/virtdisk_class.h"

namespace vlm::core {
class TAppConfig;
}

namespace vlm::tools {

// The file holds an ISO 9660 or UDF volume descriptor in sector 16, 17 or 18.
bool IsIsoImage(std::string_view path);

class TOSFMountClass {
 public:
  explicit TOSFMountClass(const core::TAppConfig& config);
  ~TOSFMountClass();
  TOSFMountClass(const TOSFMountClass&) = delete;
  TOSFMountClass& operator=(const TOSFMountClass&) = delete;

  std::string ToolPath;    // Data\Bin\OSFMount.com
  std::string DriverPath;  // Data\Bin\OSFMount64.sys or OSFMount.sys
  std::string UsedToolPath;
  std::string MountedLetter;  // "F:", empty when nothing is mounted
  std::string LastError;

  bool Prepare();
  bool Mount(std::string_view imagePath);
  bool Unmount();

  static std::string MountCommand(std::string_view tool, std::string_view image, std::string_view letter);
  static std::string UnmountCommand(std::string_view tool, std::string_view letter);

 private:
  bool RunTool(const std::string& commandLine);

  const core::TAppConfig& config_;
  bool is64_ = false;
};

class TISOClass {
 public:
  static constexpr int kMountOsfMount = 0;
  static constexpr int kMountVirtDisk = 2;

  explicit TISOClass(const core::TAppConfig& config);
  ~TISOClass();
  TISOClass(const TISOClass&) = delete;
  TISOClass& operator=(const TISOClass&) = delete;

  // Chosen at creation: the virtual-disk interface on Windows 6.2 and later
  // when VirtDisk.dll loads, OSFMount otherwise.
  int MountMethod = kMountOsfMount;
  TVirtDiskClass VirtDisk;
  TOSFMountClass OSFMount;
  std::string DrivePath;  // "F:", empty when nothing is mounted
  std::string ImagePath;

  static bool IsIsoImage(std::string_view path) { return tools::IsIsoImage(path); }
  bool Mount(std::string_view imagePath);
  bool Unmount();
};

}  // namespace vlm::tools
