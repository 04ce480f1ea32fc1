// Exit codes above 255 of the machine's programs reach the parent whole.
#include <gtest/gtest.h>

#include "platform/sim/proc_exit.h"
#include "standins/system_tools_fixture.h"

namespace vlm::test {
namespace {

using ExitCodeTest = SystemToolsTest;

TEST_F(ExitCodeTest, LargeCodesPassThroughNestedInterpreters) {
  for (uint32_t code : {256u, 9009u, 0xC0000005u}) {
    Ran r = Run("cmd.exe /c cmd.exe /c exit " + std::to_string(static_cast<int32_t>(code)));
    EXPECT_EQ(r.code, code);
  }
  // The records are taken when the processes are reaped.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(machine_->Dir() / "exitcodes", ec));
}

TEST_F(ExitCodeTest, RecordMustAgreeWithTheHostStatus) {
  fs::create_directories(machine_->Dir() / "exitcodes");
  sim::WriteFileAtomically(machine_->Dir() / "exitcodes" / "4242", "9009");
  // A stale record of another process with that id does not count.
  EXPECT_EQ(sim::proc::TakeExitCode(machine_->Dir(), 4242, 3), 3u);
  EXPECT_FALSE(fs::exists(machine_->Dir() / "exitcodes" / "4242"));
  sim::WriteFileAtomically(machine_->Dir() / "exitcodes" / "4243", "9009");
  EXPECT_EQ(sim::proc::TakeExitCode(machine_->Dir(), 4243, 9009 & 0xFF), 9009u);
  sim::WriteFileAtomically(machine_->Dir() / "exitcodes" / "4244", "garbage");
  EXPECT_EQ(sim::proc::TakeExitCode(machine_->Dir(), 4244, 7), 7u);
  EXPECT_EQ(sim::proc::TakeExitCode(machine_->Dir(), 4245, 0), 0u);
}

}  // namespace
}  // namespace vlm::test
