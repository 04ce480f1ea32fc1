// Download engine benchmark on a throw-away simulated PC, over loopback:
//  1. a large file (default 1 GiB, sparse on the server's side) fetched
//     through xldl.dll into C: against `curl -o` into the same folder, in the
//     same run, from the same local server (best of two runs each);
//  2. a download cut at 40 % and resumed: the bytes the server sent for the
//     second request against the size that was still missing.
// Usage: download_bench [size in MiB] [scratch folder]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "online/xldl_api.h"
#include "platform/platform.h"
#include "support/http_file_server.h"
#include "support/test_machine.h"
#include "support/xldl_library.h"

namespace {

namespace fs = std::filesystem;
namespace xl = vlm::online::xl;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Downloads into C:\Down\<name> and returns the final task information.
xl::TaskInfo Download(vlm::test::XldlLibrary& e, const std::string& url, const std::string& name, bool resume) {
  auto p = vlm::test::XldlLibrary::Param(url, "C:\\Down", name, resume);
  xl::TaskHandle h = e.create(p.get());
  if (!h || !e.start(h)) throw std::runtime_error("the engine refused the task");
  xl::TaskInfo info{};
  for (;;) {
    e.query(h, &info);
    uint8_t s = xl::State(info);
    if (s == xl::kStateComplete || s == xl::kStateError || s == xl::kStatePaused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  e.remove(h);
  return info;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t size = mib << 20;
  if (argc > 2) setenv("TMPDIR", argv[2], 1);
  try {
    vlm::test::TestMachine machine;
    const fs::path c = machine.Dir() / "c";
    fs::create_directories(c / "Down");
    fs::create_directories(c / "Prog");
    fs::copy_file(VLM_XLDL_PATH, c / "Prog" / "xldl.dll");

    // The served file: sparse, so it is made at once and read from memory.
    const fs::path served = machine.Dir() / "served.bin";
    {
      std::ofstream out(served, std::ios::binary);
    }
    fs::resize_file(served, size);
    vlm::test::HttpFileServer server(served, "/big.bin");
    const std::string url = server.Url("/big.bin");

    vlm::test::XldlLibrary e("C:\\Prog\\xldl.dll");
    if (!e.init()) throw std::runtime_error("XL_Init failed");

    std::printf("file: %llu MiB over %s\n", static_cast<unsigned long long>(mib), url.c_str());
    double bestEngine = 1e30, bestCurl = 1e30;
    for (int round = 0; round < 2; ++round) {
      fs::remove(c / "Down" / "engine.bin");
      auto t0 = Clock::now();
      xl::TaskInfo info = Download(e, url, "engine.bin", false);
      double engine = Seconds(t0);
      if (xl::State(info) != xl::kStateComplete || fs::file_size(c / "Down" / "engine.bin") != size) {
        std::fprintf(stderr, "engine download failed (state %d, error %d)\n", xl::State(info), xl::ErrorCode(info));
        return 1;
      }
      fs::remove(c / "Down" / "curl.bin");
      std::string command = "curl -s -f -o '" + (c / "Down" / "curl.bin").string() + "' '" + url + "'";
      auto t1 = Clock::now();
      int rc = std::system(command.c_str());
      double curl = Seconds(t1);
      if (rc != 0 || fs::file_size(c / "Down" / "curl.bin") != size) {
        std::fprintf(stderr, "curl failed (%d)\n", rc);
        return 1;
      }
      std::printf("round %d: engine %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n", round + 1, engine,
                  double(mib) / engine, curl, double(mib) / curl);
      bestEngine = std::min(bestEngine, engine);
      bestCurl = std::min(bestCurl, curl);
    }
    std::printf("best: engine %.3f s, curl %.3f s, engine / curl = %.3f (goal: at most 1.10)\n", bestEngine, bestCurl,
                bestEngine / bestCurl);
    fs::remove(c / "Down" / "engine.bin");
    fs::remove(c / "Down" / "curl.bin");

    // Resume: cut at 40 %, then continue with the resume flag.
    const int64_t cut = static_cast<int64_t>(size / 10 * 4);
    server.CutAt(cut);
    xl::TaskInfo first = Download(e, url, "resumed.bin", false);
    server.CutAt(-1);
    const int64_t kept = xl::Downloaded(first);
    const int64_t before = server.BytesSent();
    xl::TaskInfo second = Download(e, url, "resumed.bin", true);
    const int64_t wire = server.BytesSent() - before;
    const int64_t remaining = static_cast<int64_t>(size) - kept;
    std::printf("resume: first request ended in state %d after %lld bytes; second request: %lld bytes on the wire "
                "for %lld missing (%s), state %d\n",
                xl::State(first), static_cast<long long>(kept), static_cast<long long>(wire),
                static_cast<long long>(remaining), wire == remaining ? "equal" : "DIFFERENT", xl::State(second));
    e.uninit();
    return xl::State(second) == xl::kStateComplete && wire == remaining ? 0 : 1;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "download_bench: %s\n", ex.what());
    return 1;
  }
}
