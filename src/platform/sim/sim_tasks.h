// Scheduled tasks of the simulated PC. The task-scheduler tool keeps them in
// tasks.json in the machine folder; the product's tests read them here.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/machine.h"

namespace vlm::sim {

struct ScheduledTask {
  std::string name;       // "Velmorin" or "Folder\Name", without the leading backslash
  std::string command;    // what /TR gave: program and its arguments
  std::string runAs;      // account the task runs as ("SYSTEM", a user name)
  std::string schedule;   // upper case: "ONLOGON", "ONSTART", "ONCE", "DAILY", ...
  std::string startTime;  // "HH:mm", empty when not given
  std::string startDate;  // as given with /SD, empty when not given
  std::string modifier;   // /MO, empty when not given
  std::string runLevel;   // "LIMITED" or "HIGHEST"
};

fs::path TasksFile(const Machine& machine);

// The machine's tasks in the order they were created; empty when there is
// no tasks file. MachineError when the file is damaged.
std::vector<ScheduledTask> ReadTasks(const Machine& machine);

// A task by name: letters compare ignoring case, a leading backslash is
// ignored.
std::optional<ScheduledTask> FindTask(const Machine& machine, std::string_view name);
bool SameTaskName(std::string_view a, std::string_view b);

// Replaces the tasks file. Callers hold Machine::WriteLock around their
// read-modify-write.
void WriteTasks(const Machine& machine, const std::vector<ScheduledTask>& tasks);

}  // namespace vlm::sim
