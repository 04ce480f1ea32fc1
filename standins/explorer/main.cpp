// explorer.exe of the simulated PC: a window on a folder is what a user
// would see, so what it was asked to open or select is recorded as one line
// of the machine's shell.log (the shell's "open" writes the same file).
// Ends with 1, as the system's file manager does when started this way.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/winpath.h"

using namespace vlm;
namespace wp = platform::winpath;
using nlohmann::json;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(std::string s) {
  while (!s.empty() && IsBlank(s.front())) s.erase(0, 1);
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  return s;
}

std::string Unquote(std::string s) {
  s = Trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// The text after the program name.
std::string Parameters(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  bool quoted = false;
  while (i < line.size() && (quoted || !IsBlank(line[i]))) {
    if (line[i] == '"') quoted = !quoted;
    ++i;
  }
  return Trim(std::string(line.substr(i)));
}

// Switches and objects are separated by commas outside quotes.
std::vector<std::string> Pieces(const std::string& parameters) {
  std::vector<std::string> pieces;
  std::string current;
  bool quoted = false;
  for (char c : parameters) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      pieces.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  pieces.push_back(current);
  return pieces;
}

}  // namespace

int main() {
  try {
    platform::Platform& platform = platform::Current();
    const sim::Machine& machine = sim::Machine::Current();
    const std::string parameters = Parameters(platform.processes.GetCommandLine());

    bool newWindow = false, explore = false;
    std::string root, select, open;
    std::vector<std::string> arguments;
    auto pieces = Pieces(parameters);
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string piece = Unquote(pieces[i]);
      std::string lower = wp::ToLowerAscii(piece);
      if (piece.empty()) continue;
      arguments.push_back(piece);
      if (lower == "/n") {
        newWindow = true;
      } else if (lower == "/e") {
        explore = true;
      } else if (lower == "/root" || lower == "/select") {
        // The object is the rest of the line: a path may hold commas.
        std::string object;
        for (size_t j = i + 1; j < pieces.size(); ++j) object += (j > i + 1 ? "," : "") + pieces[j];
        object = Unquote(object);
        arguments.push_back(object);
        (lower == "/root" ? root : select) = object;
        break;
      } else {
        open = piece;
      }
    }

    // Relative paths are taken from the current folder; shell names
    // ("::{GUID}", "shell:Downloads") stay as they are.
    auto full = [&](const std::string& path) {
      if (path.empty() || path.find(':') != std::string::npos || path.rfind("\\\\", 0) == 0) return path;
      return platform.files.GetFullPathName(path);
    };
    select = full(select);
    open = full(open);
    root = full(root);
    if (!select.empty()) {
      open = wp::Parent(select);
    } else if (open.empty()) {
      open = root;
    }
    const std::string target = select.empty() ? open : select;
    const bool exists = !target.empty() && platform.files.GetFileAttributes(target) != platform::kInvalidFileAttributes;

    int show = platform::kSwShowNormal;
    if (const char* s = std::getenv("VELMORIN_SHOW")) show = std::atoi(s);
    json line = {{"program", "explorer.exe"},
                 {"verb", "open"},
                 {"file", target},
                 {"parameters", parameters},
                 {"directory", platform.files.GetCurrentDirectory()},
                 {"show", show},
                 {"pid", ::getpid()},
                 {"arguments", arguments},
                 {"open", open},
                 {"select", select},
                 {"root", root},
                 {"newWindow", newWindow},
                 {"explore", explore},
                 {"exists", exists}};
    {
      sim::Machine::WriteLock lock(machine);
      std::ofstream out(machine.Dir() / "shell.log", std::ios::app | std::ios::binary);
      out << line.dump() << '\n';
      if (!out) {
        std::fprintf(stderr, "explorer: %s\n", platform::ErrorMessage(platform::kErrorAccessDenied).c_str());
        return 1;
      }
    }
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "explorer: %s\n", e.what());
    return 1;
  }
}
