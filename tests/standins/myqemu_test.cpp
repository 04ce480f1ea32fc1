// The emulator stand-in refuses what it cannot boot with a clear message
// before anything starts (the real boots are in tests/slow).
#include <gtest/gtest.h>

#include "standins/system_tools_fixture.h"

using namespace vlm;
namespace fs = std::filesystem;

namespace {

class MyQemu : public test::SystemToolsTest {
 protected:
  std::string Emulator() {
    return "\"" + machine_->WindowsPathOf(fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / "myqemu.exe") +
           "\"";
  }
};

TEST_F(MyQemu, RefusesWhatItCannotBoot) {
  struct Case {
    const char* arguments;
    const char* message;
  } cases[] = {
      {"-m 64 -fda a.img", "unknown option: -fda"},
      {"-m abc", "bad memory size: abc"},
      {"-m 0", "bad memory size: 0"},
      {"-m", "option -m needs a value"},
      {"-m 64 -bios efi16.bin", "unknown firmware: efi16.bin"},
      {"-m 64 -cdrom \"C:\\missing.iso\"", "file not found: C:\\missing.iso"},
      {"-m 64 -hda \\\\.\\PhysicalDrive9", "there is no disk 9"},
      {"-m 64 -hda \\\\.\\PhysicalDriveX", "bad drive: \\\\.\\PhysicalDriveX"},
  };
  for (const auto& c : cases) {
    auto r = Run(Emulator() + " -L \"C:\\T\\Qemu\" " + c.arguments);
    EXPECT_EQ(r.code, 1u) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
  }
  // It gave up before showing a window.
  EXPECT_EQ(processes_->FindWindow("QEMU", ""), 0u);
}

TEST_F(MyQemu, AnEmulatorFailureComesThrough) {
  // qemu itself rejects this display adapter and ends with its own code.
  auto r = Run(Emulator() + " -m 64 -vga no-such-adapter -snapshot -boot c");
  EXPECT_EQ(r.code, 1u) << r.output;
  EXPECT_NE(r.output.find("no-such-adapter"), std::string::npos) << r.output;
}

}  // namespace
