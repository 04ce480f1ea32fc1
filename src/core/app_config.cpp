#include "core/app_config.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/file_digest.h"
#include "core/program_data.h"
#include "core/sys_env.h"
#include "core/sys_files.h"
#include "core/sys_ini.h"
#include "core/sys_registry.h"
#include "core/sys_shell.h"
#include "core/sys_shortcuts.h"
#include "platform/platform.h"
#include "platform/winpath.h"

#ifndef VLM_FILE_VERSION
#define VLM_FILE_VERSION "0.0.0.0"
#endif

// The program's version record: what GetFileVersion finds in a program
// file (the version resource of this build's program files).
extern "C" __attribute__((used)) const char vlm_file_version_record[] = "VLM-FILE-VERSION:" VLM_FILE_VERSION;

namespace vlm::core {

namespace {

namespace wp = platform::winpath;
using platform::Current;

constexpr std::string_view kVersionMarker = "VLM-FILE-VERSION:";

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && wp::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool FolderExists(std::string_view path) {
  uint32_t a = Current().files.GetFileAttributes(path);
  return a != platform::kInvalidFileAttributes && (a & platform::kFileAttributeDirectory);
}

bool FileExists(std::string_view path) {
  uint32_t a = Current().files.GetFileAttributes(path);
  return a != platform::kInvalidFileAttributes && !(a & platform::kFileAttributeDirectory);
}

// Creates a folder with every missing parent.
bool ForceDirectories(std::string_view folder) {
  std::string f = wp::ExcludeTrailingSeparator(folder);
  if (f.empty()) return false;
  if (FolderExists(f)) return true;
  std::string parent = wp::Parent(f);
  if (!parent.empty() && parent != f && !FolderExists(parent) && !ForceDirectories(parent)) return false;
  return Current().files.CreateDirectory(f);
}

// Every file below a folder (recursively), full paths.
void CollectFiles(const std::string& folder, std::vector<std::string>& out) {
  for (const auto& e : Current().files.FindFiles(wp::Join(folder, "*"))) {
    if (e.name == "." || e.name == "..") continue;
    std::string full = wp::Join(folder, e.name);
    if (e.attributes & platform::kFileAttributeDirectory)
      CollectFiles(full, out);
    else
      out.push_back(full);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ------------------------------------------------------------ pure rules

std::string ChannelFromFileName(std::string_view fileName) {
  const std::string key = std::string("_") + static_cast<char>(std::tolower(kProductTag[0]));
  auto pos = fileName.find(key);
  if (pos == std::string_view::npos) return {};
  std::string run;
  for (size_t i = pos + key.size(); i < fileName.size(); ++i) {
    char c = fileName[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128)) break;
    run += c;
  }
  return Trim(run);
}

uint8_t MaxPEVersionFor(uint64_t physicalMemory, bool uefi) {
  return (physicalMemory <= 1024ull * 1024 * 1024 && !uefi) ? 1 : 3;
}

uint8_t PEVersionFor(int64_t stored, uint8_t maxVersion, bool uefi) {
  if (stored >= 1 && stored <= 3 && stored <= maxVersion && !(stored == 1 && uefi))
    return static_cast<uint8_t>(stored);
  return maxVersion;
}

std::vector<TDigestEntry> ParseDigestList(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  std::vector<TDigestEntry> entries;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      std::string name(line.substr(0, eq));
      std::string value(line.substr(eq + 1));
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const TDigestEntry& e) { return wp::EqualsNoCase(e.first, name); });
      if (it != entries.end())
        it->second = value;
      else
        entries.emplace_back(std::move(name), std::move(value));
    }
    pos = end + 1;
  }
  return entries;
}

std::string FormatDigestList(const std::vector<TDigestEntry>& entries) {
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) text += "\r\n";
    text += entries[i].first + "=" + entries[i].second;
  }
  return text;
}

