/*
 * Builds a new simulated machine folder from one of four fixed templates, each a Template holding
 * a MachineInfo and an ordered list of disk plans. CreateMachine rejects a folder that already
 * holds a machine or any files, then saves the description with an environment derived from it.
 * For each disk it adds an image, writes the planned partition table, creates a volume for every
 * partition with a file system, and lays Windows folders, EFI folders or legacy boot files on it
 * while collecting drive letters. It then saves the letters and writes the BCD store, SMBIOS table
 * and initial hives, and copies system tools. Win7Bios and WinPe start from Win10Uefi and
 * overwrite fields, so changes to Win10Uefi reach them too.
 */
#include "platform/sim/templates.h"

#include <algorithm>
#include <fstream>

#include "platform/sim/bcd_store.h"
#include "platform/sim/partition_table.h"

namespace vlm::sim {

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// Partition type GUIDs stored in GPT entries; CreateMachine also compares a plan's typeGuid with
// kEfiSystem to decide where the EFI folders go.
const char* const kEfiSystem = "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";
const char* const kMsReserved = "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}";
const char* const kBasicData = "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}";

// One planned partition: its fields are copied into a PartitionEntry, where mbrType counts on MBR
// disks and typeGuid and name on GPT ones. A plan with no fileSystem still gets a partition but no
// volume, and then its letter and windows flag are never used.
struct VolumePlan {
  uint64_t length = 0;     // 0 = to the end of the disk
  uint8_t mbrType = 0x07;  // MBR disks
  bool active = false;
  std::string typeGuid = kBasicData;  // GPT disks
  std::string name;                   // GPT partition name
  std::string fileSystem;             // empty: no volume (e.g. the reserved partition)
  std::string label;
  char letter = 0;
  bool windows = false;  // holds the Windows folder skeleton
};

// A disk with no volume plans is added as a bare image and gets no partition table.
struct DiskPlan {
  DiskInfo info;
  PartitionTable::Style style = PartitionTable::Style::Mbr;
  std::vector<VolumePlan> volumes;
};

struct Template {
  MachineInfo info;
  std::vector<DiskPlan> disks;
  bool peRamDisk = false;  // X: is a RAM disk holding the PE system
};

// Returns a disk with no volumes; each template fills in its own layout.
DiskPlan SystemDisk(uint64_t size, PartitionTable::Style style) {
  DiskPlan d;
  d.info.kind = "fixed";
  d.info.vendor = "";
  d.info.product = "SATA SSD 64GB";
  d.info.revision = "SBFM61.3";
  d.info.serial = "50026B7782A1C3D4";
  d.info.busType = 11;
  d.info.size = size;
  d.style = style;
  return d;
}

// A removable stick with one FAT32 volume covering the whole disk as E:; the DiskPlan default
// style is MBR, so mbrType is the type field that counts here.
DiskPlan UsbStick(uint64_t size) {
  DiskPlan d;
  d.info.kind = "usb";
  d.info.vendor = "Generic";
  d.info.product = "Flash Disk";
  d.info.revision = "8.07";
  d.info.serial = "0C7A1E2B93F4";
  d.info.busType = 7;
  d.info.removableMedia = true;
  d.info.size = size;
  VolumePlan v;
  v.mbrType = 0x0C;
  v.fileSystem = "FAT32";
  v.label = "UDISK";
  v.letter = 'E';
  d.volumes.push_back(v);
  return d;
}

// Derives the Windows environment from the folder and drive names. With windowsFolder
// "X:\Windows", as WinPe sets it, PATH becomes
// "X:\Windows\system32;X:\Windows;X:\Windows\System32\Wbem". Major version 6 and later get the
// Users/AppData layout, older versions the Documents and Settings one.
std::map<std::string, std::string> Environment(const MachineInfo& m, const std::string& profile) {
  const std::string win = m.windowsFolder;
  const std::string sys = m.systemDrive;
  std::map<std::string, std::string> env = {
      {"COMSPEC", win + "\\system32\\cmd.exe"},
      {"SystemRoot", win},
      {"windir", win},
      {"SystemDrive", sys},
      {"COMPUTERNAME", m.computerName},
      {"USERNAME", m.userName},
      {"USERPROFILE", profile},
      {"PATH", win + "\\system32;" + win + ";" + win + "\\System32\\Wbem"},
      {"PATHEXT", ".COM;.EXE;.BAT;.CMD"},
      {"PROCESSOR_ARCHITECTURE", m.is64Bit ? "AMD64" : "x86"},
      {"NUMBER_OF_PROCESSORS", "4"},
      {"OS", "Windows_NT"},
      {"ProgramFiles", sys + "\\Program Files"},
      {"CommonProgramFiles", sys + "\\Program Files\\Common Files"},
  };
  if (m.is64Bit) env["ProgramFiles(x86)"] = sys + "\\Program Files (x86)";
  if (m.windows.major >= 6) {
    // The chained assignment gives TEMP and TMP the same path.
    env["TEMP"] = env["TMP"] = profile + "\\AppData\\Local\\Temp";
    env["APPDATA"] = profile + "\\AppData\\Roaming";
    env["LOCALAPPDATA"] = profile + "\\AppData\\Local";
    env["ProgramData"] = env["ALLUSERSPROFILE"] = sys + "\\ProgramData";
    env["PUBLIC"] = sys + "\\Users\\Public";
  } else {
    env["TEMP"] = env["TMP"] = profile + "\\Local Settings\\Temp";
    env["APPDATA"] = profile + "\\Application Data";
    env["ALLUSERSPROFILE"] = sys + "\\Documents and Settings\\All Users";
  }
  return env;
}

// The PE check comes first, so a PE machine uses the Default profile whatever its version.
std::string ProfileOf(const MachineInfo& m) {
  if (m.isPE) return m.systemDrive + "\\Users\\Default";
  if (m.windows.major >= 6) return m.systemDrive + "\\Users\\" + m.userName;
  return m.systemDrive + "\\Documents and Settings\\" + m.userName;
}

// GPT system disk with four partitions in this order: a 100 MiB ESP, a 16 MiB reserved partition
// with no file system, a 40 GiB C: holding Windows, and D: filling the rest. The MachineInfo
// fields not set here keep their defaults.
Template Win10Uefi() {
  Template t;
  MachineInfo& m = t.info;
  m.templateName = "win10-uefi";
  m.adapters.push_back({"{4D36E972-E325-11CE-BFC1-08002BE10318}", "Realtek PCIe GbE Family Controller",
                        "00-1C-42-3A-5B-7C", "192.168.1.20", false});
  m.privileges = {"SeShutdownPrivilege", "SeBackupPrivilege", "SeRestorePrivilege",
                  "SeSystemEnvironmentPrivilege", "SeDebugPrivilege", "SeTakeOwnershipPrivilege"};
  DiskPlan sys = SystemDisk(64 * kGiB, PartitionTable::Style::Gpt);
  VolumePlan esp;
  esp.length = 100 * kMiB;
  esp.typeGuid = kEfiSystem;
  esp.name = "EFI system partition";
  esp.fileSystem = "FAT32";
  VolumePlan msr;
  msr.length = 16 * kMiB;
  msr.typeGuid = kMsReserved;
  msr.name = "Microsoft reserved partition";
  VolumePlan c;
  c.length = 40 * kGiB;
  c.name = "Basic data partition";
  c.fileSystem = "NTFS";
  c.letter = 'C';
  c.windows = true;
  // D: starts as a copy of C:, so it keeps the partition name and NTFS, and only length, label,
  // letter and the Windows flag change.
  VolumePlan d = c;
  d.length = 0;
  d.label = "Data";
  d.letter = 'D';
  d.windows = false;
  sys.volumes = {esp, msr, c, d};
  // WinPe reaches into this list by position: disk 0 is the system disk and disk 1 the stick.
  t.disks = {sys, UsbStick(8 * kGiB)};
  return t;
}

Template Win7Bios() {
  // Copying Win10Uefi keeps its adapter, privileges and other machine fields, but the disk list is
  // replaced with an MBR layout.
  Template t = Win10Uefi();
  MachineInfo& m = t.info;
  m.templateName = "win7-bios";
  m.firmware = "bios";
  m.windows = WindowsVersion{6, 1, 7601, 1, false, false, "Windows 7 Ultimate", "Ultimate", "Service Pack 1"};
  m.memoryBytes = 4 * kGiB;
  m.availableMemoryBytes = 2 * kGiB;
  DiskPlan sys = SystemDisk(64 * kGiB, PartitionTable::Style::Mbr);
  VolumePlan reserved;
  reserved.length = 100 * kMiB;
  // Being active is what makes CreateMachine put the boot files and boot sector here, so Windows
  // lives on C: while bootmgr sits on System Reserved.
  reserved.active = true;
  reserved.fileSystem = "NTFS";
  reserved.label = "System Reserved";
  VolumePlan c;
  c.length = 40 * kGiB;
  c.fileSystem = "NTFS";
  c.letter = 'C';
  c.windows = true;
  VolumePlan d = c;
  d.length = 0;
  d.label = "Data";
  d.letter = 'D';
  d.windows = false;
  sys.volumes = {reserved, c, d};
  t.disks = {sys, UsbStick(8 * kGiB)};
  return t;
}

// Built from scratch: a single active C: fills the disk, so it receives both the Windows folders
// and the NTLDR boot files.
Template WinXp() {
  Template t;
  MachineInfo& m = t.info;
  m.templateName = "winxp";
  m.firmware = "bios";
  m.is64Bit = false;
  m.windows = WindowsVersion{5, 1, 2600, 3, false, false, "Microsoft Windows XP", "Professional", "Service Pack 3"};
  m.memoryBytes = 2 * kGiB;
  m.availableMemoryBytes = 1 * kGiB;
  m.cpuName = "Intel(R) Pentium(R) Dual  CPU  E2180  @ 2.00GHz";
  m.cpuMaxLeaf = 10;
  m.adapters.push_back({"{1B3E7A52-9F0C-4E8D-A1B2-C3D4E5F60718}", "Intel(R) PRO/100 VE Network Connection",
                        "00-16-76-4C-2D-1E", "192.168.1.30", false});
  m.privileges = {"SeShutdownPrivilege", "SeBackupPrivilege", "SeRestorePrivilege", "SeDebugPrivilege"};
  m.systemProduct = "ThinkCentre M55e";
  m.chassisType = 3;
  DiskPlan sys = SystemDisk(40 * kGiB, PartitionTable::Style::Mbr);
  sys.info.product = "IDE HDD 40GB";
  VolumePlan c;
  c.length = 0;
  c.active = true;
  c.fileSystem = "NTFS";
  c.letter = 'C';
  c.windows = true;
  sys.volumes = {c};
  t.disks = {sys, UsbStick(4 * kGiB)};
  return t;
}

// The indices below follow Win10Uefi's order {ESP, reserved, C, D} and {system disk, stick};
// reordering that template would move these letters to other volumes.
Template WinPe() {
  Template t = Win10Uefi();
  MachineInfo& m = t.info;
  m.templateName = "winpe";
  m.isPE = true;
  m.windows.productName = "Windows 10 Pro";
  m.systemDrive = "X:";
  m.windowsFolder = "X:\\Windows";
  m.userName = "SYSTEM";
  m.computerName = "MININT-VLM";
  // Makes CreateMachine map X: to a host folder holding the PE system.
  t.peRamDisk = true;
  // In PE the hard disk's partitions are found but not lettered as in Windows.
  t.disks[0].volumes[3].letter = 'E';
  t.disks[0].volumes[2].letter = 'D';
  t.disks[0].volumes[2].windows = true;
  t.disks[1].volumes[0].letter = 'F';
  return t;
}

// Each name here must also appear in TemplateNames, since the error message lists only those.
Template MakeTemplate(const std::string& name) {
  if (name == "win10-uefi") return Win10Uefi();
  if (name == "win7-bios") return Win7Bios();
  if (name == "winxp") return WinXp();
  if (name == "winpe") return WinPe();
  std::string known;
  // Joins the names with ", ", giving "win10-uefi, win7-bios, winxp, winpe".
  for (const auto& n : TemplateNames()) known += (known.empty() ? "" : ", ") + n;
  throw MachineError("unknown machine template \"" + name + "\" (known: " + known + ")");
}

// Creates any missing parent folders and replaces an existing file's content.
void Touch(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The folders and marker files a Windows installation of that version has.
void LayWindowsFolder(const fs::path& root, const MachineInfo& m, bool onSystemDrive) {
  const std::vector<std::string> common = {"Windows/System32/config", "Windows/System32/drivers/etc",
                                           "Windows/System32/DriverStore/FileRepository", "Windows/Fonts",
                                           "Windows/inf", "Windows/Temp"};
  for (const auto& f : common) fs::create_directories(root / f);
  if (m.is64Bit) fs::create_directories(root / "Windows/SysWOW64");
  Touch(root / "Windows/System32/drivers/etc/hosts", "127.0.0.1 localhost\r\n");
  // Only version 6 and later get the exfat.sys placeholder of 4096 zero bytes.
  if (m.windows.major >= 6) Touch(root / "Windows/System32/drivers/exfat.sys", std::string(4096, '\0'));
  if (m.isPE) {
    Touch(root / "Windows/System32/WPEInit.exe", std::string(512, '\0'));
    Touch(root / "Windows/System32/WPEUtil.exe", std::string(512, '\0'));
  }
  // Without a system drive, only the Windows folder is laid, with no user profiles or Program
  // Files; every call in this file passes true.
  if (!onSystemDrive) return;
  // Profile folders follow the same version split as ProfileOf and Environment: Users for 6 and
  // later, Documents and Settings before.
  if (m.windows.major >= 6) {
    const std::string user = "Users/" + m.userName + "/";
    for (const char* f : {"Desktop", "Documents", "Downloads", "Pictures", "Music", "Videos", "Favorites",
                          "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup", "AppData/Local/Temp"})
      fs::create_directories(root / (user + f));
    for (const char* f : {"Users/Public/Desktop", "Users/Public/Documents",
                          "ProgramData/Microsoft/Windows/Start Menu/Programs/Startup"})
      fs::create_directories(root / f);
  } else {
    const std::string user = "Documents and Settings/" + m.userName + "/";
    for (const char* f : {"Desktop", "My Documents/My Pictures", "My Documents/My Music", "Favorites",
                          "Application Data", "Local Settings/Temp", "Local Settings/Application Data",
                          "Start Menu/Programs/Startup"})
      fs::create_directories(root / (user + f));
    for (const char* f : {"Documents and Settings/All Users/Desktop",
                          "Documents and Settings/All Users/Start Menu/Programs/Startup",
                          "Documents and Settings/All Users/Application Data"})
      fs::create_directories(root / f);
  }
  fs::create_directories(root / "Program Files/Common Files");
  if (m.is64Bit) fs::create_directories(root / "Program Files (x86)");
}

// Legacy boot files in the root of the partition the BIOS starts from.
void LayBootFiles(const fs::path& root, const MachineInfo& m) {
  if (m.windows.major >= 6) {
    Touch(root / "bootmgr", std::string(4096, '\0'));
    fs::create_directories(root / "Boot");
    return;
  }
  Touch(root / "ntldr", std::string(4096, '\0'));
  Touch(root / "NTDETECT.COM", std::string(2048, '\0'));
  Touch(root / "boot.ini",
        "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
        "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP "
        "Professional\" /noexecute=optin /fastdetect\r\n");
}

// A volume boot sector that names its loader, as the BIOS boot chain reads it.
void WriteBootSector(const fs::path& image, uint64_t offset, const std::string& loader) {
  // The sector starts with the x86 short jump EB 52 90 and the OEM name "NTFS    " at offset 3,
  // and ends with the 55 AA signature at 510. The message at 0x180 runs 102 bytes for "BOOTMGR"
  // and 98 for "NTLDR", ending before offset 510.
  std::string sector(512, '\0');
  sector[0] = static_cast<char>(0xEB);
  sector[1] = 0x52;
  sector[2] = static_cast<char>(0x90);
  std::string oem = "NTFS    ";
  std::copy(oem.begin(), oem.end(), sector.begin() + 3);
  std::string msg = "A disk read error occurred\r\n" + loader + " is missing\r\n" + loader +
                    " is compressed\r\nPress Ctrl+Alt+Del to restart\r\n";
  std::copy(msg.begin(), msg.end(), sector.begin() + 0x180);
  sector[510] = 0x55;
  sector[511] = static_cast<char>(0xAA);
  // Opening with both in and out edits the existing image in place without truncating it; a
  // missing image makes the write fail, and the check below turns that into a MachineError.
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(sector.data(), 512);
  if (!f) throw MachineError(image.string() + ": cannot write the boot sector");
}

}  // namespace

std::vector<std::string> TemplateNames() { return {"win10-uefi", "win7-bios", "winxp", "winpe"}; }

// Returns 0 without touching anything when no tools folder is given or it is not a folder.
// Otherwise it copies each top-level regular file into System32, overwriting existing ones, and
// counts the copies.
int InstallSystemTools(const Machine& machine, const fs::path& systemTools) {
  if (systemTools.empty() || !fs::is_directory(systemTools)) return 0;
  auto info = machine.Info();
  auto system32 = machine.MapPath(info.windowsFolder + "\\System32");
  if (!system32) throw MachineError("the machine's system folder " + info.windowsFolder + "\\System32 is not reachable");
  fs::create_directories(*system32);
  int copied = 0;
  // The virtual-disk library came with Windows 7 (6.1).
  const bool hasVirtDisk = info.windows.major > 6 || (info.windows.major == 6 && info.windows.minor >= 1);
  for (const auto& entry : fs::directory_iterator(systemTools)) {
    if (!entry.is_regular_file()) continue;
    if (!hasVirtDisk && entry.path().filename() == "VirtDisk.dll") continue;
    fs::copy_file(entry.path(), *system32 / entry.path().filename(), fs::copy_options::overwrite_existing);
    ++copied;
  }
  return copied;
}

std::unique_ptr<Machine> CreateMachine(const fs::path& dir, const std::string& templateName,
                                       const fs::path& systemTools) {
  // The template is resolved first, so an unknown name throws before any folder is created.
  Template t = MakeTemplate(templateName);
  fs::path abs = fs::absolute(dir).lexically_normal();
  std::error_code ec;
  if (fs::exists(abs / "machine.json"))
    throw MachineError((abs / "machine.json").string() + ": a machine exists here already");
  if (fs::exists(abs) && !fs::is_empty(abs, ec))
    throw MachineError(abs.string() + ": the folder is not empty");
  fs::create_directories(abs);

  MachineInfo& m = t.info;
  m.environment = Environment(m, ProfileOf(m));
  m.smbiosTable = "smbios.bin";
  // A placeholder machine.json is written so that Machine::Open finds a machine file; SaveInfo
  // then stores the real description.
  WriteFileAtomically(abs / "machine.json", "{}\n");
  auto machine = Machine::Open(abs);
  machine->SaveInfo(m);

  // Z: always maps to the host root; X: is added only for PE, and the disk volumes' letters
  // follow.
  std::map<char, LetterTarget> letters;
  LetterTarget host;
  host.kind = LetterTarget::Kind::Host;
  host.hostPath = "/";
  letters['Z'] = host;
  if (t.peRamDisk) {
    LetterTarget ram;
    ram.kind = LetterTarget::Kind::Host;
    ram.hostPath = (abs / "ramdisk").string();
    ram.driveType = 3;
    letters['X'] = ram;
    fs::create_directories(abs / "ramdisk");
    // The RAM disk gets the PE flavour of the Windows folder because m still has isPE set, so it
    // receives the WPEInit and WPEUtil placeholders.
    LayWindowsFolder(abs / "ramdisk", m, true);
  }

  for (auto& plan : t.disks) {
    int n = machine->AddDisk(plan.info);
    if (plan.volumes.empty()) continue;
    PartitionTable table;
    table.style = plan.style;
    for (const auto& v : plan.volumes) {
      PartitionEntry e;
      e.length = v.length;
      e.mbrType = v.mbrType;
      e.active = v.active;
      e.typeGuid = v.typeGuid;
      e.name = v.name;
      table.entries.push_back(e);
    }
    // The returned table carries each partition's computed offset and length; the size check
    // guarantees that written.entries[i] pairs with plan.volumes[i].
    PartitionTable written = WritePartitionTable(machine->DiskImage(n), table, plan.info.sectorSize);
    if (written.entries.size() != plan.volumes.size())
      throw MachineError(machine->DiskImage(n).string() + ": partition table was not written as planned");
    for (size_t i = 0; i < plan.volumes.size(); ++i) {
      const VolumePlan& v = plan.volumes[i];
      const PartitionEntry& e = written.entries[i];
      // Partitions without a file system, such as the reserved partition, get no volume and no
      // drive letter.
      if (v.fileSystem.empty()) continue;
      VolumeInfo vol = machine->CreateVolume(n, e.offset, e.length, v.fileSystem, v.label);
      fs::path root = machine->VolumeRoot(vol);
      if (v.windows) {
        // Under PE the hard disk still holds an installed Windows with its users.
        MachineInfo installed = m;
        installed.isPE = false;
        // Under PE the installed system's user is "User", while the running PE itself uses SYSTEM.
        if (t.peRamDisk) installed.userName = "User";
        LayWindowsFolder(root, installed, true);
      }
      // An ESP type GUID leads to EFI folders only on GPT disks.
      if (v.typeGuid == kEfiSystem && plan.style == PartitionTable::Style::Gpt) {
        fs::create_directories(root / "EFI/Microsoft/Boot");
        fs::create_directories(root / "EFI/Boot");
      }
      // On an MBR disk the active volume gets the loader files and a boot sector naming BOOTMGR
      // for version 6 and later, otherwise NTLDR; for win7-bios that volume is System Reserved.
      if (v.active && plan.style == PartitionTable::Style::Mbr) {
        LayBootFiles(root, m);
        WriteBootSector(machine->DiskImage(n), e.offset, m.windows.major >= 6 ? "BOOTMGR" : "NTLDR");
      }
      // Letters are keyed by drive, so a later volume with the same letter replaces an earlier
      // mapping.
      if (v.letter) {
        LetterTarget lt;
        lt.kind = LetterTarget::Kind::Volume;
        lt.volumeId = vol.id;
        letters[v.letter] = lt;
      }
    }
  }
  // These steps run only after every disk and volume exists; the number of copied tools is not
  // used.
  machine->SaveLetters(letters);
  bcd::WriteDefaultSystemStore(*machine);
  WriteSmbiosTable(abs / m.smbiosTable, m);
  WriteInitialHives(*machine);
  InstallSystemTools(*machine, systemTools);
  return machine;
}

}  // namespace vlm::sim
