// A fresh win10-uefi PC for each disk test (system disk 0 with C: and D:,
// the USB stick E: as disk 1), with the machine's real system tools, made
// current for the process.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/machine_admin.h"
#include "platform/sim/partition_table.h"
#include "platform/sim/templates.h"
#include "support/test_machine.h"

namespace vlm::test {

constexpr uint64_t kDiskMiB = 1ull << 20;
constexpr uint64_t kDiskGiB = 1ull << 30;

class DiskMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("vlm-disks");
    const fs::path tools = fs::path(VLM_CLI_PATH).parent_path() / ".." / "machine" / "System32";
    sim::CreateMachine(dir_ / "pc", "win10-uefi", tools);
    setenv("VELMORIN_MACHINE", (dir_ / "pc").c_str(), 1);
    sim::Machine::SetCurrent(sim::Machine::Open(dir_ / "pc"));
    machine_ = sim::Machine::Open(dir_ / "pc");
  }
  void TearDown() override {
    machine_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  sim::Machine& M() { return *machine_; }

  // Changes what a disk reports about itself (disk.json).
  template <class F>
  void ChangeDisk(int disk, F change) {
    auto d = M().Disk(disk);
    ASSERT_TRUE(d);
    change(*d);
    M().SaveDisk(*d);
  }

  struct Part {
    uint8_t type = 0x0C;
    uint64_t lengthMiB = 0;
    std::string fileSystem;  // empty: no volume
    std::string label;
    bool active = false;
  };

  // A USB stick (or another kind) with an MBR table of the given partitions,
  // laid out from 1 MiB on; volumes get no drive letter.
  int AddMbrDisk(uint64_t sizeMiB, const std::vector<Part>& parts, const std::string& kind = "usb") {
    sim::NewDisk nd;
    nd.size = sizeMiB * kDiskMiB;
    nd.kind = kind;
    const int n = sim::AddDisk(M(), nd);
    sim::PartitionTable t;
    t.style = sim::PartitionTable::Style::Mbr;
    uint64_t at = kDiskMiB;
    int number = 1;
    for (const auto& p : parts) {
      sim::PartitionEntry e;
      e.number = number++;
      e.offset = at;
      e.length = p.lengthMiB * kDiskMiB;
      e.mbrType = p.type;
      e.active = p.active;
      t.entries.push_back(e);
      at += p.lengthMiB * kDiskMiB;
    }
    auto written = sim::WritePartitionTable(M().DiskImage(n), t);
    for (size_t i = 0; i < parts.size(); ++i)
      if (!parts[i].fileSystem.empty())
        M().CreateVolume(n, written.entries[i].offset, written.entries[i].length, parts[i].fileSystem, parts[i].label);
    return n;
  }

  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace vlm::test
