// The default machine (system disk, C:, D:, the 8 GiB USB stick E: on disk
// 1) with the built program folder seen through Z:, and the program's
// configuration on it, for the tests that drive the tool adapters against
// the real stand-ins.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/templates.h"
#include "support/run_tool.h"
#include "support/test_machine.h"
#include "tools/partassist_class.h"

namespace vlm::test {

constexpr uint64_t kMiB = 1ull << 20;
constexpr int kStick = 1;

inline fs::path BuiltProgramFolder() { return fs::path(VLM_CLI_PATH).parent_path(); }

// The whole-archive extraction the partition assistant's package needs: the
// host's 7zz with the password on its standard input, into the machine
// folder behind the Windows target.
inline bool ExtractWithHost7zz(std::string_view archive, const std::vector<std::string>& entries,
                               std::string_view target, std::string_view password) {
  auto& machine = sim::Machine::Current();
  auto from = machine.MapPath(archive);
  auto to = machine.MapPath(target);
  if (!from || !to || !entries.empty()) return false;
  fs::create_directories(*to);
  std::string cmd = "7zz x -y -bso0 -bsp0 " + ShellQuote("-o" + to->string()) + " " + ShellQuote(from->string()) +
                    " >/dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "w");
  if (!p) return false;
  std::string input = std::string(password) + "\n";
  fwrite(input.data(), 1, input.size(), p);
  int status = pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class AdapterMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("vlm-adapters");
    machine_ = sim::CreateMachine(dir_ / "pc", "win10-uefi", BuiltProgramFolder() / ".." / "machine" / "System32");
    setenv("VELMORIN_MACHINE", machine_->Dir().c_str(), 1);
    sim::Machine::SetCurrent(sim::Machine::Open(machine_->Dir()));
    config_ = MakeConfig(BuiltProgramFolder());
  }
  void TearDown() override {
    config_.reset();
    sim::Machine::SetCurrent(nullptr);
    unsetenv("VELMORIN_MACHINE");
    std::error_code ec;
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }

  sim::Machine& M() { return *machine_; }
  core::TAppConfig& Config() { return *config_; }

  // The configuration of a program whose folder is the host folder `program`.
  std::unique_ptr<core::TAppConfig> MakeConfig(const fs::path& program) {
    std::string exe = M().WindowsPathOf(fs::absolute(program) / "Velmorin.exe");
    return std::make_unique<core::TAppConfig>(exe, std::vector<std::string>{});
  }

  // A program folder of this test holding copies of built tools, with a
  // digest list in which `tampered` tools carry a wrong digest.
  fs::path ProgramWithTools(const std::vector<std::string>& tools, const std::vector<std::string>& tampered) {
    fs::path program = dir_ / "program";
    fs::create_directories(program / "Data" / "Bin");
    std::ofstream hash(program / "Data" / "Hash");
    bool first = true;
    for (const auto& t : tools) {
      fs::copy_file(BuiltProgramFolder() / "Data" / "Bin" / t, program / "Data" / "Bin" / t,
                    fs::copy_options::overwrite_existing);
      bool bad = std::find(tampered.begin(), tampered.end(), t) != tampered.end();
      std::string digest = bad ? std::string(32, '0') : core::FileDigest(M().WindowsPathOf(program / "Data" / "Bin" / t));
      hash << (first ? "" : "\n") << "Data\\Bin\\" << t << "=" << digest;
      first = false;
    }
    return program;
  }

  // The stick's disk image and its partition table as sfdisk reads an export.
  nlohmann::json ExportedTable(fs::path* image = nullptr) {
    fs::path file = dir_ / "stick.img";
    std::error_code ec;
    fs::remove(file, ec);
    auto r = RunTool({VLM_CLI_PATH, "--machine", M().Dir().string(), "machine", "export-disk",
                      std::to_string(kStick), file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    auto sf = RunTool({"sfdisk", "--json", file.string()});
    EXPECT_EQ(sf.exitCode, 0) << sf.output;
    if (image) *image = file;
    return nlohmann::json::parse(sf.output, nullptr, false);
  }

  // Files of a FAT volume inside an image, one name per line (mdir -b).
  std::string VolumeListing(const fs::path& image, uint64_t offsetBytes, const std::string& folder = "::") {
    auto r = RunTool({"mdir", "-b", "-/", "-i", image.string() + "@@" + std::to_string(offsetBytes), folder},
                     "MTOOLS_SKIP_CHECK=1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }

  // A file written through the machine's host folder behind a Windows path.
  void WriteWindowsFile(const std::string& windowsPath, const std::string& content) {
    auto host = M().MapPath(windowsPath);
    ASSERT_TRUE(host) << windowsPath;
    fs::create_directories(host->parent_path());
    std::ofstream(*host, std::ios::binary) << content;
  }

  // The Windows path of a new host file of this test.
  std::string HostFile(const std::string& name, const std::string& content) {
    fs::path f = dir_ / "files" / name;
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << content;
    return M().WindowsPathOf(f);
  }

  // The Windows path of the fbinst stand-in the adapter also runs.
  std::string FbinstTool() { return M().WindowsPathOf(BuiltProgramFolder() / "Data" / "Bin" / "fbinst.exe"); }

  // fbinst's own answer about the stick, run the way a technician would.
  std::string FbinstInfo() {
    auto r = RunTool({VLM_CLI_PATH, "--machine", M().Dir().string(), "machine", "run",
                      "\"" + FbinstTool() + "\" (hd1) info"});
    return r.output;
  }

  void Hold(int disk, bool held) {
    auto d = M().Disk(disk);
    ASSERT_TRUE(d);
    d->held = held;
    M().SaveDisk(*d);
  }

  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<core::TAppConfig> config_;
};

}  // namespace vlm::test
