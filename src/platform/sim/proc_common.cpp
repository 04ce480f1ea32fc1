/*
 * Answers questions the simulated services share about this host process and its Windows view.
 * InspectHostFile sorts a host path by its status, then by its ELF header and program headers.
 * SearchFile resolves a Windows name to an existing file through Machine::MapPath, trying folders
 * in the system's order and setting the last error when nothing is found. The current directory is
 * one cached string per process behind a mutex: CurrentDirectory fills it lazily,
 * SetCurrentDirectory replaces it and ResetCurrentDirectory empties it. Liveness reads
 * /proc/<pid>/stat and compares start times, so a reused pid is not taken for the old process.
 */
#include "platform/sim/proc_common.h"

#include <mutex>

#include <elf.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/winpath.h"

namespace vlm::sim::proc {

namespace wp = platform::winpath;
using nlohmann::json;

namespace {

// Runs after the ident bytes were read and checked, and re-reads the whole header from offset 0 in
// the class that EI_CLASS chose. ET_EXEC is a program; ET_DYN is a program only when some program
// header is PT_INTERP, otherwise a library; any other type or a short read is NotElf.
template <typename Ehdr, typename Phdr>
ElfKind ClassifyElf(std::ifstream& in, const unsigned char* ident) {
  Ehdr eh;
  std::memcpy(eh.e_ident, ident, EI_NIDENT);
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return ElfKind::NotElf;
  if (eh.e_type == ET_EXEC) return ElfKind::Program;
  if (eh.e_type != ET_DYN) return ElfKind::NotElf;
  // Entry sizes that differ from the struct are rejected, and so are counts above 4096, so the
  // loop reads whole entries and stays bounded.
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum > 4096) return ElfKind::NotElf;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph;
    // Entry i is read at e_phoff + i * entry size, so the third 64-bit entry (i = 2) is at e_phoff
    // + 112.
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<uint64_t>(i) * sizeof ph));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return ElfKind::NotElf;
    if (ph.p_type == PT_INTERP) return ElfKind::Program;
  }
  return ElfKind::Library;
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Tries one Windows path; true when it names an existing file.
bool TryCandidate(const Machine& machine, const std::string& windowsPath, std::optional<FoundFile>& found) {
  if (windowsPath.empty()) return false;
  auto host = machine.MapPath(windowsPath);
  if (!host || !IsFile(*host)) return false;
  found = FoundFile{wp::Normalize(windowsPath), *host};
  return true;
}

std::string EnvValue(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

ElfKind InspectHostFile(const fs::path& hostPath) {
  std::error_code ec;
  auto status = fs::status(hostPath, ec);
  if (ec || !fs::exists(status)) return ElfKind::Missing;
  if (fs::is_directory(status)) return ElfKind::Folder;
  std::ifstream in(hostPath, std::ios::binary);
  unsigned char ident[EI_NIDENT] = {};
  if (!in.read(reinterpret_cast<char*>(ident), EI_NIDENT)) return ElfKind::NotElf;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return ElfKind::NotElf;
  if (ident[EI_CLASS] == ELFCLASS64) return ClassifyElf<Elf64_Ehdr, Elf64_Phdr>(in, ident);
  if (ident[EI_CLASS] == ELFCLASS32) return ClassifyElf<Elf32_Ehdr, Elf32_Phdr>(in, ident);
  return ElfKind::NotElf;
}

// Compares ASCII upper-case copies, so the Environment map treats "Path" and "PATH" as one key.
bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  return wp::ToUpperAscii(a) < wp::ToUpperAscii(b);
}

namespace {
std::mutex gCwdMutex;
std::string gCwd;  // empty until first asked
}  // namespace

std::string CurrentDirectory(const Machine& machine) {
  std::lock_guard lock(gCwdMutex);
  // Once set, the value stays until SetCurrentDirectory or ResetCurrentDirectory, so later changes
  // to VELMORIN_CWD are not seen.
  if (!gCwd.empty()) return gCwd;
  if (const char* given = std::getenv("VELMORIN_CWD"); given && wp::IsAbsolute(given)) {
    gCwd = wp::Normalize(given);
  } else {
    std::string program = ProgramFolder(machine);
    gCwd = !program.empty() ? program : wp::Join(machine.Info().windowsFolder, "System32");
  }
  return gCwd;
}

void ResetCurrentDirectory() {
  std::lock_guard lock(gCwdMutex);
  gCwd.clear();
}

void SetCurrentDirectory(const std::string& windowsPath, const fs::path& host) {
  std::lock_guard lock(gCwdMutex);
  gCwd = windowsPath;
  std::error_code ec;
  // A failed host chdir is ignored, and the Windows value is changed anyway.
  fs::current_path(host, ec);
}

