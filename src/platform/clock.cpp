/*
 * Implements the clocks, the main-thread loop and the manual-reset event with std::chrono,
 * std::thread and condition variables. SystemClock reads the steady clock for ticks and the system
 * clock for FILETIME stamps. FakeClock keeps both counters under one mutex, and only Advance moves
 * them, waking Sleep callers through the shared condition variable. MainThreadLoop queues
 * functions under its mutex: any thread may Post or Invoke, while RunUntil on the creating thread
 * drains the queue.
 */
#include "platform/clock.h"

#include <chrono>
#include <exception>
#include <memory>

namespace vlm::platform {

// ------------------------------------------------------------ SystemClock

uint64_t SystemClock::TickCount64() {
  using namespace std::chrono;
  // The steady clock never jumps back when the wall clock is changed; its epoch is arbitrary, so
  // only differences between ticks mean anything.
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SystemClock::Sleep(uint32_t ms) {
  if (ms == 0) {
    // Sleep(0) gives up the rest of the time slice instead of sleeping.
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t SystemClock::NowFileTime() {
  using namespace std::chrono;
  auto since = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  // Microseconds times 10 gives 100 ns units, and the added constant moves the origin to 1601. For
  // example, one second after the Unix epoch adds 10,000,000.
  return kFileTimeUnixEpoch + static_cast<uint64_t>(since) * 10u;
}

// -------------------------------------------------------------- FakeClock

FakeClock::FakeClock(uint64_t startTicks, uint64_t startFileTime) : ticks_(startTicks), fileTime_(startFileTime) {}

uint64_t FakeClock::TickCount64() {
  std::lock_guard lock(mu_);
  return ticks_;
}

uint64_t FakeClock::NowFileTime() {
  std::lock_guard lock(mu_);
  return fileTime_;
}

void FakeClock::Sleep(uint32_t ms) {
  std::unique_lock lock(mu_);
  // A zero sleep returns without counting as a sleeper, so WaitForSleepers never sees it.
  if (ms == 0) return;
  const uint64_t wakeAt = ticks_ + ms;
  ++sleepers_;
  cv_.notify_all();  // WaitForSleepers
  // wakeAt is absolute, so Advance calls add up: at ticks 100, Sleep(50) waits for 150;
  // Advance(30) leaves it blocked and Advance(20) releases it.
  cv_.wait(lock, [&] { return ticks_ >= wakeAt; });
  --sleepers_;
}

void FakeClock::Advance(uint64_t ms) {
  std::lock_guard lock(mu_);
  ticks_ += ms;
  // One millisecond is 10,000 units of 100 ns.
  fileTime_ += ms * 10000u;
  cv_.notify_all();
}

size_t FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(size_t count, uint32_t realTimeLimitMs) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(realTimeLimitMs), [&] { return sleepers_ >= count; });
}

// --------------------------------------------------------- MainThreadLoop

namespace {
struct InvokeCall {
  std::function<void()> fn;
  std::exception_ptr error;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
};
}  // namespace

MainThreadLoop::MainThreadLoop() : mainId_(std::this_thread::get_id()) {}

MainThreadLoop::~MainThreadLoop() {
  // Callers blocked in Invoke must not wait for ever: what is queued runs now.
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(queue_);
  }
  // These run outside mu_, so a queued call may Post without deadlocking.
  for (auto& fn : rest) fn();
}

bool MainThreadLoop::IsMainThread() const { return std::this_thread::get_id() == mainId_; }

void MainThreadLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void MainThreadLoop::Invoke(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  // Shared ownership keeps the call state alive for both the waiting caller and the queued lambda.
  auto call = std::make_shared<InvokeCall>();
  call->fn = std::move(fn);
  Post([call] {
    try {
      call->fn();
    } catch (...) {
      // The exception is kept for the caller instead of escaping into RunUntil; done is set either
      // way, so the caller never hangs.
      call->error = std::current_exception();
    }
    std::lock_guard lock(call->mu);
    call->done = true;
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  call->cv.wait(lock, [&] { return call->done; });
  if (call->error) std::rethrow_exception(call->error);
}

void MainThreadLoop::RunUntil(const std::function<bool()>& done) {
  for (;;) {
    if (done && done()) return;
    std::function<void()> next;
    {
      std::unique_lock lock(mu_);
      if (stop_) {
        // Clearing the flag makes one Stop end exactly one RunUntil; a Stop issued before RunUntil
        // ends the next one at once.
        stop_ = false;
        return;
      }
      if (queue_.empty() && !wake_) {
        // The condition may depend on state that changes without a Wake;
        // looking again every few milliseconds keeps RunUntil from hanging.
        cv_.wait_for(lock, std::chrono::milliseconds(10));
      }
      // A Wake is used up here, and the loop goes round to test done again.
      wake_ = false;
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    // The call runs without mu_ held, so it may Post, Wake or Stop.
    if (next) next();
  }
}

void MainThreadLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void MainThreadLoop::Wake() {
  {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

// ------------------------------------------------------- ManualResetEvent

void ManualResetEvent::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

void ManualResetEvent::Reset() {
  std::lock_guard lock(mu_);
  // No notify is needed, because waiters only wake for a set event.
  set_ = false;
}

bool ManualResetEvent::IsSet() {
  std::lock_guard lock(mu_);
  return set_;
}

bool ManualResetEvent::Wait(uint32_t ms) {
  std::unique_lock lock(mu_);
  if (ms == 0xFFFFFFFFu) {
    cv_.wait(lock, [&] { return set_; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return set_; });
}

}  // namespace vlm::platform
