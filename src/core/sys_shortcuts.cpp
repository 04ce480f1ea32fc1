/*
 * Reads the target of a shell link file and writes new link files, through the shell_link loader
 * and saver. Reading prefers the link's environment-variable form of the target and cuts it to 259
 * characters; a target that does not exist gets " (x86)" removed from its folder names. Writing
 * fills a link record with the absolute target, its file data and its volume's data before saving.
 * Both catch exceptions: reading then gives an empty string, writing false.
 */
#include "core/sys_shortcuts.h"

#include <exception>

#include "core/shell_link.h"
#include "platform/errors.h"
#include "platform/platform.h"

namespace vlm::core {

namespace {

// Cuts UTF-8 text to at most `limit` characters.
std::string LimitCharacters(const std::string& s, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only bytes that are not continuation bytes (10xxxxxx) start a character, so a multi-byte
    // character is never split: limit 2 on "aéb" gives "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == limit) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::string RemoveX86(const std::string& path) {
  // Matching folds ASCII capitals, so "C:\Program Files (X86)\App\a.exe" becomes "C:\Program
  // Files\App\a.exe"; the trailing backslash means only a folder name ending in " (x86)" matches.
  static const std::string_view needle = " (x86)\\";
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    bool match = path.size() - i >= needle.size();
    for (size_t k = 0; match && k < needle.size(); ++k) {
      char c = path[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      match = c == needle[k];
    }
    if (match) {
      out += '\\';
      // The matched text is skipped whole, so the inserted backslash is never scanned again.
      i += needle.size();
    } else {
      out += path[i++];
    }
  }
  return out;
}

}  // namespace

std::string GetShortcutTarget(std::string_view linkFile) {
  try {
    auto link = LoadShellLink(linkFile);
    if (!link) return {};
    // The raw path: the environment-variable form when the link keeps one.
    bool useEnv = (link->linkFlags & kLinkHasExpString) && !link->envTarget.empty();
    std::string path = LimitCharacters(useEnv ? link->envTarget : link->target, 259);
    // The " (x86)" form is removed only when the path as read does not exist; the result is not
    // checked again.
    if (!path.empty() &&
        platform::Current().files.GetFileAttributes(path) == platform::kInvalidFileAttributes)
      path = RemoveX86(path);
    return path;
  } catch (const std::exception&) {
    return {};
  }
}

bool CreateShortcut(std::string_view linkFile, std::string_view target, std::string_view arguments,
                    std::string_view iconFile, int iconIndex, std::string_view description,
                    std::string_view workingFolder) {
  try {
    auto& p = platform::Current();
    TShellLink link;
    link.target = p.files.GetFullPathName(target);
    link.arguments = arguments;
    link.workingFolder = workingFolder;
    link.description = description;
    // The icon is set only for a named file and a non-negative index; otherwise the record keeps
    // its own values.
    if (!iconFile.empty() && iconIndex >= 0) {
      link.iconFile = iconFile;
      link.iconIndex = iconIndex;
    }
    // What the shell records about the target and its volume when it exists.
    platform::FindEntry info;
    if (p.files.GetFileInformation(link.target, info)) {
      link.fileAttributes = info.attributes;
      link.creationTime = info.creationTime;
      link.accessTime = info.lastWriteTime;
      link.writeTime = info.lastWriteTime;
      link.fileSize = static_cast<uint32_t>(info.size);
    }
    // The first three characters of the absolute path, e.g. "C:\" from "C:\Tools\t.exe", name the
    // volume root.
    std::string root = link.target.substr(0, 3);
    // Drive types 0 and 1 are not recorded.
    if (uint32_t type = p.volumes.GetDriveType(root); type >= 2) link.driveType = type;
    platform::VolumeInformation volume;
    if (p.volumes.GetVolumeInformation(root, volume)) {
      link.driveSerial = volume.serialNumber;
      link.volumeLabel = volume.label;
    }
    return SaveShellLink(linkFile, link);
  } catch (const std::exception&) {
    // Any exception reports false with the invalid-function code as last error.
    platform::SetLastError(platform::kErrorInvalidFunction);
    return false;
  }
}

}  // namespace vlm::core
