// The one-shot logon task of the real program: "/inst" registers it,
// "/runonce:3000" reports the installer's key to the statistics service
// (the services stand-in, over HTTPS with the build's certificate), deletes
// the key and removes the task.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim_tasks.h"
#include "platform/sim/templates.h"
#include "support/run_tool.h"
#include "support/services_fixture.h"
#include "support/test_machine.h"

using namespace vlm;
using platform::RegRoot;
using platform::RegValue;
using platform::RegView;
namespace fs = std::filesystem;

namespace {

// The build's output folder; the program is copied from it and the machine's System32 is found
// beside it.
const fs::path kBinDir = fs::path(VLM_CLI_PATH).parent_path();

class RunOnceReport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("vlm-runonce-e2e");
    machine_ = sim::CreateMachine(dir_ / "pc", "win10-uefi", kBinDir.parent_path() / "machine" / "System32");
    // The variable serves the programs started by RunTool, and SetCurrent lets this process's
    // platform calls, such as KeyExists and the registry writes, use the same machine.
    setenv("VELMORIN_MACHINE", machine_->Dir().c_str(), 1);
    sim::Machine::SetCurrent(sim::Machine::Open(machine_->Dir()));
    // The program in a folder of its own, with settings that point at the
    // stand-in.
    program_ = dir_ / "prog" / "Velmorin.exe";
    fs::create_directories(program_.parent_path());
    fs::copy_file(kBinDir / "Velmorin.exe", program_);
    services_.WriteSettings(program_.parent_path());
  }
  void TearDown() override {
    // The current machine is cleared before its folder is removed.
    sim::Machine::SetCurrent(nullptr);
    unsetenv("VELMORIN_MACHINE");
    std::error_code ec;
    // When VLM_KEEP_TEST_MACHINES is set, the machine folder is kept to inspect.
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }
  test::ToolResult Start(const std::string& argument) {
    return test::RunTool({program_.string(), argument},
                         "VELMORIN_MACHINE=" + machine_->Dir().string() + " </dev/null");
  }
  bool KeyExists() {
    // Looks in the 64-bit view of HKLM\SOFTWARE\Velmorin on the simulated machine.
    return platform::Current().registry.KeyExists(RegRoot::LocalMachine, "SOFTWARE\\Velmorin", RegView::Key64);
  }

  fs::path dir_, program_;
  std::unique_ptr<sim::Machine> machine_;
  test::ServicesFixture services_;
};

TEST_F(RunOnceReport, ReportsTheInstallerKeyThenRemovesKeyAndLogonTask) {
  auto inst = Start("/inst");
  ASSERT_EQ(inst.exitCode, 0) << inst.output;
  ASSERT_TRUE(sim::FindTask(*machine_, "Velmorin")) << inst.output;

  auto& r = platform::Current().registry;
  // The installer's key: Type=3, plus one value under Soft that the report must carry.
  ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, "SOFTWARE\\Velmorin", "Type", RegValue::Dword(3), RegView::Key64));
  ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, "SOFTWARE\\Velmorin\\Soft", "Notes", RegValue::String("7 2"),
                           RegView::Key64));

  auto run = Start("/runonce:3000");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  auto events = services_.Events();
  // Two events: type 5 carries install_type taken from Type, and type 6 carries the Soft value as
  // name_value, here "Notes_7 2".
  ASSERT_EQ(events.size(), 2u) << events.dump() << run.output;
  EXPECT_EQ(events[0]["type"], "5");
  EXPECT_EQ(events[0]["install_type"], "3");
  EXPECT_EQ(events[0]["myself"], "2");
  EXPECT_EQ(events[1]["type"], "6");
  EXPECT_EQ(events[1]["sp_soft_name"], "Notes_7 2");
  // The statistics went to the HTTPS endpoint.
  bool primary = false;
  for (const auto& q : services_.Requests())
    if (q["method"] == "POST" && q["path"] == "/api/vlm/v1/setData") primary = primary || q["server"] == "primary";
  EXPECT_TRUE(primary);
  EXPECT_FALSE(KeyExists());
  EXPECT_FALSE(sim::FindTask(*machine_, "Velmorin")) << run.output;
}

TEST_F(RunOnceReport, OfflineLogonLeavesKeyAndTaskForTheNextOne) {
  auto inst = Start("/inst");
  ASSERT_EQ(inst.exitCode, 0) << inst.output;
  ASSERT_TRUE(platform::Current().registry.WriteValue(RegRoot::LocalMachine, "SOFTWARE\\Velmorin", "Mode",
                                                      RegValue::Dword(1), RegView::Key64));
  auto info = machine_->Info();
  // The machine is saved as offline before the logon run.
  info.online = false;
  machine_->SaveInfo(info);

  // Offline, the run still exits 0, but it sends no event and keeps both the key and the task, so
  // the next logon tries again.
  auto run = Start("/runonce:300");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(services_.Events().empty());
  EXPECT_TRUE(KeyExists());
  EXPECT_TRUE(sim::FindTask(*machine_, "Velmorin")) << run.output;
}

}  // namespace
