// Windows image (WIM) files read without any imaging library: the image
// count from the file header and the per-image details from the UTF-16 XML
// the header points at. Also the signature checks for WIM and GHO files.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/wintime.h"

namespace vlm::tools {

struct TWimImageInfo {
  uint8_t Index = 0;
  std::string Name;
  std::string Description;
  uint64_t TotalBytes = 0;
  uint64_t HardLinkBytes = 0;
  uint8_t MajorVersion = 0;
  uint8_t MinorVersion = 0;
  bool IsServer = false;
  bool Is64Bit = false;
  std::string DefaultLanguage;
  std::string SystemRoot;
  std::string EditionId;
  bool NotClient = false;
  uint64_t DirCount = 0;
  uint64_t FileCount = 0;
  platform::FileTime LastModified = 0;  // local time
};
using PWimImageInfo = const TWimImageInfo*;

// At least 248 bytes starting with "MSWIM" and three zero bytes.
bool IsWimFile(std::string_view path);
// At least 512 bytes starting with FE EF.
bool IsGhoFile(std::string_view path);

class TWinImagingClass {
 public:
  // The wimgapi library path is Data\Bin\wimgapi.dll of the program folder.
  explicit TWinImagingClass(std::string binDir = {});

  std::string WimgapiPath;
  std::string LastError;

  // True when the image XML was read and is not empty. Every offset and
  // size taken from the file is checked against the file before use.
  bool LoadWimInfo(std::string_view path);
  // The info of image `index` (1-based) of the last file read, or null.
  PWimImageInfo Get(int index) const;
  uint32_t ImageCount() const { return imageCount_; }

  // The image XML of the last file read, as UTF-8.
  const std::string& Xml() const { return xml_; }

 private:
  bool Fail(std::string message);

  std::map<std::string, std::unique_ptr<TWimImageInfo>> infos_;  // keyed by decimal index
  uint32_t imageCount_ = 0;
  std::string xml_;
};

}  // namespace vlm::tools
