/*
 * Runs BOOTICEx86.exe from the tool folder to make a partition the first MBR entry or to give it a
 * drive letter. Each public call first checks the tool with the configuration's file check, then
 * runs the line from a static builder hidden, with the tool's folder as working folder. On failure
 * LastError holds the step's text and, when set, the system's message.
 */
#include "tools/bootice_class.h"

#include "core/app_config.h"
#include "core/sys_process.h"
#include "platform/errors.h"
#include "platform/winpath.h"
#include "tools/tool_text.h"

namespace vlm::tools {

namespace wp = platform::winpath;

TBooticeClass::TBooticeClass(const core::TAppConfig& config)
    : ToolPath(config.BinDir + "BOOTICEx86.exe"), config_(config) {}

std::string TBooticeClass::SetFirstCommand(std::string_view tool, int disk, int index) {
  return Quoted(tool) + " /device=" + std::to_string(disk) + " /partitions /firstpart=" + std::to_string(index);
}

std::string TBooticeClass::AssignLetterCommand(std::string_view tool, int disk, int index) {
  // Disk and index are joined by a colon: disk 1, index 2 gives "/device=1:2".
  return Quoted(tool) + " /device=" + std::to_string(disk) + ":" + std::to_string(index) +
         " /partitions /assign_letter";
}

std::string TBooticeClass::FailureText(std::string_view failure, uint32_t code) {
  if (code == 0) return std::string(failure);
  return std::string(failure) + ": " + platform::ErrorMessage(code);
}

bool TBooticeClass::VerifyTool() {
  // Existence alone is not enough: a changed tool is not run either.
  if (config_.VerifyFile(ToolPath)) return true;
  LastError = "File verify error";
  return false;
}

bool TBooticeClass::Run(const std::string& commandLine, std::string_view failure) {
  // Cleared first so that a failure which sets no code leaves the bare failure text.
  platform::SetLastError(0);
  if (core::RunOk(commandLine, platform::kSwHide, wp::Parent(ToolPath))) return true;
  LastError = FailureText(failure, platform::LastError());
  return false;
}

bool TBooticeClass::SetFirstPartition(int disk, int index) {
  return VerifyTool() && Run(SetFirstCommand(ToolPath, disk, index), "Set first partition error");
}

bool TBooticeClass::AssignPartitionLetter(int disk, int index) {
  return VerifyTool() && Run(AssignLetterCommand(ToolPath, disk, index), "Partition assign letter error");
}

}  // namespace vlm::tools
