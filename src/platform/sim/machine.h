// The simulated Windows PC: a folder that holds the machine's description,
// its disks (real disk images), volumes (host folders), drive letters and
// registry hives. Every process of the machine (the product and each tool)
// opens the same folder; files are replaced atomically so readers never need
// a lock, and writers take the machine's exclusive lock around any
// read-modify-write.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vlm::sim {

namespace fs = std::filesystem;

// A machine file that is missing, unreadable or damaged. The message names
// the file; nothing was changed.
class MachineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct NetworkAdapter {
  std::string name;         // adapter name, e.g. "{GUID}"
  std::string description;  // e.g. "Intel(R) Ethernet Connection"
  std::string mac;          // "00-1C-42-AA-BB-CC"
  std::string ip;           // "192.168.1.20"
  bool wireless = false;
};

struct WindowsVersion {
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 19045;
  uint32_t servicePackMajor = 0;
  bool server = false;  // product type is not workstation
  bool r2 = false;      // the R2 system metric (Server 2003 R2)
  std::string productName = "Windows 10 Pro";
  std::string edition = "Professional";
  std::string csdVersion;  // "Service Pack 3"
};

// machine.json
struct MachineInfo {
  std::string templateName = "win10-uefi";
  WindowsVersion windows;
  bool is64Bit = true;
  bool isPE = false;
  std::string firmware = "uefi";  // "uefi" or "bios"
  uint64_t memoryBytes = 8ull << 30;
  uint64_t availableMemoryBytes = 5ull << 30;
  std::string cpuName = "Intel(R) Core(TM) i5-8400 CPU @ 2.80GHz";
  std::string cpuVendor = "GenuineIntel";  // CPUID leaf 0
  uint32_t cpuMaxLeaf = 22;                // CPUID leaf 0, EAX
  std::vector<NetworkAdapter> adapters;
  bool online = true;    // the system's connected state
  bool internet = true;  // the network list's Internet answer
  uint32_t ansiCodePage = 936;
  int utcOffsetMinutes = 480;  // local time = UTC + offset
  std::string computerName = "VLM-PC";
  std::string userName = "User";
  std::string systemDrive = "C:";
  std::string windowsFolder = "C:\\Windows";
  // Environment every process of the machine starts with (COMSPEC, TEMP, ...).
  std::map<std::string, std::string> environment;
  // SMBIOS table: a file in the machine folder, or "host" for the host's
  // /sys/firmware/dmi/tables/DMI.
  std::string smbiosTable = "smbios.bin";
  // Privileges the user's token holds (SeShutdownPrivilege, ...).
  std::vector<std::string> privileges;
  // What the firmware tells about the computer (the SMBIOS table is made from it).
  std::string biosVendor = "American Megatrends Inc.";
  std::string biosVersion = "1.20";
  std::string systemManufacturer = "LENOVO";
  std::string systemProduct = "ThinkCentre M720t";
  std::string boardManufacturer = "LENOVO";
  std::string boardProduct = "3136";
  uint8_t chassisType = 3;  // 3 desktop, 9 laptop, 10 notebook
};

// disks/N/disk.json; the bytes of the disk live in disks/N/disk.img.
struct DiskInfo {
  int number = 0;
  std::string kind = "fixed";  // "fixed", "usb", "usb-hdd", "card-reader"
  std::string vendor;
  std::string product;
  std::string revision;
  std::string serial;
  uint32_t busType = 11;       // storage bus type: 7 USB, 11 SATA, 17 NVMe
  bool removableMedia = false; // the media reports itself removable
  bool present = true;         // plugged in (and, for a card reader, media inserted)
  bool held = false;           // another program holds the disk open exclusively
  uint64_t size = 0;           // bytes
  uint32_t sectorSize = 512;
};

// volumes/<id>/volume.json; the files live in volumes/<id>/root/.
// A volume belongs to the partition of its disk that starts at its offset.
struct VolumeInfo {
  std::string id;           // "disk<N>-<offset>"
  int disk = 0;
  uint64_t offset = 0;      // bytes from the start of the disk
  uint64_t length = 0;      // bytes
  std::string fileSystem;   // "NTFS", "FAT32", "exFAT", "FAT", "CDFS"
  std::string label;
  uint32_t serial = 0;
  std::string guid;         // "{xxxxxxxx-...}" of "\\?\Volume{...}\"
  uint32_t fatAttributes = 0;
};

// letters.json: what a drive letter points at.
struct LetterTarget {
  enum class Kind { Volume, Device, Host, CdRom };
  Kind kind = Kind::Volume;
  std::string volumeId;    // Volume: a mounted volume
  int disk = -1;           // Device: "\Device\Harddisk<disk>\Partition<partition>"
  int partition = -1;      //   (a raw-target definition made by a program)
  std::string hostPath;    // Host: a host folder (Z: is the host root, a network drive)
  std::string isoPath;     // CdRom: host path of an attached ISO image, empty = no disc
  bool defined = false;    // made by a program (DefineDosDevice), not by the mount manager
  uint32_t driveType = 0;  // overrides the derived drive type (e.g. 3 for PE's X: RAM disk)
};

