// Processes of the simulated PC are host processes. The command line stays
// one Windows string (the child reads it back from VELMORIN_CMDLINE), the
// program is found and mapped like the system does it, and the child's
// output goes through a pipe that a reader thread keeps draining.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/sim/proc_common.h"
#include "platform/sim/proc_exit.h"
#include "platform/sim/proc_mutex.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/proc_windows.h"
#include "platform/winpath.h"

// Starts host processes for the simulated PC and tracks each one through a ChildState that a
// SimProcess handle shares with two detached threads. CreateProcess splits the Windows command
// line and resolves the program through the machine's search order. It builds a host environment
// that carries the Windows environment, command line, machine and current directory in their own
// variables, then spawns the child as leader of a new process group. WaiterThread reaps the child
// and publishes its exit code. ReaderThread runs only when output is captured; it drains the pipe
// up to the limit, then marks the state drained. ShellExecute runs .exe and .com files through
// CreateProcess and appends web addresses, folders and other files to shell.log. environ is the
// host environment copied into the child's.
extern char** environ;

namespace vlm::sim {

namespace wp = platform::winpath;
using nlohmann::json;
using namespace platform;

namespace {

// State shared by a process object and its waiter and reader threads; the
// threads outlive the object when the handle is closed early.
struct ChildState {
  pid_t pid = 0;
  fs::path machineDir;  // where a code above 255 is recorded
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  // Stays kStillActive until WaiterThread sets exited.
  uint32_t exitCode = kStillActive;
  // Set by Terminate before its kill, so the waiter reports terminateCode instead of a signal
  // code.
  bool terminated = false;
  uint32_t terminateCode = 0;
  // Output capture.
  bool capturing = false;
  // Caps the captured bytes; output past it is still read and dropped, so the child never blocks
  // on a full pipe.
  uint32_t limit = 0;
  std::string captured;
  // Starts true so ReadCapturedOutput never waits when nothing is captured; CreateProcess sets it
  // false when it makes a pipe.
  bool drained = true;
};

// Retries waitpid on EINTR, then picks a code in order: a wait failure gives 1, a Terminate gives
// its code, a normal exit goes through proc::TakeExitCode, and a signal gives 128 plus its number
// (SIGSEGV, 11, gives 139).
void WaiterThread(std::shared_ptr<ChildState> st) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(st->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(st->mu);
  if (r < 0) {
    st->exitCode = 1;
  } else if (st->terminated) {
    st->exitCode = st->terminateCode;
  } else if (WIFEXITED(status)) {
    st->exitCode = proc::TakeExitCode(st->machineDir, static_cast<uint32_t>(st->pid),
                                      static_cast<uint32_t>(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    st->exitCode = 128u + static_cast<uint32_t>(WTERMSIG(status));
  }
  // exited is set last, under the lock, and the notify wakes Wait, Terminate and
  // ReadCapturedOutput.
  st->exited = true;
  st->cv.notify_all();
}

void ReaderThread(std::shared_ptr<ChildState> st, int fd) {
  std::vector<char> buffer(65536);
  auto take = [&](ssize_t n) {
    std::lock_guard lock(st->mu);
    // Remaining capacity: with limit 100 and 90 bytes captured, a 64-byte read appends only 10.
    size_t room = st->limit > st->captured.size() ? st->limit - st->captured.size() : 0;
    st->captured.append(buffer.data(), std::min(room, static_cast<size_t>(n)));
  };
  bool exitedSeen = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // While the child runs, poll waits up to 50 ms; once exit has been seen, a zero timeout makes
    // one last pass without waiting.
    int ready = ::poll(&p, 1, exitedSeen ? 0 : 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        take(n);
        continue;
      }
      // EAGAIN can occur because the descriptor is non-blocking; a read of 0 means every write end
      // is closed.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // end of the pipe
    }
    // A poll error, or nothing ready on the pass after exit was seen, ends reading.
    if (ready < 0 || exitedSeen) break;
    // Nothing to read for a while: once the child has ended, whatever it
    // wrote is in the pipe; one more pass without waiting takes it, and
    // output of processes it left behind is not waited for.
    std::lock_guard lock(st->mu);
    exitedSeen = st->exited;
  }
  ::close(fd);
  std::lock_guard lock(st->mu);
  // Lets a ReadCapturedOutput that waits after exit return the complete output.
  st->drained = true;
  st->cv.notify_all();
}

class SimProcess final : public IProcess {
 public:
  explicit SimProcess(std::shared_ptr<ChildState> st) : st_(std::move(st)) {}

