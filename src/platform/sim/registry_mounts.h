// The registry's mount table (registry.json in the machine folder): which
// hive file is which key under HKEY_LOCAL_MACHINE and HKEY_USERS.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/sim/machine.h"

namespace vlm::sim {

struct HiveMount {
  platform::RegRoot root = platform::RegRoot::LocalMachine;  // LocalMachine or Users
  std::string name;          // key directly under the root: "SOFTWARE", ".DEFAULT", a SID
  std::string file;          // Windows path of the hive file
  bool system = true;        // loaded by the system, not by LoadHive: cannot be unloaded
  bool currentUser = false;  // also seen as HKEY_CURRENT_USER
  // The system BCD store: its file is looked for on the machine's volumes
  // at each use, and the key is there only while the file exists.
  bool systemStore = false;
};

struct MountTable {
  std::string userSid;
  std::vector<HiveMount> mounts;
};

fs::path MountTableFile(const Machine& machine);
// registry.json, or the standard table of the machine's description when the
// file is missing. Throws MachineError naming the file when it is damaged.
MountTable ReadMountTable(const Machine& machine);
void WriteMountTable(const Machine& machine, const MountTable& table);
MountTable DefaultMountTable(const MachineInfo& info);

// The user's SID, made from the computer name (stable for a machine).
std::string DefaultUserSid(const MachineInfo& info);
// "C:\Users\<user>" (Windows 6 and later) or "C:\Documents and Settings\<user>".
std::string ProfileFolder(const MachineInfo& info);
// "<Windows folder>\System32\config".
std::string ConfigFolder(const MachineInfo& info);

// The host file of the system BCD store: \EFI\Microsoft\Boot\BCD on a
// volume of a UEFI machine, \Boot\BCD on the system drive or a volume of a
// BIOS machine; nullopt when there is none.
std::optional<fs::path> FindSystemStoreFile(const Machine& machine);

}  // namespace vlm::sim
