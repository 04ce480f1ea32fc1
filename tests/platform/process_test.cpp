/*
 * Runs real child processes through the simulated process service that sim::CreateProcesses builds
 * on a test machine, using a helper program installed into the machine's folders. The helper
 * follows a script of words on its command line, such as printing its arguments, writing output,
 * sleeping, exiting with a code, taking a mutex or the machine lock, or showing a window, and the
 * tests check what it reports in the captured output. Marker files, made by the child with signal
 * and awaited with WaitForFile, or touched by the test and awaited by the child with waitfile,
 * order the steps between the two processes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/processes.h"
#include "platform/sim/proc_common.h"
#include "platform/sim/sim_services.h"
#include "platform/winpath.h"
#include "support/proc_support.h"
#include "support/test_machine.h"

using namespace vlm;
using namespace vlm::platform;
namespace fs = std::filesystem;

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  // The helper goes into System32 before the service is made, so a bare 'helper' is found there.
  void SetUp() override {
    test::InstallHelper(tm_, "Windows/System32/helper.exe");
    processes_ = sim::CreateProcesses(tm_.Get());
  }

  // Builds n letters cycling a to z, the text expected from 'helper output n'; for n = 28 that is
  // the alphabet followed by 'ab'.
  std::string Pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }

  test::TestMachine tm_;
  std::unique_ptr<IProcesses> processes_;
};

TEST_F(ProcessTest, CommandLineReachesTheChildUnchangedAndSplitByWindowsRules) {
  struct Case {
    std::string commandLine;
    std::vector<std::string> args;
  };
  // The helper prints the whole command line, then each argument after 'args' in brackets. A
  // backslash before a quote escapes it, two backslashes before a closing quote give one,
  // backslashes elsewhere stay as they are, an empty pair of quotes is an empty argument, blanks
  // and tabs separate, and a doubled quote inside quotes gives one quote.
  const Case cases[] = {
      {R"(helper cmdline args plain "with blank" d\"e "f\\" g)", {"plain", "with blank", "d\"e", "f\\", "g"}},
      {"helper.exe cmdline args  \t two\\\\x \"\" end", {"two\\\\x", "", "end"}},
      {R"(C:\Windows\System32\helper.exe cmdline args "a ""quoted"" word")", {"a \"quoted\" word"}},
  };
  for (const auto& c : cases) {
    auto r = test::RunToEnd(*processes_, c.commandLine);
    ASSERT_TRUE(r.started) << c.commandLine << " error " << r.error;
    // The child must see the command line byte for byte, not one rebuilt from split arguments.
    std::string expected = "CMDLINE=" + c.commandLine + "\n";
    for (const auto& a : c.args) expected += "[" + a + "]\n";
    EXPECT_EQ(r.output, expected) << c.commandLine;
    EXPECT_EQ(r.exitCode, 0u);
  }
}

TEST_F(ProcessTest, ProgramPathWithBlanksNeedsTheCallersQuotes) {
  test::InstallHelper(tm_, "Program Files/Vlm Tools/tool.exe");
  auto r = test::RunToEnd(*processes_, R"("C:\Program Files\Vlm Tools\tool.exe" args x)");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.output, "[x]\n");
  // Unquoted, the program is "C:\Program.exe", which does not exist.
  r = test::RunToEnd(*processes_, R"(C:\Program Files\Vlm Tools\tool.exe args x)");
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, kErrorFileNotFound);
}

TEST_F(ProcessTest, LargeOutputNeverBlocksTheChildAndCaptureStopsAtTheLimit) {
  // The helper writes 200000 bytes and then exits with 7; reaching that code shows the pipe kept
  // draining after the capture was full.
  auto r = test::RunToEnd(*processes_, "helper output 200000 exit 7");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 7u);  // it got past all its output
  ASSERT_EQ(r.output.size(), 65535u);
  EXPECT_EQ(r.output, Pattern(65535));

  // Standard error goes into the same pipe, in order.
  r = test::RunToEnd(*processes_, "helper stderr oops output 5 stderr done");
  // Standard error and output interleave in the order written: 'oops', then five letters, then
  // 'done'.
  EXPECT_EQ(r.output, "oops\nabcdedone\n");

  // A small limit cuts exactly.
  r = test::RunToEnd(*processes_, "helper output 1000", "", 10);
  // The fourth argument is the capture limit; of 1000 bytes only the first 10 are kept.
  EXPECT_EQ(r.output, "abcdefghij");
}

TEST_F(ProcessTest, WaitTimesOutAndTerminateEndsTheChildWithTheGivenCode) {
  ProcessStartInfo start;
  start.commandLine = "helper sleep 60000";
  start.captureLimit = 100;
  auto p = processes_->CreateProcess(start);
  ASSERT_TRUE(p);
  EXPECT_NE(p->Id(), 0u);
  // A short wait on a child that sleeps far longer times out, and the exit code still reads
  // kStillActive.
  EXPECT_EQ(p->Wait(20), kWaitTimeout);
  EXPECT_EQ(p->ExitCode(), kStillActive);
  // Terminate ends it with the code given, 0 here, before the helper wrote anything.
  ASSERT_TRUE(p->Terminate(0));
  EXPECT_EQ(p->Wait(kInfinite), kWaitObject0);
  EXPECT_EQ(p->ExitCode(), 0u);
  EXPECT_EQ(p->ReadCapturedOutput(), "");
  // It has ended: terminating again fails.
  EXPECT_FALSE(p->Terminate(1));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
}

TEST_F(ProcessTest, ChildGetsOnlyTheStandardHandles) {
  // A descriptor opened without close-on-exec must not leak either.
  int stray = ::open((tm_.Dir() / "machine.json").c_str(), O_RDONLY);
  // A descriptor of 3 or above is a real extra one that the child could have inherited.
  ASSERT_GE(stray, 3);
  auto r = test::RunToEnd(*processes_, "helper fds");
  ::close(stray);
  // Only descriptors 0, 1 and 2 are open in the child.
  EXPECT_EQ(r.output, "FDS=0,1,2\n");
}

// Helper programs a tool runs itself (same process group) end with it; a
// program it starts through CreateProcess lives on, as on Windows.
TEST_F(ProcessTest, TerminateEndsTheChildsOwnHelperProcesses) {
  struct Case {
    std::string step;
    bool survives;
  };
  // 'hostchild' makes a helper in the child's own process group, which Terminate ends as well;
  // 'start' launches one through CreateProcess, which must outlive it.
  const Case cases[] = {{"hostchild", false}, {"start \"helper sleep 60000\"", true}};
  int round = 0;
  for (const auto& c : cases) {
    fs::path ready = tm_.Dir() / ("started" + std::to_string(round++));
    ProcessStartInfo start;
    // The child prints 'child=' with the process id of the program it started, touches the ready
    // file, then sleeps.
    start.commandLine = "helper " + c.step + " signal " + ready.string() + " sleep 60000";
    start.captureLimit = 1000;
    auto p = processes_->CreateProcess(start);
    ASSERT_TRUE(p);
    ASSERT_TRUE(test::WaitForFile(ready));
    // The line is in the pipe; the reader thread picks it up shortly.
    std::string out;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((out = p->ReadCapturedOutput()).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The first line must begin with 'child='; the number after those six characters is the
    // grandchild's process id.
    ASSERT_EQ(out.rfind("child=", 0), 0u) << out;
    uint32_t grandchild = static_cast<uint32_t>(std::stoul(out.substr(6)));
    ASSERT_TRUE(sim::proc::ProcessAlive(grandchild, 0));
    ASSERT_TRUE(p->Terminate(9));
    EXPECT_EQ(p->ExitCode(), 9u);
    // A grandchild that survived is killed directly so it does not outlive the test.
    if (c.survives) {
      EXPECT_TRUE(sim::proc::ProcessAlive(grandchild, 0)) << c.step;
      ::kill(static_cast<pid_t>(grandchild), SIGKILL);
      continue;
    }
    // The kill is delivered at once but the end takes a moment to show.
    giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sim::proc::ProcessAlive(grandchild, 0) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(sim::proc::ProcessAlive(grandchild, 0)) << c.step;
  }
}

TEST_F(ProcessTest, ExitCodesComeBack) {
  // Codes up to 255 come back unchanged through the child's exit status.
  for (uint32_t code : {0u, 1u, 3u, 42u, 255u}) {
    auto r = test::RunToEnd(*processes_, "helper exit " + std::to_string(code));
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, code);
  }
}

TEST_F(ProcessTest, ProgramIsSearchedLikeTheSystemDoes) {
  test::InstallHelper(tm_, "Tools/pathtool.exe");
  auto info = tm_.Get().Info();
  // Path lists a missing folder first and then C:\Tools, so the search must skip the missing
  // entry.
  info.environment["Path"] = "C:\\Nowhere;C:\\Tools";
  tm_.Get().SaveInfo(info);
  struct Case {
    std::string commandLine;
    bool starts;
    uint32_t error;
  };
  // bad.exe holds bytes that are not a runnable program and folder.exe is a folder; both sit in
  // System32, where the search looks.
  std::ofstream(tm_.Dir() / "c/Windows/System32/bad.exe") << "MZ\x90\x00 not a program here";
  fs::create_directories(tm_.Dir() / "c/Windows/System32/folder.exe");
  // 'bad' gets '.exe' appended and fails like bad.exe with kErrorBadExeFormat, while a folder
  // named like a program is not taken for one.
  const Case cases[] = {
      {"helper exit 0", true, 0},                            // ".exe" appended, found in System32
      {"HELPER.EXE exit 0", true, 0},                        // names compare case-insensitively
      {"c:\\windows\\system32\\Helper.exe exit 0", true, 0},  // absolute
      {"pathtool exit 0", true, 0},                          // through the machine's PATH
      {"nosuch", false, kErrorFileNotFound},
      {"C:\\NoFolder\\x.exe", false, kErrorPathNotFound},
      {"bad.exe", false, kErrorBadExeFormat},
      {"bad", false, kErrorBadExeFormat},
      {"folder.exe", false, kErrorFileNotFound},
      {"", false, kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    auto r = test::RunToEnd(*processes_, c.commandLine);
    EXPECT_EQ(r.started, c.starts) << c.commandLine;
    if (!c.starts) {
      EXPECT_EQ(r.error, c.error) << c.commandLine;
    }
  }
  // A folder that holds a program: its current directory is searched too.
  test::InstallHelper(tm_, "Work/local.exe");
  ProcessStartInfo start;
  start.commandLine = "local exit 4";
  // With the current folder still at its default, 'local' is not found.
  EXPECT_FALSE(processes_->CreateProcess(start));
  // This separate file system object changes the current folder that processes_ searches, so the
  // two share it; the folder is put back before `p` is checked, so a failed assertion leaves the
  // default in place.
  auto files = sim::CreateFileSystem(tm_.Get());
  std::string before = files->GetCurrentDirectory();
  ASSERT_TRUE(files->SetCurrentDirectory("C:\\Work"));
  auto p = processes_->CreateProcess(start);
  ASSERT_TRUE(files->SetCurrentDirectory(before));
  ASSERT_TRUE(p);
  p->Wait(kInfinite);
  EXPECT_EQ(p->ExitCode(), 4u);
}

TEST_F(ProcessTest, ChildGetsCurrentDirectoryAndEnvironment) {
  ProcessStartInfo start;
  // The helper prints its Windows current folder and the host folder it runs in, each named
  // variable or 'unset', and a BITS line.
  start.commandLine = "helper cwd env comspec env VLM_EXTRA env windir env NOT_SET_ANYWHERE bits";
  start.currentDirectory = "c:\\users\\user";
  start.captureLimit = 4096;
  start.environment["VLM_EXTRA"] = "forty two";
  auto p = processes_->CreateProcess(start);
  ASSERT_TRUE(p);
  p->Wait(kInfinite);
  // The Windows folder keeps the caller's spelling while the host folder resolves
  // case-insensitively to c/Users/User; comspec and windir come from the machine and VLM_EXTRA is
  // added to them.
  EXPECT_EQ(p->ReadCapturedOutput(), "CWD=c:\\users\\user\nHOSTCWD=" + (tm_.Dir() / "c/Users/User").string() +
                                         "\ncomspec=C:\\Windows\\System32\\cmd.exe\nVLM_EXTRA=forty two\n"
                                         "windir=C:\\Windows\nNOT_SET_ANYWHERE unset\nBITS=32\n");

  // A current folder that does not exist stops the start with kErrorDirectory.
  start.currentDirectory = "C:\\No\\Such\\Folder";
  EXPECT_FALSE(processes_->CreateProcess(start));
  EXPECT_EQ(LastError(), kErrorDirectory);
}

TEST_F(ProcessTest, OwnSideReadsEnvironmentCaseInsensitively) {
  std::string value;
  // 'ComSpec' is found whatever case the machine stores the name in.
  ASSERT_TRUE(processes_->GetEnvironmentVariable("ComSpec", value));
  EXPECT_EQ(value, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_FALSE(processes_->GetEnvironmentVariable("VLM_NOT_THERE", value));
  EXPECT_EQ(LastError(), kErrorEnvVarNotFound);
  // The own process id is the host pid.
  EXPECT_EQ(processes_->GetCurrentProcessId(), static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(processes_->GetCommandLine().empty());
}

// A child takes the mutex and holds it until told; the test process is the
// second to open it and gets ownership once the child lets go.
TEST_F(ProcessTest, NamedMutexIsSharedBetweenProcesses) {
  struct Case {
    const char* childEnd;  // what the child does after being told to go
    uint32_t parentWait;
  };
  // After 'go' the child either releases the mutex, so the parent's wait gives kWaitObject0, or
  // exits still holding it, so the wait gives kWaitAbandoned.
  const Case cases[] = {{"release", kWaitObject0}, {"exit 0", kWaitAbandoned}};
  int round = 0;
  for (const auto& c : cases) {
    // A new name each round keeps the rounds from seeing each other's mutex.
    const std::string name = "Global\\Vlm.Test\\Mutex" + std::to_string(round);
    fs::path ready = tm_.Dir() / ("ready" + std::to_string(round));
    fs::path go = tm_.Dir() / ("go" + std::to_string(round));
    ++round;
    ProcessStartInfo start;
    start.commandLine = "helper mutex " + name + " signal " + ready.string() + " waitfile " + go.string() + " " +
                        c.childEnd;
    start.captureLimit = 1000;
    auto child = processes_->CreateProcess(start);
    ASSERT_TRUE(child);
    ASSERT_TRUE(test::WaitForFile(ready));

    auto mine = processes_->CreateMutex(name, false);
    ASSERT_TRUE(mine);
    // The child created the mutex, so this open reports kErrorAlreadyExists; while the child holds
    // it, a zero wait times out and Release is refused with kErrorNotOwner.
    EXPECT_EQ(LastError(), kErrorAlreadyExists) << c.childEnd;
    EXPECT_EQ(mine->Wait(0), kWaitTimeout);
    EXPECT_FALSE(mine->Release());
    EXPECT_EQ(LastError(), kErrorNotOwner);

    test::Touch(go);
    EXPECT_EQ(mine->Wait(kInfinite), c.parentWait) << c.childEnd;
    child->Wait(kInfinite);
    // The child's own report is the same in both rounds: it created the mutex and got it at once.
    EXPECT_EQ(child->ReadCapturedOutput(), "exists=0\nwait=0\n");

    // Ownership counts per thread; another thread of this process waits.
    EXPECT_EQ(mine->Wait(0), kWaitObject0);
    // A thread other than the owner cannot take the mutex.
    std::thread other([&] { EXPECT_EQ(mine->Wait(0), kWaitTimeout); });
    other.join();
    EXPECT_TRUE(mine->Release());
    EXPECT_TRUE(mine->Release());
    EXPECT_FALSE(mine->Release());

    // With every handle closed the mutex is gone; a new one starts clean.
    mine.reset();
    // Created with initial ownership and no other handle open, it is new: kErrorSuccess, and one
    // Release gives it up.
    auto again = processes_->CreateMutex(name, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(LastError(), kErrorSuccess);
    EXPECT_TRUE(again->Release());
  }
}

TEST_F(ProcessTest, MachineLockHeldByAChildMakesTheParentWait) {
  fs::path ready = tm_.Dir() / "locked", go = tm_.Dir() / "unlock";
  ProcessStartInfo start;
  start.commandLine = "helper lock signal " + ready.string() + " waitfile " + go.string();
  start.captureLimit = 100;
  auto child = processes_->CreateProcess(start);
  ASSERT_TRUE(child);
  // The child takes the machine's write lock before touching the ready file and holds it until it
  // ends.
  ASSERT_TRUE(test::WaitForFile(ready));

  // The child lets go only when it ends, which it does after "go".
  std::atomic<bool> goGiven{false}, acquired{false}, acquiredBeforeGo{false};
  std::thread locker([&] {
    sim::Machine::WriteLock lock(tm_.Get());
    acquiredBeforeGo = !goGiven;
    acquired = true;
  });
  // Give the locker time to block; a lock that did not exclude the child
  // would be taken while the child still waits for "go".
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired);
  goGiven = true;
  test::Touch(go);
  locker.join();
  EXPECT_TRUE(acquired);
  EXPECT_FALSE(acquiredBeforeGo);
  EXPECT_EQ(child->Wait(kInfinite), kWaitObject0);
  // The helper printed 'locked' while it held the lock.
  EXPECT_EQ(child->ReadCapturedOutput(), "locked\n");
}

TEST_F(ProcessTest, WindowOfAChildIsFoundAndRetitledByTheParent) {
  fs::path ready = tm_.Dir() / "shown", go = tm_.Dir() / "go";
  ProcessStartInfo start;
  // The helper shows a window of class VlmTestWindow titled 'Helper at work', signals, waits for
  // 'go', then prints the title it sees.
  start.commandLine = "helper window VlmTestWindow \"Helper at work\" signal " + ready.string() + " waitfile " +
                      go.string() + " title";
  start.captureLimit = 1000;
  auto child = processes_->CreateProcess(start);
  ASSERT_TRUE(child);
  ASSERT_TRUE(test::WaitForFile(ready));

  // An empty class or title matches any; when both are given, both must match.
  WindowId w = processes_->FindWindow("VlmTestWindow", "");
  ASSERT_NE(w, 0u);
  EXPECT_EQ(processes_->FindWindow("", "Helper at work"), w);
  EXPECT_EQ(processes_->FindWindow("VlmTestWindow", "Other title"), 0u);
  EXPECT_EQ(processes_->FindWindow("OtherClass", ""), 0u);
  EXPECT_EQ(processes_->GetWindowProcessId(w), child->Id());
  EXPECT_EQ(processes_->EnumProcessWindows(child->Id()), std::vector<WindowId>{w});
  EXPECT_TRUE(processes_->IsWindowVisible(w));
  EXPECT_TRUE(processes_->IsWindowEnabled(w));

  EXPECT_TRUE(processes_->SetWindowText(w, "Renamed by the parent"));
  std::string title;
  ASSERT_TRUE(processes_->GetWindowText(w, title));
  EXPECT_EQ(title, "Renamed by the parent");

  EXPECT_TRUE(processes_->ShowWindow(w, kSwMinimize));  // was visible
  EXPECT_TRUE(processes_->IsIconic(w));
  EXPECT_TRUE(processes_->ShowWindow(w, kSwRestore));
  EXPECT_FALSE(processes_->IsIconic(w));
  EXPECT_TRUE(processes_->ShowWindow(w, kSwHide));
  EXPECT_FALSE(processes_->IsWindowVisible(w));
  EXPECT_FALSE(processes_->ShowWindow(w, kSwShow));  // was hidden
  EXPECT_TRUE(processes_->SetForegroundWindow(w));
  EXPECT_EQ(processes_->GetForegroundWindow(), w);
  EXPECT_FALSE(processes_->DestroyWindow(w));  // not ours
  EXPECT_EQ(LastError(), kErrorAccessDenied);

  test::Touch(go);
  child->Wait(kInfinite);
  // The child sees the new title, so SetWindowText changed the child's window itself.
  EXPECT_NE(child->ReadCapturedOutput().find("title=Renamed by the parent\n"), std::string::npos);
  // The window went with its process.
  EXPECT_EQ(processes_->FindWindow("VlmTestWindow", ""), 0u);
  // With its process ended, the window is no longer foreground, GetWindowProcessId gives 0 with
  // kErrorInvalidWindowHandle, and it cannot be retitled.
  EXPECT_EQ(processes_->GetForegroundWindow(), 0u);
  EXPECT_EQ(processes_->GetWindowProcessId(w), 0u);
  EXPECT_EQ(LastError(), kErrorInvalidWindowHandle);
  EXPECT_FALSE(processes_->SetWindowText(w, "x"));
}

TEST_F(ProcessTest, OwnWindowsCanBeDestroyed) {
  // A is registered disabled and B hidden, as the checks below show; EnumProcessWindows lists the
  // two in registration order.
  WindowId a = processes_->RegisterWindow("VlmOwn", "A", true, false);
  WindowId b = processes_->RegisterWindow("VlmOwn", "B", false, true);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, a);
  EXPECT_EQ(processes_->EnumProcessWindows(processes_->GetCurrentProcessId()), (std::vector<WindowId>{a, b}));
  EXPECT_FALSE(processes_->IsWindowEnabled(a));
  EXPECT_FALSE(processes_->IsWindowVisible(b));
  EXPECT_EQ(processes_->FindWindow("VlmOwn", "B"), b);
  EXPECT_TRUE(processes_->DestroyWindow(a));
  EXPECT_EQ(processes_->FindWindow("VlmOwn", ""), b);
  // Destroying a window twice fails the second time with kErrorInvalidWindowHandle.
  EXPECT_FALSE(processes_->DestroyWindow(a));
  EXPECT_EQ(LastError(), kErrorInvalidWindowHandle);
}

TEST_F(ProcessTest, ShellExecuteStartsProgramsAndHandsTheRestToTheShell) {
  fs::path started = tm_.Dir() / "started";
  // A result above 32 means success; a program is started directly, as the touched file shows, and
  // leaves no line in the shell log.
  EXPECT_GT(processes_->ShellExecute("open", "helper.exe", "signal " + started.string(), "", kSwShowNormal), 32u);
  EXPECT_TRUE(test::WaitForFile(started));

  std::ofstream(tm_.Dir() / "c/Users/Public/readme.txt") << "text";
  // A URL, the explore verb and a document all go to the shell, which appends one JSON line each
  // to shell.log; the document name is joined to the given directory.
  EXPECT_GT(processes_->ShellExecute("open", "https://example.invalid/help?a=1", "", "", kSwShowNormal), 32u);
  EXPECT_GT(processes_->ShellExecute("explore", "C:\\Users", "", "", kSwShowNormal), 32u);
  EXPECT_GT(processes_->ShellExecute("open", "readme.txt", "", "C:\\Users\\Public", kSwShowNormal), 32u);
  // A missing file returns 2 and a missing folder 3, and neither reaches the log.
  EXPECT_EQ(processes_->ShellExecute("open", "C:\\Users\\missing.txt", "", "", kSwShowNormal), 2u);
  EXPECT_EQ(processes_->ShellExecute("open", "C:\\NoFolder\\missing.txt", "", "", kSwShowNormal), 3u);

  std::ifstream log(tm_.Dir() / "shell.log");
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(nlohmann::json::parse(line));
  // Three lines in order: the URL, the explore and the readme; the helper start and the two
  // failures add none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["file"], "https://example.invalid/help?a=1");
  EXPECT_EQ(lines[1]["verb"], "explore");
  EXPECT_EQ(lines[1]["file"], "C:\\Users");
  EXPECT_EQ(lines[2]["file"], "C:\\Users\\Public\\readme.txt");
  EXPECT_EQ(lines[2]["directory"], "C:\\Users\\Public");
  EXPECT_EQ(lines[2]["show"], kSwShowNormal);
}

}  // namespace
