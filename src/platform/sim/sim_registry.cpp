// The simulated registry: every key lives in a real regf hive file of the
// machine, found through the mount table. Nothing is cached between calls,
// so every process of the machine sees the others' changes at once.
#include <algorithm>
#include <cstdio>

#include "platform/errors.h"
#include "platform/sim/machine.h"
#include "platform/sim/process_bits.h"
#include "platform/sim/registry_hive.h"
#include "platform/sim/registry_mounts.h"
#include "platform/sim/sim_services.h"
#include "platform/winpath.h"

namespace vlm::sim {

namespace {

namespace wp = platform::winpath;
using platform::RegKeyInfo;
using platform::RegNamedValue;
using platform::RegRoot;
using platform::RegValue;
using platform::RegView;

// Message returned by LastErrorText. It is kept per thread, like the code set through
// platform::SetLastError, so a failure on one thread does not replace another thread's text.
thread_local std::string tErrorText;

// Sets the error code and its text, then yields false so callers can write `return Fail(...)`. An
// empty text falls back to the platform's standard message for the code.
bool Fail(uint32_t code, std::string text = {}) {
  platform::SetLastError(code);
  tErrorText = text.empty() ? platform::ErrorMessage(code) : std::move(text);
  return false;
}

// Clears the text together with the code, so a successful call leaves no message from an earlier
// failure behind.
void Succeed() {
  platform::SetLastError(platform::kErrorSuccess);
  tErrorText.clear();
}

// Splits on backslashes and drops empty pieces, so leading, trailing or doubled separators vanish:
// "\\SOFTWARE\\\\Foo\\" gives {"SOFTWARE", "Foo"}. An empty key gives an empty vector, which
// Resolve reads as the top of a root.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) out.emplace_back(key.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Where a key path leads: the top of HKLM / HKU (which holds only the
// mounted hives), or a path inside one hive file.
struct Target {
  // When set, the key named no hive, and only root is filled in.
  bool top = false;
  RegRoot root = RegRoot::LocalMachine;
  // The mount the first path component chose; DeleteKey, MapControlSet and EnumSubKeys check it to
  // find the SYSTEM hive.
  HiveMount mount;
  fs::path file;
  // Components below the hive's root key; empty means the hive's root key itself.
  std::vector<std::string> path;
  bool viewRoot = false;  // the 32-bit view's SOFTWARE itself (WOW6432Node)
};

// Each call is turned into a Target by Resolve, and then the hive file is opened anew. Reads go
// through OpenRead and changes go through Edit. Failures are reported through Fail or NotFound,
// and successes through Succeed.
class SimRegistry : public platform::IRegistry {
 public:
  // Keeps only a reference, so the machine must outlive the registry.
  explicit SimRegistry(const Machine& machine) : machine_(machine) {}

  // A key exists when QueryKey succeeds on it, so the view mapping and the CurrentControlSet link
  // apply here too.
  bool KeyExists(RegRoot root, std::string_view key, RegView view) override {
    return QueryKey(root, key, view).has_value();
  }

  // Counts subkeys and values and keeps the longest names and the largest value data. At the top
  // of a root, the subkeys are the mounts whose files exist, and there are no values.
  std::optional<RegKeyInfo> QueryKey(RegRoot root, std::string_view key, RegView view) override {
    Target t;
    if (!Resolve(root, key, view, false, t)) return std::nullopt;
    RegKeyInfo info;
    if (t.top) {
      for (const auto& name : TopNames(t.root)) {
        ++info.subKeys;
        info.maxSubKeyLength = std::max<uint32_t>(info.maxSubKeyLength, static_cast<uint32_t>(name.size()));
      }
      Succeed();
      return info;
    }
    // OpenRead may rewrite t.path (CurrentControlSet in SYSTEM), so Find must come after it.
    auto hive = OpenRead(t);
    if (!hive) return std::nullopt;
    hive_node_h node = hive->Find(t.path);
    // The comma operator sets the error through NotFound and then returns nullopt.
    if (!node) return NotFound(), std::nullopt;
    for (hive_node_h c : hive->Children(node)) {
      ++info.subKeys;
      info.maxSubKeyLength = std::max<uint32_t>(info.maxSubKeyLength, static_cast<uint32_t>(hive->Name(c).size()));
    }
    for (const auto& v : hive->Values(node)) {
      ++info.values;
      info.maxValueNameLength = std::max<uint32_t>(info.maxValueNameLength, static_cast<uint32_t>(v.name.size()));
      info.maxValueBytes = std::max<uint32_t>(info.maxValueBytes, static_cast<uint32_t>(v.value.bytes.size()));
    }
    Succeed();
    return info;
  }

