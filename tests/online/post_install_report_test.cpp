// The post-installation report on a full machine: the installer's key in
// the 64-bit registry view, the logon task in the machine's task list, the
// events at the services stand-in.
#include "online/post_install_report.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/app_config.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim_tasks.h"
#include "platform/sim/templates.h"
#include "support/services_fixture.h"
#include "support/test_machine.h"

using namespace vlm;
using platform::RegRoot;
using platform::RegValue;
using platform::RegView;
namespace fs = std::filesystem;

namespace {

// The machine template's System32 folder is taken from the "machine" folder beside the folder that
// holds the command-line binary.
const fs::path kBinDir = fs::path(VLM_CLI_PATH).parent_path();

class PostInstallReport : public ::testing::Test {
 protected:
  // The order matters. The machine is created first, then its folder is exported through
  // VELMORIN_MACHINE and made current, so platform::Current() acts on it before the settings are
  // written under C:\Velmorin.
  void SetUp() override {
    dir_ = test::MakeTempDir("vlm-runonce");
    machine_ = sim::CreateMachine(dir_ / "pc", "win10-uefi", kBinDir.parent_path() / "machine" / "System32");
    setenv("VELMORIN_MACHINE", machine_->Dir().c_str(), 1);
    sim::Machine::SetCurrent(sim::Machine::Open(machine_->Dir()));
    fs::path programDir = *machine_->MapPath("C:\\Velmorin");
    services_.WriteSettings(programDir);
    setenv("VELMORIN_CMDLINE", "\"C:\\Velmorin\\Velmorin.exe\" /runonce", 1);

    // The logon task carries the same /runonce command line as VELMORIN_CMDLINE. The report is
    // expected to find and delete it.
    sim::ScheduledTask task;
    task.name = "Velmorin";
    task.command = "\"C:\\Velmorin\\Velmorin.exe\" /runonce";
    task.runAs = "SYSTEM";
    task.schedule = "ONLOGON";
    task.runLevel = "LIMITED";
    sim::WriteTasks(*machine_, {task});
  }
  void TearDown() override {
    // Undoes SetUp in reverse order. The machine folder is kept when VLM_KEEP_TEST_MACHINES is
    // set.
    unsetenv("VELMORIN_CMDLINE");
    sim::Machine::SetCurrent(nullptr);
    unsetenv("VELMORIN_MACHINE");
    std::error_code ec;
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }

  void WriteInstallerKey() {
    auto& r = platform::Current().registry;
    const std::string key = "SOFTWARE\\Velmorin";
    // Every value goes to the 64-bit view. The strings hold dashes, spaces and '&', and the tests
    // expect the first event to drop them, e.g. "SN-77 x" becomes "SN77x".
    ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, key, "InstallID", RegValue::Dword(4711), RegView::Key64));
    ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, key, "Mode", RegValue::Dword(2), RegView::Key64));
    ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, key, "Version", RegValue::String("3.1.0.5"), RegView::Key64));
    ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, key, "Channel", RegValue::String("ab-12"), RegView::Key64));
    ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, key, "Serial", RegValue::String("SN-77 x"), RegView::Key64));
    ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, key, "FileName", RegValue::String("win10 & pe.iso"),
                             RegView::Key64));
    ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, key, "FileSize", RegValue::Qword(5368709120ull), RegView::Key64));
    ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, key, "File", RegValue::Dword(1), RegView::Key64));
  }

  // Reads, edits and saves the machine info, so the next run sees the new online state.
  void SetOnline(bool online) {
    auto info = machine_->Info();
    info.online = online;
    machine_->SaveInfo(info);
  }

  bool KeyExists() {
    return platform::Current().registry.KeyExists(RegRoot::LocalMachine, "SOFTWARE\\Velmorin", RegView::Key64);
  }
  bool TaskExists() { return sim::FindTask(*machine_, "Velmorin").has_value(); }

  online::TPostInstallOutcome Run(uint32_t waitMs) {
    // The config is built for the /runonce start, the same command line the task holds.
    core::TAppConfig config("C:\\Velmorin\\Velmorin.exe", {"/runonce"});
    return online::RunPostInstallReport(config, waitMs);
  }

  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
  test::ServicesFixture services_;
};

