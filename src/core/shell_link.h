// Shell Link (.lnk) files, written and read by ourselves: the 76-byte
// header, the LinkInfo with the
// volume and local base path, the counted Unicode strings (description,
// relative path, working folder, arguments, icon location) and the extra
// data blocks (the environment-variable target is read; an item ID list
// and other blocks are skipped). A link is written without an ID list: the
// shell resolves it from the LinkInfo.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::core {

// Link flags (the format's values).
enum : uint32_t {
  kLinkHasTargetIdList = 0x1,
  kLinkHasLinkInfo = 0x2,
  kLinkHasName = 0x4,
  kLinkHasRelativePath = 0x8,
  kLinkHasWorkingDir = 0x10,
  kLinkHasArguments = 0x20,
  kLinkHasIconLocation = 0x40,
  kLinkIsUnicode = 0x80,
  kLinkForceNoLinkInfo = 0x100,
  kLinkHasExpString = 0x200,
};

inline constexpr uint32_t kShellLinkHeaderSize = 0x4C;
// 00021401-0000-0000-C000-000000000046 as stored.
inline constexpr uint8_t kShellLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// What a link holds. Texts are UTF-8.
struct TShellLink {
  std::string target;           // full path of the target ("C:\x\a.exe")
  std::string arguments;
  std::string workingFolder;
  std::string description;
  std::string relativePath;     // target relative to the link's folder
  std::string iconFile;         // empty = the target's own icon
  int32_t iconIndex = 0;
  uint32_t showCommand = 1;     // SW_SHOWNORMAL
  // About the target when the link was made.
  uint32_t fileAttributes = 0;
  uint64_t creationTime = 0, accessTime = 0, writeTime = 0;  // FILETIME
  uint32_t fileSize = 0;
  // About the target's volume.
  uint32_t driveType = 3;       // DRIVE_FIXED
  uint32_t driveSerial = 0;
  std::string volumeLabel;
  // Set by the reader.
  uint32_t linkFlags = 0;
  std::string envTarget;        // the environment-variable form of the target, when stored
};

// The bytes of a link (target must be an absolute local path "X:\...").
// `linkFolder` (may be empty) is the folder of the .lnk, for the relative path.
std::vector<uint8_t> EncodeShellLink(const TShellLink& link, std::string_view linkFolder = {});
// Parses link bytes; nullopt (with a reason in `error` when given) for bytes
// that are not a sound link.
std::optional<TShellLink> DecodeShellLink(const std::vector<uint8_t>& bytes, std::string* error = nullptr);

// File forms through the platform's file system service; false / nullopt
// with the thread's last error on failure.
bool SaveShellLink(std::string_view file, const TShellLink& link);
std::optional<TShellLink> LoadShellLink(std::string_view file);

}  // namespace vlm::core