  // The top of a root, or a key that exists already, succeeds without a write. Only a missing key
  // goes through Edit.
  bool CreateKey(RegRoot root, std::string_view key, RegView view) override {
    Target t;
    if (!Resolve(root, key, view, true, t)) return false;
    if (t.top) return Succeed(), true;
    {
      // The read-only hive lives only in this block, so it is released before Edit opens the same
      // file for writing.
      auto hive = OpenRead(t);
      if (!hive) return false;
      if (hive->Find(t.path)) return Succeed(), true;
    }
    // FindOrCreate adds each missing component of t.path. A failure reports invalid parameter and
    // names the key in the message.
    return Edit(t, [&](HiveFile& hive) {
      if (!hive.FindOrCreate(t.path)) return Fail(platform::kErrorInvalidParameter, BadKeyText(t));
      return true;
    });
  }

  std::optional<RegValue> ReadValue(RegRoot root, std::string_view key, std::string_view name,
                                    RegView view) override {
    Target t;
    if (!Resolve(root, key, view, false, t)) return std::nullopt;
    // The top of a root holds no values.
    if (t.top) return NotFound(), std::nullopt;
    auto hive = OpenRead(t);
    if (!hive) return std::nullopt;
    hive_node_h node = hive->Find(t.path);
    if (!node) return NotFound(), std::nullopt;
    auto value = hive->Value(node, name);
    if (!value) return NotFound(), std::nullopt;
    Succeed();
    return value;
  }

  // Creates the key when it is missing, then sets the value. The top of a root only lists mounts,
  // so writing there is access denied.
  bool WriteValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value,
                  RegView view) override {
    Target t;
    if (!Resolve(root, key, view, true, t)) return false;
    if (t.top) return Fail(platform::kErrorAccessDenied);
    return Edit(t, [&](HiveFile& hive) {
      hive_node_h node = hive.FindOrCreate(t.path);
      if (!node) return Fail(platform::kErrorInvalidParameter, BadKeyText(t));
      if (!hive.SetValue(node, name, value))
        return Fail(platform::kErrorInvalidParameter,
                    "the value \"" + std::string(name) + "\" cannot be set in " + t.file.string());
      return true;
    });
  }

  // A missing key and a missing value both report not found.
  bool DeleteValue(RegRoot root, std::string_view key, std::string_view name, RegView view) override {
    Target t;
    if (!Resolve(root, key, view, true, t)) return false;
    if (t.top) return NotFound();
    return Edit(t, [&](HiveFile& hive) {
      hive_node_h node = hive.Find(t.path);
      if (!node || !hive.DeleteValue(node, name)) return NotFound();
      return true;
    });
  }

  bool DeleteKey(RegRoot root, std::string_view key, RegView view) override {
    Target t;
    if (!Resolve(root, key, view, true, t)) return false;
    // Refuses the top of a root, a hive's own root key (empty path) and the 32-bit view's
    // WOW6432Node itself.
    if (t.top || t.path.empty() || t.viewRoot) return Fail(platform::kErrorAccessDenied);
    return Edit(t, [&](HiveFile& hive) {
      hive_node_h node = hive.Find(t.path);
      if (!node) return NotFound();
      if (!hive.DeleteKey(node))
        return Fail(platform::kErrorRegistryIoFailed, "a key cannot be deleted in " + t.file.string());
      return true;
    });
  }

