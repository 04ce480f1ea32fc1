// TOscdimgClass: builds bootable ISO images with the oscdimg tool in
// Data\Bin\Oscdimg\ (the 64-bit build on a 64-bit Windows). A build counts
// as done only when the tool prints a line "Done.".
#pragma once
#include <string>
#include <string_view>

namespace vlm::core {
class TAppConfig;
}

namespace vlm::tools {

class TOscdimgClass {
 public:
  explicit TOscdimgClass(const core::TAppConfig& config);

  std::string ToolPath;
  std::string EtfsbootPath;  // BIOS boot sector for CD
  std::string GrldrPath;     // grub4dos loader
  std::string EfisysPath;    // UEFI boot image
  std::string LastError;

  bool BuildGrubIso(std::string_view sourceFolder, std::string_view targetIso, std::string_view label);
  bool BuildBiosIso(std::string_view sourceFolder, std::string_view targetIso, std::string_view label);
  bool BuildDualIso(std::string_view sourceFolder, std::string_view biosBootFile, std::string_view label,
                    std::string_view targetIso);

  // --- command lines and the output rule (pure) ------------------------------
  std::string GrubCommand(std::string_view source, std::string_view target, std::string_view label) const;
  std::string BiosCommand(std::string_view source, std::string_view target, std::string_view label) const;
  std::string DualCommand(std::string_view source, std::string_view biosBootFile, std::string_view label,
                          std::string_view target) const;
  // True when a trimmed line of the output is exactly "Done.".
  static bool OutputSaysDone(std::string_view output);

 private:
  bool VerifyFiles();
  bool Run(const std::string& commandLine);

  const core::TAppConfig& config_;
};

}  // namespace vlm::tools
