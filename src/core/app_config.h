// TAppConfig: where everything of the program lives (installation, data,
// temporary and data-root folders), its settings file "Config", the
// component digest list "Hash" with the sampled digest that guards every
// component, and the start-up procedures that fix the installation folder,
// copy the program there and unpack the embedded components.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm::core {

inline constexpr std::string_view kProductName = "Velmorin";
inline constexpr std::string_view kProductTag = "VLM";
inline constexpr std::string_view kProgramFileName = "Velmorin.exe";
inline constexpr std::string_view kShortcutName = "Velmorin超级U盘装机工具";
inline constexpr std::string_view kConfigSection = "Config";
inline constexpr std::string_view kBranchEntry = "Branch";

enum class TMessageIcon { Information, Warning };

// How the start-up procedures show their messages (a message box with an
// empty caption in the program; printed or recorded elsewhere).
using TMessageHandler = std::function<void(std::string_view text, TMessageIcon icon)>;

// Extracts the named entries of an encrypted 7z archive into a folder
// (relative paths kept). Provided by the archive reader; until one is set,
// PrepareInstallation cannot unpack the "xldl" components.
using TArchiveExtractor = std::function<bool(std::string_view archive, const std::vector<std::string>& entries,
                                             std::string_view targetFolder, std::string_view password)>;

// Thrown where the program must end at once (the process's exit code); the
// main routine catches it, releases what it holds and returns the code.
class TProcessExit : public std::exception {
 public:
  explicit TProcessExit(int code) : code_(code) {}
  int Code() const { return code_; }
  const char* what() const noexcept override { return "process exit"; }

 private:
  int code_;
};

// One entry of the digest list: relative path (or "Branch") and value.
using TDigestEntry = std::pair<std::string, std::string>;

// --- pure rules, exposed for the tests and the technician commands --------

// The channel code carried in a program file name: the run of ASCII letters
// and digits after "_v" (the short product tag's first letter, lower case).
// Empty when there is none.
std::string ChannelFromFileName(std::string_view fileName);
// Highest PE generation this computer can start.
uint8_t MaxPEVersionFor(uint64_t physicalMemory, bool uefi);
// The PE generation in use for the stored "WinPEVer" value.
uint8_t PEVersionFor(int64_t stored, uint8_t maxVersion, bool uefi);
// Parses and writes the digest list file's text (UTF-8, "name=value" lines,
// sorted, no trailing empty line).
std::vector<TDigestEntry> ParseDigestList(std::string_view text);
std::string FormatDigestList(const std::vector<TDigestEntry>& entries);

// The sampled digest of a file read through the platform (shared read);
// empty when it cannot be opened or read.
std::string FileDigest(std::string_view file);

// The full Windows path of the running program.
std::string ProgramFile();
// The dotted file version of a program file ("0.1.0.0"); empty when it
// carries none. The running program's own version comes from its build.
std::string GetFileVersion(std::string_view file);
std::string ProgramVersion();
// The command-line arguments after the program.
std::vector<std::string> ProgramArguments();

// A value of the build settings ("velmorin.settings" beside the program,
// section "Build"); empty when missing.
std::string BuildSetting(std::string_view key);

class TAppConfig {
 public:
  // Builds every path, loads the digest list and reads the settings. The
  // program file, its arguments and the message handler default to the
  // running process's; tests hand in their own.
  TAppConfig();
  TAppConfig(std::string programFile, std::vector<std::string> arguments);
  ~TAppConfig();
  TAppConfig(const TAppConfig&) = delete;
  TAppConfig& operator=(const TAppConfig&) = delete;

  // --- paths (folders carry a trailing separator) --------------------------
  std::string ConfigFile;
  std::string HashFile;
  std::string TempDir;
  std::vector<TDigestEntry> FileDigests;
  std::string DataRoot;
  std::string AppDataDir;
  std::string BinDir;
  std::string FileDir;
  std::string PEToolsDir;
  std::string LocalLoaderName;
  std::string ExToolsImage;
  std::string OtherDir;
  std::string CustomDir;
  std::string InstallDir;
  std::string ISODir;
  std::string BackupDir;
  std::string SoftDir;
  std::string DriverArchive;
  std::string SystemBackupMarker;
  std::string DesktopShortcut;
  std::string ProgramsShortcut;
  std::string UninstallKey;

  // --- state ---------------------------------------------------------------
  bool SingleFixedDrive = false;
  bool General = false;
  std::string Branch;
  uint8_t MaxPEVersion = 3;
  uint8_t PEVersion = 3;
  bool BranchSet = false;
  bool VersionChanged = false;
  bool ShortcutsOK = true;
  bool DataDamaged = false;
  uint8_t DefaultMode = 0;
  std::string Channel;
  bool InstallMode = false;
  bool Silent = false;

  // The running program and its folder (P).
  const std::string& ProgramPath() const { return programFile_; }
  const std::string& ProgramDir() const { return programDir_; }
  const std::vector<std::string>& Arguments() const { return arguments_; }

  void SetMessageHandler(TMessageHandler handler) { messages_ = std::move(handler); }
  void SetArchiveExtractor(TArchiveExtractor extractor) { extractor_ = std::move(extractor); }

  // --- operations -----------------------------------------------------------
  void SetInstallDir(std::string_view folder);
  void SetDataRoot(std::string_view folder);
  bool IsUninstallMode() const;
  bool IsInstalledAt() const;
  bool LocateInstallation();
  bool PrepareInstallation(bool silent);

  std::string ExpectedDigest(std::string_view file) const;
  bool VerifyFile(std::string_view file) const;
  void SetFileDigest(std::string_view file, std::string_view digest);
  void RecordFileDigest(std::string_view file);
  // Verifies every file under P + "Data" and the program itself. Files that
  // fail and are not in the list are deleted when `deleteStrays` (the
  // program always does; the technician's check only with --clean). The
  // failing listed files, and those in `missing` the listed files that do
  // not exist, are reported through the optional out lists.
  bool CheckDataFolder(bool deleteStrays = true, std::vector<std::string>* failing = nullptr,
                       std::vector<std::string>* missing = nullptr, std::vector<std::string>* deleted = nullptr);

  void SetBranch(std::string_view name);
  void SetBranchSet(bool value);
  void SetPEVersion(uint8_t value);
  void SetVersionChanged(bool value);
  bool HideDownInfoMsgBox() const;
  void SetHideDownInfoMsgBox(bool value);
  std::string ISOFilePath() const;
  void SetISOFilePath(std::string_view path);

  void CheckShortcuts();
  bool CreateProgramsShortcut(std::string_view file);
  bool CreateDesktopShortcut(std::string_view file);
  bool WriteUninstallEntry();

  // The program's file names relative to Data\Bin that this build ships
  // inside the "xldl" resource (those with a built-in digest).
  std::vector<std::string> ShippedArchiveMembers() const;

 private:
  void Construct();
  void ShowMessage(std::string_view text, TMessageIcon icon) const;
  void SaveDigests() const;
  std::string RelativeName(std::string_view file) const;
  bool PrepareComponents();

  std::string programFile_;
  std::string programDir_;
  std::vector<std::string> arguments_;
  TMessageHandler messages_;
  TArchiveExtractor extractor_;
};

}  // namespace vlm::core
