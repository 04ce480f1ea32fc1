/*
 * Drives the archive reader library to list, test and extract 7z archives, and runs the program's
 * fixed unpacking jobs on top of that. Each archive operation checks the file's signature, then
 * OpenReader verifies the library and, on first use, loads it and resolves its functions into a
 * Reader kept for later calls. An archive is opened with its password and wrapped in OpenArchive
 * so that every return path closes it. The fixed jobs verify their component archive, take the
 * password from the build settings and leave failures in LastError; PersonalisationCurrent
 * compares the listing with the per-user copies.
 */
#include "tools/seven_zip_class.h"

#include <algorithm>

#include "core/sys_ini.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/winpath.h"
#include "tools/custom_diy_class.h"
#include "tools/file_helpers.h"
#include "tools/seven_zip_api.h"

namespace vlm::tools {

namespace wp = platform::winpath;

namespace {

constexpr uint8_t kSevenZipSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

// Times are compared as local DOS date-times, which count seconds in steps of two, so two times in
// the same two-second step match; a failed conversion counts as different.
bool SameDosTime(platform::FileTime a, platform::FileTime b) {
  auto& files = platform::Current().files;
  platform::FileTime la = 0, lb = 0;
  if (!files.FileTimeToLocalFileTime(a, la) || !files.FileTimeToLocalFileTime(b, lb)) return false;
  platform::DosDateTime da, db;
  if (!platform::FileTimeToDosDateTime(la, da) || !platform::FileTimeToDosDateTime(lb, db)) return false;
  return da.Packed() == db.Packed();
}

}  // namespace

bool IsSevenZipArchive(std::string_view file) {
  // Write sharing lets a file that another process holds open for writing still be read.
  auto h = platform::Current().files.CreateFile(file, platform::kGenericRead,
                                                platform::kFileShareRead | platform::kFileShareWrite,
                                                platform::Disposition::OpenExisting);
  if (!h) return false;
  uint8_t head[6] = {};
  uint32_t done = 0;
  // A file shorter than the six-byte signature, or a failed read, is no archive.
  if (!h->Read(head, sizeof head, done) || done != sizeof head) return false;
  return std::equal(std::begin(head), std::end(head), std::begin(kSevenZipSignature));
}

// The loaded archive reader and its functions.
class TSevenZipClass::Reader {
 public:
  // Owns the loaded library; the function pointers below point into it and are usable only while
  // it is loaded.
  std::unique_ptr<platform::ILibrary> library;
  SzOpenArchiveFn open = nullptr;
  SzGetEntryCountFn count = nullptr;
  SzGetEntryFn entry = nullptr;
  SzExtractFn extract = nullptr;
  SzTestArchiveFn test = nullptr;
  SzCloseArchiveFn close = nullptr;
  SzGetLastErrorFn lastError = nullptr;

  // Falls back to a fixed text when the reader gives a null or empty message.
  std::string Message() const {
    const char* m = lastError();
    return m && *m ? std::string(m) : std::string("the archive reader failed");
  }
};

namespace {

// An open archive, closed when it goes out of scope.
class OpenArchive {
 public:
  OpenArchive(const SzCloseArchiveFn close, SzArchive* archive) : close_(close), archive_(archive) {}
  // A null archive is never passed to close.
  ~OpenArchive() {
    if (archive_) close_(archive_);
  }
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;
  SzArchive* get() const { return archive_; }

