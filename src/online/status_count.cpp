/*
 * Implements the statistics reporter. Pure helpers build and sign form requests, derive a machine
 * identifier and parse the service's JSON answer; a worker thread drains a queue of events.
 * Producers call the Report methods, which append a TCountTask stamped with a rising Id under the
 * recursive queue lock. Execute polls connectivity, copies the front task, sends it outside the
 * lock through Send, and writes the result back only if the same Id is still at the front. A
 * failed send is retried with a growing delay and given up after kStatsMaxAttempts.
 */
#include "online/status_count.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "core/sys_files.h"
#include "disks/disk_identity.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::online {

namespace {

namespace wp = platform::winpath;

// A fixed ASCII test independent of locale; bytes of 0x80 and above never match, so StatsEncode
// percent-encodes every UTF-8 multibyte sequence.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Blanks and control characters at both ends.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Each byte becomes two digits, high nibble first; 0x3A gives "3a", or "3A" in upper case.
std::string HexOf(const unsigned char* bytes, size_t count, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

std::string DigestHex(const EVP_MD* md, std::string_view bytes, bool upper) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest yields an empty string rather than a partial one.
  if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) != 1) return {};
  return HexOf(out, length, upper);
}

std::string Md5Hex(std::string_view bytes, bool upper) { return DigestHex(EVP_md5(), bytes, upper); }

// Parameter names are compared trimmed and in lower-case ASCII, so "Token" and " token" match
// "token".
std::string LowerName(std::string_view s) { return wp::ToLowerAscii(TrimView(s)); }

platform::IClock& ClockOr(platform::IClock* clock) { return clock ? *clock : platform::Current().clock; }

}  // namespace

// --- pure rules ---------------------------------------------------------------

std::string StatsEncode(std::string_view utf8) {
  static constexpr std::string_view kKept = "!$'()*-.@_";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size());
  for (char ch : utf8) {
    auto c = static_cast<unsigned char>(ch);
    // Traced: "a b&é" becomes "a+b%26%c3%a9", since & is 0x26 and é is the two bytes C3 A9.
    if (IsAsciiAlnum(ch) || kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CleanFailText(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '&' && c != '\r' && c != '\n') out += c;
  return out;
}

// Keeps only ASCII letters and digits: "AB-12 cd" becomes "AB12cd".
std::string FilterSerial(std::string_view serial) {
  std::string out;
  for (char c : serial)
    if (IsAsciiAlnum(c)) out += c;
  return out;
}

std::string FilterChannel(std::string_view channel) {
  std::string out = FilterSerial(channel);
  // A 15-character result such as "abcdefghijklmno" is cut to "abcdefghijkl".
  if (out.size() > 12) out.resize(12);
  return out;
}

TSignedForm SignForm(const TFormParams& params, std::string_view token) {
  TFormParams lines = params;
  // The token goes into a copy, so the caller's list is untouched; it is sorted and signed like
  // any other parameter but left out of the body below.
  lines.emplace_back("token", std::string(token));
  // No name is a prefix of another in one request, so ordering by name
  // orders the "name=value" lines.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return LowerName(a.first) < LowerName(b.first); });
  TSignedForm form;
  std::string body;
  for (const auto& [name, value] : lines) {
    // Each line is encoded once and appended to both texts, so the body holds the same lines in
    // the same order as the signing text, minus the token.
    std::string line = StatsEncode(TrimView(name)) + "=" + StatsEncode(TrimView(value));
    if (!form.SigningText.empty()) form.SigningText += '&';
    form.SigningText += line;
    // Any parameter whose name matches "token" regardless of case is also kept out of the body.
    if (LowerName(name) == "token") continue;
    if (!body.empty()) body += '&';
    body += line;
  }
  form.Sign = DigestHex(EVP_sha1(), form.SigningText, false);
  // A body "a=1&b=2" becomes "a=1&b=2&sign=<40 hex>"; with no other lines it is just "sign=<40
  // hex>".
  form.Body = body + (body.empty() ? "" : "&") + "sign=" + form.Sign;
  return form;
}

TCountAnswer ParseCountAnswer(std::string_view body) {
  TCountAnswer a;
  // Parses without exceptions; malformed input comes back as a discarded value.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return a;
  // Any JSON object counts as parsed, so "{}" has Code 0 and is treated as done.
  a.Parsed = true;
  // Accepts an integer or a string made entirely of decimal digits with an optional minus: "42"
  // gives 42, while "42x", "" or a floating-point number give nullopt.
  auto number = [](const nlohmann::json& v) -> std::optional<int64_t> {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      int64_t n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
    }
    return std::nullopt;
  };
  // A code that is present but not numeric also reads as 0.
  if (auto code = j.find("code"); code != j.end()) a.Code = number(*code).value_or(0);
  if (auto msg = j.find("msg"); msg != j.end() && msg->is_string()) a.Message = msg->get<std::string>();
  if (auto data = j.find("data"); data != j.end()) a.Data = number(*data);
  return a;
}

