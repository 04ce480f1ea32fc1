// Disks with real partition tables for tests: AddDisk + WritePartitionTable
// on a TestMachine.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/disk_layout.h"
#include "platform/sim/machine.h"
#include "platform/sim/partition_table.h"

// posix_spawnp below hands the child this process's own environment through this variable.
extern char** environ;

namespace vlm::test {

constexpr uint64_t kMiB = 1024 * 1024;

// Every disk described here has the same identity strings; only the size changes between calls.
inline sim::DiskInfo FixedDiskInfo(uint64_t size) {
  sim::DiskInfo d;
  d.kind = "fixed";
  d.vendor = "ATA";
  d.product = "VLM SSD 256";
  d.revision = "1.0A";
  d.serial = "S3Z9NB0K123456";
  d.busType = 11;
  d.size = size;
  return d;
}

// Unlike FixedDiskInfo, this one marks the media removable.
inline sim::DiskInfo UsbStickInfo(uint64_t size) {
  sim::DiskInfo d;
  d.kind = "usb";
  d.vendor = "Generic";
  d.product = "Flash Disk";
  d.revision = "8.07";
  d.serial = "0123456789AB";
  d.busType = 7;
  d.removableMedia = true;
  d.size = size;
  return d;
}

inline sim::PartitionEntry MbrPartition(int number, uint64_t offset, uint64_t length, uint8_t type,
                                        bool active = false) {
  sim::PartitionEntry e;
  e.number = number;
  e.offset = offset;
  e.length = length;
  e.mbrType = type;
  e.active = active;
  // The container flag follows from the type alone: in AddMbrDiskWithLogicals, entry 2 (0x0F)
  // becomes a container, while 0x07 and 0x0C entries do not.
  e.extendedContainer = type == 0x05 || type == 0x0F;
  return e;
}

// Only the GPT fields are filled; mbrType and active keep their DiskInfo defaults.
inline sim::PartitionEntry GptPartition(int number, uint64_t offset, uint64_t length, const std::string& type,
                                        const std::string& name) {
  sim::PartitionEntry e;
  e.number = number;
  e.offset = offset;
  e.length = length;
  e.typeGuid = type;
  e.name = name;
  return e;
}

// Adds a disk and writes its partition table; returns the disk number.
inline int AddPartitionedDisk(const sim::Machine& m, const sim::DiskInfo& info, sim::PartitionTable::Style style,
                              const std::vector<sim::PartitionEntry>& entries) {
  int n = m.AddDisk(info);
  sim::PartitionTable t;
  t.style = style;
  t.entries = entries;
  // The table is written with the same sector size the disk was described with, right after
  // AddDisk creates its image.
  sim::WritePartitionTable(m.DiskImage(n), t, info.sectorSize);
  return n;
}

// A 256 MiB GPT system disk: EFI system (1), Microsoft reserved (2), two basic data partitions (3, 4).
inline int AddGptSystemDisk(const sim::Machine& m) {
  // Partitions follow each other without gaps: 1 + 100 = 101, 101 + 16 = 117, 117 + 80 = 197 MiB.
  return AddPartitionedDisk(m, FixedDiskInfo(256 * kMiB), sim::PartitionTable::Style::Gpt,
                            {GptPartition(1, 1 * kMiB, 100 * kMiB, sim::kEfiSystemType, "EFI system partition"),
                             GptPartition(2, 101 * kMiB, 16 * kMiB, sim::kMicrosoftReservedType,
                                          "Microsoft reserved partition"),
                             GptPartition(3, 117 * kMiB, 80 * kMiB, sim::kBasicDataType, "Basic data partition"),
                             GptPartition(4, 197 * kMiB, 0, sim::kBasicDataType, "Data")});
}

// A 128 MiB MBR disk: an active primary (1), an extended container (2) with two logical drives (5, 6).
inline int AddMbrDiskWithLogicals(const sim::Machine& m) {
  // Each logical drive starts 1 MiB after the space before it: the container starts at 41, drive 5
  // at 42, and drive 6 at 73 (42 + 30 + 1).
  return AddPartitionedDisk(m, FixedDiskInfo(128 * kMiB), sim::PartitionTable::Style::Mbr,
                            {MbrPartition(1, 1 * kMiB, 40 * kMiB, 0x07, true),
                             MbrPartition(2, 41 * kMiB, 0, 0x0F),
                             MbrPartition(5, 42 * kMiB, 30 * kMiB, 0x07),
                             MbrPartition(6, 73 * kMiB, 20 * kMiB, 0x0C)});
}

}  // namespace vlm::test

namespace vlm::test {

// exitCode stays -1 when the tool could not be started or did not end through a normal exit.
struct ToolResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr
};

// Runs a host tool with an argument vector and captures what it prints.
inline ToolResult RunHostTool(const std::vector<std::string>& args) {
  int fds[2];
  // If the pipe cannot be made, the result is empty output with exit code -1.
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a tool that reads input sees end of file instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The tool is looked up on PATH by its first argument, so args must not be empty.
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end; otherwise read never sees end of file and the loop below
  // blocks.
  close(fds[1]);
  ToolResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // When the spawn failed there is no child to wait for, so only whatever was read is returned.
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace vlm::test
