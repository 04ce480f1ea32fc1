// Export of a disk as a raw image that other programs (an emulator, sfdisk,
// mtools) can use: the partition table and boot records are the image's own
// bytes; FAT volumes, which the machine keeps as host folders, become real
// FAT file systems made with mkfs.fat and filled with mtools.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/disk_layout.h"
#include "platform/sim/partition_table.h"
#include "platform/sim/templates.h"
#include "platform/winpath.h"

// The process environment; RunTool copies it into each tool's own environment.
extern char** environ;

namespace vlm::sim {

namespace {

namespace wp = platform::winpath;

// Name of the extended attribute holding a host item's Windows attribute bits as decimal text;
// FillFatVolume reads it to set FAT attributes.
constexpr const char* kAttributeXattr = "user.velmorin.attrib";
// The Windows attribute bits carried onto the FAT volume; all other bits of the stored value are
// masked off.
enum : uint32_t { kAttrReadOnly = 1, kAttrHidden = 2, kAttrSystem = 4, kAttrArchive = 0x20 };

// Owns one file descriptor and closes it when the scope ends, so the early throws in SparseCopy do
// not leak either file; copying is deleted so only one owner can close it.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Runs a tool with an argument vector, its output captured; throws with the
// tool's message when it cannot start or exits with a failure.
void RunTool(const std::vector<std::string>& args) {
  // Both pipe ends are close-on-exec, so the child keeps only the copies placed on its stdout and
  // stderr. Once the parent closes its write end, the read loop below sees end of file exactly
  // when the tool exits.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe: " + std::string(strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a tool that asks a question reads end of file instead
  // of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // mtools must not second-guess the geometry of a file system at an offset,
  // and long names are UTF-8.
  std::vector<std::string> env;
  // Existing LC_ALL and MTOOLS_SKIP_CHECK entries are dropped first, so each appears only once,
  // with the value set below.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.rfind("LC_ALL=", 0) == 0 || v.rfind("MTOOLS_SKIP_CHECK=", 0) == 0) continue;
    env.emplace_back(v);
  }
  env.emplace_back("LC_ALL=C.UTF-8");
  env.emplace_back("MTOOLS_SKIP_CHECK=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0] and returns an error number rather than setting errno,
  // hence strerror(rc).
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error(args[0] + " cannot be started: " + strerror(rc));
  }
  std::string output;
  char buf[4096];
  // The pipe is drained before waitpid; waiting first could block forever once a talkative tool
  // fills the pipe buffer.
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Trailing newlines are trimmed so that the tool's message ends the exception text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status)) : "killed by a signal";
    throw std::runtime_error(args[0] + " failed (" + how + "): " + output);
  }
}

// Copies the image, leaving holes where the source has zeros.
void SparseCopy(const fs::path& source, const fs::path& to, uint64_t size) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw std::runtime_error("cannot read " + source.string() + ": " + strerror(errno));
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.fd < 0) throw std::runtime_error("cannot create " + to.string() + ": " + strerror(errno));
  // Sizing the output first makes it one hole. Only nonzero blocks are then written, so zero runs
  // of the source stay unallocated, whether they are holes or written zeros.
  if (::ftruncate(out.fd, static_cast<off_t>(size)) != 0)
    throw std::runtime_error("cannot size " + to.string() + ": " + strerror(errno));
  std::vector<char> block(1 << 20);
  // Only the data extents of the sparse source are read; holes stay holes.
  auto copyRange = [&](uint64_t from, uint64_t end) {
    for (uint64_t at = from; at < end;) {
      ssize_t n = ::pread(in.fd, block.data(), std::min<uint64_t>(block.size(), end - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot read " + source.string() + ": " + strerror(errno));
      if (n == 0) break;
      // An all-zero block is skipped; the ftruncate above already makes that range read as zeros.
      bool zero = std::all_of(block.begin(), block.begin() + n, [](char c) { return c == 0; });
      if (!zero) {
        for (ssize_t put = 0; put < n;) {
          ssize_t w = ::pwrite(out.fd, block.data() + put, static_cast<size_t>(n - put), static_cast<off_t>(at) + put);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) throw std::runtime_error("cannot write " + to.string() + ": " + strerror(errno));
          put += w;
        }
      }
      at += static_cast<uint64_t>(n);
    }
  };
  for (uint64_t at = 0; at < size;) {
    // SEEK_DATA finds the next data start at or after at, and SEEK_HOLE finds the end of that
    // extent. E.g. data at 0..64 KiB and 1..2 MiB gives two copyRange calls and skips the gap.
    off_t data = ::lseek(in.fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      copyRange(at, size);        // the file system cannot tell holes: read it all
      break;
    }
    off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
    // If SEEK_HOLE fails, the copy runs up to size.
    uint64_t end = hole < 0 ? size : std::min<uint64_t>(size, static_cast<uint64_t>(hole));
    copyRange(static_cast<uint64_t>(data), end);
    at = end;
  }
  // fsync puts the bytes on disk before mkfs.fat and mtools work on the file and before it is
  // renamed.
  if (::fsync(out.fd) != 0) throw std::runtime_error("cannot write " + to.string() + ": " + strerror(errno));
}

