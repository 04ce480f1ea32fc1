/*
 * Reads and writes the INI-style bookkeeping file of a partial download and builds the PEM text a
 * transfer trusts. File access goes through the platform's file service, and ReadWhole plus
 * IniValue serve both the bookkeeping file and the settings file beside the running program.
 * ReadPartialConfig changes its output only when the URL is present and both counts parse as
 * non-negative integers.
 */
#include "xldl/engine_files.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::xldl {

namespace pf = platform;
namespace wp = platform::winpath;

namespace {

// Reads in 64 KiB chunks until a read returns no bytes; any failed read makes the whole call fail.
// Write sharing lets a file still open for writing elsewhere be read.
bool ReadWhole(std::string_view file, std::string& text) {
  auto h = pf::Current().files.CreateFile(file, pf::kGenericRead, pf::kFileShareRead | pf::kFileShareWrite,
                                          pf::Disposition::OpenExisting);
  if (!h) return false;
  text.clear();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    uint32_t got = 0;
    if (!h->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), got)) return false;
    if (got == 0) return true;
    text.append(buffer.data(), got);
  }
}

// "key=value" lines of one INI section; the key compared case-insensitively.
std::string IniValue(std::string_view text, std::string_view section, std::string_view key) {
  // Lines split on "\n" with a trailing "\r" removed; empty lines and ";" comments are skipped.
  // The first matching key wins, and its value is returned untrimmed. Example:
  // "[Download]\r\nTotal=42" with key "total" gives "42"; a missing key gives "".
  bool inSection = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      inSection = close != std::string_view::npos && wp::EqualsNoCase(line.substr(1, close - 1), section);
      continue;
    }
    size_t eq = line.find('=');
    if (inSection && eq != std::string_view::npos && wp::EqualsNoCase(line.substr(0, eq), key))
      return std::string(line.substr(eq + 1));
  }
  return {};
}

bool ParseInt(const std::string& text, int64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits of a non-negative number: "", "12x" and "-1" all fail.
  return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

}  // namespace

bool ReadPartialConfig(std::string_view file, PartialConfig& config) {
  std::string text;
  if (!ReadWhole(file, text)) return false;
  // Parsed into a local copy so the caller's config stays unchanged on any failure.
  PartialConfig c;
  c.url = IniValue(text, "Download", "Url");
  if (c.url.empty() || !ParseInt(IniValue(text, "Download", "Total"), c.total) ||
      !ParseInt(IniValue(text, "Download", "Done"), c.done))
    return false;
  config = c;
  return true;
}

bool WritePartialConfig(std::string_view file, const PartialConfig& config) {
  std::string text = "[Download]\r\nUrl=" + config.url + "\r\nTotal=" + std::to_string(config.total) +
                     "\r\nDone=" + std::to_string(config.done) + "\r\n";
  // CreateAlways truncates any old file; success requires every byte written.
  auto h = pf::Current().files.CreateFile(file, pf::kGenericWrite, pf::kFileShareRead, pf::Disposition::CreateAlways);
  if (!h) return false;
  uint32_t written = 0;
  return h->Write(text.data(), static_cast<uint32_t>(text.size()), written) && written == text.size();
}

std::string TrustedCertificates(CURL* curl) {
  auto& platform = pf::Current();
  auto args = wp::SplitCommandLine(platform.processes.GetCommandLine());
  if (args.empty()) return {};
  // The settings file is looked for in the folder of the running program, found from the first
  // command-line word.
  const std::string folder = wp::Parent(platform.files.GetFullPathName(args[0]));
  std::string settings;
  if (!ReadWhole(wp::Join(folder, "velmorin.settings"), settings)) return {};
  std::string name = IniValue(settings, "Build", "ServicesCertificate");
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
  std::string pem;
  if (name.empty() || !ReadWhole(wp::Join(folder, name), pem) || pem.empty()) return {};

  // A certificate blob replaces the default bundle, so the system's roots
  // (a host file of this computer) go in front of the service certificate.
  std::string trusted;
  char* bundle = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle) {
    std::ifstream in(bundle, std::ios::binary);
    trusted.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A missing final newline is added so the service certificate's PEM block starts on its own
    // line.
    if (!trusted.empty() && trusted.back() != '\n') trusted += '\n';
  }
  return trusted + pem;
}

}  // namespace vlm::xldl
