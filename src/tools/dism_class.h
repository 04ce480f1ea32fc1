// TDismClass: the image servicing tool (the system's Dism.exe, or the
// program's own copy when that is verified and newer), probed once for
// whether it runs and whether it can export the installed drivers.
#pragma once
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"

namespace vlm::tools {

class TDismClass {
 public:
  // `cancel` (may be null) stops a running tool when it becomes true.
  TDismClass(core::TAppConfig& config, const std::atomic<bool>* cancel = nullptr);

  std::string LastError;

  // The tool's path, chosen on first use.
  const std::string& DismPath();
  bool UsesOwnCopy();

  // Runs the tool with "/English" and the trimmed arguments; all output is
  // appended to `output`, `latest` (when given) holds the latest chunk. True
  // when the tool ended by itself and its exit status could be read.
  bool Run(std::string_view arguments, std::string& output, std::vector<std::string>* latest = nullptr);
  uint32_t LastExitCode() const { return exitCode_; }

  // True when the tool is usable (cached until Reprobe).
  bool Probe();
  bool Reprobe();
  bool SupportsDriverExport() { return Probe() && exportSupported_; }

  // Exports the installed third-party drivers into `targetFolder`.
  bool ExportDrivers(std::string_view targetFolder, std::string& output);

 private:
  void Choose();

  core::TAppConfig& config_;
  const std::atomic<bool>* cancel_;
  std::string path_;
  bool ownCopy_ = false;
  bool chosen_ = false;
  bool probed_ = false;
  bool usable_ = false;
  bool exportSupported_ = false;
  uint32_t exitCode_ = 0;
};

}  // namespace vlm::tools
