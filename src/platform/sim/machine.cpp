#include "platform/sim/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/sim/partition_table.h"
#include "platform/winpath.h"

namespace vlm::sim {

using nlohmann::json;
namespace wp = platform::winpath;

// ---------------------------------------------------------------- JSON forms

namespace {

template <typename T>
void Get(const json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

json ToJson(const WindowsVersion& v) {
  return {{"major", v.major}, {"minor", v.minor}, {"build", v.build},
          {"servicePackMajor", v.servicePackMajor}, {"server", v.server}, {"r2", v.r2},
          {"productName", v.productName}, {"edition", v.edition}, {"csdVersion", v.csdVersion}};
}

void FromJson(const json& j, WindowsVersion& v) {
  Get(j, "major", v.major);
  Get(j, "minor", v.minor);
  Get(j, "build", v.build);
  Get(j, "servicePackMajor", v.servicePackMajor);
  Get(j, "server", v.server);
  Get(j, "r2", v.r2);
  Get(j, "productName", v.productName);
  Get(j, "edition", v.edition);
  Get(j, "csdVersion", v.csdVersion);
}

json ToJson(const MachineInfo& m) {
  json adapters = json::array();
  for (const auto& a : m.adapters)
    adapters.push_back({{"name", a.name}, {"description", a.description}, {"mac", a.mac},
                        {"ip", a.ip}, {"wireless", a.wireless}});
  return {{"template", m.templateName},
          {"windows", ToJson(m.windows)},
          {"is64Bit", m.is64Bit},
          {"isPE", m.isPE},
          {"firmware", m.firmware},
          {"memoryBytes", m.memoryBytes},
          {"availableMemoryBytes", m.availableMemoryBytes},
          {"cpuName", m.cpuName},
          {"cpuVendor", m.cpuVendor},
          {"cpuMaxLeaf", m.cpuMaxLeaf},
          {"adapters", adapters},
          {"online", m.online},
          {"internet", m.internet},
          {"ansiCodePage", m.ansiCodePage},
          {"utcOffsetMinutes", m.utcOffsetMinutes},
          {"computerName", m.computerName},
          {"userName", m.userName},
          {"systemDrive", m.systemDrive},
          {"windowsFolder", m.windowsFolder},
          {"environment", m.environment},
          {"smbiosTable", m.smbiosTable},
          {"privileges", m.privileges},
          {"biosVendor", m.biosVendor},
          {"biosVersion", m.biosVersion},
          {"systemManufacturer", m.systemManufacturer},
          {"systemProduct", m.systemProduct},
          {"boardManufacturer", m.boardManufacturer},
          {"boardProduct", m.boardProduct},
          {"chassisType", m.chassisType}};
}

MachineInfo InfoFromJson(const json& j) {
  MachineInfo m;
  Get(j, "template", m.templateName);
  if (auto it = j.find("windows"); it != j.end()) FromJson(*it, m.windows);
  Get(j, "is64Bit", m.is64Bit);
  Get(j, "isPE", m.isPE);
  Get(j, "firmware", m.firmware);
  Get(j, "memoryBytes", m.memoryBytes);
  Get(j, "availableMemoryBytes", m.availableMemoryBytes);
  Get(j, "cpuName", m.cpuName);
  Get(j, "cpuVendor", m.cpuVendor);
  Get(j, "cpuMaxLeaf", m.cpuMaxLeaf);
  if (auto it = j.find("adapters"); it != j.end()) {
    for (const auto& a : *it) {
      NetworkAdapter n;
      Get(a, "name", n.name);
      Get(a, "description", n.description);
      Get(a, "mac", n.mac);
      Get(a, "ip", n.ip);
      Get(a, "wireless", n.wireless);
      m.adapters.push_back(n);
    }
  }
  Get(j, "online", m.online);
  Get(j, "internet", m.internet);
  Get(j, "ansiCodePage", m.ansiCodePage);
  Get(j, "utcOffsetMinutes", m.utcOffsetMinutes);
  Get(j, "computerName", m.computerName);
  Get(j, "userName", m.userName);
  Get(j, "systemDrive", m.systemDrive);
  Get(j, "windowsFolder", m.windowsFolder);
  Get(j, "environment", m.environment);
  Get(j, "smbiosTable", m.smbiosTable);
  Get(j, "privileges", m.privileges);
  Get(j, "biosVendor", m.biosVendor);
  Get(j, "biosVersion", m.biosVersion);
  Get(j, "systemManufacturer", m.systemManufacturer);
  Get(j, "systemProduct", m.systemProduct);
  Get(j, "boardManufacturer", m.boardManufacturer);
  Get(j, "boardProduct", m.boardProduct);
  Get(j, "chassisType", m.chassisType);
  if (m.firmware != "uefi" && m.firmware != "bios")
    throw std::invalid_argument("firmware must be \"uefi\" or \"bios\"");
  return m;
}

json ToJson(const DiskInfo& d) {
  return {{"number", d.number}, {"kind", d.kind}, {"vendor", d.vendor},
          {"product", d.product}, {"revision", d.revision}, {"serial", d.serial},
          {"busType", d.busType}, {"removableMedia", d.removableMedia}, {"present", d.present},
          {"held", d.held}, {"size", d.size}, {"sectorSize", d.sectorSize}};
}

DiskInfo DiskFromJson(const json& j) {
  DiskInfo d;
  Get(j, "number", d.number);
  Get(j, "kind", d.kind);
  Get(j, "vendor", d.vendor);
  Get(j, "product", d.product);
  Get(j, "revision", d.revision);
  Get(j, "serial", d.serial);
  Get(j, "busType", d.busType);
  Get(j, "removableMedia", d.removableMedia);
  Get(j, "present", d.present);
  Get(j, "held", d.held);
  Get(j, "size", d.size);
  Get(j, "sectorSize", d.sectorSize);
  if (d.sectorSize != 512 && d.sectorSize != 4096)
    throw std::invalid_argument("sectorSize must be 512 or 4096");
  if (d.number < 0 || d.number > 63) throw std::invalid_argument("number out of range");
  return d;
}

json ToJson(const VolumeInfo& v) {
  return {{"id", v.id}, {"disk", v.disk}, {"offset", v.offset}, {"length", v.length},
          {"fileSystem", v.fileSystem}, {"label", v.label}, {"serial", v.serial},
          {"guid", v.guid}, {"fatAttributes", v.fatAttributes}};
}

VolumeInfo VolumeFromJson(const json& j) {
  VolumeInfo v;
  Get(j, "id", v.id);
  Get(j, "disk", v.disk);
  Get(j, "offset", v.offset);
  Get(j, "length", v.length);
  Get(j, "fileSystem", v.fileSystem);
  Get(j, "label", v.label);
  Get(j, "serial", v.serial);
  Get(j, "guid", v.guid);
  Get(j, "fatAttributes", v.fatAttributes);
  if (v.id.empty()) throw std::invalid_argument("volume without id");
  return v;
}

const char* KindName(LetterTarget::Kind k) {
  switch (k) {
    case LetterTarget::Kind::Volume: return "volume";
    case LetterTarget::Kind::Device: return "device";
    case LetterTarget::Kind::Host: return "host";
    case LetterTarget::Kind::CdRom: return "cdrom";
  }
  return "volume";
}

}  // namespace

json LetterTargetToJson(const LetterTarget& t) {
  json j = {{"kind", KindName(t.kind)}};
  if (!t.volumeId.empty()) j["volume"] = t.volumeId;
  if (t.disk >= 0) j["disk"] = t.disk;
  if (t.partition >= 0) j["partition"] = t.partition;
  if (!t.hostPath.empty()) j["hostPath"] = t.hostPath;
  if (t.kind == LetterTarget::Kind::CdRom) j["iso"] = t.isoPath;
  if (t.defined) j["defined"] = true;
  if (t.driveType) j["driveType"] = t.driveType;
  return j;
}

LetterTarget LetterTargetFromJson(const json& j) {
  LetterTarget t;
  std::string kind = j.at("kind").get<std::string>();
  if (kind == "volume") t.kind = LetterTarget::Kind::Volume;
  else if (kind == "device") t.kind = LetterTarget::Kind::Device;
  else if (kind == "host") t.kind = LetterTarget::Kind::Host;
  else if (kind == "cdrom") t.kind = LetterTarget::Kind::CdRom;
  else throw std::invalid_argument("unknown letter kind \"" + kind + "\"");
  Get(j, "volume", t.volumeId);
  Get(j, "disk", t.disk);
  Get(j, "partition", t.partition);
  Get(j, "hostPath", t.hostPath);
  Get(j, "iso", t.isoPath);
  Get(j, "defined", t.defined);
  Get(j, "driveType", t.driveType);
  return t;
}

namespace {

std::string RandomGuid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  uint64_t a = rng(), b = rng();
  char buf[40];
  snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
           static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>((a & 0x0FFF) | 0x4000),
           static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
           static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

uint32_t RandomSerial() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint32_t>(rng());
}

// Per-thread nesting depth of each machine's write lock.
thread_local std::map<const Machine*, int> tLockDepth;

std::unique_ptr<Machine>& CurrentSlot() {
  static std::unique_ptr<Machine> current;
  return current;
}
std::mutex& CurrentMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// ------------------------------------------------------------------ helpers

void WriteFileAtomically(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  fs::path tmp = file;
  tmp += ".tmp" + std::to_string(getpid()) + "-" + std::to_string(RandomSerial());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw MachineError("cannot write " + file.string());
    }
  }
  fs::rename(tmp, file);
}

