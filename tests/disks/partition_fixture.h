// A default machine (GPT system disk 0 with EFI system partition, reserved
// partition, C: and D:; the USB stick E: on disk 1) with the real system
// tools, current for the test and its children, plus helpers to add disks
// with hand-made partition tables and volumes.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/sim/disk_layout.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_admin.h"
#include "platform/sim/partition_table.h"
#include "platform/sim/templates.h"
#include "support/test_machine.h"

namespace vlm::test {

constexpr uint64_t kMiB = 1ull << 20;

class PartitionMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("vlm-partmap");
    fs::path tools = fs::path(VLM_CLI_PATH).parent_path() / ".." / "machine" / "System32";
    machine_ = sim::CreateMachine(dir_ / "pc", "win10-uefi", tools);
    setenv("VELMORIN_MACHINE", machine_->Dir().c_str(), 1);
    sim::Machine::SetCurrent(sim::Machine::Open(machine_->Dir()));
  }
  void TearDown() override {
    sim::Machine::SetCurrent(nullptr);
    unsetenv("VELMORIN_MACHINE");
    machine_.reset();
    std::error_code ec;
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }

  sim::Machine& M() { return *machine_; }

  // A fixed disk of `size` bytes with the given table written into it.
  int AddDiskWithTable(uint64_t size, const sim::PartitionTable& table, const std::string& kind = "fixed") {
    sim::NewDisk d;
    d.size = size;
    d.kind = kind;
    int n = sim::AddDisk(M(), d);
    sim::WritePartitionTable(M().DiskImage(n), table);
    return n;
  }

  static sim::PartitionEntry Mbr(int number, uint64_t offset, uint64_t length, uint8_t type, bool active = false) {
    sim::PartitionEntry e;
    e.number = number;
    e.offset = offset;
    e.length = length;
    e.mbrType = type;
    e.active = active;
    e.extendedContainer = type == 0x05 || type == 0x0F;
    return e;
  }

  static sim::PartitionEntry Gpt(int number, uint64_t offset, uint64_t length, const char* type) {
    sim::PartitionEntry e;
    e.number = number;
    e.offset = offset;
    e.length = length;
    e.typeGuid = type;
    return e;
  }

  // Every drive letter and what it names, as one comparable text.
  std::string LetterState() {
    std::string s;
    for (const auto& [letter, t] : M().Letters())
      s += std::string(1, letter) + "=" + std::to_string(static_cast<int>(t.kind)) + ":" + t.volumeId + ":" +
           std::to_string(t.disk) + ":" + std::to_string(t.partition) + ":" + (t.defined ? "defined" : "") + ";";
    std::error_code ec;
    if (fs::exists(M().Dir() / "dosdevices.json", ec)) s += "hidden definitions left";
    return s;
  }

  void WriteHostFile(const fs::path& file, size_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
  }

  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace vlm::test
