// Pieces the simulated process, system and library services share: what a
// host file is (ELF program, ELF library, other), the search for programs
// and libraries the way the system searches, the Windows side of this
// process (current directory, program folder, environment) and whether a
// host process still lives.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sim/machine.h"

namespace vlm::sim::proc {

enum class ElfKind { Missing, Folder, NotElf, Program, Library };
// Reads the ELF header and program headers (bounded): a program has
// type EXEC or is position-independent with an interpreter; a library is a
// DYN object without one.
ElfKind InspectHostFile(const fs::path& hostPath);

struct FoundFile {
  std::string windowsPath;
  fs::path hostPath;
};

enum class SearchOrder { Program, Library };
// Finds `name` (a Windows path, relative path or bare file name). Absolute
// paths are taken as they are; a relative path with a separator is taken
// from the current directory; a bare name is searched in the system's
// order. Sets the last error (kErrorFileNotFound / kErrorPathNotFound) and
// returns nullopt when nothing is found.
std::optional<FoundFile> SearchFile(const Machine& machine, std::string_view name, SearchOrder order);

// This process's current directory as a Windows path: one value for the
// whole process, shared by the file service (relative paths,
// SetCurrentDirectory) and the process service (what children inherit).
// It starts as VELMORIN_CWD (set by the parent), else the program's folder,
// else the system folder.
std::string CurrentDirectory(const Machine& machine);
// Changes it; the host's current folder follows, so host tools started by
// stand-ins agree. `host` is the mapped folder.
void SetCurrentDirectory(const std::string& windowsPath, const fs::path& host);
// Forgets it, so the next CurrentDirectory() starts again from the
// environment (a new file service starts the process's view afresh).
void ResetCurrentDirectory();
// The Windows folder of this process's program ("" when unknown).
std::string ProgramFolder(const Machine& machine);

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Environment = std::map<std::string, std::string, NoCaseLess>;
// This process's Windows environment: what its parent passed, else the
// machine's environment.
Environment WindowsEnvironment(const Machine& machine);
// The variable holding a child's Windows environment (a JSON object).
constexpr const char* kWindowsEnvVar = "VELMORIN_WINENV";

// Start time of a host process (clock ticks since boot), 0 when it is gone
// or a zombie.
uint64_t ProcessStartTime(uint32_t pid);
bool ProcessAlive(uint32_t pid, uint64_t startTime);

// True when this process runs as a 32-bit program (VELMORIN_PROCESS_BITS,
// "32" when unset).
bool ProcessIs32Bit();

}  // namespace vlm::sim::proc
