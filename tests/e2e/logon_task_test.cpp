// The post-installation step of the real program: the Start-menu shortcut
// and the one-shot logon task through the system's task scheduler tool.
#include <gtest/gtest.h>

#include "platform/sim/machine.h"
#include "platform/sim/sim_tasks.h"
#include "platform/sim/templates.h"
#include "support/run_tool.h"
#include "support/test_machine.h"

using namespace vlm;
namespace fs = std::filesystem;

namespace {

// The build's output folder, found from the CLI's path; the program to test and, one level up, the
// machine's System32 folder are taken relative to it.
const fs::path kBinDir = fs::path(VLM_CLI_PATH).parent_path();

class LogonTask : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("vlm-logon");
    // Each test gets a fresh win10-uefi machine in its own temporary folder, so a task or shortcut
    // made by one test is never seen by another.
    machine_ = sim::CreateMachine(dir_ / "pc", "win10-uefi", kBinDir.parent_path() / "machine" / "System32");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  test::ToolResult Start(const std::vector<std::string>& switches) {
    std::vector<std::string> args = {(kBinDir / "Velmorin.exe").string()};
    args.insert(args.end(), switches.begin(), switches.end());
    // The program finds the simulated machine through VELMORIN_MACHINE, and its input comes from
    // /dev/null, so it cannot sit waiting for a reply.
    return test::RunTool(args, "VELMORIN_MACHINE=" + machine_->Dir().string() + " </dev/null");
  }
  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace

TEST_F(LogonTask, InstModeRegistersTheOneShotLogonTask) {
  auto r = Start({"/inst"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto task = sim::FindTask(*machine_, "Velmorin");
  ASSERT_TRUE(task) << r.output;
  // The program sees itself through Z:, the host as a network drive.
  EXPECT_EQ(task->command, "\"" + machine_->WindowsPathOf(kBinDir / "Velmorin.exe") + "\" /runonce");
  EXPECT_EQ(task->schedule, "ONLOGON");
  // The task must run once at each logon, as SYSTEM.
  EXPECT_EQ(task->runAs, "SYSTEM");
  auto link = machine_->MapPath(
      "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Velmorin超级U盘装机工具.lnk");
  ASSERT_TRUE(link);
  EXPECT_TRUE(fs::exists(*link));
}

TEST_F(LogonTask, NoStatusCreatesTheShortcutButNoTask) {
  auto r = Start({"/inst", "/nostatus"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // With /nostatus, FindTask must come back empty, while the shortcut checked below is still made.
  EXPECT_FALSE(sim::FindTask(*machine_, "Velmorin"));
  auto link = machine_->MapPath(
      "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Velmorin超级U盘装机工具.lnk");
  ASSERT_TRUE(link);
  EXPECT_TRUE(fs::exists(*link));
}
