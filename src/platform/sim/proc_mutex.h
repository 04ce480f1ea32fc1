// Named mutexes shared by every process of a machine, built on flock files
// in <machine>/mutexes/: a shared lock on "<name>.handles" per open handle
// says the mutex exists; an exclusive lock on "<name>.owner" is ownership,
// and the owner's pid written into that file tells a later owner that the
// previous one ended without releasing it. Locks vanish with a process.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/processes.h"
#include "platform/sim/machine.h"

namespace vlm::sim::proc {

struct MutexShared;

class MutexTable {
 public:
  explicit MutexTable(const Machine& machine) : machine_(machine) {}
  std::unique_ptr<platform::IMutex> Create(std::string_view name, bool initialOwner);

 private:
  const Machine& machine_;
};

// The file name for a mutex name: safe characters kept, others escaped,
// long names shortened with a hash.
std::string MutexFileStem(std::string_view name);

}  // namespace vlm::sim::proc
