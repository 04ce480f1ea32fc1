// The disk and volume services of the simulated PC. The same factories are
// declared in sim_services.h; this header lets the disk code and its tests
// use them without the other services.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/handle.h"
#include "platform/volumes.h"
#include "platform/sim/machine.h"

namespace vlm::sim {

// Opens "\\.\PhysicalDriveN", "\\.\X:", "\\.\HarddiskVolumeN" or
// "\\?\Volume{...}" (without trailing separator) as a device handle.
platform::HandlePtr OpenDevice(const Machine& machine, std::string_view path, uint32_t access,
                               uint32_t share);

std::unique_ptr<platform::IVolumes> CreateVolumes(const Machine& machine);

}  // namespace vlm::sim
