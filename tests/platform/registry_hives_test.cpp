// The hives of a fresh machine, read back through the registry.
#include "registry_support.h"

using namespace vlm;
namespace fs = std::filesystem;
using platform::RegRoot;
using platform::RegView;

namespace {

const RegRoot HKLM = RegRoot::LocalMachine;
// Path below HKLM of the NT version key; it lives in the SOFTWARE hive, which the hivexsh check
// below opens directly.
const char* const kNtVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char* const kUserShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// Reads one value and converts it to text. It yields nullopt both when the value is missing and
// when AsString gives nothing, such as for a DWORD. It reads the 64-bit view unless told
// otherwise.
std::optional<std::string> Text(platform::IRegistry& reg, RegRoot root, const std::string& key, const std::string& name,
                                RegView view = RegView::Key64) {
  auto v = reg.ReadValue(root, key, name, view);
  return v ? v->AsString() : std::nullopt;
}

}  // namespace

// Checks the hives that PrepareHives writes for the default machine description, both through the
// registry API and in the raw files.
TEST(InitialHives, Windows10) {
  test::TestMachine tm;
  test::PrepareHives(tm);  // the default description: Windows 10 Pro x64
  auto reg = sim::CreateRegistry(tm.Get());
  EXPECT_EQ(Text(*reg, HKLM, kNtVersion, "ProductName"), "Windows 10 Pro");
  // The legacy CurrentVersion stays "6.3" even though CurrentMajorVersionNumber below is 10, so
  // both values are checked.
  EXPECT_EQ(Text(*reg, HKLM, kNtVersion, "CurrentVersion"), "6.3");
  EXPECT_EQ(Text(*reg, HKLM, kNtVersion, "CurrentBuildNumber"), "19045");
  EXPECT_EQ(Text(*reg, HKLM, kNtVersion, "EditionID"), "Professional");
  EXPECT_EQ(Text(*reg, HKLM, kNtVersion, "ReleaseId"), "2009");
  // InstallDate has no fixed value, so the test only requires a DWORD above zero. value_or(0)
  // turns a value of the wrong type into a failure.
  auto installDate = reg->ReadValue(HKLM, kNtVersion, "InstallDate");
  ASSERT_TRUE(installDate);
  EXPECT_GT(installDate->AsDword().value_or(0), 0u);
  EXPECT_EQ(reg->ReadValue(HKLM, kNtVersion, "CurrentMajorVersionNumber")->AsDword(), 10u);
  // A 32-bit program reads the same version through WOW6432Node.
  EXPECT_EQ(Text(*reg, HKLM, kNtVersion, "ProductName", RegView::Key32), "Windows 10 Pro");

  // Path below HKLM of the CurrentVersion key under Windows, distinct from the Windows NT key
  // above.
  const std::string cv = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  EXPECT_EQ(Text(*reg, HKLM, cv, "ProgramFilesDir (x86)"), "C:\\Program Files (x86)");
  EXPECT_EQ(Text(*reg, HKLM, cv + "\\Explorer\\Shell Folders", "Common Programs"),
            "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
  EXPECT_EQ(Text(*reg, HKLM, cv + "\\Explorer\\Shell Folders", "Common Programs", RegView::Key32),
            "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
  // Uninstall must exist in both views, meaning in the native key and in its WOW6432Node
  // counterpart.
  EXPECT_TRUE(reg->KeyExists(HKLM, cv + "\\Uninstall", RegView::Key32));
  EXPECT_TRUE(reg->KeyExists(HKLM, cv + "\\Uninstall", RegView::Key64));

  // Not a PE: the PE markers are absent.
  EXPECT_FALSE(reg->KeyExists(HKLM, "SYSTEM\\CurrentControlSet\\Control\\MiniNT"));
  // SystemStartOptions must be present and lack MININT. The WindowsPE test expects the opposite.
  auto options = Text(*reg, HKLM, "SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->find("MININT"), std::string::npos);
  EXPECT_EQ(Text(*reg, HKLM, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "PROCESSOR_ARCHITECTURE"),
            "AMD64");
  // ComSpec must keep the expandable-string type, not plain REG_SZ.
  auto comspec = reg->ReadValue(HKLM, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "ComSpec");
  ASSERT_TRUE(comspec);
  EXPECT_EQ(comspec->type, platform::kRegExpandSz);

  // The user's folders, expanded and unexpanded.
  EXPECT_EQ(Text(*reg, RegRoot::CurrentUser, kUserShellFolders, "Personal"), "C:\\Users\\User\\Documents");
  // Downloads has no plain name and is stored under this GUID. The generation test below checks
  // that it is absent on XP.
  EXPECT_EQ(Text(*reg, RegRoot::CurrentUser, kUserShellFolders, "{374DE290-123F-4565-9164-39C4925E467B}"),
            "C:\\Users\\User\\Downloads");
  EXPECT_EQ(Text(*reg, RegRoot::CurrentUser, kUserShellFolders, "Local AppData"), "C:\\Users\\User\\AppData\\Local");
  // User Shell Folders holds the unexpanded %USERPROFILE% form, while Shell Folders above holds
  // the expanded paths.
  auto user = reg->ReadValue(RegRoot::CurrentUser,
                             "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", "Desktop");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->type, platform::kRegExpandSz);
  EXPECT_EQ(user->AsString(), "%USERPROFILE%\\Desktop");

  // The files are where Windows keeps them, and hivexsh reads them.
  EXPECT_TRUE(fs::exists(tm.Dir() / "c/Users/User/NTUSER.DAT"));
  EXPECT_TRUE(fs::exists(tm.Dir() / "registry.json"));
  // hivexsh runs a script that changes into the key and lists one value. A zero exit status and
  // the product name in its output show that a separate parser reads the SOFTWARE file.
  int status = 0;
  std::string out = test::RunHivexsh(tm.Dir() / "c/Windows/System32/config/SOFTWARE",
                                     "cd Microsoft\\Windows NT\\CurrentVersion\nlsval ProductName\n", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Windows 10 Pro"), std::string::npos) << out;
}

// The edit lambda marks the machine as PE before the hives are written.
TEST(InitialHives, WindowsPE) {
  test::TestMachine tm;
  test::PrepareHives(tm, [](sim::MachineInfo& i) {
    i.isPE = true;
    i.windows.productName = "Windows 10 Enterprise";
    i.windows.edition = "WindowsPE";
  });
  auto reg = sim::CreateRegistry(tm.Get());
  EXPECT_EQ(Text(*reg, HKLM, kNtVersion, "ProductName"), "Windows 10 Enterprise");
  // A PE has no InstallDate. A missing value sets the last error to file-not-found.
  EXPECT_FALSE(reg->ReadValue(HKLM, kNtVersion, "InstallDate"));
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
  EXPECT_TRUE(reg->KeyExists(HKLM, "SYSTEM\\CurrentControlSet\\Control\\MiniNT"));
  auto options = Text(*reg, HKLM, "SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions");
  ASSERT_TRUE(options);
  EXPECT_NE(options->find("MININT"), std::string::npos);
}

// Older Windows versions change the version string, the folder layout and whether Downloads
// exists. csdVersion is the same in every case.
TEST(InitialHives, FoldersFollowTheWindowsGeneration) {
  struct Case {
    const char* label;
    uint32_t major, minor, build;
    bool is64Bit;
    const char* currentVersion;
    const char* personal;
    const char* commonAppData;
    bool hasDownloads;
  };
  // Both cases are 32-bit, so ProgramFilesDir is the plain folder and no WOW6432Node key exists.
  const Case cases[] = {
      {"Windows 7 x86", 6, 1, 7601, false, "6.1", "C:\\Users\\User\\Documents", "C:\\ProgramData", true},
      {"Windows XP", 5, 1, 2600, false, "5.1", "C:\\Documents and Settings\\User\\My Documents",
       "C:\\Documents and Settings\\All Users\\Application Data", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TestMachine tm;
    test::PrepareHives(tm, [&](sim::MachineInfo& i) {
      i.windows.major = c.major;
      i.windows.minor = c.minor;
      i.windows.build = c.build;
      i.windows.csdVersion = "Service Pack 1";
      i.is64Bit = c.is64Bit;
    });
    auto reg = sim::CreateRegistry(tm.Get());
    EXPECT_EQ(Text(*reg, HKLM, kNtVersion, "CurrentVersion"), c.currentVersion);
    EXPECT_EQ(Text(*reg, HKLM, kNtVersion, "CSDVersion"), "Service Pack 1");
    // Neither older version gets a ReleaseId.
    EXPECT_FALSE(reg->ReadValue(HKLM, kNtVersion, "ReleaseId"));
    EXPECT_EQ(Text(*reg, RegRoot::CurrentUser, kUserShellFolders, "Personal"), c.personal);
    // Only the Windows 7 case has the Downloads GUID value.
    EXPECT_EQ(reg->ReadValue(RegRoot::CurrentUser, kUserShellFolders, "{374DE290-123F-4565-9164-39C4925E467B}")
                  .has_value(),
              c.hasDownloads);
    EXPECT_EQ(Text(*reg, HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common AppData"),
              c.commonAppData);
    EXPECT_EQ(Text(*reg, HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"), "C:\\Program Files");
    EXPECT_FALSE(reg->KeyExists(HKLM, "SOFTWARE\\WOW6432Node"));
  }
}
