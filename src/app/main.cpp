// velmorin: the program. Until the windows arrive, a console front end
// stands in for them: messages are printed, the installer accepts the
// proposed folder, and the main window is a console that stays until its
// input ends, so that a second start finds it and brings it to the front.
#include <cstdio>
#include <iostream>
#include <string>

#include "core/app_config.h"
#include "core/program_entry.h"
#include "online/post_install_report.h"
#include "tools/seven_zip_class.h"
#include "platform/platform.h"

namespace {

using namespace vlm;

class ConsoleFrontEnd : public core::IStartupFrontEnd {
 public:
  void ShowMessage(std::string_view text, core::TMessageIcon icon) override {
    std::printf("%s %.*s\n", icon == core::TMessageIcon::Warning ? "[warning]" : "[information]",
                static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
  }

  bool ShowInstallForm(std::string& folder) override {
    std::printf("Velmorin: installing into %s\n", folder.c_str());
    std::fflush(stdout);
    return true;
  }

  void RunMainWindow(core::TAppConfig& config) override {
    auto& processes = platform::Current().processes;
    platform::WindowId window = processes.RegisterWindow(core::kMainWindowClass, "Velmorin", true, true);
    // The installed copy shows its window in front when it was just installed.
    if (window && config.Arguments().size() == 1) processes.SetForegroundWindow(window);
    std::printf("Velmorin %s runs from %s\n", core::ProgramVersion().c_str(), config.ProgramDir().c_str());
    std::printf("The main window is not part of this build yet; this console stands in for it.\n"
                "Close its input (Ctrl-D) to end.\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    if (window) processes.DestroyWindow(window);
  }

  void RunUninstall(core::TAppConfig&) override {
    std::printf("Uninstalling needs the uninstall dialogs, which are not part of this build yet.\n");
  }

  void RunPostInstallReport(core::TAppConfig& config, uint32_t waitMs) override {
    online::TPostInstallOutcome outcome = online::RunPostInstallReport(config, waitMs);
    if (!outcome.KeyFound)
      std::printf("Post-installation report: no installer key; logon task removal %s.\n",
                  outcome.TaskDeleteRun ? "done" : "failed");
    else if (!outcome.Online)
      std::printf("Post-installation report: not online within %u ms; kept for the next logon.\n", waitMs);
    else
      std::printf("Post-installation report: %zu event(s) reported; key %s; logon task removal %s.\n",
                  outcome.EventsQueued, outcome.KeyDeleted ? "deleted" : "not deleted",
                  outcome.TaskDeleteRun ? "done" : "failed");
    std::fflush(stdout);
  }
};

}  // namespace

int main() {
  ConsoleFrontEnd frontEnd;
  try {
    core::TAppConfig config;
    // The embedded archives are unpacked with the program's own archive reader.
    tools::TSevenZipClass sevenZip(config);
    config.SetArchiveExtractor(sevenZip.Extractor());
    return core::RunProgram(config, frontEnd);
  } catch (const core::TProcessExit& exit) {
    return exit.Code();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Velmorin: %s\n", e.what());
    return 1;
  }
}
