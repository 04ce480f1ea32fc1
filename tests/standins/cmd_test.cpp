// cmd.exe of the simulated PC, run the way the product runs it:
// "<COMSPEC> /C <command>" with its output captured.
#include <gtest/gtest.h>

#include "standins/system_tools_fixture.h"

namespace vlm::test {
namespace {

class CmdTest : public SystemToolsTest {
 protected:
  void SetUp() override {
    SystemToolsTest::SetUp();
    InstallHelper("C:\\Tools\\helper.exe");
    InstallHelper("C:\\Tools\\with space\\helper.exe");
    WriteFile("C:\\w\\a.txt", "alpha\r\n");
  }
};

struct LineCase {
  const char* line;
  uint32_t code;
  const char* output;
};

const char* const kNotRecognized =
    "'nosuch' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n";

TEST_F(CmdTest, CommandLines) {
  const LineCase cases[] = {
      // built-ins
      {"cmd.exe /C echo hello", 0, "hello\r\n"},
      {"cmd.exe /c echo.", 0, "\r\n"},
      {"cmd.exe /c echo", 0, "ECHO is on.\r\n"},
      {"cmd.exe /c echo off", 0, ""},
      {"cmd.exe /c type C:\\w\\a.txt", 0, "alpha\r\n"},
      {"cmd.exe /c type C:\\w\\none.txt", 1, "The system cannot find the file specified.\r\n"},
      {"cmd.exe /c ver", 0, "\r\nMicrosoft Windows [Version 10.0.19045]\r\n"},
      {"cmd.exe /c rem nothing at all", 0, ""},
      // chaining
      {"cmd.exe /c echo a& echo b", 0, "a\r\nb\r\n"},
      {"cmd.exe /c echo a ^& b", 0, "a & b\r\n"},
      {"cmd.exe /c echo \"a & b\"", 0, "\"a & b\"\r\n"},
      {"cmd.exe /c exit 3&& echo skipped", 3, ""},
      {"cmd.exe /c C:\\Tools\\helper.exe exit 3|| echo ran", 3, "ran\r\n"},
      {"cmd.exe /c exit 3|| echo never", 3, ""},
      {"cmd.exe /c type C:\\w\\a.txt && echo ok|| echo failed", 0, "alpha\r\nok\r\n"},
      {"cmd.exe /c type C:\\w\\none.txt 2>nul && echo ok || echo failed", 1, "failed\r\n"},
      {"cmd.exe /c echo a &&", 255, "The syntax of the command is incorrect.\r\n"},
      {"cmd.exe /c && echo a", 255, "&& was unexpected at this time.\r\n"},
      // exit codes
      {"cmd.exe /c exit /b 5", 5, ""},
      {"cmd.exe /c exit 7 & echo never", 7, ""},
      {"cmd.exe /c exit -1", 0xFFFFFFFFu, ""},
      {"cmd.exe /c C:\\Tools\\helper.exe exit 2 & echo after", 2, "after\r\n"},
      // unknown programs
      {"cmd.exe /c nosuch", 9009, kNotRecognized},
      {"cmd.exe /c nosuch arg 2>nul || echo fallback", 9009, "fallback\r\n"},
      {"cmd.exe /c cmd.exe /c nosuch", 9009, kNotRecognized},
      // quotes after /C
      {"cmd.exe /c \"echo x\"", 0, "x\r\n"},
      {"cmd.exe /c \"echo \"q\" tail\" kept", 0, "\"q\" tail kept\r\n"},
      {"cmd.exe /c \"\"C:\\Tools\\with space\\helper.exe\" args one two\"", 0, "[one]\n[two]\n"},
      // two quotes around a program with a blank stay; with /S they go
      {"cmd.exe /c \"C:\\Tools\\with space\\helper.exe\"", 0, ""},
      {"cmd.exe /s /c \"C:\\Tools\\with space\\helper.exe\"", 9009,
       "'C:\\Tools\\with' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n"},
      // IF takes the rest of the line
      {"cmd.exe /c if exist C:\\Windows echo yes & echo also", 0, "yes \r\nalso\r\n"},
      {"cmd.exe /c if exist C:\\nothing echo yes & echo also", 0, ""},
      {"cmd.exe /c if not exist C:\\nothing echo no", 0, "no\r\n"},
      {"cmd.exe /c if exist C:\\w\\*.txt echo some", 0, "some\r\n"},
      {"cmd.exe /c if /i \"A\"==\"a\" echo same", 0, "same\r\n"},
      {"cmd.exe /c if \"A\"==\"a\" echo same", 0, ""},
      {"cmd.exe /c if defined COMSPEC echo set", 0, "set\r\n"},
      // variables
      {"cmd.exe /c echo %SystemRoot%", 0, "C:\\Windows\r\n"},
      {"cmd.exe /c echo %NOPE%", 0, "%NOPE%\r\n"},
      {"cmd.exe /c set FOO=bar& echo %FOO%", 0, "%FOO%\r\n"},
      {"cmd.exe /c set FOO=bar& C:\\Tools\\helper.exe env FOO", 0, "FOO=bar\n"},
      {"cmd.exe /c set NOPE_X", 1, "Environment variable NOPE_X not defined\r\n"},
      // programs: output, exit code, search
      {"cmd.exe /c C:\\Tools\\helper.exe output 5 exit 4", 4, "abcde"},
      {"cmd.exe /c cd /d C:\\Tools & helper output 3", 0, "abc"},
      {"cmd.exe /c set PATH=C:\\Tools& helper output 2", 0, "ab"},
      {"cmd.exe /c cd C:\\w & C:\\Tools\\helper.exe cwd", 0, nullptr},
      // redirection
      {"cmd.exe /c echo hidden>nul", 0, ""},
      {"cmd.exe /c echo x> C:\\nofolder\\f.txt", 1, "The system cannot find the path specified.\r\n"},
      {"cmd.exe /c C:\\Tools\\helper.exe stderr oops 2>nul", 0, ""},
      {"cmd.exe /c C:\\Tools\\helper.exe stderr oops >nul", 0, "oops\n"},
      {"cmd.exe /c C:\\Tools\\helper.exe stderr oops >nul 2>&1", 0, ""},
  };
  for (const auto& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.code, c.code) << c.line << "\n" << r.output;
    if (c.output) {
      EXPECT_EQ(r.output, c.output) << c.line;
    }
  }
  // The program started after CD runs in that folder.
  EXPECT_NE(Run("cmd.exe /c cd C:\\w & C:\\Tools\\helper.exe cwd").output.find("CWD=C:\\w\n"), std::string::npos);
}

TEST_F(CmdTest, RedirectionWritesFiles) {
  Ran r = Run("cmd.exe /c echo one>C:\\w\\out.txt& echo two>>C:\\w\\out.txt& type C:\\w\\out.txt");
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.output, "one\r\ntwo\r\n");
  EXPECT_EQ(ReadFile("C:\\w\\out.txt"), "one\r\ntwo\r\n");

