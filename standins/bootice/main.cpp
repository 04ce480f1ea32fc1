// The boot-sector and partition utility on the simulated PC, run from the
// command line.
//
//   BOOTICEx86 /device=D /partitions /firstpart=I      makes partition I the first entry of the MBR table
//   BOOTICEx86 /device=D:I /partitions /assign_letter  gives partition I a drive letter
//
// D is the physical drive number, I the 0-based index of a partition in disk
// order. The program runs without output on success (exit code 0); a
// failure prints "Error: reason" and exits with 2 (1 for a command line it
// does not understand).
#include <iostream>
#include <stdexcept>
#include <string>

#include "parttools/tool_support.h"
#include "platform/sim/disk_layout.h"
#include "platform/sim/partition_edit.h"

namespace {

using namespace vlm;

struct Failure : std::runtime_error {
  Failure(const std::string& what, int exitCode) : std::runtime_error(what), code(exitCode) {}
  int code;
};

int Index(const std::string& text) {
  auto n = standins::ParseNumber(text);
  if (!n || *n > 127) throw Failure("invalid partition index \"" + text + "\"", 1);
  return static_cast<int>(*n);
}

sim::PartitionEntry PartitionAt(const sim::PartitionTable& table, int index) {
  auto parts = sim::PartitionsByOffset(table);
  if (static_cast<size_t>(index) >= parts.size())
    throw Failure("The disk has no partition " + std::to_string(index) + ".", 2);
  return parts[static_cast<size_t>(index)];
}

int Run(const std::vector<std::string>& argv) {
  auto args = standins::ParseArguments(argv, {});
  const auto* device = args.Find("device");
  if (!device || !device->hasValue) throw Failure("usage: BOOTICEx86 /device=D[:I] /partitions /firstpart=I|/assign_letter", 1);
  std::string diskText = device->value, partText;
  if (auto colon = diskText.find(':'); colon != std::string::npos) {
    partText = diskText.substr(colon + 1);
    diskText = diskText.substr(0, colon);
  }
  auto disk = standins::ParseNumber(diskText);
  if (!disk || *disk > 99) throw Failure("invalid device \"" + device->value + "\"", 1);
  if (!args.Has("partitions")) throw Failure("only the partition commands (/partitions) are available", 1);
  auto& machine = sim::Machine::Current();
  std::string error;

  if (const auto* first = args.Find("firstpart")) {
    int index = Index(first->value);
    standins::ExclusiveDisk d;
    if (!d.Open(static_cast<int>(*disk), error)) throw Failure(error, 2);
    sim::PartitionTable table = d.Table();
    if (table.style != sim::PartitionTable::Style::Mbr) throw Failure("The disk has no MBR partition table.", 2);
    sim::PartitionEntry p = PartitionAt(table, index);
    if (p.number > 4) throw Failure("A logical drive cannot be the first partition.", 2);
    sim::MakeFirstMbrEntry(d.Image(), p.number, d.Info().sectorSize);
    return 0;
  }

  if (args.Has("assign_letter")) {
    if (partText.empty()) throw Failure("/assign_letter needs /device=D:I", 1);
    int index = Index(partText);
    standins::ExclusiveDisk d;
    if (!d.Open(static_cast<int>(*disk), error, false)) throw Failure(error, 2);
    sim::PartitionEntry p = PartitionAt(d.Table(), index);
    auto volume = machine.VolumeAt(d.Number(), p.offset);
    if (!volume) throw Failure("The partition holds no file system that can be mounted.", 2);
    if (standins::LetterOfVolume(machine, volume->id)) return 0;
    if (!standins::MountAtFreeLetter(*volume)) throw Failure("No drive letter could be assigned.", 2);
    return 0;
  }

  throw Failure("no partition command given (/firstpart= or /assign_letter)", 1);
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
    return 2;
  }
}
