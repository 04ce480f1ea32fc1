/*
 * Keeps a machine-wide window table in windows.json of the machine folder, shared by every
 * process. Writers go through Change, which takes the machine write lock, loads the table, drops
 * records whose process has ended, applies the edit and writes the table back only when the edit
 * succeeds; readers Load a snapshot and filter it with Live. A record is live only while the pid
 * recorded at registration still runs with the same start time, so windows vanish with their
 * process. Ids come from a counter in the table, and the foreground id is stored apart and checked
 * for liveness when read.
 */
#include "platform/sim/proc_windows.h"

#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/sim/proc_common.h"

namespace vlm::sim::proc {

using nlohmann::json;
using namespace platform;

namespace {

// windows.json: {"next": id, "foreground": id, "windows": [{id, pid, start,
// class, title, visible, enabled, state}]}; state is "normal", "minimized"
// or "maximized".
json Load(const Machine& machine) {
  fs::path file = machine.Dir() / "windows.json";
  std::error_code ec;
  json j;
  if (fs::exists(file, ec)) {
    try {
      j = machine.ReadJson(file);
    } catch (const MachineError&) {
      j = json::object();  // a damaged table is started afresh
    }
  }
  // Any missing or mistyped part is replaced, so callers can index "windows", "next" and
  // "foreground" without checks.
  if (!j.is_object()) j = json::object();
  if (!j.contains("windows") || !j["windows"].is_array()) j["windows"] = json::array();
  if (!j.contains("next") || !j["next"].is_number_unsigned()) j["next"] = 0x10010;
  if (!j.contains("foreground") || !j["foreground"].is_number_unsigned()) j["foreground"] = 0;
  return j;
}

bool Live(const json& w) {
  // pid 0 is never live, and the stored start time makes a reused pid fail ProcessAlive.
  return w.is_object() && w.value("pid", 0u) != 0 &&
         ProcessAlive(w.value("pid", 0u), w.value("start", uint64_t{0}));
}

// Finds a live window; sets kErrorInvalidWindowHandle when there is none.
const json* FindLive(const json& table, WindowId id) {
  for (const auto& w : table["windows"])
    if (w.value("id", uint64_t{0}) == id && Live(w)) return &w;
  SetLastError(kErrorInvalidWindowHandle);
  return nullptr;
}

// Read-modify-write of the table under the machine lock; dead records go.
bool Change(const Machine& machine, const std::function<bool(json&)>& edit) {
  try {
    Machine::WriteLock lock(machine);
    json table = Load(machine);
    json kept = json::array();
    for (auto& w : table["windows"])
      if (Live(w)) kept.push_back(w);
    table["windows"] = kept;
    // An edit that returns false aborts the write, so pruned dead records stay in the file until a
    // later change succeeds.
    if (!edit(table)) return false;
    machine.WriteJson(machine.Dir() / "windows.json", table);
    return true;
  } catch (const MachineError&) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
}

bool ChangeWindow(const Machine& machine, WindowId id, const std::function<void(json&)>& edit) {
  // The lookup runs after dead records are pruned, so a window of an ended process is not found.
  return Change(machine, [&](json& table) {
    for (auto& w : table["windows"]) {
      if (w.value("id", uint64_t{0}) == id) {
        edit(w);
        return true;
      }
    }
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  });
}

bool Matches(const json& w, std::string_view className, std::string_view title) {
  // An empty class or title matches anything.
  return (className.empty() || w.value("class", std::string()) == className) &&
         (title.empty() || w.value("title", std::string()) == title);
}

}  // namespace

WindowId WindowTable::Register(std::string_view className, std::string_view title, bool visible, bool enabled) {
  WindowId id = 0;
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  bool ok = Change(machine_, [&](json& table) {
    id = table["next"].get<uint64_t>();
    // Ids step by 2 from the stored counter: with next 0x10010 the window gets 0x10010, and next
    // becomes 0x10012.
    table["next"] = id + 2;
    table["windows"].push_back({{"id", id},
                                {"pid", pid},
                                {"start", ProcessStartTime(pid)},
                                {"class", std::string(className)},
                                {"title", std::string(title)},
                                {"visible", visible},
                                {"enabled", enabled},
                                {"state", "normal"}});
    return true;
  });
  if (!ok) return 0;
  SetLastError(kErrorSuccess);
  return id;
}

WindowId WindowTable::Find(std::string_view className, std::string_view title) {
  json table = Load(machine_);
  for (const auto& w : table["windows"])
    if (Live(w) && Matches(w, className, title)) return w.value("id", uint64_t{0});
  SetLastError(kErrorFileNotFound);
  return 0;
}

std::vector<WindowId> WindowTable::OfProcess(uint32_t pid) {
  std::vector<WindowId> out;
  if (pid == 0) return out;
  json table = Load(machine_);
  for (const auto& w : table["windows"])
    if (w.value("pid", 0u) == pid && Live(w)) out.push_back(w.value("id", uint64_t{0}));
  return out;
}

bool WindowTable::GetText(WindowId window, std::string& title) {
  json table = Load(machine_);
  const json* w = FindLive(table, window);
  if (!w) return false;
  title = w->value("title", std::string());
  return true;
}

bool WindowTable::SetText(WindowId window, std::string_view title) {
  return ChangeWindow(machine_, window, [&](json& w) { w["title"] = std::string(title); });
}

bool WindowTable::Visible(WindowId window) {
  json table = Load(machine_);
  const json* w = FindLive(table, window);
  return w && w->value("visible", false);
}

bool WindowTable::Enabled(WindowId window) {
  json table = Load(machine_);
  const json* w = FindLive(table, window);
  return w && w->value("enabled", false);
}

bool WindowTable::Iconic(WindowId window) {
  json table = Load(machine_);
  const json* w = FindLive(table, window);
  return w && w->value("state", std::string()) == "minimized";
}

bool WindowTable::Show(WindowId window, int command) {
  bool wasVisible = false;
  bool ok = ChangeWindow(machine_, window, [&](json& w) {
    wasVisible = w.value("visible", false);
    switch (command) {
      case kSwHide: w["visible"] = false; break;
      case kSwShowNormal:
      case kSwRestore:
      case kSwShowDefault:
        w["visible"] = true;
        w["state"] = "normal";
        break;
      case kSwShowMinimized:
      case kSwMinimize:
      case kSwShowMinNoActive:
        w["visible"] = true;
        w["state"] = "minimized";
        break;
      case kSwShowMaximized:
        w["visible"] = true;
        w["state"] = "maximized";
        break;
      default: w["visible"] = true; break;  // show in its current state
    }
  });
  if (!ok) return false;
  // The result is the visibility before the change, not whether the change was made. An unknown
  // command shows the window in its current state.
  return wasVisible;
}

bool WindowTable::SetForeground(WindowId window) {
  return Change(machine_, [&](json& table) {
    // Any window still in the pruned table may become the foreground, whatever process owns it.
    for (const auto& w : table["windows"]) {
      if (w.value("id", uint64_t{0}) == window) {
        table["foreground"] = window;
        return true;
      }
    }
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  });
}

WindowId WindowTable::Foreground() {
  json table = Load(machine_);
  WindowId id = table["foreground"].get<uint64_t>();
  if (id == 0) return 0;
  for (const auto& w : table["windows"])
    if (w.value("id", uint64_t{0}) == id && Live(w)) return id;
  return 0;
}

uint32_t WindowTable::ProcessOf(WindowId window) {
  json table = Load(machine_);
  const json* w = FindLive(table, window);
  return w ? w->value("pid", 0u) : 0;
}

bool WindowTable::Destroy(WindowId window) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  return Change(machine_, [&](json& table) {
    auto& list = table["windows"];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->value("id", uint64_t{0}) != window) continue;
      // Only the registering process may destroy a window; others get kErrorAccessDenied and
      // nothing is written.
      if (it->value("pid", 0u) != self) {
        SetLastError(kErrorAccessDenied);
        return false;
      }
      list.erase(it);
      // Destroying the foreground window sets the foreground to 0.
      if (table["foreground"].get<uint64_t>() == window) table["foreground"] = 0;
      return true;
    }
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  });
}

}  // namespace vlm::sim::proc
