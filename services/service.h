// What the maker's web services answer: manifests and component files of a
// kit folder, the statistics endpoint, the connectivity probes, and the
// switches tests use to make an endpoint misbehave.
#pragma once
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vlm::services {

enum class Endpoint { kPrimary, kFallback };

// How the service misbehaves on purpose. Paths in `garbage`, `cut` and
// `damage` are either a request path ("/v1/Data/UD.7z") or a path inside
// the kit ("Data/UD.7z"), which then matches under every manifest prefix.
struct Switches {
  bool primaryDown = false;
  bool fallbackDown = false;
  std::vector<std::pair<std::string, int>> fail;  // path prefix, status
  std::vector<std::string> garbage;
  std::vector<std::string> cut;
  std::vector<std::string> damage;
  uint64_t rate = 0;  // bytes per second of a file transfer; 0 = no limit

  // Applies one switch ("down", "fail", "garbage", "rate", "cut", "damage",
  // "reset"); false with `error` set when the name or value is bad.
  bool Apply(const std::string& name, const std::string& value, std::string& error);
  nlohmann::json ToJson() const;
};

class Service {
 public:
  Service(std::filesystem::path kit, std::string statsToken, Switches initial);

  // Installs the handlers on a server of the given endpoint.
  void Attach(httplib::Server& server, Endpoint endpoint);
  // Makes transfers in progress give up (the servers are stopping).
  void Stop() { stopping_ = true; }

 private:
  struct LogEntry {
    Endpoint server;
    std::string method, path, range;
    int status;
  };

  void Handle(Endpoint endpoint, const httplib::Request& req, httplib::Response& res);
  bool HandleControl(const httplib::Request& req, httplib::Response& res);
  void HandleStatistics(const httplib::Request& req, httplib::Response& res);
  void ServeKitFile(const httplib::Request& req, httplib::Response& res, const std::string& relative,
                    const Switches& switches);
  // The kit file a relative request path names; empty when it does not
  // exist or lies outside the kit.
  std::optional<std::filesystem::path> KitFile(const std::string& relative) const;
  void Record(Endpoint endpoint, const httplib::Request& req, int status);

  const std::filesystem::path kit_;
  const std::string token_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards everything below
  Switches switches_;
  std::vector<LogEntry> log_;
  std::vector<nlohmann::json> events_;
  uint64_t nextInstallId_ = 1001;
};

}  // namespace vlm::services
