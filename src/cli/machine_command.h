// `velmorin-cli machine ...`: create, inspect and change the simulated PC.
#pragma once
#include <CLI/CLI.hpp>

#include <string>

namespace vlm::cli {

class MachineCommand {
 public:
  explicit MachineCommand(CLI::App& app);
  bool Parsed() const { return command_->parsed(); }
  int Run();

 private:
  int Init();
  int Show();
  int AddDisk();
  int Run(const std::string& commandLine);
  int ExportDisk();

  CLI::App* command_;
  CLI::App* init_;
  CLI::App* show_;
  CLI::App* addDisk_;
  CLI::App* plug_;
  CLI::App* unplug_;
  CLI::App* hold_;
  CLI::App* release_;
  CLI::App* export_;
  CLI::App* run_;
  CLI::App* templates_;
  CLI::App* updateTools_;

  std::string template_ = "win10-uefi";
  std::string dir_;
  bool json_ = false;
  std::string size_;
  std::string kind_ = "usb";
  std::string fileSystem_;
  std::string label_;
  int disk_ = -1;
  std::string file_;
  std::string commandLine_;
  std::string workingDir_;
  unsigned timeoutMs_ = 600000;
};

}  // namespace vlm::cli
