// TCustomDiyClass with TSevenZipClass on a program folder: the seven
// per-user copies, when they count as current, the editor, the items of the
// personalisation package and the user's choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "archive_fixture.h"
#include "core/sys_files.h"
#include "tools/custom_diy_class.h"

namespace vlm::test {
namespace {

using tools::TCustomDiyClass;

// Fixture pairing a TCustomDiyClass with the ArchiveTest config and archive object, plus helpers
// that read and write files in the per-user folder.
class DiyTest : public ArchiveTest {
 protected:
  // The base SetUp runs first because diy_ is built from *config_ and *zip_, which the base
  // creates.
  void SetUp() override {
    ArchiveTest::SetUp();
    diy_ = std::make_unique<TCustomDiyClass>(*config_, *zip_);
  }
  // diy_ is released before the base tears down, so it never outlives the config and archive
  // objects it was built on.
  void TearDown() override {
    diy_.reset();
    ArchiveTest::TearDown();
  }
  // Diy.exe: a real program of the machine (the test helper, which ends at once).
  void InstallDiy() {
    // Overwriting lets a test install the editor more than once; the helper exits at once, so
    // RunDiy can start it and return.
    fs::copy_file(VLM_TEST_HELPER_PATH, Host(diy_->DiyProgram), fs::copy_options::overwrite_existing);
    // Recording the digest is what lets the editor pass verification; without it every call fails
    // with "File verify error", as MissingOrUnlistedEditorStopsEverything shows.
    config_->RecordFileDigest(diy_->DiyProgram);
  }
  // The name may include a subfolder such as "Custom\\MYSET"; Host maps the machine path to the
  // test's own file system.
  std::string User(const std::string& name) { return ReadHostFile(Host(config_->AppDataDir + name)); }
  void WriteUser(const std::string& name, const std::string& text) { WriteHostFile(Host(config_->AppDataDir + name), text); }

