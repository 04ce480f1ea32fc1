// TFbinstClass: the UD boot area at the start of a USB drive, made, filled
// and read with fbinst.exe from the program's tool folder. Every operation
// checks the tool against the component digest list first, runs it hidden
// with its output captured and judges the output: an empty output means
// success; otherwise the output becomes LastError.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vlm::core {
class TAppConfig;
}

namespace vlm::tools {

// The one line fbinst prints when another program holds the drive.
inline constexpr std::string_view kFbinstLockMessage = "Fbinst: error: can't lock disk";

class TFbinstClass {
 public:
  explicit TFbinstClass(const core::TAppConfig& config);

  std::string ToolPath;
  std::string LastError;
  // The last Format failed only because fbinst could not lock the drive.
  bool LockError = false;

  // Drives are physical drive numbers, passed on as "(hd%d)".
  bool Format(int disk, bool zip, int64_t extendedMB, bool chs, bool force);
  bool AddFile(int disk, std::string_view localFile, bool extended, std::string_view udName);
  bool AddMenu(int disk, std::string_view menuFile);
  bool Clear(int disk);
  bool Restore(int disk);
  // The info output; repairs a corrupted boot record once.
  bool Info(int disk, std::string& text);
  // Capacity of both parts in bytes (32 bits, as the area's users expect).
  bool GetDataSize(int disk, uint32_t& size);
  // Removes the UD area; up to four runs with growing pauses.
  bool RawFormat(int disk);
  bool Remove(int disk, std::string_view udName);
  bool ExportFile(int disk, std::string_view udName, std::string_view localFile);
  bool Load(int disk, std::string_view arguments);

  // --- command lines and output rules (pure) --------------------------------
  static std::string FormatCommand(std::string_view tool, int disk, bool zip, int64_t extendedMB, bool chs,
                                   bool force);
  static std::string AddFileCommand(std::string_view tool, int disk, std::string_view localFile, bool extended,
                                    std::string_view udName);
  static std::string AddMenuCommand(std::string_view tool, int disk, std::string_view menuFile);
  // "clear", "restore", "info" and the other one-word commands.
  static std::string SimpleCommand(std::string_view tool, int disk, std::string_view word);
  static std::string RawFormatCommand(std::string_view tool, int disk);
  static std::string RemoveCommand(std::string_view tool, int disk, std::string_view udName);
  static std::string ExportCommand(std::string_view tool, int disk, std::string_view udName,
                                   std::string_view localFile);
  static std::string LoadCommand(std::string_view tool, int disk, std::string_view arguments);

  // AddFile's rule: nothing but progress dots and blanks.
  static bool IsAddFileQuiet(std::string_view output);
  // The output is the lock message alone (blanks and line breaks around it
  // allowed, case ignored).
  static bool IsLockMessage(std::string_view output);
  // The info output carries both part sizes.
  static bool HasPartSizes(std::string_view info);
  // (primary + extended) sectors as bytes in 32 bits; a value that is not a
  // number counts as 0. False when either name is missing.
  static bool DataSizeFromInfo(std::string_view info, uint32_t& size);

 private:
  bool VerifyTool();
  // Runs the command captured; true when it ran and printed nothing.
  bool RunQuiet(const std::string& commandLine);

  const core::TAppConfig& config_;
};

}  // namespace vlm::tools
