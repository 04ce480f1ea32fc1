/*
 * Implements the disks subcommand. It refreshes a TDiskManager and rescans the partitions of each
 * disk it lists. It then walks the USB candidates and the hard disks once, building a list of text
 * lines and two JSON arrays in the same pass. The --json flag only chooses which of the two gets
 * printed, so both views hold the same disks in the same order, USB candidates first.
 */
#include "cli/disks_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sys_files.h"
#include "disks/disk_manager.h"
#include "disks/partition_manager.h"

namespace vlm::cli {

namespace {

using disks::PDiskInfo;
using disks::PPartitionInfo;

// "E:,F:" of the partitions with a letter; empty when none has one.
std::string JoinedLetters(const std::vector<PPartitionInfo>& parts) {
  std::string out;
  for (PPartitionInfo p : parts) {
    if (p->Letter.empty()) continue;
    if (!out.empty()) out += ",";
    out += p->Letter;
  }
  return out;
}

// "(hd1) E: Generic Flash Disk (8.0 GB)": the line of the boot-drive page.
std::string CandidateLine(const disks::TDiskInfo& disk, const std::string& letters) {
  const std::string size = core::FormatByteSize(disk.Size);
  // The letters get their leading space only when present, so a disk without letters gives "(hd1)
  // Generic Flash Disk (8.0 GB)" with a single space.
  const std::string shown = letters.empty() ? std::string() : " " + letters;
  // The buffer holds the three variable strings plus 64 bytes for the fixed text and the disk
  // number, so snprintf does not cut the line.
  std::vector<char> buf(64 + shown.size() + disk.Name.size() + size.size());
  std::snprintf(buf.data(), buf.size(), "(hd%d)%s %s (%s)", disk.Number, shown.c_str(), disk.Name.c_str(),
                size.c_str());
  return buf.data();
}

}  // namespace

DisksCommand::DisksCommand(CLI::App& app) {
  command_ = app.add_subcommand("disks", "list the USB drive candidates and the hard disks with their partitions");
  command_->add_flag("--json", json_, "print the lists as JSON");
}

int DisksCommand::Run() {
  disks::TPartitionManager partitions;
  disks::TDiskManager manager(partitions);
  manager.Refresh();
  // As the disk-scan task does: the partitions of every listed disk, by position.
  for (int i = 0; i < manager.Count(); ++i) partitions.Rescan(static_cast<uint32_t>(manager.GetItems(i)->Number));

  nlohmann::json usb = nlohmann::json::array();
  nlohmann::json hard = nlohmann::json::array();
  std::vector<std::string> lines;

  for (PDiskInfo d : manager.UsbCandidates()) {
    const auto parts = partitions.GetDiskItems(static_cast<uint32_t>(d->Number));
    const std::string letters = JoinedLetters(parts);
    const std::string line = CandidateLine(*d, letters);
    lines.push_back(line);
    nlohmann::json letterList = nlohmann::json::array();
    for (PPartitionInfo p : parts)
      if (!p->Letter.empty()) letterList.push_back(p->Letter);
    usb.push_back({{"number", d->Number}, {"name", d->Name}, {"size", d->Size}, {"letters", letterList},
                   {"text", line}});
  }

  for (PDiskInfo d : manager.HardDisks()) {
    // Hard disk lines use square brackets, as in "[hd0] Name (size)", which sets them apart from
    // the "(hdN)" candidate lines.
    lines.push_back("[hd" + std::to_string(d->Number) + "] " + d->Name + " (" + core::FormatByteSize(d->Size) + ")");
    nlohmann::json partList = nlohmann::json::array();
    // Partitions are offered only on disks that report a size.
    if (d->Size > 0) {
      for (PPartitionInfo p : partitions.GetDiskItems(static_cast<uint32_t>(d->Number))) {
        if (p->Letter.empty()) continue;
        // The text line substitutes "Local Disk" for an empty label, while the JSON below keeps
        // the label as it is, empty or not.
        const std::string label = p->Label.empty() ? "Local Disk" : p->Label;
        lines.push_back("  " + p->Letter + " | " + label + " | " + p->FileSystem + " | free " +
                        core::FormatByteSize(static_cast<int64_t>(p->FreeBytes)));
        partList.push_back({{"index", p->Index},
                            {"letter", p->Letter},
                            {"label", p->Label},
                            {"fileSystem", p->FileSystem},
                            {"freeBytes", p->FreeBytes},
                            {"totalBytes", p->TotalBytes}});
      }
    }
    hard.push_back({{"number", d->Number}, {"name", d->Name}, {"size", d->Size}, {"partitions", partList}});
  }

  if (json_) {
    nlohmann::json out = {{"usb", usb}, {"hardDisks", hard}};
    std::printf("%s\n", out.dump(2).c_str());
  } else {
    // With no USB candidates, the notice is printed ahead of the hard disk lines. The exit status
    // is 0 either way.
    if (usb.empty()) std::printf("No USB drive found.\n");
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
  }
  return 0;
}

}  // namespace vlm::cli
