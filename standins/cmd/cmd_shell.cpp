/*
 * Runs command lines as a command interpreter. RunLine expands, marks and parses a line, and Run
 * walks the resulting tree, letting each Result's ok flag and the exiting_ flag decide whether a
 * right side runs. For each Command node RunCommand applies the redirections to host descriptors 0
 * to 2 and runs Dispatch, then restores the descriptors. Dispatch picks a built-in by name or
 * hands the text to External, which searches for a program and starts it through the platform
 * layer. errorlevel_ carries the last reported level into %ERRORLEVEL% and IF ERRORLEVEL, and env_
 * holds the variables that SaveEnvironment exports for children.
 */
#include "cmd/cmd_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/winpath.h"

namespace vlm::standins::cmd {

namespace wp = platform::winpath;
using platform::LastError;

namespace {

// Short writes are retried from where they stopped.
void WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;  // a closed pipe ends the output, not the command
    done += static_cast<size_t>(n);
  }
}

// Characters that end a command name, so "echo.", "echo(" and "cd\" reach echo and cd with the
// rest as arguments.
bool IsNameEnd(char c) {
  return c == ' ' || c == '\t' || c == '.' || c == ',' || c == ';' || c == '=' || c == '(' || c == '/' ||
         c == '\\' || c == '+' || c == ':' || c == '[' || c == ']' || c == '"';
}

// The base is cut at its first dot and stripped of trailing blanks and colons before a case-blind
// compare, so a base of "nul.txt" or "NUL: " matches NUL.
bool IsDeviceName(const std::string& name, std::string_view device) {
  std::string base = wp::FileName(name);
  size_t dot = base.find('.');
  if (dot != std::string::npos) base.resize(dot);
  while (!base.empty() && (base.back() == ' ' || base.back() == ':')) base.pop_back();
  return wp::EqualsNoCase(base, device);
}

}  // namespace

Shell::Shell(platform::Platform& platform, const sim::Machine& machine, std::string commandLine)
    : platform_(platform), machine_(machine), commandLine_(std::move(commandLine)),
      env_(sim::proc::WindowsEnvironment(machine)) {}

// Both write to descriptors 1 and 2 directly, so redirections made with dup2 apply to built-in
// output too.
void Shell::Out(std::string_view utf8) { WriteAll(1, platform_.system.Utf8ToAnsi(utf8)); }
void Shell::Err(std::string_view utf8) { WriteAll(2, platform_.system.Utf8ToAnsi(utf8)); }

// ------------------------------------------------------------- variables

std::optional<std::string> Shell::Variable(const std::string& name) {
  // A variable in env_ wins over the dynamic names CD, ERRORLEVEL and CMDCMDLINE, which are
  // matched ignoring ASCII case.
  auto it = env_.find(name);
  if (it != env_.end()) return it->second;
  std::string upper = wp::ToUpperAscii(name);
  if (upper == "CD") return CurrentDirectory();
  if (upper == "ERRORLEVEL") return std::to_string(errorlevel_);
  if (upper == "CMDCMDLINE") return commandLine_;
  return std::nullopt;
}

void Shell::SaveEnvironment() {
  // Children take their Windows environment from this variable, so the
  // programs a line starts see what SET changed.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, value] : env_) j[name] = value;
  ::setenv(sim::proc::kWindowsEnvVar, j.dump().c_str(), 1);
}

// ---------------------------------------------------------------- running

void Shell::RunLine(std::string_view line) {
  // Expansion runs on the raw line before carets and quotes are seen, so a value holding & or |
  // acts as an operator. A parse error sets level 255 and runs nothing, while a blank line leaves
  // the level as it was.
  std::string expanded = ExpandVariables(line, [&](const std::string& name) { return Variable(name); });
  std::unique_ptr<Node> tree;
  try {
    tree = Parse(Mark(expanded));
  } catch (const ParseError& e) {
    Err(e.message + "\r\n");
    errorlevel_ = 255;
    return;
  }
  if (tree) Run(*tree);
}

// & runs the right side unless exiting_ is set, && only after success and || only after failure;
// the node's result is that of the last side run.
Result Shell::Run(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Command: return RunCommand(node.text);
    case Node::Kind::Sequence: {
      Result r = Run(*node.left);
      return exiting_ ? r : Run(*node.right);
    }
    case Node::Kind::And: {
      Result r = Run(*node.left);
      return exiting_ || !r.ok ? r : Run(*node.right);
    }
    case Node::Kind::Or: {
      Result r = Run(*node.left);
      return exiting_ || r.ok ? r : Run(*node.right);
    }
    case Node::Kind::Pipe: return RunPipe(node);
    case Node::Kind::If: return RunIf(node);
  }
  return Result::Unchanged();
}

