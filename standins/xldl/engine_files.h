// The engine's small files: the bookkeeping of a partial download and the
// certificates a transfer trusts.
#pragma once
#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vlm::xldl {

// <target>.td.cfg: the address, the total size (0 unknown) and the bytes in
// <target>.td, as lines "Url=", "Total=", "Done=" under "[Download]".
struct PartialConfig {
  std::string url;
  int64_t total = 0;
  int64_t done = 0;
};

// Through the machine's file service; false when the file is missing or
// not a bookkeeping file.
bool ReadPartialConfig(std::string_view file, PartialConfig& config);
bool WritePartialConfig(std::string_view file, const PartialConfig& config);

// The PEM text of the certificates an HTTPS transfer accepts: the system's
// roots plus the service certificate named by the setting
// "ServicesCertificate" of velmorin.settings beside the running program.
// Empty when no service certificate is configured (the system's roots then
// apply as they are).
std::string TrustedCertificates(CURL* curl);

}  // namespace vlm::xldl
