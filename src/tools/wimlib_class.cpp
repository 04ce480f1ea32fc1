/*
 * The operations run wimlib-imagex from the tool folder to capture, append, delete, rename and
 * optimize WIM images. Each one verifies the tool and its library, clears the target's read-only
 * attribute, builds a command line with the static *Command helpers and hands it to
 * RunWithProgress. RunWithProgress starts the tool hidden and polls its captured output. It
 * converts new bytes from the ANSI code page to UTF-8 in chunks and passes one chosen line per
 * chunk to SetLine, which feeds OnOutput and, for progress lines, OnProgress. The caller's cancel
 * flag is polled between reads, and a cancelled capture optimizes or deletes its target.
 */
#include "tools/wimlib_class.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "core/app_config.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/winpath.h"
#include "tools/file_helpers.h"
#include "tools/tool_text.h"
#include "tools/win_imaging_class.h"

namespace vlm::tools {

namespace wp = platform::winpath;

namespace {

// Caps the captured output at 64 MiB.
constexpr uint32_t kOutputLimit = 64u << 20;
constexpr size_t kChunk = 8191;  // an 8192-byte buffer with its terminating zero

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      // CRLF counts as a single break; a lone CR or LF also ends a line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  // A trailing break adds no empty last line, but empty lines in between are kept.
  if (!current.empty()) lines.push_back(current);
  return lines;
}

bool CanWriteIn(const std::string& folder) {
  auto& files = platform::Current().files;
  // Creating and deleting a temporary file is the write test.
  std::string probe = files.GetTempFileName(folder, "vlm", 0);
  return !probe.empty() && files.DeleteFile(probe);
}

}  // namespace

TWimlibClass::TWimlibClass(const core::TAppConfig& config, bool* cancel) : config_(config), cancel_(cancel) {
  // The system's bitness, not the process's, chooses amd64 or x86.
  std::string folder = config.BinDir + (platform::Current().system.Is64BitSystem() ? "amd64" : "x86") + "\\";
  ToolPath = folder + "wimlib-imagex.exe";
  LibraryPath = folder + "libwim-15.dll";
}

// ---------------------------------------------------------------- command lines

std::string TWimlibClass::CompressionName(int compression) {
  // 0 gives XPRESS, 2 gives LZMS, and any other value, 1 included, gives LZX.
  switch (compression) {
    case 0: return "XPRESS";
    case 2: return "LZMS";
    default: return "LZX";
  }
}

std::string TWimlibClass::CaptureCommand(std::string_view tool, bool append, std::string_view sourceDrive,
                                         std::string_view target, std::string_view imageName,
                                         std::string_view description, int compression, bool snapshot) {
  std::string source(sourceDrive);
  // A separator is added, so "C:" becomes the root "C:\".
  if (source.empty() || (source.back() != '\\' && source.back() != '/')) source += '\\';
  return Quoted(tool) + (append ? " append " : " capture ") + source + " " + Quoted(target) + " " +
         Quoted(TrimText(imageName)) + " " + Quoted(TrimText(description)) + " --compress=" +
         CompressionName(compression) + (compression == 2 ? " --solid" : "") + (snapshot ? " --snapshot" : "");
}

std::string TWimlibClass::DeleteCommand(std::string_view tool, std::string_view wim, int index) {
  return Quoted(tool) + " delete " + Quoted(wim) + " " + std::to_string(index);
}

std::string TWimlibClass::InfoCommand(std::string_view tool, std::string_view wim, int index,
                                      std::string_view imageName, std::string_view description) {
  return Quoted(tool) + " info " + Quoted(wim) + " " + std::to_string(index) + " " + Quoted(imageName) + " " +
         Quoted(description);
}

std::string TWimlibClass::OptimizeCommand(std::string_view tool, std::string_view wim) {
  return Quoted(tool) + " optimize " + Quoted(wim);
}

