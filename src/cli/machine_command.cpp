/*
 * Implements the machine subcommand tree for the simulated PC. The constructor registers init,
 * show, templates, update-tools, add-disk, the disk-number commands and run, and
 * require_subcommand(1) makes parsing demand exactly one of them. Run checks each child's parsed()
 * in turn and hands off to a helper or to a sim function acting on sim::Machine::Current(). Show
 * first collects everything into one JSON document, then either dumps it or prints text read back
 * from it, so both outputs share one source. Run with a command line starts a hidden process
 * inside the machine and prints its captured output and exit code.
 */
#include "cli/machine_command.h"

#include <cstdio>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_admin.h"
#include "platform/sim/partition_table.h"
#include "platform/sim/templates.h"

namespace vlm::cli {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The Windows tools of a PC (cmd.exe, ...) built beside this program.
fs::path SystemToolsDir() {
  // /proc/self/exe names the running binary on Linux. For /opt/v/bin/velmorin-cli the result is
  // /opt/v/machine/System32, and any error yields an empty path.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path().parent_path() / "machine" / "System32";
}

}  // namespace

MachineCommand::MachineCommand(CLI::App& app) {
  command_ = app.add_subcommand("machine", "create, inspect and change the simulated PC");
  command_->require_subcommand(1);

  init_ = command_->add_subcommand("init", "create a machine from a template");
  init_->add_option("--template", template_, "win10-uefi (default), win7-bios, winxp, winpe");
  // An empty --dir falls back to Machine::DefaultDir in Init.
  init_->add_option("--dir", dir_, "folder of the new machine (default: the machine folder in use)");

  show_ = command_->add_subcommand("show", "print what the machine holds");
  show_->add_flag("--json", json_, "print JSON");

  templates_ = command_->add_subcommand("templates", "list the machine templates");
  updateTools_ = command_->add_subcommand("update-tools", "copy the freshly built system tools (cmd.exe, ...) into the machine");

  addDisk_ = command_->add_subcommand("add-disk", "plug in a new disk");
  addDisk_->add_option("--size", size_, "size, e.g. 8G or 512M")->required();
  addDisk_->add_option("--kind", kind_, "usb (default), usb-hdd, card-reader, fixed");
  addDisk_->add_option("--format", fileSystem_, "give it one partition with this file system (FAT32, exFAT, NTFS)");
  addDisk_->add_option("--label", label_, "volume label with --format");

  // The lambda captures by reference, so every command it makes binds its disk argument to the
  // same disk_ field. Only one subcommand parses per run, so they never compete.
  auto diskCommand = [&](const char* name, const char* help) {
    auto* c = command_->add_subcommand(name, help);
    c->add_option("disk", disk_, "disk number")->required();
    return c;
  };
  plug_ = diskCommand("plug", "plug a disk back in");
  unplug_ = diskCommand("unplug", "pull a disk out");
  hold_ = diskCommand("hold", "let another program hold the disk open exclusively");
  release_ = diskCommand("release", "the other program lets the disk go");

  // export-disk reuses the disk argument and adds the output file after it, giving "export-disk
  // DISK FILE".
  export_ = diskCommand("export-disk", "write a raw image of a disk with real file systems");
  export_->add_option("file", file_, "image file to write")->required();

  run_ = command_->add_subcommand("run", "run a Windows command line inside the machine");
  // The whole Windows command line is one argument, so the shell must quote it to keep its spaces.
  run_->add_option("commandline", commandLine_, "the command line, as one string")->required();
  run_->add_option("--dir", workingDir_, "working folder (a Windows path)");
  run_->add_option("--timeout", timeoutMs_, "time limit in milliseconds");
}

