// The simulated PC's file system service (internal to platform/sim).
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/sim/machine.h"

namespace vlm::sim {

class SimFileSystem final : public platform::IFileSystem {
 public:
  explicit SimFileSystem(const Machine& machine);

  std::string GetCurrentDirectory() override;
  bool SetCurrentDirectory(std::string_view path) override;
  std::string GetFullPathName(std::string_view path) override;

  platform::HandlePtr CreateFile(std::string_view path, uint32_t access, uint32_t share,
                                 platform::Disposition disposition) override;
  uint32_t GetFileAttributes(std::string_view path) override;
  bool SetFileAttributes(std::string_view path, uint32_t attributes) override;
  bool GetFileInformation(std::string_view path, platform::FindEntry& info) override;
  bool GetFileSize(std::string_view path, uint64_t& size) override;
  bool GetFileTime(std::string_view path, platform::FileTime& creation, platform::FileTime& lastWrite) override;
  bool SetFileTime(std::string_view path, platform::FileTime lastWrite) override;
  bool FileTimeToLocalFileTime(platform::FileTime utc, platform::FileTime& local) override;
  std::vector<platform::FindEntry> FindFiles(std::string_view pattern) override;

  bool CreateDirectory(std::string_view path) override;
  bool RemoveDirectory(std::string_view path) override;
  bool DeleteFile(std::string_view path) override;
  bool CopyFile(std::string_view source, std::string_view target, bool failIfExists) override;
  bool MoveFileEx(std::string_view source, std::string_view target, uint32_t flags) override;

  int ShellCopy(std::string_view from, std::string_view to) override;
  int ShellMove(std::string_view from, std::string_view to) override;
  int ShellDelete(std::string_view path) override;
  int ShellRename(std::string_view from, std::string_view to) override;

  std::string GetTempFileName(std::string_view folder, std::string_view prefix, uint32_t unique) override;
  std::string GetTempPath() override;
  std::string GetWindowsDirectory() override;
  std::string GetSystemDirectory() override;
  std::string GetSystemWow64Directory() override;
  std::string GetSpecialFolder(int csidl) override;
  std::string GetKnownFolderPath(std::string_view folderId) override;

  // A path taken apart: its full Windows form and where it lives on the host.
  struct Resolved {
    std::string windows;
    std::filesystem::path host;
  };
  // Nullopt with the last error set for an invalid name or a drive that is
  // missing or not ready. With `wildcardName` the last component may hold
  // '*' and '?'.
  std::optional<Resolved> Resolve(std::string_view path, bool wildcardName = false);

 private:
  // The shell's work on one source item; 0 or the shell's code.
  struct ShellItem {
    std::string windows;
    std::filesystem::path host;
    bool directory = false;
  };
  int ShellSources(std::string_view from, std::vector<ShellItem>& items, bool& multiple);
  int ShellTransfer(std::string_view from, std::string_view to, bool move);

  const Machine& machine_;
};

// Special folders of a machine (files_folders.cpp); empty with the last
// error set when unknown.
std::string SpecialFolderPath(const MachineInfo& info, int csidl);
std::string KnownFolderPath(const MachineInfo& info, std::string_view folderId);

}  // namespace vlm::sim