json Machine::ReadJson(const fs::path& file) const {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw MachineError(file.string() + ": cannot be read");
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return json::parse(ss.str());
  } catch (const std::exception& e) {
    throw MachineError(file.string() + ": damaged (" + e.what() + ")");
  }
}

void Machine::WriteJson(const fs::path& file, const json& value) const {
  WriteFileAtomically(file, value.dump(2) + "\n");
}

// ------------------------------------------------------------------ opening

fs::path Machine::DefaultDir() {
  if (const char* m = std::getenv("VELMORIN_MACHINE"); m && *m) return m;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "velmorin" / "machine";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".local" / "share" / "velmorin" / "machine";
}

std::unique_ptr<Machine> Machine::Open(const fs::path& dir) {
  fs::path abs = fs::absolute(dir).lexically_normal();
  if (!fs::exists(abs / "machine.json"))
    throw MachineError((abs / "machine.json").string() + ": no machine here (run `velmorin-cli machine init`)");
  std::unique_ptr<Machine> m(new Machine(abs));
  m->Info();  // validates machine.json
  return m;
}

Machine& Machine::Current() {
  std::lock_guard lock(CurrentMutex());
  auto& slot = CurrentSlot();
  if (!slot) slot = Open(DefaultDir());
  return *slot;
}

