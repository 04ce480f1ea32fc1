// OSFMount.com: attaches an ISO image read-only as a CD-ROM drive letter of
// the machine and takes it off again.
//
//   OSFMount.com -a -t file -f <image> -m <letter>[:]   attach
//   OSFMount.com -D -m <letter>[:]                      detach
//
// Prints "Done." on success; otherwise "Error: ..." and exit code 1.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "oscdimg/iso_host.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/winpath.h"

namespace {

using namespace vlm;
namespace wp = vlm::platform::winpath;
namespace fs = std::filesystem;

struct Failure {
  std::string message;
};

// Accepts "x" or "x:" in either case and returns the upper-case letter. For example, "e:" gives
// 'E', while "", "ee", "1" and "e:\" all throw.
char Letter(const std::string& text) {
  if (text.empty() || text.size() > 2 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
      (text.size() == 2 && text[1] != ':'))
    throw Failure{"invalid drive letter " + text};
  return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

void Run(const std::vector<std::string>& args) {
  bool attach = false, detach = false;
  std::string type, file, letter;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as this option's value and advances i, so the loop does not read it
    // again as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw Failure{a + " needs a value"};
      return args[++i];
    };
    if (wp::EqualsNoCase(a, "-a")) attach = true;
    else if (a == "-D" || a == "-d") detach = true;
    else if (wp::EqualsNoCase(a, "-t")) type = value();
    else if (wp::EqualsNoCase(a, "-f")) file = value();
    else if (wp::EqualsNoCase(a, "-m")) letter = value();
    else throw Failure{"unknown option " + a};
  }
  // Exactly one of -a and -D must be given: both or neither fail. The letter is checked before
  // either operation.
  if (attach == detach) throw Failure{"give either -a or -D"};
  const char drive = Letter(letter);
  const sim::Machine& machine = sim::Machine::Current();
  std::string error;
  if (detach) {
    // Detaching needs only the letter; -t and -f are not looked at.
    if (!isohost::DetachIso(machine, drive, error)) throw Failure{error};
    return;
  }
  if (!wp::EqualsNoCase(type, "file")) throw Failure{"only -t file is supported"};
  // The image path is a machine path. It is mapped to a host file, which must exist as a regular
  // file before AttachIso validates its contents.
  auto host = machine.MapPath(file);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) throw Failure{"cannot open " + file};
  if (!isohost::AttachIso(machine, *host, drive, error)) throw Failure{error};
}

}  // namespace

int main() {
  try {
    Run(wp::SplitCommandLine(platform::Current().processes.GetCommandLine()));
    std::printf("Done.\n");
    return 0;
  } catch (const Failure& f) {
    std::printf("Error: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::printf("Error: %s\n", e.what());
  }
  return 1;
}
