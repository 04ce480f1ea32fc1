/*
 * Starts 7zz as a child process through posix_spawnp with its three standard streams on pipes and
 * writes the given input. It then drains standard output and standard error together with poll
 * until both close, and reaps the child for its exit code. The other functions only read text:
 * listing output becomes Entry values, entry paths are screened, and error output is condensed
 * into one message.
 */
#include "7za/seven_zip_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/wintime.h"

extern char** environ;

namespace vlm::sevenzip {

namespace {

// Resets the descriptor to -1, so calling this again on the same descriptor does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Splits on '\n' only and trims each line. Because the loop runs while start <= size, "a\nb\n"
// gives "a", "b" and a final "", and empty text gives one empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(TrimLine(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

bool ParseNumber(std::string_view s, uint64_t& value) {
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Maps attribute letters to the Windows file attribute values for read-only, hidden, system,
// directory and archive, ignoring other letters; for example, "DA" gives 0x30.
uint32_t AttributeBits(std::string_view letters) {
  uint32_t bits = 0;
  for (char c : letters) {
    switch (c) {
      case 'R': bits |= 0x01; break;
      case 'H': bits |= 0x02; break;
      case 'S': bits |= 0x04; break;
      case 'D': bits |= 0x10; break;
      case 'A': bits |= 0x20; break;
      default: break;
    }
  }
  return bits;
}

}  // namespace

RunResult Run7zz(const std::vector<std::string>& args, std::string_view input) {
  RunResult result;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's pipe ends out of the child, and the dup2 actions give the child
  // its own copies on descriptors 0, 1 and 2. When any pipe fails, all six ends are closed; ends
  // that were never opened are still -1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    result.err = std::string("cannot create pipes: ") + std::strerror(errno);
    return result;
  }
  // The password is short: it fits the pipe before the child starts, so
  // writing never blocks and never meets a closed reader.
  size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Closing the write end lets 7zz see end of input right after what was written.
  CloseFd(in[1]);

  std::vector<std::string> envText;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    // Existing TZ, LC_ALL and LANG entries are dropped, so the child's environment holds only the
    // forced definitions added below.
    if (v.starts_with("TZ=") || v.starts_with("LC_ALL=") || v.starts_with("LANG=")) continue;
    envText.emplace_back(v);
  }
  envText.emplace_back("TZ=UTC");
  envText.emplace_back("LC_ALL=C.UTF-8");
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText;
  argText.emplace_back("7zz");
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns an error number in rc rather than setting errno.
  int rc = ::posix_spawnp(&pid, "7zz", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it still held out[1] or err[1], its own reads
  // could never reach end of file.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    CloseFd(out[0]);
    CloseFd(err[0]);
    result.err = std::string("the 7-Zip program 7zz cannot be started: ") + std::strerror(rc);
    return result;
  }
  result.started = true;

  // Both pipes are watched at once, so 7zz cannot stall on a full pipe that goes unread while the
  // other is being read. A poll error other than EINTR ends reading early.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A read of 0 is end of file. A failed read that is not EINTR also closes that pipe, which
      // is then skipped.
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports 128 plus the signal number, so signal 9 gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

uint64_t ParseListingTime(std::string_view text) {
  // "YYYY-MM-DD hh:mm:ss[.fffffff]"
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':')
    return 0;
  uint64_t y, mo, d, h, mi, s;
  if (!ParseNumber(text.substr(0, 4), y) || !ParseNumber(text.substr(5, 2), mo) ||
      !ParseNumber(text.substr(8, 2), d) || !ParseNumber(text.substr(11, 2), h) ||
      !ParseNumber(text.substr(14, 2), mi) || !ParseNumber(text.substr(17, 2), s))
    return 0;
  platform::SystemTime st;
  st.year = static_cast<uint16_t>(y);
  st.month = static_cast<uint16_t>(mo);
  st.day = static_cast<uint16_t>(d);
  st.hour = static_cast<uint16_t>(h);
  st.minute = static_cast<uint16_t>(mi);
  st.second = static_cast<uint16_t>(s);
  platform::FileTime ft = 0;
  if (!platform::SystemTimeToFileTime(st, ft)) return 0;
  // At least one character must follow the dot. For example, ".5" gives frac "5", padded to
  // 5000000 ticks (half a second). A fraction that is not all digits keeps only the whole seconds.
  if (text.size() > 20 && text[19] == '.') {
    // Seven digits of 100-nanosecond ticks (fewer are padded).
    std::string_view frac = text.substr(20, 7);
    uint64_t ticks = 0;
    if (!ParseNumber(frac, ticks)) return ft;
    for (size_t i = frac.size(); i < 7; ++i) ticks *= 10;
    ft += ticks;
  }
  return ft;
}

