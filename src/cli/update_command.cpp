#include "cli/update_command.h"

#include <cstdio>
#include <cstdlib>

#include "core/app_config.h"
#include "core/sys_registry.h"
#include "online/update_class.h"
#include "online/update_downloads.h"
#include "online/xunlei_class.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::cli {

namespace wp = platform::winpath;

namespace {

constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmorin";

std::string ItemLabel(const online::TModuleItem& item) {
  switch (item.ItemType) {
    case online::kItemProgram:
      return "program " + (item.Name.empty() ? std::string(core::kProgramFileName) : item.Name) +
             (item.Ver.empty() ? "" : " " + item.Ver);
    case online::kItemArchive: {
      std::string members;
      for (const auto& f : item.Files) members += (members.empty() ? "" : ", ") + f;
      return "archive " + item.Name + " -> " + item.Dir + " (" + members + ")";
    }
    default:
      return item.Name;
  }
}

const char* OutcomeText(online::TItemOutcome outcome) {
  switch (outcome) {
    case online::TItemOutcome::Installed:
      return "installed:     ";
    case online::TItemOutcome::DigestMismatch:
      return "bad download:  ";
    default:
      return "not installed: ";
  }
}

}  // namespace

UpdateCommand::UpdateCommand(CLI::App& app) {
  command_ = app.add_subcommand("update", "check the installed program's components against the update manifest and "
                                          "download what is missing or outdated");
  command_->add_option("--mask", mask_, "tag mask (bit 0 also checks the program itself; default 255)")
      ->check(CLI::Range(0, 255));
  command_->add_option("--mode", mode_,
                       "0: fetch files that fail the digest list, 1: only compare intact listed files, "
                       "2: compare listed files and fetch the others (default 0)")
      ->check(CLI::Range(0, 2));
  command_->add_flag("--check-only", checkOnly_, "only report what would be downloaded");
  command_->add_option("--dir", dir_, "the program folder (default: the installed program's, from its uninstall entry)");
  command_->add_option("--timeout", timeout_, "seconds to wait for the downloads (default 600)");
}

int UpdateCommand::Run() {
  std::string folder = dir_;
  if (folder.empty())
    folder = core::RegRead32(platform::RegRoot::LocalMachine, kUninstallKey, "InstallLocation", core::TVariant(""),
                             core::TValueKind::String)
                 .AsString();
  if (folder.empty()) {
    std::fprintf(stderr, "velmorin-cli: the program is not installed on this machine (give --dir)\n");
    return 1;
  }
  const std::string program = wp::Join(wp::Normalize(folder), core::kProgramFileName);
  if (platform::Current().files.GetFileAttributes(program) == platform::kInvalidFileAttributes) {
    std::fprintf(stderr, "velmorin-cli: %s: %s\n", program.c_str(),
                 platform::ErrorMessage(platform::LastError()).c_str());
    return 1;
  }
  // This command acts as the installed program: its build settings (the
  // endpoints, the services certificate) are the ones beside it.
  setenv("VELMORIN_CMDLINE", wp::QuoteArgument(program).c_str(), 1);

  core::TAppConfig config(program, {});
  std::printf("Program folder: %s\n", config.ProgramDir().c_str());
  if (!config.General) std::printf("Online services are off (setting General): nothing is checked.\n");

  online::TXunleiClass engine(config);
  online::TUpdateClass update(config, engine);
  // The program is not running: after a self-update nothing is relaunched,
  // and the old file can go at once.
  update.RelaunchProgram = nullptr;
  const auto mask = static_cast<uint8_t>(mask_);
  const auto mode = static_cast<uint8_t>(mode_);

  online::BindUpdateDownloads(engine, update, [&](const online::TModuleItem& item, online::TItemOutcome outcome) {
    std::printf("%s%s\n", OutcomeText(outcome), ItemLabel(item).c_str());
    std::fflush(stdout);
  });

  bool evaluated;
  if (checkOnly_) {
    update.CheckUpdates(mask, true, mode, online::kOwnerUpdateForm);
    evaluated = update.Evaluated;
  } else {
    auto run = online::RunUpdateDownloads(engine, update, mask, mode, timeout_ * 1000u);
    evaluated = run.Evaluated;
    if (run.TimedOut) std::printf("The downloads did not end within %u s and were stopped.\n", timeout_);
    if (run.Stopped) std::printf("Failed downloads were given up after two retries.\n");
  }
  if (!update.OldProgramPath.empty()) {
    std::printf("The program was replaced; the previous file %s %s.\n", update.OldProgramPath.c_str(),
                platform::Current().files.DeleteFile(update.OldProgramPath) ? "was removed" : "is kept");
  }
  if (!update.Enabled) {
    std::printf("The manifest switches the online services off.\n");
    return 0;
  }
  if (!evaluated) {
    if (config.General) {
      std::fprintf(stderr, "velmorin-cli: no update manifest could be had from %s or %s\n",
                   update.PrimaryEndpoint.c_str(), update.FallbackEndpoint.c_str());
      return 1;
    }
    return 0;
  }
  std::printf("Manifest: %s\n", update.ManifestUrl.empty() ? "(cached)" : update.ManifestUrl.c_str());
  for (const auto& line : update.HistoryLines)
    if (!line.empty()) std::printf("  %s\n", line.c_str());
  if (mask & 1) std::printf("Program:  %s\n", update.ProgramItem.NeedUpdate ? "outdated" : "current");
  std::printf("Basic components:  %s\n", update.BasicComplete ? "complete" : "incomplete");
  if (mask != 4) std::printf("Branch components: %s\n", update.BranchComplete ? "complete" : "incomplete");
  const bool complete = update.BasicComplete && (mask == 4 || update.BranchComplete) && !update.ProgramItem.NeedUpdate;
  return complete ? 0 : 2;
}

}  // namespace vlm::cli