  uint32_t Id() const override { return static_cast<uint32_t>(st_->pid); }

  // kInfinite waits with no limit; any other value returns kWaitTimeout if the child has not
  // exited in time, and 0 only checks.
  uint32_t Wait(uint32_t ms) override {
    std::unique_lock lock(st_->mu);
    if (ms == kInfinite) {
      st_->cv.wait(lock, [&] { return st_->exited; });
      return kWaitObject0;
    }
    return st_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return st_->exited; }) ? kWaitObject0
                                                                                                : kWaitTimeout;
  }

  uint32_t ExitCode() override {
    std::lock_guard lock(st_->mu);
    return st_->exited ? st_->exitCode : kStillActive;
  }

  bool Terminate(uint32_t exitCode) override {
    std::unique_lock lock(st_->mu);
    if (st_->exited) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    st_->terminated = true;
    st_->terminateCode = exitCode;
    // The child leads its own process group; what it started goes with it.
    if (::kill(-st_->pid, SIGKILL) != 0) ::kill(st_->pid, SIGKILL);
    // Blocks until the waiter has reaped the child, so a later ExitCode returns the given code
    // unless waitpid failed.
    st_->cv.wait(lock, [&] { return st_->exited; });
    return true;
  }

  std::string ReadCapturedOutput() override {
    std::unique_lock lock(st_->mu);
    // Waits for draining only after exit; while the child runs, it returns what has been captured
    // so far.
    if (st_->exited) st_->cv.wait(lock, [&] { return st_->drained; });
    return st_->captured;
  }

 private:
  std::shared_ptr<ChildState> st_;
};

