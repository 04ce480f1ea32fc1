// SCHTASKS.EXE of the simulated PC with the command lines the product uses
// for its logon task, and the errors of the tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/sim/sim_tasks.h"
#include "standins/system_tools_fixture.h"

namespace vlm::test {
namespace {

using SchtasksTest = SystemToolsTest;

// The product's line: the program path is quoted inside the quoted /TR value.
const char* const kCreate =
    "SCHTASKS.EXE /Create /TN Velmorin /TR \"\"C:\\Program Files\\Velmorin\\Velmorin.exe\" /runonce\" "
    "/RU \"NT AUTHORITY\\SYSTEM\" /SC ONLOGON /F";

// Run from System32 under the .EXE name. Success prints one CRLF-terminated line and exits with 0.
TEST_F(SchtasksTest, CreateRecordsTheTask) {
  Ran r = Run(kCreate, "C:\\Windows\\System32");
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.output, "SUCCESS: The scheduled task \"Velmorin\" has successfully been created.\r\n");
  // The task is looked up in lower case yet stored as "Velmorin": names match without regard to
  // case and keep the case they were created with.
  auto task = sim::FindTask(*machine_, "velmorin");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->name, "Velmorin");
  // The outer quotes of /TR are removed; the inner ones around the program path stay in the stored
  // command.
  EXPECT_EQ(task->command, "\"C:\\Program Files\\Velmorin\\Velmorin.exe\" /runonce");
  // The account "NT AUTHORITY\SYSTEM" is stored as SYSTEM.
  EXPECT_EQ(task->runAs, "SYSTEM");
  EXPECT_EQ(task->schedule, "ONLOGON");
  // The same line again replaces it (/F).
  EXPECT_EQ(Run(kCreate).code, 0u);
  // Still one task: /F replaced the existing task instead of adding a second.
  EXPECT_EQ(sim::ReadTasks(*machine_).size(), 1u);
}

TEST_F(SchtasksTest, DuplicateNeedsForce) {
  ASSERT_EQ(Run("SCHTASKS /Create /TN Job /TR C:\\a.exe /SC ONSTART").code, 0u);
  // job differs from Job only in case, so it names the same task. Without /F the create fails with
  // exit 1 and the first command stays.
  Ran r = Run("SCHTASKS /Create /TN job /TR C:\\b.exe /SC ONSTART");
  EXPECT_EQ(r.code, 1u);
  EXPECT_EQ(r.output, "ERROR: Cannot create a file when that file already exists.\r\n");
  EXPECT_EQ(sim::FindTask(*machine_, "Job")->command, "C:\\a.exe");

  // With /F the same name is replaced, and a ONCE schedule stores its /ST start time.
  r = Run("SCHTASKS /Create /TN job /TR \"C:\\b.exe -x\" /SC ONCE /ST 09:30 /F");
  EXPECT_EQ(r.code, 0u) << r.output;
  auto tasks = sim::ReadTasks(*machine_);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].command, "C:\\b.exe -x");
  EXPECT_EQ(tasks[0].schedule, "ONCE");
  EXPECT_EQ(tasks[0].startTime, "09:30");
  // Without /RU the task runs as the user.
  EXPECT_EQ(tasks[0].runAs, "User");
}

TEST_F(SchtasksTest, DeleteAndQuery) {
  Ran r = Run("SCHTASKS /Query");
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.output, "INFO: There are no scheduled tasks presently available at your access level.\r\n");

  ASSERT_EQ(Run(kCreate).code, 0u);
  r = Run("SCHTASKS /Query /TN Velmorin");
  EXPECT_EQ(r.code, 0u);
  // Each column is padded to the width of its rule line. An ONLOGON task has no next run time,
  // which is shown as N/A.
  EXPECT_EQ(r.output,
            "\r\nFolder: \\\r\n"
            "TaskName                                 Next Run Time          Status         \r\n"
            "======================================== ====================== ===============\r\n"
            "Velmorin                                 N/A                    Ready          \r\n");
  // /FO LIST /V prints one padded field per line and spells out ONLOGON as "At logon time".
  r = Run("SCHTASKS /Query /TN Velmorin /FO LIST /V");
  EXPECT_NE(r.output.find("TaskName:      \\Velmorin\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Task To Run:   \"C:\\Program Files\\Velmorin\\Velmorin.exe\" /runonce\r\n"),
            std::string::npos);
  EXPECT_NE(r.output.find("Run As User:   SYSTEM\r\n"), std::string::npos);
  EXPECT_NE(r.output.find("Schedule Type: At logon time\r\n"), std::string::npos);

  // Without /F the tool asks; no answer keeps the task.
  r = Run("SCHTASKS /Delete /TN Velmorin");
  // The run gets no answer on its input, so only the prompt is printed and the task is kept.
  EXPECT_EQ(r.output, "WARNING: Are you sure you want to remove the task \"Velmorin\" (Y/N)? \r\n");
  EXPECT_TRUE(sim::FindTask(*machine_, "Velmorin"));

  r = Run("SCHTASKS.EXE /Delete /TN Velmorin /F", "C:\\Windows\\System32");
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.output, "SUCCESS: The scheduled task \"Velmorin\" was successfully deleted.\r\n");
  EXPECT_FALSE(sim::FindTask(*machine_, "Velmorin"));

  // A second delete of the removed task and a query for it fail alike, with exit 1 and the
  // not-found message.
  r = Run("SCHTASKS /Delete /TN Velmorin /F");
  EXPECT_EQ(r.code, 1u);
  EXPECT_EQ(r.output, "ERROR: The system cannot find the file specified.\r\n");
  r = Run("SCHTASKS /Query /TN Velmorin");
  EXPECT_EQ(r.code, 1u);
  EXPECT_EQ(r.output, "ERROR: The system cannot find the file specified.\r\n");
}

