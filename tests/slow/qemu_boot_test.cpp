// Real boots: the emulator adapter runs the packed emulator stand-in, which
// starts qemu without a display; the adapter finds and retitles the window
// and the stop flag ends qemu.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "tools/adapter_machine.h"
#include "tools/qemu_class.h"

using namespace vlm;
using tools::TQemuClass;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Host processes of qemu for which `match(procDir, cmdline)` holds.
std::vector<fs::path> QemuProcesses(const std::function<bool(const fs::path&, const std::string&)>& match) {
  std::vector<fs::path> found;
  std::error_code ec;
  // With the error_code overload, a /proc that cannot be opened gives an empty scan instead of an
  // exception. A process that has already ended reads as an empty cmdline and is skipped by the
  // prefix test.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string cmdline = ReadAll(e.path() / "cmdline");
    // Each /proc/<pid>/cmdline holds the arguments separated by NUL bytes, so a match at position
    // 0 means the program path itself starts with "qemu-system-x86_64". The callers' substring
    // tests then run over all the arguments at once.
    if (cmdline.rfind("qemu-system-x86_64", 0) != 0) continue;
    if (match(e.path(), cmdline)) found.push_back(e.path());
  }
  return found;
}

bool OpensDeletedExport(const fs::path& proc, int disk) {
  std::error_code ec;
  // For disk 3 the tail is "-disk3.img (deleted)". Linux shows that suffix on the fd link of a
  // file that is still open after it was unlinked.
  const std::string tail = "-disk" + std::to_string(disk) + ".img (deleted)";
  for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    // Both conditions must hold: "myqemu-" may appear anywhere in the target, but the tail must
    // end it.
    if (target.find("myqemu-") != std::string::npos && target.size() >= tail.size() &&
        target.compare(target.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  }
  return false;
}

// Polls up to `limit` for `done`.
bool Within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline, so a condition that became true during the final 50 ms
  // sleep still counts.
  return done();
}

class QemuBoot : public test::AdapterMachine {
 protected:
  void SetUp() override {
    test::AdapterMachine::SetUp();
    // The variable is set after the base setup and removed before the base teardown, so it is
    // present only while the test body runs.
    setenv("VELMORIN_QEMU_HEADLESS", "1", 1);
  }
  void TearDown() override {
    unsetenv("VELMORIN_QEMU_HEADLESS");
    test::AdapterMachine::TearDown();
  }

  // Runs `boot` on a task thread, waits for the retitled window and a qemu
  // that `isOurs`, lets it run for about two seconds and stops it.
  void RunAndStop(const std::function<bool(TQemuClass&, const std::atomic<bool>&)>& boot,
                  const std::function<bool(const fs::path&, const std::string&)>& isOurs) {
    TQemuClass qemu(Config(), test::ExtractWithHost7zz);
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    // `boot` is expected to block until `stop` is set. `started` is written only when it returns,
    // so it is read after the join.
    std::thread task([&] { started = boot(qemu, stop); });
    auto& processes = platform::Current().processes;
    const std::string title = TQemuClass::WindowTitle();
    // The two waits run one after the other, so a failing run can take up to two minutes before it
    // is judged.
    const bool retitled = Within(60s, [&] { return processes.FindWindow("QEMU", title) != 0; });
    const bool running = Within(60s, [&] { return !QemuProcesses(isOurs).empty(); });
    // The pause shows that qemu stays up on its own. A qemu that exits right after starting fails
    // `stillRunning`.
    std::this_thread::sleep_for(2s);
    const bool stillRunning = !QemuProcesses(isOurs).empty();
    stop = true;
    // The thread captures `qemu`, `stop` and `started` by reference, so it is joined before any of
    // them leaves scope and before the checks read `started`.
    task.join();
    EXPECT_TRUE(retitled);
    EXPECT_TRUE(running);
    EXPECT_TRUE(stillRunning) << "qemu ended by itself";
    EXPECT_TRUE(started) << qemu.LastError;
    EXPECT_EQ(processes.FindWindow("QEMU", ""), 0u);
    EXPECT_TRUE(Within(10s, [&] { return QemuProcesses(isOurs).empty(); })) << "the stop did not end qemu";
  }
};

TEST_F(QemuBoot, IsoBootsUntilTheTaskStops) {
  fs::path content = dir_ / "iso-content";
  fs::create_directories(content);
  std::ofstream(content / "readme.txt") << "test medium\n";
  fs::path iso = dir_ / "medium.iso";
  auto r = test::RunTool({"xorriso", "-as", "mkisofs", "-quiet", "-V", "VLMTEST", "-o", iso.string(), content.string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The boot gets the path as the machine names it, while `isOurs` looks for the host path among
  // qemu's arguments.
  const std::string isoWindows = M().WindowsPathOf(iso);
  RunAndStop([&](TQemuClass& q, const std::atomic<bool>& stop) { return q.BootIso(isoWindows, 0, stop); },
             [&](const fs::path&, const std::string& cmdline) { return cmdline.find(iso.string()) != std::string::npos; });
}

TEST_F(QemuBoot, DriveBootsFromAFreshExportInEachFirmware) {
  // Each mode gets its own RunAndStop and so its own qemu and task. SCOPED_TRACE tags any failure
  // with 1 or 2.
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    const std::string firmware = mode == 1 ? "OVMF.fd" : "OVMF32_CODE";
    RunAndStop([&](TQemuClass& q, const std::atomic<bool>& stop) { return q.BootDisk(test::kStick, mode, stop); },
               [&](const fs::path& proc, const std::string& cmdline) {
                 // Our qemu must carry the firmware name for this mode and hold open the disk
                 // export for kStick after that file was deleted.
                 return cmdline.find(firmware) != std::string::npos && OpensDeletedExport(proc, test::kStick);
               });
  }
}

}  // namespace
