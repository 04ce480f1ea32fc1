// The emulator of the simulated PC: takes the Windows-style options the
// program passes and boots the host's qemu-system-x86_64 with them.
//
//   myqemu -L DIR -m MB [-localtime] [-vga std | -bios efi64.bin | -bios efi32.bin]
//          [-snapshot] [-cdrom "X.iso"] [-hda \\.\PhysicalDriveN | -hda "X.img"] [-boot c|d]
//
// "\\.\PhysicalDriveN" becomes a fresh raw export of the machine's disk N
// (deleted from the host folder at once, qemu reads it through an inherited
// descriptor, so nothing is left behind however the run ends). efi64.bin and
// efi32.bin select the host's 64-bit and 32-bit UEFI firmware; -L names the
// emulator's own folder and is accepted but not needed on the host.
// It registers one top-level window (class "QEMU") that the program finds
// and retitles. The emulator shows no display when VELMORIN_QEMU_HEADLESS=1
// or no DISPLAY is set. qemu runs in this process's group, so ending this
// process ends it; SIGTERM/SIGINT are passed on. Exit code: qemu's (128 +
// signal when it was killed), 1 for a bad command line or a failed start.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/templates.h"
#include "platform/winpath.h"

extern char** environ;

namespace {

using namespace vlm;
namespace wp = platform::winpath;
namespace fs = std::filesystem;

constexpr const char* kWindowClass = "QEMU";
constexpr const char* kWindowTitle = "QEMU";
constexpr std::string_view kDrivePrefix = "\\\\.\\PhysicalDrive";

std::atomic<int> g_signal{0};
void OnSignal(int sig) { g_signal = sig; }

struct Options {
  std::string memory = "128";
  bool localTime = false;
  std::string vga;
  std::string bios;
  bool snapshot = false;
  std::string cdrom;
  std::string hda;
  std::string boot;
};

Options Parse(const std::vector<std::string>& args) {
  Options o;
  auto value = [&](size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) throw std::runtime_error("option " + args[i] + " needs a value");
    return args[++i];
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-L") value(i);
    else if (a == "-m") {
      o.memory = value(i);
      if (o.memory.empty() || o.memory.find_first_not_of("0123456789") != std::string::npos || std::stoul(o.memory) == 0)
        throw std::runtime_error("bad memory size: " + o.memory);
    } else if (a == "-localtime") o.localTime = true;
    else if (a == "-vga") o.vga = value(i);
    else if (a == "-bios") o.bios = value(i);
    else if (a == "-snapshot") o.snapshot = true;
    else if (a == "-cdrom") o.cdrom = value(i);
    else if (a == "-hda") o.hda = value(i);
    else if (a == "-boot") o.boot = value(i);
    else throw std::runtime_error("unknown option: " + a);
  }
  return o;
}

std::string FirstExisting(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates)
    if (fs::exists(c)) return c;
  return {};
}

bool Headless() {
  const char* h = std::getenv("VELMORIN_QEMU_HEADLESS");
  std::string v;
  if ((h && std::string(h) == "1") ||
      (platform::Current().processes.GetEnvironmentVariable("VELMORIN_QEMU_HEADLESS", v) && v == "1"))
    return true;
  const char* d = std::getenv("DISPLAY");
  return !d || !*d;
}

// Exports machine disk N into an unlinked host file; returns its descriptor.
int ExportDrive(const std::string& device) {
  const std::string number = device.substr(kDrivePrefix.size());
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("bad drive: " + device);
  const fs::path file = fs::temp_directory_path() /
                        ("myqemu-" + std::to_string(::getpid()) + "-disk" + number + ".img");
  sim::ExportDisk(sim::Machine::Current(), std::stoi(number), file);
  int fd = ::open(file.c_str(), O_RDWR);
  std::error_code ec;
  fs::remove(file, ec);
  if (fd < 0) throw std::runtime_error("cannot open the export of " + device + ": " + std::strerror(errno));
  return fd;
}