Result Shell::RunPipe(const Node& node) {
  // The left side runs to its end into a buffer file that the right side
  // then reads as its input.
  FILE* buffer = std::tmpfile();
  if (!buffer) {
    Err("The system cannot find the path specified.\r\n");
    return Result::Failure();
  }
  int fd = ::fileno(buffer);
  // Stdout is parked on a descriptor of 10 or above with close-on-exec, so children do not inherit
  // the saved copy.
  int savedOut = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
  ::dup2(fd, 1);
  // The left side's result is dropped; the pipe reports its right side's result.
  Run(*node.left);
  ::dup2(savedOut, 1);
  ::close(savedOut);
  Result r = Result::Unchanged();
  // The dup2 copy shares fd's offset, which the left side advanced, so rewinding lets the right
  // side read the buffer from its start; with exiting_ set the right side is skipped and Unchanged
  // returned.
  if (!exiting_) {
    ::lseek(fd, 0, SEEK_SET);
    int savedIn = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
    ::dup2(fd, 0);
    r = Run(*node.right);
    ::dup2(savedIn, 0);
    ::close(savedIn);
  }
  // Closing the tmpfile buffer also deletes it.
  std::fclose(buffer);
  return r;
}

Result Shell::RunIf(const Node& node) {
  bool yes = false;
  if (node.test == "exist") {
    // Wildcards go through FindFiles on the full path; a plain name counts whether it is a file or
    // a folder.
    std::string path = Unquote(node.operand1);
    yes = path.find_first_of("*?") != std::string::npos
              ? !platform_.files.FindFiles(platform_.files.GetFullPathName(path)).empty()
              : Exists(path);
  } else if (node.test == "errorlevel") {
    char* end = nullptr;
    // The operand must be a whole decimal number: "2x" fails with level 255. Otherwise the test is
    // at-least, so IF ERRORLEVEL 1 holds for 1, 2 and up.
    long level = std::strtol(node.operand1.c_str(), &end, 10);
    if (end == node.operand1.c_str() || *end) {
      Err(node.operand1 + " was unexpected at this time.\r\n");
      return Result::Failure(255);
    }
    yes = errorlevel_ >= level;
  } else if (node.test == "defined") {
    // Only env_ is checked, so the dynamic names CD and ERRORLEVEL are never defined.
    yes = env_.count(node.operand1) > 0;
  } else {
    // Quotes stay part of the operands: "a"=="a" holds, "a"==a does not.
    yes = node.ignoreCase ? wp::EqualsNoCase(node.operand1, node.operand2) : node.operand1 == node.operand2;
  }
  if (node.negate) yes = !yes;
  return yes ? Run(*node.right) : Result::Unchanged();
}

Result Shell::RunCommand(const Text& text) {
  SimpleCommand command;
  try {
    command = SplitRedirections(text);
  } catch (const ParseError& e) {
    Err(e.message + "\r\n");
    errorlevel_ = 1;
    return Result::Failure();
  }
  // Restore runs even after a partial Redirect failure, undoing the handles changed so far;
  // errorlevel_ changes only when the result carries a level.
  SavedHandles saved;
  Result r = Result::Failure();
  if (Redirect(command.redirections, saved)) r = Dispatch(command.text);
  Restore(saved);
  if (r.errorlevel) errorlevel_ = *r.errorlevel;
  return r;
}

bool Shell::Redirect(const std::vector<Redirection>& redirections, SavedHandles& saved) {
  for (const auto& r : redirections) {
    // Only the first redirection of a handle saves it, so Restore gets the original back even
    // after 1>a 1>b.
    if (saved.fds[r.handle] < 0) saved.fds[r.handle] = ::fcntl(r.handle, F_DUPFD_CLOEXEC, 10);
    // Copies take whatever the source handle points to now, so >f 2>&1 sends both to f while 2>&1
    // >f leaves errors on the old output.
    if (r.duplicate >= 0) {
      ::dup2(r.duplicate, r.handle);
      continue;
    }
    int flags = r.handle == 0 ? O_RDONLY : O_WRONLY | O_CREAT | (r.append ? O_APPEND : O_TRUNC);
    std::string hostPath;
    if (IsDeviceName(r.target, "NUL")) {
      hostPath = "/dev/null";
    } else {
      std::string full = platform_.files.GetFullPathName(r.target);
      // The Windows path is mapped to the host. A missing parent folder, a folder as target or a
      // missing input file each ends with its own message.
      auto host = machine_.MapPath(full);
      std::error_code ec;
      if (!host || !sim::fs::is_directory(host->parent_path(), ec)) {
        Err("The system cannot find the path specified.\r\n");
        return false;
      }
      if (sim::fs::is_directory(*host, ec)) {
        Err("Access is denied.\r\n");
        return false;
      }
      if (r.handle == 0 && !sim::fs::exists(*host, ec)) {
        Err("The system cannot find the file specified.\r\n");
        return false;
      }
      hostPath = host->string();
    }
    // O_CLOEXEC covers only this temporary descriptor; dup2 gives the handle a copy without it, so
    // started programs inherit the redirection.
    int fd = ::open(hostPath.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
      Err("Access is denied.\r\n");
      return false;
    }
    ::dup2(fd, r.handle);
    ::close(fd);
  }
  return true;
}

