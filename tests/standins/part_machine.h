// A default machine (system disk, C:, D:, the 8 GiB USB stick E: on disk 1)
// for the tests of the disk tools, with helpers to run a tool inside it,
// read the partition assistant's log and look at the exported stick.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/templates.h"
#include "platform/winpath.h"
#include "support/proc_support.h"
#include "support/run_tool.h"
#include "support/test_machine.h"

namespace vlm::test {

constexpr uint64_t kMiB = 1ull << 20;

// The name-value lines of a partition-assistant log, read the way its
// adapter reads them: trimmed names and values split at the first colon.
struct ToolLog {
  std::vector<std::pair<std::string, std::string>> lines;
  std::string Value(const std::string& name) const {
    for (const auto& [n, v] : lines)
      if (platform::winpath::EqualsNoCase(n, name)) return v;
    return {};
  }
  std::string LastValue() const { return lines.empty() ? std::string() : lines.back().second; }
};

class PartMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("vlm-parts");
    const fs::path program = fs::path(VLM_CLI_PATH).parent_path();
    machine_ = sim::CreateMachine(dir_ / "pc", "win10-uefi", program / ".." / "machine" / "System32");
    setenv("VELMORIN_MACHINE", machine_->Dir().c_str(), 1);
    sim::Machine::SetCurrent(sim::Machine::Open(machine_->Dir()));
    platform_ = std::make_unique<sim::SimPlatform>(*machine_);
    // The partition assistant runs from the program's temporary folder, where
    // its package is unpacked; its log folder is beside it.
    auto temp = machine_->MapPath("C:\\Users\\User\\AppData\\Local\\Temp");
    ASSERT_TRUE(temp) << "no temporary folder in the machine";
    paFolder_ = *temp / "Velmorin" / "PACMDforUSB";
    fs::create_directories(paFolder_);
    fs::copy_file(program / "Data" / "Bin" / "PartAssist.exe", paFolder_ / "PartAssist.exe");
  }
  void TearDown() override {
    platform_.reset();
    sim::Machine::SetCurrent(nullptr);
    unsetenv("VELMORIN_MACHINE");
    std::error_code ec;
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }

  sim::Machine& M() { return *machine_; }
  platform::Platform& P() { return platform_->Get(); }

  // Windows paths of the tools as the product names them.
  std::string PartAssist() { return M().WindowsPathOf(paFolder_ / "PartAssist.exe"); }
  std::string DataBin(const char* name) {
    return M().WindowsPathOf(fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / name);
  }
  static std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

  RunResult Run(const std::string& commandLine, const std::string& currentDirectory = "") {
    RunResult r = RunToEnd(P().processes, commandLine, currentDirectory);
    EXPECT_TRUE(r.started) << commandLine << ": error " << r.error;
    return r;
  }
  // The partition assistant as its adapter runs it: in its own folder.
  RunResult RunPartAssist(const std::string& arguments) {
    return Run(Quoted(PartAssist()) + " " + arguments, M().WindowsPathOf(paFolder_));
  }
  // A system tool as the command interpreter starts it: the program found in
  // the system folder, the arguments passed on as written.
  RunResult RunSystemTool(const std::string& program, const std::string& arguments) {
    return Run("C:\\Windows\\System32\\" + program + " " + arguments, "C:\\Windows\\System32");
  }

  // The newest log of the partition assistant; all logs are removed after
  // reading, as the adapter does.
  ToolLog TakeLog() {
    ToolLog log;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(paFolder_ / "log", ec))
      if (e.path().extension() == ".log") files.push_back(e.path());
    if (files.empty()) return log;
    std::sort(files.begin(), files.end());
    std::ifstream in(files.back());
    std::string line;
    while (std::getline(in, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.empty()) continue;
      auto colon = line.find(':');
      auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(' '));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
      };
      if (colon == std::string::npos) log.lines.emplace_back(trim(line), "");
      else log.lines.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    for (const auto& f : files) fs::remove(f);
    return log;
  }

  // The stick's partitions as sfdisk reads them from an export of disk N.
  nlohmann::json ExportedTable(int disk, fs::path* image = nullptr) {
    fs::path file = dir_ / ("export-" + std::to_string(disk) + ".img");
    auto r = RunTool({VLM_CLI_PATH, "--machine", M().Dir().string(), "machine", "export-disk", std::to_string(disk),
                      file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    auto sf = RunTool({"sfdisk", "--json", file.string()});
    EXPECT_EQ(sf.exitCode, 0) << sf.output;
    if (image) *image = file;
    return nlohmann::json::parse(sf.output, nullptr, false);
  }

  // Host folder of the volume behind a drive letter.
  fs::path DriveRoot(char letter) {
    auto d = M().ResolveDrive(letter);
    return d && d->ready ? d->hostRoot : fs::path();
  }

  void Hold(int disk, bool held) {
    auto d = M().Disk(disk);
    ASSERT_TRUE(d);
    d->held = held;
    M().SaveDisk(*d);
  }

  fs::path dir_;
  fs::path paFolder_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::SimPlatform> platform_;
};

}  // namespace vlm::test
