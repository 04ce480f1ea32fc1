// Imaging benchmark on a throw-away simulated PC: what the adapters and
// their stand-ins add on top of the host tools doing the same work.
//  1. a WIM capture (LZX) of one tree through TWimlibClass and the
//     wimlib-imagex.exe stand-in, against `wimlib-imagex capture` run
//     directly with the same options;
//  2. an ISO image with BIOS and UEFI boot entries through TOscdimgClass and
//     the oscdimg stand-in, against `xorriso -as mkisofs` run directly with
//     the options the stand-in passes.
// Each pair runs alternately (which one goes first alternates too), several
// rounds, from a warm page cache and flushed disks; the median counts. Usage: imaging_bench [scratch folder] [rounds]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "platform/platform.h"
#include "support/test_machine.h"
#include "platform/sim/templates.h"
#include "tools/oscdimg_class.h"
#include "tools/wimlib_class.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void WriteFile(const fs::path& file, const std::string& data) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
}

// Half the bytes compress poorly, half well, as in a Windows folder.
std::string Content(size_t size, uint64_t seed, bool noise) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = noise ? static_cast<char>(x) : "abcdefgh ijklmnop\r\n"[(i + (x & 3)) % 19];
  }
  return out;
}

// A tree of `files` files, about `totalMiB` MiB in all, below `root`.
uint64_t MakeTree(const fs::path& root, int files, int totalMiB) {
  uint64_t bytes = 0;
  const size_t each = static_cast<size_t>(totalMiB) * (1u << 20) / static_cast<size_t>(files);
  for (int i = 0; i < files; ++i) {
    const size_t size = i % 10 == 0 ? each * 5 : each * 5 / 9;  // a few big files, many small ones
    WriteFile(root / ("dir" + std::to_string(i % 12)) / ("file" + std::to_string(i) + ".bin"),
              Content(size, static_cast<uint64_t>(i), i % 2 == 0));
    bytes += size;
  }
  return bytes;
}

void ReadTree(const fs::path& root) {
  std::vector<char> buf(1 << 20);
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      }
    }
}

