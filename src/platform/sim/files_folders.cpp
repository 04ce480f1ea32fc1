// Special (CSIDL) and known folders of the machine's user and of all users,
// with the default English folder names of each Windows generation.
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sim/files_sim.h"
#include "platform/winpath.h"

namespace vlm::sim {

using namespace vlm::platform;
namespace wp = platform::winpath;

namespace {

// The folders a profile layout is made of.
struct Layout {
  // Two-character drive such as "C:", taken from the system drive; every other path starts from
  // it.
  std::string drive;           // "C:"
  std::string profile;         // the user's profile folder
  std::string allUsers;        // shared profile (Public / All Users)
  std::string commonAppData;   // ProgramData / All Users\Application Data
  std::string appData, localAppData, startMenu, recent, documents, music, pictures, videos;
  std::string commonStartMenu, commonDocuments;
};

// Builds each path from the drive, the user name and the Windows major version. Version 6 and
// above use the \Users and \ProgramData layout; older versions use \Documents and Settings, with
// music, pictures and videos inside My Documents. E.g. user U on drive D: gives D:\Users\U or
// D:\Documents and Settings\U.
Layout LayoutOf(const MachineInfo& info) {
  Layout l;
  l.drive = wp::DriveRoot(info.systemDrive + "\\").substr(0, 2);
  // Anything that does not yield a two-character drive falls back to C:.
  if (l.drive.size() != 2) l.drive = "C:";
  if (info.windows.major >= 6) {
    l.profile = l.drive + "\\Users\\" + info.userName;
    l.allUsers = l.drive + "\\Users\\Public";
    l.commonAppData = l.drive + "\\ProgramData";
    l.appData = l.profile + "\\AppData\\Roaming";
    l.localAppData = l.profile + "\\AppData\\Local";
    l.startMenu = l.appData + "\\Microsoft\\Windows\\Start Menu";
    l.recent = l.appData + "\\Microsoft\\Windows\\Recent";
    l.documents = l.profile + "\\Documents";
    l.music = l.profile + "\\Music";
    l.pictures = l.profile + "\\Pictures";
    l.videos = l.profile + "\\Videos";
    l.commonStartMenu = l.commonAppData + "\\Microsoft\\Windows\\Start Menu";
    l.commonDocuments = l.allUsers + "\\Documents";
  } else {
    l.profile = l.drive + "\\Documents and Settings\\" + info.userName;
    l.allUsers = l.drive + "\\Documents and Settings\\All Users";
    l.commonAppData = l.allUsers + "\\Application Data";
    l.appData = l.profile + "\\Application Data";
    l.localAppData = l.profile + "\\Local Settings\\Application Data";
    l.startMenu = l.profile + "\\Start Menu";
    l.recent = l.profile + "\\Recent";
    l.documents = l.profile + "\\My Documents";
    l.music = l.documents + "\\My Music";
    l.pictures = l.documents + "\\My Pictures";
    l.videos = l.documents + "\\My Videos";
    l.commonStartMenu = l.allUsers + "\\Start Menu";
    l.commonDocuments = l.allUsers + "\\Documents";
  }
  return l;
}

std::string ProgramFiles(const Layout& l) { return l.drive + "\\Program Files"; }
// Only a 64-bit machine has a separate x86 folder; on a 32-bit one this is Program Files itself.
std::string ProgramFilesX86(const MachineInfo& info, const Layout& l) {
  return info.is64Bit ? l.drive + "\\Program Files (x86)" : ProgramFiles(l);
}

// A success also sets the last error to success, so callers never see a stale code from an earlier
// call.
std::string Found(std::string path) {
  SetLastError(kErrorSuccess);
  return path;
}

// Returns an empty path, which marks failure, with the given code as the last error.
std::string NotFound(uint32_t code) {
  SetLastError(code);
  return {};
}

}  // namespace

std::string SpecialFolderPath(const MachineInfo& info, int csidl) {
  const Layout l = LayoutOf(info);
  const bool vista = info.windows.major >= 6;
  // Only the low byte selects the folder, so flag bits above it are ignored; e.g. 0x8005 and 0x05
  // give the same path.
  switch (csidl & 0xFF) {
    // Both values map to the profile's Desktop folder.
    case kCsidlDesktop:
    case kCsidlDesktopDirectory: return Found(l.profile + "\\Desktop");
    case kCsidlPrograms: return Found(l.startMenu + "\\Programs");
    case kCsidlPersonal: return Found(l.documents);
    case kCsidlFavorites: return Found(l.profile + "\\Favorites");
    case kCsidlStartup: return Found(l.startMenu + "\\Programs\\Startup");
    case kCsidlRecent: return Found(l.recent);
    case kCsidlStartMenu: return Found(l.startMenu);
    case kCsidlMyMusic: return Found(l.music);
    case kCsidlMyVideo: return Found(l.videos);
    case kCsidlCommonStartMenu: return Found(l.commonStartMenu);
    case kCsidlCommonPrograms: return Found(l.commonStartMenu + "\\Programs");
    // The common startup folder is spelled StartUp from version 6 on and Startup before, while the
    // user's Startup keeps one spelling in both layouts.
    case kCsidlCommonStartup: return Found(l.commonStartMenu + (vista ? "\\Programs\\StartUp" : "\\Programs\\Startup"));
    case kCsidlCommonDesktopDirectory: return Found(l.allUsers + "\\Desktop");
    case kCsidlAppData: return Found(l.appData);
    case kCsidlLocalAppData: return Found(l.localAppData);
    case kCsidlCommonAppData: return Found(l.commonAppData);
    case kCsidlWindows: return Found(info.windowsFolder);
    case kCsidlSystem: return Found(wp::Join(info.windowsFolder, "System32"));
    case kCsidlProgramFiles: return Found(ProgramFiles(l));
    case kCsidlMyPictures: return Found(l.pictures);
    case kCsidlProfile: return Found(l.profile);
    case kCsidlProgramFilesX86: return Found(ProgramFilesX86(info, l));
    case kCsidlCommonDocuments: return Found(l.commonDocuments);
    // Unknown values give an empty path with kErrorInvalidParameter.
    default: return NotFound(kErrorInvalidParameter);
  }
}

std::string KnownFolderPath(const MachineInfo& info, std::string_view folderId) {
  // Known folders came with Windows 6; older systems lack the function.
  if (info.windows.major < 6) return NotFound(kErrorNotSupported);
  std::string id(folderId);
  // Accepts only the braced form: 38 characters, braces at both ends, dashes at 9, 14, 19 and 24,
  // and only hex digits and dashes between. find_first_not_of from 1 returning 37 means the first
  // other character is the closing brace.
  const bool wellFormed = id.size() == 38 && id.front() == '{' && id.back() == '}' && id[9] == '-' &&
                          id[14] == '-' && id[19] == '-' && id[24] == '-' &&
                          id.find_first_not_of("0123456789abcdefABCDEF-", 1) == 37;
  if (!wellFormed) return NotFound(kErrorInvalidParameter);
  const Layout l = LayoutOf(info);
  struct Entry {
    std::string_view id;
    std::string path;
  };
  // The table is built on each call because its paths depend on this machine's drive, user and
  // bitness; the lookup is a linear scan.
  const Entry table[] = {
      {kFolderIdDownloads, l.profile + "\\Downloads"},
      {kFolderIdDocuments, l.documents},
      {kFolderIdPictures, l.pictures},
      {kFolderIdMusic, l.music},
      {kFolderIdVideos, l.videos},
      {kFolderIdDesktop, l.profile + "\\Desktop"},
      {kFolderIdFavorites, l.profile + "\\Favorites"},
      {kFolderIdProfile, l.profile},
      {"{56784854-C6CB-462B-8169-88E350ACB882}", l.profile + "\\Contacts"},
      {"{BFB9D5E0-C6A9-404C-B2B2-AE6DB6AF4968}", l.profile + "\\Links"},
      {"{4C5C32FF-BB9D-43B0-B5B4-2D72E54EAAA4}", l.profile + "\\Saved Games"},
      {"{7D1D3A04-DEBB-4115-95CF-2F29DA2920DA}", l.profile + "\\Searches"},
      {"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}", l.appData},
      {"{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}", l.localAppData},
      {"{A520A1A4-1780-4FF6-BD18-167343C5AF16}", l.profile + "\\AppData\\LocalLow"},
      {"{625B53C3-AB48-4EC1-BA1F-A1EF4146FC19}", l.startMenu},
      {"{A77F5D77-2E2B-44C3-A6A2-ABA601054A51}", l.startMenu + "\\Programs"},
      {"{B97D20BB-F46A-4C97-BA10-5E3608430854}", l.startMenu + "\\Programs\\Startup"},
      {"{AE50C081-EBD2-438A-8655-8A092E34987A}", l.recent},
      {"{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}", l.commonAppData},
      {"{DFDF76A2-C82A-4D63-906A-5644AC457385}", l.allUsers},
      {"{C4AA340D-F20F-4863-AFEF-F87EF2E6BA25}", l.allUsers + "\\Desktop"},
      {"{ED4824AF-DCE4-45A8-81E2-FC7965083634}", l.commonDocuments},
      {"{A4115719-D62E-491D-AA7C-E74B8BE3B067}", l.commonStartMenu},
      {"{0139D44E-6AFE-49F2-8690-3DAFCAE6FFB8}", l.commonStartMenu + "\\Programs"},
      {"{82A5EA35-D9CD-47C5-9629-E15D2F714E6E}", l.commonStartMenu + "\\Programs\\StartUp"},
      {"{0762D272-C50A-4BB0-A382-697DCD729B80}", l.drive + "\\Users"},
      {"{F38BF404-1D43-42F2-9305-67DE0B28FC23}", info.windowsFolder},
      {"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}", wp::Join(info.windowsFolder, "System32")},
      {"{D65231B0-B2F1-4857-A4CE-A8E7C6EA7D27}",
       wp::Join(info.windowsFolder, info.is64Bit ? "SysWOW64" : "System32")},
      {"{905E63B6-C1BF-494E-B29C-65B732D3D21A}", ProgramFiles(l)},
      {"{7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}", ProgramFilesX86(info, l)},
  };
  // Ids compare without case, so lower-case hex digits match the upper-case entries.
  for (const auto& e : table)
    if (wp::EqualsNoCase(e.id, id)) return Found(e.path);
  // A well-formed id missing from the table fails with kErrorFileNotFound, not invalid parameter.
  return NotFound(kErrorFileNotFound);
}

}  // namespace vlm::sim