std::string TWimlibClass::PickLine(std::string_view chunk) {
  auto lines = SplitLines(TrimText(chunk));
  if (lines.empty()) return {};
  // When the last line is shorter than the one before it, as with a line cut at a chunk edge, the
  // one before is used.
  if (lines.size() >= 2 && lines.back().size() < lines[lines.size() - 2].size()) return lines[lines.size() - 2];
  return lines.back();
}

std::optional<int> TWimlibClass::ProgressPercent(std::string_view line) {
  static constexpr std::string_view kNames[] = {"Archiving file data", "Calculating integrity table for WIM",
                                                "Creating files", "Extracting file data"};
  // E.g. "Archiving file data: 1 GiB of 4 GiB (25%) done" matches the name, finds "(" and then
  // "25" before "%", giving 25.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name = TrimText(line.substr(0, colon));
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  size_t open = value.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(open + 1);
  size_t percent = rest.find('%');
  if (percent == std::string_view::npos) return std::nullopt;
  std::string digits = TrimText(rest.substr(0, percent));
  // At most nine digits, so stoi cannot overflow.
  if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return std::nullopt;
  return std::stoi(digits);
}

// ---------------------------------------------------------------- operations

bool TWimlibClass::VerifyTools() {
  if (config_.VerifyFile(ToolPath) && config_.VerifyFile(LibraryPath)) return true;
  LastError = "File verify error";
  return false;
}

void TWimlibClass::ClearReadOnly(std::string_view wim) {
  auto& files = platform::Current().files;
  uint32_t attributes = files.GetFileAttributes(wim);
  // Only the read-only bit is cleared; all other attributes stay.
  if (attributes != platform::kInvalidFileAttributes && (attributes & platform::kFileAttributeReadOnly))
    files.SetFileAttributes(wim, attributes & ~uint32_t(platform::kFileAttributeReadOnly));
}

// The live capture reads through a shadow copy: its service must be
// installed and startable; a disabled one is set to start on demand.
bool TWimlibClass::ShadowCopyServiceUsable() {
  auto& system = platform::Current().system;
  uint32_t start = 0;
  // A service whose start type cannot be read counts as unusable.
  if (!system.QueryServiceStartType("VSS", start)) return false;
  if (start == platform::kServiceAutoStart || start == platform::kServiceDemandStart) return true;
  // Only a disabled service is changed; any other start type fails.
  if (start != platform::kServiceDisabled) return false;
  // The start type is read again to confirm the change took effect.
  return system.ChangeServiceStartType("VSS", platform::kServiceDemandStart) &&
         system.QueryServiceStartType("VSS", start) && start == platform::kServiceDemandStart;
}

bool TWimlibClass::CaptureImage(std::string_view sourceDrive, std::string_view targetWim, bool snapshot,
                                bool replace, int compression, std::string_view description,
                                std::string_view imageName) {
  if (!VerifyTools()) return false;
  if (!ShadowCopyServiceUsable()) {
    LastError = "Volume Shadow Copy Service error";
    return false;
  }
  std::string source(sourceDrive);
  if (!FolderExists(source)) {
    LastError = "Drive not ready: " + source;
    return false;
  }
  std::string target(targetWim);
  std::string folder = wp::Parent(target);
  // The folder is made when missing and must accept a test file.
  if (folder.empty() || (!FolderExists(folder) && !ForceDirectories(folder)) || !CanWriteIn(folder)) {
    LastError = "Cannot write in " + folder;
    return false;
  }
  auto& files = platform::Current().files;
  bool exists = FileExists(target);
  // Appends to an existing file unless replace is set and deleting it succeeds; a failed delete
  // falls back to appending.
  bool append = exists && !(replace && files.DeleteFile(target));
  captureTarget_ = target;
  // Chooses the cleanup after a cancel: a WIM target is optimized, any other target deleted.
  targetWasWim_ = IsWimFile(target);
  ClearReadOnly(target);
  return RunWithProgress(CaptureCommand(ToolPath, append, source, target, imageName, description, compression,
                                        snapshot),
                         true);
}