// Runs a host program with its output read through a pipe (as the adapters
// read theirs); the exit code, -1 when it did not start.
int RunHost(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Pair {
  const char* what;
  std::vector<double> adapter, direct;
  uint64_t adapterBytes = 0, directBytes = 0;
};

void Report(const Pair& p) {
  const double a = Median(p.adapter), d = Median(p.direct);
  std::printf("\n%s (%zu rounds)\n\n| run | median s | best s | output bytes |\n|---|---|---|---|\n", p.what,
              p.adapter.size());
  std::printf("| adapter + stand-in | %.3f | %.3f | %llu |\n", a, *std::min_element(p.adapter.begin(), p.adapter.end()),
              static_cast<unsigned long long>(p.adapterBytes));
  std::printf("| host tool directly | %.3f | %.3f | %llu |\n", d, *std::min_element(p.direct.begin(), p.direct.end()),
              static_cast<unsigned long long>(p.directBytes));
  std::printf("\noverhead: %+.1f %% (%+.3f s; goal under 5 %%)\n", (a - d) / d * 100.0, a - d);
}

uint64_t SizeOf(const fs::path& file) {
  std::error_code ec;
  auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TMPDIR", argv[1], 1);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  auto machine = std::make_unique<vlm::test::TestMachine>();
  // The system hives, for the shadow-copy service a capture checks.
  vlm::sim::WriteInitialHives(machine->Get());
  auto& platform = vlm::platform::Current();
  const fs::path c = machine->Dir() / "c";
  const fs::path built = VLM_BENCH_DATA_BIN;

  // The program folder: the tools under the names the adapters expect, with
  // their digests recorded.
  const std::string arch = platform.system.Is64BitSystem() ? "amd64" : "x86";
  fs::create_directories(c / "Prog" / "Data" / "Bin" / arch);
  fs::create_directories(c / "Prog" / "Data" / "Bin" / "Oscdimg");
  WriteFile(c / "Prog" / "Velmorin.exe", "program");
  auto config = std::make_unique<vlm::core::TAppConfig>("C:\\Prog\\Velmorin.exe", std::vector<std::string>{});
  vlm::tools::TOscdimgClass oscdimg(*config);
  vlm::tools::TWimlibClass wimlib(*config, nullptr);
  auto host = [&](const std::string& windowsPath) { return *machine->Get().MapPath(windowsPath); };
  fs::copy_file(built / "wimlib-imagex.exe", host(wimlib.ToolPath));
  fs::copy_file("/usr/lib/x86_64-linux-gnu/libwim.so.15", host(wimlib.LibraryPath));
  fs::copy_file(built / "Oscdimg" / oscdimg.ToolPath.substr(oscdimg.ToolPath.find_last_of('\\') + 1), host(oscdimg.ToolPath));
  WriteFile(host(oscdimg.EtfsbootPath), std::string(2048, '\xEB'));
  WriteFile(host(oscdimg.EfisysPath), std::string(1440 * 1024, '\0'));
  for (const auto& f : {wimlib.ToolPath, wimlib.LibraryPath, oscdimg.ToolPath, oscdimg.EtfsbootPath,
                        oscdimg.EfisysPath})
    config->RecordFileDigest(f);

  const fs::path src = c / "bench" / "src";
  std::printf("writing the tree ...\n");
  const uint64_t bytes = MakeTree(src, 600, 256);
  ReadTree(src);
  std::printf("tree: 600 files, %.1f MiB\n", static_cast<double>(bytes) / (1 << 20));
  int status = 0;

  Pair wim{"WIM capture, LZX", {}, {}};
  const fs::path directWim = c / "bench" / "direct.wim";
  for (int r = 0; r < rounds * 2; ++r) {
    // Alternating which goes first, each from flushed disks.
    const bool adapterRun = (r % 2 == 0) == (r / 2 % 2 == 0);
    sync();
    auto start = Clock::now();
    if (adapterRun) {
      fs::remove(c / "bench" / "adapter.wim");  // as the direct run starts without its file
      sync();
      start = Clock::now();
      if (!wimlib.CaptureImage("C:\\bench\\src", "C:\\bench\\adapter.wim", false, true, 1, "Bench", "Bench")) {
        std::printf("adapter capture failed: %s\n", wimlib.LastError.c_str());
        return 1;
      }
      wim.adapter.push_back(Seconds(start));
      continue;
    }
    fs::remove(directWim);
    sync();
    start = Clock::now();
    // The arguments the stand-in passes on for this command line.
    if (RunHost({"wimlib-imagex", "capture", src.string(), directWim.string(), "Bench", "Bench",
                 "--compress=LZX"}) != 0) {
      std::printf("wimlib-imagex capture failed\n");
      return 1;
    }
    wim.direct.push_back(Seconds(start));
  }
  wim.adapterBytes = SizeOf(c / "bench" / "adapter.wim");
  wim.directBytes = SizeOf(directWim);
  Report(wim);

  Pair iso{"ISO image with BIOS and UEFI boot entries", {}, {}};
  const fs::path directIso = c / "bench" / "direct.iso";
  const std::string bios = host(oscdimg.EtfsbootPath).string(), efi = host(oscdimg.EfisysPath).string();
  for (int r = 0; r < rounds * 2; ++r) {
    const bool adapterRun = (r % 2 == 0) == (r / 2 % 2 == 0);
    sync();
    auto start = Clock::now();
    if (adapterRun) {
      fs::remove(c / "bench" / "adapter.iso");
      sync();
      start = Clock::now();
      if (!oscdimg.BuildDualIso("C:\\bench\\src", oscdimg.EtfsbootPath, "BENCH", "C:\\bench\\adapter.iso")) {
        std::printf("oscdimg build failed: %s\n", oscdimg.LastError.c_str());
        return 1;
      }
      iso.adapter.push_back(Seconds(start));
      continue;
    }
    fs::remove(directIso);
    sync();
    start = Clock::now();
    if (RunHost({"xorriso", "-as", "mkisofs", "-quiet", "-iso-level", "3", "-J", "-joliet-long", "-graft-points", "-V",
                 "BENCH", "-o", directIso.string(), "-c", "/.vlm_boot.cat", "-hide", "/.vlm_boot.cat", "-hide-joliet",
                 "/.vlm_boot.cat", "-hide", bios, "-hide-joliet", bios, "-b", "/.vlm_bios.img", "-no-emul-boot",
                 "-boot-load-size", "4", "-hide", efi, "-hide-joliet", efi, "-eltorito-alt-boot", "-e",
                 "/.vlm_efi.img", "-no-emul-boot", "/=" + src.string(), "/.vlm_bios.img=" + bios,
                 "/.vlm_efi.img=" + efi}) != 0) {
      std::printf("xorriso failed\n");
      return 1;
    }
    iso.direct.push_back(Seconds(start));
  }
  iso.adapterBytes = SizeOf(c / "bench" / "adapter.iso");
  iso.directBytes = SizeOf(directIso);
  Report(iso);
  if (iso.adapterBytes != iso.directBytes) {
    std::printf("the two ISO images differ in size\n");
    status = 1;
  }
  config.reset();
  return status;
}
