// 7za.dll: the archive reader the program loads from its tool folder. It
// maps the machine's Windows paths to the host and lets the 7-Zip program
// 7zz do the work; the password reaches 7zz on its standard input only.
// Extraction goes through a private staging folder inside the target, so a
// wrong password or damaged data leaves the target as it was, and entries
// that would leave the target are refused before anything is unpacked.
#include <unistd.h>

#include <exception>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "7za/seven_zip_runner.h"
#include "platform/sim/machine.h"
#include "platform/winpath.h"
#include "tools/seven_zip_api.h"

#define SZ_EXPORT extern "C" __attribute__((visibility("default")))

struct SzArchive {
  std::string windowsPath;
  std::filesystem::path hostPath;
  std::string password;
  std::vector<vlm::sevenzip::Entry> entries;
  std::vector<std::string> names;  // entry paths with '\'
};

namespace {

namespace fs = std::filesystem;
namespace sz = vlm::sevenzip;
namespace wp = vlm::platform::winpath;

thread_local std::string tLastError;

int32_t Fail(int32_t code, std::string message) {
  tLastError = std::move(message);
  return code;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// 7zz's message with the archive's Windows path in place of the host path,
// and the archive named when 7zz's words do not name it.
std::string ReaderMessage(const sz::RunResult& run, const SzArchive& a, const fs::path& staging = {},
                          const std::string& target = {}) {
  std::string message = sz::FailureMessage(run);
  if (!staging.empty()) ReplaceAll(message, staging.string(), target);
  ReplaceAll(message, a.hostPath.string(), a.windowsPath);
  if (run.started && message.find(a.windowsPath) == std::string::npos) message = a.windowsPath + ": " + message;
  return message;
}

std::string WindowsName(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// The machine of the process that loaded the library, opened afresh for
// each call so that a process moving to another machine is followed.
std::unique_ptr<vlm::sim::Machine> OpenMachine() { return vlm::sim::Machine::Open(vlm::sim::Machine::DefaultDir()); }

bool MapAbsolute(const vlm::sim::Machine& machine, const std::string& windowsPath, fs::path& host) {
  if (!wp::IsAbsolute(windowsPath)) return false;
  auto mapped = machine.MapPath(windowsPath);
  if (!mapped) return false;
  host = *mapped;
  return true;
}

std::string RandomSuffix() {
  std::random_device rd;
  return std::to_string(::getpid()) + "-" + std::to_string(rd());
}

// A host file holding the names to extract, readable by this user only.
class ListFile {
 public:
  explicit ListFile(const std::vector<std::string>& names) {
    std::string tmpl = (fs::temp_directory_path() / "7za-list-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return;
    ::close(fd);
    path_ = tmpl;
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (const auto& n : names) out << n << '\n';
    if (!out.flush()) path_.clear();
  }
  ~ListFile() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

int32_t ExtractEntries(SzArchive& a, const std::string& target, const uint32_t* indexes, uint32_t count) {
  // Every entry is checked before anything is unpacked: an archive that
  // carries a path leading elsewhere is not trusted with any of its files.
  for (const auto& e : a.entries) {
    std::string why = sz::UnsafeReason(e);
    if (!why.empty())
      return Fail(SZ_ERROR_UNSAFE, "Refused to extract " + a.windowsPath + ": the entry \"" + e.path +
                                       "\" is unsafe (" + why + "); nothing was extracted");
  }
  std::vector<uint32_t> selected;
  if (count == 0) {
    for (uint32_t i = 0; i < a.entries.size(); ++i) selected.push_back(i);
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      if (indexes[i] >= a.entries.size()) return Fail(SZ_ERROR_PARAM, "entry index out of range");
      selected.push_back(indexes[i]);
    }
  }

  auto machine = OpenMachine();
  fs::path targetHost;
  if (!MapAbsolute(*machine, target, targetHost)) return Fail(SZ_ERROR_PARAM, "Cannot reach the folder " + target);
  std::error_code ec;
  // The first folder of the target that does not exist yet: removed again
  // when the extraction fails, so a failure leaves nothing behind.
  fs::path createdTop;
  for (fs::path p = targetHost; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    createdTop = p;
    if (p == p.parent_path()) break;
  }
  fs::create_directories(targetHost, ec);
  if (!fs::is_directory(targetHost, ec)) return Fail(SZ_ERROR_WRITE, "Cannot create the folder " + target);
  fs::path staging = targetHost / (".7za-" + RandomSuffix());
  if (!fs::create_directory(staging, ec)) {
    if (!createdTop.empty()) fs::remove_all(createdTop, ec);
    return Fail(SZ_ERROR_WRITE, "Cannot write into the folder " + target);
  }
  fs::permissions(staging, fs::perms::owner_all, ec);
  auto cleanUp = [&](bool failed) {
    std::error_code e2;
    fs::remove_all(staging, e2);
    if (failed && !createdTop.empty()) fs::remove_all(createdTop, e2);
  };

  std::vector<std::string> args = {"x", "-y", "-spd", "-bso0", "-bsp0", "-scsUTF-8", "-o" + staging.string(), a.hostPath.string()};
  std::unique_ptr<ListFile> list;
  if (count != 0) {
    std::vector<std::string> names;
    for (uint32_t i : selected) names.push_back(a.entries[i].path);
    list = std::make_unique<ListFile>(names);
    if (list->Path().empty()) {
      cleanUp(true);
      return Fail(SZ_ERROR_WRITE, "Cannot write the list of entries to extract");
    }
    args.push_back("@" + list->Path().string());
  }
  sz::RunResult run = sz::Run7zz(args, a.password + "\n");
  if (!run.started || run.exitCode != 0) {
    std::string message = ReaderMessage(run, a, staging, wp::ExcludeTrailingSeparator(target));
    cleanUp(true);
    return Fail(run.started ? SZ_ERROR_DATA : SZ_ERROR_READER, message);
  }

  // Move what was unpacked into place, matching existing folders the way
  // the machine's file system does (without regard to case).
  std::set<std::string> moved;
  const std::string base = wp::IncludeTrailingSeparator(target);
  for (uint32_t i : selected) {
    const auto& e = a.entries[i];
    const std::string& name = a.names[i];
    fs::path dest;
    if (!MapAbsolute(*machine, base + name, dest)) {
      cleanUp(false);
      return Fail(SZ_ERROR_WRITE, "Cannot reach " + base + name);
    }
    if (e.folder) {
      fs::create_directories(dest, ec);
      if (!fs::is_directory(dest, ec)) {
        cleanUp(false);
        return Fail(SZ_ERROR_WRITE, "Cannot create the folder " + base + name);
      }
      continue;
    }
    if (!moved.insert(wp::ToUpperAscii(name)).second) continue;
    fs::path src = staging / e.path;
    if (!fs::is_regular_file(fs::symlink_status(src, ec))) {
      cleanUp(false);
      return Fail(SZ_ERROR_DATA, "7-Zip did not unpack \"" + name + "\" from " + a.windowsPath);
    }
    fs::create_directories(dest.parent_path(), ec);
    if (fs::is_directory(dest, ec)) {
      cleanUp(false);
      return Fail(SZ_ERROR_WRITE, "Cannot write " + base + name + ": a folder of that name exists");
    }
    fs::rename(src, dest, ec);
    if (ec) {
      cleanUp(false);
      return Fail(SZ_ERROR_WRITE, "Cannot write " + base + name + ": " + ec.message());
    }
  }
  cleanUp(false);
  tLastError.clear();
  return SZ_OK;
}

}  // namespace

SZ_EXPORT int32_t SzOpenArchive(const char* archive, const char* password, SzArchive** result) {
  if (archive == nullptr || result == nullptr) return Fail(SZ_ERROR_PARAM, "no archive given");
  *result = nullptr;
  try {
    auto a = std::make_unique<SzArchive>();
    a->windowsPath = archive;
    a->password = password ? password : "";
    if (a->password.find_first_of("\r\n") != std::string::npos)
      return Fail(SZ_ERROR_PARAM, "a password cannot hold a line break");
    auto machine = OpenMachine();
    std::error_code ec;
    if (!MapAbsolute(*machine, a->windowsPath, a->hostPath) || !fs::is_regular_file(a->hostPath, ec))
      return Fail(SZ_ERROR_OPEN, "Cannot open the archive " + a->windowsPath + ": it does not exist");
    sz::RunResult run = sz::Run7zz({"l", "-slt", a->hostPath.string()}, a->password + "\n");
    if (!run.started || run.exitCode != 0) {
      return Fail(run.started ? SZ_ERROR_OPEN : SZ_ERROR_READER, ReaderMessage(run, *a));
    }
    a->entries = sz::ParseTechnicalListing(run.out);
    for (const auto& e : a->entries) a->names.push_back(WindowsName(e.path));
    *result = a.release();
    tLastError.clear();
    return SZ_OK;
  } catch (const std::exception& e) {
    return Fail(SZ_ERROR_READER, e.what());
  }
}

SZ_EXPORT uint32_t SzGetEntryCount(SzArchive* archive) {
  return archive ? static_cast<uint32_t>(archive->entries.size()) : 0;
}

SZ_EXPORT int32_t SzGetEntry(SzArchive* archive, uint32_t index, SzEntryInfo* info) {
  if (archive == nullptr || info == nullptr || index >= archive->entries.size())
    return Fail(SZ_ERROR_PARAM, "entry index out of range");
  const auto& e = archive->entries[index];
  info->path = archive->names[index].c_str();
  info->size = e.size;
  info->modified = e.modified;
  info->attributes = e.attributes;
  info->isFolder = e.folder ? 1 : 0;
  return SZ_OK;
}

SZ_EXPORT int32_t SzExtract(SzArchive* archive, const char* targetFolder, const uint32_t* indexes, uint32_t count) {
  if (archive == nullptr || targetFolder == nullptr || (count != 0 && indexes == nullptr))
    return Fail(SZ_ERROR_PARAM, "bad arguments");
  try {
    return ExtractEntries(*archive, targetFolder, indexes, count);
  } catch (const std::exception& e) {
    return Fail(SZ_ERROR_READER, e.what());
  }
}

SZ_EXPORT int32_t SzTestArchive(SzArchive* archive) {
  if (archive == nullptr) return Fail(SZ_ERROR_PARAM, "no archive given");
  try {
    sz::RunResult run = sz::Run7zz({"t", "-bso0", "-bsp0", archive->hostPath.string()}, archive->password + "\n");
    if (!run.started || run.exitCode != 0) {
      return Fail(run.started ? SZ_ERROR_DATA : SZ_ERROR_READER, ReaderMessage(run, *archive));
    }
    tLastError.clear();
    return SZ_OK;
  } catch (const std::exception& e) {
    return Fail(SZ_ERROR_READER, e.what());
  }
}

SZ_EXPORT void SzCloseArchive(SzArchive* archive) { delete archive; }

SZ_EXPORT const char* SzGetLastError(void) { return tLastError.c_str(); }
