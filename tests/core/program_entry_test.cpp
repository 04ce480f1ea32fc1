// The main routine's ways and its switch parser, driven with a front end
// that records what the routine asked of the windows.
#include <gtest/gtest.h>

#include <fstream>

#include "core/app_config.h"
#include "core/program_entry.h"
#include "core/sys_env.h"
#include "core/sys_ini.h"
#include "core/sys_registry.h"
#include "core/sys_files.h"
#include "core/sys_shortcuts.h"
#include "platform/platform.h"
#include "config_fixture.h"

using namespace vlm;
using core::TAppConfig;
namespace fs = std::filesystem;

namespace {

// Stands in for the windows: it records each request and answers the install form from
// acceptInstall and chosenFolder, so a test can steer the routine and then check what it asked
// for.
class RecordingFrontEnd : public core::IStartupFrontEnd {
 public:
  void ShowMessage(std::string_view text, core::TMessageIcon) override { messages.emplace_back(text); }
  // Keeps the proposed folder for checking; when the form is accepted and chosenFolder is set,
  // that value is handed back as is, untrimmed, so any trimming must be done by the routine.
  bool ShowInstallForm(std::string& folder) override {
    installFormShown = folder;
    if (!acceptInstall) return false;
    if (!chosenFolder.empty()) folder = chosenFolder;
    return true;
  }
  void RunMainWindow(TAppConfig&) override { ++mainWindows; }
  void RunUninstall(TAppConfig&) override { ++uninstalls; }
  // Records the wait the routine passes, so RunOnceWait's parsing can be checked end to end.
  void RunPostInstallReport(TAppConfig&, uint32_t waitMs) override { reportWaits.push_back(waitMs); }

  std::vector<std::string> messages;
  std::string installFormShown;
  bool acceptInstall = true;
  std::string chosenFolder;
  int mainWindows = 0;
  int uninstalls = 0;
  std::vector<uint32_t> reportWaits;
};

}  // namespace

TEST(Switches, ValuesAsNextArgumentOrAppended) {
  struct Case {
    std::vector<std::string> args;
    uint32_t wait;
  };
  // The wait defaults to 10000 ms. A value comes from the next argument or after ':', and the
  // switch name ignores case and takes '-' or '/'. A non-numeric, partly numeric, empty or
  // switch-like value falls back to the default, while an explicit 0 is kept.
  const Case cases[] = {
      {{"/runonce"}, 10000},          {{"/runonce", "3000"}, 3000},  {{"-RUNONCE:3000"}, 3000},
      {{"/runonce", "abc"}, 10000},   {{"/runonce:"}, 10000},        {{"/runonce", "/silent"}, 10000},
      {{"/runonce", "30x"}, 10000},   {{"x", "-runonce", "0"}, 0},
  };
  for (const auto& c : cases) {
    // Has stays true even when the value is rejected, so a bad wait still selects run-once mode
    // with the default.
    core::TSwitches s(c.args);
    EXPECT_TRUE(s.Has("runonce"));
    EXPECT_EQ(core::RunOnceWait(s), c.wait) << c.args[0];
  }
  core::TSwitches s({"/dir", "D:\\Tools", "-Silent", "inst"});
  EXPECT_EQ(s.Value("dir"), "D:\\Tools");
  EXPECT_TRUE(s.Has("silent"));
  // Names match only as a whole: neither a longer name (/install) nor one with a value (/instx:1)
  // counts as inst.
  EXPECT_FALSE(s.Has("inst")) << "a switch needs its leading - or /";
  EXPECT_FALSE(core::TSwitches({"/install"}).Has("inst"));
  EXPECT_FALSE(core::TSwitches({"/instx:1"}).Has("inst"));
}

TEST(Switches, LogonTaskParameters) {
  // The task runs the program with /runonce at every logon as SYSTEM. The path is wrapped in
  // escaped quotes inside the quoted /TR value, and /F replaces an existing task of the same name.
  EXPECT_EQ(core::LogonTaskCreateParameters("C:\\Velmorin\\Velmorin.exe"),
            "/Create /TN Velmorin /TR \"\\\"C:\\Velmorin\\Velmorin.exe\\\" /runonce\" /RU \"NT AUTHORITY\\SYSTEM\" "
            "/SC ONLOGON /F");
  EXPECT_EQ(core::LogonTaskDeleteParameters(), "/Delete /TN Velmorin /F");
}

