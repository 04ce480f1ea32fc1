// The simulated PC of a core test program. Core code reaches the system only
// through platform::Current(), which is built once per process over the
// machine current at that moment; so all tests of the program share one
// machine (a full "win10-uefi" machine with hives and volumes), made on
// first use and removed when the program ends. Call CoreMachine() before
// anything touches platform::Current(), and do not replace the current
// machine (TestMachine) in the same program.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/templates.h"
#include "support/test_machine.h"

namespace vlm::test {

class CoreMachineHolder {
 public:
  CoreMachineHolder() : dir_(MakeTempDir("vlm-core")) {
    fs::path machineDir = dir_ / "machine";
    sim::CreateMachine(machineDir, "win10-uefi");
    setenv("VELMORIN_MACHINE", machineDir.c_str(), 1);
    unsetenv("VELMORIN_CWD");
    sim::Machine::SetCurrent(sim::Machine::Open(machineDir));
    machine_ = sim::Machine::Open(machineDir);
  }
  ~CoreMachineHolder() {
    std::error_code ec;
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }
  sim::Machine& Machine() { return *machine_; }
  // A host folder of the test program's own, outside the machine.
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
};

inline CoreMachineHolder& CoreMachine() {
  static CoreMachineHolder holder;
  platform::Current();  // built over this machine
  return holder;
}

// The host path behind a Windows path of the core machine.
inline fs::path HostPathOf(const std::string& windowsPath) {
  auto p = CoreMachine().Machine().MapPath(windowsPath);
  if (!p) throw std::runtime_error("no host path for " + windowsPath);
  return *p;
}

inline void PutHostFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadHostFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vlm::test