 private:
  SzCloseArchiveFn close_;
  SzArchive* archive_;
};

template <typename Fn>
bool Resolve(platform::ILibrary& library, const char* name, Fn& fn) {
  // The exported address is cast to the expected pointer type; a missing export leaves the pointer
  // null.
  fn = reinterpret_cast<Fn>(library.GetProcAddress(name));
  return fn != nullptr;
}

}  // namespace

TSevenZipClass::TSevenZipClass(core::TAppConfig& config) : config_(config) {}
// Defined here, where Reader is a complete type, because the unique_ptr member needs Reader's full
// type to delete it.
TSevenZipClass::~TSevenZipClass() = default;

std::string TSevenZipClass::ArchivePassword() const {
  return Trim(core::IniRead(config_.ProgramDir() + "velmorin.settings", "Build", "ArchivePassword", core::TVariant(""),
                            core::TValueKind::String)
                  .AsString());
}

std::string TSevenZipClass::ResourcePassword() const {
  return Trim(core::IniRead(config_.ProgramDir() + "velmorin.settings", "Build", "ResPassword", core::TVariant(""),
                            core::TValueKind::String)
                  .AsString());
}

bool TSevenZipClass::OpenReader(std::string& error) {
  // The reader's file is checked before every use: a library replaced
  // behind the program's back is never loaded.
  const std::string file = config_.BinDir + std::string(kArchiveReader);
  // A failed check also drops an already loaded reader, so the next call that passes loads the
  // library afresh.
  if (!config_.VerifyFile(file)) {
    reader_.reset();
    error = kFileVerifyError;
    return false;
  }
  if (reader_) return true;
  auto r = std::make_unique<Reader>();
  r->library = platform::Current().system.LoadLibrary(file);
  if (!r->library) {
    error = "Cannot load " + file + " (error " + std::to_string(platform::LastError()) + ")";
    return false;
  }
  // All seven functions must resolve; on any miss the half-filled Reader and its library are
  // dropped and reader_ stays empty, so a later call tries again.
  if (!Resolve(*r->library, SZ_OPEN_ARCHIVE, r->open) || !Resolve(*r->library, SZ_GET_ENTRY_COUNT, r->count) ||
      !Resolve(*r->library, SZ_GET_ENTRY, r->entry) || !Resolve(*r->library, SZ_EXTRACT, r->extract) ||
      !Resolve(*r->library, SZ_TEST_ARCHIVE, r->test) || !Resolve(*r->library, SZ_CLOSE_ARCHIVE, r->close) ||
      !Resolve(*r->library, SZ_GET_LAST_ERROR, r->lastError)) {
    error = file + " lacks the archive functions";
    return false;
  }
  reader_ = std::move(r);
  return true;
}

bool TSevenZipClass::ListArchive(std::string_view archive, std::string_view password,
                                 std::vector<TArchiveEntry>& entries, std::string& error) {
  // Cleared first; a failing entry leaves the entries read before it in the list.
  entries.clear();
  // A file without the signature fails with `error` untouched.
  if (!IsSevenZipArchive(archive)) return false;
  if (!OpenReader(error)) return false;
  SzArchive* handle = nullptr;
  if (reader_->open(std::string(archive).c_str(), std::string(password).c_str(), &handle) != SZ_OK) {
    error = reader_->Message();
    return false;
  }
  OpenArchive open(reader_->close, handle);
  uint32_t n = reader_->count(handle);
  for (uint32_t i = 0; i < n; ++i) {
    SzEntryInfo info{};
    if (reader_->entry(handle, i, &info) != SZ_OK) {
      error = reader_->Message();
      return false;
    }
    // A null path from the reader becomes an empty string.
    entries.push_back({info.path ? info.path : "", info.size, info.modified, info.attributes, info.isFolder != 0});
  }
  return true;
}

bool TSevenZipClass::TestArchive(std::string_view archive, std::string_view password, std::string& error) {
  if (!IsSevenZipArchive(archive)) return false;
  if (!OpenReader(error)) return false;
  SzArchive* handle = nullptr;
  if (reader_->open(std::string(archive).c_str(), std::string(password).c_str(), &handle) != SZ_OK) {
    error = reader_->Message();
    return false;
  }
  OpenArchive open(reader_->close, handle);
  if (reader_->test(handle) != SZ_OK) {
    error = reader_->Message();
    return false;
  }
  return true;
}

bool TSevenZipClass::ExtractArchive(std::string_view archive, std::string_view targetFolder,
                                    const std::vector<std::string>& entries, std::string& error,
                                    std::string_view password) {
  if (!IsSevenZipArchive(archive)) return false;
  if (!OpenReader(error)) return false;
  SzArchive* handle = nullptr;
  if (reader_->open(std::string(archive).c_str(), std::string(password).c_str(), &handle) != SZ_OK) {
    error = reader_->Message();
    return false;
  }
  OpenArchive open(reader_->close, handle);

  // An empty `selected` passed with count 0 asks the reader for every entry.
  std::vector<uint32_t> selected;
  if (!entries.empty()) {
    uint32_t n = reader_->count(handle);
    std::vector<std::string> paths(n);
    for (uint32_t i = 0; i < n; ++i) {
      SzEntryInfo info{};
      if (reader_->entry(handle, i, &info) != SZ_OK) {
        error = reader_->Message();
        return false;
      }
      paths[i] = info.path ? info.path : "";
    }
    // Each name takes the first entry of that path; names the archive
    // lacks are skipped.
    for (const auto& name : entries) {
      auto it = std::find_if(paths.begin(), paths.end(), [&](const std::string& p) { return wp::EqualsNoCase(p, name); });
      if (it == paths.end()) continue;
      uint32_t index = static_cast<uint32_t>(it - paths.begin());
      // The same entry is selected once even when several names match it: names "A", "a" and
      // "missing" over paths "a" and "b" select only index 0.
      if (std::find(selected.begin(), selected.end(), index) == selected.end()) selected.push_back(index);
    }
    // Returns before extracting, because an empty selection passed on would mean every entry;
    // nothing is written and the call succeeds.
    if (selected.empty()) return true;
  }
  // The trailing separator is dropped and a relative folder is resolved against the current
  // directory before the reader sees it.
  std::string target = wp::ExcludeTrailingSeparator(targetFolder);
  if (!wp::IsAbsolute(target)) target = platform::Current().files.GetFullPathName(target);
  if (reader_->extract(handle, target.c_str(), selected.data(), static_cast<uint32_t>(selected.size())) != SZ_OK) {
    error = reader_->Message();
    return false;
  }
  return true;
}

bool TSevenZipClass::ExtractArchive(std::string_view archive, std::string_view targetFolder, std::string& error,
                                    std::string_view password) {
  return ExtractArchive(archive, targetFolder, {}, error, password);
}

bool TSevenZipClass::CheckComponent(std::string_view archive) {
  if (config_.VerifyFile(archive)) return true;
  // A failed verification leaves the generic verify text in LastError.
  LastError = kFileVerifyError;
  return false;
}

bool TSevenZipClass::ExtractUD() {
  // Cleared so that LastError after a false result holds only this job's message; a file without
  // the signature fails with it empty.
  LastError.clear();
  std::string archive = config_.FileDir + std::string(kUDArchive);
  return CheckComponent(archive) && ExtractArchive(archive, config_.TempDir, LastError, ArchivePassword());
}

bool TSevenZipClass::ExtractBoot() {
  LastError.clear();
  std::string archive = config_.FileDir + std::string(kBootArchive);
  return CheckComponent(archive) && ExtractArchive(archive, config_.TempDir, LastError, ArchivePassword());
}

bool TSevenZipClass::ExtractOther() {
  LastError.clear();
  std::string archive = config_.FileDir + std::string(kOtherArchive);
  return CheckComponent(archive) && ExtractArchive(archive, config_.OtherDir, LastError, ArchivePassword());
}

bool TSevenZipClass::ExtractPersonalisationFiles(std::string_view targetFolder) {
  LastError.clear();
  std::string archive = config_.FileDir + std::string(kUDArchive);
  if (!CheckComponent(archive)) return false;
  std::vector<std::string> names;
  // Names are collected without repeats: the table lists MENU.LST twice, so its seven pairs give
  // six entry names.
  for (const auto& pair : kPersonalisationPairs) {
    std::string entry(pair.Entry);
    if (std::find(names.begin(), names.end(), entry) == names.end()) names.push_back(entry);
  }
  return ExtractArchive(archive, targetFolder, names, LastError, ArchivePassword());
}

bool TSevenZipClass::ExtractSelectedImages() {
  LastError.clear();
  std::string archive = config_.FileDir + std::string(kUDArchive);
  if (!CheckComponent(archive)) return false;
  // The item list comes from TCustomDiyClass, whose resources are closed both on the failure path
  // and after the names are gathered.
  TCustomDiyClass diy(config_, *this);
  if (!diy.OpenResources()) {
    LastError = diy.LastError;
    diy.CloseResources();
    return false;
  }
  std::vector<std::string> names;
  int count = diy.ItemCount();
  // Indexes stop at 255 because GetName takes an 8-bit index, so at most 256 items are looked at.
  for (int i = 0; i < count && i <= 255; ++i) {
    std::string item = diy.GetName(static_cast<uint8_t>(i));
    if (!diy.GetSelected(item)) continue;
    for (const auto& picture : diy.GetImgs(item)) names.push_back("IVLM\\IVLM\\IMGS\\" + picture);
  }
  diy.CloseResources();
  // With no chosen pictures nothing is extracted; an empty list would otherwise unpack the whole
  // archive.
  if (names.empty()) return true;
  return ExtractArchive(archive, config_.TempDir, names, LastError, ArchivePassword());
}

bool TSevenZipClass::PersonalisationCurrent() {
  LastError.clear();
  std::string archive = config_.FileDir + std::string(kUDArchive);
  // A failed digest check and a missing signature both give the verify error.
  if (!config_.VerifyFile(archive) || !IsSevenZipArchive(archive)) {
    LastError = kFileVerifyError;
    return false;
  }
  std::vector<TArchiveEntry> entries;
  // When the reader fails, what was found until then stands (nothing, so
  // the copies are left alone rather than wiped for an unreadable archive).
  if (!ListArchive(archive, ArchivePassword(), entries, LastError)) return true;
  auto& files = platform::Current().files;
  // Each pair is checked against every archive entry with its path; a pair whose entry the archive
  // lacks is not checked, and the first copy that fails ends the check with false.
  for (const auto& pair : kPersonalisationPairs) {
    const std::string copy = config_.AppDataDir + std::string(pair.UserName);
    for (const auto& e : entries) {
      if (!wp::EqualsNoCase(e.Path, pair.Entry)) continue;
      if (pair.ExistenceOnly) {
        if (!FileExists(copy)) return false;
        continue;
      }
      platform::FindEntry info;
      if (!files.GetFileInformation(copy, info) || (info.attributes & platform::kFileAttributeDirectory)) return false;
      // A copy counts as current only when its size equals the entry's and its write time falls in
      // the same local DOS two-second step; a 1024-byte copy of a 1025-byte entry is stale.
      if (info.size != e.Size || !SameDosTime(info.lastWriteTime, e.Modified)) return false;
    }
  }
  return true;
}

core::TArchiveExtractor TSevenZipClass::Extractor() {
  // The lambda holds `this`, so the returned routine may be called only while this object lives;
  // the reader's message is dropped and only the result is passed back.
  return [this](std::string_view archive, const std::vector<std::string>& entries, std::string_view targetFolder,
                std::string_view password) {
    std::string error;
    return ExtractArchive(archive, targetFolder, entries, error, password);
  };
}

}  // namespace vlm::tools