  // Standard error into the same file only with 2>&1, in that order.
  Run("cmd.exe /c C:\\Tools\\helper.exe output 3 stderr err > C:\\w\\both.txt 2>&1");
  EXPECT_EQ(ReadFile("C:\\w\\both.txt"), "abcerr\n");
  r = Run("cmd.exe /c C:\\Tools\\helper.exe output 3 stderr err > C:\\w\\only.txt");
  EXPECT_EQ(ReadFile("C:\\w\\only.txt"), "abc");
  EXPECT_EQ(r.output, "err\n");

  // A quoted target with a blank; the exit code of the program stays.
  r = Run("cmd.exe /c C:\\Tools\\helper.exe output 2 exit 6 >\"C:\\w\\a b.txt\"");
  EXPECT_EQ(r.code, 6u);
  EXPECT_EQ(ReadFile("C:\\w\\a b.txt"), "ab");
}

TEST_F(CmdTest, FileCommands) {
  struct Step {
    const char* line;
    uint32_t code;
    const char* output;
  };
  const Step steps[] = {
      {"cmd.exe /c mkdir C:\\w\\x\\y\\z", 0, ""},
      {"cmd.exe /c md C:\\w\\x", 1, "A subdirectory or file C:\\w\\x already exists.\r\n"},
      {"cmd.exe /c copy /Y C:\\w\\a.txt C:\\w\\x\\y", 0, "        1 file(s) copied.\r\n"},
      {"cmd.exe /c copy C:\\w\\none.txt C:\\w\\x", 1,
       "The system cannot find the file specified.\r\n        0 file(s) copied.\r\n"},
      {"cmd.exe /c copy C:\\w\\a.txt C:\\w\\a.txt", 1,
       "The file cannot be copied onto itself.\r\n        0 file(s) copied.\r\n"},
      {"cmd.exe /c ren C:\\w\\x\\y\\a.txt b.txt", 0, ""},
      {"cmd.exe /c ren C:\\w\\x\\y\\gone.txt c.txt", 1, "The system cannot find the file specified.\r\n"},
      {"cmd.exe /c move C:\\w\\x\\y\\b.txt C:\\w\\moved.txt", 0, "        1 file(s) moved.\r\n"},
      {"cmd.exe /c del C:\\w\\moved.txt", 0, ""},
      {"cmd.exe /c del C:\\w\\moved.txt", 0, "Could Not Find C:\\w\\moved.txt\r\n"},
      {"cmd.exe /c rd C:\\w\\x", 1, "The directory is not empty.\r\n"},
      {"cmd.exe /c rd /s /q C:\\w\\x", 0, ""},
      {"cmd.exe /c rd C:\\w\\x", 1, "The system cannot find the file specified.\r\n"},
  };
  for (const auto& s : steps) {
    Ran r = Run(s.line);
    EXPECT_EQ(r.code, s.code) << s.line << "\n" << r.output;
    EXPECT_EQ(r.output, s.output) << s.line;
  }
  EXPECT_FALSE(Exists("C:\\w\\x"));
  EXPECT_FALSE(Exists("C:\\w\\moved.txt"));
  EXPECT_EQ(ReadFile("C:\\w\\a.txt"), "alpha\r\n");
}

