// cmd.exe of the simulated PC: "cmd.exe /C <command line>" runs one line
// of built-in commands and programs and ends with its level; without /C or
// /K the lines come from standard input.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "cmd/cmd_shell.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/proc_exit.h"

using namespace vlm;

int main() {
  try {
    platform::Platform& platform = platform::Current();
    const sim::Machine& machine = sim::Machine::Current();
    std::string commandLine = platform.processes.GetCommandLine();
    standins::cmd::Shell shell(platform, machine, commandLine);
    auto invocation = standins::cmd::ParseInvocation(
        commandLine, [&](const std::string& name) { return shell.FindProgram(name).has_value(); });
    if (invocation.runOnce) {
      shell.RunLine(invocation.command);
      sim::proc::ExitProcess(machine, static_cast<uint32_t>(shell.ExitCode()));
    }
    platform::OsVersionInfo v;
    platform.system.GetVersionEx(v);
    shell.Out("Microsoft Windows [Version " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
              std::to_string(v.build) + "]\r\n");
    for (;;) {
      shell.Out("\r\n" + shell.CurrentDirectory() + ">");
      std::string line;
      char c;
      ssize_t n = 0;
      while ((n = ::read(0, &c, 1)) == 1 && c != '\n')
        if (c != '\r') line += c;
      if (n != 1 && line.empty()) break;
      shell.RunLine(line);
      if (shell.Exiting()) break;
    }
    sim::proc::ExitProcess(machine, static_cast<uint32_t>(shell.ExitCode()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cmd: %s\n", e.what());
    return 1;
  }
}
