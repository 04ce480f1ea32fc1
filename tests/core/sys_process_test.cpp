#include <gtest/gtest.h>

#include <fstream>

#include "core/sys_process.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "support/proc_support.h"
#include "sys_test_machine.h"

using namespace vlm;
using namespace vlm::core;
namespace fs = std::filesystem;

namespace {

std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

std::string Helper(const std::string& steps) { return std::string(test::CoreMachine::kHelper) + " " + steps; }

// The "CWD=" line the helper prints for its "cwd" step.
std::string CwdLine(const std::string& output) {
  size_t at = output.find("CWD=");
  if (at == std::string::npos) return "(no CWD line in: " + output + ")";
  return output.substr(at + 4, output.find('\n', at) - at - 4);
}

class SysProcessTest : public ::testing::Test {
 protected:
  test::CoreMachine& machine_ = test::CoreMachine::Get();
};

TEST_F(SysProcessTest, RunAndWaitReportsTheExitCode) {
  for (uint32_t code : {0u, 3u, 255u}) {
    uint32_t exitCode = 12345;
    ASSERT_TRUE(RunAndWait(Helper("exit " + std::to_string(code)), exitCode, platform::kSwHide, 60000, ""));
    EXPECT_EQ(exitCode, code);
    EXPECT_EQ(RunOk(Helper("exit " + std::to_string(code))), code == 0);
  }
}

TEST_F(SysProcessTest, MissingProgramGivesFalseEverywhere) {
  uint32_t exitCode = 77;
  EXPECT_FALSE(RunAndWait("C:\\Tools\\missing.exe x", exitCode, platform::kSwHide, 1000, ""));
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
  EXPECT_EQ(exitCode, 77u);  // untouched
  EXPECT_FALSE(RunOk("C:\\Tools\\missing.exe"));
  std::string output = "old";
  EXPECT_FALSE(RunCaptured("C:\\NoSuchFolder\\tool.exe", output));
  EXPECT_EQ(output, "");
}

TEST_F(SysProcessTest, LimitZeroDoesNotWait) {
  fs::path started = machine_.Dir() / "limit0.started";
  fs::path release = machine_.Dir() / "limit0.release";
  uint32_t exitCode = 99;
  // The child waits for a file only the test creates after RunAndWait came
  // back, so RunAndWait cannot have waited for it.
  ASSERT_TRUE(RunAndWait(Helper("signal " + started.string() + " waitfile " + release.string() + " exit 5"),
                         exitCode, platform::kSwHide, 0, ""));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_TRUE(test::WaitForFile(started));
  test::Touch(release);
}

TEST_F(SysProcessTest, TimeOutTerminatesTheChildAndReports258) {
  fs::path started = machine_.Dir() / "timeout.started";
  fs::path after = machine_.Dir() / "timeout.after";
  uint32_t exitCode = 0;
  platform::SetLastError(0);
  EXPECT_FALSE(RunAndWait(Helper("signal " + started.string() + " sleep 60000 signal " + after.string()), exitCode,
                          platform::kSwHide, 300, ""));
  EXPECT_EQ(exitCode, 258u);
  EXPECT_EQ(platform::LastError(), 258u);
  EXPECT_TRUE(fs::exists(started));
  EXPECT_FALSE(fs::exists(after));  // it did not run to its end
  EXPECT_FALSE(RunOk(Helper("sleep 60000"), platform::kSwHide, "", 200));
}

TEST_F(SysProcessTest, CaptureKeepsTheFirst65535BytesOfALargeOutput) {
  std::string output;
  ASSERT_TRUE(RunCaptured(Helper("output 200000 exit 4"), output));
  ASSERT_EQ(output.size(), 65535u);
  EXPECT_EQ(output, Pattern(65535));
}

TEST_F(SysProcessTest, CaptureTakesStandardErrorAndIgnoresTheExitCode) {
  std::string output;
  ASSERT_TRUE(RunCaptured(Helper("output 5 stderr *CREATED* exit 9"), output));
  EXPECT_EQ(output, "abcde*CREATED*\n");
  ASSERT_TRUE(RunCaptured(Helper("exit 0"), output));
  EXPECT_EQ(output, "");
}

TEST_F(SysProcessTest, CaptureConvertsFromTheAnsiCodePage) {
  // The machine's code page is 936: "中文" is D6 D0 CE C4 there.
  ASSERT_EQ(platform::Current().system.GetACP(), 936u);
  fs::path tools = machine_.Host("C:\\Tools");
  const std::string gbkName = "\xD6\xD0\xCE\xC4";
  std::string output;
  // The helper prints the folder it runs in, whose name holds those bytes.
  fs::create_directories(tools / gbkName);
  ASSERT_TRUE(RunCaptured(Helper("cwd"), output, "C:\\Tools\\" + gbkName));
  std::error_code ec;
  fs::remove_all(tools / gbkName, ec);
  EXPECT_NE(output.find("中文"), std::string::npos) << output;
  EXPECT_EQ(output.find(gbkName), std::string::npos) << output;
}

TEST_F(SysProcessTest, WorkingFolderRules) {
  // The caller's current folder, which a child inherits. The simulated PC
  // hands a child the host's current folder, so both are moved there.
  auto& files = platform::Current().files;
  const std::string savedCwd = files.GetCurrentDirectory();
  const fs::path savedHostCwd = fs::current_path();
  const std::string inherited = "C:\\Users\\Public";
  ASSERT_TRUE(files.SetCurrentDirectory(inherited));
  fs::current_path(machine_.Host(inherited));
  // A file whose whole name is a command line: "helper.exe cwd" next to
  // helper.exe, so the command line names an existing file and still runs
  // the helper with the step "cwd".
  fs::path sub = machine_.Host("C:\\Tools\\Sub");
  fs::create_directories(sub);
  fs::copy_file(VLM_TEST_HELPER_PATH, sub / "helper.exe", fs::copy_options::overwrite_existing);
  std::ofstream(sub / "helper.exe cwd") << "x";

  struct Case {
    std::string commandLine;
    std::string folder;
    std::string expected;
  };
  const Case cases[] = {
      {Helper("cwd"), "C:\\Users", "C:\\Users"},                           // given folder exists
      {Helper("cwd"), "C:\\Missing", inherited},                           // neither: inherit
      {Helper("cwd"), "", inherited},                                      // none given
      {"C:\\Tools\\Sub\\helper.exe cwd", "C:\\Missing", "C:\\Tools\\Sub"},  // the command line is a file
      {"C:\\Tools\\Sub\\helper.exe cwd", "C:\\Users", "C:\\Users"},        // the given folder wins
  };
  for (const auto& c : cases) {
    std::string output;
    ASSERT_TRUE(RunCaptured(c.commandLine, output, c.folder)) << c.commandLine;
    EXPECT_EQ(CwdLine(output), c.expected) << c.commandLine << " in " << c.folder;
  }
  fs::remove_all(sub);
  fs::current_path(savedHostCwd);
  files.SetCurrentDirectory(savedCwd);
}

TEST_F(SysProcessTest, CommandInterpreterComesFromComspecTrimmedOrTheSystemFolder) {
  test::CoreMachine::InfoChange change(machine_.Machine());
  change.Apply([](sim::MachineInfo& info) { info.environment["COMSPEC"] = "  C:\\Tools\\helper.exe \t"; });
  EXPECT_EQ(CommandInterpreter(), "C:\\Tools\\helper.exe");
  change.Apply([](sim::MachineInfo& info) { info.environment.erase("COMSPEC"); });
  EXPECT_EQ(CommandInterpreter(), "C:\\Windows\\System32\\cmd.exe");
  change.Apply([](sim::MachineInfo& info) { info.environment["COMSPEC"] = "   "; });
  EXPECT_EQ(CommandInterpreter(), "C:\\Windows\\System32\\cmd.exe");
}

TEST_F(SysProcessTest, ShellRunsGoThroughTheInterpreterWithSlashC) {
  test::CoreMachine::InfoChange change(machine_.Machine());
  change.Apply([](sim::MachineInfo& info) { info.environment["COMSPEC"] = " C:\\Tools\\helper.exe "; });
  std::string output;
  ASSERT_TRUE(ShellRunCaptured("cmdline output 3", output, "C:\\Users"));
  EXPECT_EQ(output, "CMDLINE=C:\\Tools\\helper.exe /C cmdline output 3\nabc");
  EXPECT_TRUE(ShellRunOk("exit 0"));
  EXPECT_FALSE(ShellRunOk("exit 2"));
  EXPECT_FALSE(ShellRunOk("sleep 60000", platform::kSwHide, "", 200));
}

}  // namespace
