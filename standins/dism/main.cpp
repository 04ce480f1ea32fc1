// The system's image servicing tool on the simulated PC, the parts the
// program uses:
//
//   Dism.exe [/English] /?
//   Dism.exe [/English] /Online /Export-Driver /?
//   Dism.exe [/English] /Online /Export-Driver /Destination:<folder>
//
// The export copies every driver package of the machine's driver store
// (C:\Windows\System32\DriverStore\FileRepository\<package>\ with an .inf
// file) into a folder of the same name below the destination. Exit codes
// are error codes: 0, 87 for a bad command line, 3 for a missing
// destination.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/winpath.h"

// One macro feeds both the embedded version record and kVersion, so the file version the program
// reads and the version the banner prints cannot differ.
#define DISM_VERSION "10.0.19041.844"

// The file version the program reads from a tool file.
extern "C" __attribute__((used)) const char vlm_file_version_record[] = "VLM-FILE-VERSION:" DISM_VERSION;

namespace {

using namespace vlm;
namespace fs = std::filesystem;
namespace wp = platform::winpath;

constexpr const char* kVersion = DISM_VERSION;

// Every help text, error and export starts with this banner, except the error printed by main's
// exception handler.
void Banner() {
  std::cout << "\r\nDeployment Image Servicing and Management tool\r\nVersion: " << kVersion << "\r\n\r\n";
}

// Returns the code it prints so callers can hand it straight back as the exit code. It prints no
// banner; callers print that first.
int Error(uint32_t code, const std::string& text) {
  std::cout << "Error: " << code << "\r\n\r\n" << text << "\r\n\r\n"
            << "The DISM log file can be found at C:\\Windows\\Logs\\DISM\\dism.log\r\n";
  return static_cast<int>(code);
}

int GeneralHelp() {
  Banner();
  std::cout << "DISM.exe [dism_options] {Imaging_command} [<Imaging_arguments>]\r\n"
               "DISM.exe {/Image:<path_to_offline_image> | /Online} [dism_options]\r\n"
               "         {servicing_command} [<servicing_arguments>]\r\n\r\n"
               "DESCRIPTION:\r\n\r\n"
               "  Services Windows images: lists, adds and removes drivers, packages and\r\n"
               "  features of an offline image or of the running operating system.\r\n\r\n"
               "IMAGE SPECIFICATIONS:\r\n\r\n"
               "  /Online                 - Targets the running operating system.\r\n"
               "  /Image                  - Gives the root folder of an offline Windows image.\r\n\r\n"
               "DISM OPTIONS:\r\n\r\n"
               "  /English                - Shows command line output in English.\r\n"
               "  /?                      - Shows this help, or the help of a command.\r\n\r\n"
               "DRIVER SERVICING COMMANDS:\r\n\r\n"
               "  /Export-Driver          - Exports the third-party driver packages of an image.\r\n";
  return 0;
}

int ExportHelp() {
  Banner();
  std::cout << "/Export-Driver /Destination:<path_to_destination_folder>\r\n\r\n"
               "  Exports every third-party driver package of the image to the destination\r\n"
               "  folder, one subfolder per package.\r\n\r\n"
               "    Example:\r\n"
               "      DISM.exe /Online /Export-Driver /Destination:C:\\DriverBackup\r\n";
  return 0;
}

// The driver packages of the store: folders that hold an .inf file.
std::vector<fs::path> DriverPackages(const sim::Machine& machine) {
  std::vector<fs::path> packages;
  const std::string store = machine.Info().systemDrive + "\\Windows\\System32\\DriverStore\\FileRepository";
  auto host = machine.MapPath(store);
  std::error_code ec;
  // A store path that maps to no host folder gives no packages, and the export then succeeds with
  // nothing copied.
  if (!host || !fs::is_directory(*host, ec)) return packages;
  // Only direct subfolders of the store count. The inner loop stops at the first .inf it finds,
  // compared without case, so each folder is listed once.
  for (const auto& e : fs::directory_iterator(*host, ec)) {
    if (!e.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(e.path(), ec))
      if (f.is_regular_file() && wp::EqualsNoCase(f.path().extension().string(), ".inf")) {
        packages.push_back(e.path());
        break;
      }
  }
  // Sorting by host path fixes the order, and with it the numbering of the progress lines,
  // whatever order the directory listing gives.
  std::sort(packages.begin(), packages.end());
  return packages;
}

int ExportDrivers(const std::string& destination) {
  auto machine = sim::Machine::Open(sim::Machine::DefaultDir());
  Banner();
  // A relative destination is resolved against the current folder. It must map to an existing host
  // folder before anything is copied.
  const std::string full = platform::Current().files.GetFullPathName(destination);
  auto target = machine->MapPath(full);
  std::error_code ec;
  if (!target || !fs::is_directory(*target, ec))
    return Error(platform::kErrorPathNotFound, "The system cannot find the path specified.");
  const auto packages = DriverPackages(*machine);
  for (size_t i = 0; i < packages.size(); ++i) {
    fs::path to = *target / packages[i].filename();
    fs::create_directories(to, ec);
    // overwrite_existing lets a second export into the same destination replace the files from the
    // first.
    fs::copy(packages[i], to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return Error(platform::kErrorAccessDenied, "Access is denied.");
    // The count runs from 1 ("Exporting 2 of 5" for the second of five packages), the oem number
    // from 0.
    std::cout << "Exporting " << (i + 1) << " of " << packages.size() << " - oem" << i
              << ".inf: The driver package successfully exported.\r\n";
  }
  std::cout << "The operation completed successfully.\r\n";
  return 0;
}

int Run() {
  auto args = wp::SplitCommandLine(platform::Current().processes.GetCommandLine());
  if (!args.empty()) args.erase(args.begin());
  bool online = false, exportDriver = false, help = false;
  std::string destination;
  bool haveDestination = false;
  for (const auto& a : args) {
    const std::string upper = wp::ToUpperAscii(a);
    // /English is skipped wherever it appears. "Dism.exe /English" alone therefore is not the bare
    // call that shows help, and falls through to the missing-command error.
    if (upper == "/ENGLISH") continue;
    if (upper == "/?") help = true;
    else if (upper == "/ONLINE") online = true;
    else if (upper == "/EXPORT-DRIVER") exportDriver = true;
    else if (upper.rfind("/DESTINATION:", 0) == 0) {
      // The value is cut from the original word after the 13 characters of "/DESTINATION:", so its
      // case is kept: "/destination:D:\Drv" gives "D:\Drv".
      destination = a.substr(13);
      haveDestination = true;
    } else {
      Banner();
      return Error(platform::kErrorInvalidParameter, "The option " + a + " is unknown.\r\n"
                                                     "For more information, refer to the help by running DISM.exe /?.");
    }
  }
  // Order decides the case. /? with /Export-Driver shows the export help even without /Online. Any
  // other /?, or no words, shows the general help. After that, both switches and a non-empty
  // destination are required, so "/Destination:" alone fails.
  if (exportDriver && help) return ExportHelp();
  if (help || args.empty()) return GeneralHelp();
  if (!exportDriver || !online) {
    Banner();
    return Error(platform::kErrorInvalidParameter,
                 "No servicing command was given for the image.\r\n"
                 "For more information, refer to the help by running DISM.exe /?.");
  }
  if (!haveDestination || destination.empty()) {
    Banner();
    return Error(platform::kErrorInvalidParameter, "The /Destination option is missing.\r\n"
                                                   "For more information, refer to the help by running DISM.exe /?.");
  }
  return ExportDrivers(destination);
}

}  // namespace

int main() {
  try {
    const int rc = Run();
    std::cout.flush();
    return rc;
  } catch (const std::exception& e) {
    std::cout << "Error: 1627\r\n\r\n" << e.what() << "\r\n";
    return 1627;
  }
}
