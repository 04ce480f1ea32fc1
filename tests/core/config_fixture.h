// A fixture over the core tests' shared machine for the configuration and
// start-up tests: host paths of the machine's Windows paths, and clean-up
// of everything a test leaves (its folders, the installation folder on the
// data drive, shortcuts, the uninstall entry, the built-in tables).
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/program_data.h"
#include "core/sys_files.h"
#include "platform/platform.h"
#include "platform/winpath.h"
#include "sys_test_machine.h"

namespace vlm::test {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = &CoreMachine::Get();
    dataDrive_ = core::ChooseDataDrive();
    ASSERT_FALSE(dataDrive_.empty());
    CleanUp();
  }
  void TearDown() override { CleanUp(); }

  fs::path Host(const std::string& windowsPath) const { return machine_->Host(windowsPath); }
  void Write(const std::string& windowsPath, const std::string& data) {
    fs::path p = Host(windowsPath);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    Track(windowsPath);
  }
  std::string Read(const std::string& windowsPath) const {
    std::ifstream in(Host(windowsPath), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& windowsPath) const { return fs::exists(Host(windowsPath)); }
  // Removed again at the end of the test (the top folder of a path).
  void Track(const std::string& windowsPath) {
    auto parts = platform::winpath::Components(windowsPath);
    if (!parts.empty()) tracked_.push_back(platform::winpath::DriveRoot(windowsPath) + parts[0]);
  }
  std::string DataDrive() const { return dataDrive_; }  // "D:\" or so

  std::string ProgramsLink() const {
    return core::GetSpecialFolder(platform::kCsidlCommonPrograms) + "\\Velmorin超级U盘装机工具.lnk";
  }
  std::string DesktopLink() const {
    return core::GetSpecialFolder(platform::kCsidlCommonDesktopDirectory) + "\\Velmorin超级U盘装机工具.lnk";
  }

 private:
  void CleanUp() {
    std::error_code ec;
    for (const auto& t : tracked_) fs::remove_all(Host(t), ec);
    for (const auto& root : {std::string("C:\\"), dataDrive_}) fs::remove_all(Host(root + "Velmorin"), ec);
    fs::remove(Host(ProgramsLink()), ec);
    fs::remove(Host(DesktopLink()), ec);
    platform::Current().registry.DeleteKey(platform::RegRoot::LocalMachine,
                                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmorin");
    core::RegisterBuiltInDigests({});
    core::RegisterProgramResources({});
  }

  CoreMachine* machine_ = nullptr;
  std::string dataDrive_;
  std::vector<std::string> tracked_;
};

}  // namespace vlm::test