  std::unique_ptr<TCustomDiyClass> diy_;
};

TEST_F(DiyTest, RestoresTheSevenDefaults) {
  PackUD();
  InstallDiy();
  EXPECT_FALSE(zip_->PersonalisationCurrent());
  ASSERT_TRUE(diy_->EnsurePersonalisationFiles()) << diy_->LastError;
  EXPECT_EQ(User("MYSET"), "[Velmorin]\r\nMenu=1\r\nTools=0\r\n");
  EXPECT_TRUE(tools::IsSevenZipArchive(config_->AppDataDir + "Res.7z"));
  EXPECT_EQ(User("Desk.tmp"), "desk picture");
  EXPECT_EQ(User("Back.tmp"), "back picture");
  EXPECT_EQ(User("gfba"), "title menu\n");
  EXPECT_EQ(User("MENU.LST"), "title menu\n");
  EXPECT_EQ(User("MSG"), "message text");
  EXPECT_TRUE(fs::is_directory(Host(config_->CustomDir)));
  EXPECT_TRUE(zip_->PersonalisationCurrent()) << zip_->LastError;
  // The temporary extraction folder is removed once the copies are in place.
  EXPECT_EQ(FilesBelow(Host(config_->TempDir)), std::vector<std::string>{}) << "the work folder is gone";
}

// Only the checked copies matter: edits to MYSET or MENU.LST keep them current, while a removed
// file, a newer Desk.tmp, a resized gfba or an older Res.7z does not.
TEST_F(DiyTest, WhenTheCopiesCountAsCurrent) {
  PackUD();
  InstallDiy();
  struct Case {
    std::string what;
    std::function<void()> change;
    bool current;
  };
  // Sets a per-user file's modification time relative to kUDTime, the time stored for the packed
  // entries.
  auto touch = [&](const std::string& name, int64_t t) { SetUnixTime(Host(config_->AppDataDir + name), t); };
  // Desk.tmp at +1 s still matches because DOS times have two-second steps. At +2 s the time
  // differs, so the copies are stale.
  std::vector<Case> cases = {
      {"untouched", [] {}, true},
      {"MYSET edited", [&] { WriteUser("MYSET", "[Velmorin]\r\nMenu=0\r\n"); }, true},
      {"MENU.LST edited", [&] { WriteUser("MENU.LST", "my own menu"); }, true},
      {"MYSET removed", [&] { fs::remove(Host(config_->AppDataDir + "MYSET")); }, false},
      {"MENU.LST removed", [&] { fs::remove(Host(config_->AppDataDir + "MENU.LST")); }, false},
      {"Desk.tmp one second later (same DOS time)", [&] { touch("Desk.tmp", kUDTime + 1); }, true},
      {"Desk.tmp two seconds later", [&] { touch("Desk.tmp", kUDTime + 2); }, false},
      {"gfba resized", [&] {
         WriteUser("gfba", "title menu\nmore\n");
         touch("gfba", kUDTime + 4);
       }, false},
      {"MSG removed", [&] { fs::remove(Host(config_->AppDataDir + "MSG")); }, false},
      {"Res.7z older", [&] { touch("Res.7z", kUDTime - 60); }, false},
  };
  // SCOPED_TRACE labels each failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing and restoring before each change keeps one case's damage from leaking into the
    // next.
    ASSERT_TRUE(diy_->ClearPersonalisation());
    ASSERT_TRUE(diy_->EnsurePersonalisationFiles()) << diy_->LastError;
    c.change();
    EXPECT_EQ(zip_->PersonalisationCurrent(), c.current);
  }
}

// While UD.7z is unchanged, a second EnsurePersonalisationFiles keeps the user's edits and
// Custom\MYSET. A repacked UD.7z makes the copies stale, and the next call restores every default.
TEST_F(DiyTest, UserEditsLastUntilUDChanges) {
  PackUD();
  InstallDiy();
  ASSERT_TRUE(diy_->EnsurePersonalisationFiles()) << diy_->LastError;
  WriteUser("MYSET", "[Velmorin]\r\nMenu=0\r\n");
  WriteUser("MENU.LST", "my own menu");
  WriteUser("Custom\\MYSET", "[Velmorin]\r\nTools=1\r\n");
  ASSERT_TRUE(diy_->EnsurePersonalisationFiles()) << diy_->LastError;
  EXPECT_EQ(User("MYSET"), "[Velmorin]\r\nMenu=0\r\n");
  EXPECT_EQ(User("MENU.LST"), "my own menu");
  EXPECT_TRUE(fs::exists(Host(config_->CustomDir + "MYSET")));

  // A new UD.7z (another desktop picture) wipes the folder, Custom\ included.
  PackUD("a new and larger desktop picture");
  // The new desktop picture changes the archive, so the stored copies no longer count as current.
  EXPECT_FALSE(zip_->PersonalisationCurrent());
  ASSERT_TRUE(diy_->EnsurePersonalisationFiles()) << diy_->LastError;
  EXPECT_EQ(User("MYSET"), "[Velmorin]\r\nMenu=1\r\nTools=0\r\n");
  EXPECT_EQ(User("MENU.LST"), "title menu\n");
  EXPECT_EQ(User("Desk.tmp"), "a new and larger desktop picture");
  // Custom\MYSET is gone but the Custom folder is recreated empty.
  EXPECT_FALSE(fs::exists(Host(config_->CustomDir + "MYSET")));
  EXPECT_TRUE(fs::is_directory(Host(config_->CustomDir)));
}

// Without Diy.exe, all three entry points fail before touching anything. keep.txt survives, so the
// check runs before the folder is cleared.
TEST_F(DiyTest, MissingOrUnlistedEditorStopsEverything) {
  PackUD();
  WriteUser("keep.txt", "kept");
  EXPECT_FALSE(diy_->EnsurePersonalisationFiles());
  EXPECT_EQ(diy_->LastError, "File verify error");
  EXPECT_FALSE(diy_->RunDiy());
  EXPECT_EQ(diy_->LastError, "File verify error");
  EXPECT_FALSE(diy_->OpenResources());
  EXPECT_EQ(User("keep.txt"), "kept") << "nothing was cleared";
  // Present but not in the digest list.
  fs::copy_file(VLM_TEST_HELPER_PATH, Host(diy_->DiyProgram));
  // A copy that exists but has no recorded digest fails just like a missing one.
  EXPECT_FALSE(diy_->RunDiy());
  EXPECT_EQ(diy_->LastError, "File verify error");
}

// RunDiy restores the per-user copies (MSG is present afterwards) before starting the editor.
TEST_F(DiyTest, RunDiyStartsTheEditor) {
  PackUD();
  InstallDiy();
  ASSERT_TRUE(diy_->RunDiy()) << diy_->LastError;
  EXPECT_EQ(User("MSG"), "message text");
  // A listed file that is no program: a clean failure naming it.
  WriteHostFile(Host(diy_->DiyProgram), "not a program");
  // The digest now matches the text file, so verification passes and the failure comes from
  // starting it. The error names Diy.exe.
  config_->RecordFileDigest(diy_->DiyProgram);
  EXPECT_FALSE(diy_->RunDiy());
  EXPECT_NE(diy_->LastError.find("Diy.exe"), std::string::npos) << diy_->LastError;
}

// Without Back.jpg, the pairs are copied in kPersonalisationPairs order until the missing one.
// Only the three copied before it exist afterwards, and the work folder is still removed.
TEST_F(DiyTest, UDWithoutAPersonalisationEntry) {
  // The entry is skipped by the extraction; copying stops at its pair.
  auto files = UDFiles();
  files.erase(std::remove_if(files.begin(), files.end(), [](const ArchiveFile& f) { return f.path == "Back.jpg"; }),
              files.end());
  Pack(config_->FileDir + "UD.7z", files);
  InstallDiy();
  EXPECT_FALSE(diy_->EnsurePersonalisationFiles());
  EXPECT_NE(diy_->LastError.find("Back.jpg"), std::string::npos) << diy_->LastError;
  for (const auto& pair : tools::kPersonalisationPairs) {
    // These three are the pairs whose copies are made before the Back.jpg pair fails.
    bool before = pair.UserName == "MYSET" || pair.UserName == "Res.7z" || pair.UserName == "Desk.tmp";
    EXPECT_EQ(fs::exists(Host(config_->AppDataDir + std::string(pair.UserName))), before) << pair.UserName;
  }
  EXPECT_EQ(FilesBelow(Host(config_->TempDir)), std::vector<std::string>{}) << "the work folder is gone";
}

// The digest is recorded, so UD.7z passes verification, but unpacking it fails.
TEST_F(DiyTest, UDThatCannotBeUnpacked) {
  WriteHostFile(Host(config_->FileDir + "UD.7z"), "listed, but no archive");
  config_->RecordFileDigest(config_->FileDir + "UD.7z");
  InstallDiy();
  WriteUser("old.txt", "old");
  EXPECT_FALSE(diy_->EnsurePersonalisationFiles());
  // This exact message is what the class reports when the archive cannot be unpacked.
  EXPECT_EQ(diy_->LastError, "个性化设置所需文件缺失。");
  // old.txt is gone, so the per-user folder was cleared before the failed unpack.
  EXPECT_FALSE(fs::exists(Host(config_->AppDataDir + "old.txt")));
  EXPECT_EQ(FilesBelow(Host(config_->TempDir)), std::vector<std::string>{});
}

// ItemCount is 0 until OpenResources unpacks Res.7z into ResourceFolder. The items then answer by
// index and by name, and CloseResources deletes the folder and forgets them.
TEST_F(DiyTest, ItemsOfThePersonalisationPackage) {
  PackUD();
  InstallDiy();
  EXPECT_EQ(diy_->ItemCount(), 0) << "nothing open";
  ASSERT_TRUE(diy_->OpenResources()) << diy_->LastError;
  ASSERT_FALSE(diy_->ResourceFolder.empty());
  EXPECT_EQ(diy_->ResourceFolder.back(), '\\');
  EXPECT_EQ(diy_->ItemCount(), 4);
  struct Case {
    uint8_t index;
    std::string name;
    std::vector<std::string> imgs;
  };
  // Indexes 4 and 255 lie past the four items and give an empty name; 255 is the largest uint8_t.
  for (const auto& c : std::vector<Case>{{0, "Menu", {"m1.jpg", "m2.jpg"}},
                                         {1, "Tools", {"t1.jpg"}},
                                         {2, "Plain", {}},
                                         {3, "Text", {}},
                                         {4, "", {}},
                                         {255, "", {}}}) {
    EXPECT_EQ(diy_->GetName(c.index), c.name) << int(c.index);
    // GetImgs is asked only for real names; empty names stand for out-of-range indexes.
    if (!c.name.empty()) {
      EXPECT_EQ(diy_->GetImgs(c.name), c.imgs) << c.name;
    }
  }
  // The lower-case "menu" finds Menu's pictures.
  EXPECT_EQ(diy_->GetImgs("menu"), (std::vector<std::string>{"m1.jpg", "m2.jpg"})) << "names ignore case";
  fs::path folder = Host(diy_->ResourceFolder);
  EXPECT_TRUE(fs::exists(folder / "preview" / "Menu.png"));
  diy_->CloseResources();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(diy_->ItemCount(), 0);
  EXPECT_EQ(diy_->GetName(0), "");
}

TEST_F(DiyTest, WrongResourcePassword) {
  PackUD();
  InstallDiy();
  // ArchivePassword keeps the fixture's value, so only the resource password is wrong.
  WriteHostFile(Host("C:\\Prog\\velmorin.settings"),
                "[Build]\r\nArchivePassword=" + kArchivePassword + "\r\nResPassword=FFFFFFFFFFFF\r\n");
  EXPECT_FALSE(diy_->OpenResources());
  EXPECT_NE(diy_->LastError.find("Wrong password"), std::string::npos) << diy_->LastError;
}

// With no Custom\MYSET, the per-user MYSET decides. Custom\MYSET, when present, replaces it
// entirely, and only keys of [Velmorin] count.
TEST_F(DiyTest, SelectionFromTheChoicesFiles) {
  EXPECT_FALSE(diy_->GetSelected("Menu")) << "no choices file at all";
  struct Case {
    std::string userSet;    // per-user MYSET ("" = none)
    std::string customSet;  // Custom\MYSET ("" = none)
    std::string item;
    bool selected;
  };
  // "Maybe=false" shows that "false" reads as not chosen; Unlisted shows that a missing key means
  // chosen.
  const std::string user = "[Velmorin]\r\nMenu=1\r\nTools=0\r\nMaybe=false\r\n";
  // Tools=0 sits under [Other], so for Tools this file has no answer and Tools counts as chosen.
  const std::string custom = "[Velmorin]\r\nMenu=0\r\n[Other]\r\nTools=0\r\n";
  for (const auto& c : std::vector<Case>{{user, "", "Menu", true},
                                         {user, "", "tools", false},
                                         {user, "", "Maybe", false},
                                         {user, "", "Unlisted", true},
                                         {user, custom, "Menu", false},
                                         {user, custom, "Tools", true},
                                         {"", custom, "Menu", false},
                                         {"", custom, "Unlisted", true}}) {
    SCOPED_TRACE(c.item + " user=" + c.userSet + " custom=" + c.customSet);
    std::error_code ec;
    // The error_code overload keeps the first round, where the folder may not exist, from
    // throwing.
    fs::remove_all(Host(config_->AppDataDir), ec);
    if (!c.userSet.empty()) WriteUser("MYSET", c.userSet);
    if (!c.customSet.empty()) WriteUser("Custom\\MYSET", c.customSet);
    EXPECT_EQ(diy_->GetSelected(c.item), c.selected);
  }
}

// ExtractSelectedImages unpacks only the pictures of chosen items into TempDir's IVLM\IVLM\IMGS.
// With no Custom\MYSET, only Menu's two pictures come out.
TEST_F(DiyTest, SelectedImagesOnly) {
  PackUD();
  InstallDiy();
  ASSERT_TRUE(zip_->ExtractSelectedImages()) << zip_->LastError;
  EXPECT_EQ(FilesBelow(Host(config_->TempDir)), (std::vector<std::string>{"IVLM/IVLM/IMGS/m1.jpg", "IVLM/IVLM/IMGS/m2.jpg"}));
  // Removing the output keeps the next FilesBelow check limited to one run.
  fs::remove_all(Host(config_->TempDir + "IVLM"));

  // Nothing chosen that has pictures: success without unpacking anything.
  WriteUser("Custom\\MYSET", "[Velmorin]\r\nMenu=0\r\nTools=false\r\n");
  ASSERT_TRUE(zip_->ExtractSelectedImages()) << zip_->LastError;
  EXPECT_EQ(FilesBelow(Host(config_->TempDir)), std::vector<std::string>{});

  // Menu is off and Tools is unlisted, so it counts as chosen and only t1.jpg comes out.
  WriteUser("Custom\\MYSET", "[Velmorin]\r\nMenu=0\r\n");
  ASSERT_TRUE(zip_->ExtractSelectedImages()) << zip_->LastError;
  EXPECT_EQ(FilesBelow(Host(config_->TempDir)), (std::vector<std::string>{"IVLM/IVLM/IMGS/t1.jpg"}));
}

}  // namespace
}  // namespace vlm::test
