// Factories of the simulated PC's services, used by the platform's Current()
// and by tests that work on a machine of their own.
#pragma once
#include <memory>
#include <string_view>

#include "platform/platform.h"
#include "platform/sim/machine.h"

namespace vlm::sim {

std::unique_ptr<platform::IFileSystem> CreateFileSystem(const Machine& machine);
std::unique_ptr<platform::IVolumes> CreateVolumes(const Machine& machine);
std::unique_ptr<platform::IRegistry> CreateRegistry(const Machine& machine);
std::unique_ptr<platform::IProcesses> CreateProcesses(const Machine& machine);
std::unique_ptr<platform::ISystem> CreateSystem(const Machine& machine);
std::unique_ptr<platform::IDeviceNotifier> CreateDeviceNotifier(const Machine& machine);

// Opens "\\.\PhysicalDriveN", "\\.\X:", "\\.\HarddiskVolumeN" or
// "\\?\Volume{...}" (without trailing separator) as a device handle.
// The file system's CreateFile hands device paths here.
platform::HandlePtr OpenDevice(const Machine& machine, std::string_view path, uint32_t access,
                               uint32_t share);

// All services of one machine, owned together.
class SimPlatform {
 public:
  explicit SimPlatform(std::unique_ptr<Machine> machine);
  ~SimPlatform();
  platform::Platform& Get() { return platform_; }
  const fs::path& MachineDir() const { return machine_->Dir(); }

 private:
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<platform::IFileSystem> files_;
  std::unique_ptr<platform::IVolumes> volumes_;
  std::unique_ptr<platform::IRegistry> registry_;
  std::unique_ptr<platform::IProcesses> processes_;
  std::unique_ptr<platform::ISystem> system_;
  std::unique_ptr<platform::IDeviceNotifier> notifier_;
  std::unique_ptr<platform::IClock> clock_;
  platform::Platform platform_;
};

}  // namespace vlm::sim
