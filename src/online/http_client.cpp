/*
 * Wraps libcurl easy handles: each Get or PostForm builds a fresh handle in Perform, sets
 * protocols, redirects, time-outs, certificate checks and callbacks, runs it synchronously and
 * turns the outcome into a THttpResponse. The atomic aborted_ flag is read before the request, by
 * the data and progress callbacks during it, and after it, so Abort from another thread ends a
 * running transfer and marks its result as aborted. libcurl's global setup runs once per process,
 * when the first client is built.
 */
#include "online/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/app_config.h"
#include "core/sys_files.h"
#include "platform/winpath.h"

namespace vlm::online {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  const std::atomic<bool>* aborted = nullptr;
};

// Returning fewer bytes than delivered makes libcurl stop with a write error, which Perform then
// reports as aborted.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (*t->aborted) return 0;  // ends the transfer with a write error
  t->body.append(data, size * count);
  return size * count;
}

// A non-zero return makes libcurl abort the transfer, so Abort also ends a transfer that is
// waiting for data.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return *static_cast<Transfer*>(user)->aborted ? 1 : 0;
}

}  // namespace

// The file sits in the program's folder under the name the build setting gives; an empty setting
// means no extra certificate.
std::string ServicesCertificatePem() {
  std::string name = core::BuildSetting("ServicesCertificate");
  if (name.empty()) return {};
  std::string file = platform::winpath::Join(platform::winpath::Parent(core::ProgramFile()), name);
  return core::ReadWholeFile(file);
}

THttpClient::THttpClient(uint32_t timeoutMs) : timeoutMs_(timeoutMs) { GlobalInit(); }

THttpResponse THttpClient::Get(std::string_view url) { return Perform(url, nullptr); }

THttpResponse THttpClient::PostForm(std::string_view url, std::string_view body) {
  // The body is copied so it stays valid through the whole transfer, during which libcurl reads
  // the POSTFIELDS data.
  std::string copy(body);
  return Perform(url, &copy);
}

THttpResponse THttpClient::Perform(std::string_view url, const std::string* postBody) {
  THttpResponse r;
  if (aborted_) {
    r.Aborted = true;
    r.Error = "aborted";
    return r;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    r.Error = "cannot create a request";
    return r;
  }
  Transfer t;
  t.aborted = &aborted_;
  std::string target(url);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  // Only http and https, for the first request and for up to five redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals, which matters when requests run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs_));
  // Send and receive time-outs: a transfer that stalls for the time-out ends.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounded up to whole seconds: 2500 ms gives 3 seconds below one byte per second.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timeoutMs_ + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string pem = ServicesCertificatePem();
  // CURL_BLOB_COPY makes libcurl keep its own copy of the PEM text.
  curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
  if (!pem.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  // Declared after the handle, so the list outlives curl_easy_perform, which reads it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (postBody) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->data());
  }
  CURLcode rc = curl_easy_perform(c);
  // An abort during the transfer wins over libcurl's own result code.
  if (aborted_) {
    r.Aborted = true;
    r.Error = "aborted";
    return r;
  }
  if (rc != CURLE_OK) {
    r.Error = curl_easy_strerror(rc);
    return r;
  }
  long status = 0;
  // With redirects followed, this is the status of the last answer.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r.Status = static_cast<int>(status);
  r.Body = std::move(t.body);
  return r;
}

}  // namespace vlm::online
