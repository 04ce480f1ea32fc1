// Helpers of the registry tests: a test machine with its initial hives, raw
// file access and the hivexsh tool in a subprocess.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/sim/registry_mounts.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/templates.h"
#include "support/test_machine.h"

namespace vlm::test {

inline std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Runs hivexsh on `hive` with the given commands; returns its output and
// puts its exit status into `status`.
inline std::string RunHivexsh(const fs::path& hive, const std::string& commands, int& status) {
  fs::path script = hive.parent_path() / "hivexsh-script.txt";
  WriteBytes(script, commands);
  std::string cmd = "hivexsh -f '" + script.string() + "' '" + hive.string() + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  fs::remove(script);
  return out;
}

// A test machine whose description is changed by `edit` before its hives
// are written.
template <typename Edit>
void PrepareHives(TestMachine& tm, Edit edit) {
  auto info = tm.Get().Info();
  edit(info);
  tm.Get().SaveInfo(info);
  sim::WriteInitialHives(tm.Get());
}

inline void PrepareHives(TestMachine& tm) {
  PrepareHives(tm, [](sim::MachineInfo&) {});
}

// Sets VELMORIN_PROCESS_BITS for the life of the object.
class ProcessBits {
 public:
  explicit ProcessBits(const char* bits) { setenv("VELMORIN_PROCESS_BITS", bits, 1); }
  ~ProcessBits() { unsetenv("VELMORIN_PROCESS_BITS"); }
};

}  // namespace vlm::test
