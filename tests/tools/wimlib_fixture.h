// A program folder for the wimlib adapter runs: the tool folder holds the
// wimlib-imagex stand-in and the host's wimlib library under the names the
// product expects, with their digests, and C:\Source a small tree.
#pragma once
#include <fstream>
#include <string>

#include "core/app_config.h"
#include "tools/adapter_machine.h"

namespace vlm::test {

class WimlibRun : public AdapterMachine {
 protected:
  // A program folder whose tool folder holds the stand-in and the host's
  // wimlib library under the names the product expects, with their digests.
  void SetUp() override {
    AdapterMachine::SetUp();
    fs::path program = dir_ / "program";
    std::string arch = platform::Current().system.Is64BitSystem() ? "amd64" : "x86";
    fs::path bin = program / "Data" / "Bin" / arch;
    fs::create_directories(bin);
    fs::copy_file(BuiltProgramFolder() / "Data" / "Bin" / "wimlib-imagex.exe", bin / "wimlib-imagex.exe");
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libwim.so.15", bin / "libwim-15.dll");
    std::ofstream hash(program / "Data" / "Hash");
    hash << "Data\\Bin\\" << arch << "\\wimlib-imagex.exe="
         << core::FileDigest(M().WindowsPathOf(bin / "wimlib-imagex.exe")) << "\n"
         << "Data\\Bin\\" << arch << "\\libwim-15.dll=" << core::FileDigest(M().WindowsPathOf(bin / "libwim-15.dll"));
    hash.close();
    config_ = MakeConfig(program);
    WriteWindowsFile("C:\\Source\\a.txt", "hello\n");
    WriteWindowsFile("C:\\Source\\sub\\b.bin", std::string(300000, 'b'));
  }
};

}  // namespace vlm::test
