// TWimlibClass: WIM restore points made and edited with wimlib-imagex from
// the program's tool folder (Data\Bin\amd64 or x86, by the bitness of the
// running Windows). Every command runs hidden with its output read while it
// runs: the latest output line is reported (OnOutput) and progress lines
// become percentages (OnProgress). A set cancel flag stops the tool; a
// stopped capture leaves the old WIM (optimised) or no file at all.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::core {
class TAppConfig;
}

namespace vlm::tools {

class TWimlibClass {
 public:
  // `cancel` belongs to the caller and may be null (no cancelling).
  TWimlibClass(const core::TAppConfig& config, bool* cancel);

  std::string ToolPath;
  std::string LibraryPath;
  std::string LastError;
  // The latest output line as the progress rules picked it.
  std::string ProgressLine;
  int Tag = 0;
  std::function<void(TWimlibClass& sender, int tag, const std::string& line)> OnOutput;
  std::function<void(TWimlibClass& sender, int tag, int percent)> OnProgress;

  // compression: 0 XPRESS, 1 LZX, 2 LZMS (solid).
  bool CaptureImage(std::string_view sourceDrive, std::string_view targetWim, bool snapshot, bool replace,
                    int compression, std::string_view description, std::string_view imageName);
  bool DeleteImage(std::string_view wim, int index);
  bool SetImageInfo(std::string_view wim, int index, std::string_view description, std::string_view imageName);
  bool OptimizeImage(std::string_view wim);

  // --- command lines and output rules (pure) --------------------------------
  static std::string CompressionName(int compression);
  static std::string CaptureCommand(std::string_view tool, bool append, std::string_view sourceDrive,
                                    std::string_view target, std::string_view imageName,
                                    std::string_view description, int compression, bool snapshot);
  static std::string DeleteCommand(std::string_view tool, std::string_view wim, int index);
  static std::string InfoCommand(std::string_view tool, std::string_view wim, int index,
                                 std::string_view imageName, std::string_view description);
  static std::string OptimizeCommand(std::string_view tool, std::string_view wim);
  // The line one output chunk reports: the last line, or the one before it
  // when the last is shorter (a line still being written).
  static std::string PickLine(std::string_view chunk);
  // The percentage of a progress line ("Archiving file data: ... (5%) done").
  static std::optional<int> ProgressPercent(std::string_view line);

 private:
  static bool ShadowCopyServiceUsable();
  bool VerifyTools();
  void ClearReadOnly(std::string_view wim);
  bool RunWithProgress(const std::string& commandLine, bool capture);
  void SetLine(const std::string& line);

  const core::TAppConfig& config_;
  bool* cancel_;
  std::string captureTarget_;
  bool targetWasWim_ = false;
};

}  // namespace vlm::tools
