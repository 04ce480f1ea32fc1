/*
 * Tests the shell helpers against the shared simulated PC that CoreMachine provides. The helpers
 * covered are opening addresses and folders, showing a file in Explorer, relaunching, privileges,
 * and finding or raising the process's window. The machine's shell notes what it was asked to open
 * in shell.log, one JSON object per line. SetUp deletes that file so ShellLog sees only the
 * current test's requests. Since every test shares the one machine, tests remove the files and
 * windows they add before they end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sys_shell.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "support/proc_support.h"
#include "sys_test_machine.h"

using namespace vlm;
using namespace vlm::core;
namespace fs = std::filesystem;

namespace {

class SysShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // The error_code form keeps a missing log, as after a test that opened nothing, from throwing.
    fs::remove(machine_.Dir() / "shell.log", ec);
  }

  // What the machine's shell was asked to open since SetUp.
  std::vector<nlohmann::json> ShellLog() {
    // With no request made the file does not exist; the stream then fails at once and the loop
    // returns an empty vector.
    std::ifstream log(machine_.Dir() / "shell.log");
    std::vector<nlohmann::json> lines;
    // A line that is not JSON makes parse throw and so fails the test.
    for (std::string line; std::getline(log, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  test::CoreMachine& machine_ = test::CoreMachine::Get();
};

TEST_F(SysShellTest, OpenUrlHandsAddressesAndDocumentsToTheShell) {
  std::ofstream(machine_.Host("C:\\Users\\Public\\readme.txt")) << "text";
  EXPECT_TRUE(OpenURL("https://example.invalid/help?a=1"));
  EXPECT_TRUE(OpenURL("C:\\Users\\Public\\readme.txt"));
  // A log of exactly two entries below shows the missing document was refused without reaching the
  // shell.
  EXPECT_FALSE(OpenURL("C:\\Users\\Public\\missing.txt"));
  auto log = ShellLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["file"], "https://example.invalid/help?a=1");
  EXPECT_EQ(log[0]["verb"], "open");
  EXPECT_EQ(log[0]["show"], platform::kSwShowNormal);
  EXPECT_EQ(log[1]["file"], "C:\\Users\\Public\\readme.txt");
  fs::remove(machine_.Host("C:\\Users\\Public\\readme.txt"));
}

TEST_F(SysShellTest, OpenFolderOnlyForFolders) {
  std::ofstream(machine_.Host("C:\\Users\\Public\\file.txt")) << "text";
  EXPECT_TRUE(OpenFolder("C:\\Users\\Public"));
  // A file or a missing folder is refused before the shell is asked, so only the real folder is
  // logged.
  EXPECT_FALSE(OpenFolder("C:\\Users\\Public\\file.txt"));
  EXPECT_FALSE(OpenFolder("C:\\NoSuchFolder"));
  auto log = ShellLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["verb"], "explore");
  EXPECT_EQ(log[0]["file"], "C:\\Users\\Public");
  fs::remove(machine_.Host("C:\\Users\\Public\\file.txt"));
}

TEST_F(SysShellTest, ShowInExplorerStartsExplorerForAnExistingFile) {
  EXPECT_FALSE(ShowInExplorer("C:\\Users\\Public\\missing.txt"));
  // The machine has no explorer.exe of its own; the helper stands in for it.
  fs::path explorer = machine_.Host("C:\\Windows\\explorer.exe");
  // The file exists but explorer.exe does not yet, so success needs both the shown file and a
  // startable explorer.
  EXPECT_FALSE(ShowInExplorer("C:\\Tools\\helper.exe"));
  fs::copy_file(VLM_TEST_HELPER_PATH, explorer, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(ShowInExplorer("C:\\Tools\\helper.exe"));
  fs::remove(explorer);
}

TEST_F(SysShellTest, RelaunchStartsTheProgramAndEndsThisProcess) {
  // The child of the death test runs this program again and adopts its
  // machine (CoreMachine); forking a process with threads is not safe.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  struct Case {
    uint32_t major;
    const char* marker;
  };
  // Each pass sets the Windows major version, and the guard restores it when the pass ends. The
  // marker the child helper writes proves the relaunched program really started.
  for (const Case c : {Case{10, "relaunch10.started"}, Case{5, "relaunch5.started"}}) {
    test::CoreMachine::InfoChange change(machine_.Machine());
    change.Apply([&](sim::MachineInfo& info) { info.windows.major = c.major; });
    const fs::path started = machine_.Dir() / c.marker;
    // The empty pattern accepts any standard error output; only the exit code 0 is checked.
    EXPECT_EXIT(Relaunch(test::CoreMachine::kHelper, "signal " + started.string()), ::testing::ExitedWithCode(0),
                "");
    EXPECT_TRUE(test::WaitForFile(started)) << c.major;
  }
  // A program that cannot be started: false, and this process goes on.
  EXPECT_FALSE(Relaunch("C:\\Tools\\missing.exe", ""));
}

TEST_F(SysShellTest, EnablePrivilegeRaisesTheSystemMessage) {
  EXPECT_TRUE(EnablePrivilege("SeShutdownPrivilege", true));
  EXPECT_TRUE(EnablePrivilege("SeShutdownPrivilege", false));
  struct Case {
    const char* name;
    uint32_t code;
  };
  // Both names fail, each with its own code; the thrown SystemError carries that code and its
  // system message as what().
  for (const Case c : {Case{"SeTcbPrivilege", platform::kErrorNotAllAssigned},
                       Case{"SeNoSuchThingPrivilege", platform::kErrorNoSuchPrivilege}}) {
    try {
      EnablePrivilege(c.name, true);
      // Reached only if EnablePrivilege returned instead of throwing.
      ADD_FAILURE() << c.name << " raised nothing";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.Code(), c.code) << c.name;
      EXPECT_EQ(std::string(e.what()), platform::ErrorMessage(c.code)) << c.name;
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
}

TEST_F(SysShellTest, WindowsOfTheProcess) {
  auto& processes = platform::Current().processes;
  const uint32_t self = processes.GetCurrentProcessId();
  // With no window registered yet, the lookup gives 0.
  ASSERT_EQ(FindProcessWindow(self), 0u);
  auto hidden = processes.RegisterWindow("VlmTest", "hidden", false, true);
  auto disabled = processes.RegisterWindow("VlmTest", "disabled", true, false);
  auto main = processes.RegisterWindow("VlmTest", "main", true, true);
  auto other = processes.RegisterWindow("VlmTest", "other", true, true);
  ASSERT_TRUE(hidden && disabled && main && other);
  // Of the four windows, main is chosen: not hidden, not disabled, and not other, which is
  // registered after it.
  EXPECT_EQ(FindProcessWindow(self), main);
  EXPECT_EQ(FindProcessWindow(0), 0u);

  // With other in front and main minimized, ForceForegroundWindow must both restore main and raise
  // it.
  ASSERT_TRUE(processes.SetForegroundWindow(other));
  processes.ShowWindow(main, platform::kSwMinimize);
  ASSERT_TRUE(processes.IsIconic(main));
  EXPECT_TRUE(ForceForegroundWindow(main));
  EXPECT_EQ(processes.GetForegroundWindow(), main);
  EXPECT_FALSE(processes.IsIconic(main));
  EXPECT_TRUE(processes.IsWindowVisible(main));
  // Already in front: it is only shown.
  processes.ShowWindow(main, platform::kSwHide);
  EXPECT_TRUE(ForceForegroundWindow(main));
  EXPECT_TRUE(processes.IsWindowVisible(main));
  // An unknown handle gives false.
  EXPECT_FALSE(ForceForegroundWindow(987654321));

  // Windows are destroyed so the shared machine holds none for later tests.
  for (auto w : {hidden, disabled, main, other}) processes.DestroyWindow(w);
  EXPECT_EQ(FindProcessWindow(self), 0u);
}

}  // namespace
