// Device arrival and removal notifications (WM_DEVICECHANGE with
// DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE for disks).
#pragma once
#include <cstdint>
#include <functional>

namespace vlm::platform {

enum class DeviceEventKind { Arrival, Removal };

struct DeviceEvent {
  DeviceEventKind kind = DeviceEventKind::Arrival;
  int disk = -1;  // physical drive number
};

using DeviceCallback = std::function<void(const DeviceEvent&)>;

class IDeviceNotifier {
 public:
  virtual ~IDeviceNotifier() = default;
  // Calls `callback` on a background thread for every event that happens
  // after this call. Returns a token for Unsubscribe (never 0).
  virtual uint64_t Subscribe(DeviceCallback callback) = 0;
  // After it returns the callback is not running and will not be called
  // again (it may be called from inside the callback itself).
  virtual void Unsubscribe(uint64_t token) = 0;
};

}  // namespace vlm::platform