  std::optional<std::vector<std::string>> EnumSubKeys(RegRoot root, std::string_view key, RegView view) override {
    Target t;
    if (!Resolve(root, key, view, false, t)) return std::nullopt;
    // The subkeys of a root's top are the names of its mounts.
    if (t.top) {
      Succeed();
      return TopNames(t.root);
    }
    auto hive = OpenRead(t);
    if (!hive) return std::nullopt;
    hive_node_h node = hive->Find(t.path);
    if (!node) return NotFound(), std::nullopt;
    std::vector<std::string> names;
    for (hive_node_h c : hive->Children(node)) names.push_back(hive->Name(c));
    // The system shows its link to the current control set beside the sets.
    if (IsSystemHive(t.mount) && t.path.empty() && CurrentControlSet(*hive) &&
        std::none_of(names.begin(), names.end(),
                     [](const std::string& n) { return wp::EqualsNoCase(n, "CurrentControlSet"); }))
      names.push_back("CurrentControlSet");
    Succeed();
    return names;
  }

  std::optional<std::vector<RegNamedValue>> EnumValues(RegRoot root, std::string_view key, RegView view) override {
    Target t;
    if (!Resolve(root, key, view, false, t)) return std::nullopt;
    // The top of a root has no values, but asking for them succeeds.
    if (t.top) {
      Succeed();
      return std::vector<RegNamedValue>{};
    }
    auto hive = OpenRead(t);
    if (!hive) return std::nullopt;
    hive_node_h node = hive->Find(t.path);
    if (!node) return NotFound(), std::nullopt;
    Succeed();
    return hive->Values(node);
  }

  // Adds a mount directly under HKLM or HKU. The name must be free, and the file must exist, be no
  // folder, not be mounted already and parse as a hive. The write lock is held from reading the
  // mount table to writing it back.
  bool LoadHive(RegRoot root, std::string_view subKey, std::string_view hiveFile) override {
    if (root != RegRoot::LocalMachine && root != RegRoot::Users) return Fail(platform::kErrorInvalidParameter);
    auto parts = SplitKey(subKey);
    // "A\\B" has two parts and is refused; "\\A\\" counts as one part.
    if (parts.size() != 1) return Fail(platform::kErrorInvalidParameter);
    Machine::WriteLock lock(machine_);
    MountTable table = ReadMountTable(machine_);
    for (const auto& m : table.mounts) {
      if (m.root != root || !wp::EqualsNoCase(m.name, parts[0])) continue;
      // A system-store mount whose file is missing does not hold its name, so another hive may be
      // loaded under that name.
      if (m.systemStore && !SystemStoreFile()) continue;
      return Fail(platform::kErrorAccessDenied, "the key " + parts[0] + " exists already");
    }
    auto host = machine_.MapPath(hiveFile);
    // The failure code MapPath left is passed on.
    if (!host) return Fail(platform::LastError());
    std::error_code ec;
    if (!fs::exists(*host, ec)) return Fail(platform::kErrorFileNotFound);
    if (fs::is_directory(*host, ec)) return Fail(platform::kErrorAccessDenied);
    for (const auto& m : table.mounts) {
      // fs::equivalent compares host files, so the same file reached through another path is
      // caught. Mounts without a host file are skipped.
      auto other = HostFile(m);
      if (other && fs::equivalent(*other, *host, ec))
        return Fail(platform::kErrorSharingViolation, std::string(hiveFile) + " is loaded already as " + m.name);
    }
    std::string error;
    // The file is opened read-only just to check that it parses. The parser's text becomes the
    // error message.
    if (!HiveFile::Open(*host, false, error)) return Fail(platform::kErrorBadDb, error);
    HiveMount mount;
    mount.root = root;
    mount.name = parts[0];
    // The mount stores the normalized Windows path, and HostFile maps it to a host path each time
    // it is used.
    mount.file = wp::Normalize(hiveFile);
    mount.system = false;
    table.mounts.push_back(std::move(mount));
    WriteMountTable(machine_, table);
    Succeed();
    return true;
  }

