// Data a program file carries with it: its raw-data resources (the
// embedded component archives) and the built-in part of the component
// digest list. The build generates a source that registers both for the
// program it links into; a program without them simply has none.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::core {

struct ResourceData {
  const char* name;
  const unsigned char* begin;
  const unsigned char* end;
};

struct BuiltInDigest {
  const char* relativePath;  // "Data\Bin\7za.dll"
  const char* digest;        // 32 upper-case hex digits
};

// Called once from a static initialiser of the generated sources.
void RegisterProgramResources(std::span<const ResourceData> resources);
void RegisterBuiltInDigests(std::span<const BuiltInDigest> digests);

// The resource of that name (case-insensitive), as FindResource would find it.
std::optional<std::span<const unsigned char>> FindProgramResource(std::string_view name);
std::vector<BuiltInDigest> BuiltInDigests();

// Writes the program's raw-data resource `name` to `file` through the
// platform's file service. An existing file is deleted first; when that
// fails nothing is written. True when the file exists afterwards.
bool ExtractResource(std::string_view name, std::string_view file);

}  // namespace vlm::core
