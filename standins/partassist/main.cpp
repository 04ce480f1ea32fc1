// The partition assistant's command-line edition on the simulated PC.
//
//   /init:D                               new, empty MBR table on disk D
//   /list:D                               the partitions and free space of disk D (into the log)
//   /hd:D /cre /pri [/size:auto|MB] [/end] [/fs:fat32|fat|exfat|ntfs|unformatted] [/hide]
//         [/align] [/label:TEXT]          new primary partition in free space
//   /hd:D /resize:I /reduce-left|right|auto:MB [/align]
//   /hd:D /resize:I /extend:MB|left|right|auto [/align]
//   /hd:D /del:I | /del:all
//   /hd:D /hide:I | /unhide:I             MBR type byte of a partition
//   /hd:D /whide:I /delfiles              empty the file system of a partition
//   /hd:D /whide:I /src:PATH [/dest:DIR]  copy a file or a folder's contents onto it
//   /fmt:X /fs:fat32|exfat|ntfs [/label:TEXT]   format the volume at drive letter X
//
// D is the physical drive number, I the 0-based index of a partition in disk
// order. Every run writes a log of "Name: value" lines into the log folder
// beside the program; a failure ends the log with "Error: reason". Exit
// code 0 on success, 1 for a command line it does not understand, 2 when the
// operation failed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "parttools/tool_support.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/sim/disk_layout.h"
#include "platform/sim/partition_edit.h"
#include "platform/winpath.h"

namespace {

using namespace vlm;
namespace fs = std::filesystem;
namespace wp = platform::winpath;
using standins::ParsedArguments;

// One MiB is the alignment unit, the smallest partition size and the unit of /size: and resize
// amounts.
constexpr uint64_t kMiB = 1ull << 20;

// A failure the user is told about; `usage` marks a command-line mistake.
struct Failure : std::runtime_error {
  // usage true leads main to exit with 1; any other failure exits with 2.
  Failure(const std::string& what, bool usageError = false) : std::runtime_error(what), usage(usageError) {}
  bool usage;
};

class Log {
 public:
  // Lines are kept in the order added and written out only once, by Write, at the end of the run.
  void Add(const std::string& name, const std::string& value) { lines_.emplace_back(name, value); }

