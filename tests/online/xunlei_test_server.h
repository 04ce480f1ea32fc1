// A small HTTP/1.1 server on 127.0.0.1 for the engine adapter tests: serves
// in-memory files by path, honours "Range: bytes=N-", and can close one
// answer part-way (CutOnce) or send the headers of a path and never its body
// (Stall). Every request is logged. One connection per request.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {

// Each accepted connection gets its own worker thread. mu_ guards files_, requests_ and workers_,
// which the tests' calls and the workers share.
class XunleiTestServer {
 public:
  struct Request {
    std::string path;
    std::string range;  // the Range header's value, empty when none
  };

  XunleiTestServer() {
    // SOCK_CLOEXEC keeps the socket out of programs started by exec.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The zeroed port lets the kernel pick a free one, read back with getsockname.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The acceptor starts last, after port_ is set.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~XunleiTestServer() {
    // stopping_ is set before the listening socket is shut and closed, so the failing accept4
    // makes AcceptLoop return instead of retrying. Workers are joined after the acceptor, so no
    // new ones appear. They are joined outside the lock, and stalled answers end through Hold's
    // check of stopping_.
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> guard(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void Serve(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> guard(mu_);
    // Only the body is replaced; cut and stall settings for the path stay.
    files_[path].body = std::move(body);
  }
  // The next answer for `path` sends `bytes` of body, waits `holdMs` (so
  // that a poll sees the transfer running) and closes the connection.
  void CutOnce(const std::string& path, int64_t bytes, uint32_t holdMs = 600) {
    std::lock_guard<std::mutex> guard(mu_);
    // Handle resets cutAt to -1 after the first answer, which makes the cut happen once.
    files_[path].cutAt = bytes;
    files_[path].holdMs = holdMs;
  }
  // Answers for `path` send their headers and then nothing more.
  void Stall(const std::string& path) {
    std::lock_guard<std::mutex> guard(mu_);
    files_[path].stall = true;
  }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> guard(mu_);
    return requests_;
  }

 private:
  struct File {
    std::string body;
    int64_t cutAt = -1;
    uint32_t holdMs = 0;
    bool stall = false;
  };

  void AcceptLoop() {
    while (!stopping_) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      // Workers are added under mu_ because the destructor swaps workers_ out under it.
      std::lock_guard<std::mutex> guard(mu_);
      workers_.emplace_back([this, c] {
        Handle(c);
        ::close(c);
      });
    }
  }

  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static bool SendAll(int fd, const std::string& text) { return SendAll(fd, text.data(), text.size()); }

  // Waits until the server stops, the peer goes or `ms` passed.
  void Hold(int fd, uint32_t ms = UINT32_MAX) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_ && (ms == UINT32_MAX || std::chrono::steady_clock::now() < until)) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) {
        char b[256];
        if (::recv(fd, b, sizeof b, 0) <= 0) return;
      }
    }
  }

  void Handle(int fd) {
    std::string head;
    char buf[4096];
    // Only the request head is read, waiting up to 10 s per read; any body is ignored.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // The path is the text between the first two spaces of the request line.
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    Request request{head.substr(sp1 + 1, sp2 - sp1 - 1), {}};
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The header name is matched on a lower-cased copy and the value taken from the original at
    // the same offsets; 8 is the length of "\r\nrange:".
    size_t r = lower.find("\r\nrange:");
    if (r != std::string::npos) {
      size_t start = r + 8, end = head.find("\r\n", start);
      request.range = head.substr(start, end - start);
      while (!request.range.empty() && request.range.front() == ' ') request.range.erase(0, 1);
    }

    File file;
    bool found = false;
    {
      std::lock_guard<std::mutex> guard(mu_);
      requests_.push_back(request);
      auto it = files_.find(request.path);
      if (it != files_.end()) {
        found = true;
        file = it->second;
        // The file is copied under the lock, so the answer is sent without holding mu_. Only the
        // stored cutAt is cleared.
        it->second.cutAt = -1;
      }
    }
    if (!found) {
      SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    int64_t total = static_cast<int64_t>(file.body.size());
    int64_t from = 0;
    // Only "bytes=N-" is parsed: stoll reads N and stops at '-', so "bytes=150000-" gives 150000.
    if (request.range.rfind("bytes=", 0) == 0) from = std::stoll(request.range.substr(6));
    if (from > total) {
      SendAll(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(total) +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string headers;
    // Any Range header gets a 206 answer. A range starting at exactly total passes the check above
    // and yields an empty body.
    if (!request.range.empty()) {
      headers = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                std::to_string(total - 1) + "/" + std::to_string(total) + "\r\n";
    } else {
      headers = "HTTP/1.1 200 OK\r\n";
    }
    headers += "Content-Length: " + std::to_string(total - from) +
               "\r\nAccept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    if (!SendAll(fd, headers)) return;
    if (file.stall) {
      Hold(fd);
      return;
    }
    int64_t end = total;
    // With from 0, cutAt 150000 and total 400000, bytes 0 to 149999 are sent. If from is already
    // past cutAt, nothing is sent.
    if (file.cutAt >= 0 && file.cutAt < total) end = std::max(from, file.cutAt);
    if (!SendAll(fd, file.body.data() + from, static_cast<size_t>(end - from))) return;
    // Closing after Hold leaves the answer short of its Content-Length, which the client sees as a
    // cut transfer.
    if (end < total) Hold(fd, file.holdMs);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::map<std::string, File> files_;
  std::vector<Request> requests_;
};

}  // namespace vlm::test
