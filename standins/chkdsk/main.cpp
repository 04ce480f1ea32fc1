// The system's disk check on the simulated PC.
//
//   CHKDSK X: [/F] [/X]
//
// Checks the volume behind drive X:. A simulated volume is a folder of
// files, so the check walks it and looks for what its file system cannot
// hold: on FAT volumes files of 4 GB and more and names that differ only in
// case, on exFAT the latter. /F locks the volume first (a volume another
// program uses is refused unless /X dismounts it). Exit codes as the
// system's tool: 0 no problems, 3 the check could not run or found problems
// it did not correct, 1 is never given because nothing is corrected.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "parttools/tool_support.h"
#include "platform/sim/machine.h"
#include "platform/winpath.h"

namespace {

using namespace vlm;
namespace fs = std::filesystem;
namespace wp = platform::winpath;

// Checks the volume behind one drive letter on the simulated PC. Run parses the drive and the /F
// and /X switches, maps the letter to a volume and optionally locks it, then walks the volume's
// folder tree with WalkFolder. The walk adds files, folders and clusters into one shared Walk and
// collects names and sizes the file system cannot hold. Any problem ends the run with code 3
// before the summary; otherwise the summary's sizes all come from the walk's cluster counts. A
// Failure carries the message and exit code that main prints.
struct Failure : std::runtime_error {
  Failure(const std::string& what, int exitCode) : std::runtime_error(what), code(exitCode) {}
  int code;
};

// Totals shared by every level of the recursive walk: each folder counts as one cluster and each
// file as its size rounded up to whole clusters.
struct Walk {
  uint64_t files = 0, folders = 0, fileBytes = 0, clustersUsed = 0;
  std::vector<std::string> problems;
};

// Recurses into each subfolder; shown is the displayed path prefix, "C:" at the root, and each
// entry's displayed path is shown plus a backslash and its name.
void WalkFolder(const fs::path& folder, const std::string& shown, const std::string& fileSystem, uint64_t cluster,
                Walk& w) {
  const bool fat = fileSystem == "FAT32" || fileSystem == "FAT";
  const bool caseBlind = fat || fileSystem == "exFAT";
  // The map is per folder, so only names in the same folder are compared; a later name is reported
  // against the first one kept, e.g. a.txt then A.TXT gives "The names C:\a.txt and C:\A.TXT are
  // the same on FAT32."
  std::map<std::string, std::string> seen;  // upper-case name -> name
  std::error_code ec;
  // With an error_code the iterator does not throw: a folder that cannot be opened just adds
  // nothing.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string path = shown + "\\" + name;
    if (caseBlind) {
      auto [it, fresh] = seen.emplace(wp::ToUpperAscii(name), name);
      if (!fresh) w.problems.push_back("The names " + shown + "\\" + it->second + " and " + path + " are the same on " +
                                       fileSystem + ".");
    }
    std::error_code e2;
    if (entry.is_directory(e2)) {
      ++w.folders;
      // The summary later subtracts this one cluster per folder to get the space in files.
      w.clustersUsed += 1;
      WalkFolder(entry.path(), path, fileSystem, cluster, w);
    } else {
      uint64_t size = entry.file_size(e2);
      ++w.files;
      w.fileBytes += size;
      // Rounds up to whole clusters: with 8192-byte clusters a 10000-byte file takes (10000 +
      // 8191) / 8192 = 2, an empty file 0.
      w.clustersUsed += (size + cluster - 1) / cluster;
      // 0xFFFFFFFF is the largest size the check allows on FAT, so only files of 4 GB and more are
      // reported.
      if (fat && size > 0xFFFFFFFFull) w.problems.push_back("The file " + path + " is too large for " + fileSystem + ".");
    }
  }
}