  // Written through the file system into "<program folder>\log\".
  void Write() const {
    auto& files = platform::Current().files;
    std::string dir = wp::Join(standins::ProgramFolder(), "log");
    files.CreateDirectory(dir);
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[64];
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // The name carries local time down to milliseconds as YYYYMMDD-HHMMSS-mmm.
    snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    std::string text;
    // Each "Name: value" line ends with CRLF.
    for (const auto& [name, value] : lines_) text += name + ": " + value + "\r\n";
    std::string path = wp::Join(dir, std::string("PartAssist-") + stamp + ".log");
    auto h = files.CreateFile(path, platform::kGenericWrite, 0, platform::Disposition::CreateAlways);
    // A log that cannot be written is reported on stderr only; the exit code does not change.
    if (!h) {
      std::cerr << "cannot write the log file " << path << "\n";
      return;
    }
    uint32_t done = 0;
    h->Write(text.data(), static_cast<uint32_t>(text.size()), done);
  }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

int Number(const std::string& text, const char* what) {
  auto n = standins::ParseNumber(text);
  // Anything ParseNumber rejects, or above 9999, is a command-line error. So a /size: of 512 means
  // 512 MiB, and 10000 is refused.
  if (!n || *n > 9999) throw Failure(std::string("invalid ") + what + ": \"" + text + "\"", true);
  return static_cast<int>(*n);
}

// With whole MiB steps, 3.5 MiB aligns down to 3 MiB and up to 4 MiB; exact multiples stay as they
// are.
uint64_t AlignDown(uint64_t v) { return v / kMiB * kMiB; }
uint64_t AlignUp(uint64_t v) { return (v + kMiB - 1) / kMiB * kMiB; }

// The partition with 0-based index `index` in disk order.
sim::PartitionEntry PartitionAt(const sim::PartitionTable& table, int index) {
  // The index counts partitions sorted by offset, not their numbers in the table.
  auto parts = sim::PartitionsByOffset(table);
  if (index < 0 || static_cast<size_t>(index) >= parts.size())
    throw Failure("The partition " + std::to_string(index) + " does not exist on this disk.");
  return parts[static_cast<size_t>(index)];
}

void OpenDisk(standins::ExclusiveDisk& disk, int number, Log& log, bool exclusive = true) {
  // The disk is logged before it is opened, so a failed open still names it; disk 0 is logged as
  // "1". exclusive false lets ListDisk read a disk that is in use.
  log.Add("Hard Disk", std::to_string(number + 1));
  std::string error;
  if (!disk.Open(number, error, exclusive)) throw Failure(error);
}

void RemoveLetters(const sim::Machine& machine, const std::string& volumeId) {
  // Deletes letters until the volume has none left. It stops at the first failed deletion, since
  // the same letter would otherwise be found again forever.
  while (char letter = standins::LetterOfVolume(machine, volumeId))
    if (!platform::Current().volumes.DeleteVolumeMountPoint(std::string(1, letter) + ":\\")) break;
}

std::string LetterText(char letter) { return letter ? std::string(1, letter) + ":" : "*"; }

// ------------------------------------------------------------- operations

void InitDisk(int number, Log& log) {
  log.Add("Operation", "Initialize Disk");
  standins::ExclusiveDisk disk;
  OpenDisk(disk, number, log);
  sim::InitializeTable(disk.Image(), sim::PartitionTable::Style::Mbr, disk.Info().sectorSize);
  // Machine volumes are synced after every table change, so volumes on removed extents stop
  // existing.
  sim::SyncVolumesWithTable(sim::Machine::Current(), number);
  log.Add("Partition Style", "MBR");
}

void ListDisk(int number, Log& log) {
  log.Add("Operation", "List Partitions");
  standins::ExclusiveDisk disk;
  OpenDisk(disk, number, log, false);
  auto& machine = sim::Machine::Current();
  sim::PartitionTable table = disk.Table();
  log.Add("Disk Size", standins::ToolSizeText(disk.Info().size));
  log.Add("Partition Style", table.style == sim::PartitionTable::Style::Gpt   ? "GPT"
                             : table.style == sim::PartitionTable::Style::Mbr ? "MBR"
                                                                              : "Not initialized");
  // One row per partition and per stretch of free space, in disk order. The
  // row name is the disk number, the row number and the partition's drive
  // letter, "*" when it has none, "-" for free space.
  struct Row {
    uint64_t offset;
    std::string mark, value;
  };
  std::vector<Row> rows;
  for (const auto& e : sim::PartitionsByOffset(table)) {
    auto v = machine.VolumeAt(number, e.offset);
    char letter = v ? standins::LetterOfVolume(machine, v->id) : 0;
    // MBR entries numbered above 4 are logical drives inside the extended container.
    std::string kind = table.style == sim::PartitionTable::Style::Gpt ? "GPT" : e.number > 4 ? "Logical" : "Primary";
    if (table.style == sim::PartitionTable::Style::Mbr && sim::IsHiddenMbrType(e.mbrType)) kind += " Hidden";
    rows.push_back({e.offset, letter ? std::string(1, letter) : "*",
                    kind + " | " + (v ? v->fileSystem : "RAW") + " | " + standins::ToolSizeText(e.length) + " | " +
                        (v ? v->label : "")});
  }
  // Free stretches are listed only for a disk that has a table.
  if (table.style != sim::PartitionTable::Style::Raw)
    for (const auto& f : sim::FreeExtents(table, disk.Info().size, disk.Info().sectorSize))
      rows.push_back({f.offset, "-", "Unallocated | " + standins::ToolSizeText(f.length)});
  // Rows are ordered by offset. Stable sorting keeps a partition ahead of a free row that has the
  // same offset.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.offset < b.offset; });
  for (size_t i = 0; i < rows.size(); ++i) {
    char name[32];
    // For example, disk 1, third row, letter E gives the name "1-03 E".
    snprintf(name, sizeof name, "%d-%02zu %s", number, i + 1, rows[i].mark.c_str());
    log.Add(name, rows[i].value);
  }
}

struct CreateRequest {
  bool atEnd = false;
  uint64_t size = 0;  // 0 = all of the free stretch
  std::string fileSystem = "NTFS";  // empty = unformatted
  bool hidden = false;
  std::string label;
};

void CreatePartition(int number, const CreateRequest& req, Log& log) {
  log.Add("Operation", "Create Partition");
  std::string storedLabel;
  // The label is checked before the disk is opened, so a bad label fails without touching the
  // disk. storedLabel receives the form to write.
  if (!req.fileSystem.empty()) {
    std::string error;
    if (!standins::CheckVolumeLabel(req.fileSystem, req.label, storedLabel, error)) throw Failure(error);
  }
  standins::ExclusiveDisk disk;
  OpenDisk(disk, number, log);
  auto& machine = sim::Machine::Current();
  sim::PartitionTable table = disk.Table();
  if (table.style == sim::PartitionTable::Style::Raw) throw Failure("The disk is not initialized.");
  auto free = sim::FreeExtents(table, disk.Info().size, disk.Info().sectorSize);
  // With /end, the search starts from the last free stretch on the disk.
  if (req.atEnd) std::reverse(free.begin(), free.end());
  const sim::FreeExtent* place = nullptr;
  for (const auto& f : free)
    if (f.length >= std::max(req.size, kMiB)) {
      place = &f;
      break;
    }
  if (!place) throw Failure("There is not enough unallocated space on the disk.");
  sim::PartitionEntry e;
  const uint64_t end = place->offset + place->length;
  if (req.size == 0) {
    e.offset = place->offset;
    e.length = place->length;
  } else if (req.atEnd) {
    e.offset = std::max(place->offset, AlignDown(end - req.size));
    e.length = end - e.offset;
  } else {
    e.offset = place->offset;
    e.length = req.size;
  }
  // An unformatted partition still gets the type byte chosen for NTFS.
  const std::string fsForType = req.fileSystem.empty() ? "NTFS" : req.fileSystem;
  if (table.style == sim::PartitionTable::Style::Mbr) {
    e.mbrType = sim::MbrTypeFor(fsForType, req.hidden);
  } else {
    e.typeGuid = sim::kBasicDataType;
    e.name = "Basic data partition";
    // On GPT, hidden is recorded as attribute bit 62, because there is no type byte to change.
    if (req.hidden) e.attributes = 1ull << 62;
  }
  sim::PartitionTable after = sim::AddPartition(disk.Image(), e, disk.Info().sectorSize);
  int index = 0;
  // The new entry is found by its offset in the rewritten table, because its index in disk order
  // depends on its neighbours.
  for (const auto& p : sim::PartitionsByOffset(after)) {
    if (p.offset == e.offset) break;
    ++index;
  }
  log.Add("Partition", std::to_string(index));
  log.Add("Partition Type", req.hidden ? "Primary Hidden" : "Primary");
  log.Add("Size", standins::ToolSizeText(e.length));
  char letter = 0;
  if (!req.fileSystem.empty()) {
    auto v = standins::FormatPartition(machine, number, e.offset, req.fileSystem, storedLabel);
    log.Add("File System", req.fileSystem);
    log.Add("Partition Label", v.label);
    // Hidden partitions are formatted but not given a drive letter.
    if (!req.hidden) letter = standins::MountAtFreeLetter(v);
  } else {
    log.Add("File System", "Unformatted");
  }
  log.Add("Drive Letter", LetterText(letter));
}

struct ResizeRequest {
  enum class Kind { Reduce, Extend } kind = Kind::Reduce;
  std::string side = "right";  // left, right, auto
  uint64_t amount = 0;         // bytes; 0 with Extend = all free space on that side
  bool align = false;
};

void ResizeOne(int number, int index, const ResizeRequest& req, Log& log) {
  log.Add("Operation", "Resize Partition");
  standins::ExclusiveDisk disk;
  OpenDisk(disk, number, log);
  auto& machine = sim::Machine::Current();
  sim::PartitionTable table = disk.Table();
  sim::PartitionEntry p = PartitionAt(table, index);
  log.Add("Partition", std::to_string(index));
  const uint64_t ss = disk.Info().sectorSize;
  // start and end bound the partition as a half-open byte range and are moved in place.
  uint64_t start = p.offset, end = p.offset + p.length;
  auto volume = machine.VolumeAt(number, p.offset);
  if (req.kind == ResizeRequest::Kind::Reduce) {
    if (req.amount == 0 || req.amount >= p.length) throw Failure("The partition cannot be reduced by that much.");
    if (req.side == "left") {
      // Any side other than "left" (including auto) shrinks from the end. With /align, rounding
      // can take off slightly more than asked: for 1 to 101 MiB reduced right by 10.5 MiB, the end
      // becomes AlignDown(90.5 MiB) = 90 MiB.
      start = req.align ? AlignUp(start + req.amount) : start + req.amount;
    } else {
      end = req.align ? AlignDown(end - req.amount) : end - req.amount;
    }
  } else {
    // The free space beside the partition: up to its neighbours, the start of
    // the usable area and the end of the disk.
    uint64_t lowest = kMiB;
    // On GPT disks, the last 33 sectors stay out of reach.
    uint64_t highest = disk.Info().size - (table.style == sim::PartitionTable::Style::Gpt ? 33 * ss : 0);
    for (const auto& e : table.entries) {
      // The partition itself and zero-length entries do not bound it.
      if (e.number == p.number || e.length == 0) continue;
      if (e.extendedContainer && e.offset <= p.offset && p.offset < e.offset + e.length) {
        lowest = std::max(lowest, e.offset + ss);  // a logical drive stays inside its container
        highest = std::min(highest, e.offset + e.length);
        continue;
      }
      // Neighbours that end at or before the start raise the low bound; those that begin at or
      // after the end lower the high bound.
      if (e.offset + e.length <= p.offset) lowest = std::max(lowest, e.offset + e.length);
      else if (e.offset >= end) highest = std::min(highest, e.offset);
    }
    // Rounding the low bound up keeps a start that grows left on a MiB boundary.
    if (req.align) lowest = AlignUp(lowest);
    const uint64_t freeLeft = start > lowest ? start - lowest : 0;
    const uint64_t freeRight = highest > end ? highest - end : 0;
    uint64_t growRight = 0, growLeft = 0;
    // An amount of 0 takes all free space on the allowed sides; auto takes both sides.
    if (req.amount == 0) {
      if (req.side != "left") growRight = freeRight;
      if (req.side != "right") growLeft = freeLeft;
    } else {
      // The right side is served first and the left makes up the rest. For 50 MiB on auto with 30
      // MiB free on the right and 40 MiB on the left, it grows 30 MiB right and 20 MiB left. Any
      // shortfall fails before anything is written.
      uint64_t want = req.amount;
      if (req.side != "left") want -= (growRight = std::min(want, freeRight));
      if (req.side != "right") want -= (growLeft = std::min(want, freeLeft));
      if (want > 0) throw Failure("There is not enough unallocated space next to the partition.");
    }
    // Growth smaller than one sector counts as no free space.
    if (growLeft + growRight < ss) throw Failure("There is no unallocated space next to the partition.");
    start -= growLeft;
    end += growRight;
    // Rounding the new start up can give back up to just under 1 MiB of the left growth.
    if (req.align && growLeft) start = AlignUp(start);
  }
  if (end <= start || end - start < kMiB) throw Failure("The partition would become too small.");
  const uint64_t used = volume ? machine.VolumeUsedBytes(*volume) : 0;
  // The result must hold the volume's used bytes plus 1 MiB. A partition without a volume counts
  // as using nothing.
  if (end - start < used + kMiB) throw Failure("The partition cannot be made smaller than the space its files use.");
  // The limit of 2048 GiB applies only to FAT32 volumes.
  if (volume && (volume->fileSystem == "FAT32") && end - start > (2048ull << 30))
    throw Failure("A FAT32 partition cannot grow beyond 2TB.");
  sim::ResizePartition(disk.Image(), p.number, start, end - start, ss);
  // The volume's data is moved only when the start changed; growing or shrinking at the end keeps
  // it in place.
  if (volume && start != p.offset) sim::MoveVolume(machine, *volume, start, end - start);
  sim::SyncVolumesWithTable(machine, number);
  // The old and new sizes are logged as "old => new".
  log.Add("Size", standins::ToolSizeText(p.length) + " => " + standins::ToolSizeText(end - start));
}

void DeletePartitions(int number, const std::string& which, Log& log) {
  log.Add("Operation", "Delete Partition");
  standins::ExclusiveDisk disk;
  OpenDisk(disk, number, log);
  auto& machine = sim::Machine::Current();
  const uint32_t ss = disk.Info().sectorSize;
  sim::PartitionTable table = disk.Table();
  if (table.style == sim::PartitionTable::Style::Raw) throw Failure("The disk is not initialized.");
  if (wp::EqualsNoCase(which, "all")) {
    int removed = 0;
    while (!table.entries.empty()) {
      // Highest numbers first: logical drives go before their container.
      auto last = std::max_element(table.entries.begin(), table.entries.end(),
                                   [](const auto& a, const auto& b) { return a.number < b.number; });
      // Each deletion returns the rewritten table, which chooses the next entry, so the loop ends
      // when the table is empty.
      table = sim::DeletePartition(disk.Image(), last->number, ss);
      ++removed;
    }
    log.Add("Partition", "All");
    log.Add("Deleted", std::to_string(removed));
  } else {
    int index = Number(which, "partition index");
    sim::PartitionEntry p = PartitionAt(table, index);
    sim::DeletePartition(disk.Image(), p.number, ss);
    log.Add("Partition", std::to_string(index));
  }
  sim::SyncVolumesWithTable(machine, number);
}

void SetHidden(int number, int index, bool hidden, Log& log) {
  log.Add("Operation", hidden ? "Hide Partition" : "Unhide Partition");
  standins::ExclusiveDisk disk;
  OpenDisk(disk, number, log);
  auto& machine = sim::Machine::Current();
  sim::PartitionTable table = disk.Table();
  // Hiding changes the MBR type byte, so GPT and raw disks are refused.
  if (table.style != sim::PartitionTable::Style::Mbr) throw Failure("Only partitions of MBR disks can be hidden.");
  sim::PartitionEntry p = PartitionAt(table, index);
  log.Add("Partition", std::to_string(index));
  uint8_t type = sim::ToggleHiddenMbrType(p.mbrType, hidden);
  // An unchanged type that is not already in the wanted state has no hidden counterpart. A
  // partition already in the wanted state passes without error.
  if (type == p.mbrType && sim::IsHiddenMbrType(type) != hidden)
    throw Failure("A partition of this type cannot be hidden.");
  sim::SetMbrPartitionType(disk.Image(), p.number, type, disk.Info().sectorSize);
  char letter = 0;
  if (auto v = machine.VolumeAt(number, p.offset)) {
    // Hidden partitions are not mounted; a shown one gets a letter again.
    if (hidden) RemoveLetters(machine, v->id);
    else if (!(letter = standins::LetterOfVolume(machine, v->id))) letter = standins::MountAtFreeLetter(*v);
  }
  // "*" is logged when the partition is hidden or has no volume.
  log.Add("Drive Letter", LetterText(letter));
}

// The host path of a relative folder inside a volume, matching existing
// components without regard to case.
fs::path FolderInVolume(const fs::path& root, const std::string& relative) {
  fs::path at = root;
  for (const auto& part : wp::Components("X:\\" + relative)) {
    fs::path next = at / part;
    std::error_code ec;
    if (fs::is_directory(at, ec))
      for (const auto& entry : fs::directory_iterator(at, ec))
        if (wp::EqualsNoCase(entry.path().filename().string(), part)) next = entry.path();
    at = next;
  }
  return at;
}

// Copies recursively, overwriting existing files, and reuses the case of names already on the
// volume. It returns the number of files copied; folders are not counted. File system errors throw
// and end the run with exit code 2.
int CopyTree(const fs::path& from, const fs::path& to) {
  int files = 0;
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::path target = FolderInVolume(to, entry.path().filename().string());
    if (entry.is_directory()) files += CopyTree(entry.path(), target);
    else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      ++files;
    }
  }
  return files;
}