// Maps posix_spawn errno values to Windows errors; anything unlisted becomes
// kErrorInvalidFunction.
uint32_t SpawnError(int err) {
  switch (err) {
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENOEXEC: return kErrorBadExeFormat;
    case ENOMEM:
    case EAGAIN: return kErrorNotEnoughMemory;
    default: return kErrorInvalidFunction;
  }
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

class SimProcesses final : public IProcesses {
 public:
  explicit SimProcesses(const Machine& machine) : machine_(machine), windows_(machine), mutexes_(machine) {}

  std::unique_ptr<IProcess> CreateProcess(const ProcessStartInfo& start) override {
    auto args = wp::SplitCommandLine(start.commandLine);
    // An empty command line or an empty first argument fails with file-not-found.
    if (args.empty() || args[0].empty()) {
      SetLastError(kErrorFileNotFound);
      return nullptr;
    }
    std::string program = args[0];
    // "setup" is searched as "setup.exe"; a name that has an extension is searched as it is.
    if (wp::Extension(program).empty()) program += ".exe";
    auto found = proc::SearchFile(machine_, program, proc::SearchOrder::Program);
    if (!found) return nullptr;
    // Only a host program goes on; a missing file, a folder or any other kind maps to its Windows
    // error.
    switch (proc::InspectHostFile(found->hostPath)) {
      case proc::ElfKind::Program: break;
      case proc::ElfKind::Missing: SetLastError(kErrorFileNotFound); return nullptr;
      case proc::ElfKind::Folder: SetLastError(kErrorAccessDenied); return nullptr;
      default: SetLastError(kErrorBadExeFormat); return nullptr;
    }
    // Windows knows no execute bit: a program copied by a program (CopyFile
    // keeps no host mode bits) still starts.
    {
      std::error_code permEc;
      auto mode = fs::status(found->hostPath, permEc).permissions();
      // Execute bits are added for all three classes only when the owner lacks one; errors here
      // are ignored and the spawn reports its own.
      if (!permEc && (mode & fs::perms::owner_exec) == fs::perms::none)
        fs::permissions(found->hostPath, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, permEc);
    }

    // Current directory: the given one must exist; else the caller's.
    std::string windowsCwd;
    fs::path hostCwd;
    std::error_code ec;
    if (!start.currentDirectory.empty()) {
      auto host = machine_.MapPath(start.currentDirectory);
      // A given directory that does not map, or is not a folder, fails with kErrorDirectory.
      if (!host || !fs::is_directory(*host, ec)) {
        SetLastError(kErrorDirectory);
        return nullptr;
      }
      windowsCwd = wp::Normalize(start.currentDirectory);
      hostCwd = *host;
    } else {
      // The child inherits this process's current directory.
      windowsCwd = proc::CurrentDirectory(machine_);
      auto host = machine_.MapPath(windowsCwd);
      // If the caller's Windows directory maps to no host folder, the child starts in this
      // process's host directory.
      hostCwd = host && fs::is_directory(*host, ec) ? *host : fs::current_path(ec);
    }

    // Environment: the host's (tools need PATH, HOME, TMPDIR, ...) plus the
    // caller's additions; the Windows environment travels whole in its own
    // variable, so Windows values such as TEMP=C:\... never reach host code
    // that would take them for host paths.
    proc::Environment windowsEnv = proc::WindowsEnvironment(machine_);
    // The caller's variables override both the Windows environment and, below, the host one.
    for (const auto& [name, value] : start.environment) windowsEnv[name] = value;
    std::map<std::string, std::string> hostEnv;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      // emplace keeps the first entry when the host environment repeats a name.
      hostEnv.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (const auto& [name, value] : start.environment) hostEnv[name] = value;
    json envJson = json::object();
    for (const auto& [name, value] : windowsEnv) envJson[name] = value;
    // The whole Windows environment travels as one JSON object.
    hostEnv[proc::kWindowsEnvVar] = envJson.dump();
    hostEnv["VELMORIN_MACHINE"] = machine_.Dir().string();
    hostEnv["VELMORIN_CMDLINE"] = start.commandLine;
    if (!windowsCwd.empty()) {
      hostEnv["VELMORIN_CWD"] = windowsCwd;
    } else {
      // Removed so a VELMORIN_CWD inherited by this process never reaches the child when no
      // directory is known.
      hostEnv.erase("VELMORIN_CWD");
    }
    // The show mode, for stand-ins that open a window.
    hostEnv["VELMORIN_SHOW"] = std::to_string(start.showMode);
    // The product is a 32-bit program; a caller may say otherwise through
    // the environment it adds.
    auto bits = start.environment.find("VELMORIN_PROCESS_BITS");
    hostEnv["VELMORIN_PROCESS_BITS"] = bits != start.environment.end() ? bits->second : "32";

    std::vector<std::string> envStrings;
    // hostEnv is a map, so envp lists each name once, sorted.
    for (const auto& [name, value] : hostEnv) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp and argv point into envStrings and argStrings, which must stay alive until posix_spawn
    // returns.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // The host path is both the file spawned and the child's first argument; the remaining split
    // Windows arguments follow.
    std::vector<std::string> argStrings = {found->hostPath.string()};
    argStrings.insert(argStrings.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    auto st = std::make_shared<ChildState>();
    st->machineDir = machine_.Dir();
    int pipeFds[2] = {-1, -1};
    SpawnSetup setup;
    // Capture needs a positive limit: stdin comes from /dev/null, and stdout and stderr both go to
    // the pipe's write end.
    if (start.captureLimit > 0) {
      // O_CLOEXEC, together with the closefrom below, keeps the read end out of the child.
      if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
      }
      posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 1);
      posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 2);
      st->capturing = true;
      st->limit = start.captureLimit;
      st->drained = false;
    }
    if (!hostCwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, hostCwd.c_str());
    // Only the standard handles reach the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // These signals are reset to their defaults in the child and its mask is emptied, so this
    // process's ignored or blocked signals do not carry over.
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // Group 0 makes the child the leader of a new group whose id is its pid, which kill(-pid) in
    // Terminate relies on.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int err = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
    // The parent closes its write end at once, so the reader sees end of pipe when the child and
    // its descendants close theirs.
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    if (err != 0) {
      if (pipeFds[0] >= 0) ::close(pipeFds[0]);
      SetLastError(SpawnError(err));
      return nullptr;
    }
    st->pid = pid;
    // The detached waiter holds the shared state, so it outlives an early-closed handle.
    std::thread(WaiterThread, st).detach();
    if (st->capturing) {
      ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
      std::thread(ReaderThread, st, pipeFds[0]).detach();
    }
    SetLastError(kErrorSuccess);
    return std::make_unique<SimProcess>(st);
  }

  std::string GetCommandLine() override {
    // A child started by CreateProcess gets back the exact string; otherwise the line is rebuilt
    // from /proc/self/cmdline, with argv[0] replaced by the running executable's Windows path when
    // the machine maps it.
    if (const char* line = std::getenv("VELMORIN_CMDLINE")) return line;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string line;
    size_t pos = 0;
    bool first = true;
    while (pos < all.size()) {
      size_t end = all.find('\0', pos);
      // The last argument may lack a trailing NUL.
      if (end == std::string::npos) end = all.size();
      std::string arg = all.substr(pos, end - pos);
      if (first) {
        std::error_code ec;
        std::string windows = machine_.WindowsPathOf(fs::read_symlink("/proc/self/exe", ec));
        if (!ec && !windows.empty()) arg = windows;
      }
      if (!first) line += ' ';
      line += wp::QuoteArgument(arg);
      first = false;
      pos = end + 1;
    }
    return line;
  }

  uint32_t GetCurrentProcessId() override { return static_cast<uint32_t>(::getpid()); }

  // Reads the machine's Windows environment, not the host's.
  bool GetEnvironmentVariable(std::string_view name, std::string& value) override {
    auto env = proc::WindowsEnvironment(machine_);
    auto it = env.find(std::string(name));
    if (it == env.end()) {
      SetLastError(kErrorEnvVarNotFound);
      return false;
    }
    value = it->second;
    SetLastError(kErrorSuccess);
    return true;
  }

  WindowId RegisterWindow(std::string_view className, std::string_view title, bool visible, bool enabled) override {
    return windows_.Register(className, title, visible, enabled);
  }
  WindowId FindWindow(std::string_view className, std::string_view title) override {
    return windows_.Find(className, title);
  }
  std::vector<WindowId> EnumProcessWindows(uint32_t processId) override { return windows_.OfProcess(processId); }
  bool GetWindowText(WindowId window, std::string& title) override { return windows_.GetText(window, title); }
  bool SetWindowText(WindowId window, std::string_view title) override { return windows_.SetText(window, title); }
  bool IsWindowVisible(WindowId window) override { return windows_.Visible(window); }
  bool IsWindowEnabled(WindowId window) override { return windows_.Enabled(window); }
  bool IsIconic(WindowId window) override { return windows_.Iconic(window); }
  bool ShowWindow(WindowId window, int command) override { return windows_.Show(window, command); }
  bool SetForegroundWindow(WindowId window) override { return windows_.SetForeground(window); }
  WindowId GetForegroundWindow() override { return windows_.Foreground(); }
  uint32_t GetWindowProcessId(WindowId window) override { return windows_.ProcessOf(window); }
  bool DestroyWindow(WindowId window) override { return windows_.Destroy(window); }

  std::unique_ptr<IMutex> CreateMutex(std::string_view name, bool initialOwner) override {
    return mutexes_.Create(name, initialOwner);
  }

  uint32_t ShellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                        std::string_view directory, int show) override {
    const std::string target(file);
    // A web address or another protocol: handed to its handler.
    size_t colon = target.find(':');
    // A scheme needs its colon at position 2 or later, so "C:\a" is not taken for one; it also
    // needs no slash before the colon and only scheme characters before it, so "mailto:x" counts.
    bool url = colon != std::string::npos && colon > 1 &&
               target.find_first_of("\\/") > colon &&
               target.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") >= colon;
    if (url) return RecordShell(verb, target, parameters, directory, show);

    std::string name = target;
    // A relative name is taken inside directory only if that path exists there.
    if (!wp::IsAbsolute(name) && !directory.empty()) {
      std::string inDirectory = wp::Join(directory, name);
      auto host = machine_.MapPath(inDirectory);
      std::error_code ec;
      if (host && fs::exists(*host, ec)) name = inDirectory;
    }
    // A folder is opened by the shell.
    if (wp::IsAbsolute(name)) {
      auto host = machine_.MapPath(name);
      std::error_code ec;
      if (host && fs::is_directory(*host, ec)) return RecordShell(verb, name, parameters, directory, show);
    }
    std::string program = name;
    if (wp::Extension(program).empty()) program += ".exe";
    auto found = proc::SearchFile(machine_, program, proc::SearchOrder::Program);
    // When ".exe" was added and nothing was found, the bare name is searched too.
    if (!found && program != name) found = proc::SearchFile(machine_, name, proc::SearchOrder::Program);
    // Under the ShellExecute convention, 3 means path not found, 2 means file not found, and
    // values above 32 mean success.
    if (!found) return LastError() == kErrorPathNotFound ? 3u : 2u;
    std::string ext = wp::ToLowerAscii(wp::Extension(found->windowsPath));
    // A found file that is neither .exe nor .com is recorded as a shell open instead of being run.
    if (ext != ".exe" && ext != ".com") return RecordShell(verb, found->windowsPath, parameters, directory, show);

    ProcessStartInfo start;
    start.commandLine = wp::QuoteArgument(found->windowsPath);
    if (!parameters.empty()) start.commandLine += " " + std::string(parameters);
    start.currentDirectory = std::string(directory);
    start.showMode = show;
    auto process = CreateProcess(start);
    if (!process) {
      switch (LastError()) {
        case kErrorBadExeFormat: return 11;  // ERROR_BAD_FORMAT
        case kErrorAccessDenied: return 5;
        case kErrorDirectory:
        case kErrorPathNotFound: return 3;
        default: return 2;
      }
    }
    return 42;
  }

 private:
  // Appends one JSON line to shell.log under the machine's write lock; a failed write or a
  // MachineError returns 5 with access denied.
  uint32_t RecordShell(std::string_view verb, const std::string& file, std::string_view parameters,
                       std::string_view directory, int show) {
    json line = {{"verb", std::string(verb)},
                 {"file", file},
                 {"parameters", std::string(parameters)},
                 {"directory", std::string(directory)},
                 {"show", show},
                 {"pid", ::getpid()}};
    try {
      Machine::WriteLock lock(machine_);
      std::ofstream out(machine_.Dir() / "shell.log", std::ios::app | std::ios::binary);
      out << line.dump() << '\n';
      if (!out) {
        SetLastError(kErrorAccessDenied);
        return 5;
      }
    } catch (const MachineError&) {
      SetLastError(kErrorAccessDenied);
      return 5;
    }
    SetLastError(kErrorSuccess);
    return 42;
  }

  const Machine& machine_;
  proc::WindowTable windows_;
  proc::MutexTable mutexes_;
};

}  // namespace

std::unique_ptr<IProcesses> CreateProcesses(const Machine& machine) {
  return std::make_unique<SimProcesses>(machine);
}

}  // namespace vlm::sim