std::string MachineIdText(std::string_view model, std::string_view firmware, std::string_view serial,
                          const platform::CpuidResult* cpu, const std::vector<uint8_t>* mac) {
  // Traced: model "WDC X", firmware "01.0" and serial "S1" give "WDC X 01.0 S1". The register
  // numbers follow with no separator, and the address follows them directly.
  std::string text = std::string(TrimView(model)) + " " + std::string(TrimView(firmware)) + " " +
                     std::string(TrimView(serial));
  if (cpu) {
    // The signed cast prints a register of 0x80000000 or above as a negative number.
    for (uint32_t reg : {cpu->eax, cpu->ebx, cpu->edx, cpu->ecx}) text += std::to_string(static_cast<int32_t>(reg));
  }
  std::string address;
  // Always six groups: a null or short address pads with zeros, to "00-00-00-00-00-00" at worst,
  // and bytes beyond six are ignored.
  for (size_t i = 0; i < 6; ++i) {
    uint8_t b = mac && i < mac->size() ? (*mac)[i] : 0;
    if (i) address += '-';
    address += HexOf(&b, 1, true);
  }
  return text + address;
}

std::string MachineId() {
  auto& system = platform::Current().system;
  disks::tresults_array_dv drives;
  std::string model, firmware, serial;
  if (disks::QueryDriveIdentity(drives) && !drives.empty()) {
    // Takes the drive with the lowest DriveNumber, whatever order the query returned.
    auto first = std::min_element(drives.begin(), drives.end(),
                                  [](const auto& a, const auto& b) { return a.DriveNumber < b.DriveNumber; });
    model = first->Model;
    firmware = first->FirmwareRevision;
    serial = first->SerialNumber;
  }
  platform::CpuidResult cpu = system.Cpuid(0);
  // A processor without identification answers nothing at all.
  const bool cpuKnown = cpu.eax || cpu.ebx || cpu.ecx || cpu.edx;
  std::vector<platform::AdapterInfo> adapters;
  const bool haveMac = system.GetAdaptersInfo(adapters) && !adapters.empty();
  std::string text = MachineIdText(model, firmware, serial, cpuKnown ? &cpu : nullptr,
                                   haveMac ? &adapters.front().address : nullptr);
  // Hashes the ANSI conversion, so non-ASCII characters in the text make the id depend on the
  // system code page.
  return Md5Hex(system.Utf8ToAnsi(text), true);
}

std::string UuidFor(std::string_view machineId) {
  return Md5Hex(std::string(core::kProductName) + std::string(machineId), false);
}

std::string SystemNameFor(const platform::OsVersionInfo& v) {
  if (v.major == 5) return "winxp";
  // Version 6.0 counts as "win7" together with 6.1; 6.2 and above give "win8". A zeroed version,
  // major 0, gives "other".
  if (v.major == 6) return v.minor <= 1 ? "win7" : "win8";
  if (v.major == 10) return "win10";
  return "other";
}

std::string VersionMarkerName(std::string_view version, std::string_view channel) {
  std::string name = "Ver_" + std::string(version);
  // ("2.1", "ab") gives "Ver_2.1_ab", and an empty channel gives "Ver_2.1".
  if (!channel.empty()) name += "_" + std::string(channel);
  return name;
}