fs::path MappedFile(const std::string& windowsPath) {
  auto host = sim::Machine::Current().MapPath(windowsPath);
  if (!host || !fs::is_regular_file(*host)) throw std::runtime_error("file not found: " + windowsPath);
  return *host;
}

std::vector<std::string> QemuArguments(const Options& o) {
  std::vector<std::string> q = {"qemu-system-x86_64"};
  // Plain emulation: hardware acceleration is unreliable on the hosts this
  // runs on (nested virtualisation), and a test boot does not need speed.
  const std::string accel = "tcg";
  if (o.bios.empty() || wp::EqualsNoCase(o.bios, "efi64.bin")) {
    q.insert(q.end(), {"-machine", "pc,accel=" + accel});
    if (!o.bios.empty()) {
      std::string fw = FirstExisting({"/usr/share/ovmf/OVMF.fd", "/usr/share/OVMF/OVMF.fd"});
      if (fw.empty()) throw std::runtime_error("the 64-bit UEFI firmware is not installed");
      q.insert(q.end(), {"-bios", fw});
    }
  } else if (wp::EqualsNoCase(o.bios, "efi32.bin")) {
    // The host's 32-bit firmware is the secure-boot build: it needs SMM.
    const std::string code = FirstExisting({"/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"});
    const std::string vars = FirstExisting({"/usr/share/OVMF/OVMF32_VARS_4M.fd"});
    if (code.empty() || vars.empty()) throw std::runtime_error("the 32-bit UEFI firmware is not installed");
    q.insert(q.end(), {"-machine", "q35,smm=on,accel=" + accel, "-global", "driver=cfi.pflash01,property=secure,value=on",
                       "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code, "-drive",
                       "if=pflash,format=raw,unit=1,snapshot=on,file=" + vars});
  } else {
    throw std::runtime_error("unknown firmware: " + o.bios);
  }
  q.insert(q.end(), {"-m", o.memory});
  if (o.localTime) q.insert(q.end(), {"-rtc", "base=localtime"});
  if (!o.vga.empty()) q.insert(q.end(), {"-vga", o.vga});
  if (o.snapshot) q.push_back("-snapshot");
  if (!o.hda.empty()) {
    std::string file;
    if (o.hda.size() > kDrivePrefix.size() && wp::EqualsNoCase(o.hda.substr(0, kDrivePrefix.size()), kDrivePrefix)) file = "/proc/self/fd/" + std::to_string(ExportDrive(o.hda));
    else file = MappedFile(o.hda).string();
    if (file.find(',') != std::string::npos) throw std::runtime_error("a disk path may not hold a comma: " + o.hda);
    q.insert(q.end(), {"-drive", "file=" + file + ",format=raw,if=ide,index=0,media=disk"});
  }
  if (!o.cdrom.empty()) q.insert(q.end(), {"-cdrom", MappedFile(o.cdrom).string()});
  if (!o.boot.empty()) {
    // "c" with only a CD would find nothing to start: the CD is the disk then.
    std::string order = o.boot;
    if (wp::EqualsNoCase(order, "c") && o.hda.empty() && !o.cdrom.empty()) order = "d";
    q.insert(q.end(), {"-boot", "order=" + order});
  }
  if (Headless()) q.insert(q.end(), {"-display", "none"});
  q.insert(q.end(), {"-monitor", "none", "-serial", "none", "-parallel", "none"});
  return q;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

int Run() {
  auto& processes = platform::Current().processes;
  const Options options = Parse(wp::SplitCommandLine(processes.GetCommandLine()));
  const std::vector<std::string> args = QemuArguments(options);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  if (!processes.RegisterWindow(kWindowClass, kWindowTitle, true, true))
    throw std::runtime_error("cannot register the emulator window");
  const pid_t child = Spawn(args);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("waiting for qemu: ") + std::strerror(errno));
    if (int sig = g_signal.exchange(0)) ::kill(child, sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& e) {
    std::cerr << "myqemu: " << e.what() << "\n";
    return 1;
  }
}