// Each Run builds a fresh TAppConfig from the program path and arguments, but the recording front
// end lives for the whole test, so its counts add up across runs.
class ProgramEntry : public test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // Several ways copy or hash the running program, so its file is put in place first.
    Write("C:\\EntryProg\\Velmorin.exe", "program bytes");
  }
  int Run(std::vector<std::string> args, const std::string& program = "C:\\EntryProg\\Velmorin.exe") {
    TAppConfig config(program, std::move(args));
    return core::RunProgram(config, fe_);
  }
  RecordingFrontEnd fe_;
};

TEST_F(ProgramEntry, InteractiveStartWritesTheUninstallEntryAndRunsTheMainWindow) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(fe_.mainWindows, 1);
  EXPECT_TRUE(fe_.messages.empty());
  // The uninstall entry is read with RegRead32, the program's own registry view.
  auto read = [](const char* name) {
    return core::RegRead32(platform::RegRoot::LocalMachine,
                         "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmorin", name, core::TVariant(""),
                         core::TValueKind::String)
        .AsString();
  };
  EXPECT_EQ(read("DisplayIcon"), "C:\\EntryProg\\Velmorin.exe");
  EXPECT_EQ(read("InstallLocation"), "C:\\EntryProg\\");
  EXPECT_EQ(read("UninstallString"), "\"C:\\EntryProg\\Velmorin.exe\" /uninst");
  EXPECT_EQ(read("DisplayVersion"), core::ProgramVersion());
  // The mutex is released: the next start is a first start again.
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(fe_.mainWindows, 2);
}

TEST_F(ProgramEntry, UninstallOnlyAsTheSingleArgument) {
  // /uninst counts only as the sole argument; with another argument beside it the routine falls
  // through to a normal start and its main window.
  Run({"/uninst"});
  EXPECT_EQ(fe_.uninstalls, 1);
  EXPECT_EQ(fe_.mainWindows, 0);
  Run({"/uninst", "/silent"});
  EXPECT_EQ(fe_.uninstalls, 1);
  EXPECT_EQ(fe_.mainWindows, 1);
}

TEST_F(ProgramEntry, RunOnceRunsTheReportWithItsWait) {
  // Neither run opens the main window, and the waits arrive in call order.
  Run({"/runonce", "3000"});
  Run({"/runonce"});
  EXPECT_EQ(fe_.reportWaits, (std::vector<uint32_t>{3000, 10000}));
  EXPECT_EQ(fe_.mainWindows, 0);
}

TEST_F(ProgramEntry, SecondCopyActivatesTheFirstWindowOnly) {
  auto& processes = platform::Current().processes;
  // Holding the single-instance mutex and registering a minimised main window makes this run a
  // second copy: it must restore and focus that window and return 0 without a message or a window
  // of its own.
  auto held = processes.CreateMutex(core::kSingleInstanceMutex, false);
  ASSERT_TRUE(held);
  auto window = processes.RegisterWindow(core::kMainWindowClass, "Velmorin", true, true);
  ASSERT_NE(window, 0u);
  processes.ShowWindow(window, platform::kSwMinimize);
  ASSERT_TRUE(processes.IsIconic(window));
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(fe_.mainWindows, 0);
  EXPECT_TRUE(fe_.messages.empty());
  EXPECT_FALSE(processes.IsIconic(window));
  EXPECT_EQ(processes.GetForegroundWindow(), window);

  // The installer window, when there is one, is preferred.
  auto installer = processes.RegisterWindow(core::kInstallFormClass, "Velmorin安装程序", true, true);
  EXPECT_EQ(Run({}), 0);
  // With both windows present, the one with the install form's class is the one brought to the
  // front.
  EXPECT_EQ(processes.GetForegroundWindow(), installer);
}

