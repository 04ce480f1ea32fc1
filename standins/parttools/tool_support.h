// What the disk tools of the simulated PC (the partition assistant, GDisk,
// BOOTICE, format and chkdsk) share: their command line, exclusive disk
// access through "\\.\PhysicalDriveN", volumes reached through drive letters,
// file-system label rules and size texts.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/sim/machine.h"
#include "platform/sim/partition_table.h"

namespace vlm::standins {

// The arguments of this process after the program name, split by the
// system's rules.
std::vector<std::string> CommandArguments();

// The Windows folder of this program ("Z:\...\Data\Bin").
std::string ProgramFolder();

// One "/name" or "/name:value" (also "/name=value") argument.
struct Switch {
  std::string name;   // lower case, without the slash
  std::string value;  // as written
  bool hasValue = false;
};

// Splits the arguments into switches and plain arguments. Plain arguments
// that follow a switch named in `textSwitches` continue its value (joined
// with one blank), so "/label:My Disk" written without quotes stays one value.
struct ParsedArguments {
  std::vector<Switch> switches;
  std::vector<std::string> plain;
  const Switch* Find(const std::string& name) const;
  bool Has(const std::string& name) const { return Find(name) != nullptr; }
};
ParsedArguments ParseArguments(const std::vector<std::string>& args, const std::vector<std::string>& textSwitches);

// Decimal number of the whole text; nullopt otherwise.
std::optional<uint64_t> ParseNumber(const std::string& text);

// A physical drive opened for reading and writing with no sharing, held
// for as long as the object lives, so other programs (and a disk another
// program holds) keep out while the table changes.
class ExclusiveDisk {
 public:
  // False with a message for the user: no such disk, disk not present, or
  // in use by another program. `exclusive` false opens it for reading with
  // read and write sharing (listing a disk does not lock it).
  bool Open(int number, std::string& error, bool exclusive = true);
  int Number() const { return info_.number; }
  const sim::DiskInfo& Info() const { return info_; }
  std::filesystem::path Image() const;
  sim::PartitionTable Table() const;

 private:
  platform::HandlePtr handle_;
  sim::DiskInfo info_;
};

// "7.50GB", "300.00MB" (binary units), as the partition tools print sizes.
std::string ToolSizeText(uint64_t bytes);
// "7.5 GB", the system tools' size text.
std::string SystemSizeText(uint64_t bytes);
// 8192 -> "8,192".
std::string GroupDigits(uint64_t n);

// The canonical name of a file system written in any case ("ExFat" ->
// "exFAT"); empty when unknown. Known: FAT32, FAT, exFAT, NTFS.
std::string CanonicalFileSystem(const std::string& name);

// Checks a volume label against the rules of the file system and gives the
// label as it will be stored (FAT labels in upper case). False with the
// reason when the label is too long or holds a character the file system
// does not allow.
bool CheckVolumeLabel(const std::string& fileSystem, const std::string& label, std::string& stored,
                      std::string& error);

// Gives the partition of `disk` that starts at `offset` a fresh, empty
// file system with the label as given (checked by the caller). Throws
// sim::MachineError.
sim::VolumeInfo FormatPartition(const sim::Machine& machine, int disk, uint64_t offset,
                                const std::string& fileSystem, const std::string& label);

// The first letter that names the volume, 0 when none.
char LetterOfVolume(const sim::Machine& machine, const std::string& volumeId);

// Mounts the volume at the first free letter through the volume service, as
// the mount manager does for a new volume. Returns the letter, 0 when none
// is free or mounting failed.
char MountAtFreeLetter(const sim::VolumeInfo& volume);

// A drive letter's volume, found the Windows way: "\\.\X:" opened through
// the file system and asked for its disk extent.
struct DriveVolume {
  char letter = 0;
  int disk = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  platform::HandlePtr handle;  // the open volume (read and write, shared)
};
enum class DriveProblem { None, NoDrive, NotReady, Remote, CdRom, NotADisk };
DriveProblem OpenDriveVolume(char letter, DriveVolume& out);

// Locks the volume for a tool that rewrites or checks it. A volume that
// another program uses (a disk held by another program, or another open
// handle) is refused; with `forceDismount` the volume is dismounted first,
// which takes it away from a program that merely held it. `dismounted`
// tells whether that happened.
bool LockDriveVolume(DriveVolume& volume, bool forceDismount, bool& dismounted);

}  // namespace vlm::standins
