// The emulator adapter: the memory rule, the command lines per boot mode,
// and unpacking the emulator from its package.
#include <gtest/gtest.h>

#include "tools/adapter_machine.h"
#include "tools/qemu_class.h"

using namespace vlm;
using tools::TQemuClass;
namespace fs = std::filesystem;

namespace {

// Tests TQemuClass in three parts. MemoryMB derives the guest memory from the available bytes, and
// IsoCommand and DiskCommand build the emulator's command line around a boot-mode option. The
// QemuPackage fixture checks that the emulator is unpacked from BinDir's Qemu.7z into TempDir,
// after its digest check and before any boot. The tests then run the emulator with an atomic stop
// flag: one that exits by itself counts as success with an empty LastError, and destroying the
// adapter removes the unpacked folder.
TEST(QemuMemory, EightTenthsOfSmallMemoryElse768) {
  struct Case {
    uint64_t available;
    int32_t mb;
  } cases[] = {
      {1ull << 30, 768},           // 1 GB available
      {512ull << 20, 409},         // 512 MB: 409.6 rounds down
      {805306368ull, 614},         // exactly 768 MB still counts as small
      {805306369ull, 768},
      {1048576ull, 0},             // 0.8 MB is less than one whole MB
      {16ull << 30, 768},
  };
  // Up to and including 768 MB (805306368 bytes) the result is 80% of the bytes in whole MB,
  // rounded down: 805306368 × 0.8 = 644245094.4 bytes = 614.4 MB, giving 614. One byte more
  // switches to the fixed 768.
  for (const auto& c : cases) EXPECT_EQ(TQemuClass::MemoryMB(c.available), c.mb) << c.available;
}

TEST(QemuCommands, PerBootMode) {
  const std::string emu = "C:\\T\\Qemu\\myqemu.exe";
  // The head quotes the emulator path, gives its folder to -L and the memory to -m.
  const std::string head = "\"C:\\T\\Qemu\\myqemu.exe\" -L \"C:\\T\\Qemu\" -m 409 -localtime ";
  struct Case {
    int mode;
    const char* option;
  } cases[] = {{0, "-vga std"}, {1, "-bios efi64.bin"}, {2, "-bios efi32.bin"}};
  // Modes 0, 1 and 2 add -vga std or the 64- or 32-bit EFI firmware. -snapshot keeps the guest's
  // writes off the image or disk.
  for (const auto& c : cases) {
    EXPECT_EQ(TQemuClass::IsoCommand(emu, 409, c.mode, "D:\\My ISO\\pe.iso"),
              head + c.option + " -snapshot -cdrom \"D:\\My ISO\\pe.iso\" -boot c");
    EXPECT_EQ(TQemuClass::DiskCommand(emu, 409, c.mode, 2),
              head + c.option + " -snapshot -hda \\\\.\\PhysicalDrive2 -boot c");
  }
  // Modes outside 0 to 2 give no option; AnUnknownModeStartsNothing shows BootDisk refusing such a
  // mode before anything is unpacked.
  EXPECT_EQ(TQemuClass::ModeOption(3), "");
  EXPECT_EQ(TQemuClass::ModeOption(-1), "");
}

class QemuPackage : public test::AdapterMachine {
 protected:
  bool Exists(const std::string& windowsPath) {
    auto host = M().MapPath(windowsPath);
    return host && fs::exists(*host);
  }
};

TEST_F(QemuPackage, UnpacksTheEmulatorAndRemovesItsFolderAtTheEnd) {
  core::TAppConfig* config = &Config();
  std::string folder;
  {
    TQemuClass qemu(*config, test::ExtractWithHost7zz);
    EXPECT_EQ(qemu.PackagePath, config->BinDir + "Qemu.7z");
    EXPECT_EQ(qemu.EmulatorPath, config->TempDir + "Qemu\\myqemu.exe");
    folder = config->TempDir + "Qemu";
    ASSERT_FALSE(Exists(qemu.EmulatorPath));
    ASSERT_TRUE(qemu.EnsureEmulator()) << qemu.LastError;
    EXPECT_TRUE(Exists(qemu.EmulatorPath));
    EXPECT_TRUE(qemu.EnsureEmulator());  // already there
  }
  EXPECT_FALSE(Exists(folder));
}

TEST_F(QemuPackage, AChangedPackageIsNotUnpackedAndNothingBoots) {
  // The package's digest no longer matches, so BootIso fails with the verify text and the emulator
  // is never unpacked.
  auto config = MakeConfig(ProgramWithTools({"Qemu.7z"}, {"Qemu.7z"}));
  TQemuClass qemu(*config, test::ExtractWithHost7zz);
  std::atomic<bool> stop{false};
  EXPECT_FALSE(qemu.BootIso("C:\\none.iso", 0, stop));
  EXPECT_EQ(qemu.LastError, "File verify error");
  EXPECT_FALSE(Exists(qemu.EmulatorPath));
}

TEST_F(QemuPackage, APackageWithoutTheEmulatorIsAnExtractError) {
  core::TAppConfig* config = &Config();
  bool called = false;
  // An extraction that yields nothing, as a package without the program would.
  TQemuClass qemu(*config, [&](std::string_view, const std::vector<std::string>&, std::string_view,
                               std::string_view password) {
    // called turns true only when a non-empty password reached the extractor.
    called = !password.empty();
    return true;
  });
  std::atomic<bool> stop{false};
  // BootDisk unpacks first; the extractor claims success but writes nothing, so the missing
  // emulator turns into the extract error.
  EXPECT_FALSE(qemu.BootDisk(1, 1, stop));
  EXPECT_TRUE(called);  // with the build's archive password
  EXPECT_EQ(qemu.LastError, "File extract error");
}

TEST_F(QemuPackage, AnUnknownModeStartsNothing) {
  core::TAppConfig* config = &Config();
  TQemuClass qemu(*config, test::ExtractWithHost7zz);
  std::atomic<bool> stop{false};
  EXPECT_FALSE(qemu.BootDisk(1, 3, stop));
  EXPECT_FALSE(Exists(qemu.EmulatorPath));
}

TEST_F(QemuPackage, AnEmulatorThatFailsEndsTheRunWithoutAStop) {
  core::TAppConfig* config = &Config();
  TQemuClass qemu(*config, test::ExtractWithHost7zz);
  ASSERT_TRUE(qemu.EnsureEmulator()) << qemu.LastError;
  std::atomic<bool> stop{false};
  // The ISO does not exist: the emulator refuses and ends by itself.
  EXPECT_TRUE(qemu.BootIso("C:\\missing.iso", 0, stop)) << qemu.LastError;
  EXPECT_EQ(qemu.LastError, "");
}

TEST_F(QemuPackage, AProgramThatCannotStartIsReported) {
  core::TAppConfig* config = &Config();
  TQemuClass qemu(*config, test::ExtractWithHost7zz);
  std::atomic<bool> stop{false};
  // The path cannot be started, so RunEmulator fails and LastError carries the start failure.
  EXPECT_FALSE(qemu.RunEmulator("\"C:\\nowhere\\myqemu.exe\" -m 64", stop));
  EXPECT_NE(qemu.LastError.find("The emulator did not start"), std::string::npos) << qemu.LastError;
}

}  // namespace