std::string FileDigest(std::string_view file) {
  auto h = Current().files.CreateFile(file, platform::kGenericRead, platform::kFileShareRead | platform::kFileShareWrite,
                                      platform::Disposition::OpenExisting);
  if (!h) return {};
  uint64_t size = 0;
  if (!h->GetSize(size)) return {};
  return SampledDigest(size, [&](uint64_t offset, uint8_t* buffer, size_t count) -> int64_t {
    if (!h->Seek(static_cast<int64_t>(offset), platform::SeekOrigin::Begin, nullptr)) return -1;
    size_t total = 0;
    while (total < count) {
      uint32_t got = 0;
      if (!h->Read(buffer + total, static_cast<uint32_t>(count - total), got)) return -1;
      if (got == 0) break;
      total += got;
    }
    return static_cast<int64_t>(total);
  });
}

std::string ProgramFile() {
  auto args = wp::SplitCommandLine(Current().processes.GetCommandLine());
  if (args.empty()) return {};
  return Current().files.GetFullPathName(args[0]);
}

std::vector<std::string> ProgramArguments() {
  auto args = wp::SplitCommandLine(Current().processes.GetCommandLine());
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string GetFileVersion(std::string_view file) {
  auto h = Current().files.CreateFile(file, platform::kGenericRead, platform::kFileShareRead | platform::kFileShareWrite,
                                      platform::Disposition::OpenExisting);
  if (!h) return {};
  // Scan in chunks; the tail of each chunk is kept so that a record across
  // a chunk border is still found.
  std::string window;
  std::vector<char> chunk(1 << 20);
  for (;;) {
    uint32_t got = 0;
    if (!h->Read(chunk.data(), static_cast<uint32_t>(chunk.size()), got) || got == 0) break;
    window.append(chunk.data(), got);
    size_t pos = 0;
    while ((pos = window.find(kVersionMarker, pos)) != std::string::npos) {
      size_t v = pos + kVersionMarker.size();
      size_t e = v;
      while (e < window.size() && (IsDigit(window[e]) || window[e] == '.')) ++e;
      if (e < window.size() && window[e] == '\0' && e > v && IsDigit(window[v])) return window.substr(v, e - v);
      if (e == window.size()) break;  // may continue in the next chunk
      pos = v;
    }
    size_t keep = std::min<size_t>(window.size(), kVersionMarker.size() + 64);
    if (pos != std::string::npos && pos < window.size())
      window.erase(0, std::min(pos, window.size() - keep));
    else
      window.erase(0, window.size() - keep);
  }
  return {};
}

std::string ProgramVersion() {
  return std::string(vlm_file_version_record + kVersionMarker.size());
}

std::string BuildSetting(std::string_view key) {
  std::string file = wp::Join(wp::Parent(ProgramFile()), "velmorin.settings");
  return Trim(IniRead(file, "Build", key, TVariant(""), TValueKind::String).AsString());
}

// ------------------------------------------------------------ TAppConfig

TAppConfig::TAppConfig() : TAppConfig(ProgramFile(), ProgramArguments()) {}

TAppConfig::TAppConfig(std::string programFile, std::vector<std::string> arguments)
    : programFile_(std::move(programFile)), arguments_(std::move(arguments)) {
  programDir_ = wp::IncludeTrailingSeparator(wp::Parent(programFile_));
  Construct();
}

void TAppConfig::Construct() {
  SystemBackupMarker = "\\Backup\\System\\Config.ini";
  SetInstallDir(programDir_);

  TempDir = TempFileName("", false);
  if (!TempDir.empty()) {
    TempDir = wp::IncludeTrailingSeparator(TempDir);
    ForceDirectories(TempDir);
  }
  AppDataDir = wp::IncludeTrailingSeparator(wp::Join(GetSpecialFolder(platform::kCsidlAppData), kProductName));
  CustomDir = AppDataDir + "Custom\\";
  BinDir = programDir_ + "Data\\Bin\\";
  FileDir = programDir_ + "Data\\File\\";
  ExToolsImage = FileDir + "ExTools.wim";
  PEToolsDir = TempDir + "PETools\\";
  OtherDir = TempDir + "Other\\";
  DriverArchive = FileDir + "Driver.7z";
  LocalLoaderName = "gr" + wp::ToLowerAscii(kProductTag);

  if (FileExists(HashFile)) FileDigests = ParseDigestList(ReadWholeFile(HashFile));
  for (const auto& d : BuiltInDigests()) {
    auto it = std::find_if(FileDigests.begin(), FileDigests.end(),
                           [&](const TDigestEntry& e) { return wp::EqualsNoCase(e.first, d.relativePath); });
    if (it != FileDigests.end())
      it->second = d.digest;
    else
      FileDigests.emplace_back(d.relativePath, d.digest);
  }
  std::sort(FileDigests.begin(), FileDigests.end());

  Branch = Trim(ExpectedDigest(kBranchEntry));
  BranchSet = Branch.size() > 2;

  General = IniRead(ConfigFile, kConfigSection, "General", TVariant(false), TValueKind::Boolean).AsBoolean();
  VersionChanged = !wp::EqualsNoCase(
      IniRead(ConfigFile, kConfigSection, "Version", TVariant(""), TValueKind::String).AsString(), ProgramVersion());

  Channel = ChannelFromFileName(wp::FileName(programFile_));
  if (Channel.empty())
    Channel = Trim(IniRead(ConfigFile, kConfigSection, "Channel", TVariant(""), TValueKind::String).AsString());

  const bool uefi = IsUEFIFirmware();
  MaxPEVersion = MaxPEVersionFor(TotalPhysicalMemory(), uefi);
  PEVersion = PEVersionFor(IniRead(ConfigFile, kConfigSection, "WinPEVer", TVariant(0), TValueKind::Integer).AsInteger(),
                           MaxPEVersion, uefi);

  ShortcutsOK = true;
  DesktopShortcut = wp::Join(GetSpecialFolder(platform::kCsidlCommonDesktopDirectory), std::string(kShortcutName) + ".lnk");
  ProgramsShortcut = wp::Join(GetSpecialFolder(platform::kCsidlCommonPrograms), std::string(kShortcutName) + ".lnk");
  UninstallKey = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + std::string(kProductName);
  DefaultMode = 0;
  InstallMode = false;
  Silent = false;
}

TAppConfig::~TAppConfig() {
  try {
    if (!TempDir.empty()) DeleteFolder(TempDir);
  } catch (...) {
  }
}

void TAppConfig::ShowMessage(std::string_view text, TMessageIcon icon) const {
  if (messages_) messages_(text, icon);
}

void TAppConfig::SetInstallDir(std::string_view folder) {
  if (folder != InstallDir && !BranchSet) {
    InstallDir = wp::IncludeTrailingSeparator(folder);
    ConfigFile = InstallDir + "Data\\Config";
    HashFile = InstallDir + "Data\\Hash";
  }
  std::string f = wp::ExcludeTrailingSeparator(folder);
  if (f.empty() || FolderExists(f)) return;
  if (!IsFolderWritable(wp::Parent(f))) return;
  if (ForceDirectories(f)) return;
  if (platform::LastError() == platform::kErrorAlreadyExists && FileExists(f)) {
    if (!Silent) ShowMessage("程序的工作目录因为存在同名文件无法创建，请重命名后再重试。", TMessageIcon::Warning);
    ShowInExplorer(f);
    throw TProcessExit(0);
  }
}

void TAppConfig::SetDataRoot(std::string_view folder) {
  if (folder == DataRoot) return;
  DataRoot = std::string(folder);
  BackupDir = DataRoot + "Backup\\";
  ISODir = DataRoot + "ISO\\";
  SoftDir = DataRoot + "Soft\\";
}

bool TAppConfig::IsUninstallMode() const {
  if (arguments_.size() != 1) return false;
  const std::string& a = arguments_[0];
  return a.size() > 1 && (a[0] == '-' || a[0] == '/') && wp::EqualsNoCase(std::string_view(a).substr(1), "uninst");
}

bool TAppConfig::IsInstalledAt() const {
  return FileExists(InstallDir + std::string(kProgramFileName)) ||
         FileExists(wp::ExcludeTrailingSeparator(InstallDir) + SystemBackupMarker);
}

bool TAppConfig::LocateInstallation() {
  auto& volumes = Current().volumes;
  std::vector<std::string> drives;
  ListLogicalDrives(drives);
  auto ready = [&](const std::string& root) {
    platform::VolumeInformation info;
    return volumes.GetVolumeInformation(root, info);
  };
  int fixed = 0;
  SingleFixedDrive = true;
  for (const auto& d : drives)
    if (volumes.GetDriveType(d) == platform::kDriveFixed && ready(d)) ++fixed;
  if (fixed > 1) SingleFixedDrive = false;

  bool found = false;
  const std::string ownDefault = wp::DriveRoot(programFile_) + std::string(kProductName) + "\\" + std::string(kProgramFileName);
  if (!General || wp::EqualsNoCase(programFile_, ownDefault)) {
    if (IsFolderWritable(programDir_)) {
      SetInstallDir(programDir_);
      found = true;
    }
  }
  if (!found && std::count(programFile_.begin(), programFile_.end(), '\\') == 1 &&
      FileExists(wp::ExcludeTrailingSeparator(programDir_) + SystemBackupMarker) && IsFolderWritable(programDir_)) {
    SetInstallDir(programDir_);
    found = true;
  }
  for (const auto& root : drives) {
    if (found && !DataRoot.empty()) break;
    if (!ready(root)) continue;
    for (const auto& e : Current().files.FindFiles(root + "*")) {
      if (e.name == "." || e.name == ".." || !(e.attributes & platform::kFileAttributeDirectory)) continue;
      std::string s = root + e.name;
      if (DataRoot.empty()) {
        std::string marker = s + SystemBackupMarker;
        if (FileExists(marker)) {
          std::string lower = wp::ToLowerAscii(s);
          if (lower.find(wp::ToLowerAscii(kProductName)) != std::string::npos ||
              IniSectionExists(marker, kProductName)) {
            SetDataRoot(wp::IncludeTrailingSeparator(s));
            break;
          }
        }
      }
      if (!found && FileExists(s + "\\" + std::string(kProgramFileName)) && FileExists(s + "\\Data\\Hash")) {
        SetInstallDir(wp::IncludeTrailingSeparator(s));
        found = true;
      }
    }
  }
  if (!found || DataRoot.empty()) {
    std::string root = ChooseDataDrive();
    if (!root.empty()) {
      std::string folder = root + std::string(kProductName) + "\\";
      if (!found) {
        SetInstallDir(folder);
        found = true;
      }
      if (DataRoot.empty()) SetDataRoot(folder);
    }
  }
  return found;
}

bool TAppConfig::PrepareInstallation(bool silent) {
  if (!IsUninstallMode() && !BranchSet) {
    const std::string installed = InstallDir + std::string(kProgramFileName);
    if (!wp::EqualsNoCase(programFile_, installed) || !wp::EqualsNoCase(programDir_, InstallDir)) {
      if (!ForceDirectories(InstallDir)) {
        if (!silent) ShowMessage(InstallDir + " 目录不可用，请检查。", TMessageIcon::Information);
        return false;
      }
      bool result = false;
      if (FileExists(installed) && CompareVersions(GetFileVersion(installed), ProgramVersion()) == 1) {
        result = true;
      } else {
        auto& files = Current().files;
        uint32_t a = files.GetFileAttributes(installed);
        if (a != platform::kInvalidFileAttributes && (a & platform::kFileAttributeReadOnly))
          files.SetFileAttributes(installed, platform::kFileAttributeNormal);
        uint64_t sourceSize = 0, targetSize = 0;
        result = files.CopyFile(programFile_, installed, false) && files.GetFileSize(programFile_, sourceSize) &&
                 files.GetFileSize(installed, targetSize) && sourceSize == targetSize;
      }
      // The build settings travel with the program: the installed copy
      // needs the same endpoints and archive passwords.
      const std::string settings = programDir_ + "velmorin.settings";
      if (result && FileExists(settings) && !wp::EqualsNoCase(programDir_, InstallDir))
        Current().files.CopyFile(settings, InstallDir + "velmorin.settings", false);
      try {
        if (!Channel.empty())
          IniWriteValue(ConfigFile, kConfigSection, "Channel", TValueKind::String, TVariant(Channel));
        else if (FileExists(ConfigFile))
          IniDeleteKey(ConfigFile, kConfigSection, "Channel");
      } catch (const EIniWriteError&) {
        // The channel is a statistic; a folder we cannot write does not stop the start.
      }
      return result;
    }
    if (!VerifyFile(programFile_)) RecordFileDigest(programFile_);
  }
  try {
    return PrepareComponents();
  } catch (...) {
    if (!silent) ShowMessage("程序初始化失败，请检查是否被安全软件拦截。", TMessageIcon::Information);
    return false;
  }
}

std::vector<std::string> TAppConfig::ShippedArchiveMembers() const {
  static const char* const kMembers[] = {
      "bcdedit.exe",
      "xldl.dll",
      "Download\\atl71.dll",
      "Download\\dl_peer_id.dll",
      "Download\\download_engine.dll",
      "Download\\id.dat",
      "Download\\MiniThunderPlatform.exe",
      "Download\\MiniTPFw.exe",
      "Download\\minizip.dll",
      "Download\\msvcp71.dll",
      "Download\\msvcr71.dll",
      "Download\\ThunderFW.exe",
      "Download\\XLBugHandler.dll",
      "Download\\XLBugReport.exe",
      "Download\\zlib1.dll",
  };
  std::vector<std::string> shipped;
  const auto builtIn = BuiltInDigests();
  for (const char* m : kMembers) {
    std::string rel = std::string("Data\\Bin\\") + m;
    if (std::any_of(builtIn.begin(), builtIn.end(),
                    [&](const BuiltInDigest& d) { return wp::EqualsNoCase(d.relativePath, rel); }))
      shipped.emplace_back(m);
  }
  return shipped;
}

bool TAppConfig::PrepareComponents() {
  auto& files = Current().files;
  if (arguments_.size() == 1 && FileExists(arguments_[0])) {
    // The previous copy after an installation or a self-update.
    std::string previous = files.GetFullPathName(arguments_[0]);
    std::string own = FileDigest(programFile_);
    if (!own.empty() && FileDigest(previous) == own) SetFileDigest(programFile_, own);
    if (wp::EqualsNoCase(wp::IncludeTrailingSeparator(wp::Parent(previous)), programDir_) &&
        !wp::EqualsNoCase(previous, programFile_)) {
      files.SetFileAttributes(previous, platform::kFileAttributeNormal);
      files.DeleteFile(previous);
    }
  }
  if (IsUninstallMode()) return true;
  if (!ForceDirectories(BinDir)) throw std::runtime_error("cannot create the tool folder");
  const bool ships7za = !ExpectedDigest(BinDir + "7za.dll").empty() && FindProgramResource("7za").has_value();
  if (ships7za && !VerifyFile(BinDir + "7za.dll")) ExtractResource("7za", BinDir + "7za.dll");

  std::vector<std::string> wanted;
  for (const auto& m : ShippedArchiveMembers())
    if (!VerifyFile(BinDir + m)) wanted.push_back(m);
  if (wanted.empty()) return true;
  if (!extractor_) throw std::runtime_error("no archive reader to unpack the components");
  std::string archive = TempFileName("", false);
  if (archive.empty() || !ExtractResource("xldl", archive)) throw std::runtime_error("cannot write the component archive");
  std::string password = BuildSetting("ArchivePassword");
  bool ok = extractor_(archive, wanted, BinDir, password);
  files.DeleteFile(archive);
  if (!ok) throw std::runtime_error("cannot unpack the components");
  return true;
}

std::string TAppConfig::RelativeName(std::string_view file) const {
  if (StartsWithNoCase(file, programDir_)) return std::string(file.substr(programDir_.size()));
  return std::string(file);
}

std::string TAppConfig::ExpectedDigest(std::string_view file) const {
  std::string rel = RelativeName(file);
  for (const auto& e : FileDigests)
    if (wp::EqualsNoCase(e.first, rel)) return e.second;
  return {};
}

bool TAppConfig::VerifyFile(std::string_view file) const {
  std::string rel = RelativeName(file);
  for (const auto& e : FileDigests)
    if (wp::EqualsNoCase(e.first, rel)) {
      std::string actual = FileDigest(file);
      // An entry without a value never matches (a missing file has an empty digest too).
      return !e.second.empty() && wp::EqualsNoCase(e.second, actual);
    }
  return false;
}

void TAppConfig::SaveDigests() const {
  ForceDirectories(wp::Parent(HashFile));
  WriteWholeFile(HashFile, FormatDigestList(FileDigests));
}

void TAppConfig::SetFileDigest(std::string_view file, std::string_view digest) {
  std::string rel = RelativeName(file);
  auto it = std::find_if(FileDigests.begin(), FileDigests.end(),
                         [&](const TDigestEntry& e) { return wp::EqualsNoCase(e.first, rel); });
  if (it != FileDigests.end())
    it->second = std::string(digest);
  else
    FileDigests.emplace_back(rel, std::string(digest));
  std::sort(FileDigests.begin(), FileDigests.end());
  SaveDigests();
}

void TAppConfig::RecordFileDigest(std::string_view file) { SetFileDigest(file, FileDigest(file)); }

bool TAppConfig::CheckDataFolder(bool deleteStrays, std::vector<std::string>* failing,
                                 std::vector<std::string>* missing, std::vector<std::string>* deleted) {
  bool result = !FileDigests.empty();
  if (result) {
    for (auto it = FileDigests.begin(); it != FileDigests.end();) {
      if (!wp::EqualsNoCase(it->first, kBranchEntry) && !FileExists(programDir_ + it->first)) {
        if (missing) missing->push_back(it->first);
        it = FileDigests.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<std::string> collected;
    CollectFiles(programDir_ + "Data", collected);
    collected.push_back(programFile_);
    for (const auto& f : collected) {
      if (wp::EqualsNoCase(f, HashFile) || wp::EqualsNoCase(f, ConfigFile)) continue;
      if (VerifyFile(f)) continue;
      bool listed = std::any_of(FileDigests.begin(), FileDigests.end(),
                                [&](const TDigestEntry& e) { return wp::EqualsNoCase(programDir_ + e.first, f); });
      if (listed) {
        if (failing) failing->push_back(RelativeName(f));
        result = false;
        // The program stops at the first damaged file; the technician's
        // listing goes on to name them all.
        if (!failing) break;
      } else if (deleteStrays) {
        Current().files.SetFileAttributes(f, platform::kFileAttributeNormal);
        if (Current().files.DeleteFile(f) && deleted) deleted->push_back(RelativeName(f));
      } else if (deleted) {
        deleted->push_back(RelativeName(f));
      }
    }
  }
  DataDamaged = !result;
  return result;
}

void TAppConfig::SetBranch(std::string_view name) {
  Branch = std::string(name);
  auto it = std::find_if(FileDigests.begin(), FileDigests.end(),
                         [&](const TDigestEntry& e) { return wp::EqualsNoCase(e.first, kBranchEntry); });
  if (!name.empty()) {
    if (it != FileDigests.end())
      it->second = Branch;
    else
      FileDigests.emplace_back(std::string(kBranchEntry), Branch);
    BranchSet = true;
  } else if (it != FileDigests.end()) {
    FileDigests.erase(it);
  }
  std::sort(FileDigests.begin(), FileDigests.end());
  SaveDigests();
}

void TAppConfig::SetBranchSet(bool value) {
  if (value == BranchSet) return;
  BranchSet = value;
  if (!value) SetBranch("");
}

void TAppConfig::SetPEVersion(uint8_t value) {
  if (value == PEVersion) return;
  PEVersion = value;
  IniWriteValue(ConfigFile, kConfigSection, "WinPEVer", TValueKind::Integer, TVariant(static_cast<int>(value)));
}

void TAppConfig::SetVersionChanged(bool value) {
  if (value == VersionChanged) return;
  VersionChanged = value;
  std::string stored = IniRead(ConfigFile, kConfigSection, "Version", TVariant(""), TValueKind::String).AsString();
  if (stored != ProgramVersion())
    IniWriteValue(ConfigFile, kConfigSection, "Version", TValueKind::String, TVariant(ProgramVersion()));
}

bool TAppConfig::HideDownInfoMsgBox() const {
  return IniRead(ConfigFile, kConfigSection, "HideDownInfoMsgBox", TVariant(false), TValueKind::Boolean).AsBoolean();
}

void TAppConfig::SetHideDownInfoMsgBox(bool value) {
  if (value != HideDownInfoMsgBox())
    IniWriteValue(ConfigFile, kConfigSection, "HideDownInfoMsgBox", TValueKind::Boolean, TVariant(value));
}

std::string TAppConfig::ISOFilePath() const {
  const std::string def = wp::ExcludeTrailingSeparator(wp::DriveRoot(InstallDir)) + "\\" + "VelmorinISO";
  std::string path = IniRead(ConfigFile, kConfigSection, "ISOFilePath", TVariant(def), TValueKind::String).AsString();
  std::string root = wp::DriveRoot(path);
  platform::VolumeInformation info;
  if (root.empty() || !Current().volumes.GetVolumeInformation(root, info)) return def;
  return path;
}

void TAppConfig::SetISOFilePath(std::string_view path) {
  if (path != ISOFilePath()) IniWriteValue(ConfigFile, kConfigSection, "ISOFilePath", TValueKind::String, TVariant(path));
}

void TAppConfig::CheckShortcuts() {
  ShortcutsOK = wp::EqualsNoCase(GetShortcutTarget(DesktopShortcut), programFile_) &&
                wp::EqualsNoCase(GetShortcutTarget(ProgramsShortcut), programFile_);
}

namespace {
bool EnsureShortcut(const std::string& link, std::string_view file) {
  if (FileExists(link) && wp::EqualsNoCase(GetShortcutTarget(link), file)) return true;
  ForceDirectories(wp::Parent(link));
  return CreateShortcut(link, file, "", "", -1, "", wp::Parent(file));
}
}  // namespace

bool TAppConfig::CreateProgramsShortcut(std::string_view file) { return EnsureShortcut(ProgramsShortcut, file); }
bool TAppConfig::CreateDesktopShortcut(std::string_view file) { return EnsureShortcut(DesktopShortcut, file); }

bool TAppConfig::WriteUninstallEntry() {
  auto& reg = Current().registry;
  const auto root = platform::RegRoot::LocalMachine;
  if (!reg.CreateKey(root, UninstallKey)) return false;
  const std::pair<const char*, std::string> values[] = {
      {"DisplayIcon", programFile_},
      {"DisplayName", std::string(kShortcutName)},
      {"DisplayVersion", ProgramVersion()},
      {"InstallLocation", programDir_},
      {"UninstallString", "\"" + programFile_ + "\" /uninst"},
      {"URLInfoAbout", BuildSetting("WebSite")},
  };
  for (const auto& [name, value] : values) {
    std::string stored = RegRead32(root, UninstallKey, name, TVariant(""), TValueKind::String).AsString();
    if (!wp::EqualsNoCase(stored, value)) RegWriteValue(root, UninstallKey, name, TValueKind::String, TVariant(value));
  }
  return true;
}

}  // namespace vlm::core
