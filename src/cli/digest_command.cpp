/*
 * Implements two technician subcommands. digest resolves one file to a path of the simulated
 * machine, then prints its sampled FileDigest and a SHA-1 computed with a progress display on
 * standard error. verify builds a TAppConfig for the folder holding the running program and
 * reports the missing, failing and stray files that CheckDataFolder finds. Each constructor
 * registers its options on the CLI::App, and each Run reads the fields that parsing filled in.
 * Both return 0 on success and 1 on any failure.
 */
#include "cli/digest_command.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/app_config.h"
#include "core/digests.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/winpath.h"

namespace vlm::cli {

namespace wp = platform::winpath;

DigestCommand::DigestCommand(CLI::App& app) {
  command_ = app.add_subcommand("digest", "print a file's sampled digest (FileDigest) and its SHA-1");
  command_->add_option("FILE", file_, "the file (a path of the machine; relative to the current folder)")->required();
}

int DigestCommand::Run() {
  auto& files = platform::Current().files;
  // A Windows path names a file of the machine; anything else is a path of
  // the technician's shell, seen through the machine's host drive.
  std::string path;
  // A leading drive letter or a "\\" UNC prefix marks a Windows path, which GetFullPathName turns
  // into a full path of the machine.
  if (wp::DriveLetter(file_) != 0 || file_.rfind("\\\\", 0) == 0) {
    path = files.GetFullPathName(file_);
  } else {
    std::error_code ec;
    // The host path is made absolute first. WindowsPathOf returns empty when no drive of the
    // machine maps it, and that is the only failure reported here.
    path = sim::Machine::Current().WindowsPathOf(std::filesystem::absolute(file_, ec));
    if (path.empty()) {
      std::fprintf(stderr, "velmorin-cli: %s: not reachable from the machine\n", file_.c_str());
      return 1;
    }
  }
  uint32_t attributes = files.GetFileAttributes(path);
  // A missing file and a folder both stop here, but only the missing case has a LastError worth
  // printing.
  if (attributes == platform::kInvalidFileAttributes || (attributes & platform::kFileAttributeDirectory)) {
    std::fprintf(stderr, "velmorin-cli: %s: %s\n", path.c_str(),
                 attributes == platform::kInvalidFileAttributes ? platform::ErrorMessage(platform::LastError()).c_str()
                                                                : "is a folder");
    return 1;
  }
  const std::string sampled = core::FileDigest(path);
  // The sampled digest is computed first. An empty result means the file could not be read, so the
  // full SHA-1 pass is skipped.
  if (sampled.empty()) {
    std::fprintf(stderr, "velmorin-cli: %s: cannot be read\n", path.c_str());
    return 1;
  }
  const bool terminal = ::isatty(STDERR_FILENO) != 0;
  // lastShown starts at -1, so the first terminal update always draws. It then holds the last
  // percent printed, so repeated callbacks at the same percent print nothing.
  int lastShown = -1;
  auto progress = [&](void*, uint8_t&, uint64_t done, uint64_t total) {
    // A zero total counts as complete, which also avoids dividing by zero.
    int percent = total ? static_cast<int>(done * 100 / total) : 100;
    if (terminal) {
      if (percent == lastShown) return;
      // The bar is 40 cells wide: at 37% it draws 14 '#' and pads 26 spaces, and the leading \r
      // redraws it in place.
      int filled = percent * 40 / 100;
      std::fprintf(stderr, "\rSHA-1 [%.*s%*s] %3d%%", filled, "########################################", 40 - filled, "",
                   percent);
      if (percent == 100) std::fputc('\n', stderr);
    } else {
      // Plain lines, one per tenth, for logs.
      if (percent / 10 == lastShown / 10) return;
      std::fprintf(stderr, "SHA-1 %d%%\n", percent);
    }
    std::fflush(stderr);
    lastShown = percent;
  };
  const std::string sha1 = core::FileSHA1(path, progress);
  if (sha1.empty()) {
    std::fprintf(stderr, "velmorin-cli: %s: cannot be read\n", path.c_str());
    return 1;
  }
  std::printf("File:       %s\nFileDigest: %s\nSHA-1:      %s\n", path.c_str(), sampled.c_str(), sha1.c_str());
  return 0;
}

VerifyCommand::VerifyCommand(CLI::App& app) {
  command_ = app.add_subcommand("verify", "check the program's folder against the component digest list");
  command_->add_flag("--clean", clean_, "delete the files that are not part of the installation");
}

int VerifyCommand::Run() {
  // The folder this program lies in is the program's folder; the check
  // covers the program file it holds.
  const std::string folder = wp::Parent(core::ProgramFile());
  // The config is built for the program file in that folder with no arguments, so its checks cover
  // the folder this binary runs from.
  core::TAppConfig config(wp::Join(folder, core::kProgramFileName), {});
  std::vector<std::string> failing, missing, strays;
  const bool intact = config.CheckDataFolder(clean_, &failing, &missing, &strays);
  std::printf("Program folder: %s\n", config.ProgramDir().c_str());
  std::printf("Digest list:    %s (%zu entries)\n", config.HashFile.c_str(), config.FileDigests.size() + missing.size());
  for (const auto& f : missing) std::printf("missing:  %s\n", f.c_str());
  for (const auto& f : failing) std::printf("failed:   %s\n", f.c_str());
  // With --clean set, the strays are labelled as deleted, as the flag's help describes.
  for (const auto& f : strays) std::printf("%s %s\n", clean_ ? "deleted: " : "stray:   ", f.c_str());
  if (config.FileDigests.empty() && missing.empty())
    std::printf("The digest list is empty: nothing can be verified.\n");
  std::printf("%s\n", intact ? "The data folder is intact." : "The data folder is damaged.");
  // The exit status follows CheckDataFolder's verdict, 0 for intact and 1 for damaged, whatever
  // the lists hold.
  return intact ? 0 : 1;
}

}  // namespace vlm::cli