  // Only the mount-table entry is removed; this code leaves the hive file itself alone.
  bool UnloadHive(RegRoot root, std::string_view subKey) override {
    if (root != RegRoot::LocalMachine && root != RegRoot::Users) return Fail(platform::kErrorInvalidParameter);
    auto parts = SplitKey(subKey);
    if (parts.size() != 1) return Fail(platform::kErrorInvalidParameter);
    Machine::WriteLock lock(machine_);
    MountTable table = ReadMountTable(machine_);
    auto it = std::find_if(table.mounts.begin(), table.mounts.end(), [&](const HiveMount& m) {
      return m.root == root && wp::EqualsNoCase(m.name, parts[0]);
    });
    if (it == table.mounts.end()) return NotFound();
    // Mounts marked as system are never removed.
    if (it->system) return Fail(platform::kErrorAccessDenied, "the key " + it->name + " holds a system hive");
    table.mounts.erase(it);
    WriteMountTable(machine_, table);
    Succeed();
    return true;
  }

  std::string LastErrorText() const override { return tErrorText; }

 private:
  static bool NotFound() { return Fail(platform::kErrorFileNotFound); }

  // Joins the path with backslashes: {"Foo", "Bar"} gives "Foo\\Bar".
  static std::string BadKeyText(const Target& t) {
    std::string path;
    for (const auto& p : t.path) path += (path.empty() ? "" : "\\") + p;
    return "the key \"" + path + "\" cannot be created in " + t.file.string();
  }

  static bool IsSystemHive(const HiveMount& m) {
    return m.root == RegRoot::LocalMachine && wp::EqualsNoCase(m.name, "SYSTEM");
  }

  // The name of the control set SYSTEM\Select\Current points at.
  static std::optional<std::string> CurrentControlSet(const HiveFile& hive) {
    hive_node_h select = hive.Find({"Select"});
    if (!select) return std::nullopt;
    auto current = hive.Value(select, "Current");
    // A missing or non-DWORD Current value means there is no link.
    auto n = current ? current->AsDword() : std::nullopt;
    if (!n) return std::nullopt;
    char name[32];
    // Current = 1 gives "ControlSet001". %03u pads to three digits, and the 32-byte buffer holds
    // any 32-bit number.
    std::snprintf(name, sizeof name, "ControlSet%03u", *n);
    return std::string(name);
  }

  std::optional<fs::path> SystemStoreFile() const { return FindSystemStoreFile(machine_); }

  // The host file of a mount while it is there.
  std::optional<fs::path> HostFile(const HiveMount& m) const {
    // System-store mounts are located through FindSystemStoreFile instead of their file field.
    if (m.systemStore) return SystemStoreFile();
    auto host = machine_.MapPath(m.file);
    std::error_code ec;
    // A file that is missing or not a regular file makes the mount absent: TopNames hides it and
    // Resolve reports not found.
    if (!host || !fs::is_regular_file(*host, ec)) return std::nullopt;
    return host;
  }

  std::vector<std::string> TopNames(RegRoot root) const {
    std::vector<std::string> names;
    for (const auto& m : ReadMountTable(machine_).mounts)
      if (m.root == root && HostFile(m)) names.push_back(m.name);
    return names;
  }

  // Key64 never maps. Default maps only for a 32-bit process. Either way, only a 64-bit machine
  // has a separate 32-bit view.
  bool Is32BitView(RegView view) const {
    if (view == RegView::Key64) return false;
    if (view == RegView::Default && !ProcessIs32Bit()) return false;
    return machine_.Info().is64Bit;
  }

