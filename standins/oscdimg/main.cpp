// oscdimg_x86.exe / oscdimg_amd64.exe: builds an ISO 9660 + Joliet image of
// a folder, bootable through El Torito.
//
//   oscdimg [options] <source folder> <target image>
//     -b<file>             BIOS boot image (no emulation)
//     -bootdata:2#p0,e,b<bios>#pEF,e,b<efi>
//                          a BIOS and a UEFI entry (both no emulation)
//     -l<label>            volume label (may be empty)
//     -m -o -h -n -d -g -c -u1 -udfver102
//                          accepted; the layout choices they make are xorriso's
//
// The boot images come from outside the folder, so they are grafted into a
// hidden place of the image, as is the boot catalog. Prints "Done."
// when the image was written; otherwise "ERROR: ..." and exit code 1.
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

struct Options {
  std::string biosBoot;
  std::string efiBoot;
  std::string label;
  std::vector<std::string> paths;
};

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && wp::EqualsNoCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

// "2#p0,e,b<file>#pEF,e,b<file>": the entries of -bootdata.
void ParseBootData(const std::string& value, Options& o) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos; (pos = value.find('#', start)) != std::string::npos; start = pos + 1)
    parts.push_back(value.substr(start, pos - start));
  parts.push_back(value.substr(start));
  if (parts.empty() || std::to_string(parts.size() - 1) != parts[0])
    throw Failure{"-bootdata: the entry count does not match"};
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& e = parts[i];
    const size_t b = e.find(",b");
    if (b == std::string::npos || e.size() == b + 2) throw Failure{"-bootdata: entry without boot file: " + e};
    const std::string platformId = e.substr(0, e.find(','));
    const std::string file = e.substr(b + 2);
    if (wp::EqualsNoCase(platformId, "p0"))
      o.biosBoot = file;
    else if (wp::EqualsNoCase(platformId, "pEF"))
      o.efiBoot = file;
    else
      throw Failure{"-bootdata: unknown platform " + platformId};
  }
}

Options Parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-') {
      if (StartsWithNoCase(a, "-bootdata:"))
        ParseBootData(a.substr(10), o);
      else if (StartsWithNoCase(a, "-b"))
        o.biosBoot = a.substr(2);
      else if (StartsWithNoCase(a, "-l"))
        o.label = a.substr(2);
      else if (wp::EqualsNoCase(a, "-m") || wp::EqualsNoCase(a, "-o") || wp::EqualsNoCase(a, "-h") ||
               wp::EqualsNoCase(a, "-n") || wp::EqualsNoCase(a, "-d") || wp::EqualsNoCase(a, "-g") ||
               wp::EqualsNoCase(a, "-c") || wp::EqualsNoCase(a, "-u1") || wp::EqualsNoCase(a, "-u2") ||
               StartsWithNoCase(a, "-udfver"))
        continue;
      else
        throw Failure{"unknown option " + a};
    } else {
      o.paths.push_back(a);
    }
  }
  if (o.paths.size() != 2) throw Failure{"expected a source folder and a target image"};
  if (o.label.size() > 32) throw Failure{"the volume label is longer than 32 characters"};
  return o;
}

fs::path HostFile(const sim::Machine& machine, const std::string& windowsPath, bool mustExist) {
  auto host = machine.MapPath(windowsPath);
  std::error_code ec;
  if (!host || (mustExist && !fs::exists(*host, ec))) throw Failure{"cannot find " + windowsPath};
  return *host;
}

void Build(const Options& o) {
  const sim::Machine& machine = sim::Machine::Current();
  const fs::path source = HostFile(machine, o.paths[0], true);
  std::error_code ec;
  if (!fs::is_directory(source, ec)) throw Failure{o.paths[0] + " is no folder"};
  const fs::path target = HostFile(machine, o.paths[1], false);
  if (!fs::is_directory(target.parent_path(), ec)) throw Failure{"cannot create " + o.paths[1]};

  std::vector<std::string> args{"-as", "mkisofs", "-quiet", "-iso-level", "3", "-J", "-joliet-long", "-graft-points"};
  if (!o.label.empty()) args.insert(args.end(), {"-V", o.label});
  args.insert(args.end(), {"-o", target.string()});
  // The boot images are grafted in from outside the folder and hidden by
  // their host path, the catalog by its place in the image.
  std::vector<std::string> grafts{"/=" + source.string()};
  if (!o.biosBoot.empty() || !o.efiBoot.empty())
    args.insert(args.end(), {"-c", "/.vlm_boot.cat", "-hide", "/.vlm_boot.cat", "-hide-joliet", "/.vlm_boot.cat"});
  auto graft = [&](const std::string& windowsPath, const std::string& name) {
    const std::string host = HostFile(machine, windowsPath, true).string();
    grafts.push_back(name + "=" + host);
    args.insert(args.end(), {"-hide", host, "-hide-joliet", host});
  };
  if (!o.biosBoot.empty()) {
    graft(o.biosBoot, "/.vlm_bios.img");
    // The boot information table tells a loader where the rest of it lies.
    args.insert(args.end(), {"-b", "/.vlm_bios.img", "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table"});
  }
  if (!o.efiBoot.empty()) {
    graft(o.efiBoot, "/.vlm_efi.img");
    if (!o.biosBoot.empty()) args.push_back("-eltorito-alt-boot");
    args.insert(args.end(), {"-e", "/.vlm_efi.img", "-no-emul-boot"});
  }
  args.insert(args.end(), grafts.begin(), grafts.end());
  fs::remove(target, ec);
  const auto run = isohost::RunXorriso(args);
  if (!run.started || run.exitCode != 0) {
    fs::remove(target, ec);
    std::string why = isohost::LastLine(run.output);
    throw Failure{"cannot write " + o.paths[1] + (why.empty() ? "" : ": " + why)};
  }
}

}  // namespace

int main() {
  try {
    const auto args = wp::SplitCommandLine(platform::Current().processes.GetCommandLine());
    Build(Parse(args));
    std::printf("\nDone.\n");
    return 0;
  } catch (const Failure& f) {
    std::printf("ERROR: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::printf("ERROR: %s\n", e.what());
  }
  return 1;
}