int MachineCommand::Run() {
  if (init_->parsed()) return Init();
  if (templates_->parsed()) {
    // The default marker is matched by name, so renaming the default template means changing this
    // string too.
    for (const auto& t : sim::TemplateNames()) std::cout << t << (t == "win10-uefi" ? " (default)" : "") << "\n";
    return 0;
  }
  if (show_->parsed()) return Show();
  if (updateTools_->parsed()) {
    // Tools are copied into the current machine from the folder that SystemToolsDir derives from
    // this binary's location.
    int n = sim::InstallSystemTools(sim::Machine::Current(), SystemToolsDir());
    std::cout << "Installed " << n << " system tools\n";
    return 0;
  }
  if (addDisk_->parsed()) return AddDisk();
  if (export_->parsed()) return ExportDisk();
  if (run_->parsed()) return Run(commandLine_);
  // Reaching here means plug, unplug, hold or release was parsed. Each acts on disk_, and the
  // command prints nothing and returns 0.
  auto& machine = sim::Machine::Current();
  if (plug_->parsed()) sim::PlugDisk(machine, disk_);
  else if (unplug_->parsed()) sim::UnplugDisk(machine, disk_);
  else if (hold_->parsed()) sim::SetDiskHeld(machine, disk_, true);
  else if (release_->parsed()) sim::SetDiskHeld(machine, disk_, false);
  return 0;
}


int MachineCommand::Init() {
  fs::path dir = dir_.empty() ? sim::Machine::DefaultDir() : fs::path(dir_);
  auto machine = sim::CreateMachine(dir, template_, SystemToolsDir());
  std::cout << "Created a " << template_ << " machine in " << machine->Dir().string() << "\n";
  return 0;
}

