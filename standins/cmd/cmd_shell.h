// The command interpreter: runs a parsed line on the machine. Output goes to
// the standard handles (redirections replace them around a command), texts
// in the machine's ANSI code page as a console shows them.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cmd_parse.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/proc_common.h"

namespace vlm::standins::cmd {

// What a command leaves behind: the new ERRORLEVEL (unset when the command
// keeps the old one) and whether it succeeded, for && and ||. The two
// differ for DEL, which reports files it cannot find but keeps level 0.
struct Result {
  std::optional<int> errorlevel;
  bool ok = true;
  static Result Success() { return {0, true}; }
  static Result Failure(int level = 1) { return {level, false}; }
  static Result Unchanged() { return {std::nullopt, true}; }
};

class Shell {
 public:
  Shell(platform::Platform& platform, const sim::Machine& machine, std::string commandLine);

  // Expands, parses and runs one line.
  void RunLine(std::string_view line);
  bool Exiting() const { return exiting_; }
  int ExitCode() const { return errorlevel_; }

  // The Windows path of the program a command name starts, searched the
  // interpreter's way (current folder, then PATH, with the program
  // extensions of PATHEXT).
  std::optional<std::string> FindProgram(const std::string& name);
  std::string CurrentDirectory() { return platform_.files.GetCurrentDirectory(); }

  // Output in the console's code page.
  void Out(std::string_view utf8);
  void Err(std::string_view utf8);

 private:
  Result Run(const Node& node);
  Result RunCommand(const Text& text);
  Result Dispatch(const Text& text);
  Result RunPipe(const Node& node);
  Result RunIf(const Node& node);
  Result External(const Text& text);

  // Redirections of one command: the previous handles are kept to put back.
  struct SavedHandles {
    int fds[3] = {-1, -1, -1};
  };
  bool Redirect(const std::vector<Redirection>& redirections, SavedHandles& saved);
  static void Restore(SavedHandles& saved);

  // Built-in commands; `args` is the text after the command name.
  Result Echo(const Text& args);
  Result Type(const Text& args);
  Result Copy(const Text& args);
  Result Delete(const Text& args);
  Result MakeDirectory(const Text& args);
  Result RemoveDirectory(const Text& args);
  Result Rename(const Text& args);
  Result Move(const Text& args);
  Result Exit(const Text& args);
  Result Set(const Text& args);
  Result ChangeDirectory(const Text& args);
  Result ChangeDrive(char letter);
  Result Version();

  // Switches ("/Y", "/F/Q" -> 'Y', 'F', 'Q' in upper case) and the other
  // words of a built-in's arguments.
  struct Arguments {
    std::string switches;
    std::vector<std::string> names;
    bool Has(char c) const { return switches.find(c) != std::string::npos; }
  };
  static Arguments SplitArguments(const Text& args);
  bool AsksBeforeOverwriting(const Arguments& a);

  // "Overwrite X? (Yes/No/All): " and friends; true for a yes.
  bool Ask(const std::string& question, bool* all = nullptr);
  std::string ReadAnswer();
  // Files matching a name that may hold wildcards (full paths), folders left out.
  std::vector<std::string> MatchFiles(const std::string& fullPattern);
  bool IsFolder(const std::string& path);
  bool Exists(const std::string& path);
  void SetCurrentDirectory(const std::string& path);

  std::optional<std::string> Variable(const std::string& name);
  void SaveEnvironment();

  platform::Platform& platform_;
  const sim::Machine& machine_;
  std::string commandLine_;
  sim::proc::Environment env_;
  std::map<char, std::string> driveDirectories_;
  int errorlevel_ = 0;
  bool exiting_ = false;
};

}  // namespace vlm::standins::cmd