TEST_F(PostInstallReport, WithoutSoftKeyOneInstallEventThenKeyAndTaskGo) {
  WriteInstallerKey();
  auto outcome = Run(5000);
  EXPECT_TRUE(outcome.KeyFound);
  EXPECT_TRUE(outcome.Online);
  EXPECT_TRUE(outcome.KeyDeleted);
  EXPECT_TRUE(outcome.TaskDeleteRun);

  // Events are what the services fixture received.
  auto events = services_.Events();
  ASSERT_EQ(events.size(), 1u) << events.dump();
  const auto& e = events[0];
  EXPECT_EQ(e["type"], "5");
  EXPECT_EQ(e["version"], "3.1.0.5");
  // "ab-12" arrives as "ab12", and FileName keeps both spaces around the removed '&'.
  EXPECT_EQ(e["channel"], "ab12");
  EXPECT_EQ(e["install_unid"], "4711");
  EXPECT_EQ(e["install_system_model"], "2");
  EXPECT_EQ(e["install_type"], "1");  // no "Type" value
  EXPECT_EQ(e["system"], "win10");
  EXPECT_EQ(e["udisk_serialnumber"], "SN77x");
  EXPECT_EQ(e["imgname"], "win10  pe.iso");
  EXPECT_EQ(e["imgsize"], "5368709120");
  // Taken from the "File" value, which is 1 here.
  EXPECT_EQ(e["myself"], "1");
  EXPECT_FALSE(KeyExists());
  EXPECT_FALSE(TaskExists());
}

TEST_F(PostInstallReport, EachSoftValueIsOneMoreEventAfterTheInstallEvent) {
  WriteInstallerKey();
  auto& r = platform::Current().registry;
  const std::string soft = "SOFTWARE\\Velmorin\\Soft";
  ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, soft, "Office", RegValue::String("2016"), RegView::Key64));
  ASSERT_TRUE(r.WriteValue(RegRoot::LocalMachine, soft, "浏览器", RegValue::String("1"), RegView::Key64));
  auto outcome = Run(5000);
  // One install event plus one per Soft value: 1 + 2 = 3.
  EXPECT_EQ(outcome.EventsQueued, 3u);

  auto events = services_.Events();
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[0]["type"], "5");
  std::vector<std::string> softNames;
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "6");
    softNames.push_back(events[i]["sp_soft_name"]);
  }
  // Sorted because only the set of soft events is checked, not their order. Each is name, '_',
  // value, e.g. "Office_2016".
  std::sort(softNames.begin(), softNames.end());
  EXPECT_EQ(softNames, (std::vector<std::string>{"Office_2016", "浏览器_1"}));
  EXPECT_FALSE(KeyExists());
  EXPECT_FALSE(TaskExists());
}

TEST_F(PostInstallReport, OfflineThroughTheWaitKeepsKeyAndTask) {
  WriteInstallerKey();
  SetOnline(false);
  // A 300 ms wait with the machine offline. Neither the key nor the task may be removed, so a
  // later logon can retry.
  auto outcome = Run(300);
  EXPECT_TRUE(outcome.KeyFound);
  EXPECT_FALSE(outcome.Online);
  EXPECT_EQ(outcome.EventsQueued, 0u);
  EXPECT_TRUE(KeyExists());
  EXPECT_TRUE(TaskExists());
  EXPECT_TRUE(services_.Events().empty());
  // No POST request of any kind was sent, not just no recorded event.
  for (const auto& req : services_.Requests()) EXPECT_NE(req["method"], "POST") << req.dump();
}

TEST_F(PostInstallReport, WithoutInstallerKeyOnlyTheTaskIsDeleted) {
  // No installer key is written here, so only the task cleanup is expected.
  auto outcome = Run(5000);
  EXPECT_FALSE(outcome.KeyFound);
  EXPECT_TRUE(outcome.TaskDeleteRun);
  EXPECT_FALSE(TaskExists());
  EXPECT_TRUE(services_.Events().empty());
}

}  // namespace
