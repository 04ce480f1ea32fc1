// THttpClient: the program's small HTTP client for manifests, catalogues,
// statistics and probes (file downloads go through the download engine).
// Connect, send and receive each have the client's time-out. HTTPS
// certificates are checked against the system's roots and the maker's
// service certificate that the build settings name ("ServicesCertificate").
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlm::online {

struct THttpResponse {
  int Status = 0;       // HTTP status; 0 when no answer came
  std::string Body;
  bool Aborted = false; // Abort() ended the request
  std::string Error;    // why no answer came (for logs, never shown raw)
};

class THttpClient {
 public:
  explicit THttpClient(uint32_t timeoutMs);
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  THttpResponse Get(std::string_view url);
  // POST with "Content-Type: application/x-www-form-urlencoded" and no
  // other header of the program's own.
  THttpResponse PostForm(std::string_view url, std::string_view body);

  // Makes a running request return at once, and every later one until
  // Reset() (the worker's shut-down). Safe from any thread.
  void Abort() { aborted_ = true; }
  void Reset() { aborted_ = false; }
  bool IsAborted() const { return aborted_; }

 private:
  THttpResponse Perform(std::string_view url, const std::string* postBody);

  uint32_t timeoutMs_;
  std::atomic<bool> aborted_{false};
};

// The PEM text of the maker's service certificate named by the build
// settings, read through the platform; empty when none is configured.
std::string ServicesCertificatePem();

}  // namespace vlm::online
