/*
 * Checks the simulated Windows file layer behind FilesFixture: temporary file names, the Windows,
 * system and temp folders, and special and known shell folders. Each test calls through files and,
 * when a call fails, reads its error code with LastError. ChangeInfo edits the simulated machine's
 * version, bitness, user name and environment, and later calls must follow the new values, so
 * several tests check the same folder before and after a change.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/winpath.h"
#include "support/files_fixture.h"

using namespace vlm;
using namespace vlm::platform;
namespace fs = std::filesystem;
using test::FilesFixture;

// ------------------------------------------------------------ temporary files

TEST_F(FilesFixture, TempFileNamesHaveTheSystemsFormatAndAreCreated) {
  // Only the first three characters of the prefix survive, since the regex expects "vlm" followed
  // by one to four hex digits. With a unique number of 0 the call also creates the file, empty and
  // with only the archive attribute.
  const std::string folder = "C:\\Users\\User\\AppData\\Local\\Temp";
  std::string name = files->GetTempFileName(folder, "vlmSetup", 0);
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(C:\\Users\\User\\AppData\\Local\\Temp\\vlm[0-9A-F]{1,4}\.tmp)")))
      << name;
  EXPECT_EQ(files->GetFileAttributes(name), kFileAttributeArchive);
  uint64_t size = 1;
  ASSERT_TRUE(files->GetFileSize(name, size));
  EXPECT_EQ(size, 0u);

  // A given number only makes the name.
  EXPECT_EQ(files->GetTempFileName(folder + "\\", "ab", 0x11A2B), folder + "\\ab1A2B.tmp");
  // ab1A2B.tmp comes from the low 16 bits of 0x11A2B, and the folder's trailing backslash is not
  // doubled; since nothing was created, the attributes lookup finds no file.
  EXPECT_EQ(files->GetFileAttributes(folder + "\\ab1A2B.tmp"), kInvalidFileAttributes);
  // An empty prefix is allowed: the name is then just hex digits and .tmp.
  EXPECT_TRUE(std::regex_match(files->GetTempFileName(folder, "", 0), std::regex(R"(.*\\[0-9A-F]{1,4}\.tmp)")));

  // A folder that does not exist gives an empty name and kErrorDirectory.
  EXPECT_EQ(files->GetTempFileName("C:\\NoSuchFolder", "x", 0), "");
  EXPECT_EQ(LastError(), kErrorDirectory);
}

TEST_F(FilesFixture, TempFileNamesStayUniqueWhenThreadsRace) {
  const std::string folder = "C:\\Users\\User\\AppData\\Local\\Temp";
  constexpr int kPerThread = 600;  // enough that random starting numbers collide
  std::vector<std::string> a, b;
  auto run = [&](std::vector<std::string>& out) {
    for (int i = 0; i < kPerThread; ++i) out.push_back(files->GetTempFileName(folder, "rc", 0));
  };
  std::thread t1(run, std::ref(a)), t2(run, std::ref(b));
  t1.join();
  t2.join();
  std::set<std::string> all;
  for (const auto* v : {&a, &b})
    for (const auto& n : *v) {
      ASSERT_FALSE(n.empty());
      // Names are upper-cased before entering the set, so two names that differ only in case count
      // once; 2 × 600 = 1200 distinct entries means no name was handed out twice.
      all.insert(winpath::ToUpperAscii(n));
    }
  EXPECT_EQ(all.size(), 2u * kPerThread);
  // Each returned name must also exist as a file, since a unique number of 0 creates every one.
  EXPECT_EQ(files->FindFiles(folder + "\\rc*.tmp").size(), 2u * kPerThread);
}

// ------------------------------------------------------------- system folders

TEST_F(FilesFixture, SystemFoldersComeFromTheMachine) {
  // The temp path keeps a trailing backslash while the Windows and system folders have none.
  EXPECT_EQ(files->GetTempPath(), "C:\\Users\\User\\AppData\\Local\\Temp\\");
  EXPECT_EQ(files->GetWindowsDirectory(), "C:\\Windows");
  EXPECT_EQ(files->GetSystemDirectory(), "C:\\Windows\\System32");
  EXPECT_EQ(files->GetSystemWow64Directory(), "C:\\Windows\\SysWOW64");
  // After this change the machine is 32-bit, Windows lives in D:\WINNT and only TEMP is set, so
  // each folder below must be derived from the new values.
  ChangeInfo([](sim::MachineInfo& i) {
    i.is64Bit = false;
    i.windowsFolder = "D:\\WINNT";
    i.environment.erase("TMP");
    i.environment["TEMP"] = "D:\\Tmp";
  });
  // A 32-bit machine has no SysWOW64 folder: the call returns empty and reports
  // kErrorCallNotImplemented.
  EXPECT_EQ(files->GetSystemWow64Directory(), "");
  EXPECT_EQ(LastError(), kErrorCallNotImplemented);
  EXPECT_EQ(files->GetSystemDirectory(), "D:\\WINNT\\System32");
  // With TMP removed the temp path comes from TEMP, with a trailing backslash added.
  EXPECT_EQ(files->GetTempPath(), "D:\\Tmp\\");
}

TEST_F(FilesFixture, SpecialFoldersOfWindows10) {
  // Every per-user path in the table is built from the user name set here, under C:\Users.
  ChangeInfo([](sim::MachineInfo& i) { i.userName = "Alice"; });
  struct Case {
    int csidl;
    const char* path;
  } cases[] = {
      {kCsidlDesktop, "C:\\Users\\Alice\\Desktop"},
      {kCsidlDesktopDirectory, "C:\\Users\\Alice\\Desktop"},
      {kCsidlPrograms, "C:\\Users\\Alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
      {kCsidlPersonal, "C:\\Users\\Alice\\Documents"},
      {kCsidlFavorites, "C:\\Users\\Alice\\Favorites"},
      {kCsidlStartup, "C:\\Users\\Alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
      {kCsidlRecent, "C:\\Users\\Alice\\AppData\\Roaming\\Microsoft\\Windows\\Recent"},
      {kCsidlStartMenu, "C:\\Users\\Alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
      {kCsidlMyMusic, "C:\\Users\\Alice\\Music"},
      {kCsidlMyVideo, "C:\\Users\\Alice\\Videos"},
      {kCsidlMyPictures, "C:\\Users\\Alice\\Pictures"},
      {kCsidlCommonStartMenu, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu"},
      {kCsidlCommonPrograms, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
      {kCsidlCommonStartup, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp"},
      {kCsidlCommonDesktopDirectory, "C:\\Users\\Public\\Desktop"},
      {kCsidlAppData, "C:\\Users\\Alice\\AppData\\Roaming"},
      {kCsidlLocalAppData, "C:\\Users\\Alice\\AppData\\Local"},
      {kCsidlCommonAppData, "C:\\ProgramData"},
      {kCsidlWindows, "C:\\Windows"},
      {kCsidlSystem, "C:\\Windows\\System32"},
      {kCsidlProgramFiles, "C:\\Program Files"},
      {kCsidlProgramFilesX86, "C:\\Program Files (x86)"},
      {kCsidlProfile, "C:\\Users\\Alice"},
      {kCsidlCommonDocuments, "C:\\Users\\Public\\Documents"},
      {kCsidlPersonal | 0x8000, "C:\\Users\\Alice\\Documents"},  // the create flag
  };
  for (const auto& c : cases) EXPECT_EQ(files->GetSpecialFolder(c.csidl), c.path) << c.csidl;
  // An id outside the supported set returns an empty path and kErrorInvalidParameter.
  EXPECT_EQ(files->GetSpecialFolder(0x3F), "");
  EXPECT_EQ(LastError(), kErrorInvalidParameter);

  struct Known {
    std::string_view id;
    const char* path;
  } known[] = {
      {kFolderIdDownloads, "C:\\Users\\Alice\\Downloads"},
      {"{374de290-123f-4565-9164-39c4925e467b}", "C:\\Users\\Alice\\Downloads"},
      {kFolderIdDocuments, "C:\\Users\\Alice\\Documents"},
      {kFolderIdPictures, "C:\\Users\\Alice\\Pictures"},
      {kFolderIdMusic, "C:\\Users\\Alice\\Music"},
      {kFolderIdVideos, "C:\\Users\\Alice\\Videos"},
      {kFolderIdDesktop, "C:\\Users\\Alice\\Desktop"},
      {kFolderIdFavorites, "C:\\Users\\Alice\\Favorites"},
      {kFolderIdProfile, "C:\\Users\\Alice"},
      {"{4C5C32FF-BB9D-43B0-B5B4-2D72E54EAAA4}", "C:\\Users\\Alice\\Saved Games"},
      {"{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}", "C:\\ProgramData"},
  };
  // The table mixes lowercase and uppercase GUID text, and each must resolve to its folder.
  for (const auto& k : known) EXPECT_EQ(files->GetKnownFolderPath(k.id), k.path) << k.id;
  // A well-formed GUID naming no folder gives kErrorFileNotFound, while text that is not a GUID at
  // all gives kErrorInvalidParameter.
  EXPECT_EQ(files->GetKnownFolderPath("{00000000-1111-2222-3333-444444444444}"), "");
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_EQ(files->GetKnownFolderPath("Downloads"), "");
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

TEST_F(FilesFixture, SpecialFoldersOfWindowsXP) {
  // Windows 5.1 on 32 bits selects the older profile layout under Documents and Settings, with
  // shared folders under All Users.
  ChangeInfo([](sim::MachineInfo& i) {
    i.windows.major = 5;
    i.windows.minor = 1;
    i.is64Bit = false;
    i.userName = "Bob";
  });
  const std::string p = "C:\\Documents and Settings\\Bob";
  const std::string all = "C:\\Documents and Settings\\All Users";
  struct Case {
    int csidl;
    std::string path;
  } cases[] = {
      {kCsidlDesktop, p + "\\Desktop"},
      {kCsidlPrograms, p + "\\Start Menu\\Programs"},
      {kCsidlPersonal, p + "\\My Documents"},
      {kCsidlStartup, p + "\\Start Menu\\Programs\\Startup"},
      {kCsidlRecent, p + "\\Recent"},
      {kCsidlMyMusic, p + "\\My Documents\\My Music"},
      {kCsidlMyVideo, p + "\\My Documents\\My Videos"},
      {kCsidlMyPictures, p + "\\My Documents\\My Pictures"},
      {kCsidlAppData, p + "\\Application Data"},
      {kCsidlLocalAppData, p + "\\Local Settings\\Application Data"},
      {kCsidlCommonAppData, all + "\\Application Data"},
      {kCsidlCommonStartMenu, all + "\\Start Menu"},
      {kCsidlCommonPrograms, all + "\\Start Menu\\Programs"},
      {kCsidlCommonStartup, all + "\\Start Menu\\Programs\\Startup"},
      {kCsidlCommonDesktopDirectory, all + "\\Desktop"},
      {kCsidlCommonDocuments, all + "\\Documents"},
      {kCsidlProfile, p},
      {kCsidlProgramFilesX86, "C:\\Program Files"},
  };
  // Here the media folders nest inside My Documents, and the x86 program files id resolves to
  // plain Program Files on this 32-bit system.
  for (const auto& c : cases) EXPECT_EQ(files->GetSpecialFolder(c.csidl), c.path) << c.csidl;
  // Known-folder lookups fail on this version even for a known GUID, reporting kErrorNotSupported.
  EXPECT_EQ(files->GetKnownFolderPath(kFolderIdDownloads), "");
  EXPECT_EQ(LastError(), kErrorNotSupported);
}
