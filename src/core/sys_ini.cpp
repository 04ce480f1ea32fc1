/*
 * Reads and writes typed settings in INI files by turning each value into text and back, on top of
 * the ini engine's string calls. A read starts from the default and replaces it only when a stored
 * string parses as the requested kind, so every failure, a thrown exception included, leaves the
 * default. A write first makes sure the file's folder exists and the file is not read-only, then
 * stores the kind's text form, which the read side parses back. Erase and delete check presence
 * before and after the change, so their result says whether the entry is gone.
 */
#include "core/sys_ini.h"

#include <exception>

#include "core/ini_file.h"
#include "platform/errors.h"
#include "platform/platform.h"

namespace vlm::core {

namespace {

// Only spaces and tabs are cut; an all-blank view becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsWord(std::string_view text, std::string_view word) {
  // Different lengths never match, so an untrimmed "true " is rejected here; callers trim first.
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if ((text[i] | 0x20) != word[i]) return false;
  return true;
}

// The value of the kind from its text; null when the text is not one.
TVariant FromText(const std::string& text, TValueKind kind) {
  switch (kind) {
    case TValueKind::Integer:
      if (auto v = ParseIntegerText(text)) return TVariant(*v);
      return {};
    case TValueKind::Float:
      if (auto v = ParseFloatText(text)) return TVariant(*v);
      return {};
    case TValueKind::Boolean:
      // The integer form is tried first, so "2" reads as true and "0" as false before the words
      // are checked; this also reads back the "1" / "0" that ToText writes.
      if (auto v = ParseIntegerText(text)) return TVariant(*v != 0);
      if (IsWord(Trim(text), "true")) return TVariant(true);
      if (IsWord(Trim(text), "false")) return TVariant(false);
      return {};
    case TValueKind::DateTime:
    case TValueKind::Date:
    case TValueKind::Time:
      if (auto v = TextToDateTime(text, kind)) return TVariant::FromDateTime(*v, kind);
      return {};
    case TValueKind::String:
      break;
  }
  // Strings are kept as stored, untrimmed, and any text is accepted.
  return TVariant(text);
}

std::string ToText(TValueKind kind, const TVariant& value) {
  switch (kind) {
    case TValueKind::Integer:
      return std::to_string(value.AsInteger());
    case TValueKind::Float:
      return FloatToText(value.AsFloat());
    case TValueKind::Boolean:
      // Written as digits rather than words, so FromText's integer branch reads it back.
      return value.AsBoolean() ? "1" : "0";
    case TValueKind::DateTime:
    case TValueKind::Date:
    case TValueKind::Time:
      return DateTimeToText(value.AsDateTime(), kind);
    case TValueKind::String:
      break;
  }
  return value.AsString();
}

void ClearReadOnly(const std::string& path) {
  auto& files = platform::Current().files;
  uint32_t attrs = files.GetFileAttributes(path);
  // Missing files, and files that are already writable, are left untouched.
  if (attrs == platform::kInvalidFileAttributes || !(attrs & platform::kFileAttributeReadOnly)) return;
  // Only hidden, system and archive survive; read-only and every other bit are dropped.
  uint32_t keep = attrs & (platform::kFileAttributeHidden | platform::kFileAttributeSystem |
                           platform::kFileAttributeArchive);
  // When none of those three is set the normal attribute stands alone: read-only alone becomes
  // normal, read-only plus archive becomes archive.
  files.SetFileAttributes(path, keep ? keep : platform::kFileAttributeNormal);
}

// Creates the folder and its missing parents.
bool ForceFolder(const std::string& folder) {
  auto& files = platform::Current().files;
  uint32_t attrs = files.GetFileAttributes(folder);
  // An existing path succeeds only as a directory; a file of that name fails with the directory
  // error code as last error.
  if (attrs != platform::kInvalidFileAttributes) {
    if (attrs & platform::kFileAttributeDirectory) return true;
    platform::SetLastError(platform::kErrorDirectory);
    return false;
  }
  size_t cut = folder.find_last_of('\\');
  // Parents are created first by recursing on the part before the last backslash, stopping when
  // that backslash is at index 2 or less: "C:\a\b" recurses to "C:\a", which is then created
  // directly without touching the root.
  if (cut != std::string::npos && cut > 2 && !ForceFolder(folder.substr(0, cut))) return false;
  return files.CreateDirectory(folder);
}

std::string FolderOf(const std::string& path) {
  size_t cut = path.find_last_of('\\');
  // A path without a backslash has no folder, and IniWriteValue then skips folder creation.
  if (cut == std::string::npos) return {};
  // The folder of "C:\x.ini" is the root "C:\".
  return cut <= 2 ? path.substr(0, cut + 1) : path.substr(0, cut);
}

}  // namespace

