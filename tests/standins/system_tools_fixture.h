// A full machine (win10-uefi) with the built system tools installed in its
// System32, and a way to run a command line in it as the product does: a
// child process with its output captured.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/processes.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/templates.h"
#include "support/test_machine.h"

namespace vlm::test {

struct Ran {
  uint32_t code = 0;
  std::string output;
};

class SystemToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("vlm-systools");
    fs::path tools = fs::path(VLM_CLI_PATH).parent_path() / ".." / "machine" / "System32";
    machine_ = sim::CreateMachine(dir_ / "m", "win10-uefi", tools);
    processes_ = sim::CreateProcesses(*machine_);
  }
  void TearDown() override {
    processes_.reset();
    machine_.reset();
    std::error_code ec;
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }

  Ran Run(const std::string& commandLine, const std::string& directory = "C:\\") {
    platform::ProcessStartInfo start;
    start.commandLine = commandLine;
    start.currentDirectory = directory;
    start.captureLimit = 1u << 20;
    start.showMode = platform::kSwHide;
    auto process = processes_->CreateProcess(start);
    EXPECT_TRUE(process) << commandLine << ": error " << platform::LastError();
    if (!process) return {0xFFFFFFFFu, ""};
    process->Wait(platform::kInfinite);
    return {process->ExitCode(), process->ReadCapturedOutput()};
  }

  // Host path of a Windows path of the machine.
  fs::path Host(const std::string& windowsPath) {
    auto host = machine_->MapPath(windowsPath);
    EXPECT_TRUE(host) << windowsPath;
    return host ? *host : fs::path();
  }

  void WriteFile(const std::string& windowsPath, const std::string& content) {
    fs::path host = Host(windowsPath);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << content;
  }

  std::string ReadFile(const std::string& windowsPath) {
    std::ifstream in(Host(windowsPath), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool Exists(const std::string& windowsPath) {
    auto host = machine_->MapPath(windowsPath);
    std::error_code ec;
    return host && fs::exists(*host, ec);
  }

  // The test helper program, copied into the machine under `windowsPath`.
  void InstallHelper(const std::string& windowsPath) {
    fs::path host = Host(windowsPath);
    fs::create_directories(host.parent_path());
    fs::copy_file(VLM_TEST_HELPER_PATH, host, fs::copy_options::overwrite_existing);
  }

  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<platform::IProcesses> processes_;
};

}  // namespace vlm::test
