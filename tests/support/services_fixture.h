// The services stand-in for a test: starts velmorin-services on free ports
// with a kit folder and the build's settings, certificate and key, offers
// its addresses and test switches, and stops it when the fixture goes.
//
//   test::ServicesFixture services(kitDir);
//   services.Control({{"down", "primary"}});
//   services.WriteSettings(programFolder);   // velmorin.settings for a test
//
// The control calls go to the fallback endpoint (plain HTTP) through a
// small socket client, so test programs need no HTTP library for them.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vlm::test {

namespace services_detail {

inline std::string FormEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

inline std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace services_detail

class ServicesFixture {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // The build's program folder (where velmorin-cli is), and the pieces
  // the build made for the stand-in.
  static std::filesystem::path ProgramDir() { return std::filesystem::path(VLM_CLI_PATH).parent_path(); }
  static std::filesystem::path ProgramFile() { return ProgramDir() / "velmorin-services"; }
  static std::filesystem::path SettingsFile() { return ProgramDir() / "velmorin.settings"; }
  static std::filesystem::path CertificateFile() { return ProgramDir() / "Data" / "services.crt"; }
  static std::filesystem::path KeyFile() { return ProgramDir().parent_path() / "services" / "services.key"; }

  // `kit` may be empty (no manifests); `extra` are more options such as
  // {"--down", "primary"}.
  explicit ServicesFixture(const std::filesystem::path& kit = {}, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {ProgramFile().string(), "--port", "0",
                                     "--settings", SettingsFile().string(),
                                     "--certificate", CertificateFile().string(),
                                     "--key", KeyFile().string()};
    if (!kit.empty()) args.insert(args.end(), {"--kit", kit.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    Start(args);
  }
  ~ServicesFixture() { Stop(); }
  ServicesFixture(const ServicesFixture&) = delete;
  ServicesFixture& operator=(const ServicesFixture&) = delete;

  // Base addresses with a trailing "/": "https://127.0.0.1:N/", "http://127.0.0.1:M/".
  const std::string& Primary() const { return primary_; }
  const std::string& Fallback() const { return fallback_; }
  int FallbackPort() const { return std::stoi(fallback_.substr(fallback_.rfind(':') + 1)); }

  // Sets test switches (down, fail, garbage, rate, cut, damage, reset);
  // throws with the service's message when it refuses them.
  nlohmann::json Control(const Fields& fields) const {
    std::string body;
    for (const auto& [name, value] : fields)
      body += (body.empty() ? "" : "&") + services_detail::FormEscape(name) + "=" + services_detail::FormEscape(value);
    return Call("POST", "/_control", body);
  }
  // The request log: objects with server, method, path, range, status.
  nlohmann::json Requests() const { return Call("GET", "/_requests"); }
  void ClearRequests() const { Call("DELETE", "/_requests"); }
  // The accepted statistics events: their parameters without "sign".
  nlohmann::json Events() const { return Call("GET", "/_events"); }
  void ClearEvents() const { Call("DELETE", "/_events"); }

  // Writes `folder`/velmorin.settings: the build's settings with the
  // endpoints, statistics host and probes pointing at this instance, and
  // copies the certificate to `folder`/Data/services.crt beside it.
  void WriteSettings(const std::filesystem::path& folder) const {
    namespace fs = std::filesystem;
    const std::pair<std::string, std::string> keys[] = {
        {"UpdatePrimary", primary_},
        {"UpdateFallback", fallback_},
        {"StatsHost", primary_},
        {"ProbeNcsi", fallback_ + "ncsi.txt"},
        {"ProbeRobots", fallback_ + "robots.txt"},
        {"ServicesCertificate", "Data\\services.crt"},
    };
    std::istringstream in(services_detail::ReadAll(SettingsFile()));
    std::string line, text, section;
    std::vector<std::string> written;
    auto addMissing = [&] {
      if (section != "[Build]") return;
      for (const auto& [key, value] : keys)
        if (std::find(written.begin(), written.end(), key) == written.end()) text += key + "=" + value + "\r\n";
    };
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '[') {
        addMissing();
        section = line;
      } else if (section == "[Build]") {
        for (const auto& [key, value] : keys)
          if (line.rfind(key + "=", 0) == 0) {
            line = key + "=" + value;
            written.push_back(key);
          }
      }
      text += line + "\r\n";
    }
    addMissing();
    fs::create_directories(folder / "Data");
    fs::copy_file(CertificateFile(), folder / "Data" / "services.crt", fs::copy_options::overwrite_existing);
    const fs::path file = folder / "velmorin.settings";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }

 private:
  void Start(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The stand-in goes when the test program dies, whatever the cause.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    output_ = fds[0];
    std::string seen;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (primary_.empty() || fallback_.empty()) {
      pollfd p{output_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now()).count());
      char buffer[512];
      ssize_t n = left > 0 && poll(&p, 1, left) > 0 ? read(output_, buffer, sizeof buffer) : 0;
      if (n <= 0) {
        Stop();
        throw std::runtime_error("velmorin-services did not start: " + seen);
      }
      seen.append(buffer, static_cast<size_t>(n));
      std::istringstream lines(seen);
      std::string word, address;
      while (lines >> word >> address) {
        if (word == "primary") primary_ = address;
        if (word == "fallback") fallback_ = address;
      }
    }
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    if (output_ >= 0) close(output_);
    output_ = -1;
  }

  // One request to the fallback endpoint; the answer's JSON body.
  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(FallbackPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    }
    close(s);
    auto headerEnd = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || headerEnd == std::string::npos)
      throw std::runtime_error(method + " " + path + " failed: " + reply);
    return nlohmann::json::parse(reply.substr(headerEnd + 4));
  }

  pid_t pid_ = -1;
  int output_ = -1;
  std::string primary_, fallback_;
};

}  // namespace vlm::test
