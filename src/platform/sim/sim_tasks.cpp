/*
 * Keeps a simulated PC's scheduled tasks as one JSON object in the machine folder, whose "tasks"
 * array holds a flat object of string fields for each task. ReadTasks parses that file, and
 * FindTask scans its result with SameTaskName. WriteTasks replaces the whole file, so any change
 * reads, edits and writes back the full list.
 */
#include "platform/sim/sim_tasks.h"

#include <nlohmann/json.hpp>

#include "platform/winpath.h"

namespace vlm::sim {

using nlohmann::json;

namespace {

// Strips every leading backslash, so "\Folder\Name" and "Folder\Name" compare and store as the
// same name.
std::string_view WithoutRoot(std::string_view name) {
  while (!name.empty() && name.front() == '\\') name.remove_prefix(1);
  return name;
}

// A missing key or a non-string value reads as an empty string instead of throwing, so fields that
// are not given stay empty.
std::string Field(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

fs::path TasksFile(const Machine& machine) { return machine.Dir() / "tasks.json"; }

bool SameTaskName(std::string_view a, std::string_view b) {
  return platform::winpath::EqualsNoCase(WithoutRoot(a), WithoutRoot(b));
}

std::vector<ScheduledTask> ReadTasks(const Machine& machine) {
  std::vector<ScheduledTask> tasks;
  std::error_code ec;
  // No file means no tasks yet, not damage; a failure inside exists also yields the empty list.
  if (!fs::exists(TasksFile(machine), ec)) return tasks;
  json j = machine.ReadJson(TasksFile(machine));
  if (!j.is_object() || !j.contains("tasks") || !j["tasks"].is_array())
    throw MachineError(TasksFile(machine).string() + ": damaged (no task list)");
  for (const auto& t : j["tasks"]) {
    // Only the name is required; any other field may be absent.
    if (!t.is_object() || Field(t, "name").empty())
      throw MachineError(TasksFile(machine).string() + ": damaged (a task without a name)");
    ScheduledTask task;
    task.name = Field(t, "name");
    task.command = Field(t, "command");
    task.runAs = Field(t, "runAs");
    task.schedule = Field(t, "schedule");
    task.startTime = Field(t, "startTime");
    task.startDate = Field(t, "startDate");
    task.modifier = Field(t, "modifier");
    task.runLevel = Field(t, "runLevel");
    tasks.push_back(std::move(task));
  }
  return tasks;
}

std::optional<ScheduledTask> FindTask(const Machine& machine, std::string_view name) {
  for (auto& task : ReadTasks(machine))
    if (SameTaskName(task.name, name)) return task;
  return std::nullopt;
}

void WriteTasks(const Machine& machine, const std::vector<ScheduledTask>& tasks) {
  json list = json::array();
  for (const auto& t : tasks) {
    // The leading backslash is dropped on write, so stored names already have the form that
    // ReadTasks returns and SameTaskName compares.
    list.push_back({{"name", std::string(WithoutRoot(t.name))},
                    {"command", t.command},
                    {"runAs", t.runAs},
                    {"schedule", t.schedule},
                    {"startTime", t.startTime},
                    {"startDate", t.startDate},
                    {"modifier", t.modifier},
                    {"runLevel", t.runLevel}});
  }
  machine.WriteJson(TasksFile(machine), json{{"tasks", list}});
}

}  // namespace vlm::sim