TEST_F(ProgramEntry, InstallModeWritesTheStartMenuShortcut) {
  // In install mode the routine writes the Start menu link to the running program and opens no
  // main window.
  EXPECT_EQ(Run({"/inst", "/nostatus"}), 0);
  EXPECT_EQ(core::GetShortcutTarget(ProgramsLink()), "C:\\EntryProg\\Velmorin.exe");
  EXPECT_EQ(fe_.mainWindows, 0);
}

// In these tests, a Data\Config beside the program is what makes the routine show the installer
// instead of the main window.
TEST_F(ProgramEntry, InstalledModeCopiesTheProgramIntoTheChosenFolder) {
  Write("C:\\EntryProg\\Data\\Config", "[Config]\r\nGeneral=1\r\n");
  Write("C:\\EntryProg\\velmorin.settings", "[Build]\r\nWebSite=http://example.test/\r\n");
  // The chosen folder has spaces around it and no trailing backslash, so the copy only lands in
  // EntryTools if the routine trims the answer.
  fe_.chosenFolder = "  " + DataDrive() + "EntryTools  ";
  Track(DataDrive() + "EntryTools");
  // The /dir value becomes the proposed folder and is shown with a trailing backslash added.
  EXPECT_EQ(Run({"/dir", DataDrive() + "EntryProposed"}), 0);
  // The proposed folder did not exist: it was tried and removed again.
  EXPECT_EQ(fe_.installFormShown, DataDrive() + "EntryProposed\\");
  EXPECT_FALSE(Exists(DataDrive() + "EntryProposed"));
  // The folder from the installer window, trimmed, takes the copy. Starting
  // it fails (these bytes are no program), so this process goes on.
  EXPECT_TRUE(Exists(DataDrive() + "EntryTools\\Velmorin.exe"));
  EXPECT_EQ(core::GetShortcutTarget(ProgramsLink()), DataDrive() + "EntryTools\\Velmorin.exe");
  EXPECT_EQ(Read(DataDrive() + "EntryTools\\velmorin.settings"), Read("C:\\EntryProg\\velmorin.settings"))
      << "the build settings travel with the program";
  EXPECT_EQ(fe_.mainWindows, 0);
}

TEST_F(ProgramEntry, SilentInstalledModeInstallsAndLinksWithoutStarting) {
  Write("C:\\EntryProg\\Data\\Config", "[Config]\r\nGeneral=1\r\n");
  // The _v42 in the running file's name ends up as Channel 42 in the installed copy's config.
  Write("C:\\EntryProg\\Velmorin_v42.exe", "program bytes");
  // /silent skips the install form, installs into the default folder on the data drive, and also
  // creates a desktop link.
  EXPECT_EQ(Run({"/silent"}, "C:\\EntryProg\\Velmorin_v42.exe"), 0);
  EXPECT_TRUE(fe_.installFormShown.empty());
  EXPECT_EQ(fe_.mainWindows, 0);
  EXPECT_TRUE(Exists(DataDrive() + "Velmorin\\Velmorin.exe"));
  EXPECT_EQ(core::IniRead(DataDrive() + "Velmorin\\Data\\Config", "Config", "Channel", core::TVariant(""),
                          core::TValueKind::String)
                .AsString(),
            "42");
  EXPECT_EQ(core::GetShortcutTarget(ProgramsLink()), DataDrive() + "Velmorin\\Velmorin.exe");
  EXPECT_EQ(core::GetShortcutTarget(DesktopLink()),
            DataDrive() + "Velmorin\\Velmorin.exe");
}

TEST_F(ProgramEntry, InstallerClosedWithoutConfirmationEnds) {
  Write("C:\\EntryProg\\Data\\Config", "[Config]\r\nGeneral=1\r\n");
  fe_.acceptInstall = false;
  EXPECT_EQ(Run({}), 0);
  // Without /dir, the proposal is the default folder on the data drive; declining ends with 0,
  // nothing copied and no main window.
  EXPECT_EQ(fe_.installFormShown, DataDrive() + "Velmorin\\");
  EXPECT_FALSE(Exists(DataDrive() + "Velmorin\\Velmorin.exe"));
  EXPECT_EQ(fe_.mainWindows, 0);
}

