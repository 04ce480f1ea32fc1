// `velmorin-cli digest FILE` and `velmorin-cli verify [--clean]`: the
// technician's view of the component digests.
#pragma once
#include <CLI/CLI.hpp>

#include <string>

namespace vlm::cli {

class DigestCommand {
 public:
  explicit DigestCommand(CLI::App& app);
  bool Parsed() const { return command_->parsed(); }
  int Run();

 private:
  CLI::App* command_;
  std::string file_;
};

class VerifyCommand {
 public:
  explicit VerifyCommand(CLI::App& app);
  bool Parsed() const { return command_->parsed(); }
  int Run();

 private:
  CLI::App* command_;
  bool clean_ = false;
};

}  // namespace vlm::cli