void Machine::SetCurrent(std::unique_ptr<Machine> machine) {
  std::lock_guard lock(CurrentMutex());
  // Libraries loaded into this process (the stand-in DLLs) find the
  // process's machine the way its children do: through the environment.
  if (machine) ::setenv("VELMORIN_MACHINE", machine->Dir().c_str(), 1);
  CurrentSlot() = std::move(machine);
}

Machine::WriteLock::WriteLock(const Machine& m) : machine_(&m) {
  int& depth = tLockDepth[machine_];
  if (depth++ > 0) return;
  fd_ = ::open((m.Dir() / "machine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    --depth;
    throw MachineError((m.Dir() / "machine.lock").string() + ": cannot be opened");
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      --depth;
      throw MachineError((m.Dir() / "machine.lock").string() + ": cannot be locked");
    }
  }
}

Machine::WriteLock::~WriteLock() {
  int& depth = tLockDepth[machine_];
  if (--depth > 0) return;
  tLockDepth.erase(machine_);
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// -------------------------------------------------------------- description

MachineInfo Machine::Info() const {
  fs::path file = dir_ / "machine.json";
  json j = ReadJson(file);
  try {
    return InfoFromJson(j);
  } catch (const MachineError&) {
    throw;
  } catch (const std::exception& e) {
    throw MachineError(file.string() + ": damaged (" + e.what() + ")");
  }
}

void Machine::SaveInfo(const MachineInfo& info) const { WriteJson(dir_ / "machine.json", ToJson(info)); }

// -------------------------------------------------------------------- disks

std::vector<DiskInfo> Machine::Disks() const {
  std::vector<DiskInfo> out;
  fs::path root = dir_ / "disks";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (const auto& entry : fs::directory_iterator(root)) {
    fs::path file = entry.path() / "disk.json";
    if (!fs::exists(file)) continue;
    json j = ReadJson(file);
    try {
      out.push_back(DiskFromJson(j));
    } catch (const std::exception& e) {
      throw MachineError(file.string() + ": damaged (" + e.what() + ")");
    }
    if (std::to_string(out.back().number) != entry.path().filename().string())
      throw MachineError(file.string() + ": damaged (number does not match its folder)");
  }
  std::sort(out.begin(), out.end(), [](const DiskInfo& a, const DiskInfo& b) { return a.number < b.number; });
  return out;
}

std::optional<DiskInfo> Machine::Disk(int number) const {
  fs::path file = dir_ / "disks" / std::to_string(number) / "disk.json";
  if (number < 0 || !fs::exists(file)) return std::nullopt;
  json j = ReadJson(file);
  try {
    return DiskFromJson(j);
  } catch (const std::exception& e) {
    throw MachineError(file.string() + ": damaged (" + e.what() + ")");
  }
}

void Machine::SaveDisk(const DiskInfo& disk) const {
  WriteJson(dir_ / "disks" / std::to_string(disk.number) / "disk.json", ToJson(disk));
}

fs::path Machine::DiskImage(int number) const { return dir_ / "disks" / std::to_string(number) / "disk.img"; }

int Machine::AddDisk(DiskInfo disk) const {
  WriteLock lock(*this);
  int n = 0;
  for (const auto& d : Disks()) n = std::max(n, d.number + 1);
  disk.number = n;
  if (disk.size == 0 || disk.size % disk.sectorSize != 0)
    throw MachineError("disk size must be a positive multiple of the sector size");
  fs::create_directories(DiskImage(n).parent_path());
  {
    std::ofstream img(DiskImage(n), std::ios::binary | std::ios::trunc);
    if (!img) throw MachineError(DiskImage(n).string() + ": cannot be created");
  }
  fs::resize_file(DiskImage(n), disk.size);  // sparse
  SaveDisk(disk);
  return n;
}

// ------------------------------------------------------------------ volumes

std::vector<VolumeInfo> Machine::Volumes() const {
  std::vector<VolumeInfo> out;
  fs::path root = dir_ / "volumes";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (const auto& entry : fs::directory_iterator(root)) {
    fs::path file = entry.path() / "volume.json";
    if (!fs::exists(file)) continue;
    json j = ReadJson(file);
    try {
      out.push_back(VolumeFromJson(j));
    } catch (const std::exception& e) {
      throw MachineError(file.string() + ": damaged (" + e.what() + ")");
    }
  }
  std::sort(out.begin(), out.end(), [](const VolumeInfo& a, const VolumeInfo& b) {
    return a.disk != b.disk ? a.disk < b.disk : a.offset < b.offset;
  });
  return out;
}

std::optional<VolumeInfo> Machine::VolumeById(const std::string& id) const {
  fs::path file = dir_ / "volumes" / id / "volume.json";
  if (id.empty() || id.find('/') != std::string::npos || !fs::exists(file)) return std::nullopt;
  try {
    return VolumeFromJson(ReadJson(file));
  } catch (const MachineError&) {
    throw;
  } catch (const std::exception& e) {
    throw MachineError(file.string() + ": damaged (" + e.what() + ")");
  }
}

std::optional<VolumeInfo> Machine::VolumeAt(int disk, uint64_t offset) const {
  return VolumeById("disk" + std::to_string(disk) + "-" + std::to_string(offset));
}

std::optional<VolumeInfo> Machine::VolumeByGuid(std::string_view guid) const {
  for (const auto& v : Volumes())
    if (wp::EqualsNoCase(v.guid, guid)) return v;
  return std::nullopt;
}

fs::path Machine::VolumeRoot(const VolumeInfo& volume) const { return dir_ / "volumes" / volume.id / "root"; }

VolumeInfo Machine::CreateVolume(int disk, uint64_t offset, uint64_t length, const std::string& fileSystem,
                                 const std::string& label) const {
  WriteLock lock(*this);
  VolumeInfo v;
  v.id = "disk" + std::to_string(disk) + "-" + std::to_string(offset);
  v.disk = disk;
  v.offset = offset;
  v.length = length;
  v.fileSystem = fileSystem;
  v.label = label;
  v.serial = RandomSerial();
  if (auto old = VolumeById(v.id)) v.guid = old->guid;  // the mount manager keeps the volume's name
  if (v.guid.empty()) v.guid = RandomGuid();
  fs::path root = VolumeRoot(v);
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  SaveVolume(v);
  return v;
}

void Machine::SaveVolume(const VolumeInfo& volume) const {
  WriteJson(dir_ / "volumes" / volume.id / "volume.json", ToJson(volume));
}

void Machine::DeleteVolume(const std::string& id) const {
  WriteLock lock(*this);
  if (id.empty() || id.find('/') != std::string::npos) return;
  std::error_code ec;
  fs::remove_all(dir_ / "volumes" / id, ec);
}

uint64_t Machine::VolumeUsedBytes(const VolumeInfo& volume) const {
  uint64_t used = 0;
  std::error_code ec;
  fs::path root = VolumeRoot(volume);
  if (!fs::is_directory(root, ec)) return 0;
  // Files occupy whole clusters, as on a real volume.
  const uint64_t cluster = volume.fileSystem == "NTFS" ? 4096 : volume.fileSystem == "exFAT" ? 32768 : 8192;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_symlink(e2)) continue;
    if (it->is_regular_file(e2)) {
      uint64_t size = it->file_size(e2);
      used += (size + cluster - 1) / cluster * cluster;
    } else if (it->is_directory(e2)) {
      used += cluster;
    }
  }
  return used;
}