  // HKCR becomes HKLM\\SOFTWARE\\Classes. HKCU becomes the mount marked currentUser, with its name
  // put in front. SOFTWARE seen through the 32-bit view gets WOW6432Node inserted. Then the first
  // component picks the mount.
  bool Resolve(RegRoot root, std::string_view key, RegView view, bool forWrite, Target& t) const {
    auto comps = SplitKey(key);
    MountTable table = ReadMountTable(machine_);
    RegRoot real = root;
    const HiveMount* mount = nullptr;
    if (root == RegRoot::ClassesRoot) {
      real = RegRoot::LocalMachine;
      comps.insert(comps.begin(), {"SOFTWARE", "Classes"});
    } else if (root == RegRoot::CurrentUser) {
      // When several mounts are marked currentUser, the last one wins.
      for (const auto& m : table.mounts)
        if (m.currentUser) mount = &m;
      if (!mount) return NotFound();
      comps.insert(comps.begin(), mount->name);
      real = mount->root;
    } else if (root == RegRoot::LocalMachine && comps.size() >= 1 && wp::EqualsNoCase(comps[0], "SOFTWARE") &&
               Is32BitView(view)) {
      // A 32-bit view of SOFTWARE is its WOW6432Node, except the shared Classes.
      if (comps.size() == 1) {
        // "SOFTWARE" becomes "SOFTWARE\\WOW6432Node". The flag lets DeleteKey refuse to remove it.
        comps.push_back("WOW6432Node");
        t.viewRoot = true;
      }
      else if (!wp::EqualsNoCase(comps[1], "Classes") && !wp::EqualsNoCase(comps[1], "WOW6432Node"))
        comps.insert(comps.begin() + 1, "WOW6432Node");
    }
    t.root = real;
    if (comps.empty()) {
      t.top = true;
      return true;
    }
    if (!mount) {
      for (const auto& m : table.mounts)
        if (m.root == real && wp::EqualsNoCase(m.name, comps[0])) mount = &m;
    }
    // An unknown hive name means access denied for writes and not found for reads.
    if (!mount) return forWrite ? Fail(platform::kErrorAccessDenied) : NotFound();
    auto file = HostFile(*mount);
    if (!file) return NotFound();
    t.mount = *mount;
    t.file = *file;
    // The hive's name is dropped; the rest is relative to its root key.
    t.path.assign(comps.begin() + 1, comps.end());
    return true;
  }

  // SYSTEM\CurrentControlSet is the control set Select\Current names.
  static bool MapControlSet(const HiveFile& hive, Target& t) {
    // With Select\\Current = 2, "CurrentControlSet\\Services\\X" becomes
    // "ControlSet002\\Services\\X". Any other target passes through unchanged.
    if (!IsSystemHive(t.mount) || t.path.empty() || !wp::EqualsNoCase(t.path[0], "CurrentControlSet")) return true;
    auto set = CurrentControlSet(hive);
    if (!set) return NotFound();
    t.path[0] = *set;
    return true;
  }

  // Takes t by reference because MapControlSet rewrites its path. A file that does not parse is
  // reported as a corrupt registry.
  std::unique_ptr<HiveFile> OpenRead(Target& t) const {
    std::string error;
    auto hive = HiveFile::Open(t.file, false, error);
    if (!hive) return Fail(platform::kErrorRegistryCorrupt, error), nullptr;
    if (!MapControlSet(*hive, t)) return nullptr;
    return hive;
  }

  // Opens the hive for writing under the machine's lock, applies `change`
  // and commits it; nothing is written when the change fails.
  template <typename Change>
  bool Edit(Target& t, Change change) const {
    // The lock is held across open, change and commit, so another Edit on this machine cannot slip
    // in between reading the file and committing it.
    Machine::WriteLock lock(machine_);
    std::string error;
    auto hive = HiveFile::Open(t.file, true, error);
    if (!hive) return Fail(platform::kErrorRegistryCorrupt, error);
    // The control-set link is mapped again on the copy opened for writing.
    if (!MapControlSet(*hive, t)) return false;
    if (!change(*hive)) return false;
    if (!hive->Commit(error)) return Fail(platform::kErrorRegistryIoFailed, error);
    Succeed();
    return true;
  }

  const Machine& machine_;
};

}  // namespace

std::unique_ptr<platform::IRegistry> CreateRegistry(const Machine& machine) {
  return std::make_unique<SimRegistry>(machine);
}

}  // namespace vlm::sim
