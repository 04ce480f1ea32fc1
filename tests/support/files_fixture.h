// A test machine with its file system service, and helpers that put and
// read host files behind the machine's C: drive.
#pragma once
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim_services.h"
#include "support/test_machine.h"

namespace vlm::test {

class FilesFixture : public ::testing::Test {
 protected:
  FilesFixture() {
    unsetenv("VELMORIN_CWD");
    files = sim::CreateFileSystem(tm.Get());
  }

  // The host path of a path below C:\ ("Work/a.txt").
  fs::path Host(const std::string& relative) const { return tm.Dir() / "c" / relative; }

  void Put(const std::string& relative, const std::string& content) const {
    fs::create_directories(Host(relative).parent_path());
    std::ofstream(Host(relative), std::ios::binary | std::ios::trunc) << content;
  }

  std::string Read(const std::string& relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool HostExists(const std::string& relative) const { return fs::exists(Host(relative)); }

  // The raw extended attribute the disk exporter reads; empty when absent.
  std::string RawAttributeText(const std::string& relative) const {
    char buf[64];
    ssize_t n = ::getxattr(Host(relative).c_str(), "user.velmorin.attrib", buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

  void ChangeInfo(const std::function<void(sim::MachineInfo&)>& change) {
    auto info = tm.Get().Info();
    change(info);
    tm.Get().SaveInfo(info);
  }

  TestMachine tm;
  std::unique_ptr<platform::IFileSystem> files;
};

}  // namespace vlm::test
