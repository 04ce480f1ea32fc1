// fbinst.exe: creates, fills and reads the hidden UD boot area of a drive.
//
//   fbinst (hdN) format [--raw] [--force] [--fat32|--fat16|--ntfs] [--zip]
//                       [--align] [--chs] [--primary SIZE] [--extended SIZE]
//                       [--archive FILE]
//   fbinst (hdN) info
//   fbinst (hdN) add NAME FILE [--extended]
//   fbinst (hdN) add-menu NAME FILE
//   fbinst (hdN) remove NAME
//   fbinst (hdN) export NAME FILE
//   fbinst (hdN) clear | restore
//   fbinst (hdN) save FILE | load FILE
//
// Success is silent (add prints a dot per MiB copied); failures print one
// "Fbinst: error: ..." line and end with exit code 1. The area's format is
// in docs/ud-area.md.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/platform.h"
#include "platform/sim/disk_layout.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_admin.h"
#include "platform/sim/partition_table.h"
#include "platform/sim/ud_area.h"
#include "platform/winpath.h"

namespace {

using namespace vlm;
namespace ud = vlm::sim::ud;
namespace wp = vlm::platform::winpath;

// A failure with the text that follows "Fbinst: error: ".
struct Failure {
  std::string message;
};

// Collects all output as UTF-8 and writes it only at Flush, converted to the ANSI code page.
// Progress dots and any error line therefore appear together when main flushes at the end.
class Output {
 public:
  void Add(const std::string& text) { text_ += text; }
  void Flush() {
    if (text_.empty()) return;
    std::string ansi = platform::Current().system.Utf8ToAnsi(text_);
    std::fwrite(ansi.data(), 1, ansi.size(), stdout);
    std::fflush(stdout);
    // Clearing after the write keeps a second Flush from printing the same text again.
    text_.clear();
  }

