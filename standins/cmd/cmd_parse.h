// How the command interpreter reads a command line: its own switches and
// the quote rule of /C, variable expansion, then carets and quotes, the
// operators & && || | and IF, and the redirections of one command.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::standins::cmd {

// --- the interpreter's own command line ----------------------------------

struct Invocation {
  bool runOnce = false;    // /C or /K: run `command` and end
  bool stripSwitch = false;  // /S
  std::string command;     // the text after /C or /K, quote rule applied
};

// Splits "cmd.exe [/Q] [/D] [/S] /C text" into its parts. `isProgram` tells
// whether a text names a program file; the quote rule needs it.
Invocation ParseInvocation(std::string_view commandLine,
                           const std::function<bool(const std::string&)>& isProgram);

// The rule for quotes after /C: they stay when there is no /S, exactly two
// quotes, no special character (&<>()@^|) and at least one blank between
// them, and the quoted text names a program. Otherwise a leading quote goes
// with the last quote of the line.
std::string ApplyQuoteRule(std::string_view rest, bool stripSwitch,
                           const std::function<bool(const std::string&)>& isProgram);

// --- text with quoted and escaped characters marked ---------------------

// A character is literal when it stands inside quotes or after a caret:
// it is then never an operator, a redirection or a separator.
struct Text {
  std::string chars;
  std::vector<bool> literal;

  size_t size() const { return chars.size(); }
  bool Is(size_t i, char c) const { return i < chars.size() && chars[i] == c && !literal[i]; }
  bool IsBlank(size_t i) const {
    return i < chars.size() && !literal[i] && (chars[i] == ' ' || chars[i] == '\t');
  }
  Text Sub(size_t from, size_t to) const;
  void Append(const Text& other, size_t from, size_t to);
};

// Carets escape the next character outside quotes and disappear; quotes
// stay in the text (the commands see them) and mark what they enclose.
Text Mark(std::string_view line);

// %NAME% takes the value of a variable; undefined names stay as written.
std::string ExpandVariables(std::string_view line,
                            const std::function<std::optional<std::string>(const std::string&)>& lookup);

// --- the command tree ----------------------------------------------------

struct Node {
  enum class Kind { Command, Sequence, And, Or, Pipe, If };
  Kind kind = Kind::Command;
  Text text;  // Command: the command with its redirections
  std::unique_ptr<Node> left, right;
  // If: [/I] [NOT] EXIST x | ERRORLEVEL n | DEFINED v | a==b, then `right`.
  bool ignoreCase = false;
  bool negate = false;
  std::string test;  // "exist", "errorlevel", "defined" or "=="
  std::string operand1, operand2;
};

struct ParseError {
  std::string message;
};

// Parses a whole (expanded) line. Throws ParseError for a broken line.
std::unique_ptr<Node> Parse(const Text& line);

// --- one command ---------------------------------------------------------

struct Redirection {
  int handle = 1;      // 0 input, 1 output, 2 errors
  bool append = false;
  int duplicate = -1;  // n>&m: the handle to copy
  std::string target;  // file name without quotes
};

struct SimpleCommand {
  Text text;  // the command without its redirections
  std::vector<Redirection> redirections;
};

// Takes the redirections out of a command. Throws ParseError when one has
// no target.
SimpleCommand SplitRedirections(const Text& command);

// Words of a text, split at unquoted blanks; quotes are removed.
std::vector<std::string> Words(const Text& text);
std::string Unquote(std::string_view s);

}  // namespace vlm::standins::cmd