// Each slot is reset to -1, so a second call does nothing.
void Shell::Restore(SavedHandles& saved) {
  for (int h = 0; h < 3; ++h) {
    if (saved.fds[h] < 0) continue;
    ::dup2(saved.fds[h], h);
    ::close(saved.fds[h]);
    saved.fds[h] = -1;
  }
}

Result Shell::Dispatch(const Text& text) {
  // Leading blanks and @ and trailing blanks are trimmed; nothing left means Unchanged.
  size_t start = 0;
  while (start < text.size() && (text.IsBlank(start) || text.Is(start, '@'))) ++start;
  size_t end = text.size();
  while (end > start && text.IsBlank(end - 1)) --end;
  if (start >= end) return Result::Unchanged();

  // "D:" alone changes the drive.
  if (end - start == 2 && text.Is(start + 1, ':') && std::isalpha(static_cast<unsigned char>(text.chars[start])))
    return ChangeDrive(static_cast<char>(std::toupper(static_cast<unsigned char>(text.chars[start]))));

  // The name check ignores literal flags: a quoted "echo" ends at its first character, gives an
  // empty name and so goes to External.
  size_t nameEnd = start;
  while (nameEnd < text.size() && !IsNameEnd(text.chars[nameEnd])) ++nameEnd;
  std::string name = wp::ToLowerAscii(text.chars.substr(start, nameEnd - start));
  Text args = text.Sub(nameEnd, text.size());
  if (name == "echo") return Echo(args);
  if (name == "rem") return Result::Unchanged();
  if (name == "type") return Type(args);
  if (name == "copy") return Copy(args);
  if (name == "del" || name == "erase") return Delete(args);
  if (name == "mkdir" || name == "md") return MakeDirectory(args);
  if (name == "rmdir" || name == "rd") return RemoveDirectory(args);
  if (name == "ren" || name == "rename") return Rename(args);
  if (name == "move") return Move(args);
  if (name == "exit") return Exit(args);
  if (name == "set") return Set(args);
  if (name == "cd" || name == "chdir") return ChangeDirectory(args);
  if (name == "ver") return Version();
  return External(text.Sub(start, text.size()));
}

// ------------------------------------------------------------ programs

std::optional<std::string> Shell::FindProgram(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // Only .COM and .EXE from PATHEXT are kept, in PATHEXT's order; without PATHEXT those two are
  // used.
  std::vector<std::string> extensions;
  {
    auto pathext = Variable("PATHEXT");
    std::stringstream parts(pathext ? *pathext : ".COM;.EXE");
    // Batch files need a batch interpreter; only programs are run.
    for (std::string ext; std::getline(parts, ext, ';');)
      if (wp::EqualsNoCase(ext, ".COM") || wp::EqualsNoCase(ext, ".EXE")) extensions.push_back(ext);
  }
  auto isFile = [&](const std::string& path) {
    uint32_t a = platform_.files.GetFileAttributes(path);
    return a != platform::kInvalidFileAttributes && !(a & platform::kFileAttributeDirectory);
  };
  // The name as the folder spells it ("tool.com" for "tool" + ".COM").
  auto spelled = [&](const std::string& path) {
    std::string full = platform_.files.GetFullPathName(path);
    auto entries = platform_.files.FindFiles(full);
    // When FindFiles returns exactly one entry its spelling is used; otherwise the full path as
    // given.
    return entries.size() == 1 ? wp::Join(wp::Parent(full), entries[0].name) : full;
  };
  auto candidates = [&](const std::string& base) -> std::optional<std::string> {
    // A name that already has an extension is tried as is first, so a document such as notes.txt
    // can be found; otherwise each kept extension is appended in turn.
    if (!wp::Extension(base).empty() && isFile(base)) return spelled(base);
    for (const auto& ext : extensions)
      if (isFile(base + ext)) return spelled(base + ext);
    return std::nullopt;
  };
  // A name with \, / or : is tried only as a path; otherwise the current directory comes before
  // each PATH folder, with quotes removed and empty entries skipped.
  if (name.find_first_of("\\/:") != std::string::npos) return candidates(platform_.files.GetFullPathName(name));
  std::vector<std::string> folders = {CurrentDirectory()};
  if (auto path = Variable("PATH")) {
    std::stringstream parts(*path);
    for (std::string folder; std::getline(parts, folder, ';');) {
      folder = Unquote(folder);
      if (!folder.empty()) folders.push_back(folder);
    }
  }
  for (const auto& folder : folders)
    if (auto found = candidates(wp::Join(folder, name))) return found;
  return std::nullopt;
}

