// libcurl as the services tests' client, and a small kit folder to serve.
#pragma once
#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/services_fixture.h"
#include "support/test_machine.h"

namespace vlm::test {

// Tests set only the fields they need with designated initialisers. The defaults give a GET with
// no body, verified against the build's certificate.
struct HttpOptions {
  std::string method = "GET";
  std::string body;  // sent as a form when not empty
  std::string range;  // "100-" for "Range: bytes=100-"
  bool trustBuild = true;  // verify with the build's certificate, else with the system's store
  bool pathAsIs = false;  // send "../" as written
  std::vector<std::string> resolve;  // "host:port:address"
};

// code is curl's transfer result and status is the HTTP code, so a reply can carry an error code
// together with a status and a partial body.
struct HttpReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case

  // Returns an empty string for a missing header. The name must be given in lower case to match
  // the stored keys.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Creates one easy handle per call and frees it before returning, so calls share no state beyond
// curl's global init.
inline HttpReply Fetch(const std::string& url, const HttpOptions& o = {}) {
  // A function-local static runs curl_global_init exactly once, on the first Fetch.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* resolve = nullptr;
  for (const auto& r : o.resolve) resolve = curl_slist_append(resolve, r.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  // CUSTOMREQUEST only changes the method word. HEAD also needs NOBODY, or curl would wait for a
  // body that never comes.
  if (o.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // Setting POSTFIELDS for every POST means a POST with an empty body still goes out as a form
  // post with zero length.
  if (!o.body.empty() || o.method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, o.body.c_str());
  // curl turns "100-" into the header "Range: bytes=100-".
  if (!o.range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, o.range.c_str());
  if (o.trustBuild) curl_easy_setopt(curl, CURLOPT_CAINFO, ServicesFixture::CertificateFile().c_str());
  if (o.pathAsIs) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // The unary + turns the captureless lambda into a plain function pointer, which curl's variadic
  // setopt needs. Returning size*count tells curl every byte was taken.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // Lines without a colon, such as the status line and the blank end line, are skipped. Names are
  // lower-cased, and values lose leading spaces and trailing CR, LF and spaces. A repeated header
  // keeps its last value.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n ") + 1);
      (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
    }
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  reply.code = curl_easy_perform(curl);
  // If no response arrived, the status stays 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  // The list is freed only after cleanup, because the handle refers to it until then. When no
  // resolve entries were given, resolve is null and freeing it does nothing.
  curl_slist_free_all(resolve);
  return reply;
}

// Creates any missing parent folders and overwrites an existing file.
inline void WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A kit: both manifests, a 200000-byte component (its bytes follow a
// pattern, so a slice shows where it came from), a small file and a link
// that leads out of the kit.
struct TestKit {
  std::filesystem::path dir = MakeTempDir("vlm-kit");
  std::string component;
  const std::string manifest = R"({"enable":true,"basic":[]})";
  const std::string channelManifest = R"({"enable":true,"channel":"ab12"})";

  // Each byte is bits 16 to 23 of a linear congruential generator seeded with 12345, so the bytes
  // vary from position to position.
  TestKit() {
    component.resize(200000);
    uint32_t x = 12345;
    for (auto& c : component) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 16);
    }
    WriteBytes(dir / "kit" / "update.json", manifest);
    WriteBytes(dir / "kit" / "update_ab12.json", channelManifest);
    WriteBytes(dir / "kit" / "Data" / "UD.7z", component);
    WriteBytes(dir / "kit" / "small.bin", "0123456789");
    // secret.txt lies beside the kit folder, not inside it. link.txt points to it, and up points
    // to the parent folder, so kit/up/secret.txt leads out of the kit.
    WriteBytes(dir / "secret.txt", "outside the kit");
    std::filesystem::create_symlink(dir / "secret.txt", dir / "kit" / "link.txt");
    std::filesystem::create_directory_symlink(dir, dir / "kit" / "up");
  }
  ~TestKit() { std::filesystem::remove_all(dir); }
  std::filesystem::path Kit() const { return dir / "kit"; }
};

}  // namespace vlm::test
