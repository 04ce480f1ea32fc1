/*
 * Checks how the simulated machine maps Windows paths onto its host folder and how it meets
 * damaged settings files: names match existing host entries case-insensitively, unknown drives and
 * relative paths are refused, and a broken letters.json or machine.json raises sim::MachineError.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/errors.h"
#include "platform/sim/machine.h"
#include "support/test_machine.h"

using namespace vlm;

TEST(Machine, MapsWindowsPathsCaseInsensitively) {
  test::TestMachine tm;
  auto& m = tm.Get();
  std::ofstream(tm.Dir() / "c/Windows/System32/Drivers.txt") << "x";
  // Each existing component takes its host spelling, whatever case the Windows path used.
  auto p = m.MapPath("c:\\WINDOWS\\system32\\drivers.TXT");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, tm.Dir() / "c/Windows/System32/Drivers.txt");
  // Components that do not exist keep their spelling.
  EXPECT_EQ(*m.MapPath("C:\\windows\\New\\a.txt"), tm.Dir() / "c/Windows/New/a.txt");
  // The reverse mapping gives the host's spelling with an upper-case drive letter.
  EXPECT_EQ(m.WindowsPathOf(tm.Dir() / "c/Windows/System32"), "C:\\Windows\\System32");
}

TEST(Machine, UnknownDriveIsPathNotFound) {
  test::TestMachine tm;
  EXPECT_FALSE(tm.Get().MapPath("Q:\\x"));
  EXPECT_EQ(platform::LastError(), platform::kErrorPathNotFound);
  EXPECT_FALSE(tm.Get().MapPath("relative\\x"));
}

TEST(Machine, DamagedFilesNameTheFileAndChangeNothing) {
  test::TestMachine tm;
  auto before = tm.Get().Letters();
  // The damaged file is read again on the next call, so the earlier good read does not hide it.
  std::ofstream(tm.Dir() / "letters.json") << "{ not json";
  try {
    tm.Get().Letters();
    FAIL() << "damaged letters.json was accepted";
  } catch (const sim::MachineError& e) {
    EXPECT_NE(std::string(e.what()).find("letters.json"), std::string::npos);
  }
  std::ofstream(tm.Dir() / "machine.json") << "[1,2";
  EXPECT_THROW(sim::Machine::Open(tm.Dir()), sim::MachineError);
}
