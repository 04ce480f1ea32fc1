// `velmorin-cli disks [--json]`: the machine's disks as the boot-drive page
// lists them: the USB drive candidates, then the hard disks with their
// lettered partitions.
#pragma once
#include <CLI/CLI.hpp>

namespace vlm::cli {

class DisksCommand {
 public:
  explicit DisksCommand(CLI::App& app);
  bool Parsed() const { return command_->parsed(); }
  int Run();

 private:
  CLI::App* command_;
  bool json_ = false;
};

}  // namespace vlm::cli
