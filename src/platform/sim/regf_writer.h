// Our own writer of empty registry hive files (regf): hivex edits hives but
// cannot create one. The result is a base block, one 4 KiB bin holding the
// root key cell, a security cell that every new key inherits, and one free
// cell for the rest of the bin.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace vlm::sim {

// The bytes of an empty hive whose root key is `rootName`. `fileName` is the
// name recorded in the base block (only its last 31 characters are kept).
std::vector<uint8_t> EmptyHiveBytes(std::string_view rootName, std::string_view fileName = {});

// Writes an empty hive to `file` (replacing it atomically). Throws
// std::runtime_error naming the file when it cannot be written.
void WriteEmptyHive(const std::filesystem::path& file, std::string_view rootName);

}  // namespace vlm::sim
