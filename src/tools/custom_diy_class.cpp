/*
 * Prepares and reads the personalisation data for the program at DiyProgram.
 * EnsurePersonalisationFiles checks that program and makes Custom\. When the archive helper
 * reports the data out of date, it empties AppDataDir and refills it from a temporary extraction.
 * RunDiy and OpenResources both call it first. OpenResources unpacks the resource archive into a
 * temporary ResourceFolder, which ItemCount, GetName and GetImgs need. CloseResources, also run by
 * the destructor, deletes that folder.
 */
#include "tools/custom_diy_class.h"

#include "core/ini_file.h"
#include "core/sys_files.h"
#include "core/sys_ini.h"
#include "core/sys_process.h"
#include "platform/platform.h"
#include "platform/winpath.h"
#include "tools/file_helpers.h"
#include "tools/seven_zip_class.h"

namespace vlm::tools {

namespace wp = platform::winpath;

TCustomDiyClass::TCustomDiyClass(core::TAppConfig& config, TSevenZipClass& sevenZip)
    : DiyProgram(config.BinDir + std::string(kDiyProgramName)), config_(config), sevenZip_(sevenZip) {}

TCustomDiyClass::~TCustomDiyClass() { CloseResources(); }

bool TCustomDiyClass::ClearPersonalisation() {
  auto& files = platform::Current().files;
  const std::string folder = config_.AppDataDir;
  auto found = files.FindFiles(folder + "*");
  bool any = false;
  // Only "." and ".." entries count as empty, and then no delete is tried.
  for (const auto& f : found)
    if (f.name != "." && f.name != "..") any = true;
  if (!any) return true;
  return files.ShellDelete(folder + "*") == 0;
}

bool TCustomDiyClass::EnsurePersonalisationFiles() {
  LastError.clear();
  if (!config_.VerifyFile(DiyProgram)) {
    LastError = kFileVerifyError;
    return false;
  }
  if (!ForceDirectories(config_.CustomDir)) {
    LastError = "Cannot create the folder " + config_.CustomDir;
    return false;
  }
  // When the data is current the AppData files stay as they are and nothing is extracted.
  if (sevenZip_.PersonalisationCurrent()) return true;

  if (!ClearPersonalisation()) {
    LastError = "Cannot clear the folder " + config_.AppDataDir;
    return false;
  }
  // The user's results go to Custom\, which the editor expects to exist.
  ForceDirectories(config_.CustomDir);
  std::string unique = core::TempFileName("", false);
  if (unique.empty()) {
    LastError = "Cannot make a temporary name";
    return false;
  }
  // Only the file name part of the temporary name is used, giving a fresh folder under TempDir.
  const std::string work = config_.TempDir + wp::FileName(unique) + "\\";
  bool ok = sevenZip_.ExtractPersonalisationFiles(work);
  if (!ok) {
    LastError = kPersonalisationMissing;
  } else {
    auto& files = platform::Current().files;
    // Each entry is copied under its user name; the first failed copy ends the loop with ok false.
    for (const auto& pair : kPersonalisationPairs) {
      ok = files.CopyFile(work + std::string(pair.Entry), config_.AppDataDir + std::string(pair.UserName), false);
      if (!ok) {
        LastError = "Cannot copy " + std::string(pair.Entry) + " to " + config_.AppDataDir + std::string(pair.UserName);
        break;
      }
    }
  }
  // The work folder is removed after success and failure alike.
  core::DeleteFolder(work);
  return ok;
}

bool TCustomDiyClass::RunDiy() {
  if (!EnsurePersonalisationFiles()) return false;
  uint32_t exitCode = 0;
  // Waits without a time limit; exitCode is not examined afterwards.
  if (!core::RunAndWait("\"" + DiyProgram + "\"", exitCode, platform::kSwShowNormal, platform::kInfinite)) {
    LastError = "Cannot start " + DiyProgram + " (error " + std::to_string(platform::LastError()) + ")";
    return false;
  }
  return true;
}

bool TCustomDiyClass::OpenResources() {
  if (!EnsurePersonalisationFiles()) return false;
  // An earlier extraction is deleted first, so a second call never leaves the old folder behind.
  CloseResources();
  std::string unique = core::TempFileName("", false);
  if (unique.empty()) {
    LastError = "Cannot make a temporary name";
    return false;
  }
  ResourceFolder = config_.TempDir + wp::FileName(unique) + "\\";
  std::string error;
  if (!sevenZip_.ExtractArchive(config_.AppDataDir + std::string(kResArchive), ResourceFolder, error,
                                sevenZip_.ResourcePassword())) {
    // An extractor failure that gives no text is reported as the package not being a 7z archive.
    LastError = error.empty() ? "The personalisation package " + config_.AppDataDir + std::string(kResArchive) +
                                    " is no 7z archive"
                              : error;
    return false;
  }
  return true;
}

void TCustomDiyClass::CloseResources() {
  if (ResourceFolder.empty()) return;
  if (FolderExists(ResourceFolder)) core::DeleteFolder(ResourceFolder);
  ResourceFolder.clear();
}

std::string TCustomDiyClass::ConfigFile() const { return ResourceFolder + std::string(kResourceConfig); }

int TCustomDiyClass::ItemCount() const {
  if (ResourceFolder.empty() || !FileExists(ConfigFile())) return 0;
  return static_cast<int>(core::ini::ReadSectionNames(ConfigFile()).size());
}

std::string TCustomDiyClass::GetName(uint8_t index) const {
  if (ResourceFolder.empty() || !FileExists(ConfigFile())) return {};
  auto names = core::ini::ReadSectionNames(ConfigFile());
  // The index is 8-bit, so only the first 256 sections are reachable; a higher index gives an
  // empty name.
  return index < names.size() ? names[index] : std::string();
}

std::vector<std::string> TCustomDiyClass::GetImgs(std::string_view name) const {
  if (ResourceFolder.empty() || !FileExists(ConfigFile())) return {};
  auto value = core::ini::ReadString(ConfigFile(), name, "img");
  // A missing img key gives no images; otherwise "a.png, b.png" gives two trimmed names.
  return value ? SplitTrimmed(*value, ',') : std::vector<std::string>();
}

bool TCustomDiyClass::GetSelected(std::string_view name) const {
  std::string file = config_.CustomDir + std::string(kChoicesFile);
  if (!FileExists(file)) file = config_.AppDataDir + std::string(kChoicesFile);
  if (!FileExists(file)) return false;
  // A name absent from the section reads as selected, through the true default.
  return core::IniRead(file, kChoicesSection, name, core::TVariant(true), core::TValueKind::Boolean).AsBoolean();
}

}  // namespace vlm::tools
