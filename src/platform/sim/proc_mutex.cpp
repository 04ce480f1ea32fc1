#include "platform/sim/proc_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/errors.h"

namespace vlm::sim::proc {

using namespace platform;

namespace {

int OpenLockFile(const fs::path& file) { return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }

int FlockRetry(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Empties the owner mark; a failure only makes the next owner see the mutex
// abandoned, ownership itself is the lock.
void ClearMark(int fd) {
  if (::ftruncate(fd, 0) != 0) errno = 0;
}

}  // namespace

// One per mutex name and process: ownership is per thread inside the
// process, and across processes through one exclusive flock.
struct MutexShared {
  std::string key;
  int ownerFd = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id owner;
  int count = 0;
  bool acquiring = false;

  ~MutexShared() {
    // Closing the last handle while owning leaves the pid in the file: the
    // next owner sees the mutex abandoned.
    if (ownerFd >= 0) ::close(ownerFd);
  }
};

namespace {

std::mutex gTableMu;
std::map<std::string, std::weak_ptr<MutexShared>> gTable;

class SimMutex final : public IMutex {
 public:
  SimMutex(std::shared_ptr<MutexShared> shared, int handleFd) : shared_(std::move(shared)), handleFd_(handleFd) {}
  ~SimMutex() override {
    if (handleFd_ >= 0) ::close(handleFd_);
  }

  uint32_t Wait(uint32_t ms) override {
    using Clock = std::chrono::steady_clock;
    const bool forever = ms == kInfinite;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
    auto& s = *shared_;
    std::unique_lock lock(s.mu);
    const auto me = std::this_thread::get_id();
    if (s.count > 0 && s.owner == me) {
      ++s.count;
      return kWaitObject0;
    }
    auto freeInProcess = [&] { return s.count == 0 && !s.acquiring; };
    if (forever) {
      s.cv.wait(lock, freeInProcess);
    } else if (!s.cv.wait_until(lock, deadline, freeInProcess)) {
      return kWaitTimeout;
    }
    s.acquiring = true;
    lock.unlock();
    bool got = false;
    if (forever) {
      got = FlockRetry(s.ownerFd, LOCK_EX) == 0;
    } else {
      // flock has no time limit: try, and look again every few milliseconds.
      for (;;) {
        if (FlockRetry(s.ownerFd, LOCK_EX | LOCK_NB) == 0) {
          got = true;
          break;
        }
        if (errno != EWOULDBLOCK) break;
        auto now = Clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - now));
      }
    }
    bool abandoned = false;
    if (got) {
      char mark[32];
      ssize_t n = ::pread(s.ownerFd, mark, sizeof mark, 0);
      abandoned = n > 0;
      std::string pid = std::to_string(::getpid());
      ClearMark(s.ownerFd);
      if (::pwrite(s.ownerFd, pid.data(), pid.size(), 0) < 0) errno = 0;  // the mark is advisory
    }
    lock.lock();
    s.acquiring = false;
    if (!got) {
      s.cv.notify_all();
      if (forever) {
        SetLastError(kErrorInvalidHandle);
        return kWaitFailed;
      }
      return kWaitTimeout;
    }
    s.owner = me;
    s.count = 1;
    return abandoned ? kWaitAbandoned : kWaitObject0;
  }

  bool Release() override {
    auto& s = *shared_;
    std::lock_guard lock(s.mu);
    if (s.count == 0 || s.owner != std::this_thread::get_id()) {
      SetLastError(kErrorNotOwner);
      return false;
    }
    if (--s.count == 0) {
      ClearMark(s.ownerFd);
      FlockRetry(s.ownerFd, LOCK_UN);
      s.owner = std::thread::id();
      s.cv.notify_all();
    }
    return true;
  }

 private:
  std::shared_ptr<MutexShared> shared_;
  int handleFd_;
};

}  // namespace

std::string MutexFileStem(std::string_view name) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() > 160) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the whole name
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    std::string tail;
    for (int i = 15; i >= 0; --i) tail += hex[(h >> (i * 4)) & 15];
    out = out.substr(0, 140) + "~" + tail;
  }
  return out;
}

std::unique_ptr<IMutex> MutexTable::Create(std::string_view name, bool initialOwner) {
  std::error_code ec;
  fs::path dir = machine_.Dir() / "mutexes";
  fs::create_directories(dir, ec);
  const std::string stem = MutexFileStem(name);
  int guard = OpenLockFile(dir / ".guard");
  int handleFd = OpenLockFile(dir / (stem + ".handles"));
  if (guard < 0 || handleFd < 0) {
    if (guard >= 0) ::close(guard);
    if (handleFd >= 0) ::close(handleFd);
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  // Under the guard nobody else is between "test" and "hold", so the
  // exclusive probe tells exactly whether any handle is open.
  FlockRetry(guard, LOCK_EX);
  bool existed = FlockRetry(handleFd, LOCK_EX | LOCK_NB) != 0;
  std::shared_ptr<MutexShared> shared;
  {
    std::lock_guard lock(gTableMu);
    const std::string key = machine_.Dir().string() + "\n" + stem;
    shared = gTable[key].lock();
    if (!shared) {
      shared = std::make_shared<MutexShared>();
      shared->key = key;
      shared->ownerFd = OpenLockFile(dir / (stem + ".owner"));
      gTable[key] = shared;
    }
  }
  // A fresh mutex forgets what an earlier one of that name left behind.
  if (!existed && shared->ownerFd >= 0) ClearMark(shared->ownerFd);
  FlockRetry(handleFd, LOCK_SH);  // converts the probe, or joins the other handles
  FlockRetry(guard, LOCK_UN);
  ::close(guard);
  if (shared->ownerFd < 0) {
    ::close(handleFd);
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  auto mutex = std::make_unique<SimMutex>(shared, handleFd);
  if (initialOwner) mutex->Wait(kInfinite);
  SetLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
  return mutex;
}

}  // namespace vlm::sim::proc
