// A child program for the process tests. It runs its arguments as a list of
// steps, for example:
//   helper output 200000 exit 3
//   helper mutex Global\x signal /tmp/ready waitfile /tmp/go release
// Steps:
//   args ...            print every remaining argument as "[arg]" (last step)
//   cmdline             print "CMDLINE=<the Windows command line>"
//   cwd                 print "CWD=<Windows current dir>" and "HOSTCWD=<host dir>"
//   env NAME            print "NAME=<value>" or "NAME unset"
//   bits                print "BITS=<VELMORIN_PROCESS_BITS>"
//   fds                 print "FDS=" and the open file descriptors ("0,1,2")
//   start CMDLINE       start another program of the machine, print "child=<pid>"
//   hostchild           start a copy of this program sleeping a minute the host's
//                       way (same process group), print "child=<pid>"
//   sleep MS            sleep
//   output N            write N bytes ('a'..'z' repeating) to standard output
//   stderr TEXT         write TEXT and a newline to standard error
//   exit K              end with exit code K
//   mutex NAME          create the named mutex, print "exists=0|1", wait for it,
//                       print "wait=<result>"
//   release             release that mutex
//   lock                take the machine lock (held until the program ends)
//   window CLASS TITLE  register a top-level window, print "window=<id>"
//   title               print "title=<current title of that window>"
//   signal FILE         create the host file FILE
//   waitfile FILE       wait until the host file FILE exists (gives up after a minute)
//   /C                  ignored, so the helper can stand in for the command interpreter
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim_services.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vlm;

int Fail(const std::string& why) {
  std::fprintf(stderr, "helper: %s\n", why.c_str());
  return 100;
}

void WriteAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(101);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<platform::IProcesses> processes;
  auto proc = [&]() -> platform::IProcesses& {
    if (!processes) processes = sim::CreateProcesses(sim::Machine::Current());
    return *processes;
  };
  std::unique_ptr<platform::IMutex> mutex;
  std::unique_ptr<sim::Machine::WriteLock> lock;
  platform::WindowId window = 0;

  try {
    for (int i = 1; i < argc; ++i) {
      const std::string step = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("step " + step + " needs an argument");
        return argv[++i];
      };
      if (step == "/C" || step == "/c") {
        continue;
      } else if (step == "args") {
        for (++i; i < argc; ++i) WriteAll("[" + std::string(argv[i]) + "]\n");
      } else if (step == "cmdline") {
        WriteAll("CMDLINE=" + proc().GetCommandLine() + "\n");
      } else if (step == "cwd") {
        const char* cwd = std::getenv("VELMORIN_CWD");
        WriteAll("CWD=" + std::string(cwd ? cwd : "") + "\nHOSTCWD=" + fs::current_path().string() + "\n");
      } else if (step == "env") {
        std::string name = next(), value;
        WriteAll(proc().GetEnvironmentVariable(name, value) ? name + "=" + value + "\n" : name + " unset\n");
      } else if (step == "bits") {
        const char* bits = std::getenv("VELMORIN_PROCESS_BITS");
        WriteAll("BITS=" + std::string(bits ? bits : "") + "\n");
      } else if (step == "fds") {
        std::vector<int> fds;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.push_back(std::stoi(entry.path().filename()));
        std::sort(fds.begin(), fds.end());
        std::string list;
        // The listing itself holds one descriptor: the highest, opened last.
        if (!fds.empty()) fds.pop_back();
        for (int fd : fds) list += (list.empty() ? "" : ",") + std::to_string(fd);
        WriteAll("FDS=" + list + "\n");
      } else if (step == "start") {
        platform::ProcessStartInfo start;
        start.commandLine = next();
        auto child = proc().CreateProcess(start);
        if (!child) return Fail("CreateProcess failed: " + std::to_string(platform::LastError()));
        WriteAll("child=" + std::to_string(child->Id()) + "\n");
      } else if (step == "hostchild") {
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::vector<std::string> args = {self, "sleep", "60000"};
        std::vector<char*> argv2;
        for (auto& a : args) argv2.push_back(a.data());
        argv2.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv2.data(), environ) != 0)
          return Fail("posix_spawn failed");
        WriteAll("child=" + std::to_string(pid) + "\n");
      } else if (step == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(next())));
      } else if (step == "output") {
        size_t count = std::stoul(next());
        std::string block;
        for (size_t k = 0; k < count; ++k) block += static_cast<char>('a' + k % 26);
        WriteAll(block);
      } else if (step == "stderr") {
        std::string text = next() + "\n";
        if (::write(2, text.data(), text.size()) < 0) return 101;
      } else if (step == "exit") {
        return static_cast<int>(std::stoul(next()));
      } else if (step == "mutex") {
        std::string name = next();
        mutex = proc().CreateMutex(name, false);
        if (!mutex) return Fail("CreateMutex failed");
        bool exists = platform::LastError() == platform::kErrorAlreadyExists;
        WriteAll(std::string("exists=") + (exists ? "1" : "0") + "\n");
        WriteAll("wait=" + std::to_string(mutex->Wait(platform::kInfinite)) + "\n");
      } else if (step == "release") {
        if (!mutex || !mutex->Release()) return Fail("release failed");
      } else if (step == "lock") {
        lock = std::make_unique<sim::Machine::WriteLock>(sim::Machine::Current());
        WriteAll("locked\n");
      } else if (step == "window") {
        std::string cls = next(), title = next();
        window = proc().RegisterWindow(cls, title, true, true);
        if (!window) return Fail("RegisterWindow failed");
        WriteAll("window=" + std::to_string(window) + "\n");
      } else if (step == "title") {
        std::string title;
        if (!proc().GetWindowText(window, title)) return Fail("GetWindowText failed");
        WriteAll("title=" + title + "\n");
      } else if (step == "signal") {
        std::ofstream(next()) << "ready\n";
      } else if (step == "waitfile") {
        fs::path file = next();
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(file)) {
          if (std::chrono::steady_clock::now() > giveUp) return Fail("gave up waiting for " + file.string());
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } else {
        return Fail("unknown step " + step);
      }
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return 0;
}