 private:
  std::string text_;
};

// A length of 5 to 7 leaves one to three digits between "(hd" and ")". The prefix ignores case and
// leading zeros are allowed: "(HD12)" gives 12, "(hd007)" gives 7, and "(hd)" is rejected.
int ParseDrive(const std::string& text) {
  // "(hdN)", N a drive number of at most three digits.
  if (text.size() < 5 || text.size() > 7 || !wp::EqualsNoCase(text.substr(0, 3), "(hd") || text.back() != ')')
    throw Failure{"invalid device: " + text};
  int n = 0;
  for (size_t i = 3; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw Failure{"invalid device: " + text};
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

// The disk opened through the system: writers need it for themselves alone,
// which fails while another program holds it.
platform::HandlePtr OpenDisk(int disk, bool exclusive) {
  const std::string device = "\\\\.\\PhysicalDrive" + std::to_string(disk);
  uint32_t access = platform::kGenericRead;
  // Writers ask for read and write with no sharing, so the open fails while any other handle is
  // open. Readers share both ways.
  uint32_t share = 0;
  if (exclusive) access |= platform::kGenericWrite;
  else share = platform::kFileShareRead | platform::kFileShareWrite;
  auto handle = platform::Current().files.CreateFile(device, access, share, platform::Disposition::OpenExisting);
  if (!handle) {
    // A sharing violation or access denied means another holder, reported as a lock failure. Any
    // other error means the disk could not be opened.
    if (platform::LastError() == platform::kErrorSharingViolation || platform::LastError() == platform::kErrorAccessDenied)
      throw Failure{"can't lock disk"};
    throw Failure{"can't open disk (hd" + std::to_string(disk) + ")"};
  }
  return handle;
}

// A local file named on the command line; `mustExist` for the files read.
std::filesystem::path LocalFile(const std::string& windowsPath, bool mustExist) {
  auto& files = platform::Current().files;
  std::string full = files.GetFullPathName(windowsPath);
  // When the full path comes back empty, the name is mapped as given. Files to be written need
  // only map to a host path; files to be read must be existing regular files.
  auto host = sim::Machine::Current().MapPath(full.empty() ? windowsPath : full);
  std::error_code ec;
  if (!host || (mustExist && !std::filesystem::is_regular_file(*host, ec)))
    throw Failure{"can't open file " + windowsPath};
  return *host;
}

std::string Lower(std::string s) { return wp::ToLowerAscii(s); }

// The data partition was made anew: as the mount manager does for a
// removable disk, the old volumes of the disk go away and the new one gets a
// volume and a drive letter (the letter the disk's first volume had, else
// the first free one).
void MountDataPartition(int disk, const ud::FormatResult& result, const std::string& fileSystem) {
  const sim::Machine& machine = sim::Machine::Current();
  // The whole remount happens under the machine's write lock.
  sim::Machine::WriteLock lock(machine);
  auto letters = machine.Letters();
  char reuse = 0;
  uint64_t reuseOffset = UINT64_MAX;
  // Letters on volumes of this disk are removed. Among those not marked defined, the one on the
  // lowest volume offset is kept for reuse: with E at 1 MiB and F at 2 MiB, E is reused.
  for (auto it = letters.begin(); it != letters.end();) {
    const sim::LetterTarget& t = it->second;
    auto v = t.kind == sim::LetterTarget::Kind::Volume ? machine.VolumeById(t.volumeId) : std::nullopt;
    if (v && v->disk == disk) {
      if (!t.defined && v->offset < reuseOffset) {
        reuse = it->first;
        reuseOffset = v->offset;
      }
      it = letters.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& v : machine.Volumes())
    if (v.disk == disk) machine.DeleteVolume(v.id);
  machine.SaveLetters(letters);

  auto info = machine.Disk(disk);
  sim::PartitionTable table = sim::ReadPartitionTable(machine.DiskImage(disk), info ? info->sectorSize : 512);
  // Both sides are byte offsets: the area's start LBA times its sector size is compared with each
  // entry's offset. Entries with device number 0 are skipped.
  const uint64_t offset = result.dataStartLba * ud::kSectorSize;
  for (const auto& e : table.entries) {
    if (e.offset != offset || e.deviceNumber == 0) continue;
    sim::VolumeInfo volume = sim::FormatPartitionVolume(machine, disk, e.deviceNumber, fileSystem, "");
    // The remembered letter is used only if nothing took it meanwhile. Otherwise the next free
    // letter is used, and no letter at all when NextFreeLetter gives 0.
    char letter = reuse && !letters.count(reuse) ? reuse : sim::NextFreeLetter(letters);
    if (letter) sim::AssignLetter(machine, letter, volume.id);
    return;
  }
  throw Failure{"the new data partition is not in the partition table"};
}

void PrintInfo(Output& out, int disk, const ud::Area& area, bool tableGood) {
  const ud::AreaLayout& l = area.Layout();
  char line[256];
  auto put = [&](const char* name, unsigned long long value) {
    std::snprintf(line, sizeof line, "%s: %llu\n", name, value);
    out.Add(line);
  };
  out.Add("disk: (hd" + std::to_string(disk) + ")\n");
  put("disk size", l.diskSectors);
  out.Add(std::string("usb mode: ") + (l.zip ? "usb-zip" : "usb-hdd") + "\n");
  std::snprintf(line, sizeof line, "geometry: %u heads, %u sectors per track\n", l.heads, l.sectorsPerTrack);
  out.Add(line);
  put("primary data size", l.PrimaryDataSectors());
  put("extended data size", l.extendedSectors);
  put("data partition start", l.dataPartitionLba);
  // With a damaged table only the layout lines are printed, without the free sizes or the file
  // list.
  if (!tableGood) return;
  put("primary free size", area.FreeSectors(false));
  put("extended free size", area.FreeSectors(true));
  put("files", area.Files().size());
  for (const auto& f : area.Files()) {
    std::snprintf(line, sizeof line, "  %-8s %12llu  ", f.extended ? "extended" : "primary",
                  static_cast<unsigned long long>(f.size));
    out.Add(line + f.name + (f.menu ? "  (menu)" : "") + "\n");
  }
}

int Run(const std::vector<std::string>& args, Output& out) {
  // Arguments are the program name, the device and the command. A short line prints the usage and
  // returns 1, without the error prefix.
  if (args.size() < 3) {
    out.Add("usage: fbinst (hdN) format|info|add|add-menu|remove|export|clear|restore|save|load ...\n");
    return 1;
  }
  const int disk = ParseDrive(args[1]);
  const std::string command = Lower(args[2]);
  std::vector<std::string> rest(args.begin() + 3, args.end());
  auto wantArgs = [&](size_t n) {
    if (rest.size() != n) throw Failure{"wrong number of arguments for " + command};
  };

  const bool reads = command == "info" || command == "export" || command == "save";
  static const char* const kKnown[] = {"format", "info", "add", "add-menu", "remove", "export",
                                       "clear", "restore", "save", "load"};
  bool known = false;
  for (const char* k : kKnown) known = known || command == k;
  // An unknown command fails before the disk is opened.
  if (!known) throw Failure{"unknown command: " + args[2]};
  // info, export and save open the disk shared; every other command opens it exclusively. The
  // handle is held until Run returns, while the ud functions work on the image path.
  platform::HandlePtr handle = OpenDisk(disk, !reads);
  const std::filesystem::path image = sim::Machine::Current().DiskImage(disk);

  if (command == "format") {
    ud::FormatOptions o;
    std::string fileSystem = "FAT32";
    std::string archive;
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string opt = Lower(rest[i]);
      // Consumes the next word as this option's value and moves i past it. Options ignore case;
      // values keep theirs.
      auto value = [&]() -> const std::string& {
        if (i + 1 >= rest.size()) throw Failure{"missing value for " + rest[i]};
        return rest[++i];
      };
      if (opt == "--raw") o.raw = true;
      else if (opt == "--force") o.force = true;
      else if (opt == "--zip") o.zip = true;
      else if (opt == "--chs") o.chs = true;
      else if (opt == "--align") o.align = true;
      else if (opt == "--fat32") o.fileSystem = ud::DataFileSystem::Fat32, fileSystem = "FAT32";
      else if (opt == "--fat16") o.fileSystem = ud::DataFileSystem::Fat16, fileSystem = "FAT";
      else if (opt == "--ntfs") o.fileSystem = ud::DataFileSystem::Ntfs, fileSystem = "NTFS";
      else if (opt == "--primary") o.primarySectors = ud::ParseSectors(value());
      else if (opt == "--extended") o.extendedSectors = ud::ParseSectors(value());
      else if (opt == "--archive") archive = value();
      else throw Failure{"unknown option: " + rest[i]};
    }
    if (o.raw && !archive.empty()) throw Failure{"--raw makes no UD area; --archive does not apply"};
    // The archive is checked before Format, so a missing archive fails before the disk changes.
    std::filesystem::path archivePath = archive.empty() ? std::filesystem::path() : LocalFile(archive, true);
    ud::FormatResult result = ud::Format(image, o);
    // The volume's file system name follows the last file system option, with --fat16 giving
    // "FAT".
    if (result.newDataPartition) MountDataPartition(disk, result, fileSystem);
    if (!archive.empty()) ud::Area::Open(image, true).LoadArchive(archivePath);
    return 0;
  }
  if (command == "info") {
    wantArgs(0);
    ud::Inspection ins = ud::Inspect(image);
    // A corrupted table still prints the layout, then fails with its detail, so the exit code is 1
    // even though info was printed.
    if (ins.state == ud::AreaState::TableCorrupted) {
      PrintInfo(out, disk, ud::Area::Open(image, false, true), false);
      throw Failure{"file table corrupted (" + ins.detail + ")"};
    }
    PrintInfo(out, disk, ud::Area::Open(image, false), true);
    return 0;
  }
  if (command == "add") {
    bool extended = false;
    std::vector<std::string> plain;
    for (const auto& a : rest) {
      // --extended is accepted anywhere among the arguments, without regard to case; exactly NAME
      // and FILE must remain.
      if (wp::EqualsNoCase(a, "--extended")) extended = true;
      else plain.push_back(a);
    }
    if (plain.size() != 2) throw Failure{"wrong number of arguments for add"};
    std::filesystem::path source = LocalFile(plain[1], true);
    ud::Area area = ud::Area::Open(image, true);
    int dots = 0;
    area.Add(plain[0], source, extended, [&](uint64_t done, uint64_t) {
      // dots counts whole MiB reached, and the loop catches up when one report jumps several: at
      // 3.5 MiB done, three dots are added. A line break follows every 64 dots.
      for (; static_cast<uint64_t>(dots + 1) << 20 <= done; ++dots) {
        out.Add(".");
        if ((dots + 1) % 64 == 0) out.Add("\n");
      }
    });
    // A partial last row gets its line break. With no dots, 0 % 64 is 0 and nothing is added.
    if (dots % 64 != 0) out.Add("\n");
    return 0;
  }
  if (command == "add-menu") {
    wantArgs(2);
    std::filesystem::path source = LocalFile(rest[1], true);
    ud::Area::Open(image, true).AddMenu(rest[0], source);
    return 0;
  }
  if (command == "remove") {
    wantArgs(1);
    ud::Area::Open(image, true).Remove(rest[0]);
    return 0;
  }
  if (command == "export") {
    wantArgs(2);
    std::filesystem::path target = LocalFile(rest[1], false);
    ud::Area::Open(image, false).Export(rest[0], target);
    return 0;
  }
  if (command == "clear") {
    wantArgs(0);
    ud::Area::Open(image, true, true).Clear();
    return 0;
  }
  if (command == "restore") {
    wantArgs(0);
    ud::Restore(image);
    return 0;
  }
  if (command == "save") {
    wantArgs(1);
    std::filesystem::path target = LocalFile(rest[0], false);
    ud::Area::Open(image, false).SaveArchive(target);
    return 0;
  }
  // load
  wantArgs(1);
  std::filesystem::path source = LocalFile(rest[0], true);
  ud::Area::Open(image, true).LoadArchive(source);
  return 0;
}

}  // namespace

int main() {
  Output out;
  int rc = 1;
  try {
    auto args = wp::SplitCommandLine(platform::Current().processes.GetCommandLine());
    rc = Run(args, out);
  } catch (const Failure& f) {
    out.Add("Fbinst: error: " + f.message + "\n");
    rc = 1;
  } catch (const ud::UdError& e) {
    out.Add(std::string("Fbinst: error: ") + e.what() + "\n");
    rc = 1;
  } catch (const std::exception& e) {
    out.Add(std::string("Fbinst: error: ") + e.what() + "\n");
    rc = 1;
  }
  // Flushed once at the end, after any error line, so the output leaves in a single ANSI-converted
  // write.
  out.Flush();
  return rc;
}
