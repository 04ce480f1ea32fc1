// TGrubInstClass: the grub4dos boot record on the system disk (put on and
// taken off with grubinst.exe, recognised by its two texts) and the menu
// embedded at the end of the grub4dos loader file of local mode.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_config.h"

namespace vlm::tools {

// The menu of a loader file begins at the last "timeout 0" in it.
inline constexpr std::string_view kMenuStart = "timeout 0";
// The two texts every installed grub4dos boot record carries.
inline constexpr std::string_view kMbrHelperText = "Missing MBR-helper.";
inline constexpr std::string_view kMbrBootFileText = "No %s";

class TGrubInstClass {
 public:
  explicit TGrubInstClass(const core::TAppConfig& config);

  std::string ToolPath;   // the tool folder + "grubinst.exe"
  std::string LastError;  // grubinst's output of the last failed command

  // The tool passes the component verification; else "File verify error".
  bool VerifyTool();

  // Puts the boot record on the disk: a hot key (empty for none) offers the
  // boot file for `timeoutSeconds`, otherwise the previous record boots.
  // The previous record is saved into `saveFile` when that file exists.
  bool InstallMbr(int32_t disk, std::string_view bootFile, std::string_view saveFile, std::string_view hotkeyText,
                  int timeoutSeconds);
  // Puts the previous record back: from `saveFile` when it exists, else the
  // copy the installed record keeps.
  bool RestoreMbr(int32_t disk, std::string_view saveFile);
  // The command lines of the two commands; empty with LastError set when an
  // argument could change what the command does (a quote, a blank in the
  // boot file name, a hot key that is not a key name).
  std::string InstallCommand(int32_t disk, std::string_view bootFile, std::string_view saveFile,
                             std::string_view hotkeyText, int timeoutSeconds);
  std::string RestoreCommand(int32_t disk, std::string_view saveFile);

  // The first five sectors of `systemBootDisk` (the inventory's
  // SystemBootDisk; negative when there is none) carry both texts of the
  // boot record, the second naming the local loader file.
  bool IsMbrInstalled(int32_t systemBootDisk);

  // Removes entry `entry` of the embedded menu (0: the lines before the
  // first title; n: the n-th title and its lines) and shortens the file.
  bool RemoveMenuEntry(std::string_view loaderFile, int entry);
  // Adds "password=" to the menu's head and "\tpassword=" to entry `entry`.
  // The password must be printable ASCII without blanks or quotes.
  bool SetMenuPassword(std::string_view loaderFile, std::string_view password, int entry);

 private:
  bool Run(const std::string& commandLine);

  const core::TAppConfig& config_;
};

}  // namespace vlm::tools