namespace {

// Uses binary units up to TiB: 1536 bytes gives "1.5 KiB", and 500 gives "500 B" since plain bytes
// print without a decimal. Sizes beyond TiB keep growing in TiB rather than moving to a larger
// unit.
std::string Size(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", v, units[u]);
  return buf;
}

// Maps the drive type numbers carried by ResolveDrive's result to words. Show passes 0 for a
// letter that does not resolve, which falls to "unknown".
const char* DriveTypeName(uint32_t t) {
  switch (t) {
    case 2: return "removable";
    case 3: return "fixed";
    case 4: return "remote";
    case 5: return "cd-rom";
    default: return "unknown";
  }
}

// Names people know the common GPT partition types by.
std::string TypeText(const std::string& type) {
  // Types not in the table come back unchanged, which also covers the "0x.." MBR type strings that
  // Show stores.
  static const std::map<std::string, std::string> known = {
      {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", "EFI system"},
      {"{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}", "Microsoft reserved"},
      {"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}", "basic data"},
      {"{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}", "Windows recovery"},
  };
  auto it = known.find(type);
  return it == known.end() ? type : it->second;
}

// Any style other than Mbr and Gpt is shown as RAW, the same word Show uses for a disk that is not
// present.
const char* StyleName(sim::PartitionTable::Style s) {
  switch (s) {
    case sim::PartitionTable::Style::Mbr: return "MBR";
    case sim::PartitionTable::Style::Gpt: return "GPT";
    default: return "RAW";
  }
}

}  // namespace

int MachineCommand::Show() {
  auto& machine = sim::Machine::Current();
  auto info = machine.Info();
  auto letters = machine.Letters();
  // For a partition, scans every assigned letter and keeps the first whose resolution names the
  // same disk and partition offset with a nonzero length. A partition with no such letter gets an
  // empty string, which the text output skips.
  auto letterOf = [&](int disk, uint64_t offset) -> std::string {
    for (const auto& [letter, t] : letters) {
      auto r = machine.ResolveDrive(letter);
      if (r && r->disk == disk && r->partitionOffset == offset && r->partitionLength > 0)
        return std::string(1, letter) + ":";
    }
    return "";
  };

  json out;
  out["folder"] = machine.Dir().string();
  out["template"] = info.templateName;
  // The version is joined as "major.minor.build", so 6, 1 and 7601 give "6.1.7601".
  out["windows"] = {{"name", info.windows.productName},
                    {"version", std::to_string(info.windows.major) + "." + std::to_string(info.windows.minor) +
                                    "." + std::to_string(info.windows.build)},
                    {"servicePack", info.windows.csdVersion},
                    {"bits", info.is64Bit ? 64 : 32},
                    {"pe", info.isPE},
                    {"folder", info.windowsFolder}};
  out["firmware"] = info.firmware;
  out["memoryBytes"] = info.memoryBytes;
  out["cpu"] = info.cpuName;
  out["computer"] = {{"manufacturer", info.systemManufacturer}, {"product", info.systemProduct}};
  out["online"] = info.online;
  out["internet"] = info.internet;
  out["codePage"] = info.ansiCodePage;
  out["user"] = info.userName;
  json disks = json::array();
  for (const auto& d : machine.Disks()) {
    json jd = {{"number", d.number}, {"kind", d.kind}, {"vendor", d.vendor}, {"product", d.product},
               {"serial", d.serial}, {"size", d.size}, {"present", d.present}, {"held", d.held}};
    json parts = json::array();
    std::string style = "RAW";
    // The partition table is read only from a present disk. An absent one keeps style RAW and an
    // empty partition list.
    if (d.present) {
      auto table = sim::ReadPartitionTable(machine.DiskImage(d.number), d.sectorSize);
      style = StyleName(table.style);
      for (const auto& e : table.entries) {
        json jp = {{"number", e.number}, {"offset", e.offset}, {"length", e.length}};
        // GPT entries carry a type GUID and a name, while MBR entries carry a type byte and an
        // active flag instead, so readers of the JSON must check which keys are present.
        if (table.style == sim::PartitionTable::Style::Gpt) {
          jp["type"] = e.typeGuid;
          jp["name"] = e.name;
        } else {
          char t[8];
          // The type byte is written as two upper-case hex digits, so 7 becomes "0x07", which fits
          // the 8-byte buffer with its terminator.
          snprintf(t, sizeof t, "0x%02X", e.mbrType);
          jp["type"] = t;
          jp["active"] = e.active;
        }
        // fileSystem and label are added together, only when a volume is found at that offset. The
        // text output tests for fileSystem before reading label.
        if (auto v = machine.VolumeAt(d.number, e.offset)) {
          jp["fileSystem"] = v->fileSystem;
          jp["label"] = v->label;
        }
        jp["letter"] = letterOf(d.number, e.offset);
        parts.push_back(jp);
      }
    }
    jd["style"] = style;
    jd["partitions"] = parts;
    disks.push_back(jd);
  }
  out["disks"] = disks;
  json drives = json::array();
  for (const auto& [letter, t] : letters) {
    auto r = machine.ResolveDrive(letter);
    // A letter that does not resolve is still listed, typed "unknown" and not ready.
    json jl = {{"letter", std::string(1, letter) + ":"}, {"type", DriveTypeName(r ? r->driveType : 0)},
               {"ready", r && r->ready}};
    if (r && r->volume) {
      jl["fileSystem"] = r->volume->fileSystem;
      jl["label"] = r->volume->label;
    }
    // Only letters resolving to a disk numbered 0 or more get disk and partition keys. The text
    // view prints these only when present.
    if (r && r->disk >= 0) {
      jl["disk"] = r->disk;
      jl["partition"] = r->partitionNumber;
    }
    if (t.kind == sim::LetterTarget::Kind::Host) jl["hostPath"] = t.hostPath;
    drives.push_back(jl);
  }
  out["drives"] = drives;

  if (json_) {
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  // The text view is printed from the JSON built above, so a key added to the JSON appears here
  // only if this printer reads it.
  std::cout << "Machine " << out["folder"].get<std::string>() << " (" << info.templateName << ")\n";
  // Any firmware string other than "uefi" prints as BIOS.
  std::cout << "  " << info.windows.productName << " " << out["windows"]["version"].get<std::string>()
            << (info.windows.csdVersion.empty() ? "" : " " + info.windows.csdVersion) << ", "
            << (info.is64Bit ? "64-bit" : "32-bit") << (info.isPE ? ", Windows PE" : "") << ", "
            << (info.firmware == "uefi" ? "UEFI" : "BIOS") << " firmware, " << Size(info.memoryBytes)
            << " memory\n";
  std::cout << "  " << info.systemManufacturer << " " << info.systemProduct << ", " << info.cpuName << "\n";
  std::cout << "  user " << info.userName << ", code page " << info.ansiCodePage << ", "
            << (info.online ? (info.internet ? "online with Internet" : "online, no Internet") : "offline") << "\n";
  std::cout << "Disks\n";
  for (const auto& d : out["disks"]) {
    std::cout << "  " << d["number"].get<int>() << "  " << d["kind"].get<std::string>() << "  "
              << Size(d["size"].get<uint64_t>()) << "  "
              << (d["vendor"].get<std::string>().empty() ? "" : d["vendor"].get<std::string>() + " ")
              << d["product"].get<std::string>() << "  " << d["style"].get<std::string>()
              << (d["present"].get<bool>() ? "" : "  (not present)") << (d["held"].get<bool>() ? "  (held)" : "")
              << "\n";
    for (const auto& p : d["partitions"]) {
      std::cout << "      " << p["number"].get<int>() << "  " << Size(p["length"].get<uint64_t>()) << "  "
                << TypeText(p["type"].get<std::string>());
      if (p.contains("fileSystem"))
        std::cout << "  " << p["fileSystem"].get<std::string>()
                  << (p["label"].get<std::string>().empty() ? "" : " \"" + p["label"].get<std::string>() + "\"");
      if (!p["letter"].get<std::string>().empty()) std::cout << "  " << p["letter"].get<std::string>();
      std::cout << "\n";
    }
  }
  std::cout << "Drives\n";
  for (const auto& l : out["drives"]) {
    std::cout << "  " << l["letter"].get<std::string>() << "  " << l["type"].get<std::string>();
    if (l.contains("fileSystem")) std::cout << "  " << l["fileSystem"].get<std::string>();
    if (l.contains("disk"))
      std::cout << "  disk " << l["disk"].get<int>() << " partition " << l["partition"].get<int>();
    if (l.contains("hostPath")) std::cout << "  host " << l["hostPath"].get<std::string>();
    if (!l["ready"].get<bool>()) std::cout << "  (not ready)";
    std::cout << "\n";
  }
  return 0;
}

int MachineCommand::AddDisk() {
  auto size = sim::ParseSize(size_);
  // A size that ParseSize rejects aborts the command with a MachineError naming the accepted
  // forms, before any disk is added.
  if (!size) throw sim::MachineError("invalid size \"" + size_ + "\" (examples: 8G, 512M, 1073741824)");
  sim::NewDisk request;
  request.size = *size;
  request.kind = kind_;
  request.fileSystem = fileSystem_;
  request.label = label_;
  // AddDisk returns the number given to the new disk, which the disk-number commands then take.
  int n = sim::AddDisk(sim::Machine::Current(), request);
  std::cout << "Added disk " << n << "\n";
  return 0;
}

int MachineCommand::ExportDisk() {
  sim::ExportDisk(sim::Machine::Current(), disk_, file_);
  std::cout << "Wrote disk " << disk_ << " to " << file_ << "\n";
  return 0;
}

int MachineCommand::Run(const std::string& commandLine) {
  // The same start as the product's captured runs: hidden, standard output
  // and error in one pipe, the first 65535 bytes kept.
  auto& processes = platform::Current().processes;
  platform::ProcessStartInfo start;
  start.commandLine = commandLine;
  start.currentDirectory = workingDir_;
  start.showMode = platform::kSwHide;
  start.captureLimit = 65535;
  auto process = processes.CreateProcess(start);
  if (!process) {
    // LastError is read straight after the failed CreateProcess, before any output call runs.
    uint32_t error = platform::LastError();
    std::cerr << "velmorin-cli: cannot start \"" << commandLine << "\": " << platform::ErrorMessage(error)
              << " (" << error << ")\n";
    return 1;
  }
  uint32_t exitCode = 0;
  // On timeout the process is terminated and then waited on without limit, so it has ended before
  // its captured output is read. The printed exit code is then platform::kWaitTimeout rather than
  // the process's own.
  if (process->Wait(timeoutMs_) == platform::kWaitTimeout) {
    process->Terminate(0);
    process->Wait(platform::kInfinite);
    exitCode = platform::kWaitTimeout;
  } else {
    exitCode = process->ExitCode();
  }
  std::string output = process->ReadCapturedOutput();
  // The captured bytes go through AnsiToUtf8 before printing. A missing final newline is added so
  // the exit code line starts on its own line.
  auto text = platform::Current().system.AnsiToUtf8(output);
  std::cout << text;
  if (!text.empty() && text.back() != '\n') std::cout << "\n";
  std::cout << "Exit code: " << exitCode << "\n";
  // The command returns 0 whenever the process started; the inner exit code is only printed.
  return 0;
}

}  // namespace vlm::cli