void WriteHidden(int number, int index, const ParsedArguments& args, Log& log) {
  log.Add("Operation", "Write Partition Files");
  standins::ExclusiveDisk disk;
  OpenDisk(disk, number, log);
  auto& machine = sim::Machine::Current();
  sim::PartitionEntry p = PartitionAt(disk.Table(), index);
  log.Add("Partition", std::to_string(index));
  auto volume = machine.VolumeAt(number, p.offset);
  if (!volume) throw Failure("The partition has no file system that can be written.");
  fs::path root = machine.VolumeRoot(*volume);
  if (args.Has("delfiles")) {
    int removed = 0;
    // Every top-level entry is removed with its contents. The count logged is of those entries,
    // not of files.
    for (const auto& entry : fs::directory_iterator(root)) {
      fs::remove_all(entry.path());
      ++removed;
    }
    log.Add("Deleted", std::to_string(removed));
    return;
  }
  const auto* src = args.Find("src");
  if (!src || src->value.empty()) throw Failure("/whide needs /delfiles or /src:", true);
  // The source is made absolute against the current folder before it is mapped to the host.
  std::string source = platform::Current().files.GetFullPathName(src->value);
  auto host = machine.MapPath(source);
  std::error_code ec;
  if (!host || !fs::exists(*host, ec)) throw Failure("The source " + src->value + " does not exist.");
  const auto* dest = args.Find("dest");
  fs::path target = FolderInVolume(root, dest ? dest->value : "");
  int copied = 0;
  // A folder's contents go into the destination; a single file goes in under its own name.
  if (fs::is_directory(*host)) {
    copied = CopyTree(*host, target);
  } else {
    fs::create_directories(target);
    fs::copy_file(*host, FolderInVolume(target, host->filename().string()), fs::copy_options::overwrite_existing);
    copied = 1;
  }
  log.Add("Source", src->value);
  log.Add("Destination", dest ? dest->value : "\\");
  log.Add("Copied", std::to_string(copied));
}

