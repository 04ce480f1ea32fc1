// TStatusCountNewClass: the usage-statistics thread. Producers queue events
// (feature runs and their outcome, the installer's one-time report); the
// thread sends them one at a time, in queue order, as signed form posts to
// the statistics service, tries each up to four times and then drops it.
// Nothing waits for a report, and nothing is sent while the computer is
// offline.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "online/http_client.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace vlm::online {

// Name and value pairs of one request, in the order they were collected.
using TFormParams = std::vector<std::pair<std::string, std::string>>;

// Event numbers ("type").
enum : uint8_t {
  kCountUsage = 2,
  kCountUSBCreation = 3,
  kCountLocalInstall = 4,
  kCountInstall = 5,
  kCountSoftware = 6,
  kCountDownload = 9,
};

// Usage marks of event 2.
enum : int { kUseNetworkUp = 0, kUseISOCreation = 1, kUseDataBackup = 2, kUseSystemBackup = 3 };

inline constexpr uint32_t kStatsTimeoutMs = 3000;
inline constexpr uint8_t kStatsMaxAttempts = 4;
inline constexpr std::string_view kStatsPath = "api/vlm/v1/setData";

// One queued event.
struct TCountTask {
  uint8_t Type = 0;
  TFormParams Values;  // the event's own parameters
  bool Success = false;
  bool Done = false;
  uint8_t Attempts = 0;
  uint64_t NextTry = 0;  // tick count of the earliest next attempt
  int64_t ResultCode = 0;
  std::string ResultMessage;
  uint64_t Id = 0;  // the queue's stamp, unique within one reporter
};

// --- pure rules -------------------------------------------------------------

// The signature's percent-encoding of UTF-8 bytes: letters, digits and
// !$'()*-.@_ stay, a space is "+", any other byte "%xx" in lower case.
std::string StatsEncode(std::string_view utf8);

// An error text as the service takes it: without "&" and line breaks.
std::string CleanFailText(std::string_view text);

// Only the ASCII letters and digits; the channel keeps at most 12 of them.
std::string FilterChannel(std::string_view channel);
std::string FilterSerial(std::string_view serial);

struct TSignedForm {
  std::string SigningText;  // with the token: what the signature covers
  std::string Sign;         // 40 lower-case hex digits
  std::string Body;         // what is posted: no token, "sign" last
};

// Sorts the parameters and `token` by name (ignoring case), encodes each
// trimmed name and value, signs the joined text with SHA-1 and builds the
// body without the token.
TSignedForm SignForm(const TFormParams& params, std::string_view token);

// The service's answer: done unless "code" is -1 (a missing code reads 0);
// an answer that is not a JSON object leaves the event not done.
struct TCountAnswer {
  bool Parsed = false;
  int64_t Code = 0;
  std::string Message;
  std::optional<int64_t> Data;  // "data" as a 64-bit number, when present
  bool Done() const { return Parsed && Code != -1; }
};
TCountAnswer ParseCountAnswer(std::string_view body);

// The text the machine id is made of: model, firmware revision and serial
// of the first disk (trimmed, joined by single spaces), processor leaf 0
// as signed decimals EAX EBX EDX ECX (nothing when `cpu` is null), and the
// first adapter's address "AA-BB-CC-DD-EE-FF" (all zero when `mac` is null).
std::string MachineIdText(std::string_view model, std::string_view firmware, std::string_view serial,
                          const platform::CpuidResult* cpu, const std::vector<uint8_t>* mac);
// Upper-case hex MD5 of the ANSI bytes of MachineIdText for this computer.
std::string MachineId();
// Lower-case hex MD5 of "Velmorin" + the machine id.
std::string UuidFor(std::string_view machineId);

// "win7", "win10", ... for event 5.
std::string SystemNameFor(const platform::OsVersionInfo& version);

// "Ver_<version>" with "_<channel>" when there is a channel.
std::string VersionMarkerName(std::string_view version, std::string_view channel);

// Local date and time as whole seconds since 1970-01-01 00:00 (local).
int64_t LocalTimestamp(const platform::SystemTime& local);

// 32 lower-case hex digits of a new GUID.
std::string NewEchoStr();

// The statistics endpoint for a base address (with or without a trailing "/").
std::string StatsEndpoint(std::string_view host);

// --- the thread ---------------------------------------------------------------

class TStatusCountNewClass {
 public:
  // The program's (or the installer's) version and channel code; the clock
  // drives the retry times and the loop's waits (the platform's when null).
  TStatusCountNewClass(std::string version, std::string channel, platform::IClock* clock = nullptr);
  // Sets the events, aborts a running request, ends and waits for the
  // thread, and drops the queue.
  ~TStatusCountNewClass();
  TStatusCountNewClass(const TStatusCountNewClass&) = delete;
  TStatusCountNewClass& operator=(const TStatusCountNewClass&) = delete;

  // Starts the thread (once).
  void Start();
  // Asks the thread to end and waits for it.
  void Terminate();
  bool Running() const { return running_; }
  // Blocks until the thread has ended or `ms` passed (0xFFFFFFFF: for ever).
  bool WaitFor(uint32_t ms);

  // --- queue operations ---------------------------------------------------
  void ReportUsage(int useType);
  void ReportUSBCreation(bool success, int usbModeIndex, std::string_view codeText, std::string_view failText,
                         int method);
  void ReportLocalInstall(bool success, int model, std::string_view failText);
  // The "system" value comes from the version of the running Windows.
  void ReportInstall(int64_t mode, uint64_t fileSize, std::string_view fileName,
                     int64_t type, int64_t installId, const platform::OsVersionInfo& os);
  void ReportSoftware(std::string_view nameValue);
  void ReportDownload(int downloadType, std::string_view osText, std::string_view failText, bool success,
                      int platform);
  void ClearQueue();
  // Lets a caller queue several events that are then seen together.
  void LockQueue() { queueLock_.lock(); }
  void UnlockQueue() { queueLock_.unlock(); }
  // Events queued and not yet done.
  size_t Pending();

  void SetChannel(std::string_view channel);
  void SetSerial(std::string_view serial);
  std::string Channel();
  std::string Serial();
  const std::string& Version() const { return version_; }
  const std::string& Uuid() const { return uuid_; }

  // Set before Start: the thread ends once everything queued is done.
  std::atomic<bool> StopWhenIdle{false};
  bool InstalledFromFile = false;
  // Set while the computer is online.
  platform::ManualResetEvent OnlineEvent;
  std::atomic<bool> ConnectivityConfirmed{false};

  // Writes the version marker file into `folder`; true with its full path.
  bool MakeVersionMarker(std::string_view folder, std::string& markerFile);

  // One online test as the loop runs it (updates ConnectivityConfirmed).
  bool OnlineTest();

 private:
  void Execute();
  void Enqueue(uint8_t type, TFormParams values, bool success);
  // Sends the event once; fills its result fields and returns whether the
  // service accepted it.
  bool Send(TCountTask& task);
  bool Probe();

  std::string version_;
  std::string channel_;
  std::string serial_;
  std::string uuid_;
  platform::IClock* clock_;
  bool hasNetworkList_ = false;

  std::recursive_mutex queueLock_;
  std::deque<TCountTask> queue_;
  uint64_t lastId_ = 0;

  THttpClient webClient_{kStatsTimeoutMs};
  THttpClient probeClient_{kStatsTimeoutMs};
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  platform::ManualResetEvent finished_;
};

}  // namespace vlm::online
