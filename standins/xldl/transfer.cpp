#include "xldl/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "online/xldl_api.h"
#include "platform/platform.h"
#include "platform/winpath.h"
#include "xldl/engine_files.h"

namespace vlm::xldl {

namespace xl = online::xl;
namespace pf = platform;

namespace {

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Connection set-up and stall limits of a transfer.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 30;
constexpr long kReceiveBufferBytes = 512 * 1024;
constexpr long kMaxRedirects = 5;
// How often the bookkeeping file follows the data while bytes arrive.
constexpr uint64_t kConfigIntervalMs = 1000;
// Speed is measured over windows of about this length.
constexpr uint64_t kSpeedWindowMs = 1000;

uint8_t ErrorOfCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return xl::kErrTimeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return xl::kErrInvalidUrl;
    default:
      // Name resolution, refused or broken connections, answers cut short:
      // the address gave no usable source for the data.
      return xl::kErrNoIp;
  }
}

}  // namespace

// One pass of the worker: the open data file and what this request added.
struct Transfer::Run {
  Transfer& task;
  CURL* curl = nullptr;
  pf::HandlePtr data;
  int64_t offset = 0;   // bytes kept from before this request
  int64_t received = 0; // bytes of this request's body written
  int64_t total = 0;    // 0 while unknown
  bool begun = false;   // the answer's status has been looked at
  uint8_t error = 0;    // set by a callback that ended the transfer
  uint64_t lastConfigTick = 0;

  int64_t Done() const { return offset + received; }

  void SaveConfig() {
    WritePartialConfig(ConfigFile(task.target_), PartialConfig{task.url_, total, Done()});
    lastConfigTick = NowMs();
  }

  void Publish() {
    std::lock_guard lock(task.mu_);
    task.progress_.total = total;
    task.progress_.done = Done();
  }

  // The first bytes of the final answer: a full answer to a range request
  // starts the file again; the length gives the total.
  bool Begin() {
    begun = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (offset > 0 && status != 206) {
      if (!data->Seek(0, pf::SeekOrigin::Begin, nullptr) || !data->SetEndOfFile()) {
        error = xl::kErrWriteFile;
        return false;
      }
      offset = 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total = length >= 0 ? offset + length : 0;
    Publish();
    SaveConfig();
    return true;
  }

  static size_t OnData(char* bytes, size_t size, size_t count, void* user) {
    auto* r = static_cast<Run*>(user);
    const size_t n = size * count;
    if (r->task.stop_) return 0;
    if (!r->begun && !r->Begin()) return 0;
    uint32_t written = 0;
    if (!r->data->Write(bytes, static_cast<uint32_t>(n), written) || written != n) {
      r->error = xl::kErrWriteFile;
      return 0;
    }
    r->received += static_cast<int64_t>(n);
    const uint64_t now = NowMs();
    {
      std::lock_guard lock(r->task.mu_);
      Transfer& t = r->task;
      t.progress_.done = r->Done();
      if (r->total > 0 && r->Done() > r->total) t.progress_.total = r->total = r->Done();
      t.lastDataTick_ = now;
      t.speedWindowBytes_ += static_cast<int64_t>(n);
      const uint64_t elapsed = now - t.speedWindowStart_;
      if (elapsed >= kSpeedWindowMs) {
        t.progress_.speed = static_cast<int32_t>(std::min<int64_t>(t.speedWindowBytes_ * 1000 / static_cast<int64_t>(elapsed), INT32_MAX));
        t.speedWindowStart_ = now;
        t.speedWindowBytes_ = 0;
      }
    }
    if (now - r->lastConfigTick >= kConfigIntervalMs) r->SaveConfig();
    return n;
  }

  // Called at least once a second, also while nothing arrives: a stop
  // request ends the transfer even when it is stalled.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Run*>(user)->task.stop_ ? 1 : 0;
  }
};

Transfer::Transfer(std::string url, std::string saveFolder, std::string fileName, bool resume)
    : url_(std::move(url)),
      target_(pf::winpath::Join(saveFolder, fileName)),
      continuePartial_(resume) {
  progress_.state = xl::kStatePaused;
}

Transfer::~Transfer() { ForceStop(); }

bool Transfer::Start() {
  std::lock_guard control(control_);
  {
    std::lock_guard lock(mu_);
    const uint8_t s = progress_.state;
    if (s == xl::kStateDownloading || s == xl::kStateStartPending) return true;
    if (s == xl::kStateStopPending || s == xl::kStateComplete) return false;
  }
  if (worker_.joinable()) worker_.join();
  stop_ = false;
  force_ = false;
  {
    std::lock_guard lock(mu_);
    progress_.state = xl::kStateStartPending;
    progress_.error = 0;
    progress_.speed = 0;
  }
  worker_ = std::thread(&Transfer::Work, this);
  return true;
}

void Transfer::RequestStop() {
  std::lock_guard lock(mu_);
  const uint8_t s = progress_.state;
  if (s == xl::kStateDownloading || s == xl::kStateStartPending) {
    stop_ = true;
    progress_.state = xl::kStateStopPending;
  }
}

void Transfer::ForceStop() {
  std::lock_guard control(control_);
  force_ = true;
  RequestStop();
  if (worker_.joinable()) worker_.join();
}