TEST_F(ProgramEntry, InstalledCopyRemovesThePreviousOneFromItsFolder) {
  Write(DataDrive() + "Velmorin\\Velmorin.exe", "program bytes");
  Write(DataDrive() + "Velmorin\\Velmorin_v7.exe", "program bytes");
  // The single argument names a previous copy, which is deleted because it sits in the running
  // program's own folder; the run then goes on to the main window.
  EXPECT_EQ(Run({DataDrive() + "Velmorin\\Velmorin_v7.exe"}, DataDrive() + "Velmorin\\Velmorin.exe"), 0);
  EXPECT_FALSE(Exists(DataDrive() + "Velmorin\\Velmorin_v7.exe"));
  EXPECT_EQ(fe_.mainWindows, 1);
  // A fresh config on the same path sees the digest recorded by the run, so VerifyFile succeeds.
  TAppConfig after(DataDrive() + "Velmorin\\Velmorin.exe", {});
  EXPECT_TRUE(after.VerifyFile(DataDrive() + "Velmorin\\Velmorin.exe")) << "its digest was recorded";

  // A previous copy elsewhere stays.
  Write("C:\\EntryProg\\Velmorin.exe", "program bytes");
  Run({"C:\\EntryProg\\Velmorin.exe"}, DataDrive() + "Velmorin\\Velmorin.exe");
  EXPECT_TRUE(Exists("C:\\EntryProg\\Velmorin.exe"));
}

TEST_F(ProgramEntry, InsideWindowsPEtheShortcutGoesIntoTheOfflineSystem) {
  auto& registry = platform::Current().registry;
  const std::string miniNT = "SYSTEM\\CurrentControlSet\\Control\\MiniNT";
  // Creating the MiniNT key is what makes IsWinPE true here; the Undo guard deletes it when the
  // test ends, even after a failed assertion.
  ASSERT_TRUE(registry.CreateKey(platform::RegRoot::LocalMachine, miniNT));
  struct Undo {
    platform::IRegistry& r;
    std::string key;
    ~Undo() { r.DeleteKey(platform::RegRoot::LocalMachine, key); }
  } undo{registry, miniNT};
  ASSERT_TRUE(core::IsWinPE());

  // An offline Windows on D: whose registry says its programs folder is on C:.
  const std::string offline = DataDrive() + "EntryOffline";
  Track(offline);
  fs::create_directories(Host(offline + "\\system32\\config"));
  // The offline system needs a SOFTWARE hive in its system32\config, so the running machine's hive
  // is copied there.
  fs::copy_file(Host("C:\\Windows\\System32\\config\\SOFTWARE"), Host(offline + "\\system32\\config\\SOFTWARE"));
  // The programs folder that the hive places on C: is expected on the offline system's own drive,
  // so only the data drive's letter and colon are kept to build the path.
  const std::string programs = DataDrive().substr(0, 2) + "\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
  Track(DataDrive() + "ProgramData");
  fs::create_directories(Host(programs));

  TAppConfig config("C:\\EntryProg\\Velmorin.exe", {});
  // The link is created under the offline system's programs folder and points at the running
  // program.
  EXPECT_TRUE(core::CreateProgramsShortcutFor(config, offline));
  EXPECT_EQ(core::GetShortcutTarget(programs + "\\Velmorin超级U盘装机工具.lnk"), "C:\\EntryProg\\Velmorin.exe");
  EXPECT_FALSE(fs::exists(Host(ProgramsLink()))) << "the running system's folder is not touched";
  // The offline hive is unloaded again.
  auto keys = registry.EnumSubKeys(platform::RegRoot::LocalMachine, "");
  ASSERT_TRUE(keys);
  for (const auto& k : *keys) EXPECT_EQ(platform::winpath::Extension(k), "") << k;

  // A folder with no system32\config\SOFTWARE hive makes the call fail.
  EXPECT_FALSE(core::CreateProgramsShortcutFor(config, DataDrive() + "NoSuchWindows"));
}
