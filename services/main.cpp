// velmorin-services: the maker's web services on this computer, for the
// demo and the tests.
//
//   velmorin-services --port N [--http-port M] [--kit DIR] [--settings FILE]
//                     [--certificate CRT --key KEY]
//                     [--down primary|fallback|both|none] [--fail PREFIX:STATUS]
//                     [--garbage PATH] [--rate BYTES] [--cut PATH] [--damage PATH]
//
// The primary endpoint (HTTPS) listens on 127.0.0.1:N, the fallback (plain
// HTTP) on M; without --http-port the fallback takes N+1, or a free port
// when N is 0 (0 always means a free port). Defaults beside the program:
// the settings velmorin.settings, the certificate Data/services.crt, the
// key ../services/services.key (the build tree keeps it out of the
// program's folder). Once both listen, the program prints
//   primary https://127.0.0.1:N/
//   fallback http://127.0.0.1:M/
// and serves until SIGTERM or SIGINT. The switch options set the test
// switches at start; POST /_control on the fallback changes them later.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "service.h"

namespace fs = std::filesystem;
using vlm::services::Endpoint;

namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "velmorin-services: %s\n", message.c_str());
  std::exit(2);
}

// The value of `key` in section `section` of an INI file; empty when absent.
std::string IniValue(const fs::path& file, const std::string& section, const std::string& key) {
  std::ifstream in(file);
  if (!in) Fail("cannot read the settings " + file.string());
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      current = line.substr(1, line.find(']') - 1);
    } else if (current == section && line.rfind(key + "=", 0) == 0) {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

int PortArgument(const std::string& text) {
  try {
    size_t used = 0;
    int port = std::stoi(text, &used);
    if (used == text.size() && port >= 0 && port <= 65535) return port;
  } catch (const std::exception&) {
  }
  Fail("not a port: " + text);
}

// Binds to 127.0.0.1:port (a free port when 0); the port bound.
int Bind(httplib::Server& server, int port, const char* what) {
  if (port == 0) port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", port)) port = -1;
  if (port <= 0) Fail(std::string("cannot listen for the ") + what + " endpoint");
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path programDir = fs::read_symlink("/proc/self/exe").parent_path();
  int port = -1, httpPort = -1;
  fs::path kit, settings = programDir / "velmorin.settings", certificate = programDir / "Data" / "services.crt",
                key = programDir.parent_path() / "services" / "services.key";
  vlm::services::Switches switches;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Fail("missing value after " + a);
    std::string v = argv[++i];
    std::string error;
    if (a == "--port") port = PortArgument(v);
    else if (a == "--http-port") httpPort = PortArgument(v);
    else if (a == "--kit") kit = v;
    else if (a == "--settings") settings = v;
    else if (a == "--certificate") certificate = v;
    else if (a == "--key") key = v;
    else if (a.rfind("--", 0) == 0 && switches.Apply(a.substr(2), v, error)) continue;
    else Fail(error.empty() ? "unknown option " + a : error);
  }
  if (port < 0) Fail("usage: velmorin-services --port N [--http-port M] [--kit DIR] [--settings FILE] ...");
  if (httpPort < 0) httpPort = port == 0 ? 0 : port + 1;
  if (httpPort > 65535) Fail("no port after " + std::to_string(port) + " for the fallback endpoint");
  if (!kit.empty() && !fs::is_directory(kit)) Fail("the kit folder " + kit.string() + " does not exist");
  const std::string token = IniValue(settings, "Build", "StatsToken");
  if (token.empty()) Fail("the settings " + settings.string() + " hold no StatsToken");

  // The signals are taken by sigwait below; the servers' threads inherit
  // the mask and never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::SSLServer primary(certificate.c_str(), key.c_str());
  if (!primary.is_valid()) Fail("cannot load the certificate " + certificate.string() + " and its key");
  httplib::Server fallback;
  vlm::services::Service service(kit, token, switches);
  service.Attach(primary, Endpoint::kPrimary);
  service.Attach(fallback, Endpoint::kFallback);
  port = Bind(primary, port, "primary");
  httpPort = Bind(fallback, httpPort, "fallback");

  // A listener that ends by itself wakes the main thread, which stops all.
  auto listen = [](httplib::Server& server) {
    if (!server.listen_after_bind()) kill(getpid(), SIGTERM);
  };
  std::thread primaryThread(listen, std::ref(primary));
  std::thread fallbackThread(listen, std::ref(fallback));
  std::cout << "primary https://127.0.0.1:" << port << "/\n"
            << "fallback http://127.0.0.1:" << httpPort << "/" << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  service.Stop();
  primary.stop();
  fallback.stop();
  primaryThread.join();
  fallbackThread.join();
  return 0;
}
