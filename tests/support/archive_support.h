// Encrypted 7z archives for the tests, made with the 7-Zip program 7zz. The
// password reaches 7zz through a file only this user can read, fed to its
// standard input.
#pragma once
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace vlm::test {

namespace fs = std::filesystem;

struct ArchiveFile {
  std::string path;  // relative, '/' between parts
  std::string content;
  // Modification time in seconds since 1970 (UTC); 0 leaves the time of writing.
  int64_t unixTime = 0;
};

inline void SetUnixTime(const fs::path& file, int64_t unixTime) {
  using namespace std::chrono;
  auto sys = system_clock::time_point(seconds(unixTime));
  fs::last_write_time(file, file_clock::from_sys(sys));
}

// Runs 7zz in `workDir` with the switches and names; the password (when
// not empty) is typed on standard input. Returns 7zz's result.
inline ToolResult Run7zzWithPassword(const fs::path& workDir, const std::vector<std::string>& args,
                                     const std::string& password) {
  fs::path pwFile = workDir.parent_path() / (workDir.filename().string() + ".pw");
  {
    std::ofstream(pwFile, std::ios::binary | std::ios::trunc) << password << "\n";
  }
  ::chmod(pwFile.c_str(), 0600);
  std::string cmd = "cd " + ShellQuote(workDir.string()) + " && 7zz";
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " < " + ShellQuote(pwFile.string()) + " 2>&1";
  ToolResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::error_code ec;
  fs::remove(pwFile, ec);
  return r;
}

// Packs the files into a new archive (encrypted headers unless told not to).
inline ToolResult PackArchive(const fs::path& archive, const std::vector<ArchiveFile>& files,
                              const std::string& password, bool encryptHeaders = true) {
  fs::path stage = archive.parent_path() / (archive.filename().string() + ".stage");
  fs::remove_all(stage);
  fs::create_directories(stage);
  for (const auto& f : files) {
    fs::path p = stage / f.path;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << f.content;
    if (f.unixTime != 0) SetUnixTime(p, f.unixTime);
  }
  std::error_code ec;
  fs::remove(archive, ec);
  std::vector<std::string> args = {"a", "-t7z"};
  if (!password.empty()) args.push_back("-p");
  if (encryptHeaders && !password.empty()) args.push_back("-mhe=on");
  args.push_back(fs::absolute(archive).string());
  for (const auto& f : files) args.push_back(f.path);
  ToolResult r = Run7zzWithPassword(stage, args, password);
  fs::remove_all(stage, ec);
  return r;
}

inline std::string ReadHostFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteHostFile(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// Every file below a host folder, relative, '/' between parts, sorted.
inline std::vector<std::string> FilesBelow(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vlm::test
