// wimlib-imagex.exe: the WIM imaging command-line tool. The arguments that
// name files or folders (Windows paths) are mapped to the machine's host
// folders and the host's wimlib-imagex does the work; its output (progress
// lines included, "\r" and all) is passed through with the host paths
// written back as the Windows paths they came from.
//
// There are no shadow copies here: --snapshot is dropped with a notice and
// the live folder is captured.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/winpath.h"

extern char** environ;

namespace {

using namespace vlm;
namespace wp = vlm::platform::winpath;

void Write(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool IsWindowsPath(const std::string& a) {
  bool drive = a.size() >= 2 && a[1] == ':' &&
               ((a[0] >= 'A' && a[0] <= 'Z') || (a[0] >= 'a' && a[0] <= 'z'));
  return drive || a.starts_with("\\\\");
}

// Positions (after the verb) of the arguments that are paths, by verb.
std::vector<size_t> PathPositions(const std::string& verb) {
  if (wp::EqualsNoCase(verb, "capture") || wp::EqualsNoCase(verb, "append") ||
      wp::EqualsNoCase(verb, "apply") || wp::EqualsNoCase(verb, "export") ||
      wp::EqualsNoCase(verb, "mount") || wp::EqualsNoCase(verb, "mountrw") ||
      wp::EqualsNoCase(verb, "extract"))
    return {1, 2};
  return {1};
}

// Host path text -> Windows path text, longest first so a folder does not
// shadow a file inside it.
using Replacements = std::vector<std::pair<std::string, std::string>>;

std::string PutBack(std::string text, const Replacements& r) {
  for (const auto& [host, win] : r) {
    if (host.empty()) continue;
    size_t at = 0;
    while ((at = text.find(host, at)) != std::string::npos) {
      text.replace(at, host.size(), win);
      at += win.size();
    }
  }
  return text;
}

int RunHost(const std::vector<std::string>& args, const Replacements& replacements) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    Write(std::string("ERROR: cannot create a pipe: ") + std::strerror(errno) + "\n");
    return 1;
  }
  std::vector<std::string> argText{"wimlib-imagex"};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "wimlib-imagex", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    Write(std::string("ERROR: the host's wimlib-imagex cannot be started: ") + std::strerror(rc) + "\n");
    return 1;
  }
  // Output goes on at each line end ("\r" or "\n"); a partial line waits
  // for its end unless nothing more comes for a moment, so a path split
  // between two reads is still put back whole.
  std::string pending;
  char buffer[8192];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, pending.empty() ? -1 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      Write(PutBack(std::move(pending), replacements));
      pending.clear();
      continue;
    }
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end = pending.find_last_of("\r\n");
    if (end != std::string::npos) {
      Write(PutBack(pending.substr(0, end + 1), replacements));
      pending.erase(0, end + 1);
    }
  }
  Write(PutBack(std::move(pending), replacements));
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main() {
  auto words = wp::SplitCommandLine(platform::Current().processes.GetCommandLine());
  std::vector<std::string> args(words.size() > 1 ? words.begin() + 1 : words.end(), words.end());
  if (args.empty()) {
    Write("Usage: wimlib-imagex capture|append|apply|delete|info|optimize ...\n");
    return 2;
  }
  auto& machine = sim::Machine::Current();
  std::string verb = args[0];
  Replacements replacements;
  std::vector<std::string> hostArgs{verb};
  auto positions = PathPositions(verb);
  size_t positional = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--")) {
      if (wp::EqualsNoCase(a, "--snapshot")) {
        Write("--snapshot is not available; capturing the live folder\n");
        continue;
      }
      hostArgs.push_back(a);
      continue;
    }
    ++positional;
    bool isPath = false;
    for (size_t p : positions) isPath = isPath || p == positional;
    if (isPath && IsWindowsPath(a)) {
      auto host = machine.MapPath(a);
      if (!host) {
        Write("ERROR: \"" + a + "\": the path does not exist on this machine\n");
        return 1;
      }
      std::string hostText = host->string();
      // A trailing separator is kept: "C:\" names the drive's root folder.
      if ((a.ends_with("\\") || a.ends_with("/")) && !hostText.ends_with("/")) hostText += "/";
      std::string win = a;
      if (win.ends_with("\\") && win.size() > 3) win.pop_back();
      std::string bare = hostText.size() > 1 && hostText.ends_with("/") ? hostText.substr(0, hostText.size() - 1)
                                                                        : hostText;
      replacements.emplace_back(bare, win.ends_with("\\") && win.size() == 3 ? win.substr(0, 2) : win);
      hostArgs.push_back(hostText);
      continue;
    }
    hostArgs.push_back(a);
  }
  std::sort(replacements.begin(), replacements.end(),
            [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  return RunHost(hostArgs, replacements);
}
