// velmorin-cli: the product's work without windows, for technicians,
// scripts and the end-to-end tests.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/digest_command.h"
#include "cli/disks_command.h"
#include "cli/machine_command.h"
#include "cli/update_command.h"
#include "platform/sim/machine.h"

int main(int argc, char** argv) {
  CLI::App app{"Velmorin command line"};
  app.require_subcommand(1);
  std::string machineDir;
  app.add_option("--machine", machineDir, "folder of the simulated PC (default: VELMORIN_MACHINE or the user's data folder)");
  vlm::cli::MachineCommand machine(app);
  vlm::cli::DigestCommand digest(app);
  vlm::cli::VerifyCommand verify(app);
  vlm::cli::DisksCommand disks(app);
  vlm::cli::UpdateCommand update(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (!machineDir.empty()) setenv("VELMORIN_MACHINE", machineDir.c_str(), 1);
  try {
    if (machine.Parsed()) return machine.Run();
    if (digest.Parsed()) return digest.Run();
    if (verify.Parsed()) return verify.Run();
    if (disks.Parsed()) return disks.Run();
    if (update.Parsed()) return update.Run();
  } catch (const vlm::sim::MachineError& e) {
    std::fprintf(stderr, "velmorin-cli: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmorin-cli: %s\n", e.what());
    return 1;
  }
  return 0;
}
