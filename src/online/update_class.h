// TUpdateClass: reads the product's update manifest ("update.json"),
// decides whether the program itself or any component file must be fetched,
// queues those downloads on the download engine and installs each one once
// the engine has fetched it and its digest was found right.
//
// One instance belongs to the worker for the life of the process. The
// worker connects the engine's events to it (update_downloads.h).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "online/http_client.h"
#include "online/module_item.h"
#include "platform/clock.h"

namespace vlm::core {
class TAppConfig;
}

namespace vlm::online {

class TXunleiClass;

// One "branch" entry of the manifest. USB creation reads UDSize and EFISize
// (MiB) of the selected one.
struct TBranchItem {
  uint8_t BranchType = 0;
  std::string Name;
  std::string Info;
  uint16_t UDSize = 0;
  uint16_t EFISize = 0;
};

// The branch-type names; the index is the PE task file's "Branch" value.
inline constexpr std::array<std::string_view, 1> kBranchTypeNames = {"Basic"};

// How the components are checked (CheckUpdates' CheckMode).
enum : uint8_t {
  kCheckVerified = 0,    // a file that fails the digest list is fetched
  kCheckKeepMissing = 1, // only listed, intact files are compared with the manifest
  kCheckAll = 2,         // listed files compared, every other one fetched
};

// Who shows a queued download (handed to the engine with each task).
enum : uint8_t { kOwnerUpdateForm = 1, kOwnerReinstall = 2, kOwnerSoftware = 5 };

// --- pure rules ---------------------------------------------------------------

// Dotted versions compared part by part: both split at "." and " ", each
// part read as an integer (0 when it is not one), over the smaller number of
// parts. -1 when `a` is lower, 0 equal, 1 when `a` is higher.
int CompareVersionText(std::string_view a, std::string_view b);

// Resolves `relative` against `base` as a browser does (RFC 3986 reference
// resolution), both trimmed; at most 2084 characters. When that is not
// possible: `base` up to its last "/" followed by the part of `relative`
// after its last "/".
std::string CombineUrl(std::string_view base, std::string_view relative);

// True for an https:// address (case-insensitive scheme).
bool IsHttpsUrl(std::string_view url);

// Whether a verified download may be installed. A manifest fetched over
// plain HTTP (the fallback endpoint, or a cache of unknown origin) could
// have been altered on the way, digests included, so it may only install
// data files: the program itself, tools (anything in Data\Bin), executables,
// boot loaders, archives and system images are installed only when the
// manifest or the download itself came over HTTPS.
bool InstallAllowed(const TModuleItem& item, bool manifestOverHttps);

// "true"/"false", "1"/"0" (any case); `fallback` for anything else.
bool ManifestBoolean(const nlohmann::json& value, bool fallback);

class TUpdateClass {
 public:
  TUpdateClass(core::TAppConfig& config, TXunleiClass& engine);
  ~TUpdateClass();
  TUpdateClass(const TUpdateClass&) = delete;
  TUpdateClass& operator=(const TUpdateClass&) = delete;

  // --- what the worker provides ---------------------------------------------
  // The worker's online test. Default: the system's Internet connection
  // state (InternetGetConnectedState) with the setting General.
  std::function<bool()> OnlineTest;
  // True while the worker (or the task thread) is being terminated: a check
  // stops after its current request. Default: never.
  std::function<bool()> Terminating;
  // The caption choice of a program download: 0 "download components",
  // 1 "update the program" (the worker's interactive-update flag).
  uint8_t InteractiveUpdate = 0;
  // Fired after a check-only run that found work.
  std::function<void(TUpdateClass&)> OnUpdateAvailable;
  // Called by the destructor after a self-update: starts the new program
  // with the old file's path and ends this process (core::Relaunch). The
  // command line replaces it with nothing, since it is not the program.
  std::function<void(const std::string& program, const std::string& oldProgram)> RelaunchProgram;

