// TQemuClass: boots an ISO image or a physical drive in the emulator so the
// prepared media can be tried without restarting the computer. The emulator
// ships packed in Data\Bin\Qemu.7z and is unpacked into Qemu\ of the
// program's temporary folder on first use. Every boot runs with
// "-snapshot": nothing is written back to the image or the drive.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_config.h"

namespace vlm::tools {

inline constexpr std::string_view kQemuPackage = "Qemu.7z";
inline constexpr std::string_view kQemuFolder = "Qemu";
inline constexpr std::string_view kQemuProgram = "myqemu.exe";
inline constexpr std::string_view kFileExtractError = "File extract error";

class TQemuClass {
 public:
  // `extractor` unpacks a whole archive with a password.
  TQemuClass(const core::TAppConfig& config, core::TArchiveExtractor extractor);
  // Deletes the emulator's folder.
  ~TQemuClass();
  TQemuClass(const TQemuClass&) = delete;
  TQemuClass& operator=(const TQemuClass&) = delete;

  std::string PackagePath;
  std::string EmulatorPath;
  std::string LastError;

  // The emulator's memory in MB for the available physical memory.
  static int32_t MemoryMB(uint64_t availablePhysical);
  // "-vga std", "-bios efi64.bin", "-bios efi32.bin" for modes 0, 1, 2;
  // empty for any other mode.
  static std::string ModeOption(int mode);
  static std::string IsoCommand(std::string_view emulator, int32_t memoryMB, int mode, std::string_view iso);
  static std::string DiskCommand(std::string_view emulator, int32_t memoryMB, int mode, int disk);
  // The title the emulator's window gets while it runs.
  static std::string WindowTitle();

  bool EnsureEmulator();
  // Both do nothing (false) when the emulator is not available or the mode
  // is unknown; otherwise they run the emulator until it ends or `stop` is
  // set, which ends it. True when the emulator was started.
  bool BootIso(std::string_view iso, int mode, const std::atomic<bool>& stop);
  bool BootDisk(int disk, int mode, const std::atomic<bool>& stop);
  // Runs a command line as the emulator run does.
  bool RunEmulator(std::string_view commandLine, const std::atomic<bool>& stop);

 private:
  int32_t Memory() const;

  const core::TAppConfig& config_;
  core::TArchiveExtractor extractor_;
};

}  // namespace vlm::tools
