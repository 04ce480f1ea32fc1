// The system's format command on the simulated PC.
//
//   FORMAT X: [/FS:FAT32|FAT|exFAT|NTFS] [/V:label] [/Q] [/X] [/Y] [/A:size]
//
// Makes a fresh, empty volume with that file system and label on the
// partition behind drive X: (reached through the drive's volume device).
// /A takes bytes or a size with K or M (4096, 32K). /X dismounts a volume
// that another program uses; without it such a volume is refused. /Y skips
// the question before a fixed disk is formatted. Exit codes as the system's
// tool: 0 done, 1 a parameter is wrong, 4 the format failed, 5 the user
// answered no.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "parttools/tool_support.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/winpath.h"

namespace {

using namespace vlm;
namespace wp = platform::winpath;

// Turns a command line into a freshly formatted volume. Run parses the switches, checks the drive
// letter and opens the drive's volume, mapping each open problem to an exit code. It then settles
// the file system, label and allocation unit before anything is written, asks before a
// non-removable disk is formatted, locks the volume and only then calls FormatPartition. It ends
// by printing a summary built from UsableBytes and the chosen unit. Every error leaves Run as a
// Failure carrying its message and exit code, which main prints and returns.
struct Failure : std::runtime_error {
  Failure(const std::string& what, int exitCode) : std::runtime_error(what), code(exitCode) {}
  int code;
};

constexpr uint64_t kGiB = 1ull << 30;

// "8192", "32K", "1M" -> bytes; 0 when not a size.
uint64_t ParseClusterSize(std::string text) {
  uint64_t factor = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) factor = 1024;
  else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) factor = 1024 * 1024;
  // Only a final K or M of either case counts as a factor and is stripped before parsing, so "32K"
  // gives 32768 and "1M" gives 1048576.
  if (factor != 1) text.pop_back();
  auto n = standins::ParseNumber(text);
  // A text ParseNumber rejects yields 0, which Run's check for at least 512 turns into exit code
  // 1.
  return n ? *n * factor : 0;
}

// The unit depends on the file system and the partition size. A 10 GiB FAT32 volume is not below 8
// GiB but is below 16 GiB, so it gets 8192. NTFS and any other name get 4096.
uint64_t DefaultClusterSize(const std::string& fs, uint64_t bytes) {
  if (fs == "FAT32") return bytes < 8 * kGiB ? 4096 : bytes < 16 * kGiB ? 8192 : 16384;
  if (fs == "exFAT") return bytes <= (256ull << 20) ? 4096 : bytes <= 32 * kGiB ? 32768 : 131072;
  if (fs == "FAT") return bytes <= (256ull << 20) ? 4096 : bytes <= (1ull << 30) ? 16384 : 32768;
  return 4096;
}

// This is the upper bound for an explicit /A size only: 32 MiB for exFAT, 2 MiB for NTFS, and 64
// KiB for FAT32, FAT and anything else.
uint64_t MaxClusterSize(const std::string& fs) {
  if (fs == "exFAT") return 32ull << 20;
  if (fs == "NTFS") return 2ull << 20;
  return 64 * 1024;
}

// The space a fresh file system leaves for files.
uint64_t UsableBytes(const std::string& fs, uint64_t length, uint64_t cluster) {
  uint64_t overhead;
  // The overhead estimates the reserved area plus the tables. FAT32 counts 32 sectors of 512 and
  // two 4-byte entries per cluster. FAT counts two 2-byte entries plus 16384. exFAT counts 1 MiB,
  // a 4-byte entry and one bit per cluster. NTFS counts 2% of the length, capped at 64 MiB, plus 1
  // MiB.
  if (fs == "FAT32") overhead = 32 * 512 + 2 * 4 * (length / cluster);
  else if (fs == "FAT") overhead = 512 + 2 * 2 * (length / cluster) + 16384;
  else if (fs == "exFAT") overhead = (1ull << 20) + 4 * (length / cluster) + length / cluster / 8;
  else overhead = std::min<uint64_t>(length / 50, 64ull << 20) + (1ull << 20);
  // The rest is rounded down to whole clusters, and an overhead that reaches the length gives 0.
  // For 1 GiB of FAT32 with 4096-byte clusters, the overhead is 16384 + 2097152 = 2113536, which
  // leaves 1071628288 bytes.
  return overhead >= length ? 0 : (length - overhead) / cluster * cluster;
}

