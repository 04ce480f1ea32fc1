// Time, sleeping, calls on the main thread and a manual-reset event.
// Product code takes ticks and sleeps from an IClock so that retries and
// progress estimates can be tested with a FakeClock in milliseconds.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vlm::platform {

class IClock {
 public:
  virtual ~IClock() = default;
  virtual uint64_t TickCount64() = 0;  // milliseconds since an arbitrary start
  virtual void Sleep(uint32_t ms) = 0;
  virtual uint64_t NowFileTime() = 0;  // UTC, 100 ns units since 1601-01-01
};

// Unix time (seconds) <-> FILETIME.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

class SystemClock final : public IClock {
 public:
  uint64_t TickCount64() override;
  void Sleep(uint32_t ms) override;
  uint64_t NowFileTime() override;
};

// Time moves only when Advance is called. Sleep blocks until the clock has
// been advanced far enough.
class FakeClock final : public IClock {
 public:
  explicit FakeClock(uint64_t startTicks = 0, uint64_t startFileTime = kFileTimeUnixEpoch);
  uint64_t TickCount64() override;
  void Sleep(uint32_t ms) override;
  uint64_t NowFileTime() override;

  // Moves time on and wakes the sleepers whose time has come.
  void Advance(uint64_t ms);
  // The number of threads blocked in Sleep now.
  size_t Sleepers();
  // Blocks until at least `count` threads sleep, or `realTimeLimitMs` of
  // real time passed (false then). Lets a test advance only once the code
  // under test is waiting.
  bool WaitForSleepers(size_t count, uint32_t realTimeLimitMs = 30000);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t ticks_;
  uint64_t fileTime_;
  size_t sleepers_ = 0;
};

// Synchronised calls on the main (GUI) thread.
class IMainThread {
 public:
  virtual ~IMainThread() = default;
  // Runs `fn` on the main thread and returns when it has run; runs it at
  // once when called on the main thread. An exception of `fn` is rethrown
  // to the caller.
  virtual void Invoke(std::function<void()> fn) = 0;
  virtual bool IsMainThread() const = 0;
};

// The main-thread loop of the CLI and the tests. The thread that creates it
// is the main thread.
class MainThreadLoop final : public IMainThread {
 public:
  MainThreadLoop();
  ~MainThreadLoop() override;
  void Invoke(std::function<void()> fn) override;
  bool IsMainThread() const override;

  // Queues `fn` without waiting for it.
  void Post(std::function<void()> fn);
  // Runs queued calls until `done` returns true (checked after each call,
  // on Wake and every few milliseconds) or Stop is called. Main thread only.
  void RunUntil(const std::function<bool()>& done);
  void Run() { RunUntil(nullptr); }
  // Ends the running (or next) RunUntil; callable from any thread.
  void Stop();
  // Makes RunUntil check its condition now.
  void Wake();

 private:
  std::thread::id mainId_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool wake_ = false;
};

// A manual-reset event (CreateEvent with bManualReset).
class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initiallySet = false) : set_(initiallySet) {}
  void Set();
  void Reset();
  bool IsSet();
  // True when set within `ms` milliseconds (0xFFFFFFFF waits for ever).
  bool Wait(uint32_t ms);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_;
};

}  // namespace vlm::platform
