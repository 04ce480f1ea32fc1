// A throw-away simulated PC for one test: a temporary machine folder with the
// default description. Drives can be host folders (quick, for file, registry
// and process tests) or real partitions on disk images.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "platform/sim/machine.h"

namespace vlm::test {

namespace fs = std::filesystem;

inline fs::path MakeTempDir(const std::string& prefix) {
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    fs::path p = base / (prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    if (fs::create_directory(p)) return p;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

class TestMachine {
 public:
  // A bare machine: machine.json with the defaults and a C: drive that is a
  // host folder (fixed type), with the Windows folder skeleton. It becomes
  // the current machine of the process and of the children it starts.
  TestMachine() : dir_(MakeTempDir("vlm-machine")) {
    auto info = sim::MachineInfo{};
    info.environment["COMSPEC"] = "C:\\Windows\\System32\\cmd.exe";
    info.environment["TEMP"] = "C:\\Users\\User\\AppData\\Local\\Temp";
    info.environment["TMP"] = "C:\\Users\\User\\AppData\\Local\\Temp";
    info.environment["SystemRoot"] = "C:\\Windows";
    info.environment["windir"] = "C:\\Windows";
    info.environment["USERPROFILE"] = "C:\\Users\\User";
    WriteInfo(info);
    AddHostDrive('C', "c", 3);
    for (const char* d : {"Windows/System32/config", "Users/User/AppData/Local/Temp", "Users/Public", "ProgramData"})
      fs::create_directories(dir_ / "c" / d);
    machine_ = sim::Machine::Open(dir_);
    setenv("VELMORIN_MACHINE", dir_.c_str(), 1);
    sim::Machine::SetCurrent(sim::Machine::Open(dir_));
  }
  ~TestMachine() {
    sim::Machine::SetCurrent(nullptr);
    unsetenv("VELMORIN_MACHINE");
    std::error_code ec;
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const fs::path& Dir() const { return dir_; }
  sim::Machine& Get() { return *machine_; }

  // Maps `letter` to the host folder Dir()/sub with the given drive type.
  void AddHostDrive(char letter, const std::string& sub, uint32_t driveType) {
    fs::create_directories(dir_ / sub);
    auto m = sim::Machine::Open(dir_);
    auto letters = m->Letters();
    sim::LetterTarget t;
    t.kind = sim::LetterTarget::Kind::Host;
    t.hostPath = (dir_ / sub).string();
    t.driveType = driveType;
    letters[letter] = t;
    m->SaveLetters(letters);
  }

 private:
  void WriteInfo(const sim::MachineInfo& info) {
    // Machine::Open needs machine.json, so the first one is written by hand.
    fs::create_directories(dir_);
    std::unique_ptr<sim::Machine> m;
    sim::WriteFileAtomically(dir_ / "machine.json", "{}\n");
    m = sim::Machine::Open(dir_);
    m->SaveInfo(info);
  }

  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace vlm::test
