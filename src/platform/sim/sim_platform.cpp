#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "platform/sim/sim_services.h"

namespace vlm::sim {

SimPlatform::SimPlatform(std::unique_ptr<Machine> machine)
    : machine_(std::move(machine)),
      files_(CreateFileSystem(*machine_)),
      volumes_(CreateVolumes(*machine_)),
      registry_(CreateRegistry(*machine_)),
      processes_(CreateProcesses(*machine_)),
      system_(CreateSystem(*machine_)),
      notifier_(CreateDeviceNotifier(*machine_)),
      clock_(std::make_unique<platform::SystemClock>()),
      platform_{*files_, *volumes_, *registry_, *processes_, *system_, *notifier_, *clock_} {}

SimPlatform::~SimPlatform() = default;

}  // namespace vlm::sim

namespace vlm::platform {

Platform& Current() {
  // Built over the process's machine and kept while that stays the machine
  // of the process (only tests switch machines; a switch builds it anew, and
  // references taken before it must not be used after it).
  static std::mutex mu;
  static std::unique_ptr<sim::SimPlatform> current;
  std::lock_guard lock(mu);
  const auto& dir = sim::Machine::Current().Dir();
  if (!current || current->MachineDir() != dir) {
    current.reset();
    current = std::make_unique<sim::SimPlatform>(sim::Machine::Open(dir));
  }
  return current->Get();
}

}  // namespace vlm::platform