bool TWimlibClass::DeleteImage(std::string_view wim, int index) {
  if (!VerifyTools()) return false;
  TWinImagingClass imaging;
  if (!imaging.LoadWimInfo(wim)) {
    LastError = imaging.LastError;
    return false;
  }
  // The index must lie from 1 to the image count.
  if (index < 1 || static_cast<uint32_t>(index) > imaging.ImageCount()) {
    LastError = "Image index " + std::to_string(index) + " is not in " + std::string(wim);
    return false;
  }
  ClearReadOnly(wim);
  return RunWithProgress(DeleteCommand(ToolPath, wim, index), false);
}

bool TWimlibClass::SetImageInfo(std::string_view wim, int index, std::string_view description,
                                std::string_view imageName) {
  if (!VerifyTools()) return false;
  ClearReadOnly(wim);
  return RunWithProgress(InfoCommand(ToolPath, wim, index, imageName, description), false);
}

bool TWimlibClass::OptimizeImage(std::string_view wim) {
  if (!VerifyTools()) return false;
  ClearReadOnly(wim);
  return RunWithProgress(OptimizeCommand(ToolPath, wim), false);
}

void TWimlibClass::SetLine(const std::string& line) {
  ProgressLine = line;
  std::string trimmed = TrimText(line);
  // OnOutput sees every trimmed line, empty ones included.
  if (OnOutput) OnOutput(*this, Tag, trimmed);
  if (auto percent = ProgressPercent(trimmed); percent && OnProgress) OnProgress(*this, Tag, *percent);
}

bool TWimlibClass::RunWithProgress(const std::string& commandLine, bool capture) {
  try {
    auto& p = platform::Current();
    platform::ProcessStartInfo start;
    start.commandLine = commandLine;
    start.showMode = platform::kSwHide;
    start.captureLimit = kOutputLimit;
    auto process = p.processes.CreateProcess(start);
    if (!process) {
      LastError = "Cannot start " + ToolPath + " (error " + std::to_string(platform::LastError()) + ")";
      return false;
    }
    size_t seen = 0;
    // Hands on what arrived since the last look, in buffer-sized pieces.
    auto drain = [&]() {
      // `seen` marks how much of the captured output was already handled, so only the newer part
      // is processed.
      std::string all = process->ReadCapturedOutput();
      bool any = false;
      while (seen < all.size()) {
        size_t n = std::min(kChunk, all.size() - seen);
        std::string chunk = p.system.AnsiToUtf8(std::string_view(all).substr(seen, n));
        seen += n;
        any = true;
        // Only the one chosen line of each piece reaches SetLine; the other lines in it are
        // dropped.
        SetLine(PickLine(chunk));
      }
      return any;
    };
    for (;;) {
      // Exit is checked before reading; the drain after the loop picks up output written just
      // before exit.
      if (process->Wait(0) == platform::kWaitObject0) break;
      bool any = drain();
      if (cancel_ && *cancel_) {
        process->Terminate(1);
        process->Wait(platform::kInfinite);
        if (capture) {
          if (targetWasWim_) {
            *cancel_ = false;
            OptimizeImage(captureTarget_);
          } else {
            p.files.DeleteFile(captureTarget_);
          }
        }
        LastError = "Cancelled";
        return false;
      }
      // Sleeps 1 ms only when nothing arrived, so steady output is read without delay.
      if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drain();
    // The tool's exit code is compared only with the still-active value; any other code counts as
    // success.
    return process->ExitCode() != platform::kStillActive;
  } catch (const std::exception& e) {
    // An exception from the platform layer or a conversion becomes LastError instead of leaving
    // the method.
    LastError = e.what();
    return false;
  }
}

}  // namespace vlm::tools
