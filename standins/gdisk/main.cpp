// The fixed-disk partitioning tool on the simulated PC.
//
//   GDisk32 N /mbr [/wipe] [/y] [/p]      new, empty MBR table on disk N ("/wipe" zeroes the disk first)
//   GDisk32 N /cre /pri [/for [/q] [/ntfs]] [/sz:MB] [/v:LABEL] [/end] [/y]
//                                         new primary partition in the first free space (the last with /end)
//   GDisk32 N /del /p:K [/y]              deletes partition K
//   GDisk32 N /del /all [/y]              deletes every partition
//   GDisk32 N                             prints the partitions of disk N
//
// Disks are numbered from 1 (disk N is "\\.\PhysicalDrive<N-1>"), partitions
// from 1 in disk order. Changing commands ask for confirmation unless /y is
// given; "/p" alone prints the table afterwards. The output says
// "reinitialised" after /mbr and "*CREATED*" after /cre; a failure prints
// "Error: reason" as the last line. Exit code 0 on success, 1 for a command
// line it does not understand, 2 when the operation failed, 3 when the user
// did not confirm.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "parttools/tool_support.h"
#include "platform/sim/disk_layout.h"
#include "platform/sim/partition_edit.h"
#include "platform/winpath.h"

namespace {

using namespace vlm;
namespace wp = platform::winpath;

// Partitions a disk from the command line. Run checks the 1-based disk number and then runs
// exactly one of /mbr, /cre or /del, tested in that order, or lists the table when none is given.
// Each changing branch opens the disk exclusively through ExclusiveDisk, asks unless /y is set,
// and edits the disk image with the sim table helpers. /mbr and /del then call
// SyncVolumesWithTable, while /cre can format the new partition and mount it. Errors travel as
// Failure with an exit code, and main prints them after "Error: ".
constexpr uint64_t kMiB = 1ull << 20;

struct Failure : std::runtime_error {
  Failure(const std::string& what, int exitCode) : std::runtime_error(what), code(exitCode) {}
  int code;
};

// The result is truncated, so 1.5 MiB shows as 1.
uint64_t Megabytes(uint64_t bytes) { return bytes / kMiB; }

// Partitions are listed in disk order and numbered from 1, the same numbers /del /p:K takes. File
// system and label come from the machine's volume at the same offset, or "-" and blank when there
// is none.
void PrintTable(const standins::ExclusiveDisk& disk, int shownNumber) {
  auto& machine = sim::Machine::Current();
  sim::PartitionTable table = disk.Table();
  std::printf("Disk %d  %llu MB\n", shownNumber, static_cast<unsigned long long>(Megabytes(disk.Info().size)));
  std::printf("Part  Type  Start MB  Size MB  File system  Label\n");
  int n = 1;
  for (const auto& e : sim::PartitionsByOffset(table)) {
    auto v = machine.VolumeAt(disk.Number(), e.offset);
    std::printf("%4d   %02X  %8llu  %7llu  %-11s  %s\n", n++, e.mbrType,
                static_cast<unsigned long long>(Megabytes(e.offset)),
                static_cast<unsigned long long>(Megabytes(e.length)), v ? v->fileSystem.c_str() : "-",
                v ? v->label.c_str() : "");
  }
}

bool Confirm(const std::string& question) {
  std::cout << question << " (y/n)? " << std::flush;
  std::string answer;
  // End of input clears the answer, so it counts as no.
  if (!std::getline(std::cin, answer)) answer.clear();
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

void OpenDisk(standins::ExclusiveDisk& disk, int shownNumber, bool exclusive = true) {
  std::string error;
  // The number shown to the user is 1-based and the disk opened is one lower. A failure to open
  // ends with code 2.
  if (!disk.Open(shownNumber - 1, error, exclusive)) throw Failure("Disk " + std::to_string(shownNumber) + ": " + error, 2);
}

int Run(const std::vector<std::string>& argv) {
  auto args = standins::ParseArguments(argv, {"v"});
  if (args.plain.empty()) throw Failure("usage: GDisk32 disk [/mbr [/wipe]] [/cre /pri ...] [/del /p:n|/all] [/y]", 1);
  auto n = standins::ParseNumber(args.plain[0]);
  // Only disk numbers 1 to 64 are accepted.
  if (!n || *n < 1 || *n > 64) throw Failure("invalid disk number \"" + args.plain[0] + "\"", 1);
  const int shown = static_cast<int>(*n);
  const bool yes = args.Has("y");
  const auto* p = args.Find("p");
  // /p with a value names a partition for /del, while a bare /p asks for a printout, so "/p:2"
  // never prints the table.
  const bool print = p && !p->hasValue;
  auto& machine = sim::Machine::Current();

  if (args.Has("mbr")) {
    standins::ExclusiveDisk disk;
    OpenDisk(disk, shown);
    const bool wipe = args.Has("wipe");
    if (!yes && !Confirm(wipe ? "Wipe every partition of disk " + std::to_string(shown) : "Rewrite the boot record"))
      throw Failure("Cancelled.", 3);
    // /wipe clears the whole image before writing a new MBR table. Without it, a table is written
    // only on a raw disk, and an existing table is left as it is.
    if (wipe) {
      sim::WipeImage(disk.Image());
      sim::InitializeTable(disk.Image(), sim::PartitionTable::Style::Mbr, disk.Info().sectorSize);
    } else if (disk.Table().style == sim::PartitionTable::Style::Raw) {
      sim::InitializeTable(disk.Image(), sim::PartitionTable::Style::Mbr, disk.Info().sectorSize);
    }
    sim::SyncVolumesWithTable(machine, disk.Number());
    std::cout << "Disk " << shown << (wipe ? " wiped and reinitialised." : " boot record reinitialised.") << "\n";
    if (print) PrintTable(disk, shown);
    return 0;
  }

  if (args.Has("cre")) {
    if (!args.Has("pri")) throw Failure("only primary partitions (/pri) can be created", 1);
    const bool format = args.Has("for");
    // Without /ntfs the file system is FAT32, and the label is checked only when /for asks for
    // formatting.
    const std::string fileSystem = args.Has("ntfs") ? "NTFS" : "FAT32";
    std::string label, stored, error;
    if (const auto* v = args.Find("v")) label = v->value;
    if (format && !standins::CheckVolumeLabel(fileSystem, label, stored, error)) throw Failure(error, 2);
    uint64_t size = 0;
    if (const auto* sz = args.Find("sz")) {
      auto mb = standins::ParseNumber(sz->value);
      if (!mb || *mb == 0) throw Failure("invalid size \"" + sz->value + "\"", 1);
      // /sz counts MiB, and a value of 0 or one that cannot be parsed ends with code 1.
      size = *mb * kMiB;
    }
    standins::ExclusiveDisk disk;
    OpenDisk(disk, shown);
    sim::PartitionTable table = disk.Table();
    if (table.style == sim::PartitionTable::Style::Raw)
      throw Failure("Disk " + std::to_string(shown) + " has no partition table.", 2);
    if (table.style != sim::PartitionTable::Style::Mbr)
      throw Failure("Disk " + std::to_string(shown) + " is not an MBR disk.", 2);
    if (!yes && !Confirm("Create a partition on disk " + std::to_string(shown))) throw Failure("Cancelled.", 3);
    auto free = sim::FreeExtents(table, disk.Info().size, disk.Info().sectorSize);
    // Reversing the extent list makes the search start from its end for /end.
    if (args.Has("end")) std::reverse(free.begin(), free.end());
    const sim::FreeExtent* place = nullptr;
    for (const auto& f : free)
      if (f.length >= std::max(size, kMiB)) {
        place = &f;
        break;
      }
    if (!place) throw Failure("Not enough free space on disk " + std::to_string(shown) + ".", 2);
    sim::PartitionEntry e;
    e.mbrType = sim::MbrTypeFor(fileSystem, false);
    // Without /sz the partition fills the whole extent.
    if (size == 0) {
      e.offset = place->offset;
      e.length = place->length;
    } else if (args.Has("end")) {
      const uint64_t end = place->offset + place->length;
      // With /end the partition ends where the extent ends, and its start is rounded down to a MiB
      // boundary but not below the extent's start, so it can be slightly larger than asked. For
      // example, an extent ending at 1000.5 MiB with /sz:200 gives a start of 800 MiB and a length
      // of 200.5 MiB.
      e.offset = std::max(place->offset, (end - size) / kMiB * kMiB);
      e.length = end - e.offset;
    } else {
      e.offset = place->offset;
      e.length = size;
    }
    sim::PartitionTable after = sim::AddPartition(disk.Image(), e, disk.Info().sectorSize);
    // The number printed is the new partition's position in disk order, found by its offset in the
    // table AddPartition returned.
    int number = 1;
    for (const auto& q : sim::PartitionsByOffset(after)) {
      if (q.offset == e.offset) break;
      ++number;
    }
    std::string shownLabel;
    // The label printed is the one the formatted volume reports, and an unformatted partition
    // prints none.
    if (format) {
      auto v = standins::FormatPartition(machine, disk.Number(), e.offset, fileSystem, stored);
      shownLabel = v.label;
      standins::MountAtFreeLetter(v);
    }
    std::printf("Partition %d: %s  %llu MB  %s  *CREATED*\n", number, format ? fileSystem.c_str() : "unformatted",
                static_cast<unsigned long long>(Megabytes(e.length)), shownLabel.c_str());
    if (print) PrintTable(disk, shown);
    return 0;
  }

  if (args.Has("del")) {
    standins::ExclusiveDisk disk;
    OpenDisk(disk, shown);
    sim::PartitionTable table = disk.Table();
    auto parts = sim::PartitionsByOffset(table);
    if (args.Has("all")) {
      if (!yes && !Confirm("Delete every partition of disk " + std::to_string(shown))) throw Failure("Cancelled.", 3);
      // The entry with the highest table number is deleted until none is left. Each pass works on
      // the table DeletePartition returned, so every number named is still present.
      while (!table.entries.empty()) {
        auto last = std::max_element(table.entries.begin(), table.entries.end(),
                                     [](const auto& a, const auto& b) { return a.number < b.number; });
        table = sim::DeletePartition(disk.Image(), last->number, disk.Info().sectorSize);
      }
      sim::SyncVolumesWithTable(machine, disk.Number());
      std::cout << "All partitions of disk " << shown << " deleted.\n";
      return 0;
    }
    // A single deletion needs /p with a value. An unusable number ends with 1, while a number
    // beyond the partition count ends with 2.
    if (!p || !p->hasValue) throw Failure("/del needs /p:n or /all", 1);
    auto k = standins::ParseNumber(p->value);
    if (!k || *k < 1) throw Failure("invalid partition number \"" + p->value + "\"", 1);
    if (*k > parts.size())
      throw Failure("Disk " + std::to_string(shown) + " has no partition " + std::to_string(*k) + ".", 2);
    if (!yes && !Confirm("Delete partition " + std::to_string(*k))) throw Failure("Cancelled.", 3);
    // K is the position in disk order, so it is mapped to that entry's own table number before
    // deleting.
    sim::DeletePartition(disk.Image(), parts[*k - 1].number, disk.Info().sectorSize);
    sim::SyncVolumesWithTable(machine, disk.Number());
    std::cout << "Partition " << *k << " of disk " << shown << " deleted.\n";
    return 0;
  }

  standins::ExclusiveDisk disk;
  // The listing opens the disk without exclusive access, and /y and /p have no effect here.
  OpenDisk(disk, shown, false);
  PrintTable(disk, shown);
  return 0;
}

}  // namespace

int main() {
  try {
    return Run(standins::CommandArguments());
  } catch (const Failure& f) {
    std::cout << "Error: " << f.what() << "\n";
    return f.code;
  } catch (const std::exception& e) {
    std::cout << "Error: " << e.what() << "\n";
    // Exceptions other than Failure end with code 2.
    return 2;
  }
}
