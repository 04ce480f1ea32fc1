/*
 * Tests the check-disk component and the partition map's CheckDiskVolumes on the simulated PC.
 * Without the file-system library, TCheckDisk reports itself unavailable, and its Check throws
 * ECheckDiskError for a malformed drive, an unknown drive or a drive held open elsewhere.
 * CheckDiskLibraryTest copies a scripted test library into the system folder as fmifs.dll and
 * loads it. The test then reads back, through the library's exports, how many check calls the map
 * made and with what arguments. The script is chosen through an environment variable for each
 * case.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "disks/check_disk.h"
#include "disks/partition_fixture.h"
#include "disks/partition_manager.h"
#include "platform/platform.h"

namespace vlm::test {
namespace {

using disks::ECheckDiskError;
using disks::TCheckDisk;
using disks::TPartitionManager;

// Turns the thrown error into its message, or "(no error)", so that each case compares as one
// string.
std::string CheckError(TCheckDisk& check, const std::string& drive) {
  try {
    check.Check(drive, true, false, false, false);
  } catch (const ECheckDiskError& e) {
    return e.what();
  }
  return "(no error)";
}

// The simulated PC has no file-system utility library: the component says
// so, and the map falls back to the system's check-disk command.
TEST_F(PartitionMapTest, CheckDiskComponentWithoutLibraryIsUnavailableButValidatesTheDrive) {
  TCheckDisk check;
  EXPECT_FALSE(check.Available());
  // A bare letter and a two-letter name are both rejected as malformed. "Q:" is well formed but
  // names no drive.
  EXPECT_EQ(CheckError(check, "E"), "Invalid Drive Specification: E");
  EXPECT_EQ(CheckError(check, "EE"), "Invalid Drive Specification: EE");
  EXPECT_EQ(CheckError(check, "Q:"), "Drive Not Found: Q:");
  {
    // Keeping the volume device open until the end of this block makes Check report the drive as
    // in use. After the block, the handle is released and Check returns false without throwing.
    auto held = platform::Current().files.CreateFile("\\\\.\\E:", platform::kGenericRead,
                                                     platform::kFileShareRead | platform::kFileShareWrite,
                                                     platform::Disposition::OpenExisting);
    ASSERT_TRUE(held);
    EXPECT_EQ(CheckError(check, "E:\\"), "Drive In Use: E:");
  }
  EXPECT_FALSE(check.Check("E:\\", true, false, false, false));
}

TEST(CheckDiskMarkers, ProblemsAreFoundByTheToolsWording) {
  EXPECT_TRUE(TCheckDisk::ReportsProblems("Windows found problems with the file system."));
  EXPECT_TRUE(TCheckDisk::ReportsProblems("Correcting errors in the master file table."));
  EXPECT_TRUE(TCheckDisk::ReportsProblems("Errors found.  CHKDSK cannot continue in read-only mode."));
  EXPECT_TRUE(TCheckDisk::ReportsProblems("Run CHKDSK with the /F (fix) option to correct these."));
  EXPECT_FALSE(TCheckDisk::ReportsProblems("Windows has scanned the file system and found no problems."));
}

TEST_F(PartitionMapTest, CheckDiskVolumesRunsTheCheckCommandForEachVolumeOfTheDisk) {
  TPartitionManager map;
  // Both disk numbers pass while the system's check command can run.
  EXPECT_TRUE(map.CheckDiskVolumes(1));
  EXPECT_TRUE(map.CheckDiskVolumes(0));

  sim::MachineInfo info = M().Info();
  // Pointing COMSPEC at a file that does not exist stops the fallback command from running.
  info.environment["COMSPEC"] = "C:\\Windows\\System32\\missing.exe";
  M().SaveInfo(info);
  EXPECT_FALSE(map.CheckDiskVolumes(1)) << "E: lies on disk 1 and its check could not run";
  EXPECT_TRUE(map.CheckDiskVolumes(7)) << "no drive lies on disk 7: nothing to check";
}

// Where the library exists (here a test library in the system folder), the
// map asks the component, up to three times per drive.
class CheckDiskLibraryTest : public PartitionMapTest {
 protected:
  void SetUp() override {
    PartitionMapTest::SetUp();
    auto system32 = M().MapPath("C:\\Windows\\System32");
    ASSERT_TRUE(system32);
    // The test library is copied under the name the map loads, replacing any earlier copy.
    fs::copy_file(VLM_TEST_FMIFS_PATH, *system32 / "fmifs.dll", fs::copy_options::overwrite_existing);
    library_ = platform::Current().system.LoadLibrary("fmifs.dll");
    ASSERT_TRUE(library_) << "error " << platform::LastError();
    calls_ = reinterpret_cast<int (*)()>(library_->GetProcAddress("TestChkdskCalls"));
    lastCall_ = reinterpret_cast<const char* (*)()>(library_->GetProcAddress("TestChkdskLastCall"));
    reset_ = reinterpret_cast<void (*)()>(library_->GetProcAddress("TestChkdskReset"));
    ASSERT_TRUE(calls_ && lastCall_ && reset_);
    // Zeroes the library's call count and last-call text, so every test starts from nothing.
    reset_();
  }
  void TearDown() override {
    // Removes the script so that it cannot reach a later test.
    unsetenv("VLM_TEST_FMIFS_SCRIPT");
    library_.reset();
    PartitionMapTest::TearDown();
  }

  std::unique_ptr<platform::ILibrary> library_;
  int (*calls_)() = nullptr;
  const char* (*lastCall_)() = nullptr;
  void (*reset_)() = nullptr;
};

TEST_F(CheckDiskLibraryTest, AttemptsUpToThreeTimesUntilTheCheckSucceeds) {
  const struct {
    const char* script;
    bool result;
    int calls;
  } cases[] = {
      {"ok", true, 1},
      {"problems", true, 1},
      {"unfinished,unfinished,ok", true, 3},
      {"unfinished,unfinished,unfinished,ok", false, 3},
  };
  std::string label, fileSystem;
  uint32_t serial = 0;
  // The file system of E: is read here, because the library records it as the second word of its
  // last call.
  ASSERT_TRUE(disks::GetVolumeDetails("E:", label, fileSystem, serial));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    setenv("VLM_TEST_FMIFS_SCRIPT", c.script, 1);
    // Each case uses a fresh count and a new map, so calls_ counts only that case's attempts.
    reset_();
    TPartitionManager map;
    EXPECT_EQ(map.CheckDiskVolumes(1), c.result);
    EXPECT_EQ(calls_(), c.calls);
    // The root in upper case, the file system, correct errors on; verbose,
    // only-if-dirty and surface scan off.
    EXPECT_EQ(std::string(lastCall_()), "E:\\ " + fileSystem + " 1000");
  }
}

TEST_F(CheckDiskLibraryTest, AVolumeInUseFailsEveryAttempt) {
  setenv("VLM_TEST_FMIFS_SCRIPT", "ok", 1);
  auto held = platform::Current().files.CreateFile("\\\\.\\E:", platform::kGenericRead,
                                                   platform::kFileShareRead | platform::kFileShareWrite,
                                                   platform::Disposition::OpenExisting);
  ASSERT_TRUE(held);
  TPartitionManager map;
  // While E: is held open, every attempt fails before the library is called. Once the handle is
  // released, one "ok" call is enough.
  EXPECT_FALSE(map.CheckDiskVolumes(1));
  EXPECT_EQ(calls_(), 0);
  held.reset();
  EXPECT_TRUE(map.CheckDiskVolumes(1));
  EXPECT_EQ(calls_(), 1);
}

}  // namespace
}  // namespace vlm::test
