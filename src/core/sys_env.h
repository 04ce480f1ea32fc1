// What kind of system the program runs on: Windows PE, UEFI firmware, exFAT
// support, memory, the Windows version's name, Internet state, and the
// file-system redirection switch of a 32-bit process on a 64-bit Windows.
#pragma once
#include <cstdint>
#include <string>

namespace vlm::core {

// Windows PE: the MiniNT key, "minint" in the start options, no install
// date, or WPEInit.exe and WPEUtil.exe in the system folder.
bool IsWinPE();

// The firmware answers a variable query with something other than
// "invalid function" (which is what BIOS firmware answers).
bool IsUEFIFirmware();

// True when exFAT volumes can be used; otherwise `message` tells why.
bool CheckExFatSupport(std::string& message);

// Byte counts of the global memory status; 0 when the query fails.
uint64_t TotalPhysicalMemory();
uint64_t AvailablePhysicalMemory();

// The marketing name of the running Windows ("Windows 10", "Windows Server
// 2008 R2", ...), "Unknown" for a version not in the table.
std::string OSName();
// The short product name: "7", "10", "2008", "XP".
std::string OSShortName();

// The system's Internet connected state.
bool IsInternetConnected();

// Switch the file-system redirection of a 32-bit process off and back on.
// The previous state is kept process-wide between the two; callers pair
// them in one protected block on the thread that does the file work.
bool DisableFsRedirection();
bool RevertFsRedirection();

}  // namespace vlm::core
