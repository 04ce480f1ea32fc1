// TPartAssistClass: the partition assistant's command-line edition. It is
// shipped packed in Data\Bin\PACmd.7z and unpacked into the program's
// temporary folder whenever its program is missing there. Commands run
// through the command interpreter in the tool's folder; success is the exit
// code and, for most operations, a line of the log file the tool writes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_config.h"
#include "platform/processes.h"
#include "tools/tool_text.h"

namespace vlm::tools {

inline constexpr std::string_view kPartAssistPackage = "PACmd.7z";
inline constexpr std::string_view kPartAssistFolder = "PACMDforUSB";
inline constexpr std::string_view kPartAssistFolderNT5 = "PACMDforUSB_NT5";
inline constexpr std::string_view kPartAssistProgram = "PartAssist.exe";

// The archive password of the build ("ArchivePassword" of the build settings
// beside the program).
std::string ArchivePassword(const core::TAppConfig& config);

class TPartAssistClass {
 public:
  // `extractor` unpacks a whole archive with a password (the archive
  // reader's general extraction).
  TPartAssistClass(const core::TAppConfig& config, core::TArchiveExtractor extractor);
  // Deletes the unpacked tool folder.
  ~TPartAssistClass();
  TPartAssistClass(const TPartAssistClass&) = delete;
  TPartAssistClass& operator=(const TPartAssistClass&) = delete;

  std::string PackagePath;
  std::string LogDir;
  TNameValueLines LogLines;
  std::string LastError;

  // The unpacked program (recomputed on every use, with LogDir).
  std::string ToolPath();

  bool InitDisk(int disk);
  bool CreateEfiPartition(int disk);
  // side: 0 left, 1 right, 2 auto; a negative size shrinks, a positive one
  // grows, 0 grows into all free space on that side.
  bool ResizePartition(int disk, int partition, int side, int64_t sizeMB);
  bool DeletePartition(int disk, int partitionNumber);
  bool DeleteAllPartitions(int disk);
  // fileSystem: 0 FAT32, 2 NTFS (1, exFAT, is refused).
  bool FormatDrive(std::string_view drive, int fileSystem, std::string_view label);
  // The tool lists the partition without a drive letter ("*").
  bool IsPartitionStarred(int disk, int index);
  bool ClearHiddenPartition(int disk, int index);
  bool CopyToHiddenPartition(int disk, int index, uint32_t timeLimitMs, std::string_view targetFolder,
                             std::string_view source);

  // Reads the newest log: true when the value of `name` is `expected` or
  // contains it (case ignored). On false `errorText` is the value of the
  // log's last line. Every log file is deleted afterwards.
  bool CheckLog(std::string_view name, std::string_view expected, std::string& errorText);

  // --- command lines and log rules (pure) -----------------------------------
  static std::string InitCommand(std::string_view tool, int disk);
  static std::string CreateEfiCommand(std::string_view tool, int disk);
  static std::string ResizeCommand(std::string_view tool, int disk, int partition, int side, int64_t sizeMB);
  static std::string DeleteCommand(std::string_view tool, int disk, int partitionNumber);
  static std::string DeleteAllCommand(std::string_view tool, int disk);
  // Empty for a file system the tool is not asked to make.
  static std::string FormatCommand(std::string_view tool, std::string_view drive, int fileSystem,
                                   std::string_view label);
  static std::string ListCommand(std::string_view tool, int disk);
  static std::string ClearHiddenCommand(std::string_view tool, int disk, int index);
  // `sourceIsFile`: the source names an existing file.
  static std::string CopyHiddenCommand(std::string_view tool, int disk, int index, std::string_view targetFolder,
                                       std::string_view source, bool sourceIsFile);
  static bool LogMatches(const TNameValueLines& lines, std::string_view name, std::string_view expected);
  // Whether partition `index` of `disk` is starred in a listing log.
  static bool StarredInList(const TNameValueLines& lines, int disk, int index);

 private:
  bool VerifyTool();
  bool Run(std::string_view commandLine, uint32_t timeLimitMs = platform::kInfinite);
  // Runs, checks the log and sets `failure` (+ ": " + the log's last value).
  bool RunChecked(std::string_view commandLine, std::string_view name, std::string_view expected,
                  std::string_view failure);

  const core::TAppConfig& config_;
  core::TArchiveExtractor extractor_;
};

}  // namespace vlm::tools
