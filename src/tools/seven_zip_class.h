// TSevenZipClass: the one place that opens the program's 7z archives. A
// general extraction routine for every archive the program unpacks (tool
// and update packages), the fixed jobs for the component archives UD.7z,
// Boot.7z and Other.7z, and the check whether the per-user personalisation
// copies still match UD.7z. The archive reader is the tool folder's
// "7za.dll", verified against the component digest list before it is
// loaded; entries that would land outside the target folder are refused.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"
#include "platform/wintime.h"

namespace vlm::tools {

inline constexpr std::string_view kFileVerifyError = "File verify error";
inline constexpr std::string_view kUDArchive = "UD.7z";
inline constexpr std::string_view kBootArchive = "Boot.7z";
inline constexpr std::string_view kOtherArchive = "Other.7z";
inline constexpr std::string_view kResArchive = "Res.7z";
inline constexpr std::string_view kArchiveReader = "7za.dll";

// One entry of an archive listing (path with '\' separators).
struct TArchiveEntry {
  std::string Path;
  uint64_t Size = 0;
  platform::FileTime Modified = 0;  // UTC, 0 when the archive holds none
  uint32_t Attributes = 0;
  bool IsFolder = false;
};

// The personalisation files: an entry of UD.7z and the name of its copy in
// the per-user data folder. `ExistenceOnly` copies are the user's to edit:
// they count as current whenever they exist.
struct TPersonalisationPair {
  std::string_view Entry;
  std::string_view UserName;
  bool ExistenceOnly;
};
inline constexpr std::array<TPersonalisationPair, 7> kPersonalisationPairs = {{
    {"MYSET", "MYSET", true},
    {"Res.7z", "Res.7z", false},
    {"IVLM\\IVLM\\Desk.jpg", "Desk.tmp", false},
    {"Back.jpg", "Back.tmp", false},
    {"IVLM\\IVLM\\GRUB\\MENU.LST", "gfba", false},
    {"IVLM\\IVLM\\GRUB\\MENU.LST", "MENU.LST", true},
    {"IVLM\\IVLM\\GRUB\\MESSAGE", "MSG", false},
}};

// True when the file opens for reading and starts with the 7z signature.
bool IsSevenZipArchive(std::string_view file);

class TSevenZipClass {
 public:
  explicit TSevenZipClass(core::TAppConfig& config);
  ~TSevenZipClass();
  TSevenZipClass(const TSevenZipClass&) = delete;
  TSevenZipClass& operator=(const TSevenZipClass&) = delete;

  // The text of the last failure of a fixed job.
  std::string LastError;

  static bool IsSevenZipArchive(std::string_view file) { return tools::IsSevenZipArchive(file); }

  // Extracts the named entries (each name selects the first entry with that
  // path, case-insensitive; names the archive lacks are skipped), or every
  // entry when `entries` is empty, into `targetFolder`. False without a
  // message when the file is no 7z archive; otherwise false with the
  // reader's message in `error`.
  bool ExtractArchive(std::string_view archive, std::string_view targetFolder,
                      const std::vector<std::string>& entries, std::string& error, std::string_view password);
  bool ExtractArchive(std::string_view archive, std::string_view targetFolder, std::string& error,
                      std::string_view password);
  // Lists an archive (for callers that need its entries).
  bool ListArchive(std::string_view archive, std::string_view password, std::vector<TArchiveEntry>& entries,
                   std::string& error);
  // Decrypts every entry without writing anything.
  bool TestArchive(std::string_view archive, std::string_view password, std::string& error);

  // --- the fixed jobs (each checks its archive against the digest list) --
  bool ExtractUD();     // UD.7z -> the program's temporary folder
  bool ExtractBoot();   // Boot.7z -> the program's temporary folder
  bool ExtractOther();  // Other.7z -> Other\ of the temporary folder
  // The seven personalisation entries of UD.7z (with their paths).
  bool ExtractPersonalisationFiles(std::string_view targetFolder);
  // The pictures of the chosen personalisation items into the temporary folder.
  bool ExtractSelectedImages();
  // True when the per-user copies match UD.7z.
  bool PersonalisationCurrent();

  // Build settings: the component archives' password (16 characters) and
  // the personalisation package's (12 hexadecimal digits).
  std::string ArchivePassword() const;
  std::string ResourcePassword() const;

  // The extraction routine in the form the start-up procedures take it.
  core::TArchiveExtractor Extractor();

  core::TAppConfig& Config() const { return config_; }

 private:
  class Reader;
  bool OpenReader(std::string& error);
  bool CheckComponent(std::string_view archive);

  core::TAppConfig& config_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace vlm::tools
