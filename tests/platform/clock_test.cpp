/*
 * Checks the platform's time and threading helpers. A fake clock moves only through Advance and
 * wakes sleepers whose deadline has passed. The system clock is compared with the calendar. A
 * main-thread loop runs work handed over from other threads on the thread that created it, and a
 * manual-reset event stays set until it is reset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"

using namespace vlm::platform;

namespace {

TEST(FakeClock, SleepersWakeOnlyWhenTheirTimeHasCome) {
  FakeClock clock(1000);
  std::atomic<int> woke{0};
  std::thread shortSleeper([&] {
    clock.Sleep(10);
    woke |= 1;
  });
  std::thread longSleeper([&] {
    clock.Sleep(30);
    woke |= 2;
  });
  // Both threads must be blocked in Sleep before time moves. Otherwise a thread that began
  // sleeping after an Advance would count its wait from the later time.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  // The short sleeper's deadline is 1000 + 10 = 1010, so reaching 1009 wakes nobody and the next
  // single step wakes it.
  clock.Advance(9);
  EXPECT_EQ(clock.Sleepers(), 2u);
  clock.Advance(1);
  shortSleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(20);
  longSleeper.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(clock.TickCount64(), 1030u);
  // File time starts at the Unix epoch whatever the tick start, and moves in 100-ns units, so 30
  // ms adds 300000.
  EXPECT_EQ(clock.NowFileTime(), kFileTimeUnixEpoch + 30u * 10000u);
  clock.Sleep(0);  // never blocks
}

TEST(SystemClock, TimeMovesOnAndMatchesTheCalendar) {
  SystemClock clock;
  uint64_t before = clock.TickCount64();
  clock.Sleep(2);
  EXPECT_GE(clock.TickCount64(), before + 2);
  // File time counts 100-ns units, so dividing by 10^7 gives seconds since the epoch.
  uint64_t seconds = (clock.NowFileTime() - kFileTimeUnixEpoch) / 10000000u;
  uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_LE(seconds > now ? seconds - now : now - seconds, 1u);
}

TEST(MainThreadLoop, InvokeRunsOnTheMainThreadAndBlocksUntilDone) {
  MainThreadLoop loop;
  EXPECT_TRUE(loop.IsMainThread());
  const auto mainId = std::this_thread::get_id();
  std::thread::id ranOn;
  std::atomic<bool> returned{false};
  int value = 0;
  std::thread worker([&] {
    EXPECT_FALSE(loop.IsMainThread());
    loop.Invoke([&] {
      ranOn = std::this_thread::get_id();
      value = 42;
    });
    EXPECT_EQ(value, 42);  // the call ran before Invoke returned
    // Exceptions come back to the caller.
    EXPECT_THROW(loop.Invoke([] { throw std::runtime_error("boom"); }), std::runtime_error);
    returned = true;
    // Wake makes RunUntil re-check its predicate now that returned is set.
    loop.Wake();
  });
  loop.RunUntil([&] { return returned.load(); });
  worker.join();
  EXPECT_EQ(ranOn, mainId);

  // On the main thread Invoke runs at once.
  bool inline_ = false;
  loop.Invoke([&] { inline_ = true; });
  EXPECT_TRUE(inline_);
}

TEST(MainThreadLoop, StopEndsRunFromAnotherThread) {
  MainThreadLoop loop;
  std::vector<int> order;
  std::thread worker([&] {
    // Invoke blocks this thread until Run executes the call on the main thread, so 1 always
    // precedes 2.
    loop.Invoke([&] { order.push_back(1); });
    loop.Post([&] { order.push_back(2); });
    loop.Stop();
  });
  loop.Run();
  worker.join();
  // Posted work not yet run when Stop came runs on the next loop.
  loop.RunUntil([&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ManualResetEvent, StaysSetUntilReset) {
  ManualResetEvent e;
  EXPECT_FALSE(e.Wait(0));
  std::thread setter([&] { e.Set(); });
  EXPECT_TRUE(e.Wait(0xFFFFFFFFu));
  setter.join();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));  // manual reset: a wait does not clear it
  e.Reset();
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.Wait(1));
  ManualResetEvent set(true);
  EXPECT_TRUE(set.Wait(0));
}

}  // namespace
