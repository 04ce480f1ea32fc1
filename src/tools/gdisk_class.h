// TGDiskClass: GDisk32.exe, the partitioning tool of the partition-first
// preparation. It numbers disks from 1 and partitions from 1, so every
// physical drive number and partition index is passed on plus one.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vlm::core {
class TAppConfig;
}

namespace vlm::tools {

class TGDiskClass {
 public:
  explicit TGDiskClass(const core::TAppConfig& config);

  std::string ToolPath;
  std::string LastError;

  bool InitDisk(int disk);
  bool CreateEfiPartition(int disk, int sizeMB);
  // sizeMB 0: the rest of the disk; fileSystem 2: NTFS, else FAT32.
  bool CreatePartition(int disk, int sizeMB, int fileSystem);
  bool DeletePartition(int disk, int index);
  bool DeleteAllPartitions(int disk);

  // --- command lines and output rules (pure) --------------------------------
  static std::string InitCommand(std::string_view tool, int disk);
  static std::string CreateEfiCommand(std::string_view tool, int disk, int sizeMB);
  static std::string CreateCommand(std::string_view tool, int disk, int sizeMB, int fileSystem);
  static std::string DeleteCommand(std::string_view tool, int disk, int index);
  static std::string DeleteAllCommand(std::string_view tool, int disk);
  // `failure` alone, or with ": " and the output's last line.
  static std::string FailureText(std::string_view failure, std::string_view output);

 private:
  bool VerifyTool();
  // Runs captured in the temporary folder; true when the output has the marker.
  bool RunMarked(const std::string& commandLine, std::string_view marker, std::string_view failure);

  const core::TAppConfig& config_;
};

}  // namespace vlm::tools