int64_t LocalTimestamp(const platform::SystemTime& t) {
  // Days since 1970-01-01 of a proleptic Gregorian date.
  int64_t y = t.year - (t.month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t m = t.month;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080; 4*146097+135080-719468 =
  // 0.
  const int64_t days = era * 146097 + doe - 719468;
  // No time-zone offset is applied, so the seconds count is measured in local time.
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

std::string NewEchoStr() {
  unsigned char g[16];
  if (RAND_bytes(g, sizeof g) != 1) {
    // The generator cannot fail on a seeded system; keep the request
    // unique with the tick count all the same.
    uint64_t ticks = platform::Current().clock.TickCount64();
    for (size_t i = 0; i < sizeof g; ++i) g[i] = static_cast<unsigned char>(ticks >> (8 * (i % 8)));
  }
  // Forcing the version and variant bits makes the 16 bytes a well-formed random GUID, written as
  // 32 hex digits without dashes.
  g[6] = static_cast<unsigned char>((g[6] & 0x0F) | 0x40);  // version 4
  g[8] = static_cast<unsigned char>((g[8] & 0x3F) | 0x80);  // variant
  return HexOf(g, sizeof g, false);
}

std::string StatsEndpoint(std::string_view host) {
  std::string base(TrimView(host));
  // An empty host gives an empty endpoint, which Send counts as a failed attempt.
  if (base.empty()) return {};
  if (base.back() != '/') base += '/';
  return base + std::string(kStatsPath);
}

// --- the thread ---------------------------------------------------------------

TStatusCountNewClass::TStatusCountNewClass(std::string version, std::string channel, platform::IClock* clock)
    : version_(std::move(version)), clock_(clock) {
  SetChannel(channel);
  // Computed once here; MachineId queries the disks, processor and adapters.
  uuid_ = UuidFor(MachineId());
  // The network-list manager exists from Windows Vista on.
  platform::OsVersionInfo os;
  // If the version query fails, OnlineTest works as if the network-list manager were absent.
  hasNetworkList_ = platform::Current().system.GetVersionEx(os) && os.major >= 6;
}

TStatusCountNewClass::~TStatusCountNewClass() {
  // Terminate aborts both clients and joins the thread. Setting OnlineEvent afterwards releases
  // any caller still waiting for the computer to come online.
  Terminate();
  OnlineEvent.Set();
  ClearQueue();
}

void TStatusCountNewClass::Start() {
  // Does nothing while a thread object is held; after Terminate has joined it, Start can run the
  // thread again.
  if (thread_.joinable()) return;
  terminated_ = false;
  webClient_.Reset();
  probeClient_.Reset();
  running_ = true;
  // Reset before the thread starts, so WaitFor cannot see the previous run's signal.
  finished_.Reset();
  thread_ = std::thread([this] { Execute(); });
}

void TStatusCountNewClass::Terminate() {
  terminated_ = true;
  // Both clients are aborted before the join so that a request in progress does not hold up the
  // join.
  webClient_.Abort();
  probeClient_.Abort();
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

bool TStatusCountNewClass::WaitFor(uint32_t ms) {
  // Returns true at once when no thread was started or it has already been joined.
  if (!thread_.joinable()) return true;
  return finished_.Wait(ms);
}

// Channel and serial are read by the thread for every request, so they
// change under the queue lock.
void TStatusCountNewClass::SetChannel(std::string_view channel) {
  std::lock_guard lock(queueLock_);
  channel_ = FilterChannel(channel);
}

void TStatusCountNewClass::SetSerial(std::string_view serial) {
  // Filtered outside the lock; the lock guards only the assignment.
  std::string filtered = FilterSerial(serial);
  std::lock_guard lock(queueLock_);
  if (filtered != serial_) serial_ = std::move(filtered);
}

std::string TStatusCountNewClass::Channel() {
  std::lock_guard lock(queueLock_);
  return channel_;
}

std::string TStatusCountNewClass::Serial() {
  std::lock_guard lock(queueLock_);
  return serial_;
}

void TStatusCountNewClass::Enqueue(uint8_t type, TFormParams values, bool success) {
  TCountTask task;
  task.Type = type;
  task.Values = std::move(values);
  task.Success = success;
  std::lock_guard lock(queueLock_);
  // Stamped under the lock, so Ids rise in queue order; Execute matches on the Id to write a
  // result back.
  task.Id = ++lastId_;
  queue_.push_back(std::move(task));
}

void TStatusCountNewClass::ReportUsage(int useType) {
  Enqueue(kCountUsage, {{"usetype", std::to_string(useType)}}, true);
}

void TStatusCountNewClass::ReportUSBCreation(bool success, int usbModeIndex, std::string_view codeText,
                                             std::string_view failText, int method) {
  // The mode index is sent one-based (index 0 is "1"), and the status is "2" for success and "1"
  // for failure. A failure text is added only on failure.
  TFormParams v = {{"usbmode", std::to_string(usbModeIndex + 1)},
                   {"method", std::to_string(method)},
                   {"make_udisk_code", std::string(TrimView(codeText))},
                   {"build_udisk_status", success ? "2" : "1"}};
  if (!success) v.emplace_back("udisk_faild_msg", CleanFailText(failText));
  Enqueue(kCountUSBCreation, std::move(v), success);
}

void TStatusCountNewClass::ReportLocalInstall(bool success, int model, std::string_view failText) {
  TFormParams v = {{"build_local_model", std::to_string(model)}, {"build_local_status", success ? "2" : "1"}};
  if (!success) v.emplace_back("build_local_fail_msg", CleanFailText(failText));
  Enqueue(kCountLocalInstall, std::move(v), success);
}

void TStatusCountNewClass::ReportInstall(int64_t mode, uint64_t fileSize,
                                         std::string_view fileName, int64_t type, int64_t installId,
                                         const platform::OsVersionInfo& os) {
  TFormParams v = {{"install_type", std::to_string(type)},
                   {"install_system_model", std::to_string(mode)},
                   {"system", SystemNameFor(os)}};
  // Only a negative id is omitted; 0 is still sent.
  if (installId >= 0) v.emplace_back("install_unid", std::to_string(installId));
  if (std::string serial = Serial(); !serial.empty()) v.emplace_back("udisk_serialnumber", serial);
  std::string name;
  // Only '&' is stripped from the file name; line breaks are kept, unlike in CleanFailText.
  for (char c : fileName)
    if (c != '&') name += c;
  v.emplace_back("imgname", name);
  v.emplace_back("imgsize", std::to_string(fileSize));
  // InstalledFromFile is read when the event is queued, not when it is sent.
  v.emplace_back("myself", InstalledFromFile ? "1" : "2");
  Enqueue(kCountInstall, std::move(v), true);
}

void TStatusCountNewClass::ReportSoftware(std::string_view nameValue) {
  Enqueue(kCountSoftware, {{"sp_soft_name", std::string(nameValue)}}, true);
}

void TStatusCountNewClass::ReportDownload(int downloadType, std::string_view osText, std::string_view failText,
                                          bool success, int platformKind) {
  TFormParams v = {{"system_download_type", std::to_string(downloadType)},
                   {"system_version", std::string(osText)},
                   {"system_pf", std::to_string(platformKind)},
                   {"system_download_status", success ? "2" : "1"}};
  if (!success) v.emplace_back("system_d_faild_msg", CleanFailText(failText));
  Enqueue(kCountDownload, std::move(v), success);
}

void TStatusCountNewClass::ClearQueue() {
  std::lock_guard lock(queueLock_);
  // Also removes the task the thread is currently sending; Execute's Id check then discards that
  // task's result.
  queue_.clear();
}

size_t TStatusCountNewClass::Pending() {
  std::lock_guard lock(queueLock_);
  // Done tasks remain at the front until Execute pops them, hence the count rather than the size.
  return static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(), [](const auto& t) { return !t.Done; }));
}

bool TStatusCountNewClass::MakeVersionMarker(std::string_view folder, std::string& markerFile) {
  markerFile.clear();
  auto& p = platform::Current();
  const std::string temp = core::TempFileName("", true);
  if (temp.empty()) return false;
  // The marker file contains its own temporary file name in ANSI, followed by CRLF.
  const std::string line = p.system.Utf8ToAnsi(wp::FileName(temp)) + "\r\n";
  bool ok = core::WriteWholeFile(temp, line);
  const std::string target =
      wp::IncludeTrailingSeparator(folder) + VersionMarkerName(core::ProgramVersion(), Channel());
  ok = ok && p.files.CopyFile(temp, target, false);
  p.files.DeleteFile(temp);
  // The target path is returned even when writing or copying failed, so callers must check the
  // result.
  markerFile = target;
  return ok;
}

bool TStatusCountNewClass::Probe() {
  // The two probe addresses are tried in order, and a missing setting is skipped. The first 2xx
  // answer wins; with neither configured the probe fails.
  for (const char* key : {"ProbeNcsi", "ProbeRobots"}) {
    std::string url = core::BuildSetting(key);
    if (url.empty()) continue;
    THttpResponse r = probeClient_.Get(url);
    if (r.Status >= 200 && r.Status < 300) return true;
  }
  return false;
}

bool TStatusCountNewClass::OnlineTest() {
  auto& system = platform::Current().system;
  uint32_t flags = 0;
  const bool state = system.InternetGetConnectedState(flags);
  bool online = state;
  bool probe = true;
  if (hasNetworkList_) {
    const bool connected = system.NetworkIsConnected();
    online = state && connected;
    // The manager's word is enough unless it sees a network without access
    // to the Internet.
    probe = connected && !system.NetworkIsConnectedToInternet();
  }
  // A confirmed connection is not probed again until a test finds the
  // computer offline.
  if (online && probe && !ConnectivityConfirmed) online = Probe();
  // Stored so the next test skips the probe while the computer stays online.
  ConnectivityConfirmed = online;
  return online;
}

bool TStatusCountNewClass::Send(TCountTask& task) {
  auto& system = platform::Current().system;
  TFormParams params = {{"timestamp", std::to_string(LocalTimestamp(system.GetLocalTime()))},
                        {"echostr", NewEchoStr()},
                        {"type", std::to_string(task.Type)},
                        {"uuid", uuid_},
                        {"version", version_}};
  if (std::string channel = Channel(); !channel.empty()) params.emplace_back("channel", channel);
  params.insert(params.end(), task.Values.begin(), task.Values.end());

  const std::string url = StatsEndpoint(core::BuildSetting("StatsHost"));
  // A missing StatsHost counts as a failed attempt, so the event is retried and eventually
  // dropped.
  if (url.empty()) return false;
  const TSignedForm form = SignForm(params, core::BuildSetting("StatsToken"));
  THttpResponse r = webClient_.PostForm(url, form.Body);
  // A non-2xx status or an unparsable answer fails the attempt; a parsed code of -1 also fails it,
  // through Done.
  if (r.Status < 200 || r.Status >= 300) return false;
  TCountAnswer a = ParseCountAnswer(r.Body);
  if (!a.Parsed) return false;
  task.ResultCode = a.Code;
  task.ResultMessage = a.Message;
  // The install id the service hands out is used for any further attempt.
  if (task.Type == kCountInstall && a.Data && *a.Data >= 0) {
    // Replaces an existing install_unid or adds one. Because the caller writes this copy back to
    // the queue, the change reaches later attempts.
    auto id = std::find_if(task.Values.begin(), task.Values.end(),
                           [](const auto& v) { return v.first == "install_unid"; });
    if (id != task.Values.end())
      id->second = std::to_string(*a.Data);
    else
      task.Values.emplace_back("install_unid", std::to_string(*a.Data));
  }
  return a.Done();
}

void TStatusCountNewClass::Execute() {
  auto& clock = ClockOr(clock_);
  while (!terminated_) {
    // While offline, the event stays reset, queued events wait, and connectivity is polled every
    // 100 ms.
    if (!OnlineTest()) {
      OnlineEvent.Reset();
      clock.Sleep(100);
      continue;
    }
    OnlineEvent.Set();

    // Take a copy of the front event: producers may queue (or clear) while
    // it is being sent.
    std::optional<TCountTask> current;
    {
      std::lock_guard lock(queueLock_);
      while (!queue_.empty() && queue_.front().Done) queue_.pop_front();
      // A new task has NextTry 0 and is ready at once. A task waiting for a retry blocks every
      // event behind it until its time comes.
      if (!queue_.empty() && queue_.front().NextTry <= clock.TickCount64()) current = queue_.front();
    }

    bool sent = false;
    if (current) {
      current->Done = Send(*current);
      if (!current->Done) {
        ++current->Attempts;
        // Failed attempts 1, 2 and 3 wait 1, 2 and 3 seconds; the fourth failure gives the event
        // up.
        if (current->Attempts < kStatsMaxAttempts)
          current->NextTry = clock.TickCount64() + current->Attempts * 1000ull;
        else
          current->Done = true;  // given up
      }
      sent = true;
      std::lock_guard lock(queueLock_);
      // Write the outcome back unless the queue was cleared meanwhile.
      if (!queue_.empty() && queue_.front().Id == current->Id) queue_.front() = *current;
    }

    // Stops only after an attempt in this pass, so a reporter started with an empty queue keeps
    // running until something is sent.
    if (sent && StopWhenIdle && Pending() == 0) break;
    clock.Sleep(10);
  }
  // Cleared before finished_ is signalled, so Running() is already false when WaitFor returns.
  running_ = false;
  finished_.Set();
}

}  // namespace vlm::online
