// `velmorin-cli update`: the component check and download of the program
// installed on the machine, against the update endpoints of its settings.
#pragma once
#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace vlm::cli {

class UpdateCommand {
 public:
  explicit UpdateCommand(CLI::App& app);
  bool Parsed() const { return command_->parsed(); }
  int Run();

 private:
  CLI::App* command_;
  unsigned mask_ = 255;
  unsigned mode_ = 0;
  bool checkOnly_ = false;
  std::string dir_;
  unsigned timeout_ = 600;
};

}  // namespace vlm::cli
