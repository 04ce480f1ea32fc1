// Top-level windows of the machine's processes, kept in windows.json so
// that any process can find and retitle another's window. A window lives
// as long as its process: records of ended processes are ignored and
// dropped on the next change.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"
#include "platform/sim/machine.h"

namespace vlm::sim::proc {

class WindowTable {
 public:
  explicit WindowTable(const Machine& machine) : machine_(machine) {}

  platform::WindowId Register(std::string_view className, std::string_view title, bool visible, bool enabled);
  platform::WindowId Find(std::string_view className, std::string_view title);
  std::vector<platform::WindowId> OfProcess(uint32_t pid);
  bool GetText(platform::WindowId window, std::string& title);
  bool SetText(platform::WindowId window, std::string_view title);
  bool Visible(platform::WindowId window);
  bool Enabled(platform::WindowId window);
  bool Iconic(platform::WindowId window);
  bool Show(platform::WindowId window, int command);
  bool SetForeground(platform::WindowId window);
  platform::WindowId Foreground();
  uint32_t ProcessOf(platform::WindowId window);
  bool Destroy(platform::WindowId window);

 private:
  const Machine& machine_;
};

}  // namespace vlm::sim::proc
