/*
 * Wraps a hivex handle so that keys are reached by case-insensitive component paths and values
 * come back as owned byte copies. Each string and list hivex hands back is copied into standard
 * containers and its C buffer freed at once. Changes stay in the opened hive until Commit writes
 * it to a temporary file beside the original and renames that over it. Node handles are numbers
 * tied to the HiveFile that returned them, and 0 means none in Child, Find and FindOrCreate.
 */
#include "platform/sim/registry_hive.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/winpath.h"

namespace vlm::sim {

// Splits on every backslash and keeps only non-empty pieces: "\A\\B\" gives {"A", "B"}, and an
// empty key gives an empty list, which Find and FindOrCreate take as the root.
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

namespace {

// Takes ownership of a malloc'd hivex string and frees it after the copy; null gives an empty
// string.
std::string TakeString(char* s) {
  if (!s) return {};
  std::string out(s);
  std::free(s);
  return out;
}

std::string ErrnoText(int err) { return err ? std::strerror(err) : "unknown error"; }

}  // namespace

std::unique_ptr<HiveFile> HiveFile::Open(const std::filesystem::path& file, bool writable, std::string& error) {
  // Cleared first so that a stale errno is not reported when hivex fails without setting one; that
  // case then reads "unknown error".
  errno = 0;
  hive_h* h = hivex_open(file.c_str(), writable ? HIVEX_OPEN_WRITE : 0);
  if (!h) {
    int err = errno;
    error = "the hive file " + file.string() + " cannot be opened: " + ErrnoText(err);
    return nullptr;
  }
  // The constructor is private, so Open is the only way to get a HiveFile and every instance holds
  // an open handle.
  return std::unique_ptr<HiveFile>(new HiveFile(h, file));
}

HiveFile::~HiveFile() { hivex_close(h_); }

hive_node_h HiveFile::Root() const { return hivex_root(h_); }

std::string HiveFile::Name(hive_node_h node) const { return TakeString(hivex_node_name(h_, node)); }

std::vector<hive_node_h> HiveFile::Children(hive_node_h node) const {
  std::vector<hive_node_h> out;
  hive_node_h* list = hivex_node_children(h_, node);
  if (!list) return out;
  for (hive_node_h* p = list; *p; ++p) out.push_back(*p);
  std::free(list);
  return out;
}

hive_node_h HiveFile::Child(hive_node_h node, std::string_view name) const {
  // A linear scan that reads every child's name; the first case-insensitive match wins.
  for (hive_node_h c : Children(node))
    if (platform::winpath::EqualsNoCase(Name(c), name)) return c;
  return 0;
}

hive_node_h HiveFile::Find(const std::vector<std::string>& path) const {
  hive_node_h node = Root();
  for (const auto& part : path) {
    if (!node) break;
    node = Child(node, part);
  }
  return node;
}

hive_node_h HiveFile::FindOrCreate(const std::vector<std::string>& path) {
  hive_node_h node = Root();
  for (const auto& part : path) {
    if (!node) break;
    hive_node_h next = Child(node, part);
    // A failed add yields 0, which ends the walk at the next component and makes the whole call
    // return 0.
    if (!next) next = hivex_node_add_child(h_, node, part.c_str());
    node = next;
  }
  return node;
}

std::vector<platform::RegNamedValue> HiveFile::Values(hive_node_h node) const {
  std::vector<platform::RegNamedValue> out;
  hive_value_h* list = hivex_node_values(h_, node);
  if (!list) return out;
  for (hive_value_h* p = list; *p; ++p) {
    platform::RegNamedValue v;
    v.name = TakeString(hivex_value_key(h_, *p));
    hive_type t = hive_t_REG_NONE;
    size_t len = 0;
    char* data = hivex_value_value(h_, *p, &t, &len);
    // A value whose data hivex cannot read is left out of the result instead of failing the whole
    // list.
    if (!data) continue;
    v.value.type = static_cast<uint32_t>(t);
    v.value.bytes.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + len);
    std::free(data);
    out.push_back(std::move(v));
  }
  std::free(list);
  return out;
}

std::optional<platform::RegValue> HiveFile::Value(hive_node_h node, std::string_view name) const {
  for (auto& v : Values(node))
    if (platform::winpath::EqualsNoCase(v.name, name)) return std::move(v.value);
  return std::nullopt;
}

bool HiveFile::SetValue(hive_node_h node, std::string_view name, const platform::RegValue& value) {
  // Keep the spelling of an existing value's name, as the system does.
  std::string key(name);
  for (const auto& v : Values(node))
    if (platform::winpath::EqualsNoCase(v.name, name)) key = v.name;
  // hive_set_value takes a char pointer, so the bytes are copied into a char buffer that lives
  // until the call returns.
  std::vector<char> data(value.bytes.begin(), value.bytes.end());
  hive_set_value sv{};
  sv.key = key.data();
  sv.t = static_cast<hive_type>(value.type);
  sv.len = data.size();
  sv.value = data.data();
  return hivex_node_set_value(h_, node, &sv, 0) == 0;
}

// Removes only the first case-insensitive match by rewriting the node's whole value set without
// it; `keep` owns the names and bytes the `set` entries point into, so it must outlive the hivex
// call.
bool HiveFile::DeleteValue(hive_node_h node, std::string_view name) {
  auto values = Values(node);
  std::vector<platform::RegNamedValue> keep;
  bool found = false;
  for (auto& v : values) {
    if (!found && platform::winpath::EqualsNoCase(v.name, name))
      found = true;
    else
      keep.push_back(std::move(v));
  }
  if (!found) return false;
  std::vector<hive_set_value> set(keep.size());
  for (size_t i = 0; i < keep.size(); ++i) {
    set[i].key = keep[i].name.data();
    set[i].t = static_cast<hive_type>(keep[i].value.type);
    set[i].len = keep[i].value.bytes.size();
    set[i].value = reinterpret_cast<char*>(keep[i].value.bytes.data());
  }
  return hivex_node_set_values(h_, node, set.size(), set.data(), 0) == 0;
}

bool HiveFile::DeleteKey(hive_node_h node) {
  if (node == Root()) return false;
  return hivex_node_delete_child(h_, node) == 0;
}

// The temporary name adds the process id and a random number so that concurrent committers do not
// write the same file; sitting in the same folder, it replaces the hive with one rename. On either
// failure the temporary file is removed.
bool HiveFile::Commit(std::string& error) {
  std::random_device rd;
  std::filesystem::path tmp = file_;
  tmp += ".commit" + std::to_string(getpid()) + "-" + std::to_string(rd());
  errno = 0;
  if (hivex_commit(h_, tmp.c_str(), 0) != 0) {
    int err = errno;
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    error = "the hive file " + file_.string() + " cannot be written: " + ErrnoText(err);
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file_, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    error = "the hive file " + file_.string() + " cannot be replaced: " + ec.message();
    return false;
  }
  return true;
}

}  // namespace vlm::sim