// End of input, an empty line or any answer not starting with y or Y counts as no.
bool Ask(const std::string& question) {
  std::cout << question << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

int Run(const std::vector<std::string>& argv) {
  std::string drive, fsName, label;
  bool hasFs = false, quick = false, force = false, yes = false;
  uint64_t cluster = 0;
  // Switches are matched on an uppercased copy, but their values are cut from the original, so the
  // label keeps its case. The first word without a leading '/' is the drive, and any later one is
  // refused.
  for (const auto& a : argv) {
    if (a.size() > 1 && a[0] == '/') {
      std::string upper = wp::ToUpperAscii(a);
      if (upper.rfind("/FS:", 0) == 0) {
        fsName = a.substr(4);
        hasFs = true;
      } else if (upper.rfind("/V:", 0) == 0) {
        label = a.substr(3);
      } else if (upper.rfind("/A:", 0) == 0) {
        cluster = ParseClusterSize(a.substr(3));
        // The size must be a power of two of at least 512. For example, 3000 & 2999 is nonzero and
        // fails, while 4096 passes.
        if (cluster < 512 || (cluster & (cluster - 1))) throw Failure("Invalid parameter - " + a, 1);
      } else if (upper == "/Q") {
        quick = true;
      } else if (upper == "/X") {
        force = true;
      } else if (upper == "/Y") {
        yes = true;
      } else {
        throw Failure("Invalid parameter - " + a, 1);
      }
    } else if (drive.empty()) {
      drive = a;
    } else {
      throw Failure("Invalid parameter - " + a, 1);
    }
  }
  if (drive.empty()) throw Failure("Required parameter missing -", 1);
  // The drive must be exactly a letter and a colon, such as "d:".
  if (drive.size() != 2 || drive[1] != ':' || !std::isalpha(static_cast<unsigned char>(drive[0])))
    throw Failure("Invalid drive specification.", 1);
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));

  auto& machine = sim::Machine::Current();
  standins::DriveVolume volume;
  // Each listed problem ends the run with code 4 before anything is printed or asked.
  switch (standins::OpenDriveVolume(letter, volume)) {
    case standins::DriveProblem::None:
      break;
    case standins::DriveProblem::NoDrive:
      throw Failure("The system cannot find the drive specified.", 4);
    case standins::DriveProblem::NotReady:
      throw Failure("The device is not ready.", 4);
    case standins::DriveProblem::Remote:
      throw Failure("Cannot format a network drive.", 4);
    case standins::DriveProblem::CdRom:
      throw Failure("Cannot format a CD-ROM drive.", 4);
    case standins::DriveProblem::NotADisk:
      throw Failure("Format is not supported on drive " + std::string(1, letter) + ":.", 4);
  }
  // The drive the machine reports as the system drive is refused, compared as "X:" ignoring case.
  if (wp::EqualsNoCase(std::string(1, letter) + ":", machine.Info().systemDrive))
    throw Failure("Format cannot run on the volume of the running system.", 4);
  auto before = machine.VolumeAt(volume.disk, volume.offset);
  const std::string current = before ? before->fileSystem : "RAW";
  // Without /FS the volume keeps its present file system, and a RAW partition gets NTFS. An empty
  // name from CanonicalFileSystem means the /FS value is unknown.
  const std::string fs = hasFs ? standins::CanonicalFileSystem(fsName) : (before ? before->fileSystem : "NTFS");
  if (fs.empty()) throw Failure("The file system " + fsName + " is not available for this drive.", 1);
  std::string stored, error;
  // The label is checked against the chosen file system, and the stored form it yields is what
  // FormatPartition receives.
  if (!standins::CheckVolumeLabel(fs, label, stored, error)) throw Failure(error, 1);
  if (cluster && cluster > MaxClusterSize(fs))
    throw Failure("The allocation unit size is too big for " + fs + ".", 1);
  // The default is chosen after the maximum check, so only an explicit /A can be refused as too
  // big.
  if (!cluster) cluster = DefaultClusterSize(fs, volume.length);
  if (fs == "FAT32" && volume.length > 32 * kGiB) throw Failure("The volume is too big for FAT32.", 4);
  if (fs == "FAT" && volume.length > 4 * kGiB) throw Failure("The volume is too big for FAT.", 4);

  std::cout << "The type of the file system is " << current << ".\n";
  auto disk = machine.Disk(volume.disk);
  // The question is skipped with /Y, for removable media, or when the machine has no record of the
  // disk. A no exits with 5 and an empty message.
  if (!yes && disk && !disk->removableMedia) {
    std::cout << "WARNING, ALL DATA ON NON-REMOVABLE DISK\nDRIVE " << letter << ": WILL BE LOST!\n";
    if (!Ask("Proceed with Format (Y/N)? ")) throw Failure("", 5);
  }
  bool dismounted = false;
  // A lock failure is reported as "in use" when /X was not given, and as a lock failure when it
  // was.
  if (!standins::LockDriveVolume(volume, force, dismounted)) {
    if (!force) throw Failure("Format cannot run because the volume is in use by another process.", 4);
    throw Failure("Cannot lock current drive.", 4);
  }
  if (dismounted) std::cout << "Volume dismounted.  All opened handles to this volume are now invalid.\n";
  if (fs != current) std::cout << "The new file system is " << fs << ".\n";
  std::cout << (quick ? "QuickFormatting " : "Verifying ") << standins::SystemSizeText(volume.length) << "\n";
  auto made = standins::FormatPartition(machine, volume.disk, volume.offset, fs, stored);
  volume.handle.reset();
  if (fs == "FAT32" || fs == "FAT") std::cout << "Initializing the File Allocation Table (FAT)...\n";
  else std::cout << "Creating file system structures.\n";
  // The free space shown is the UsableBytes estimate, computed from the length and the unit.
  const uint64_t usable = UsableBytes(fs, volume.length, cluster);
  std::cout << "Format complete.\n";
  std::printf("%16s total disk space.\n", standins::SystemSizeText(volume.length).c_str());
  std::printf("%16s are available.\n\n", standins::SystemSizeText(usable).c_str());
  std::printf("%16s bytes in each allocation unit.\n", standins::GroupDigits(cluster).c_str());
  // usable is a multiple of cluster, so this count has no remainder.
  std::printf("%16s allocation units available on disk.\n\n", standins::GroupDigits(usable / cluster).c_str());
  if (fs == "FAT32") std::printf("%16d bits in each FAT entry.\n\n", 32);
  // The serial is printed as its high and low 16-bit halves in hex.
  std::printf("Volume Serial Number is %04X-%04X\n", made.serial >> 16, made.serial & 0xFFFF);
  return 0;
}

}  // namespace

int main() {
  try {
    return Run(standins::CommandArguments());
  } catch (const Failure& f) {
    // An empty message, as from the user's no, prints nothing. Any other exception ends with code
    // 4.
    if (*f.what()) std::cout << f.what() << "\n";
    return f.code;
  } catch (const std::exception& e) {
    std::cout << e.what() << "\n";
    return 4;
  }
}
