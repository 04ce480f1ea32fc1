// The simulated PC the core tests of this program share. platform::Current()
// is built once per process over the machine current at its first use, so
// every test that goes through it sees this one machine: a win10-uefi PC
// (C:, D: on the system disk, the USB stick E:) with a second fixed disk F:
// of 4 GiB and the test helper program at C:\Tools\helper.exe.
// Tests that change the machine put it back as they found it.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/partition_table.h"
#include "platform/sim/templates.h"
#include "support/test_machine.h"

namespace vlm::test {

class CoreMachine {
 public:
  static CoreMachine& Get() {
    static CoreMachine machine;
    return machine;
  }

  const fs::path& Dir() const { return dir_; }
  sim::Machine& Machine() { return *machine_; }

  // Host path of a Windows path of the machine (existing or not).
  fs::path Host(const std::string& windowsPath) const {
    auto host = machine_->MapPath(windowsPath);
    if (!host) throw std::runtime_error(windowsPath + ": not a path of the test machine");
    return *host;
  }

  // Changes the machine's description for the life of the returned guard.
  class InfoChange {
   public:
    explicit InfoChange(sim::Machine& m) : machine_(m), saved_(m.Info()) {}
    ~InfoChange() { machine_.SaveInfo(saved_); }
    InfoChange(const InfoChange&) = delete;
    InfoChange& operator=(const InfoChange&) = delete;
    template <class F>
    void Apply(F change) {
      auto info = machine_.Info();
      change(info);
      machine_.SaveInfo(info);
    }

   private:
    sim::Machine& machine_;
    sim::MachineInfo saved_;
  };

  static constexpr const char* kHelper = "C:\\Tools\\helper.exe";

 private:
  CoreMachine() : dir_(MakeTempDir("vlm-core")) {
    fs::remove(dir_);
    machine_ = sim::CreateMachine(dir_, "win10-uefi");
    AddFixedDisk('F', 4ull << 30);
    setenv("VELMORIN_MACHINE", dir_.c_str(), 1);
    sim::Machine::SetCurrent(sim::Machine::Open(dir_));

    fs::path helper = Host(kHelper);
    fs::create_directories(helper.parent_path());
    fs::copy_file(VLM_TEST_HELPER_PATH, helper, fs::copy_options::overwrite_existing);

    // A marker only this machine has proves that platform::Current() was
    // not bound to another machine before.
    const std::string marker = "C:\\Tools\\" + dir_.filename().string() + ".marker";
    std::ofstream(Host(marker)) << "core tests\n";
    if (platform::Current().files.GetFileAttributes(marker) == 0xFFFFFFFFu)
      throw std::runtime_error("platform::Current() serves another machine than the core tests' machine");
  }

  ~CoreMachine() {
    std::error_code ec;
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }

  void AddFixedDisk(char letter, uint64_t size) {
    sim::DiskInfo disk;
    disk.kind = "fixed";
    disk.product = "SATA HDD";
    disk.serial = "CORETESTS0001";
    disk.size = size;
    int number = machine_->AddDisk(disk);
    sim::PartitionTable table;
    table.style = sim::PartitionTable::Style::Mbr;
    sim::PartitionEntry entry;
    entry.mbrType = 0x07;
    table.entries.push_back(entry);
    auto written = sim::WritePartitionTable(machine_->DiskImage(number), table);
    auto volume = machine_->CreateVolume(number, written.entries.at(0).offset, written.entries.at(0).length,
                                         "NTFS", "Spare");
    auto letters = machine_->Letters();
    sim::LetterTarget target;
    target.kind = sim::LetterTarget::Kind::Volume;
    target.volumeId = volume.id;
    letters[letter] = target;
    machine_->SaveLetters(letters);
  }

  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace vlm::test
