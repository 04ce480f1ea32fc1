/*
 * Builds GDisk32 command lines and runs them against a disk, verifying the tool first each time.
 * Initialisation and creation run captured in the temporary folder and succeed only when a marker
 * appears in the output; on failure, the output's last line is added to the error. Deletions look
 * only at whether the tool could be run.
 */
#include "tools/gdisk_class.h"

#include "core/app_config.h"
#include "core/sys_process.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "tools/tool_text.h"

namespace vlm::tools {

namespace {
// Turns the zero-based drive number into the tool's one-based one; disk 0 becomes "...GDisk32.exe"
// 1.
std::string Head(std::string_view tool, int disk) { return Quoted(tool) + " " + std::to_string(disk + 1); }
}  // namespace

TGDiskClass::TGDiskClass(const core::TAppConfig& config) : ToolPath(config.BinDir + "GDisk32.exe"), config_(config) {}

std::string TGDiskClass::InitCommand(std::string_view tool, int disk) { return Head(tool, disk) + " /y /mbr /wipe /p"; }

std::string TGDiskClass::CreateEfiCommand(std::string_view tool, int disk, int sizeMB) {
  return Head(tool, disk) + " /y /cre /pri /for /q /sz:" + std::to_string(sizeMB) + " /v:EFI /end";
}

std::string TGDiskClass::CreateCommand(std::string_view tool, int disk, int sizeMB, int fileSystem) {
  std::string s = Head(tool, disk) + " /y /cre /pri /for /q";
  // Size 0 omits /sz, so the partition takes the rest of the disk. Any fileSystem other than 2
  // adds no switch.
  if (sizeMB != 0) s += " /sz:" + std::to_string(sizeMB);
  if (fileSystem == 2) s += " /ntfs";
  return s;
}

std::string TGDiskClass::DeleteCommand(std::string_view tool, int disk, int index) {
  // Index 0 deletes partition /p:1.
  return Head(tool, disk) + " /y /del /p:" + std::to_string(index + 1);
}

std::string TGDiskClass::DeleteAllCommand(std::string_view tool, int disk) { return Head(tool, disk) + " /y /del /all"; }

std::string TGDiskClass::FailureText(std::string_view failure, std::string_view output) {
  std::string last = LastLine(output);
  // Example: failure "Partition create error" with an output whose last line is "Disk full" gives
  // "Partition create error: Disk full".
  return last.empty() ? std::string(failure) : std::string(failure) + ": " + last;
}

bool TGDiskClass::VerifyTool() {
  // Existence alone is not enough: a changed tool is not run either.
  if (config_.VerifyFile(ToolPath)) return true;
  LastError = "File verify error";
  return false;
}

bool TGDiskClass::RunMarked(const std::string& commandLine, std::string_view marker, std::string_view failure) {
  std::string output;
  // A failed start and a missing marker are both reported through FailureText.
  if (core::RunCaptured(commandLine, output, config_.TempDir) && ContainsNoCase(output, marker)) return true;
  LastError = FailureText(failure, output);
  return false;
}

bool TGDiskClass::InitDisk(int disk) {
  return VerifyTool() && RunMarked(InitCommand(ToolPath, disk), "reinitialised", "Partition initialize error");
}

bool TGDiskClass::CreateEfiPartition(int disk, int sizeMB) {
  return VerifyTool() &&
         RunMarked(CreateEfiCommand(ToolPath, disk, sizeMB), "*CREATED*", "EFI partition create error");
}

bool TGDiskClass::CreatePartition(int disk, int sizeMB, int fileSystem) {
  return VerifyTool() &&
         RunMarked(CreateCommand(ToolPath, disk, sizeMB, fileSystem), "*CREATED*", "Partition create error");
}

bool TGDiskClass::DeletePartition(int disk, int index) {
  if (!VerifyTool()) return false;
  // The tool's own verdict is not used: the caller looks at the disk next.
  try {
    uint32_t exitCode = 0;
    // The exit code is read but not judged; only an exception from RunAndWait counts as failure.
    core::RunAndWait(DeleteCommand(ToolPath, disk, index), exitCode, platform::kSwHide);
    return true;
  } catch (...) {
    // Any message already in LastError is appended after the fixed text.
    LastError = LastError.empty() ? "Partition delete error" : "Partition delete error: " + LastError;
    return false;
  }
}

bool TGDiskClass::DeleteAllPartitions(int disk) {
  if (!VerifyTool()) return false;
  // Unlike the creating operations, this one judges RunOk's result rather than the output.
  if (core::RunOk(DeleteAllCommand(ToolPath, disk), platform::kSwHide)) return true;
  LastError = "Partition delete error";
  return false;
}

}  // namespace vlm::tools