// ------------------------------------------------------------------ letters

std::map<char, LetterTarget> Machine::Letters() const {
  std::map<char, LetterTarget> out;
  fs::path file = dir_ / "letters.json";
  if (!fs::exists(file)) return out;
  json j = ReadJson(file);
  try {
    for (auto& [key, value] : j.items()) {
      if (key.size() != 1 || key[0] < 'A' || key[0] > 'Z') throw std::invalid_argument("bad letter \"" + key + "\"");
      out[key[0]] = LetterTargetFromJson(value);
    }
  } catch (const std::exception& e) {
    throw MachineError(file.string() + ": damaged (" + e.what() + ")");
  }
  return out;
}

void Machine::SaveLetters(const std::map<char, LetterTarget>& letters) const {
  json j = json::object();
  for (const auto& [letter, target] : letters) j[std::string(1, letter)] = LetterTargetToJson(target);
  WriteJson(dir_ / "letters.json", j);
}

namespace {

uint32_t DiskDriveType(const DiskInfo& d) {
  // Removable media (sticks, card readers) report DRIVE_REMOVABLE; USB hard
  // disks report themselves fixed.
  return d.removableMedia ? 2u : 3u;
}

}  // namespace

std::optional<ResolvedDrive> Machine::ResolvePartition(int diskNumber, int partitionNumber) const {
  auto disk = Disk(diskNumber);
  if (!disk) return std::nullopt;
  ResolvedDrive r;
  r.disk = diskNumber;
  r.partitionNumber = partitionNumber;
  r.driveType = DiskDriveType(*disk);
  if (!disk->present) return r;
  PartitionTable table;
  try {
    table = ReadPartitionTable(DiskImage(diskNumber), disk->sectorSize);
  } catch (const std::exception&) {
    return r;
  }
  for (const auto& e : table.entries) {
    if (e.deviceNumber != partitionNumber || e.deviceNumber == 0) continue;
    r.partitionOffset = e.offset;
    r.partitionLength = e.length;
    r.volume = VolumeAt(diskNumber, e.offset);
    if (r.volume) {
      r.hostRoot = VolumeRoot(*r.volume);
      r.ready = true;
    }
    return r;
  }
  return r;
}