void FormatDrive(const std::string& drive, const ParsedArguments& args, Log& log) {
  log.Add("Operation", "Format Partition");
  // Only the first character is used, so "E", "e:" and "E:\" all select E.
  if (drive.empty() || !std::isalpha(static_cast<unsigned char>(drive[0])))
    throw Failure("invalid drive letter: \"" + drive + "\"", true);
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  log.Add("Drive Letter", std::string(1, letter) + ":");
  const auto* fsArg = args.Find("fs");
  // The file system defaults to NTFS; CanonicalFileSystem returns empty for a name it does not
  // know.
  std::string fileSystem = standins::CanonicalFileSystem(fsArg ? fsArg->value : "ntfs");
  if (fileSystem.empty()) throw Failure("unknown file system: \"" + (fsArg ? fsArg->value : "") + "\"", true);
  const auto* labelArg = args.Find("label");
  std::string stored, error;
  if (!standins::CheckVolumeLabel(fileSystem, labelArg ? labelArg->value : "", stored, error)) throw Failure(error);
  standins::DriveVolume volume;
  switch (standins::OpenDriveVolume(letter, volume)) {
    case standins::DriveProblem::None:
      break;
    case standins::DriveProblem::NotReady:
      throw Failure("The drive is not ready.");
    default:
      throw Failure("The drive does not exist or is not a partition of a hard disk.");
  }
  auto& machine = sim::Machine::Current();
  // The old volume is looked up before formatting so the log can show the old and new file system.
  auto before = machine.VolumeAt(volume.disk, volume.offset);
  bool dismounted = false;
  if (!standins::LockDriveVolume(volume, false, dismounted))
    throw Failure("The partition is being used by another program and cannot be locked.");
  auto v = standins::FormatPartition(machine, volume.disk, volume.offset, fileSystem, stored);
  log.Add("Hard Disk", std::to_string(volume.disk + 1));
  log.Add("File System", (before ? before->fileSystem : std::string("RAW")) + " => " + wp::ToUpperAscii(fileSystem));
  log.Add("Partition Label", v.label);
}

