// Machine templates: `machine init` lays out a complete simulated PC.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/machine.h"

namespace vlm::sim {

std::vector<std::string> TemplateNames();  // "win10-uefi" (default), "win7-bios", "winxp", "winpe"

// Creates a machine from a template in an empty (or missing) folder.
// `systemTools` (may be empty) is a host folder of tool programs a Windows
// PC has of its own (cmd.exe, format.com, ...); they are copied into the
// machine's system folder. Throws MachineError when the folder holds a
// machine already or the template is unknown.
std::unique_ptr<Machine> CreateMachine(const fs::path& dir, const std::string& templateName,
                                       const fs::path& systemTools = {});

// Copies the tool programs of `systemTools` into the machine's system folder
// (replacing older copies). Returns how many were copied.
int InstallSystemTools(const Machine& machine, const fs::path& systemTools);

// Pieces the template uses, each kept with the service it belongs to.
// Writes the registry hives of a fresh machine (SOFTWARE, SYSTEM, the user's
// hive, ...) from its description, and the registry's mount table.
void WriteInitialHives(const Machine& machine);
// Writes an SMBIOS structure table (raw, as the firmware-table query returns
// it after its header) for the machine's description.
void WriteSmbiosTable(const fs::path& file, const MachineInfo& info);

// Writes a raw image of disk N in which each volume is a real file system
// (FAT32/FAT via mkfs.fat + mtools; other file systems are left as the
// partition's bytes). Throws std::runtime_error on failure.
void ExportDisk(const Machine& machine, int disk, const fs::path& file);

}  // namespace vlm::sim
