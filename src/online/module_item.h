// TModuleItem: one downloadable item of the update manifest (the program
// itself, a single file, or an archive whose members are extracted).
// Shared by the update check, which fills it, and the download engine
// adapter, which downloads it as a task of kind 0.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vlm::online {

enum : uint8_t { kItemProgram = 0, kItemFile = 1, kItemArchive = 2 };

struct TModuleItem {
  uint8_t ItemType = kItemFile;
  std::string Ver;
  bool NeedUpdate = false;
  std::string Time;  // release date text (program entry)
  std::string Url;   // absolute download address
  std::string History;
  bool SilentUpdate = false;
  std::string Hash;      // expected FileDigest of the download (32 hex digits)
  std::string FilePath;  // target of a single file
  std::vector<std::string> Files;  // archive members to extract
  std::string Name;      // display name; a single file's path below the program folder
  std::string Dir;       // target folder of an archive
  double FileTime = 0;   // days since 1899-12-30, local time; 0 = keep
  uint8_t Tags = 0;      // bit n = tag n
};

}  // namespace vlm::online
