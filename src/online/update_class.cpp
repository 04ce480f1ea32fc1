/*
 * Checks for and installs updates from a JSON manifest. CheckUpdates fetches the manifest, trying
 * the primary endpoint first and then the fallback, and falls back to the cached copy when needed.
 * Evaluate and CheckProgram then compare the program entry with the running file, while
 * CheckComponents and CheckList do the same for the "basic" and current "branch" file lists. Each
 * outdated item goes through Enqueue into queue_ (guarded by queueMutex_), which owns it, and is
 * handed to the download engine. The engine later calls InstallModule for each finished download,
 * then ForgetModule or DownloadsDone. Whether a plain-HTTP manifest may install executables is
 * decided per item from the HTTPS flag recorded at queue time.
 */
#include "online/update_class.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "core/sys_files.h"
#include "core/sys_ini.h"
#include "core/sys_shell.h"
#include "online/xunlei_class.h"
#include "platform/platform.h"
#include "platform/winpath.h"
#include "tools/file_helpers.h"
#include "tools/seven_zip_class.h"

namespace vlm::online {

namespace wp = platform::winpath;
using nlohmann::json;

namespace {

// CombineUrl drops to its simple join when the resolved address is longer than this.
constexpr size_t kMaxUrlLength = 2084;
// Days from 1601-01-01 (FILETIME's start) to 1899-12-30 (TDateTime's).
constexpr double kDateTimeEpochDays = 109205.0;
// FILETIME counts 100-nanosecond ticks: 86400 seconds × 10^7 per day.
constexpr double kFileTimeTicksPerDay = 864000000000.0;

std::string Trim(std::string_view s) { return tools::Trim(s); }

// A manifest value as text: strings as they are, numbers in their JSON form.
std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // dump() gives the JSON text, e.g. 12 -> "12", true -> "true"; arrays, objects and null give an
  // empty string.
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

// Floats are cut toward zero (3.9 -> 3). A string must be a whole integer once trimmed (" 42 " ->
// 42, "42a" -> 0). A missing key or any other type gives 0.
int64_t Integer(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    const std::string text = Trim(it->get<std::string>());
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
  }
  return 0;
}

// std::stod reads a leading number and ignores what follows ("3.5x" -> 3.5). Text that is not a
// number, or a value out of range, throws and gives 0.
double Number(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try {
      return std::stod(it->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// A missing key is false. Any other value goes through ManifestBoolean with false as fallback.
bool Flag(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && ManifestBoolean(*it, false);
}

// Each digit 0..7 sets that bit and other characters are ignored, e.g. "0,2" -> 0b101 = 5.
// CheckList skips entries whose bits share none with the check mask, so an entry without tags
// never matches.
uint8_t TagsOf(std::string_view text) {
  uint8_t tags = 0;
  for (char c : text)
    if (c >= '0' && c <= '7') tags |= static_cast<uint8_t>(1u << (c - '0'));
  return tags;
}

// Splits at '\n' and drops one trailing '\r' per line. Text ending in '\n' yields a final empty
// line ("a\n" -> "a", ""), and empty text yields one empty line.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The change notes of an entry that needs updating, name first.
void AppendHistory(std::vector<std::string>& history, const json& entry) {
  // An entry without notes adds nothing, not even its name.
  const std::string notes = Trim(Text(entry, "history"));
  if (notes.empty()) return;
  const std::string name = Trim(Text(entry, "name"));
  if (!name.empty()) history.push_back(name);
  for (auto& line : Lines(notes)) history.push_back(std::move(line));
  // The empty line separates one entry's block from the next.
  history.emplace_back();
}

std::string LowerAscii(std::string_view s) { return wp::ToLowerAscii(s); }

// --- URL reference resolution (RFC 3986, section 5) -------------------------

struct UrlParts {
  std::string scheme, authority, path, query, fragment;
  bool hasAuthority = false, hasQuery = false, hasFragment = false;
};

// Only a letter may start a scheme; later characters may also be digits, '+', '-' or '.'.
bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

UrlParts SplitUrl(std::string_view s) {
  UrlParts p;
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (size_t i = 0; i < colon && scheme; ++i) scheme = IsSchemeChar(s[i], i == 0);
    if (scheme) {
      p.scheme = LowerAscii(s.substr(0, colon));
      s.remove_prefix(colon + 1);
    }
  }
  // The fragment is cut before the query, so a '?' after '#' stays in the fragment.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.hasFragment = true;
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (size_t question = s.find('?'); question != std::string_view::npos) {
    p.hasQuery = true;
    p.query = std::string(s.substr(question + 1));
    s = s.substr(0, question);
  }
  if (s.substr(0, 2) == "//") {
    p.hasAuthority = true;
    s.remove_prefix(2);
    size_t slash = s.find('/');
    p.authority = std::string(s.substr(0, slash));
    // Without a '/' after the host the whole rest is the authority and the path is empty.
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = std::string(s);
  return p;
}

// Walks the input, moving one segment at a time to `out`. "/a/b/../c/./d": "/a" and "/b" are
// moved, "/../" pops "/b", "/c" is moved, "/./" is dropped and "/d" is moved, giving "/a/c/d".
std::string RemoveDotSegments(std::string_view input) {
  std::string in(input), out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      // Erasing two characters keeps the leading '/': "/./x" -> "/x".
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // Drops the last output segment with its '/'. When `out` has no '/', erase(0) empties it.
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search starts at 1 so a leading '/' stays with its segment.
      size_t next = in.find('/', 1);
      if (next == std::string::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

// With base path "/v1/update.json" and "c/d", the result is "/v1/c/d". A host base with an empty
// path gives "/c/d", and a base path without '/' gives the relative path alone.
std::string MergePaths(const UrlParts& base, const std::string& relative) {
  if (base.hasAuthority && base.path.empty()) return "/" + relative;
  size_t slash = base.path.rfind('/');
  return slash == std::string::npos ? relative : base.path.substr(0, slash + 1) + relative;
}

// Empty when the base is no absolute address.
std::string Resolve(std::string_view baseText, std::string_view relativeText) {
  const UrlParts base = SplitUrl(baseText);
  if (base.scheme.empty()) return {};
  const UrlParts r = SplitUrl(relativeText);
  UrlParts t;
  // A reference with its own scheme keeps all its own parts.
  if (!r.scheme.empty()) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    t.scheme = base.scheme;
    // A reference starting with "//" keeps only the base's scheme.
    if (r.hasAuthority) {
      t.hasAuthority = true;
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    } else {
      t.hasAuthority = base.hasAuthority;
      t.authority = base.authority;
      // An empty reference path keeps the base path, and the base query too unless the reference
      // has one.
      if (r.path.empty()) {
        t.path = base.path;
        t.hasQuery = r.hasQuery || base.hasQuery;
        t.query = r.hasQuery ? r.query : base.query;
      } else {
        t.path = RemoveDotSegments(r.path[0] == '/' ? r.path : MergePaths(base, r.path));
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
    }
    // The fragment comes only from the reference, even when the reference has none.
    t.hasFragment = r.hasFragment;
    t.fragment = r.fragment;
  }
  // A browser shows an empty path of a host address as "/".
  if (t.hasAuthority && t.path.empty()) t.path = "/";
  std::string out = t.scheme + ":";
  if (t.hasAuthority) out += "//" + t.authority;
  out += t.path;
  if (t.hasQuery) out += "?" + t.query;
  if (t.hasFragment) out += "#" + t.fragment;
  return out;
}

// Files that run or carry what runs: programs, libraries, drivers, scripts,
// boot loaders, and the archives and images the tools and PE systems come
// in; everything in the tools folder counts as a tool.
bool IsExecutableName(std::string_view name) {
  static const char* const kCode[] = {".exe", ".dll", ".com", ".sys", ".efi", ".bat", ".cmd", ".ps1", ".vbs",
                                      ".js",  ".msi", ".scr", ".7z",  ".zip", ".cab", ".wim", ".esd", ".swm",
                                      ".iso", ".img", ".bin"};
  // Extensions compare in lower case, e.g. "SETUP.EXE" matches ".exe".
  const std::string ext = LowerAscii(wp::Extension(name));
  if (std::any_of(std::begin(kCode), std::end(kCode), [&](const char* c) { return ext == c; })) return true;
  const std::string upper = wp::ToUpperAscii(name);
  // A Data\Bin folder matches at any depth or at the start, in any case, but only with
  // backslashes.
  return upper.find("\\DATA\\BIN\\") != std::string::npos || upper.rfind("DATA\\BIN\\", 0) == 0;
}

// Local date-time (days since 1899-12-30) -> UTC FILETIME, with the
// machine's bias at that moment (what LocalFileTimeToFileTime does).
bool LocalDateTimeToFileTime(double days, platform::FileTime& utc) {
  // The local date is counted as ticks since 1601 as though it were UTC; the bias is removed
  // below.
  const double ticks = (days + kDateTimeEpochDays) * kFileTimeTicksPerDay;
  // Rejects zero, negative and NaN ticks as well as values above 9e18, which keeps llround within
  // int64.
  if (!(ticks > 0) || ticks > 9.0e18) return false;
  const auto local = static_cast<platform::FileTime>(std::llround(ticks));
  auto& files = platform::Current().files;
  platform::FileTime shifted = 0;
  if (!files.FileTimeToLocalFileTime(local, shifted)) return false;
  // At UTC+2 the conversion adds two hours, so bias = +2h and utc = local - 2h.
  const int64_t bias = static_cast<int64_t>(shifted) - static_cast<int64_t>(local);
  utc = static_cast<platform::FileTime>(static_cast<int64_t>(local) - bias);
  // Near a daylight-saving change the bias at the UTC moment may differ.
  if (files.FileTimeToLocalFileTime(utc, shifted) && shifted != local)
    utc = static_cast<platform::FileTime>(static_cast<int64_t>(utc) + static_cast<int64_t>(local) -
                                          static_cast<int64_t>(shifted));
  return true;
}

bool SetLastWriteTime(const std::string& file, double days) {
  platform::FileTime utc = 0;
  // A date of zero or below means the manifest gave none, and the file keeps its time.
  return days > 0 && LocalDateTimeToFileTime(days, utc) && platform::Current().files.SetFileTime(file, utc);
}

std::string WithTrailingSlash(std::string base) {
  // An empty base stays empty rather than becoming "/".
  if (!base.empty() && base.back() != '/') base += '/';
  return base;
}

}  // namespace

// ------------------------------------------------------------ pure rules

int CompareVersionText(std::string_view a, std::string_view b) {
  // "1.2 beta" -> [1, 2, 0] and "1..2" -> [1, 0, 2]; "3a" reads as 0 since it is only partly a
  // number.
  auto parts = [](std::string_view text) {
    std::vector<int64_t> out;
    size_t start = 0;
    while (true) {
      size_t end = text.find_first_of(". ", start);
      std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
      int64_t value = 0;
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      if (ec != std::errc() || ptr != part.data() + part.size()) value = 0;
      out.push_back(value);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  };
  const auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return 0;
}

std::string CombineUrl(std::string_view base, std::string_view relative) {
  const std::string b = Trim(base), r = Trim(relative);
  std::string combined = Resolve(b, r);
  if (!combined.empty() && combined.size() <= kMaxUrlLength) return combined;
  // Fallback for a base without a scheme or an overlong result: base "cache/v1/update.json" with
  // "files/a.7z" gives "cache/v1/a.7z". A base without '/' gives just "a.7z".
  const size_t baseSlash = b.rfind('/');
  const size_t relSlash = r.rfind('/');
  return Trim(baseSlash == std::string::npos ? std::string() : b.substr(0, baseSlash + 1)) +
         Trim(relSlash == std::string::npos ? r : r.substr(relSlash + 1));
}

// The address is trimmed and lower-cased before the prefix test.
bool IsHttpsUrl(std::string_view url) { return LowerAscii(Trim(url)).rfind("https://", 0) == 0; }

bool InstallAllowed(const TModuleItem& item, bool manifestOverHttps) {
  // An HTTPS manifest or an HTTPS download address allows every type.
  if (manifestOverHttps || IsHttpsUrl(item.Url)) return true;
  switch (item.ItemType) {
    case kItemProgram:
      return false;
    case kItemFile:
      // A file is judged by its target path, or by its name when no path is set yet.
      return !IsExecutableName(item.FilePath.empty() ? item.Name : item.FilePath);
    default:
      // The trailing separator lets a Dir that is itself Data\Bin match "\DATA\BIN\". Each member
      // name is then judged by its extension.
      if (IsExecutableName(wp::IncludeTrailingSeparator(item.Dir))) return false;
      return std::none_of(item.Files.begin(), item.Files.end(), IsExecutableName);
  }
}

bool ManifestBoolean(const json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    // Integers other than 0 and 1 give the fallback, as do floats such as 1.0.
    return n == 1 ? true : n == 0 ? false : fallback;
  }
  if (value.is_string()) {
    const std::string text = LowerAscii(Trim(value.get<std::string>()));
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
  }
  return fallback;
}

// ------------------------------------------------------------ TUpdateClass

TUpdateClass::TUpdateClass(core::TAppConfig& config, TXunleiClass& engine) : config_(config), engine_(engine) {
  // The trailing '/' lets FetchManifest append "v1..." as a path segment.
  PrimaryEndpoint = WithTrailingSlash(core::BuildSetting("UpdatePrimary"));
  FallbackEndpoint = WithTrailingSlash(core::BuildSetting("UpdateFallback"));
  OnlineTest = [this] {
    uint32_t flags = 0;
    auto& system = platform::Current().system;
    // With the setting General off the test is false whatever the connection.
    return config_.General && (system.InternetGetConnectedState(flags) || system.NetworkIsConnected());
  };
  RelaunchProgram = [](const std::string& program, const std::string& oldProgram) {
    // The old path goes to the new program as one quoted argument.
    core::Relaunch(program, wp::QuoteArgument(oldProgram));
  };
}

TUpdateClass::~TUpdateClass() {
  // Set first, so anything waiting on the batch returns.
  DoneEvent.Set();
  {
    std::lock_guard guard(queueMutex_);
    // Clearing the queue frees every queued item.
    queue_.clear();
  }
  // After a self-update the new program takes over; it deletes the old file.
  if (!OldProgramPath.empty() && tools::FileExists(OldProgramPath) && RelaunchProgram)
    RelaunchProgram(config_.ProgramPath(), OldProgramPath);
}

// Without a test the machine counts as online.
bool TUpdateClass::Online() { return OnlineTest ? OnlineTest() : true; }
// Without a callback the check is never terminating.
bool TUpdateClass::IsTerminating() { return Terminating && Terminating(); }

size_t TUpdateClass::QueueCount() {
  std::lock_guard guard(queueMutex_);
  return queue_.size();
}

// The pointers stay valid only while their entries remain. ForgetModule, DownloadsDone and the
// destructor free them.
std::vector<TModuleItem*> TUpdateClass::QueuedItems() {
  std::lock_guard guard(queueMutex_);
  std::vector<TModuleItem*> items;
  for (auto& e : queue_) items.push_back(e.Item.get());
  return items;
}

// False also for an item that is not, or no longer, queued.
bool TUpdateClass::QueuedFromSecureManifest(const TModuleItem* item) {
  std::lock_guard guard(queueMutex_);
  for (auto& e : queue_)
    if (e.Item.get() == item) return e.SecureManifest;
  return false;
}

void TUpdateClass::Enqueue(std::unique_ptr<TModuleItem> item, uint8_t owner, uint8_t captionChoice) {
  // The pointer is taken before the move. The engine gets it after the entry exists, so
  // InstallModule can find the entry and its HTTPS flag.
  TModuleItem* raw = item.get();
  {
    std::lock_guard guard(queueMutex_);
    // The HTTPS flag of the manifest in use now is stored with the item, so a later cached,
    // plain-HTTP manifest does not change it.
    queue_.push_back(QueueEntry{item->Url + item->Hash, std::move(item), manifestSecure_});
  }
  engine_.AddTask(raw, kTaskUpdate, owner, captionChoice);
}

void TUpdateClass::ForgetModule(const TModuleItem* item) {
  std::lock_guard guard(queueMutex_);
  // Erasing the entry frees the item.
  queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](const QueueEntry& e) { return e.Item.get() == item; }),
               queue_.end());
}

void TUpdateClass::DownloadsDone() {
  {
    std::lock_guard guard(queueMutex_);
    // The queue is emptied before DoneEvent is set, so a waiter never sees the finished batch's
    // items.
    queue_.clear();
  }
  DoneEvent.Set();
}

void TUpdateClass::CacheManifest() {
  // The digest list keeps one entry per line: store the manifest compact.
  json root = json::parse(Manifest, nullptr, false);
  // Text that is not JSON is stored unchanged.
  config_.SetBranch(root.is_discarded() ? Manifest : root.dump());
}

int TUpdateClass::CurrentBranchType() {
  // No backup folder means branch type 0.
  if (config_.BackupDir.empty()) return 0;
  const int64_t stored = core::IniRead(config_.BackupDir + "System\\Config.ini", "Velmorin", "Branch",
                                       core::TVariant(0), core::TValueKind::Integer)
                             .AsInteger();
  // Only "Basic" is defined: any other stored value means it too.
  return stored >= 0 && stored < static_cast<int64_t>(kBranchTypeNames.size()) ? static_cast<int>(stored) : 0;
}

// ------------------------------------------------------------ the check

bool TUpdateClass::FetchManifest(int& lastStatus) {
  UsePrimary = true;
  bool channelTry = true;
  for (;;) {
    const std::string& base = UsePrimary ? PrimaryEndpoint : FallbackEndpoint;
    const bool withChannel = channelTry && !config_.Channel.empty();
    const std::string address = base + "v1" + (withChannel ? "_" + config_.Channel : std::string()) + "/update.json";
    THttpResponse response = WebClient.Get(address);
    // Status and body are stored before the termination test, so the caller sees the last answer.
    lastStatus = response.Status;
    Manifest = Trim(response.Body);
    if (response.Status == 200) {
      ManifestUrl = address;
      // Only a 200 answer sets the address that relative manifest URLs resolve against.
      manifestSecure_ = IsHttpsUrl(address);
    } else {
      Manifest.clear();
    }
    if (IsTerminating() || response.Aborted) return false;
    if (response.Status == 200) return true;
    if (channelTry) {
      channelTry = false;  // the same endpoint without the channel
    } else if (UsePrimary) {
      UsePrimary = false;  // then the fallback
    } else {
      return true;
    }
  }
}

bool TUpdateClass::LoadCachedManifest() {
  // ManifestUrl keeps its previous value, so relative addresses in the cache resolve against the
  // last fetched manifest.
  Manifest = Trim(config_.Branch);
  // Where a cached manifest came from is unknown: plain-HTTP rules apply.
  manifestSecure_ = false;
  return !Manifest.empty();
}

// Bit 0 of `mask` asks for the program check. All bits also select component tags, and mask 0 only
// reads the manifest settings. State from the previous check is reset first.
bool TUpdateClass::CheckUpdates(uint8_t mask, bool checkOnly, uint8_t checkMode, uint8_t owner) {
  std::lock_guard guard(Lock);
  Enabled = true;
  BasicComplete = BranchComplete = false;
  Evaluated = false;
  HistoryLines.clear();
  bool result = false;

  auto leave = [&] {
    // In check-only runs, or with mask 0, nothing was queued and DoneEvent stays as it is.
    if (checkOnly || mask == 0) return result;
    // The engine's lock keeps a batch from finishing between the look at
    // the queue and the reset.
    std::lock_guard engineGuard(engine_.Lock);
    if (QueueCount() > 0) {
      DoneEvent.Reset();
      if (engine_.OnProgress) engine_.OnProgress(engine_);
    }
    return result;
  };

  if (!config_.General) {
    // Updates off: both lists count as complete and nothing is fetched.
    BasicComplete = BranchComplete = true;
    return leave();
  }
  // Without the program bit a manifest already in memory is reused with no request.
  if (!(mask & 1) && !Manifest.empty()) {
    std::lock_guard engineGuard(engine_.Lock);
    result = CheckComponents(nullptr, mask, checkOnly, checkMode, owner);
    return leave();
  }

  int attempts = 0;
  bool cacheTried = false;
  for (;;) {
    int lastStatus = 0;
    // False here means terminated or aborted, so no cache or retry is tried.
    if (Manifest.empty() && !FetchManifest(lastStatus)) return leave();
    if (Manifest.empty()) cacheTried = LoadCachedManifest() || cacheTried;
    json root;
    bool parsed = false;
    while (!Manifest.empty()) {
      root = json::parse(Manifest, nullptr, false);
      if (!root.is_discarded() && root.is_object()) {
        parsed = true;
        break;
      }
      // A damaged answer of a working endpoint: the last good manifest, once.
      if (lastStatus == 200 && !cacheTried && !Trim(config_.Branch).empty()) {
        cacheTried = true;
        LoadCachedManifest();
        continue;
      }
      // Clearing ends the loop with nothing parsed.
      Manifest.clear();
    }
    if (parsed) {
      Evaluate(root, mask, checkOnly, checkMode, owner, result);
      return leave();
    }
    // Up to three more rounds, sleeping 500, 1000 and 1500 ms, and only while online.
    if (Enabled && Online() && ++attempts <= 3) {
      platform::Current().clock.Sleep(static_cast<uint32_t>(attempts) * 500);
      if (IsTerminating()) return leave();
      continue;
    }
    return leave();
  }
}

bool TUpdateClass::Evaluate(const json& root, uint8_t mask, bool checkOnly, uint8_t checkMode, uint8_t owner,
                            bool& result) {
  auto enable = root.find("enable");
  // A missing "enable" counts as enabled, and a value ManifestBoolean cannot read also counts as
  // enabled.
  Enabled = enable == root.end() ? true : ManifestBoolean(*enable, true);
  if (!Enabled) {
    // Cleared so the next check fetches again rather than reusing a disabled manifest.
    Manifest.clear();
    return false;
  }
  Evaluated = true;
  if (root.contains("DefaultMode")) config_.DefaultMode = static_cast<uint8_t>(Integer(root, "DefaultMode"));
  const std::string os = Trim(Text(root, "os"));
  // Catalogue addresses resolve against the manifest's own address.
  OsCatalogueUrl = os.empty() ? std::string() : CombineUrl(ManifestUrl, os);
  OsCatalogueEnabled = Flag(root, "enabledos");
  const std::string soft = Trim(Text(root, "soft"));
  SoftCatalogueUrl = soft.empty() ? std::string() : CombineUrl(ManifestUrl, soft);
  if (mask == 0) return true;

  // Reset so a check without the program bit does not report an earlier result.
  ProgramItem.NeedUpdate = false;
  {
    // No queued task may start half-way through the evaluation.
    std::lock_guard engineGuard(engine_.Lock);
    auto update = root.find("update");
    if ((mask & 1) && update != root.end() && update->is_object()) CheckProgram(*update, checkOnly, owner);
    result = CheckComponents(&root, mask, checkOnly, checkMode, owner);
  }
  // Only check-only runs notify, and only while still online.
  if (checkOnly && OnUpdateAvailable && (ProgramItem.NeedUpdate || !BasicComplete || !BranchComplete) && Online())
    OnUpdateAvailable(*this);
  return true;
}

// "hash" is the digest of the installed program and is compared with this file. "filehash" is the
// digest of the download, which InstallModule checks.
void TUpdateClass::CheckProgram(const json& entry, bool checkOnly, uint8_t owner) {
  const std::string program = config_.ProgramPath();
  ProgramItem = TModuleItem{};
  ProgramItem.ItemType = kItemProgram;
  ProgramItem.Name = Trim(Text(entry, "name"));
  ProgramItem.Time = Text(entry, "time");
  ProgramItem.Ver = Trim(Text(entry, "ver"));
  const std::string url = Trim(Text(entry, "url"));
  ProgramItem.Url = url.empty() ? std::string() : CombineUrl(ManifestUrl, url);
  ProgramItem.History = Text(entry, "history");
  ProgramItem.SilentUpdate = Flag(entry, "silent");
  ProgramItem.Hash = Trim(Text(entry, "filehash"));
  ProgramItem.FileTime = Number(entry, "filetime");

  const std::string expected = Trim(Text(entry, "hash"));
  const std::string own = core::FileDigest(program);
  const std::string ownVersion = core::GetFileVersion(program);
  // A channel build differs from the plain one on purpose: only its
  // version counts then.
  bool need = (config_.Channel.empty() && !expected.empty() && !wp::EqualsNoCase(own, expected)) ||
              (!ProgramItem.Ver.empty() && !ownVersion.empty() && CompareVersionText(ProgramItem.Ver, ownVersion) > 0);
  // An update counts only when it can be fetched: online, with an address.
  if (need) need = Online() && !ProgramItem.Url.empty();
  ProgramItem.NeedUpdate = need;
  if (need && !checkOnly) {
    // A copy is queued; ProgramItem stays as it is for display.
    Enqueue(std::make_unique<TModuleItem>(ProgramItem), owner, InteractiveUpdate);
  } else if (!need && config_.Arguments().empty() && !expected.empty() && !config_.VerifyFile(program) &&
             wp::EqualsNoCase(own, expected)) {
    // The program matches the manifest but the digest list does not confirm it, so its digest is
    // recorded. This happens only when no command-line arguments were given.
    config_.RecordFileDigest(program);
  }
}

// With `root` null the manifest in memory is used. Failing that it is fetched again from
// ManifestUrl, failing that the cache is loaded. Lists absent from the manifest leave
// BasicComplete or BranchComplete false.
bool TUpdateClass::CheckComponents(const json* root, uint8_t mask, bool checkOnly, uint8_t checkMode, uint8_t owner) {
  json own;
  if (!root) {
    if (Manifest.empty()) {
      if (!ManifestUrl.empty() && Online()) {
        THttpResponse response = WebClient.Get(ManifestUrl);
        if (response.Status == 200) {
          Manifest = Trim(response.Body);
          manifestSecure_ = IsHttpsUrl(ManifestUrl);
        }
      }
      if (Manifest.empty()) LoadCachedManifest();
      if (Manifest.empty()) return false;
    }
    own = json::parse(Manifest, nullptr, false);
    if (own.is_discarded() || !own.is_object()) {
      Manifest.clear();
      return false;
    }
    Evaluated = true;
    root = &own;
  }

  bool result = false;
  auto basic = root->find("basic");
  if (basic != root->end() && basic->is_array()) {
    const bool needed = CheckList(*basic, mask, checkOnly, checkMode, owner);
    BasicComplete = !needed;
    result = result || needed;
  }
  auto branch = root->find("branch");
  // Mask 4 leaves the branch list and Branches untouched.
  if (mask != 4 && branch != root->end() && branch->is_array()) {
    Branches.clear();
    for (const auto& element : *branch) {
      if (!element.is_object()) continue;
      TBranchItem item;
      item.BranchType = 0;
      item.Name = Text(element, "name");
      item.Info = Text(element, "Info");
      item.UDSize = static_cast<uint16_t>(Integer(element, "UDSize"));
      item.EFISize = static_cast<uint16_t>(Integer(element, "EFISize"));
      // Every entry gets BranchType 0, so every key is "0".
      Branches.emplace_back(std::to_string(item.BranchType), item);
    }
    if (!Branches.empty()) SelectedBranch = Branches.front().second;
    const std::string_view current = kBranchTypeNames[static_cast<size_t>(CurrentBranchType())];
    for (const auto& element : *branch) {
      // Only the first entry whose "type" matches the current branch name counts; the loop stops
      // there even if it has no file list.
      if (!element.is_object() || !wp::EqualsNoCase(Trim(Text(element, "type")), current)) continue;
      auto files = element.find("file");
      if (files != element.end() && files->is_array()) {
        const bool needed = CheckList(*files, mask, checkOnly, checkMode, owner);
        BranchComplete = !needed;
        if (needed) {
          result = true;
          // The branch's own notes are added after those of its outdated files.
          AppendHistory(HistoryLines, element);
        }
      }
      break;
    }
  }
  return result;
}

bool TUpdateClass::FileNeedsUpdate(const std::string& path, const json& entry, uint8_t checkMode) {
  // kCheckVerified fetches whatever fails the digest list and ignores the manifest. An unverified
  // file is fetched only under kCheckAll. For a verified file the first difference found decides.
  const bool verified = config_.VerifyFile(path);
  if (checkMode == kCheckVerified) return !verified;
  if (!verified) return checkMode == kCheckAll;
  // The file test: the first reason found decides.
  const std::string hash = Trim(Text(entry, "hash"));
  if (!hash.empty() && !wp::EqualsNoCase(hash, core::FileDigest(path))) return true;
  uint64_t size = 0;
  // If the size cannot be read it stays 0. A missing "size" also reads as 0, so a non-empty file
  // then counts as changed.
  platform::Current().files.GetFileSize(path, size);
  if (static_cast<int64_t>(size) != Integer(entry, "size")) return true;
  const std::string ver = Trim(Text(entry, "ver"));
  if (ver.empty()) return false;
  const std::string fileVersion = core::GetFileVersion(path);
  // Only a higher manifest version counts, and only when the file's version can be read.
  return !fileVersion.empty() && CompareVersionText(ver, fileVersion) > 0;
}

bool TUpdateClass::CheckList(const json& list, uint8_t mask, bool checkOnly, uint8_t checkMode, uint8_t owner) {
  const std::string folder = config_.ProgramDir();
  auto& files = platform::Current().files;
  bool result = false;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    auto item = std::make_unique<TModuleItem>();
    // Types other than file and archive are skipped. Their items are freed at the end of the
    // iteration, like any item that is not queued.
    item->ItemType = static_cast<uint8_t>(Integer(entry, "type"));
    item->Tags = TagsOf(Text(entry, "tags"));
    if ((item->Tags & mask) == 0) continue;
    const std::string name = Trim(Text(entry, "name"));
    if (item->ItemType == kItemFile) {
      if (name.empty()) continue;
      const std::string path = folder + name;
      // A "delete" entry removes the file and is never queued.
      if (Flag(entry, "delete")) {
        files.DeleteFile(path);
        continue;
      }
      item->NeedUpdate = FileNeedsUpdate(path, entry, checkMode);
    } else if (item->ItemType == kItemArchive) {
      const std::string dir = folder + Trim(Text(entry, "dir"));
      auto members = entry.find("file");
      if (members == entry.end() || !members->is_array()) continue;
      // Only the outdated members are collected, so the archive is later extracted for those names
      // alone.
      for (const auto& member : *members) {
        if (!member.is_object()) continue;
        const std::string memberName = Trim(Text(member, "name"));
        if (memberName.empty()) continue;
        const std::string path = wp::Join(dir, memberName);
        if (Flag(member, "delete")) {
          files.DeleteFile(path);
          continue;
        }
        if (FileNeedsUpdate(path, member, checkMode)) {
          item->Files.push_back(memberName);
          item->NeedUpdate = true;
        }
      }
    } else {
      continue;
    }
    if (!item->NeedUpdate) continue;
    result = true;
    // Notes are collected even in check-only runs, so the caller can show them.
    AppendHistory(HistoryLines, entry);
    if (checkOnly || !Online()) continue;
    item->Name = name;
    if (item->ItemType == kItemFile)
      item->FilePath = folder + name;
    else
      item->Dir = folder + Trim(Text(entry, "dir"));
    item->Hash = Trim(Text(entry, "hash"));
    const std::string url = Trim(Text(entry, "url"));
    item->Url = url.empty() ? std::string() : CombineUrl(ManifestUrl, url);
    // Components take their date from "time"; the program takes it from "filetime".
    item->FileTime = Number(entry, "time");
    // Without a digest or an address the item is reported but never queued, since InstallModule
    // needs the digest.
    if (!item->Hash.empty() && !item->Url.empty()) Enqueue(std::move(item), owner, 0);
  }
  return result;
}

// ------------------------------------------------------------ installing

bool TUpdateClass::ExtractMembers(const std::string& archive, const std::string& folder,
                                  const std::vector<std::string>& members) {
  tools::TSevenZipClass zip(config_);
  std::string error;
  // The password comes from the archive tool; the error text is discarded.
  return zip.ExtractArchive(archive, folder, members, error, zip.ArchivePassword());
}

bool TUpdateClass::InstallModule(TModuleItem& item, const std::string& download, bool& keepFile) {
  keepFile = false;
  // Whoever calls, nothing is installed that differs from what the manifest named.
  if (item.Hash.empty() || !wp::EqualsNoCase(core::FileDigest(download), item.Hash)) return false;
  bool secure = false;
  {
    std::lock_guard guard(queueMutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const QueueEntry& e) { return e.Item.get() == &item; });
    // An item no longer queued falls back to the HTTPS flag of the manifest in use now.
    secure = it != queue_.end() ? it->SecureManifest : manifestSecure_;
  }
  if (!InstallAllowed(item, secure)) return false;

