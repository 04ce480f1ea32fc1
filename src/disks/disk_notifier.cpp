/*
 * Subscribes to platform device events on construction and unsubscribes on destruction. Each
 * arrival goes to OnDeviceArrival and every other event kind goes to OnDeviceRemoval.
 */
#include "disks/disk_notifier.h"

#include <utility>

#include "platform/platform.h"

namespace vlm::disks {

TDiskNotifier::TDiskNotifier(THandler onDeviceArrival, THandler onDeviceRemoval, TExceptionHandler onException)
    : OnDeviceArrival(std::move(onDeviceArrival)),
      OnDeviceRemoval(std::move(onDeviceRemoval)),
      OnException(std::move(onException)) {
  token_ = platform::Current().notifier.Subscribe([this](const platform::DeviceEvent& event) {
    const THandler& handler =
        event.kind == platform::DeviceEventKind::Arrival ? OnDeviceArrival : OnDeviceRemoval;
    if (!handler) return;
    // Exceptions never escape into the platform's callback. Without OnException they are
    // swallowed.
    try {
      handler(*this);
    } catch (...) {
      if (OnException) OnException(std::current_exception());
    }
  });
}

TDiskNotifier::~TDiskNotifier() {
  if (token_ != 0) platform::Current().notifier.Unsubscribe(token_);
}

}  // namespace vlm::disks
