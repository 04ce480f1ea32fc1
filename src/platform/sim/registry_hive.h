// One regf hive file opened with hivex, with key look-up by case-insensitive
// path and typed values. Writers open it writable, change it and Commit(),
// which replaces the file atomically so that readers (which open it
// read-only without a lock) always see a whole hive.
#pragma once
#include <hivex.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace vlm::sim {

// "A\B\C" -> {"A", "B", "C"}; empty components are dropped.
std::vector<std::string> SplitKey(std::string_view key);

class HiveFile {
 public:
  // nullptr when hivex cannot open the file; `error` then says why, naming
  // the file.
  static std::unique_ptr<HiveFile> Open(const std::filesystem::path& file, bool writable, std::string& error);
  ~HiveFile();
  HiveFile(const HiveFile&) = delete;
  HiveFile& operator=(const HiveFile&) = delete;

  hive_node_h Root() const;
  // The direct child named `name` (case-insensitive), 0 when there is none.
  hive_node_h Child(hive_node_h node, std::string_view name) const;
  // Walks `path` from the root; 0 when a component is missing.
  hive_node_h Find(const std::vector<std::string>& path) const;
  // Walks `path`, creating missing keys (writable hives only); 0 on failure.
  hive_node_h FindOrCreate(const std::vector<std::string>& path);

  std::string Name(hive_node_h node) const;
  std::vector<hive_node_h> Children(hive_node_h node) const;
  std::vector<platform::RegNamedValue> Values(hive_node_h node) const;
  std::optional<platform::RegValue> Value(hive_node_h node, std::string_view name) const;

  bool SetValue(hive_node_h node, std::string_view name, const platform::RegValue& value);
  // False when the value is not there.
  bool DeleteValue(hive_node_h node, std::string_view name);
  // Deletes the key and everything under it (not the root).
  bool DeleteKey(hive_node_h node);

  // Writes the changed hive back to its file (through a temporary file in
  // the same folder and a rename); `error` names the file on failure.
  bool Commit(std::string& error);

  const std::filesystem::path& File() const { return file_; }

 private:
  HiveFile(hive_h* h, std::filesystem::path file) : h_(h), file_(std::move(file)) {}
  hive_h* h_;
  std::filesystem::path file_;
};

}  // namespace vlm::sim