  auto& files = platform::Current().files;
  switch (item.ItemType) {
    case kItemProgram: {
      std::string source = download;
      if (tools::IsSevenZipArchive(download)) {
        if (!ExtractMembers(download, config_.TempDir, {})) return false;
        // A packed program must contain a file named core::kProgramFileName.
        source = config_.TempDir + std::string(core::kProgramFileName);
        if (!tools::FileExists(source)) return false;
      }
      const std::string program = config_.ProgramPath();
      const std::string temp = core::TempFileName("", false);
      if (temp.empty()) return false;
      const std::string ext = wp::Extension(program);
      // The old file is renamed beside the program: the program's path without its extension,
      // followed by the temporary file's name.
      const std::string old = program.substr(0, program.size() - ext.size()) + wp::FileName(temp);
      if (!files.MoveFileEx(program, old, 0)) return false;
      if (!files.MoveFileEx(source, program, platform::kMoveFileCopyAllowed | platform::kMoveFileReplaceExisting)) {
        files.MoveFileEx(old, program, 0);  // the old program stays in place
        return false;
      }
      keepFile = true;
      if (item.FileTime > 0) SetLastWriteTime(program, item.FileTime);
      config_.RecordFileDigest(program);
      // Recorded so the destructor starts the new program, passing the old file's path.
      OldProgramPath = old;
      ProgramItem.NeedUpdate = false;
      return true;
    }
    case kItemFile: {
      const std::string folder = wp::Parent(item.FilePath);
      if (!tools::FolderExists(folder) && !tools::ForceDirectories(folder)) return false;
      // A download made to the target path itself is already in place.
      if (!wp::EqualsNoCase(download, item.FilePath)) {
        if (!files.CopyFile(download, item.FilePath, false)) return false;
        files.DeleteFile(download);
      }
      keepFile = true;
      if (item.FileTime > 0) SetLastWriteTime(item.FilePath, item.FileTime);
      config_.RecordFileDigest(item.FilePath);
      return true;
    }
    case kItemArchive: {
      // Only the members that were found outdated are extracted and recorded.
      if (item.Files.empty() || !ExtractMembers(download, item.Dir, item.Files)) return false;
      for (const auto& name : item.Files) config_.RecordFileDigest(wp::Join(item.Dir, name));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vlm::online
