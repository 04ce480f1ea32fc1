// A small HTTP/1.1 file server on 127.0.0.1 for download tests and benches:
// serves one host file under a path, answers "Range: bytes=N-" with 206,
// and has switches for the faults a downloader must survive: answering a
// range request with the whole file, closing the connection part-way, and
// holding the body at a byte until released. Every request's path and
// Range header are recorded. One connection per request (Connection: close).
//
//   HttpFileServer server(hostFile, "/file.bin");
//   server.CutAt(1000);          // close after 1000 bytes of body
//   server.Url("/file.bin")      // "http://127.0.0.1:<port>/file.bin"
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {

// One acceptor thread hands each connection to its own worker thread. The workers share the
// request log and the fault switches, and the destructor wakes, stops and joins them all.
class HttpFileServer {
 public:
  struct Request {
    std::string path;
    std::string range;  // the Range header as sent, empty when none
  };

  HttpFileServer(std::filesystem::path file, std::string path) : file_(std::move(file)), path_(std::move(path)) {
    // sendfile() has no MSG_NOSIGNAL: a client that hangs up must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    a.sin_port = 0;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~HttpFileServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // Wakes any worker waiting at a hold, so it sees stopping_ and ends its body.
    released_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    // Shutting down the listening socket makes accept4 fail, so AcceptLoop has returned here and
    // no new worker can be added after.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      // The workers are joined outside the lock, since a worker waiting at a hold needs mu_ to
      // wake.
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listen_);
  }

  HttpFileServer(const HttpFileServer&) = delete;
  HttpFileServer& operator=(const HttpFileServer&) = delete;

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  uint16_t Port() const { return port_; }

  // Faults, for the requests that follow.
  void CutAt(int64_t bodyBytes) { cutAt_ = bodyBytes; }          // -1: never
  // cutAt_ is read once when a body starts, while holdAt_ is read again on every turn of the send
  // loop, so a hold can be moved mid-body.
  void HoldAt(int64_t bodyBytes) { holdAt_ = bodyBytes; }        // -1: never
  void IgnoreRange(bool ignore) { ignoreRange_ = ignore; }
  // Lets a held body go on.
  void Release() {
    {
      std::lock_guard lock(mu_);
      // Set under mu_, so a worker cannot check its wait condition, miss this change and then
      // sleep through the notify.
      holdAt_ = -1;
    }
    released_.notify_all();
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Body bytes sent over all connections.
  int64_t BytesSent() const { return bytesSent_; }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Interrupted accepts are retried; any other failure, such as after shutdown, ends the
        // loop.
        if (errno == EINTR) continue;
        return;  // shut down
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      workers_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }

  static bool SendAll(int fd, const std::string& text) {
    size_t done = 0;
    // send may write only part of the text, so the loop sends the rest. It returns false on an
    // error or a zero-byte write.
    while (done < text.size()) {
      ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Compares each header line's lowercased name with name, which must be given in lowercase, and
  // returns the value without leading spaces. For example, "Range: bytes=5-" gives "bytes=5-"; an
  // absent header gives an empty string.
  static std::string Header(const std::string& head, const std::string& name) {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      size_t colon = head.find(':', pos);
      size_t end = head.find("\r\n", pos);
      if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
      std::string key = head.substr(pos, colon - pos);
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (key == name) {
        size_t v = colon + 1;
        while (v < end && head[v] == ' ') ++v;
        return head.substr(v, end - v);
      }
    }
    return {};
  }

  void Serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Gives up when the client closes or the head grows past 64 KiB without a blank line.
      if (n <= 0 || head.size() > 65536) return;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    // The path is the text between the first two spaces, query included, so "GET /file.bin?v=2
    // HTTP/1.1" gives "/file.bin?v=2". It is logged before any answer, so 404s and redirects are
    // recorded too.
    Request r{head.substr(sp1 + 1, sp2 - sp1 - 1), Header(head, "range")};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    if (r.path == "/redirect") {
      SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + path_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // The query is cut off before comparing, so /file.bin?v=2 still gets the file.
    if (r.path.substr(0, r.path.find('?')) != path_) {
      SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
      return;
    }
    int file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    struct stat st{};
    ::fstat(file, &st);
    const int64_t size = st.st_size;
    int64_t from = 0;
    // Only the open-ended form "bytes=N-" is honoured; any other Range value gets the whole file
    // with 200.
    if (!ignoreRange_ && r.range.rfind("bytes=", 0) == 0 && r.range.back() == '-')
      from = std::stoll(r.range.substr(6, r.range.size() - 7));
    std::string answer;
    if (from > size) {
      answer = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(fd, answer);
      ::close(file);
      return;
    }
    if (from > 0) {
      // With from 1572864 and size 3145851, this sends "bytes 1572864-3145850/3145851" and a
      // Content-Length of 1572987.
      answer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
               std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
    } else {
      answer = "HTTP/1.1 200 OK\r\n";
    }
    answer += "Content-Length: " + std::to_string(size - from) +
              "\r\nAccept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    if (!SendAll(fd, answer)) {
      ::close(file);
      return;
    }
    off_t pos = from;
    int64_t sent = 0;
    // sent counts only this answer's body bytes, so cut and hold are offsets into the body, not
    // the file. Holding at 1000 on a range answer from byte 1000 stops at file byte 2000.
    const int64_t cut = cutAt_;
    while (pos < size) {
      int64_t hold = holdAt_;
      if (hold >= 0 && sent >= hold) {
        std::unique_lock lock(mu_);
        // Wakes on stop, on Release, or when the hold moves past what has been sent; the loop then
        // checks again from the top.
        released_.wait(lock, [&] { return stopping_ || holdAt_ < 0 || sent < holdAt_; });
        if (stopping_) break;
        continue;
      }
      int64_t limit = size - pos;
      if (cut >= 0) limit = std::min(limit, cut - sent);
      if (hold >= 0) limit = std::min(limit, hold - sent);
      // A reached cut ends the body short of its Content-Length, which the client sees as a cut
      // answer.
      if (limit <= 0) break;
      // sendfile moves pos forward itself, and each call sends at most 1 MiB.
      ssize_t n = ::sendfile(fd, file, &pos, static_cast<size_t>(std::min<int64_t>(limit, 1 << 20)));
      if (n <= 0) break;
      sent += n;
      bytesSent_ += n;
    }
    ::close(file);
  }

  std::filesystem::path file_;
  std::string path_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards stopping_, workers_, requests_ and the hold wait with Release's write to holdAt_. It is
  // mutable so that Requests() can lock it in a const method.
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
  // Atomic because the test thread sets the switches while workers read them.
  std::atomic<int64_t> cutAt_{-1};
  std::atomic<int64_t> holdAt_{-1};
  std::atomic<bool> ignoreRange_{false};
  std::atomic<int64_t> bytesSent_{0};
};

}  // namespace vlm::test
