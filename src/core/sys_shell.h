// The shell and the window manager: opening addresses and folders, starting
// the program anew, privileges of the process token, and bringing a
// window to the front.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/processes.h"

namespace vlm::core {

// A system call failed; what() is the system's message for `code`.
class SystemError : public std::runtime_error {
 public:
  explicit SystemError(uint32_t code);
  uint32_t Code() const { return code_; }

 private:
  uint32_t code_;
};

// Opens a web address or a file with its default handler (shown).
bool OpenURL(std::string_view target);
// Opens the folder in the shell's explorer; false when it is no folder.
bool OpenFolder(std::string_view folder);
// Shows the file selected in an explorer window; false when it is missing.
bool ShowInExplorer(std::string_view file);

// Starts `file` with `parameters` in its own folder and, when that worked,
// ends this process with exit code 0 (does not return then). False when the
// program could not be started.
bool Relaunch(std::string_view file, std::string_view parameters);

// Enables or disables a privilege of this process's token. Throws
// SystemError when the system leaves an error (an unknown privilege, or one
// the token does not hold).
bool EnablePrivilege(std::string_view name, bool enable);

// Makes the window the foreground window and shows it (restored when it is
// minimised). True when it is the foreground window afterwards.
bool ForceForegroundWindow(platform::WindowId window);
// The first visible and enabled top-level window of the process; 0 for none
// or for process id 0.
platform::WindowId FindProcessWindow(uint32_t processId);

}  // namespace vlm::core
