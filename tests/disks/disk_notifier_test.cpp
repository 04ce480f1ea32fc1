/*
 * Checks that a disk notifier passes the simulated machine's plug and unplug events to the arrival
 * and removal handlers given at construction, in the order they happen. It also checks that a
 * handler's exception goes to the optional third handler without stopping later events, and that a
 * destroyed notifier calls nothing. The fixture's Record handlers append a label to seen under mu
 * and set got. WaitFor polls seen until the expected number of labels is there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "disk_machine.h"
#include "disks/disk_notifier.h"
#include "platform/clock.h"

using namespace vlm;
using namespace vlm::disks;

namespace {

class DiskNotifierTest : public test::DiskMachineTest {
 protected:
  std::mutex mu;
  std::vector<std::string> seen;
  platform::ManualResetEvent got;

  TDiskNotifier::THandler Record(const std::string& what) {
    return [this, what](TDiskNotifier&) {
      std::lock_guard lock(mu);
      seen.push_back(what);
      got.Set();
    };
  }
  // Waits until `count` events were seen (false when they never come).
  bool WaitFor(size_t count) {
    // The loop allows at most 100 rounds of Wait(100) before giving up.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mu);
        if (seen.size() >= count) return true;
        // Reset happens under mu after the count check. A handler that pushes later must take mu
        // first, so its Set comes after this Reset and wakes the Wait instead of being lost.
        got.Reset();
      }
      got.Wait(100);
    }
    // One last check, so that a label pushed during the final wait still counts.
    std::lock_guard lock(mu);
    return seen.size() >= count;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST_F(DiskNotifierTest, ArrivalAndRemovalReachTheirHandlers) {
  TDiskNotifier notifier(Record("arrival"), Record("removal"));
  sim::NewDisk nd;
  nd.size = 64 * test::kDiskMiB;
  const int n = sim::AddDisk(M(), nd);
  sim::UnplugDisk(M(), n);
  sim::PlugDisk(M(), n);
  ASSERT_TRUE(WaitFor(3));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"arrival", "removal", "arrival"}));
}

TEST_F(DiskNotifierTest, AThrowingHandlerGoesToTheExceptionHandlerAndEventsGoOn) {
  std::atomic<int> errors{0};
  std::string message;
  TDiskNotifier notifier(
      [](TDiskNotifier&) { throw std::runtime_error("scan refused"); }, Record("removal"),
      [&](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          // The message is written under mu because the test body reads it under the same lock.
          std::lock_guard lock(mu);
          message = ex.what();
        }
        ++errors;
      });
  // Disk 1 is unplugged, plugged in again (its arrival handler throws) and unplugged again. The
  // expected result is two removals and exactly one error.
  sim::UnplugDisk(M(), 1);
  sim::PlugDisk(M(), 1);
  sim::UnplugDisk(M(), 1);
  ASSERT_TRUE(WaitFor(2));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"removal", "removal"}));
  EXPECT_EQ(errors.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(message, "scan refused");
}

TEST_F(DiskNotifierTest, NoHandlerRunsAfterDestruction) {
  {
    TDiskNotifier notifier(Record("arrival"), Record("removal"));
    sim::UnplugDisk(M(), 1);
    ASSERT_TRUE(WaitFor(1));
  }
  // This plug happens while no notifier exists, so its arrival is recorded nowhere. Seen then
  // holds only the first notifier's removal and the second notifier's removal.
  sim::PlugDisk(M(), 1);
  // A second notifier sees the next event; the first one must not.
  TDiskNotifier second(Record("second arrival"), Record("second removal"));
  sim::UnplugDisk(M(), 1);
  ASSERT_TRUE(WaitFor(2));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"removal", "second removal"}));
}

}  // namespace