std::vector<Entry> ParseTechnicalListing(std::string_view output) {
  std::vector<Entry> entries;
  auto lines = Lines(output);
  size_t i = 0;
  while (i < lines.size() && lines[i] != "----------") ++i;
  if (i == lines.size()) return entries;
  for (++i; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    // The key is split at the first " = "; a line ending in " =" gives an empty value.
    size_t eq = line.find(" = ");
    std::string_view key, value;
    if (eq != std::string_view::npos) {
      key = line.substr(0, eq);
      value = line.substr(eq + 3);
    } else if (line.ends_with(" =")) {
      key = line.substr(0, line.size() - 2);
    } else {
      // A trailing summary of warnings or errors ends the listing.
      break;
    }
    // Each Path line opens a new entry and later keys fill it in, so any other key before the
    // first Path is an error.
    if (key == "Path") {
      entries.emplace_back();
      entries.back().path = std::string(value);
      continue;
    }
    if (entries.empty()) throw std::runtime_error("unexpected listing line: " + std::string(line));
    Entry& e = entries.back();
    if (key == "Size") {
      ParseNumber(value, e.size);
    } else if (key == "Modified") {
      e.modified = ParseListingTime(value);
    } else if (key == "Folder") {
      e.folder = value == "+";
    } else if (key == "Attributes") {
      // The letters before the first space become attribute bits. The character after that space,
      // 'l' or 'd', marks a link or a folder, and the D letter also marks a folder.
      std::string_view letters = value.substr(0, value.find(' '));
      e.attributes = AttributeBits(letters);
      if (e.attributes & 0x10) e.folder = true;
      size_t sp = value.find(' ');
      if (sp != std::string_view::npos && sp + 1 < value.size()) {
        char type = value[sp + 1];
        if (type == 'l') e.link = true;
        if (type == 'd') e.folder = true;
      }
    } else if (key == "Symbolic Link" || key == "Hard Link") {
      if (!value.empty()) e.link = true;
    }
  }
  return entries;
}

// The checks run in order, with links first, and the first reason found is returned.
std::string UnsafeReason(const Entry& entry) {
  const std::string& p = entry.path;
  if (entry.link) return "it is a link";
  if (p.empty()) return "it has no name";
  if (p.front() == '/' || p.front() == '\\') return "it is an absolute path";
  if (p.find(':') != std::string::npos) return "it names a drive or a stream";
  size_t start = 0;
  // Splits on either separator and rejects a part that is exactly "..", so "x/../y" is refused
  // while "x/..y" passes. A trailing separator gives an empty last part, which passes.
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0 && end - start == 2) return "it leads out of the target folder";
    start = end + 1;
  }
  return {};
}

std::string FailureMessage(const RunResult& result) {
  // When 7zz never started, err already holds the reason set by Run7zz.
  if (!result.started) return result.err;
  std::string message;
  std::string lastLine;
  for (auto line : Lines(result.err)) {
    if (line.empty()) continue;
    lastLine = std::string(line);
    // Every "ERROR: " line is kept, joined by newlines; for example, "ERROR: a" and "ERROR: b"
    // give "a\nb".
    if (line.starts_with("ERROR: ")) {
      if (!message.empty()) message += "\n";
      message += line.substr(7);
    }
  }
  if (!message.empty()) return message;
  if (!lastLine.empty()) return lastLine;
  return "7-Zip ended with exit code " + std::to_string(result.exitCode);
}

}  // namespace vlm::sevenzip
