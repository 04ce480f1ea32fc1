// One download task of the engine: its parameters, its progress as the
// query reports it, and the worker thread that moves the bytes. The data of
// a running transfer goes to <target>.td and its bookkeeping to
// <target>.td.cfg, both written through the machine's file service.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vlm::xldl {

// What the query hands out (copied under the engine's lock).
struct Progress {
  uint8_t state = 0;
  uint8_t error = 0;
  int64_t total = 0;
  int64_t done = 0;
  int32_t speed = 0;
};

class Transfer {
 public:
  Transfer(std::string url, std::string saveFolder, std::string fileName, bool resume);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Starts the worker (state 5, then 3). False while a stop is pending or
  // after completion.
  bool Start();
  // Asks the worker to stop (state 6, then 2 once it has noticed).
  void RequestStop();
  // Stops the worker and waits for it.
  void ForceStop();

  Progress Snapshot() const;

  const std::string& Target() const { return target_; }

  // The partial-download files of a target.
  static std::string DataFile(const std::string& target) { return target + ".td"; }
  static std::string ConfigFile(const std::string& target) { return target + ".td.cfg"; }

 private:
  struct Run;  // one pass of the worker (defined in transfer.cpp)
  friend struct Run;

  void Work();
  void Finish(uint8_t state, uint8_t error);

  const std::string url_;
  const std::string target_;
  // Partial files found at the start are ours to continue: the resume flag
  // of the parameters, and every restart after a stop of this task.
  bool continuePartial_;

  // Serialises Start / ForceStop / destruction (joining the worker).
  std::mutex control_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> force_{false};

  // Progress, under mu_.
  mutable std::mutex mu_;
  Progress progress_;
  uint64_t speedWindowStart_ = 0;  // tick of the current speed window
  int64_t speedWindowBytes_ = 0;
  uint64_t lastDataTick_ = 0;
};

}  // namespace vlm::xldl
