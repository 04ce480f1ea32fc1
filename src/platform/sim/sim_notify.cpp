// Device notifications of the simulated PC: a background thread follows the
// machine's events file (lines "arrival N" / "removal N") and hands every
// line written after a subscription to its callback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/sim/sim_services.h"

namespace vlm::sim {

using namespace platform;

namespace {

// Follows the machine's events file from one background thread, which the first Subscribe starts.
// Every 50 ms the thread reads growth past position_, splits it into complete lines, parses
// "arrival N" or "removal N", and passes each event to the subscribers whose recorded offset is at
// or before the line's start. Subscribe, Unsubscribe, Deliver and the destructor share mu_ and
// cv_. Deliver drops the lock while a callback runs and marks that callback's token in
// delivering_, so Unsubscribe can wait for it to finish. FileSize returns 0 when the file is
// missing or unreadable.
uint64_t FileSize(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

class SimDeviceNotifier final : public IDeviceNotifier {
 public:
  explicit SimDeviceNotifier(const Machine& machine) : file_(machine.EventsFile()) {}

  // stop_ is set under the lock before the notify, so the watcher cannot miss the wake-up between
  // its check and its wait; the join means no callback runs after destruction.
  ~SimDeviceNotifier() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  uint64_t Subscribe(DeviceCallback callback) override {
    std::lock_guard lock(mu_);
    const uint64_t token = nextToken_++;
    // from is the current size, so lines already in the file (offsets below it) are never
    // delivered to this subscriber.
    subscribers_[token] = Subscriber{std::move(callback), FileSize(file_)};
    // The watcher starts only once, at the file's current end, so existing lines are never
    // replayed.
    if (!thread_.joinable()) {
      position_ = FileSize(file_);
      thread_ = std::thread([this] { Watch(); });
    }
    return token;
  }

  void Unsubscribe(uint64_t token) override {
    std::unique_lock lock(mu_);
    subscribers_.erase(token);
    // A callback of this subscriber may be running; wait for it unless we
    // are inside it.
    if (std::this_thread::get_id() != thread_.get_id())
      cv_.wait(lock, [&] { return delivering_ != token; });
  }

 private:
  struct Subscriber {
    DeviceCallback callback;
    uint64_t from = 0;  // file offset at subscription
  };

  void Watch() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      ReadNewLines();
      lock.lock();
      // Returns at once when stop_ is set; otherwise the file is polled again after 50 ms.
      cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop_; });
    }
  }

  // Reads whole lines past position_ and delivers them.
  void ReadNewLines() {
    uint64_t size = FileSize(file_);
    if (size < position_) position_ = 0;  // the file was started afresh
    if (size == position_) return;
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(position_));
    std::string chunk(size - position_, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // gcount trims the chunk if the file shrank between the size check and the read.
    chunk.resize(static_cast<size_t>(in.gcount()));
    size_t start = 0;
    for (;;) {
      size_t nl = chunk.find('\n', start);
      if (nl == std::string::npos) break;  // a line still being written waits
      // Absolute offset of the line's start: with position_ 100 and start 12 it is 112, so a
      // subscriber with from 110 gets the line and one with from 120 does not.
      const uint64_t lineOffset = position_ + start;
      std::string line = chunk.substr(start, nl - start);
      start = nl + 1;
      DeviceEvent event;
      if (Parse(line, event)) Deliver(event, lineOffset);
    }
    // Only complete lines advance position_; a trailing partial line is read again on the next
    // pass.
    position_ += start;
  }

  static bool Parse(const std::string& line, DeviceEvent& event) {
    std::istringstream words(line);
    std::string kind;
    int disk = -1;
    // Both words must be present and the disk must not be negative; extra words are ignored, so
    // "arrival 3 x" is arrival of disk 3.
    if (!(words >> kind >> disk) || disk < 0) return false;
    if (kind == "arrival") {
      event.kind = DeviceEventKind::Arrival;
    } else if (kind == "removal") {
      event.kind = DeviceEventKind::Removal;
    } else {
      return false;
    }
    event.disk = disk;
    return true;
  }

  void Deliver(const DeviceEvent& event, uint64_t lineOffset) {
    std::unique_lock lock(mu_);
    // Tokens are copied first because callbacks run unlocked and may subscribe or unsubscribe;
    // each token is looked up again and skipped if it is gone or stopping has begun.
    std::vector<uint64_t> tokens;
    for (const auto& [token, s] : subscribers_)
      if (lineOffset >= s.from) tokens.push_back(token);
    for (uint64_t token : tokens) {
      auto it = subscribers_.find(token);
      if (it == subscribers_.end() || stop_) continue;
      // A copy, so the callback stays valid even if Unsubscribe erases the entry while it runs.
      DeviceCallback callback = it->second.callback;
      delivering_ = token;
      lock.unlock();
      callback(event);
      lock.lock();
      delivering_ = 0;
      // Wakes an Unsubscribe that is waiting for this token's callback to end.
      cv_.notify_all();
    }
  }

  const fs::path file_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Subscriber> subscribers_;
  // Starts at 1 because delivering_ uses 0 to mean no callback is running.
  uint64_t nextToken_ = 1;
  uint64_t delivering_ = 0;
  uint64_t position_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<IDeviceNotifier> CreateDeviceNotifier(const Machine& machine) {
  return std::make_unique<SimDeviceNotifier>(machine);
}

}  // namespace vlm::sim
