// Factories of the process, system and notification services (the same
// declarations as in sim_services.h, for code that needs only these).
#pragma once
#include <memory>

#include "platform/notify.h"
#include "platform/processes.h"
#include "platform/sim/machine.h"
#include "platform/system.h"

namespace vlm::sim {

std::unique_ptr<platform::IProcesses> CreateProcesses(const Machine& machine);
std::unique_ptr<platform::ISystem> CreateSystem(const Machine& machine);
std::unique_ptr<platform::IDeviceNotifier> CreateDeviceNotifier(const Machine& machine);

}  // namespace vlm::sim
