// TCustomDiyClass: the personalisation of the boot media. Keeps the working
// files of the personalisation editor Diy.exe (seven copies of UD.7z entries
// in the per-user data folder) in step with the current UD.7z, starts the
// editor, opens the personalisation package Res.7z and reads its items and
// the user's choices back.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"

namespace vlm::tools {

class TSevenZipClass;

inline constexpr std::string_view kDiyProgramName = "Diy.exe";
inline constexpr std::string_view kChoicesFile = "MYSET";
inline constexpr std::string_view kChoicesSection = "Velmorin";
inline constexpr std::string_view kResourceConfig = "Config.ini";
// The error text when the personalisation entries cannot be unpacked.
inline constexpr std::string_view kPersonalisationMissing = "个性化设置所需文件缺失。";

class TCustomDiyClass {
 public:
  TCustomDiyClass(core::TAppConfig& config, TSevenZipClass& sevenZip);
  // Removes an open ResourceFolder.
  ~TCustomDiyClass();
  TCustomDiyClass(const TCustomDiyClass&) = delete;
  TCustomDiyClass& operator=(const TCustomDiyClass&) = delete;

  std::string DiyProgram;      // the tool folder's Diy.exe
  std::string ResourceFolder;  // the unpacked Res.7z while open (trailing separator)
  std::string LastError;

  // Makes the per-user copies current (restoring the seven defaults from
  // UD.7z when they are not).
  bool EnsurePersonalisationFiles();
  // EnsurePersonalisationFiles, then runs Diy.exe with a normal window and
  // waits for it; true when it ran.
  bool RunDiy();
  // EnsurePersonalisationFiles, then unpacks the per-user Res.7z into a
  // fresh temporary ResourceFolder.
  bool OpenResources();
  // Deletes ResourceFolder.
  void CloseResources();
  // Deletes everything in the per-user data folder.
  bool ClearPersonalisation();

  // The items of ResourceFolder's Config.ini (one per section, file order).
  int ItemCount() const;
  std::string GetName(uint8_t index) const;
  // The item's "img" pictures, trimmed and split at ",".
  std::vector<std::string> GetImgs(std::string_view name) const;
  // Whether the user chose the item: Custom\MYSET when it exists, else the
  // per-user MYSET; false when neither exists; default true.
  bool GetSelected(std::string_view name) const;

 private:
  std::string ConfigFile() const;

  core::TAppConfig& config_;
  TSevenZipClass& sevenZip_;
};

}  // namespace vlm::tools