Progress Transfer::Snapshot() const {
  std::lock_guard lock(mu_);
  Progress p = progress_;
  // A speed measured before the data stopped coming is stale.
  if (p.state != xl::kStateDownloading || NowMs() - lastDataTick_ > 2 * kSpeedWindowMs) p.speed = 0;
  return p;
}

void Transfer::Finish(uint8_t state, uint8_t error) {
  std::lock_guard lock(mu_);
  progress_.state = state;
  progress_.error = error;
  progress_.speed = 0;
}

void Transfer::Work() {
  try {
    auto& files = pf::Current().files;
    const std::string dataFile = DataFile(target_);
    const std::string configFile = ConfigFile(target_);
    Run r{*this};

    // Partial files: continue them when they belong to this address, else
    // start from nothing.
    PartialConfig partial;
    uint64_t dataSize = 0;
    const bool havePartial = continuePartial_ && ReadPartialConfig(configFile, partial) && partial.url == url_ &&
                             files.GetFileSize(dataFile, dataSize);
    if (havePartial) {
      r.offset = std::min<int64_t>(partial.done, static_cast<int64_t>(dataSize));
      r.total = partial.total;
    } else {
      files.DeleteFile(dataFile);
      files.DeleteFile(configFile);
    }
    r.data = files.CreateFile(dataFile, pf::kGenericWrite, pf::kFileShareRead, pf::Disposition::OpenAlways);
    if (!r.data || !r.data->Seek(r.offset, pf::SeekOrigin::Begin, nullptr) || !r.data->SetEndOfFile()) {
      Finish(xl::kStateError, xl::kErrCreateFile);
      return;
    }
    continuePartial_ = true;  // from now on the partial files are this task's own
    r.Publish();
    r.SaveConfig();
    {
      std::lock_guard lock(mu_);
      if (progress_.state == xl::kStateStartPending) progress_.state = xl::kStateDownloading;
      speedWindowStart_ = NowMs();
      speedWindowBytes_ = 0;
    }

    // A partial download that already holds every byte needs no request.
    bool complete = r.total > 0 && r.offset == r.total;
    if (!complete && !stop_) {
      std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
      if (!curl) {
        Finish(xl::kStateError, xl::kErrUnknown);
        return;
      }
      r.curl = curl.get();
      CURL* c = curl.get();
      const std::string trust = TrustedCertificates(c);
      curl_blob blob{const_cast<char*>(trust.data()), trust.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
      curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!trust.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
      // Large reads: fewer write calls per megabyte, as the command-line tools do.
      curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Run::OnData);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Run::OnProgress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r);
      // A plain range request ("bytes=<done>-"): a server that answers with
      // the whole file instead is accepted and the file starts again.
      const std::string range = std::to_string(r.offset) + "-";
      if (r.offset > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());

      CURLcode rc = curl_easy_perform(c);
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      if (rc == CURLE_HTTP_RETURNED_ERROR && status == 416 && r.offset > 0 && !stop_) {
        // The server no longer has the bytes we hold: start again from zero.
        r.offset = 0;
        r.total = 0;
        r.begun = false;
        if (!r.data->Seek(0, pf::SeekOrigin::Begin, nullptr) || !r.data->SetEndOfFile()) {
          Finish(xl::kStateError, xl::kErrWriteFile);
          return;
        }
        curl_easy_setopt(c, CURLOPT_RANGE, nullptr);
        rc = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      }
      if (rc == CURLE_OK && !r.begun) {
        // An empty body never reached the data callback.
        if (!r.Begin()) rc = CURLE_WRITE_ERROR;
      }
      r.Publish();

      if (stop_) {
        r.SaveConfig();
        r.data.reset();
        Finish(xl::kStatePaused, force_ ? xl::kErrCancelled : xl::kErrUnknown);
        return;
      }
      uint8_t error = 0;
      if (rc != CURLE_OK) {
        error = r.error ? r.error : ErrorOfCurl(rc);
      } else if (status < 200 || status >= 300) {
        error = xl::kErrInvalidUrl;  // an answer without the file (a redirect to nowhere, ...)
      } else if (r.total > 0 && r.Done() != r.total) {
        error = xl::kErrNoIp;  // the answer ended short of its length
      }
      if (error) {
        r.SaveConfig();
        r.data.reset();
        Finish(xl::kStateError, error);
        return;
      }
      if (r.total == 0) r.total = r.Done();
      complete = true;
    }
    if (!complete) {  // stopped before the request was made
      r.data.reset();
      Finish(xl::kStatePaused, force_ ? xl::kErrCancelled : xl::kErrUnknown);
      return;
    }

    r.data.reset();
    r.Publish();
    files.DeleteFile(configFile);
    if (!files.MoveFileEx(dataFile, target_, pf::kMoveFileReplaceExisting)) {
      r.SaveConfig();  // the data stays resumable
      Finish(xl::kStateError, xl::kErrRename);
      return;
    }
    Finish(xl::kStateComplete, 0);
  } catch (const std::exception&) {
    Finish(xl::kStateError, xl::kErrUnknown);
  }
}

}  // namespace vlm::xldl