uint32_t HostAttributes(const fs::path& p) {
  char buf[32];
  // lgetxattr reads a symlink's own attribute, not its target's. At most 31 bytes are read, so the
  // terminating zero fits.
  ssize_t n = ::lgetxattr(p.c_str(), kAttributeXattr, buf, sizeof buf - 1);
  // A missing attribute or any read error means no bits.
  if (n <= 0) return 0;
  buf[n] = 0;
  return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
}

// Two names that differ only in case cannot both live in a FAT folder.
void CheckNames(const fs::path& dir) {
  // Keyed by the upper-cased name, valued by the first spelling seen. E.g. "Readme.txt" then
  // "README.TXT" both give the key "README.TXT", and the second one throws.
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    auto [it, fresh] = seen.emplace(wp::ToUpperAscii(name), name);
    if (!fresh)
      throw std::runtime_error("\"" + it->second + "\" and \"" + name + "\" in " + dir.string() +
                               " differ only in case and cannot both be put on a FAT volume");
    // Symlinked folders are not descended into, which also keeps a link cycle from looping.
    if (entry.is_directory() && !entry.is_symlink()) CheckNames(entry.path());
  }
}

void FillFatVolume(const fs::path& image, uint64_t offset, const fs::path& root) {
  std::error_code ec;
  // A volume whose root is missing or is not a folder keeps the empty file system mkfs.fat made.
  if (!fs::is_directory(root, ec)) return;
  CheckNames(root);
  // The image@@offset form makes mtools address a file system that starts offset bytes into the
  // image file.
  const std::string target = image.string() + "@@" + std::to_string(offset);
  std::vector<std::string> copy = {"mcopy", "-i", target, "-s", "-p", "-m", "-Q"};
  size_t sources = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    copy.push_back(entry.path().string());
    ++sources;
  }
  // An empty root folder stops here: mcopy would have no sources, and no attributes are set.
  if (sources == 0) return;
  copy.push_back("::/");
  RunTool(copy);
  // Attributes, grouped so each distinct set costs one run.
  std::map<uint32_t, std::vector<std::string>> byAttributes;
  // The walk covers files and folders. Each path with any of the four bits set joins the list for
  // exactly that combination, so two files with value 1 and one with 3 give two mattrib runs.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    uint32_t attrs = HostAttributes(it->path()) & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
    if (!attrs) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    byAttributes[attrs].push_back("::/" + rel);
  }
  // Every flag is passed explicitly as + or -, so each run sets the whole combination instead of
  // adding to what mcopy left.
  for (const auto& [attrs, files] : byAttributes) {
    std::vector<std::string> args = {"mattrib", "-i", target};
    args.push_back(attrs & kAttrReadOnly ? "+r" : "-r");
    args.push_back(attrs & kAttrHidden ? "+h" : "-h");
    args.push_back(attrs & kAttrSystem ? "+s" : "-s");
    args.push_back(attrs & kAttrArchive ? "+a" : "-a");
    args.insert(args.end(), files.begin(), files.end());
    RunTool(args);
  }
}