std::string ProgramFolder(const Machine& machine) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::string windows = machine.WindowsPathOf(self);
  return windows.empty() ? std::string() : wp::Parent(windows);
}

Environment WindowsEnvironment(const Machine& machine) {
  Environment env;
  if (const char* passed = std::getenv(kWindowsEnvVar)) {
    // Parses without exceptions, so malformed text gives a non-object and falls through to the
    // machine's environment; only string values are kept.
    json j = json::parse(passed, nullptr, false);
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it)
        if (it.value().is_string()) env[it.key()] = it.value().get<std::string>();
      return env;
    }
  }
  try {
    for (const auto& [name, value] : machine.Info().environment) env[name] = value;
  } catch (const MachineError&) {
    // A machine without a readable description gives an empty environment.
  }
  return env;
}

std::optional<FoundFile> SearchFile(const Machine& machine, std::string_view name, SearchOrder order) {
  std::optional<FoundFile> found;
  const std::string text(name);
  if (text.empty()) {
    platform::SetLastError(platform::kErrorFileNotFound);
    return std::nullopt;
  }
  // A separator, a drive letter or an absolute path means no search: "tools\\a.exe" is tried only
  // as <current>\\tools\\a.exe.
  if (wp::IsAbsolute(text) || text.find_first_of("\\/") != std::string::npos || wp::DriveLetter(text)) {
    std::string full = wp::IsAbsolute(text) ? text : wp::Join(CurrentDirectory(machine), text);
    if (TryCandidate(machine, full, found)) return found;
    // Missing folder and missing file are told apart like the system does.
    auto parent = machine.MapPath(wp::Parent(full));
    std::error_code ec;
    platform::SetLastError(parent && fs::is_directory(*parent, ec) ? platform::kErrorFileNotFound
                                                                   : platform::kErrorPathNotFound);
    return std::nullopt;
  }
  std::string windowsFolder = "C:\\Windows";
  try {
    windowsFolder = machine.Info().windowsFolder;
  } catch (const MachineError&) {
  }
  const std::string system32 = wp::Join(windowsFolder, "System32");
  const std::string current = CurrentDirectory(machine);
  // The program's folder comes first in both orders, and an empty (unknown) one is skipped in the
  // loop below. Program order then tries current, System32 and Windows; Library order puts current
  // last.
  std::vector<std::string> folders = {ProgramFolder(machine)};
  if (order == SearchOrder::Program) {
    folders.insert(folders.end(), {current, system32, windowsFolder});
  } else {
    folders.insert(folders.end(), {system32, windowsFolder, current});
  }
  std::string path = EnvValue(WindowsEnvironment(machine), "PATH");
  std::stringstream parts(path);
  for (std::string part; std::getline(parts, part, ';');) {
    // Surrounding quotes are stripped, and the size check leaves a lone quote character alone;
    // relative and empty entries are dropped.
    if (!part.empty() && part.front() == '"' && part.back() == '"' && part.size() >= 2)
      part = part.substr(1, part.size() - 2);
    if (wp::IsAbsolute(part)) folders.push_back(part);
  }
  for (const auto& folder : folders) {
    if (!folder.empty() && TryCandidate(machine, wp::Join(folder, text), found)) return found;
  }
  platform::SetLastError(platform::kErrorFileNotFound);
  return std::nullopt;
}

uint64_t ProcessStartTime(uint32_t pid) {
  if (pid == 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The last ')' ends the command name, which may itself hold spaces or parentheses, so fields are
  // counted from there.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 is the state; field 22 the start time.
  std::vector<std::string> values;
  while (fields >> field) values.push_back(field);
  // values[i] is field i + 3, so values[19] is field 22. A zombie or dead state gives 0, as a
  // missing process does.
  if (values.size() < 20 || values[0] == "Z" || values[0] == "X") return 0;
  try {
    return std::stoull(values[19]);
  } catch (const std::exception&) {
    return 0;
  }
}

bool ProcessAlive(uint32_t pid, uint64_t startTime) {
  // A startTime of 0 accepts any live process with that pid. Otherwise the start times must match,
  // so a pid reused by a new process does not count.
  uint64_t now = ProcessStartTime(pid);
  return now != 0 && (startTime == 0 || now == startTime);
}

bool ProcessIs32Bit() {
  // Anything but exactly "64", unset included, means 32-bit.
  const char* bits = std::getenv("VELMORIN_PROCESS_BITS");
  return bits == nullptr || std::string_view(bits) != "64";
}

}  // namespace vlm::sim::proc