std::optional<ResolvedDrive> Machine::ResolveDrive(char letter) const {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  auto letters = Letters();
  auto it = letters.find(letter);
  if (it == letters.end()) return std::nullopt;
  const LetterTarget& t = it->second;
  ResolvedDrive r;
  switch (t.kind) {
    case LetterTarget::Kind::Volume: {
      auto v = VolumeById(t.volumeId);
      if (v) {
        auto disk = Disk(v->disk);
        r.disk = v->disk;
        r.driveType = disk ? DiskDriveType(*disk) : 3;
        if (disk && disk->present) {
          // The volume must still be a partition of its disk.
          PartitionTable table;
          try {
            table = ReadPartitionTable(DiskImage(v->disk), disk->sectorSize);
          } catch (const std::exception&) {
          }
          for (const auto& e : table.entries) {
            if (e.offset == v->offset && !e.extendedContainer && e.length > 0) {
              r.partitionNumber = e.deviceNumber;
              r.partitionOffset = e.offset;
              r.partitionLength = e.length;
              r.volume = v;
              r.hostRoot = VolumeRoot(*v);
              r.ready = true;
              break;
            }
          }
        }
      } else {
        r.driveType = 3;
      }
      break;
    }
    case LetterTarget::Kind::Device: {
      auto p = ResolvePartition(t.disk, t.partition);
      if (p) r = *p;
      else r.driveType = 3;
      break;
    }
    case LetterTarget::Kind::Host:
      r.driveType = 4;
      r.hostRoot = t.hostPath;
      r.ready = fs::is_directory(r.hostRoot);
      break;
    case LetterTarget::Kind::CdRom:
      r.driveType = 5;
      if (!t.isoPath.empty()) {
        // An attached image is unpacked into a folder beside the letter
        // table by the tool that attaches it.
        r.hostRoot = dir_ / "cdrom" / std::string(1, letter);
        r.ready = fs::is_directory(r.hostRoot);
      }
      break;
  }
  if (t.driveType) r.driveType = t.driveType;
  r.letter = letter;
  return r;
}

