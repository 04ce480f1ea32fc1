// Digest benchmark on a throw-away simulated PC:
//  1. FileSHA1 of a 2 GiB file against the host's `sha1sum` and
//     `openssl dgst -sha1` on the same file in the same run (page cache warm
//     for all three; best of three runs each);
//  2. the sampled FileDigest of a 1 MiB file and of a 4 GiB file, to show
//     that its cost does not grow with the file.
// Usage: digest_bench [scratch folder]   (needs ~2.1 GiB free there)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/digests.h"
#include "platform/platform.h"
#include "support/test_machine.h"

#if __has_include("core/file_digest.h")
#include "core/app_config.h"
#define VLM_HAVE_FILE_DIGEST 1
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void WriteRandomFile(const fs::path& file, uint64_t size, uint64_t seed) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block((4u << 20) / sizeof(uint64_t));
  uint64_t x = seed;
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) {  // xorshift64
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    uint64_t n = std::min<uint64_t>(size - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

void ReadThrough(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(4u << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

// Runs a shell command; returns its first word of output (the digest) and
// the wall time.
std::string RunTool(const std::string& command, double& seconds) {
  auto start = Clock::now();
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  seconds = Seconds(start);
  // "sha1sum": "<hex>  <file>"; "openssl dgst": "SHA1(<file>)= <hex>".
  size_t eq = out.find("= ");
  std::string hex = eq != std::string::npos ? out.substr(eq + 2) : out.substr(0, out.find(' '));
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  for (auto& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TMPDIR", argv[1], 1);
  auto machine = std::make_unique<vlm::test::TestMachine>();
  vlm::platform::Current();
  const fs::path c = machine->Dir() / "c";
  fs::create_directories(c / "bench");
  int status = 0;
  {
    const uint64_t big = 2ull << 30;
    const fs::path bigHost = c / "bench" / "big.bin";
    std::printf("writing a 2 GiB file ...\n");
    WriteRandomFile(bigHost, big, 0x9E3779B97F4A7C15ull);
    ReadThrough(bigHost);  // every contender starts from a warm page cache

    std::string quoted = "'";
    quoted += bigHost.string();
    quoted += "'";
    double best[3] = {1e9, 1e9, 1e9};
    std::string digest[3];
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      digest[0] = vlm::core::FileSHA1("C:\\bench\\big.bin");
      best[0] = std::min(best[0], Seconds(start));
      double s;
      digest[1] = RunTool("sha1sum " + quoted, s);
      best[1] = std::min(best[1], s);
      digest[2] = RunTool("openssl dgst -sha1 " + quoted, s);
      best[2] = std::min(best[2], s);
    }
    const char* names[3] = {"FileSHA1", "sha1sum", "openssl dgst -sha1"};
    std::printf("\nSHA-1 of 2 GiB (best of 3, warm cache)\n\n| reader | seconds | MiB/s | digest |\n|---|---|---|---|\n");
    for (int i = 0; i < 3; ++i)
      std::printf("| %s | %.3f | %.0f | %s |\n", names[i], best[i], 2048.0 / best[i], digest[i].c_str());
    double ratio = best[0] / best[2];
    std::printf("\nFileSHA1 / openssl = %.3f (goal <= 1.10)\n", ratio);
    if (digest[0] != digest[1] || digest[0] != digest[2]) {
      std::printf("DIGESTS DIFFER\n");
      status = 1;
    }
    fs::remove(bigHost);
  }
#ifdef VLM_HAVE_FILE_DIGEST
  {
    WriteRandomFile(c / "bench" / "small.bin", 1u << 20, 1);
    {  // 4 GiB, sparse apart from its first MiB
      WriteRandomFile(c / "bench" / "huge.bin", 1u << 20, 2);
      fs::resize_file(c / "bench" / "huge.bin", 4ull << 30);
    }
    std::printf("\nSampled FileDigest (mean of 500 calls, warm cache)\n\n| file | microseconds per call | digest |\n|---|---|---|\n");
    for (const char* name : {"small.bin", "huge.bin"}) {
      std::string path = std::string("C:\\bench\\") + name;
      std::string d = vlm::core::FileDigest(path);  // warm
      auto start = Clock::now();
      for (int i = 0; i < 500; ++i) d = vlm::core::FileDigest(path);
      double us = Seconds(start) / 500 * 1e6;
      std::printf("| %s (%s) | %.1f | %s |\n", name, name[0] == 's' ? "1 MiB" : "4 GiB", us, d.c_str());
      if (d.empty()) status = 1;
    }
  }
#else
  std::printf("\nFileDigest is not in this tree: the sampled test is left out.\n");
#endif
  std::fflush(stdout);
  machine.reset();
  // The platform's services stay as they are: the process ends here.
  std::quick_exit(status);
}