TEST_F(CmdTest, CopyAsksBeforeOverwriting) {
  WriteFile("C:\\w\\b.txt", "old");
  // No answer (no input): the file stays.
  Ran r = Run("cmd.exe /c copy C:\\w\\a.txt C:\\w\\b.txt");
  EXPECT_EQ(r.output, "Overwrite C:\\w\\b.txt? (Yes/No/All): \r\n        0 file(s) copied.\r\n");
  EXPECT_EQ(ReadFile("C:\\w\\b.txt"), "old");
  // A "y" through a pipe answers the question.
  r = Run("cmd.exe /c echo y| copy C:\\w\\a.txt C:\\w\\b.txt");
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(ReadFile("C:\\w\\b.txt"), "alpha\r\n");
  // /Y does not ask; a folder target takes the file name.
  WriteFile("C:\\w\\b.txt", "old");
  r = Run("cmd.exe /c copy /y C:\\w\\a.txt C:\\w\\b.txt");
  EXPECT_EQ(r.output, "        1 file(s) copied.\r\n");
  EXPECT_EQ(ReadFile("C:\\w\\b.txt"), "alpha\r\n");
}

TEST_F(CmdTest, DeleteSwitches) {
  WriteFile("C:\\d\\one.log", "1");
  WriteFile("C:\\d\\keep.txt", "k");
  WriteFile("C:\\d\\sub\\two.log", "2");
  WriteFile("C:\\d\\ro.log", "r");
  ASSERT_TRUE(sim::CreateFileSystem(*machine_)->SetFileAttributes("C:\\d\\ro.log", platform::kFileAttributeReadOnly));

  // Read-only files need /F.
  Ran r = Run("cmd.exe /c del /q C:\\d\\ro.log");
  EXPECT_EQ(r.output, "C:\\d\\ro.log\r\nAccess is denied.\r\n");
  EXPECT_TRUE(Exists("C:\\d\\ro.log"));
  // DEL keeps level 0 for a refused or missing file, but || sees the failure.
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(Run("cmd.exe /c del C:\\d\\none.log || echo failed").output,
            "Could Not Find C:\\d\\none.log\r\nfailed\r\n");

  r = Run("cmd.exe /c del /F /S /Q C:\\d\\*.log");
  EXPECT_EQ(r.code, 0u);
  EXPECT_NE(r.output.find("Deleted file - C:\\d\\one.log\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Deleted file - C:\\d\\sub\\two.log\r\n"), std::string::npos) << r.output;
  EXPECT_FALSE(Exists("C:\\d\\ro.log"));
  EXPECT_FALSE(Exists("C:\\d\\sub\\two.log"));
  EXPECT_TRUE(Exists("C:\\d\\keep.txt"));

  // A whole folder asks first; with /Q it does not.
  r = Run("cmd.exe /c erase C:\\d");
  EXPECT_EQ(r.output, "C:\\d\\*, Are you sure (Y/N)? \r\n");
  EXPECT_TRUE(Exists("C:\\d\\keep.txt"));
  Run("cmd.exe /c erase /q C:\\d");
  EXPECT_FALSE(Exists("C:\\d\\keep.txt"));
  EXPECT_TRUE(Exists("C:\\d\\sub"));
}

TEST_F(CmdTest, ProgramsAreFoundWithTheirExtensions) {
  // .COM comes before .EXE, as PATHEXT orders them.
  InstallHelper("C:\\Tools\\tool.com");
  InstallHelper("C:\\Tools\\tool.exe");
  Ran r = Run("cmd.exe /c tool cmdline", "C:\\Tools");
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.output, "CMDLINE=C:\\Tools\\tool.com cmdline\n");
  // An explicit folder does not search PATH.
  r = Run("cmd.exe /c .\\helper.exe output 1", "C:\\Windows");
  EXPECT_EQ(r.code, 9009u);
}

TEST_F(CmdTest, OutputInTheAnsiCodePage) {
  // The machine's code page is 936: the console shows GBK bytes.
  Ran r = Run("cmd.exe /c echo \xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(r.output, "\xD6\xD0\xCE\xC4\r\n");
}

TEST_F(CmdTest, LinesFromStandardInputWithoutC) {
  // Without /C the lines come from standard input (none here): the banner
  // and a prompt, then the end.
  Ran r = Run("cmd.exe");
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.output, "Microsoft Windows [Version 10.0.19045]\r\n\r\nC:\\>");
}

}  // namespace
}  // namespace vlm::test
