/*
 * Builds emulator command lines and runs the emulator for an ISO image or a physical drive. A boot
 * first checks the mode, then EnsureEmulator unpacks the emulator from its verified package if its
 * program is missing, then RunEmulator starts the process hidden and polls it until it ends or the
 * caller's stop flag is set. The memory option follows the available physical memory at the moment
 * of each boot. The emulator's folder, derived from EmulatorPath, is deleted when the object is
 * destroyed.
 */
#include "tools/qemu_class.h"

#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "core/sys_files.h"
#include "platform/platform.h"
#include "platform/winpath.h"
#include "tools/file_helpers.h"
#include "tools/partassist_class.h"
#include "tools/seven_zip_class.h"
#include "tools/tool_text.h"

namespace vlm::tools {

namespace wp = platform::winpath;
using platform::Current;

namespace {

constexpr uint64_t kSmallMemory = 805306368;  // 768 MB
constexpr int32_t kDefaultMemoryMB = 768;
constexpr uint32_t kPollMs = 10;

// Shared front of both command lines, passing the emulator's own folder with -L and ending with
// -snapshot. An unknown mode adds an empty option, so callers check ModeOption first.
std::string Head(std::string_view emulator, int32_t memoryMB, int mode) {
  return Quoted(emulator) + " -L " + Quoted(wp::Parent(emulator)) + " -m " + std::to_string(memoryMB) +
         " -localtime " + TQemuClass::ModeOption(mode) + " -snapshot";
}

}  // namespace

TQemuClass::TQemuClass(const core::TAppConfig& config, core::TArchiveExtractor extractor)
    : PackagePath(config.BinDir + std::string(kQemuPackage)),
      EmulatorPath(config.TempDir + std::string(kQemuFolder) + "\\" + std::string(kQemuProgram)),
      config_(config),
      extractor_(std::move(extractor)) {}

TQemuClass::~TQemuClass() {
  // Any failure while deleting is swallowed so that destruction never throws.
  try {
    const std::string folder = wp::Parent(EmulatorPath);
    if (FolderExists(folder)) core::DeleteFolder(folder);
  } catch (...) {
  }
}

// Machines with at most 768 MB available get 80% of it, truncated: 524288000 bytes gives 419430400
// / 1048576 = 400 MB, and exactly 805306368 gives 614 MB; anything above that gets the fixed 768
// MB.
int32_t TQemuClass::MemoryMB(uint64_t availablePhysical) {
  if (availablePhysical <= kSmallMemory) return static_cast<int32_t>(availablePhysical * 8 / 10 / 1048576);
  return kDefaultMemoryMB;
}

std::string TQemuClass::ModeOption(int mode) {
  switch (mode) {
    case 0: return "-vga std";
    case 1: return "-bios efi64.bin";
    case 2: return "-bios efi32.bin";
    default: return {};
  }
}

std::string TQemuClass::IsoCommand(std::string_view emulator, int32_t memoryMB, int mode, std::string_view iso) {
  return Head(emulator, memoryMB, mode) + " -cdrom " + Quoted(iso) + " -boot c";
}

std::string TQemuClass::DiskCommand(std::string_view emulator, int32_t memoryMB, int mode, int disk) {
  // For disk 3 the drive argument reads \\.\PhysicalDrive3.
  return Head(emulator, memoryMB, mode) + " -hda \\\\.\\PhysicalDrive" + std::to_string(disk) + " -boot c";
}

std::string TQemuClass::WindowTitle() {
  return std::string(core::kProductName) + " - 模拟测试（按住 Ctrl + Alt 释放鼠标）";
}

int32_t TQemuClass::Memory() const {
  platform::MemoryStatus status;
  Current().system.GlobalMemoryStatusEx(status);
  return MemoryMB(status.availPhys);
}

bool TQemuClass::EnsureEmulator() {
  // An already unpacked emulator is used as it is, without checking the package.
  if (FileExists(EmulatorPath)) return true;
  if (!config_.VerifyFile(PackagePath)) {
    LastError = std::string(kFileVerifyError);
    return false;
  }
  const std::string folder = wp::Parent(EmulatorPath);
  ForceDirectories(folder);
  // The extractor's result is not looked at; success is judged only by whether the program exists
  // afterwards, so a missing extractor ends in the extract error.
  if (extractor_) extractor_(PackagePath, {}, folder, ArchivePassword(config_));
  if (FileExists(EmulatorPath)) return true;
  LastError = std::string(kFileExtractError);
  return false;
}

bool TQemuClass::BootIso(std::string_view iso, int mode, const std::atomic<bool>& stop) {
  if (ModeOption(mode).empty() || !EnsureEmulator()) return false;
  return RunEmulator(IsoCommand(EmulatorPath, Memory(), mode, iso), stop);
}

bool TQemuClass::BootDisk(int disk, int mode, const std::atomic<bool>& stop) {
  if (ModeOption(mode).empty() || !EnsureEmulator()) return false;
  return RunEmulator(DiskCommand(EmulatorPath, Memory(), mode, disk), stop);
}

bool TQemuClass::RunEmulator(std::string_view commandLine, const std::atomic<bool>& stop) {
  try {
    auto& processes = Current().processes;
    platform::ProcessStartInfo start;
    start.commandLine = std::string(commandLine);
    start.showMode = platform::kSwHide;
    std::unique_ptr<platform::IProcess> process = processes.CreateProcess(start);
    if (!process) {
      LastError = "The emulator did not start: " + platform::ErrorMessage(platform::LastError());
      return false;
    }
    const std::string title = WindowTitle();
    platform::WindowId window = 0;
    // Each pass waits 10 ms; the loop ends when the process exits, or on stop after terminating
    // it, and both count as success.
    while (process->Wait(kPollMs) == platform::kWaitTimeout) {
      if (stop.load()) {
        process->Terminate(0);
        break;
      }
      // The first window found is kept for all later passes.
      if (window == 0) {
        auto windows = processes.EnumProcessWindows(process->Id());
        if (!windows.empty()) window = windows.front();
      }
      // Set on every pass: the emulator puts its own title back.
      if (window != 0) processes.SetWindowText(window, title);
    }
    return true;
  } catch (const std::exception& e) {
    LastError = e.what();
    return false;
  }
}

}  // namespace vlm::tools
