/*
 * Runs xorriso as a child process with its output captured, and manages the machine's CD-ROM
 * letters. AttachIso checks that a file is an ISO 9660 image, unpacks it with xorriso into
 * <machine>/cdrom/<letter>, strips write permission from the unpacked files and records the
 * letter. DetachIso drops the record and then the folder. Both hold the machine's write lock while
 * they read, change and save the letter map. LetterOfIso and FreeLetter only read that map.
 */
#include "oscdimg/iso_host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <system_error>

extern char** environ;

namespace vlm::isohost {

// The child's stdout and stderr share one pipe, and its stdin is /dev/null, so xorriso never waits
// for input. The parent reads to end of file before it waits, so a child that fills the pipe
// cannot stall.
RunResult RunXorriso(const std::vector<std::string>& args) {
  RunResult r;
  int pipeFds[2];
  // If the pipe cannot be made, the result has started false, exitCode -1 and empty output.
  if (pipe(pipeFds) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all{"xorriso"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xorriso", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or read would never see end of file.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    r.output = std::string("xorriso: ") + std::strerror(rc);
    return r;
  }
  r.started = true;
  char buffer[4096];
  // EINTR retries the read; any other read error ends the output early.
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that was ended by a signal reports 128.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return r;
}

// Trailing blanks are trimmed, but the line's leading blanks are kept. For "a\nb \n\n", the last
// non-blank is 'b' at index 2 and the newline before it is at 1, so the result is "b". Text that
// is all blank gives "".
std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return {};
  size_t begin = text.find_last_of('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(begin, end - begin + 1);
}

namespace {

fs::path LetterFolder(const sim::Machine& machine, char letter) {
  return machine.Dir() / "cdrom" / std::string(1, letter);
}

void MakeReadOnly(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec))
      fs::permissions(it->path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove, ec);
}

void RemoveFolder(const fs::path& root) {
  std::error_code ec;
  // Folders unpacked without write permission cannot be emptied otherwise.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
}

}  // namespace

char LetterOfIso(const sim::Machine& machine, const fs::path& iso) {
  std::error_code ec;
  // fs::equivalent compares the files themselves, so different spellings of one path still match.
  // An error counts as no match.
  for (const auto& [letter, target] : machine.Letters())
    if (target.kind == sim::LetterTarget::Kind::CdRom && !target.isoPath.empty() &&
        fs::equivalent(target.isoPath, iso, ec))
      return letter;
  return 0;
}

char FreeLetter(const sim::Machine& machine) {
  const auto letters = machine.Letters();
  // A and B are never offered.
  for (char c = 'C'; c <= 'Z'; ++c)
    if (!letters.count(c)) return c;
  return 0;
}

bool AttachIso(const sim::Machine& machine, const fs::path& iso, char letter, std::string& error) {
  sim::Machine::WriteLock lock(machine);
  auto letters = machine.Letters();
  if (letters.count(letter)) {
    error = std::string(1, letter) + ": is in use";
    return false;
  }
  // xorriso takes a file without a volume descriptor for blank media.
  char id[5] = {};
  std::ifstream in(iso, std::ios::binary);
  // The five bytes at offset 32769 must read "CD001". A file too short to reach them fails here
  // too.
  if (!in.seekg(32769) || !in.read(id, sizeof id) || std::string(id, sizeof id) != "CD001") {
    error = iso.filename().string() + " is no ISO 9660 image";
    return false;
  }
  const fs::path folder = LetterFolder(machine, letter);
  // Leftovers from an earlier attach at this letter are cleared before unpacking.
  RemoveFolder(folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto run = RunXorriso({"-osirrox", "on", "-indev", iso.string(), "-extract", "/", folder.string()});
  if (!run.started || run.exitCode != 0) {
    RemoveFolder(folder);
    error = LastLine(run.output);
    if (error.empty()) error = "the image cannot be read";
    return false;
  }
  MakeReadOnly(folder);
  sim::LetterTarget target;
  target.kind = sim::LetterTarget::Kind::CdRom;
  // The path is stored absolute, so LetterOfIso can compare it whatever the working folder is.
  target.isoPath = fs::absolute(iso).string();
  letters[letter] = target;
  machine.SaveLetters(letters);
  return true;
}

bool DetachIso(const sim::Machine& machine, char letter, std::string& error) {
  sim::Machine::WriteLock lock(machine);
  auto letters = machine.Letters();
  auto it = letters.find(letter);
  if (it == letters.end() || it->second.kind != sim::LetterTarget::Kind::CdRom) {
    error = std::string(1, letter) + ": is no attached image";
    return false;
  }
  letters.erase(it);
  // The letter is saved as free before the folder goes. RemoveFolder ignores errors, so files may
  // remain, but no letter points at them.
  machine.SaveLetters(letters);
  RemoveFolder(LetterFolder(machine, letter));
  return true;
}

}  // namespace vlm::isohost