TEST_F(SchtasksTest, BadCommandLines) {
  struct Case {
    const char* line;
    const char* output;
  };
  const Case cases[] = {
      {"SCHTASKS /Create /TN x /SC ONLOGON",
       "ERROR: Invalid syntax. Mandatory option '/tr' is missing.\r\nType \"SCHTASKS /CREATE /?\" for usage.\r\n"},
      {"SCHTASKS /Create /TN x /TR a.exe",
       "ERROR: Invalid syntax. Mandatory option '/sc' is missing.\r\nType \"SCHTASKS /CREATE /?\" for usage.\r\n"},
      {"SCHTASKS /Create /TN x /TR a.exe /SC SOMETIMES",
       "ERROR: Invalid Schedule Type specified.\r\nType \"SCHTASKS /CREATE /?\" for usage.\r\n"},
      {"SCHTASKS /Create /TN x /TR a.exe /SC ONLOGON /Q",
       "ERROR: Invalid argument/option - '/Q'.\r\nType \"SCHTASKS /CREATE /?\" for usage.\r\n"},
      {"SCHTASKS /Create /TN x /TR a.exe /SC ONLOGON /TN",
       "ERROR: Invalid syntax. Option '/tn' not allowed more than '1' time(s).\r\nType \"SCHTASKS /CREATE /?\" for usage.\r\n"},
      {"SCHTASKS /Create /TN x /TR a.exe /SC ONLOGON /RU nobody",
       "ERROR: No mapping between account names and security IDs was done.\r\n"},
      {"SCHTASKS /Create /TN a:b /TR a.exe /SC ONLOGON",
       "ERROR: The filename, directory name, or volume label syntax is incorrect.\r\n"},
      {"SCHTASKS /Create /TN x /TR a.exe /SC ONCE",
       "ERROR: Invalid syntax. Mandatory option '/st' is missing.\r\nType \"SCHTASKS /CREATE /?\" for usage.\r\n"},
      {"SCHTASKS /Delete",
       "ERROR: Invalid syntax. Mandatory option '/tn' is missing.\r\nType \"SCHTASKS /DELETE /?\" for usage.\r\n"},
      {"SCHTASKS /Delete /TN", "ERROR: Invalid syntax. Value expected for '/tn'.\r\nType \"SCHTASKS /DELETE /?\" for usage.\r\n"},
      {"SCHTASKS /Frobnicate", "ERROR: Invalid argument/option - '/Frobnicate'.\r\nType \"SCHTASKS /?\" for usage.\r\n"},
  };
  // Every bad line fails with exit 1 and its exact message. Option names appear in lower case, and
  // syntax errors add the usage hint of their subcommand.
  for (const auto& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.code, 1u) << c.line;
    EXPECT_EQ(r.output, c.output) << c.line;
  }
  // None of the lines created a task, including the one that failed only on its account.
  EXPECT_TRUE(sim::ReadTasks(*machine_).empty());
}

TEST_F(SchtasksTest, RunStartsTheCommand) {
  InstallHelper("C:\\Tools\\helper.exe");
  ASSERT_EQ(Run("SCHTASKS /Create /TN Touch /TR \"C:\\Tools\\helper.exe signal " + (dir_ / "ran").string() +
                "\" /SC ONSTART")
                .code,
            0u);
  // The exit code reports only that the command was started; its effect is awaited below.
  Ran r = Run("SCHTASKS /Run /TN Touch");
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.output, "SUCCESS: Attempted to run the scheduled task \"Touch\".\r\n");
  // Polls for the helper's file for up to 500 × 10 ms, which is five seconds.
  for (int i = 0; i < 500 && !fs::exists(dir_ / "ran"); ++i) usleep(10000);
  EXPECT_TRUE(fs::exists(dir_ / "ran"));
}

TEST_F(SchtasksTest, DamagedTaskFileIsReported) {
  // With 5 where the task list belongs, the file cannot be read and ReadTasks throws MachineError.
  sim::WriteFileAtomically(sim::TasksFile(*machine_), "{\"tasks\": 5}");
  EXPECT_THROW(sim::ReadTasks(*machine_), sim::MachineError);
  Ran r = Run(kCreate);
  // The tool fails with exit 1 and names tasks.json in its message instead of overwriting the
  // file.
  EXPECT_EQ(r.code, 1u);
  EXPECT_NE(r.output.find("tasks.json"), std::string::npos) << r.output;
  // Nothing was written over it.
  std::ifstream in(sim::TasksFile(*machine_));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"tasks\": 5}");
}

}  // namespace
}  // namespace vlm::test