int Run(const std::vector<std::string>& argv) {
  std::string drive;
  bool fix = false, force = false;
  // Switches match in any case; the first other word is the drive and a second one is refused, so
  // "CHKDSK C: D:" fails with exit code 3.
  for (const auto& a : argv) {
    std::string upper = wp::ToUpperAscii(a);
    if (upper == "/F") fix = true;
    else if (upper == "/X") force = fix = true;  // /X implies /F
    else if (a.size() > 1 && a[0] == '/') throw Failure("Invalid parameter - " + a, 3);
    else if (drive.empty()) drive = a;
    else throw Failure("Invalid parameter - " + a, 3);
  }
  if (drive.empty()) throw Failure("Required parameter missing - drive", 3);
  // Only a letter and a colon pass: "c:" becomes 'C', while "C:\" or "CC" are rejected.
  if (drive.size() != 2 || drive[1] != ':' || !std::isalpha(static_cast<unsigned char>(drive[0])))
    throw Failure("Invalid drive specification.", 3);
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));

  auto& machine = sim::Machine::Current();
  standins::DriveVolume volume;
  switch (standins::OpenDriveVolume(letter, volume)) {
    case standins::DriveProblem::None:
      break;
    case standins::DriveProblem::NoDrive:
      throw Failure("The system cannot find the drive specified.", 3);
    case standins::DriveProblem::NotReady:
    case standins::DriveProblem::NotADisk:
      throw Failure("Cannot open volume for direct access.", 3);
    case standins::DriveProblem::Remote:
      throw Failure("Chkdsk cannot run on a network drive.", 3);
    case standins::DriveProblem::CdRom:
      throw Failure("Chkdsk cannot run on a CD-ROM drive.", 3);
  }
  auto v = machine.VolumeAt(volume.disk, volume.offset);
  // No mountable volume at the drive's disk and offset is reported the way the system reports a
  // RAW volume.
  if (!v) throw Failure("The type of the file system is RAW.\nCHKDSK is not available for RAW drives.", 3);
  std::cout << "The type of the file system is " << v->fileSystem << ".\n";
  if (fix) {
    bool dismounted = false;
    // Locking happens before any volume details are shown; the message depends on /X because only
    // a forced lock may dismount the volume.
    if (!standins::LockDriveVolume(volume, force, dismounted)) {
      if (!force) throw Failure("Chkdsk cannot run because the volume is in use by another process.", 3);
      throw Failure("Cannot lock current drive.", 3);
    }
    if (dismounted) std::cout << "Volume dismounted.  All opened handles to this volume are now invalid.\n";
  }
  if (!v->label.empty()) std::cout << "Volume label is " << v->label << ".\n";
  // The serial prints as its high and low 16 bits: 0x1234ABCD gives "1234-ABCD".
  std::printf("Volume Serial Number is %04X-%04X\n", v->serial >> 16, v->serial & 0xFFFF);
  // The cluster size comes from the file system name alone: NTFS 4096, exFAT 32768, and 8192 for
  // any other.
  const uint64_t cluster = v->fileSystem == "NTFS" ? 4096 : v->fileSystem == "exFAT" ? 32768 : 8192;
  Walk w;
  fs::path root = machine.VolumeRoot(*v);
  if (!fs::is_directory(root)) throw Failure("Cannot open volume for direct access.", 3);
  std::cout << "\nWindows is verifying files and folders...\n";
  WalkFolder(root, std::string(1, letter) + ":", v->fileSystem, cluster, w);
  std::cout << "File and folder verification is complete.\n\n";
  // Integer division drops a partial last cluster from the volume's count.
  const uint64_t total = volume.length / cluster;
  // Besides reporting the overflow, this keeps the subtraction for freeClusters from wrapping,
  // because the run returns before it.
  if (w.clustersUsed > total) w.problems.push_back("The files need more space than the volume holds.");
  if (!w.problems.empty()) {
    for (const auto& p : w.problems) std::cout << p << "\n";
    std::cout << "\nWindows found problems with the file system that it could not correct.\n";
    return 3;
  }
  std::cout << "Windows has scanned the file system and found no problems.\nNo further action is required.\n\n";
  const uint64_t freeClusters = total - w.clustersUsed;
  std::printf("%16s KB total disk space.\n", standins::GroupDigits(total * cluster / 1024).c_str());
  // File space excludes the one cluster counted per folder: 10 clusters used with 2 folders and
  // 8192-byte clusters gives 8 * 8192 / 1024 = 64 KB in files.
  std::printf("%16s KB in %s files.\n", standins::GroupDigits((w.clustersUsed - w.folders) * cluster / 1024).c_str(),
              standins::GroupDigits(w.files).c_str());
  std::printf("%16s KB in %s folders.\n", standins::GroupDigits(w.folders * cluster / 1024).c_str(),
              standins::GroupDigits(w.folders).c_str());
  std::printf("%16s KB are available.\n\n", standins::GroupDigits(freeClusters * cluster / 1024).c_str());
  std::printf("%16s bytes in each allocation unit.\n", standins::GroupDigits(cluster).c_str());
  std::printf("%16s total allocation units on disk.\n", standins::GroupDigits(total).c_str());
  std::printf("%16s allocation units available on disk.\n", standins::GroupDigits(freeClusters).c_str());
  return 0;
}

}  // namespace

int main() {
  try {
    return Run(standins::CommandArguments());
  } catch (const Failure& f) {
    // Messages print without any prefix; exceptions other than Failure exit with 3 as well.
    std::cout << f.what() << "\n";
    return f.code;
  } catch (const std::exception& e) {
    std::cout << e.what() << "\n";
    return 3;
  }
}
