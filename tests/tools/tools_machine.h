// A full machine for the adapter tests: made from a template with the built
// system tools, current for this process and its children, with the
// program's configuration at C:\Velmorin and a way to install a stand-in
// into its Data\Bin with its digest recorded. MachineBootDisks answers the
// adapters' disk questions from the machine's real partition tables.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/app_config.h"
#include "platform/platform.h"
#include "platform/sim/disk_layout.h"
#include "platform/sim/machine.h"
#include "platform/sim/templates.h"
#include "platform/volumes.h"
#include "platform/winpath.h"
#include "support/test_machine.h"
#include "tools/bcdedit_class.h"

namespace vlm::test {

// The disks as the inventory and the partition map see them: every present
// disk, the partitions that carry a volume device, their letters and boot
// flags. The boot facts the adapter records are kept here.
class MachineBootDisks : public tools::IBootDisks {
 public:
  explicit MachineBootDisks(const sim::Machine& machine) : machine_(machine) {}

  std::map<int32_t, uint32_t> Marked;  // disk -> boot style recorded last

  std::vector<int32_t> ListedDisks() override {
    std::vector<int32_t> numbers;
    for (const auto& d : machine_.Disks())
      if (d.present) numbers.push_back(d.number);
    return numbers;
  }

  std::vector<tools::TBootPartitionFacts> DiskPartitions(int32_t disk) override {
    std::vector<tools::TBootPartitionFacts> out;
    auto info = machine_.Disk(disk);
    if (!info) return out;
    const auto style = sim::DiskTable(machine_, *info).style;
    const auto letters = machine_.Letters();
    for (const auto& v : sim::VolumeDevices(machine_)) {
      if (v.disk != disk) continue;
      tools::TBootPartitionFacts f;
      f.DeviceName = "\\Device\\HarddiskVolume" + std::to_string(v.number);
      f.PartitionStyle = style == sim::PartitionTable::Style::Gpt ? tools::kPartitionStyleGpt
                         : style == sim::PartitionTable::Style::Mbr ? tools::kPartitionStyleMbr
                                                                   : tools::kPartitionStyleRaw;
      f.BootFlag = f.PartitionStyle == tools::kPartitionStyleGpt
                       ? platform::winpath::EqualsNoCase(v.partition.typeGuid, sim::kEfiSystemType)
                       : v.partition.active;
      auto volume = machine_.VolumeAt(disk, v.partition.offset);
      for (const auto& [letter, target] : letters)
        if (volume && target.kind == sim::LetterTarget::Kind::Volume && target.volumeId == volume->id)
          f.Letter = std::string(1, letter) + ":";
      if (f.Letter.empty() && temporary_ && temporaryDevice_ == f.DeviceName) f.Letter = temporaryLetter_;
      out.push_back(f);
    }
    return out;
  }

  void MarkBootManagerDisk(int32_t disk, uint32_t bootStyle) override { Marked[disk] = bootStyle; }

  // The first boot-flagged partition of a fixed disk, disks that hold the
  // boot manager first.
  bool FindSystemBootPartition(tools::TBootPartitionFacts& partition) override {
    for (bool marked : {true, false})
      for (int32_t disk : ListedDisks()) {
        auto info = machine_.Disk(disk);
        if (!info || info->kind != "fixed" || (marked && !Marked.count(disk))) continue;
        for (const auto& p : DiskPartitions(disk))
          if (p.BootFlag) {
            partition = p;
            bootDevice_ = p.DeviceName;
            return true;
          }
      }
    return false;
  }

  bool AccessSystemBootPartition(bool mount, std::string& letter) override {
    auto& volumes = platform::Current().volumes;
    if (!mount) {
      if (temporary_ && !volumes.DefineDosDevice(platform::kDddRemoveDefinition, temporaryLetter_, "")) return false;
      temporary_ = false;
      return true;
    }
    tools::TBootPartitionFacts p;
    if (!FindSystemBootPartition(p)) return false;
    if (!p.Letter.empty()) {
      letter = p.Letter;
      return true;
    }
    for (char c = 'S'; c <= 'Z'; ++c) {
      std::string drive = std::string(1, c) + ":";
      if (volumes.GetDriveType(drive + "\\") != platform::kDriveNoRootDir) continue;
      if (!volumes.DefineDosDevice(platform::kDddRawTargetPath, drive, p.DeviceName)) return false;
      temporary_ = true;
      temporaryLetter_ = drive;
      temporaryDevice_ = p.DeviceName;
      letter = drive;
      return true;
    }
    return false;
  }

  bool HasTemporaryLetter() const { return temporary_; }

 private:
  const sim::Machine& machine_;
  std::string bootDevice_;
  bool temporary_ = false;
  std::string temporaryLetter_;
  std::string temporaryDevice_;
};

class ToolsMachine : public ::testing::Test {
 protected:
  // The template of the machine; tests of other machines override it.
  virtual std::string Template() const { return "win10-uefi"; }

  void SetUp() override {
    dir_ = MakeTempDir("vlm-tools");
    program_ = fs::path(VLM_CLI_PATH).parent_path();
    machine_ = sim::CreateMachine(dir_ / "pc", Template(), program_ / ".." / "machine" / "System32");
    setenv("VELMORIN_MACHINE", machine_->Dir().c_str(), 1);
    sim::Machine::SetCurrent(sim::Machine::Open(machine_->Dir()));
    // The program lives on the system drive (X: in Windows PE).
    const std::string programDir = machine_->Info().systemDrive + "\\Velmorin";
    fs::create_directories(Host(programDir + "\\Data\\Bin"));
    config_ = std::make_unique<core::TAppConfig>(programDir + "\\Velmorin.exe", std::vector<std::string>{});
  }
  void TearDown() override {
    config_.reset();
    sim::Machine::SetCurrent(nullptr);
    unsetenv("VELMORIN_MACHINE");
    std::error_code ec;
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }

  fs::path Host(const std::string& windowsPath) {
    auto host = machine_->MapPath(windowsPath);
    EXPECT_TRUE(host) << windowsPath;
    return host ? *host : fs::path();
  }
  void WriteFile(const std::string& windowsPath, const std::string& data) {
    fs::path p = Host(windowsPath);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  }
  std::string ReadFile(const std::string& windowsPath) {
    std::ifstream in(Host(windowsPath), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  bool Exists(const std::string& windowsPath) {
    std::error_code ec;
    return fs::exists(Host(windowsPath), ec);
  }

  // Copies the built stand-in into the program's Data\Bin and lists its digest.
  std::string InstallTool(const std::string& name) {
    const std::string target = config_->BinDir + name;
    fs::copy_file(program_ / "Data" / "Bin" / name, Host(target), fs::copy_options::overwrite_existing);
    config_->RecordFileDigest(target);
    return target;
  }

  fs::path dir_;
  fs::path program_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<core::TAppConfig> config_;
};

}  // namespace vlm::test
