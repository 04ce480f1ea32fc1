// The services through which product code reaches the operating system.
// Each interface is small and can be implemented with the Win32 API; the
// implementation built now is the simulated PC (platform/sim).
#pragma once
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/notify.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/volumes.h"

namespace vlm::platform {

struct Platform {
  IFileSystem& files;
  IVolumes& volumes;
  IRegistry& registry;
  IProcesses& processes;
  ISystem& system;
  IDeviceNotifier& notifier;
  IClock& clock;
};

// The platform of this process: on Linux the simulated PC chosen with
// --machine / VELMORIN_MACHINE. Created on first use.
Platform& Current();

}  // namespace vlm::platform