int Run(const std::vector<std::string>& argv, Log& log) {
  ParsedArguments args = standins::ParseArguments(argv, {"label", "src", "dest"});
  std::string joined;
  // The command line is logged first, so even a log from a failed run shows it.
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  log.Add("Command", joined);
  // The first of /init, /list, /fmt and /hd that is present decides the operation; the others are
  // ignored.
  if (const auto* s = args.Find("init")) {
    InitDisk(Number(s->value, "disk number"), log);
  } else if (const auto* s = args.Find("list")) {
    ListDisk(Number(s->value, "disk number"), log);
  } else if (const auto* s = args.Find("fmt")) {
    FormatDrive(s->value, args, log);
  } else if (const auto* hd = args.Find("hd")) {
    int disk = Number(hd->value, "disk number");
    if (args.Has("cre")) {
      if (!args.Has("pri")) throw Failure("only primary partitions (/pri) can be created", true);
      CreateRequest req;
      req.atEnd = args.Has("end");
      req.hidden = args.Has("hide");
      // A missing /size or /size:auto leaves 0, which means the whole free stretch.
      if (const auto* size = args.Find("size"); size && !wp::EqualsNoCase(size->value, "auto"))
        req.size = static_cast<uint64_t>(Number(size->value, "size")) * kMiB;
      if (const auto* f = args.Find("fs")) {
        req.fileSystem = wp::EqualsNoCase(f->value, "unformatted") ? "" : standins::CanonicalFileSystem(f->value);
        if (req.fileSystem.empty() && !wp::EqualsNoCase(f->value, "unformatted"))
          throw Failure("unknown file system: \"" + f->value + "\"", true);
      }
      if (const auto* l = args.Find("label")) req.label = l->value;
      CreatePartition(disk, req, log);
    } else if (const auto* r = args.Find("resize")) {
      ResizeRequest req;
      req.align = args.Has("align");
      bool found = false;
      // Every switch is scanned, so a later /reduce- or /extend overrides an earlier one. For
      // /reduce-, the side is the rest of the name, so /reduce-up is rejected below.
      for (const auto& s : args.switches) {
        if (s.name.rfind("reduce-", 0) == 0) {
          req.kind = ResizeRequest::Kind::Reduce;
          req.side = s.name.substr(7);
          req.amount = static_cast<uint64_t>(Number(s.value, "size")) * kMiB;
          found = true;
        } else if (s.name == "extend") {
          req.kind = ResizeRequest::Kind::Extend;
          std::string v = wp::ToLowerAscii(s.value);
          // A number with /extend means that amount on the auto side.
          if (v == "left" || v == "right" || v == "auto") req.side = v;
          else {
            req.side = "auto";
            req.amount = static_cast<uint64_t>(Number(s.value, "size")) * kMiB;
          }
          found = true;
        }
      }
      if (!found || (req.side != "left" && req.side != "right" && req.side != "auto"))
        throw Failure("/resize needs /reduce-left:, /reduce-right:, /reduce-auto: or /extend:", true);
      ResizeOne(disk, Number(r->value, "partition index"), req, log);
    } else if (const auto* d = args.Find("del")) {
      DeletePartitions(disk, d->value, log);
    } else if (const auto* w = args.Find("whide")) {
      WriteHidden(disk, Number(w->value, "partition index"), args, log);
    } else if (const auto* h = args.Find("hide"); h && h->hasValue) {
      SetHidden(disk, Number(h->value, "partition index"), true, log);
    } else if (const auto* u = args.Find("unhide")) {
      SetHidden(disk, Number(u->value, "partition index"), false, log);
    } else {
      throw Failure("no operation given for /hd", true);
    }
  } else {
    throw Failure("usage: PartAssist /init:D | /list:D | /fmt:X /fs:FS [/label:L] | /hd:D /cre|/resize:I|/del:I|"
                  "/whide:I|/hide:I|/unhide:I ...",
                  true);
  }
  return 0;
}

}  // namespace

int main() {
  Log log;
  try {
    // The log is written on every path out of Run: "Result: Success" on success, and "Error:
    // reason" when a Failure or another exception ends the run.
    Run(standins::CommandArguments(), log);
    log.Add("Result", "Success");
    log.Write();
    std::cout << "The operation completed successfully.\n";
    return 0;
  } catch (const Failure& f) {
    log.Add("Error", f.what());
    log.Write();
    std::cout << "Error: " << f.what() << "\n";
    return f.usage ? 1 : 2;
  } catch (const std::exception& e) {
    log.Add("Error", e.what());
    log.Write();
    std::cout << "Error: " << e.what() << "\n";
    return 2;
  }
}
