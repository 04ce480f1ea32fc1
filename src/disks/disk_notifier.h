// Tells the worker when a USB storage device arrives or leaves, from the
// platform's device notifications.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>

namespace vlm::disks {

class TDiskNotifier {
 public:
  using THandler = std::function<void(TDiskNotifier& Sender)>;
  using TExceptionHandler = std::function<void(std::exception_ptr Error)>;

  // Registers for the notifications at once. The handlers are fixed here,
  // so they never change while a notification is being delivered; they are
  // called on the notification thread of the platform, one at a time. An
  // exception a handler throws goes to `onException` (dropped when none is
  // given): the notification thread must go on.
  TDiskNotifier(THandler onDeviceArrival, THandler onDeviceRemoval, TExceptionHandler onException = {});
  // No handler runs any more once this returns.
  ~TDiskNotifier();
  TDiskNotifier(const TDiskNotifier&) = delete;
  TDiskNotifier& operator=(const TDiskNotifier&) = delete;

  const THandler OnDeviceArrival;
  const THandler OnDeviceRemoval;
  const TExceptionHandler OnException;

 private:
  uint64_t token_ = 0;
};

}  // namespace vlm::disks