// FAT volume labels are upper case and hold at most 11 characters, so longer labels are cut.
std::string FatLabel(const std::string& label) {
  std::string l = wp::ToUpperAscii(label);
  if (l.size() > 11) l.resize(11);
  return l;
}

}  // namespace

// Copies the disk to file.partial and rebuilds each FAT partition in it from the volume's host
// folder. It then renames the result to file. Any failure removes the partial file and rethrows.
void ExportDisk(const Machine& machine, int diskNumber, const fs::path& file) {
  auto disk = machine.Disk(diskNumber);
  if (!disk) throw std::runtime_error("there is no disk " + std::to_string(diskNumber));
  const fs::path image = machine.DiskImage(diskNumber);
  std::error_code ec;
  // With ec, a missing target counts as not equivalent instead of throwing, so a new file name
  // passes.
  if (fs::equivalent(image, file, ec)) throw std::runtime_error("the export cannot overwrite the disk's own image");
  fs::path partial = file;
  partial += ".partial";
  try {
    // The copy starts as the disk image byte for byte, which keeps the partition table and boot
    // records; the table is then read back from the copy itself.
    SparseCopy(image, partial, disk->size);
    PartitionTable table = ReadPartitionTable(partial, disk->sectorSize);
    for (const auto& e : table.entries) {
      // Entries without a volume device, or with no volume at that offset, keep their bytes
      // unchanged.
      if (!HasVolumeDevice(e)) continue;
      auto volume = machine.VolumeAt(diskNumber, e.offset);
      if (!volume) continue;
      std::string fatBits;
      // A plain "FAT" volume gets FAT12 below 16 MiB and FAT16 otherwise, e.g. "12" for an 8 MiB
      // partition and "16" for a 100 MiB one.
      if (volume->fileSystem == "FAT32") fatBits = "32";
      else if (volume->fileSystem == "FAT16") fatBits = "16";
      else if (volume->fileSystem == "FAT12") fatBits = "12";
      else if (volume->fileSystem == "FAT") fatBits = e.length < (16ull << 20) ? "12" : "16";
      // NTFS, exFAT and the rest keep the partition's bytes as they are in
      // the disk image.
      if (fatBits.empty()) continue;
      // mkfs.fat takes the offset and the hidden sectors in sectors. E.g. an entry at byte 1048576
      // with 512-byte sectors gives 2048 for both, so the boot sector records where the volume
      // begins.
      const uint64_t sector = e.offset / disk->sectorSize;
      char serial[16];
      // The serial is passed as exactly eight zero-padded upper-case hex digits, so the volume
      // keeps its serial number.
      std::snprintf(serial, sizeof serial, "%08X", volume->serial);
      std::vector<std::string> mkfs = {"mkfs.fat", "-F", fatBits, "-S", std::to_string(disk->sectorSize),
                                       "--offset=" + std::to_string(sector), "-h", std::to_string(sector),
                                       "-i", serial};
      if (!volume->label.empty()) {
        mkfs.push_back("-n");
        mkfs.push_back(FatLabel(volume->label));
      }
      // The image path precedes the block count; e.g. a 100 MiB partition gives 102400 blocks.
      mkfs.push_back(partial.string());
      mkfs.push_back(std::to_string(e.length / 1024));  // size in 1 KiB blocks
      RunTool(mkfs);
      // Filling must follow mkfs.fat, which writes a fresh, empty file system over the partition.
      FillFatVolume(partial, e.offset, machine.VolumeRoot(*volume));
    }
    // Only a fully built image takes the final name, so file never holds a half-made export.
    fs::rename(partial, file);
  } catch (...) {
    fs::remove(partial, ec);
    throw;
  }
}

}  // namespace vlm::sim