// -------------------------------------------------------------------- paths

namespace {

// Finds `name` in `dir` case-insensitively; exact match first.
fs::path MatchComponent(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::path exact = dir / name;
  if (fs::exists(fs::symlink_status(exact, ec))) return exact;
  if (fs::is_directory(dir, ec)) {
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (wp::EqualsNoCase(entry.path().filename().string(), name)) return entry.path();
    }
  }
  return exact;
}

}  // namespace

std::optional<fs::path> Machine::MapPath(std::string_view windowsPath) const {
  std::string path = wp::Normalize(windowsPath);
  fs::path base;
  std::string rest;
  auto startsWith = [&](std::string_view prefix) { return wp::EqualsNoCase(path.substr(0, prefix.size()), prefix); };
  if (startsWith("\\\\?\\Volume{")) {
    size_t close = path.find('}');
    if (close == std::string::npos) {
      platform::SetLastError(platform::kErrorInvalidName);
      return std::nullopt;
    }
    auto v = VolumeByGuid(path.substr(10, close - 10 + 1));
    if (!v) {
      platform::SetLastError(platform::kErrorPathNotFound);
      return std::nullopt;
    }
    base = VolumeRoot(*v);
    rest = path.substr(close + 1);
  } else {
    if (startsWith("\\\\?\\")) path = path.substr(4);
    char letter = wp::DriveLetter(path);
    if (!letter || (path.size() > 2 && !wp::IsSeparator(path[2]))) {
      platform::SetLastError(path.rfind("\\\\", 0) == 0 ? 53u /* bad network path */ : platform::kErrorInvalidName);
      return std::nullopt;
    }
    auto drive = ResolveDrive(letter);
    if (!drive) {
      platform::SetLastError(platform::kErrorPathNotFound);
      return std::nullopt;
    }
    if (!drive->ready) {
      platform::SetLastError(drive->volume || drive->disk < 0 ? platform::kErrorNotReady
                                                              : platform::kErrorUnrecognizedVolume);
      if (drive->disk >= 0 && drive->partitionLength == 0) platform::SetLastError(platform::kErrorNotReady);
      return std::nullopt;
    }
    base = drive->hostRoot;
    rest = path.substr(2);
  }
  fs::path host = base;
  for (const auto& component : wp::Components(rest)) host = MatchComponent(host, component);
  return host;
}

std::string Machine::WindowsPathOf(const fs::path& hostPath) const {
  fs::path target = fs::absolute(hostPath).lexically_normal();
  auto under = [&](const fs::path& root, std::string& relative) {
    auto rel = target.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return false;
    relative = rel == "." ? std::string() : rel.string();
    std::replace(relative.begin(), relative.end(), '/', '\\');
    return true;
  };
  std::string best;
  size_t bestRootLength = 0;
  for (const auto& [letter, t] : Letters()) {
    auto drive = ResolveDrive(letter);
    if (!drive || !drive->ready) continue;
    fs::path root = fs::absolute(drive->hostRoot).lexically_normal();
    std::string relative;
    if (under(root, relative) && (best.empty() || root.string().size() > bestRootLength)) {
      best = std::string(1, letter) + ":\\" + relative;
      bestRootLength = root.string().size();
    }
  }
  return best;
}

// ----------------------------------------------------------- device arrival

void Machine::PostDeviceEvent(const std::string& kind, int disk) const {
  WriteLock lock(*this);
  std::ofstream out(EventsFile(), std::ios::app);
  out << kind << ' ' << disk << '\n';
  if (!out) throw MachineError(EventsFile().string() + ": cannot be written");
}

}  // namespace vlm::sim
