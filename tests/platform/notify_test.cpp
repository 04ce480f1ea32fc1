/*
 * Tests the device notifier that sim::CreateDeviceNotifier builds on a test machine, whose watcher
 * hands events posted to the machine to each subscribed callback. Recorder gathers events under a
 * mutex and signals a ManualResetEvent, so the test thread waits with a timeout instead of
 * polling. The tests cover delivery of events posted only after subscribing, unsubscribing,
 * skipping malformed lines in the events file, stopping on destruction, and a callback that
 * unsubscribes itself.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/sim/sim_services.h"
#include "support/test_machine.h"

using namespace vlm;
using namespace vlm::platform;

namespace {

struct Recorder {
  std::mutex mu;
  std::vector<std::pair<DeviceEventKind, int>> events;
  ManualResetEvent got;
  // Records and signals under the same lock that Take uses to reset, so an event appended after a
  // Take always sets `got` again and no wake-up is lost.
  DeviceCallback Callback() {
    return [this](const DeviceEvent& e) {
      std::lock_guard lock(mu);
      events.emplace_back(e.kind, e.disk);
      got.Set();
    };
  }
  // Resets the signal and empties the list in one locked step, returning what had come so far.
  std::vector<std::pair<DeviceEventKind, int>> Take() {
    std::lock_guard lock(mu);
    got.Reset();
    return std::exchange(events, {});
  }
  // Collects events until `count` have come (false when they never do).
  bool Collect(size_t count, std::vector<std::pair<DeviceEventKind, int>>& seen) {
    while (seen.size() < count) {
      // Gives up when a wait times out with no new event.
      if (!got.Wait(10000)) return false;
      auto part = Take();
      seen.insert(seen.end(), part.begin(), part.end());
    }
    return true;
  }
};

TEST(DeviceNotifier, DeliversEventsPostedAfterSubscribing) {
  test::TestMachine tm;
  tm.Get().PostDeviceEvent("arrival", 7);  // before: never delivered
  auto notifier = sim::CreateDeviceNotifier(tm.Get());
  Recorder a, b;
  uint64_t ta = notifier->Subscribe(a.Callback());
  uint64_t tb = notifier->Subscribe(b.Callback());
  // Each subscription gets a nonzero token of its own.
  EXPECT_NE(ta, 0u);
  EXPECT_NE(ta, tb);

  tm.Get().PostDeviceEvent("arrival", 2);
  tm.Get().PostDeviceEvent("removal", 2);
  std::vector<std::pair<DeviceEventKind, int>> seen;
  ASSERT_TRUE(a.Collect(2, seen));
  EXPECT_EQ(seen, (std::vector<std::pair<DeviceEventKind, int>>{{DeviceEventKind::Arrival, 2},
                                                                 {DeviceEventKind::Removal, 2}}));

  // After Unsubscribe only the other subscriber hears of a disk.
  notifier->Unsubscribe(ta);
  // b's first two events are collected first, so the later count of three includes them.
  std::vector<std::pair<DeviceEventKind, int>> other;
  ASSERT_TRUE(b.Collect(2, other));
  tm.Get().PostDeviceEvent("arrival", 3);
  ASSERT_TRUE(b.Collect(3, other));
  EXPECT_EQ(other.back(), std::make_pair(DeviceEventKind::Arrival, 3));
  // a's events were all taken by Collect before Unsubscribe, so anything left would have come
  // after it.
  EXPECT_TRUE(a.Take().empty());
}

TEST(DeviceNotifier, IgnoresDamagedLinesAndStopsOnDestruction) {
  test::TestMachine tm;
  Recorder r;
  {
    auto notifier = sim::CreateDeviceNotifier(tm.Get());
    notifier->Subscribe(r.Callback());
    // Written straight to the events file: a line of no known form, a negative disk and an unknown
    // kind; all three are skipped and only the posted removal arrives.
    std::ofstream(tm.Get().EventsFile(), std::ios::app) << "garbage line\nremoval -4\nplugged 3\n";
    tm.Get().PostDeviceEvent("removal", 5);
    ASSERT_TRUE(r.got.Wait(10000));
    EXPECT_EQ(r.Take(), (std::vector<std::pair<DeviceEventKind, int>>{{DeviceEventKind::Removal, 5}}));
  }
  // The watcher has stopped with the notifier; nothing is delivered later.
  tm.Get().PostDeviceEvent("arrival", 1);
  EXPECT_TRUE(r.Take().empty());
}

TEST(DeviceNotifier, CallbackMayUnsubscribeItself) {
  test::TestMachine tm;
  auto notifier = sim::CreateDeviceNotifier(tm.Get());
  ManualResetEvent done;
  int calls = 0;
  uint64_t token = 0;
  // `token` is captured by reference, so the callback sees the value assigned here, which is set
  // before any event is posted.
  token = notifier->Subscribe([&](const DeviceEvent&) {
    ++calls;
    notifier->Unsubscribe(token);
    done.Set();
  });
  tm.Get().PostDeviceEvent("arrival", 1);
  // Two events are posted, but the first call unsubscribes, so the second never reaches this
  // callback.
  tm.Get().PostDeviceEvent("arrival", 2);
  ASSERT_TRUE(done.Wait(10000));
  notifier.reset();  // joins the watcher: no call can be on its way
  EXPECT_EQ(calls, 1);
}

}  // namespace
