// The ISO the product builds from the kit boots for real: the DUAL tree of
// UD.7z goes through TOscdimgClass::BuildDualIso (the oscdimg stand-in with
// the kit's boot files), and qemu shows the kit's GRUB menu on its serial
// console under SeaBIOS and under OVMF.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/app_config.h"
#include "tools/adapter_machine.h"
#include "tools/oscdimg_class.h"

using namespace vlm;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kKit = VLM_KIT_DIR;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string BuildSetting(const std::string& key) {
  std::istringstream in(ReadAll(test::BuiltProgramFolder() / "velmorin.settings"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

fs::path OvmfCode() {
  for (const char* f : {"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_CODE.fd"})
    if (fs::exists(f)) return f;
  return {};
}

// Boots `iso` headless with the serial port in `log`; true once `text`
// appears there (up to 90 s). qemu is killed either way.
bool SerialShows(const fs::path& iso, const fs::path& firmware, const fs::path& log, const std::string& text,
                 std::string& seen) {
  std::vector<std::string> args{"qemu-system-x86_64", "-nodefaults", "-display", "none", "-monitor", "none",
                                "-m", "256", "-serial", "file:" + log.string(), "-cdrom", iso.string(),
                                "-boot", "d", "-no-reboot"};
  if (!firmware.empty())
    args.insert(args.end(), {"-drive", "if=pflash,format=raw,readonly=on,file=" + firmware.string()});
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return false;
  bool found = false;
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (!found && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    seen = ReadAll(log);
    found = seen.find(text) != std::string::npos;
    int status = 0;
    if (!found && waitpid(pid, &status, WNOHANG) == pid) return false;  // qemu ended by itself
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return found;
}

class KitIsoBoot : public test::AdapterMachine {};

TEST_F(KitIsoBoot, DualIsoShowsTheMenuUnderSeaBiosAndOvmf) {
  // A program folder holding the ISO tool and the build's boot files, all
  // in its digest list, as the component download leaves them.
  const fs::path program = dir_ / "program";
  const fs::path oscdimg = program / "Data" / "Bin" / "Oscdimg";
  fs::create_directories(oscdimg);
  std::ofstream(program / "Velmorin.exe") << "program";
  const fs::path built = test::BuiltProgramFolder() / "Data" / "Bin";
  fs::copy_file(built / "oscdimg_amd64.exe", oscdimg / "oscdimg_amd64.exe");
  for (const char* f : {"etfsboot.com", "grldr", "efisys.bin"}) fs::copy_file(built / "Oscdimg" / f, oscdimg / f);
  auto config = MakeConfig(program);
  tools::TOscdimgClass iso(*config);
  for (const auto& f : {iso.ToolPath, iso.EtfsbootPath, iso.GrldrPath, iso.EfisysPath}) config->RecordFileDigest(f);

  // The ISO task's work tree: UD.7z unpacked, the loader moved into DUAL.
  const fs::path work = dir_ / "work";
  const std::string password = BuildSetting("ArchivePassword");
  ASSERT_EQ(password.size(), 16u);
  ASSERT_TRUE(test::ExtractWithHost7zz(M().WindowsPathOf(kKit / "UD.7z"), {}, M().WindowsPathOf(work), password));
  fs::rename(work / "IVLM" / "GRLDR", work / "DUAL" / "GRLDR");
  const fs::path image = dir_ / "Velmorin.iso";
  ASSERT_TRUE(iso.BuildDualIso(M().WindowsPathOf(work / "DUAL"), M().WindowsPathOf(work / "grldr_cd.bin"),
                               "VelmorinU盘", M().WindowsPathOf(image)))
      << iso.LastError;

  const fs::path ovmf = OvmfCode();
  ASSERT_FALSE(ovmf.empty()) << "no OVMF code image in /usr/share/OVMF";
  const struct {
    const char* name;
    fs::path firmware;
  } boots[] = {{"SeaBIOS", {}}, {"OVMF", ovmf}};
  for (const auto& b : boots) {
    SCOPED_TRACE(b.name);
    std::string seen;
    EXPECT_TRUE(SerialShows(image, b.firmware, dir_ / (std::string(b.name) + ".log"),
                            "[1] Velmorin Windows 10 PE x64", seen))
        << seen.substr(seen.size() > 2000 ? seen.size() - 2000 : 0);
    EXPECT_NE(seen.find("Velmorin boot menu"), std::string::npos);
  }
}

}  // namespace