// A drive letter resolved against the current disks and volumes.
struct ResolvedDrive {
  char letter = 0;
  uint32_t driveType = 0;  // 2 removable, 3 fixed, 4 remote, 5 CD-ROM
  std::optional<VolumeInfo> volume;  // set when the drive has a recognised file system
  int disk = -1;                     // disk and partition the drive lies on, -1 for none
  int partitionNumber = -1;
  uint64_t partitionOffset = 0;
  uint64_t partitionLength = 0;
  fs::path hostRoot;                 // where its files are; empty when not ready
  bool ready = false;
};

class Machine {
 public:
  // VELMORIN_MACHINE, else $XDG_DATA_HOME/velmorin/machine, else
  // ~/.local/share/velmorin/machine.
  static fs::path DefaultDir();

  // Opens an existing machine; throws MachineError when machine.json is
  // missing or damaged.
  static std::unique_ptr<Machine> Open(const fs::path& dir);
  // The machine of this process (VELMORIN_MACHINE or the default folder).
  // Opened on first use; throws MachineError when there is none.
  static Machine& Current();
  // Makes `machine` the machine of this process (tests, the CLI's --machine).
  static void SetCurrent(std::unique_ptr<Machine> machine);

  const fs::path& Dir() const { return dir_; }

  // Cross-process exclusive lock on the machine (flock on machine.lock).
  // Nested locks on one thread are free; the lock is also a mutex between
  // threads of one process.
  class WriteLock {
   public:
    explicit WriteLock(const Machine& m);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    int fd_ = -1;
    const Machine* machine_;
  };

  // --- description -------------------------------------------------------
  MachineInfo Info() const;
  void SaveInfo(const MachineInfo& info) const;

  // --- disks ---------------------------------------------------------------
  std::vector<DiskInfo> Disks() const;  // ascending number
  std::optional<DiskInfo> Disk(int number) const;
  void SaveDisk(const DiskInfo& disk) const;
  fs::path DiskImage(int number) const;
  // Adds a disk with the next free number and a sparse image of its size.
  int AddDisk(DiskInfo disk) const;

  // --- volumes -------------------------------------------------------------
  std::vector<VolumeInfo> Volumes() const;
  std::optional<VolumeInfo> VolumeById(const std::string& id) const;
  std::optional<VolumeInfo> VolumeAt(int disk, uint64_t offset) const;
  std::optional<VolumeInfo> VolumeByGuid(std::string_view guid) const;
  fs::path VolumeRoot(const VolumeInfo& volume) const;
  // Formats: a fresh empty root replaces any volume at that place.
  VolumeInfo CreateVolume(int disk, uint64_t offset, uint64_t length,
                          const std::string& fileSystem, const std::string& label) const;
  void SaveVolume(const VolumeInfo& volume) const;
  void DeleteVolume(const std::string& id) const;
  // Bytes used by the files of a volume (for its free space).
  uint64_t VolumeUsedBytes(const VolumeInfo& volume) const;

  // --- drive letters -------------------------------------------------------
  std::map<char, LetterTarget> Letters() const;
  void SaveLetters(const std::map<char, LetterTarget>& letters) const;
  std::optional<ResolvedDrive> ResolveDrive(char letter) const;
  // Resolves "\Device\Harddisk<d>\Partition<p>" (p >= 1) on the disk's
  // current partition table.
  std::optional<ResolvedDrive> ResolvePartition(int disk, int partitionNumber) const;

  // --- paths ---------------------------------------------------------------
  // Maps an absolute Windows path ("C:\Windows\System32\cmd.exe",
  // "\\?\Volume{...}\x") to the host. Components are matched
  // case-insensitively against what exists; the rest is taken as written.
  // Returns nullopt and sets the platform's last error when the drive does
  // not exist or is not ready, or the path is not a file path.
  std::optional<fs::path> MapPath(std::string_view windowsPath) const;
  // The Windows path of a host path: through a volume root or letter that
  // contains it, else through Z: (the host root).
  std::string WindowsPathOf(const fs::path& hostPath) const;

  // --- device arrival ------------------------------------------------------
  // Appends "arrival <disk>" or "removal <disk>" to events.log.
  void PostDeviceEvent(const std::string& kind, int disk) const;
  fs::path EventsFile() const { return dir_ / "events.log"; }

  // --- helpers for the JSON files ---------------------------------------
  // Reads and parses a JSON file; MachineError naming the file on failure.
  nlohmann::json ReadJson(const fs::path& file) const;
  // Writes through a temporary file and a rename.
  void WriteJson(const fs::path& file, const nlohmann::json& value) const;

 private:
  explicit Machine(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// The JSON form of a drive letter's target, as letters.json keeps it.
nlohmann::json LetterTargetToJson(const LetterTarget& target);
// Throws std::invalid_argument for an unknown kind.
LetterTarget LetterTargetFromJson(const nlohmann::json& j);

// Host file replaced atomically (temporary file in the same folder + rename).
void WriteFileAtomically(const fs::path& file, std::string_view content);

}  // namespace vlm::sim
