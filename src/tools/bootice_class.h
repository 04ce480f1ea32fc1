// TBooticeClass: BOOTICEx86.exe for the two partition-table chores the
// other tools leave: which partition is the first MBR entry, and giving a
// partition a drive letter. Success is the exit code.
#pragma once
#include <string>
#include <string_view>

namespace vlm::core {
class TAppConfig;
}

namespace vlm::tools {

class TBooticeClass {
 public:
  explicit TBooticeClass(const core::TAppConfig& config);

  std::string ToolPath;
  std::string LastError;

  bool SetFirstPartition(int disk, int index);
  bool AssignPartitionLetter(int disk, int index);

  static std::string SetFirstCommand(std::string_view tool, int disk, int index);
  static std::string AssignLetterCommand(std::string_view tool, int disk, int index);
  // `failure` with ": " and the system's message for `code`, or alone for 0.
  static std::string FailureText(std::string_view failure, uint32_t code);

 private:
  bool VerifyTool();
  bool Run(const std::string& commandLine, std::string_view failure);

  const core::TAppConfig& config_;
};

}  // namespace vlm::tools
