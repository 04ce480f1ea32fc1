// Small helpers of the registry, INI, digest and shell link tests over the
// core tests' shared machine.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sys_test_machine.h"

namespace vlm::test {

// Makes sure the shared machine exists (and platform::Current() serves it).
inline void UseCoreMachine() { CoreMachine::Get(); }

// The host path behind a Windows path of the shared machine.
inline fs::path HostPathOf(const std::string& windowsPath) { return CoreMachine::Get().Host(windowsPath); }

inline void PutHostFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadHostFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vlm::test
