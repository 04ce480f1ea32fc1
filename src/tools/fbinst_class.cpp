/*
 * Builds fbinst command lines and runs them against the UD boot area. The static builders and
 * output rules are pure, so each operation only verifies the tool, builds a line, runs it captured
 * and judges the output. VerifyTool also resets LockError, so that flag describes only the latest
 * call. Info repairs the boot record with Restore when the first report says it is corrupted.
 * GetDataSize turns Info's two part sizes into bytes.
 */
#include "tools/fbinst_class.h"

#include <algorithm>
#include <charconv>

#include "core/app_config.h"
#include "core/sys_process.h"
#include "platform/platform.h"
#include "platform/winpath.h"
#include "tools/tool_text.h"

namespace vlm::tools {

namespace wp = platform::winpath;

namespace {

// Every command starts with the quoted tool and the drive as "(hdN)"; for example, disk 2 gives
// "...fbinst.exe" (hd2).
std::string Head(std::string_view tool, int disk) { return Quoted(tool) + " (hd" + std::to_string(disk) + ")"; }

// A whole decimal number (sign allowed); anything else counts as 0, as the
// tool's sizes are read.
int32_t IntegerOr0(std::string_view text) {
  int32_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // A leading plus is skipped because from_chars accepts only a minus sign. "+12" gives 12, while
  // "12 KB", "" and "+" give 0, since the whole text must be consumed.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  return (ec == std::errc() && p == e && b != e) ? v : 0;
}

}  // namespace

TFbinstClass::TFbinstClass(const core::TAppConfig& config) : ToolPath(config.BinDir + "fbinst.exe"), config_(config) {}

// ------------------------------------------------------------ command lines

std::string TFbinstClass::FormatCommand(std::string_view tool, int disk, bool zip, int64_t extendedMB, bool chs,
                                        bool force) {
  // Example: disk 1 with zip, no extended part, no chs and no force gives (hd1) format --fat32
  // --zip --align --primary 8M. A non-positive extendedMB leaves --extended out.
  std::string s = Head(tool, disk) + " format";
  if (force) s += " --force";
  s += " --fat32";
  if (zip) s += " --zip";
  s += " --align --primary 8M";
  if (extendedMB > 0) s += " --extended " + std::to_string(extendedMB) + "M";
  if (chs) s += " --chs";
  return s;
}

std::string TFbinstClass::AddFileCommand(std::string_view tool, int disk, std::string_view localFile, bool extended,
                                         std::string_view udName) {
  std::string name(udName);
  // Names inside the UD area use forward slashes, so "boot\menu.lst" is added as "boot/menu.lst".
  std::replace(name.begin(), name.end(), '\\', '/');
  return Head(tool, disk) + " add " + Quoted(name) + " " + Quoted(localFile) + (extended ? " --extended" : "");
}

std::string TFbinstClass::AddMenuCommand(std::string_view tool, int disk, std::string_view menuFile) {
  return Head(tool, disk) + " add-menu fb.cfg " + Quoted(menuFile);
}

std::string TFbinstClass::SimpleCommand(std::string_view tool, int disk, std::string_view word) {
  return Head(tool, disk) + " " + std::string(word);
}

std::string TFbinstClass::RawFormatCommand(std::string_view tool, int disk) {
  return Head(tool, disk) + " format --raw --force --fat32 --align";
}

std::string TFbinstClass::RemoveCommand(std::string_view tool, int disk, std::string_view udName) {
  return Head(tool, disk) + " remove " + Quoted(udName);
}

std::string TFbinstClass::ExportCommand(std::string_view tool, int disk, std::string_view udName,
                                        std::string_view localFile) {
  return Head(tool, disk) + " export " + Quoted(udName) + " " + Quoted(localFile);
}

std::string TFbinstClass::LoadCommand(std::string_view tool, int disk, std::string_view arguments) {
  return Head(tool, disk) + " load " + std::string(arguments);
}

// ------------------------------------------------------------- output rules

bool TFbinstClass::IsAddFileQuiet(std::string_view output) {
  std::string rest(output);
  // Removes every dot before trimming, so "...." or " . . \r\n" counts as quiet, while any other
  // character does not.
  rest.erase(std::remove(rest.begin(), rest.end(), '.'), rest.end());
  return TrimText(rest).empty();
}

bool TFbinstClass::IsLockMessage(std::string_view output) {
  // Compares the whole trimmed output, so the lock text inside a longer message does not count.
  return wp::EqualsNoCase(TrimText(output), kFbinstLockMessage);
}

bool TFbinstClass::HasPartSizes(std::string_view info) {
  auto lines = ParseNameValues(info);
  return FindValue(lines, "primary data size") && FindValue(lines, "extended data size");
}

bool TFbinstClass::DataSizeFromInfo(std::string_view info, uint32_t& size) {
  size = 0;
  auto lines = ParseNameValues(info);
  auto primary = FindValue(lines, "primary data size");
  auto extended = FindValue(lines, "extended data size");
  if (!primary || !extended) return false;
  // Sector counts to bytes in 32 bits, the way the area's size is kept.
  uint32_t sectors = static_cast<uint32_t>(IntegerOr0(*primary)) + static_cast<uint32_t>(IntegerOr0(*extended));
  // Example: 2048 + 0 sectors gives 2048 << 10 = 2097152, then >> 1 = 1048576 bytes, which is 512
  // bytes per sector. All arithmetic stays in uint32_t.
  size = (sectors << 10) >> 1;
  return true;
}

// ---------------------------------------------------------------- operations

bool TFbinstClass::VerifyTool() {
  // Cleared here so that every operation starts without a stale lock flag.
  LockError = false;
  if (config_.VerifyFile(ToolPath)) return true;
  LastError = "File verify error";
  return false;
}

bool TFbinstClass::RunQuiet(const std::string& commandLine) {
  std::string output;
  // Both conditions must hold. A run that fails to start, or any printed output, makes the
  // captured text the error.
  if (core::RunCaptured(commandLine, output) && output.empty()) return true;
  LastError = output;
  return false;
}

bool TFbinstClass::Format(int disk, bool zip, int64_t extendedMB, bool chs, bool force) {
  if (!VerifyTool()) return false;
  if (RunQuiet(FormatCommand(ToolPath, disk, zip, extendedMB, chs, force))) return true;
  // Checked only on failure, against the output RunQuiet stored in LastError.
  LockError = IsLockMessage(LastError);
  return false;
}

bool TFbinstClass::AddFile(int disk, std::string_view localFile, bool extended, std::string_view udName) {
  if (!VerifyTool()) return false;
  std::string output;
  // AddFile tolerates progress dots, unlike RunQuiet, which needs a completely empty output.
  if (core::RunCaptured(AddFileCommand(ToolPath, disk, localFile, extended, udName), output) &&
      IsAddFileQuiet(output))
    return true;
  LastError = output;
  return false;
}

bool TFbinstClass::AddMenu(int disk, std::string_view menuFile) {
  return VerifyTool() && RunQuiet(AddMenuCommand(ToolPath, disk, menuFile));
}

bool TFbinstClass::Clear(int disk) { return VerifyTool() && RunQuiet(SimpleCommand(ToolPath, disk, "clear")); }

bool TFbinstClass::Restore(int disk) { return VerifyTool() && RunQuiet(SimpleCommand(ToolPath, disk, "restore")); }

bool TFbinstClass::Info(int disk, std::string& text) {
  text.clear();
  if (!VerifyTool()) return false;
  std::string output;
  for (int attempt = 1;; ++attempt) {
    if (!core::RunCaptured(SimpleCommand(ToolPath, disk, "info"), output)) {
      LastError = output;
      return false;
    }
    // A damaged boot record is repaired once; a second report is parsed as is.
    if (attempt == 1 && output.find("fb mbr corrupted") != std::string::npos) {
      // Restore's result is not checked; the second report decides the outcome.
      Restore(disk);
      continue;
    }
    break;
  }
  // Output without both size lines is a failure even when the tool ran.
  if (!HasPartSizes(output)) {
    LastError = output;
    return false;
  }
  text = output;
  return true;
}

bool TFbinstClass::GetDataSize(int disk, uint32_t& size) {
  size = 0;
  std::string text;
  return Info(disk, text) && DataSizeFromInfo(text, size);
}

bool TFbinstClass::RawFormat(int disk) {
  if (!VerifyTool()) return false;
  const std::string command = RawFormatCommand(ToolPath, disk);
  // Pauses 500, 1000 and 1500 ms between the four runs, with no pause after the last. The final
  // failure's output stays in LastError.
  for (uint32_t run = 1; run <= 4; ++run) {
    if (RunQuiet(command)) return true;
    if (run < 4) platform::Current().clock.Sleep(run * 500);
  }
  return false;
}

bool TFbinstClass::Remove(int disk, std::string_view udName) {
  return VerifyTool() && RunQuiet(RemoveCommand(ToolPath, disk, udName));
}

bool TFbinstClass::ExportFile(int disk, std::string_view udName, std::string_view localFile) {
  return VerifyTool() && RunQuiet(ExportCommand(ToolPath, disk, udName, localFile));
}

bool TFbinstClass::Load(int disk, std::string_view arguments) {
  return VerifyTool() && RunQuiet(LoadCommand(ToolPath, disk, arguments));
}

}  // namespace vlm::tools