void IniReadValue(std::string_view file, std::string_view section, std::string_view key, TVariant& value,
                  const TVariant& def, TValueKind kind) {
  // The default is stored first, so every early return and any caught exception leave it in place.
  value = def;
  try {
    std::optional<std::string> text;
    // ".." anywhere in the path, e.g. "..\cfg.ini", routes the read through a copy in the
    // temporary folder.
    if (file.find("..") != std::string_view::npos) {
      auto& files = platform::Current().files;
      std::string copy = files.GetTempFileName(files.GetTempPath(), "ini", 0);
      // Without a temporary name nothing is read and the default stands.
      if (copy.empty()) return;
      if (files.CopyFile(file, copy, false)) text = ini::ReadString(copy, section, key);
      // The copy is deleted whether or not copying worked; a failed copy leaves `text` empty, so
      // the default stands.
      files.DeleteFile(copy);
    } else {
      text = ini::ReadString(file, section, key);
    }
    // A key present with an empty value also reads as the default.
    if (!text || text->empty()) return;
    TVariant v = FromText(*text, kind);
    // Text that does not parse as the kind gives null and keeps the default.
    if (!v.IsNull()) value = std::move(v);
  } catch (const std::exception&) {
    // Unreadable settings read as the default.
  }
}

TVariant IniRead(std::string_view file, std::string_view section, std::string_view key, const TVariant& def,
                 TValueKind kind) {
  TVariant v;
  IniReadValue(file, section, key, v, def, kind);
  return v;
}

bool IniWriteValue(std::string_view file, std::string_view section, std::string_view key, TValueKind kind,
                   const TVariant& value) {
  auto& files = platform::Current().files;
  // The resolved name is made absolute so FolderOf finds the folder even for a relative name.
  std::string path = files.GetFullPathName(ini::ResolveFile(file));
  std::string folder = FolderOf(path);
  if (!folder.empty() && !ForceFolder(folder)) {
    // The error code is taken right after the failure, before the message is built.
    uint32_t code = platform::LastError();
    throw EIniWriteError("Cannot create the folder \"" + folder + "\": " + platform::ErrorMessage(code), code);
  }
  // Read-only is cleared only once the folder exists, just before the write.
  ClearReadOnly(path);
  return ini::WriteString(path, section, key, ToText(kind, value));
}

bool IniSectionExists(std::string_view file, std::string_view section) {
  return ini::ReadKeys(file, section).has_value();
}

bool IniValueExists(std::string_view file, std::string_view section, std::string_view key) {
  return ini::ReadString(file, section, key).has_value();
}

bool IniEraseSection(std::string_view file, std::string_view section) {
  // A missing section returns false without touching the file's attributes.
  if (!IniSectionExists(file, section)) return false;
  ClearReadOnly(ini::ResolveFile(file));
  ini::DeleteSection(file, section);
  // The result comes from reading again, not from DeleteSection.
  return !IniSectionExists(file, section);
}

bool IniDeleteKey(std::string_view file, std::string_view section, std::string_view key) {
  if (!IniValueExists(file, section, key)) return false;
  ClearReadOnly(ini::ResolveFile(file));
  ini::DeleteKey(file, section, key);
  // As for sections: true only when the key is gone after the delete.
  return !IniValueExists(file, section, key);
}

}  // namespace vlm::core
