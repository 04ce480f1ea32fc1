// MiniTPFw.exe: lets the engine's service program through the firewall by
// adding an inbound allow rule for "MiniThunderPlatform.exe" of its own
// folder to the machine's firewall policy.
#include <cstdio>
#include <string>

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/winpath.h"

int main() {
  namespace pf = vlm::platform;
  namespace wp = vlm::platform::winpath;
  try {
    auto& platform = pf::Current();
    auto args = wp::SplitCommandLine(platform.processes.GetCommandLine());
    if (args.empty()) {
      std::fprintf(stderr, "MiniTPFw: no program path on the command line\n");
      return 1;
    }
    pf::FirewallRule rule;
    rule.name = "MiniThunderPlatform";
    rule.applicationName = wp::Join(wp::Parent(platform.files.GetFullPathName(args[0])), "MiniThunderPlatform.exe");
    rule.profiles = pf::kFwProfileAll;
    rule.direction = pf::kFwDirectionIn;
    rule.action = pf::kFwActionAllow;
    rule.enabled = true;
    if (!platform.system.AddFirewallRule(rule)) {
      std::fprintf(stderr, "MiniTPFw: cannot add the firewall rule (error %u)\n", pf::LastError());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "MiniTPFw: %s\n", e.what());
    return 1;
  }
}
