/*
 * Drives a partitioning tool that is unpacked from a verified package into the temporary folder.
 * For each operation it builds a command line, runs the tool, and for most operations checks the
 * tool's newest log for an expected value. VerifyTool extracts the package when the program is
 * missing, and ToolPath picks the program folder and sets LogDir beside it. CheckLog reads the
 * newest log into LogLines, compares one named value and deletes every log, so the next command's
 * log stands alone. Failures set LastError to the operation's error text, followed in checked
 * operations by the log's last message when one exists.
 */
#include "tools/partassist_class.h"

#include <algorithm>

#include "core/sys_files.h"
#include "core/sys_ini.h"
#include "core/sys_process.h"
#include "core/sys_variant.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "platform/winpath.h"

namespace vlm::tools {

namespace wp = platform::winpath;
using platform::Current;

namespace {

uint32_t Attributes(std::string_view path) { return Current().files.GetFileAttributes(path); }
bool Exists(std::string_view path) { return Attributes(path) != platform::kInvalidFileAttributes; }
bool IsFile(std::string_view path) {
  uint32_t a = Attributes(path);
  return a != platform::kInvalidFileAttributes && !(a & platform::kFileAttributeDirectory);
}

// The whole file as text (the tool writes its logs in the ANSI code page).
std::string ReadText(std::string_view file) {
  // The file is also shared for writing, so a log the tool still holds open can be read.
  auto h = Current().files.CreateFile(file, platform::kGenericRead, platform::kFileShareRead | platform::kFileShareWrite,
                                      platform::Disposition::OpenExisting);
  if (!h) return {};
  std::string data;
  char buffer[16384];
  uint32_t got = 0;
  while (h->Read(buffer, sizeof buffer, got) && got > 0) data.append(buffer, got);
  return Current().system.AnsiToUtf8(data);
}

// Side 0 and side 1 pick a side; any other value lets the tool choose ("auto").
const char* SideWord(int side) {
  switch (side) {
    case 0:
      return "left";
    case 1:
      return "right";
    default:
      return "auto";
  }
}

}  // namespace

std::string ArchivePassword(const core::TAppConfig& config) {
  // The value is read from velmorin.settings in the program folder, section Build, key
  // ArchivePassword, and trimmed.
  return TrimText(core::IniRead(config.ProgramDir() + "velmorin.settings", "Build", "ArchivePassword",
                                core::TVariant(""), core::TValueKind::String)
                      .AsString());
}

TPartAssistClass::TPartAssistClass(const core::TAppConfig& config, core::TArchiveExtractor extractor)
    : PackagePath(config.BinDir + std::string(kPartAssistPackage)), config_(config), extractor_(std::move(extractor)) {
  // The constructor calls this for its side effect of setting LogDir before any command runs.
  ToolPath();
}

TPartAssistClass::~TPartAssistClass() {
  // Removes the whole folder the program was unpacked into. Exceptions are swallowed because a
  // destructor must not throw.
  try {
    std::string folder = wp::ExcludeTrailingSeparator(wp::Parent(ToolPath()));
    if (Exists(folder)) core::DeleteFolder(folder);
  } catch (...) {
  }
}

std::string TPartAssistClass::ToolPath() {
  const std::string& temp = config_.TempDir;
  std::string path = temp + std::string(kPartAssistFolder) + "\\" + std::string(kPartAssistProgram);
  platform::OsVersionInfo os;
  // Below version 6, the NT5 build is used when its program file is already present; otherwise the
  // usual one is.
  if (Current().system.GetVersionEx(os) && os.major < 6) {
    std::string nt5 = temp + std::string(kPartAssistFolderNT5) + "\\" + std::string(kPartAssistProgram);
    if (IsFile(nt5)) path = nt5;
  }
  // Each call recomputes LogDir as the "log" folder beside the chosen program.
  LogDir = wp::IncludeTrailingSeparator(wp::Parent(path)) + "log\\";
  return path;
}

// ------------------------------------------------------------ command lines

std::string TPartAssistClass::InitCommand(std::string_view tool, int disk) {
  return Quoted(tool) + " /init:" + std::to_string(disk);
}

std::string TPartAssistClass::CreateEfiCommand(std::string_view tool, int disk) {
  return Quoted(tool) + " /hd:" + std::to_string(disk) +
         " /cre /pri /size:auto /end /fs:fat32 /hide /align /label:EFI";
}

std::string TPartAssistClass::ResizeCommand(std::string_view tool, int disk, int partition, int side,
                                            int64_t sizeMB) {
  std::string op;
  // A negative size shrinks from a side, a positive one grows by that many MB, and zero grows
  // toward a side. Side 0 with -500 gives "/reduce-left:500", 300 gives "/extend:300", and side 1
  // with 0 gives "/extend:right".
  if (sizeMB < 0)
    op = std::string("/reduce-") + SideWord(side) + ":" + std::to_string(-sizeMB);
  else if (sizeMB > 0)
    op = "/extend:" + std::to_string(sizeMB);
  else
    op = std::string("/extend:") + SideWord(side);
  return Quoted(tool) + " /hd:" + std::to_string(disk) + " /resize:" + std::to_string(partition) + " " + op +
         " /align";
}

std::string TPartAssistClass::DeleteCommand(std::string_view tool, int disk, int partitionNumber) {
  return Quoted(tool) + " /hd:" + std::to_string(disk) + " /del:" + std::to_string(partitionNumber);
}

std::string TPartAssistClass::DeleteAllCommand(std::string_view tool, int disk) {
  return Quoted(tool) + " /hd:" + std::to_string(disk) + " /del:all";
}

std::string TPartAssistClass::FormatCommand(std::string_view tool, std::string_view drive, int fileSystem,
                                            std::string_view label) {
  // Only 0 (FAT32) and 2 (NTFS) have a name. Any other value, or a blank drive, gives an empty
  // command.
  const char* fs = fileSystem == 0 ? "fat32" : fileSystem == 2 ? "ntfs" : nullptr;
  std::string path = TrimText(drive);
  if (!fs || path.empty()) return {};
  return Quoted(tool) + " /fmt:" + path.substr(0, 1) + " /fs:" + fs + " /label:" + TrimText(label);
}

std::string TPartAssistClass::ListCommand(std::string_view tool, int disk) {
  return Quoted(tool) + " /list:" + std::to_string(disk);
}

std::string TPartAssistClass::ClearHiddenCommand(std::string_view tool, int disk, int index) {
  return Quoted(tool) + " /hd:" + std::to_string(disk) + " /whide:" + std::to_string(index) + " /delfiles";
}

std::string TPartAssistClass::CopyHiddenCommand(std::string_view tool, int disk, int index,
                                                std::string_view targetFolder, std::string_view source,
                                                bool sourceIsFile) {
  std::string dest;
  // An empty target folder leaves /dest out.
  if (!targetFolder.empty()) {
    std::string target(targetFolder);
    // A file copied to a target that looks like a file name goes into that
    // name's folder.
    if (sourceIsFile && !wp::Extension(target).empty()) target = wp::Parent(target);
    // For example, a file copied to "D:\dir\x.iso" gets " /dest:D:\dir".
    dest = " /dest:" + wp::ExcludeTrailingSeparator(target);
  }
  return Quoted(tool) + " /hd:" + std::to_string(disk) + " /whide:" + std::to_string(index) +
         " /src:" + std::string(source) + dest;
}

// ------------------------------------------------------------------ the log

bool TPartAssistClass::LogMatches(const TNameValueLines& lines, std::string_view name, std::string_view expected) {
  auto value = FindValue(lines, name);
  if (!value) return false;
  // A value that only contains the expected text also counts, and case is ignored. An absent name
  // fails.
  return wp::EqualsNoCase(*value, expected) || ContainsNoCase(*value, expected);
}

bool TPartAssistClass::StarredInList(const TNameValueLines& lines, int disk, int index) {
  const std::string diskText = std::to_string(disk);
  int counter = -1;
  for (const auto& [name, value] : lines) {
    // Only the first character of a row name carries the drive number.
    if (name.size() != 6 || std::string(1, name[0]) != diskText) continue;
    // Unallocated rows add nothing to the count, so index is zero-based among the other rows. With
    // rows "used, Unallocated, used", index 1 matches on the third row.
    if (!ContainsNoCase(value, "Unallocated")) ++counter;
    if (counter == index) return name.back() == '*';
  }
  return false;
}

bool TPartAssistClass::CheckLog(std::string_view name, std::string_view expected, std::string& errorText) {
  // Both outputs start empty, so a missing log leaves no stale lines or message behind.
  errorText.clear();
  LogLines.clear();
  std::vector<std::string> files;
  core::ListFiles(LogDir, "*.log", files, false);
  // No log at all counts as a failed check.
  if (files.empty()) return false;
  // Log names carry their time, so the newest sorts last.
  std::sort(files.begin(), files.end(),
            [](const std::string& a, const std::string& b) { return wp::ToUpperAscii(a) < wp::ToUpperAscii(b); });
  LogLines = ParseNameValues(TrimText(ReadText(files.back())));
  bool ok = LogMatches(LogLines, name, expected);
  // On a mismatch, the value of the log's last line becomes the reason.
  if (!ok && !LogLines.empty()) errorText = LogLines.back().second;
  // Every log is deleted, not just the one read, so the next check sees only the next command's
  // log.
  for (const auto& f : files) Current().files.DeleteFile(f);
  return ok;
}

// --------------------------------------------------------------- operations

bool TPartAssistClass::VerifyTool() {
  // An already unpacked program skips verification and extraction.
  if (IsFile(ToolPath())) return true;
  if (!config_.VerifyFile(PackagePath)) {
    LastError = "File verify error";
    return false;
  }
  // The extractor's outcome is judged only by the existence check that follows. With no extractor
  // set, only a program that is already present passes.
  if (extractor_) extractor_(PackagePath, {}, config_.TempDir, ArchivePassword(config_));
  if (IsFile(ToolPath())) return true;
  LastError = "File extract error";
  return false;
}

bool TPartAssistClass::Run(std::string_view commandLine, uint32_t timeLimitMs) {
  // The program runs hidden, with its own folder as the working directory, and timeLimitMs is
  // passed on to the runner.
  return core::ShellRunOk(commandLine, platform::kSwHide, wp::Parent(ToolPath()), timeLimitMs);
}

bool TPartAssistClass::RunChecked(std::string_view commandLine, std::string_view name, std::string_view expected,
                                  std::string_view failure) {
  // The log is read after a failed run too: its last line says why.
  std::string error;
  const bool ran = Run(commandLine);
  // CheckLog runs before the ran test, so the logs are read and cleared even after a failed run.
  // Success needs both the run and the log to agree.
  if (CheckLog(name, expected, error) && ran) return true;
  // For example "Partition resize error: <last log value>", or the bare failure text when the log
  // gave none.
  LastError = error.empty() ? std::string(failure) : std::string(failure) + ": " + error;
  return false;
}

bool TPartAssistClass::InitDisk(int disk) {
  if (!VerifyTool()) return false;
  // Initialising is judged by the run alone; no log is checked.
  if (Run(InitCommand(ToolPath(), disk))) return true;
  LastError = "Partition initialize error";
  return false;
}

bool TPartAssistClass::CreateEfiPartition(int disk) {
  if (!VerifyTool()) return false;
  return RunChecked(CreateEfiCommand(ToolPath(), disk), "Partition Label", "EFI", "Partition create error");
}

bool TPartAssistClass::ResizePartition(int disk, int partition, int side, int64_t sizeMB) {
  if (!VerifyTool()) return false;
  // A resize counts only when the log's Size value contains "=>".
  return RunChecked(ResizeCommand(ToolPath(), disk, partition, side, sizeMB), "Size", "=>",
                    "Partition resize error");
}

bool TPartAssistClass::DeletePartition(int disk, int partitionNumber) {
  if (!VerifyTool()) return false;
  std::string error;
  const bool ran = Run(DeleteCommand(ToolPath(), disk, partitionNumber));
  // The log's Hard Disk value is compared with disk + 1, so disk 0 is checked against "1". The
  // log's message is not added to LastError.
  if (CheckLog("Hard Disk", std::to_string(disk + 1), error) && ran) return true;
  LastError = "Partition delete error";
  return false;
}

bool TPartAssistClass::DeleteAllPartitions(int disk) {
  if (!VerifyTool()) return false;
  std::string error;
  const bool ran = Run(DeleteAllCommand(ToolPath(), disk));
  if (CheckLog("Hard Disk", std::to_string(disk + 1), error) && ran) return true;
  LastError = "Partition delete error";
  return false;
}

bool TPartAssistClass::FormatDrive(std::string_view drive, int fileSystem, std::string_view label) {
  // Checked before VerifyTool, so an unsupported file system never leads to the tool being
  // unpacked.
  if (fileSystem != 0 && fileSystem != 2) return false;
  if (!VerifyTool()) return false;
  std::string command = FormatCommand(ToolPath(), drive, fileSystem, label);
  if (command.empty()) {
    LastError = "Partition format error";
    return false;
  }
  return RunChecked(command, "File System", fileSystem == 0 ? "=> FAT32" : "=> NTFS",
                    "Partition format error");
}

bool TPartAssistClass::IsPartitionStarred(int disk, int index) {
  if (!VerifyTool()) return false;
  if (!Run(ListCommand(ToolPath(), disk))) return false;
  // Only the lines are wanted: names that no log holds keep the check from
  // deciding anything.
  std::string error;
  // The check's result is discarded; StarredInList reads the LogLines this call fills.
  CheckLog(core::TempFileName("", false), core::TempFileName("", false), error);
  // index counts the listed disk's rows other than unallocated ones, starting at 0.
  return StarredInList(LogLines, disk, index);
}

bool TPartAssistClass::ClearHiddenPartition(int disk, int index) {
  if (!VerifyTool()) return false;
  if (Run(ClearHiddenCommand(ToolPath(), disk, index))) return true;
  LastError = "Partition clear error";
  return false;
}

bool TPartAssistClass::CopyToHiddenPartition(int disk, int index, uint32_t timeLimitMs, std::string_view targetFolder,
                                             std::string_view source) {
  if (!VerifyTool()) return false;
  // The nearest existing file or folder on the way up the source path; a
  // drive root is never taken for the source.
  auto isRoot = [](const std::string& p) {
    return wp::EqualsNoCase(wp::IncludeTrailingSeparator(p), wp::DriveRoot(p));
  };
  std::string src = wp::ExcludeTrailingSeparator(source);
  // For example, "C:\data\new\a.iso" with only "C:\data" existing walks up to "C:\data". Reaching
  // a drive root, or a path whose parent is itself, empties src.
  while (!src.empty() && (isRoot(src) || !Exists(src))) {
    std::string up = wp::ExcludeTrailingSeparator(wp::Parent(src));
    src = (up == src || isRoot(src)) ? std::string() : up;
  }
  if (src.empty()) {
    LastError = "File copy error";
    return false;
  }
  // The copy is judged by the run alone, under the caller's time limit. Whether src is a file
  // decides how the target folder is read.
  if (Run(CopyHiddenCommand(ToolPath(), disk, index, targetFolder, src, IsFile(src)), timeLimitMs)) return true;
  LastError = "File copy error";
  return false;
}

}  // namespace vlm::tools