  // --- fields -----------------------------------------------------------------
  // Held for the whole of CheckUpdates; a task thread holds it around its
  // own component check.
  std::recursive_mutex Lock;
  // Reset when downloads are queued, set when the engine finished the batch.
  platform::ManualResetEvent DoneEvent{true};
  THttpClient WebClient{10000};
  std::vector<std::pair<std::string, TBranchItem>> Branches;  // key: decimal BranchType
  TModuleItem ProgramItem;
  bool BasicComplete = false;
  bool BranchComplete = false;
  std::string Manifest;
  std::string ManifestUrl;
  std::vector<std::string> HistoryLines;
  std::string OldProgramPath;
  TBranchItem SelectedBranch;
  bool Enabled = true;
  bool UsePrimary = true;
  // The last check evaluated a manifest (false when none could be had or
  // the check stopped early).
  bool Evaluated = false;

  // The endpoints (build settings "UpdatePrimary" and "UpdateFallback",
  // base addresses ending in "/").
  std::string PrimaryEndpoint;
  std::string FallbackEndpoint;

  // What the manifest says about the catalogues (handed to them).
  std::string OsCatalogueUrl;
  bool OsCatalogueEnabled = false;
  std::string SoftCatalogueUrl;

  // --- operations ---------------------------------------------------------------
  // Fetches and evaluates the manifest and queues what is missing. True when
  // some file needs downloading.
  bool CheckUpdates(uint8_t mask, bool checkOnly, uint8_t checkMode, uint8_t owner);

  // Installs a verified download of a queued item (`download` is the
  // engine's local file). Sets `keepFile` when the download became the
  // installed file and must stay. False when nothing was installed.
  bool InstallModule(TModuleItem& item, const std::string& download, bool& keepFile);
  // The engine removed the task of `item`: drop the item from the queue.
  void ForgetModule(const TModuleItem* item);
  // The engine finished the batch: empty the queue and set DoneEvent.
  void DownloadsDone();
  // Makes a running manifest request return at once.
  void AbortRequest() { WebClient.Abort(); }
  // Keeps the manifest in use as the digest list's "Branch" entry (called
  // by a task thread after a successful task).
  void CacheManifest();

  // The queued items (owned by the queue) in the order queued.
  size_t QueueCount();
  std::vector<TModuleItem*> QueuedItems();
  // Whether the queued item was named by a manifest fetched over HTTPS.
  bool QueuedFromSecureManifest(const TModuleItem* item);

  core::TAppConfig& Config() const { return config_; }

 private:
  struct QueueEntry {
    std::string Key;  // Url + Hash
    std::unique_ptr<TModuleItem> Item;
    bool SecureManifest = false;
  };

  bool Online();
  bool IsTerminating();
  bool FetchManifest(int& lastStatus);
  bool LoadCachedManifest();
  bool Evaluate(const nlohmann::json& root, uint8_t mask, bool checkOnly, uint8_t checkMode, uint8_t owner,
                bool& result);
  void CheckProgram(const nlohmann::json& entry, bool checkOnly, uint8_t owner);
  bool CheckComponents(const nlohmann::json* root, uint8_t mask, bool checkOnly, uint8_t checkMode, uint8_t owner);
  bool CheckList(const nlohmann::json& list, uint8_t mask, bool checkOnly, uint8_t checkMode, uint8_t owner);
  bool FileNeedsUpdate(const std::string& path, const nlohmann::json& entry, uint8_t checkMode);
  void Enqueue(std::unique_ptr<TModuleItem> item, uint8_t owner, uint8_t captionChoice);
  int CurrentBranchType();
  bool ExtractMembers(const std::string& archive, const std::string& folder, const std::vector<std::string>& members);

  core::TAppConfig& config_;
  TXunleiClass& engine_;
  std::mutex queueMutex_;
  std::vector<QueueEntry> queue_;
  // The manifest in use came over HTTPS.
  bool manifestSecure_ = false;
};

}  // namespace vlm::online
