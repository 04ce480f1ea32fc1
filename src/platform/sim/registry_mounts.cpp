/*
 * Maps the registry roots onto hive files through registry.json, falling back to a table built
 * from the machine's description while that file is absent. Fields that WriteMountTable leaves out
 * are exactly those ReadMountTable fills back with defaults, so a table survives a round trip. The
 * default table mounts SOFTWARE, SYSTEM and .DEFAULT from the config folder, the user's NTUSER.DAT
 * under a SID derived from the computer name, and a BCD store that has no file.
 */
#include "platform/sim/registry_mounts.h"

#include <nlohmann/json.hpp>

#include "platform/winpath.h"

namespace vlm::sim {

namespace wp = platform::winpath;
using json = nlohmann::json;

fs::path MountTableFile(const Machine& machine) { return machine.Dir() / "registry.json"; }

std::string DefaultUserSid(const MachineInfo& info) {
  // FNV-1a over the computer name gives the three machine sub-authorities.
  uint32_t parts[3];
  uint32_t h = 2166136261u;
  // The hash state carries over between the three rounds, which hash the upper-cased name followed
  // by '0', '1' and '2', so the parts differ and each depends on those before; "pc" and "PC" give
  // the same SID.
  for (int i = 0; i < 3; ++i) {
    for (char c : wp::ToUpperAscii(info.computerName) + static_cast<char>('0' + i)) {
      h ^= static_cast<uint8_t>(c);
      h *= 16777619u;
    }
    parts[i] = h;
  }
  return "S-1-5-21-" + std::to_string(parts[0]) + "-" + std::to_string(parts[1]) + "-" + std::to_string(parts[2]) +
         "-1001";
}

std::string ProfileFolder(const MachineInfo& info) {
  const std::string base = info.windows.major >= 6 ? "\\Users\\" : "\\Documents and Settings\\";
  return info.systemDrive + base + info.userName;
}

std::string ConfigFolder(const MachineInfo& info) { return wp::Join(info.windowsFolder, "System32\\config"); }

MountTable DefaultMountTable(const MachineInfo& info) {
  using platform::RegRoot;
  MountTable t;
  t.userSid = DefaultUserSid(info);
  const std::string config = ConfigFolder(info);
  // Returns a pointer to the entry just added so the caller can set a flag at once; it stays valid
  // only until the next push_back.
  auto add = [&](RegRoot root, std::string name, std::string file) {
    HiveMount m;
    m.root = root;
    m.name = std::move(name);
    m.file = std::move(file);
    t.mounts.push_back(std::move(m));
    return &t.mounts.back();
  };
  add(RegRoot::LocalMachine, "SOFTWARE", wp::Join(config, "SOFTWARE"));
  add(RegRoot::LocalMachine, "SYSTEM", wp::Join(config, "SYSTEM"));
  add(RegRoot::Users, ".DEFAULT", wp::Join(config, "DEFAULT"));
  add(RegRoot::Users, t.userSid, wp::Join(ProfileFolder(info), "NTUSER.DAT"))->currentUser = true;
  add(RegRoot::LocalMachine, "BCD00000000", "")->systemStore = true;
  return t;
}

std::optional<fs::path> FindSystemStoreFile(const Machine& machine) {
  const MachineInfo info = machine.Info();
  // A UEFI machine is searched only on volume GUID paths; a BIOS machine tries its system drive
  // first, then each volume that has a GUID, and the first candidate mapping to an existing
  // regular host file wins.
  const bool uefi = info.firmware == "uefi";
  const std::string rel = uefi ? "\\EFI\\Microsoft\\Boot\\BCD" : "\\Boot\\BCD";
  std::vector<std::string> candidates;
  if (!uefi) candidates.push_back(info.systemDrive + rel);
  for (const auto& v : machine.Volumes())
    if (!v.guid.empty()) candidates.push_back("\\\\?\\Volume" + v.guid + rel);
  for (const auto& c : candidates) {
    auto host = machine.MapPath(c);
    std::error_code ec;
    if (host && fs::is_regular_file(*host, ec)) return host;
  }
  return std::nullopt;
}

namespace {

std::string RootName(platform::RegRoot root) { return root == platform::RegRoot::Users ? "HKU" : "HKLM"; }

}  // namespace

MountTable ReadMountTable(const Machine& machine) {
  const fs::path file = MountTableFile(machine);
  // A missing file yields the default table without writing it; ReadJson sits outside the try, so
  // its own errors are not rewrapped.
  if (!fs::exists(file)) return DefaultMountTable(machine.Info());
  json j = machine.ReadJson(file);
  try {
    MountTable t;
    t.userSid = j.at("userSid").get<std::string>();
    for (const auto& e : j.at("mounts")) {
      HiveMount m;
      const auto root = e.at("root").get<std::string>();
      if (root == "HKLM")
        m.root = platform::RegRoot::LocalMachine;
      else if (root == "HKU")
        m.root = platform::RegRoot::Users;
      else
        throw std::runtime_error("unknown root \"" + root + "\"");
      m.name = e.at("name").get<std::string>();
      if (m.name.empty() || m.name.find('\\') != std::string::npos)
        throw std::runtime_error("bad key name \"" + m.name + "\"");
      m.file = e.value("file", std::string());
      // Absent flags take their defaults, with system true; only the system store may lack a file.
      m.system = e.value("system", true);
      m.currentUser = e.value("currentUser", false);
      m.systemStore = e.value("systemStore", false);
      if (m.file.empty() && !m.systemStore) throw std::runtime_error("no file for \"" + m.name + "\"");
      t.mounts.push_back(std::move(m));
    }
    return t;
  } catch (const std::exception& e) {
    throw MachineError(file.string() + ": damaged (" + e.what() + ")");
  }
}

void WriteMountTable(const Machine& machine, const MountTable& table) {
  json mounts = json::array();
  for (const auto& m : table.mounts) {
    // system is always written; file, currentUser and systemStore only when they differ from the
    // defaults reading applies.
    json e = {{"root", RootName(m.root)}, {"name", m.name}, {"system", m.system}};
    if (!m.file.empty()) e["file"] = m.file;
    if (m.currentUser) e["currentUser"] = true;
    if (m.systemStore) e["systemStore"] = true;
    mounts.push_back(std::move(e));
  }
  machine.WriteJson(MountTableFile(machine), json{{"userSid", table.userSid}, {"mounts", std::move(mounts)}});
}

}  // namespace vlm::sim