Result Shell::External(const Text& text) {
  size_t i = 0;
  while (i < text.size() && !text.IsBlank(i)) ++i;
  std::string token = Unquote(text.chars.substr(0, i));
  // rest keeps its leading blank, which later separates the quoted program path from the
  // arguments.
  std::string rest = text.chars.substr(i);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();

  auto found = FindProgram(token);
  if (!found) {
    Err("'" + token + "' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n");
    return Result::Failure(9009);
  }
  int show = platform::kSwShowNormal;
  // A show mode from the host environment, when set, replaces the normal one; atoi turns text that
  // is not a number into 0.
  if (const char* s = std::getenv("VELMORIN_SHOW")) show = std::atoi(s);
  std::string ext = wp::ToLowerAscii(wp::Extension(*found));
  if (ext != ".exe" && ext != ".com") {
    // A document opens with the program the shell has for it.
    std::string parameters = rest;
    while (!parameters.empty() && (parameters.front() == ' ' || parameters.front() == '\t')) parameters.erase(0, 1);
    uint32_t r = platform_.processes.ShellExecute("", *found, parameters, CurrentDirectory(), show);
    // ShellExecute values above 32 mean success; smaller ones are error codes.
    if (r > 32) return Result::Success();
    Err(platform::ErrorMessage(r) + "\r\n");
    return Result::Failure();
  }

  platform::ProcessStartInfo start;
  start.commandLine = wp::QuoteArgument(*found) + rest;
  start.currentDirectory = CurrentDirectory();
  start.showMode = show;
  auto process = platform_.processes.CreateProcess(start);
  if (!process) {
    uint32_t error = LastError();
    // Bad-format and access-denied errors get the same message, and every start failure gives
    // level 9009.
    if (error == platform::kErrorBadExeFormat || error == platform::kErrorAccessDenied) {
      Err("The system cannot execute the specified program.\r\n");
    } else {
      Err(platform::ErrorMessage(error) + "\r\n");
    }
    return Result::Failure(9009);
  }
  // Waits without limit; exit code 0 is success and any other code fails with that level.
  process->Wait(platform::kInfinite);
  int code = static_cast<int>(process->ExitCode());
  return {code, code == 0};
}

// ------------------------------------------------------------- helpers

Shell::Arguments Shell::SplitArguments(const Text& args) {
  Arguments out;
  for (const auto& word : Words(args)) {
    // Any word of two or more characters starting with / is switches: "/f/q" adds FQ, "/-Y" adds
    // -Y; a lone / is a name.
    if (word.size() >= 2 && word[0] == '/') {
      // "/F/Q" holds two switches; "/-Y" is kept as '-' and 'Y'.
      for (char c : word)
        if (c != '/') out.switches += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      out.names.push_back(word);
    }
  }
  return out;
}

std::string Shell::ReadAnswer() {
  std::string line;
  char c;
  // Reading one byte at a time takes no more than the answer line from input, leaving later lines
  // for the next question or program. CR is dropped and end of input returns what was read.
  while (::read(0, &c, 1) == 1) {
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

bool Shell::Ask(const std::string& question, bool* all) {
  Out(question);
  std::string answer = ReadAnswer();
  Out("\r\n");
  while (!answer.empty() && answer.front() == ' ') answer.erase(0, 1);
  // Leading spaces are skipped and only the first character counts. Y is yes, and A is yes and
  // sets *all when all is given; anything else, even an empty answer, is no.
  char c = answer.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(answer[0])));
  if (c == 'A' && all) {
    *all = true;
    return true;
  }
  return c == 'Y';
}

// Folders are left out and each name is joined to the pattern's parent folder.
std::vector<std::string> Shell::MatchFiles(const std::string& fullPattern) {
  std::vector<std::string> files;
  std::string folder = wp::Parent(fullPattern);
  for (const auto& e : platform_.files.FindFiles(fullPattern))
    if (!(e.attributes & platform::kFileAttributeDirectory)) files.push_back(wp::Join(folder, e.name));
  return files;
}

bool Shell::IsFolder(const std::string& path) {
  uint32_t a = platform_.files.GetFileAttributes(path);
  return a != platform::kInvalidFileAttributes && (a & platform::kFileAttributeDirectory);
}

// True for folders as well as files, unlike IsFolder, which needs the folder bit.
bool Shell::Exists(const std::string& path) {
  return platform_.files.GetFileAttributes(path) != platform::kInvalidFileAttributes;
}

}  // namespace vlm::standins::cmd
