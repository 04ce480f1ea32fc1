#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "platform/sim/sim_services.h"

namespace vlm::sim {

SimPlatform::SimPlatform(const Machine& machine)
    : files_(CreateFileSystem(machine)),
      volumes_(CreateVolumes(machine)),
      registry_(CreateRegistry(machine)),
      processes_(CreateProcesses(machine)),
      system_(CreateSystem(machine)),
      notifier_(CreateDeviceNotifier(machine)),
      clock_(std::make_unique<platform::SystemClock>()),
      platform_{*files_, *volumes_, *registry_, *processes_, *system_, *notifier_, *clock_} {}

SimPlatform::~SimPlatform() = default;

}  // namespace vlm::sim

namespace vlm::platform {

Platform& Current() {
  // Built once over the process's machine and kept for the life of the process.
  static std::once_flag once;
  static std::unique_ptr<sim::SimPlatform> current;
  std::call_once(once, [] { current = std::make_unique<sim::SimPlatform>(sim::Machine::Current()); });
  return current->Get();
}

}  // namespace vlm::platform
