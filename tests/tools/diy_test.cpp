// The personalisation editor Diy.exe: its model (the package's items, the
// choices as the program reads them, the choices written back into
// Custom\MYSET) and the real dialog started by TCustomDiyClass::RunDiy
// without a screen.
#include <gtest/gtest.h>

#include <cstdlib>

#include "archive_fixture.h"
#include "diy/diy_model.h"
#include "platform/system.h"
#include "tools/custom_diy_class.h"

namespace vlm::test {
namespace {

using diy::TDiyItem;
using tools::TCustomDiyClass;

class DiyEditorTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    diy_ = std::make_unique<TCustomDiyClass>(*config_, *zip_);
  }
  void TearDown() override {
    diy_.reset();
    ArchiveTest::TearDown();
  }
  void InstallDiy(const fs::path& program) {
    fs::copy_file(program, Host(diy_->DiyProgram), fs::copy_options::overwrite_existing);
    config_->RecordFileDigest(diy_->DiyProgram);
  }
  static fs::path BuiltDiy() { return fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / "Diy.exe"; }
  // UD.7z whose Res.7z holds `config` (UTF-8, stored in the machine's ANSI
  // code page as the program reads it) and whose MYSET is `myset`.
  void PackPackage(const std::string& config, const std::string& myset) {
    const std::string ansi = platform::Current().system.Utf8ToAnsi(config);
    fs::path res = machine_.Dir() / "diy-res.7z";
    auto r = PackArchive(res, {{"Config.ini", ansi}}, kResPassword);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto files = UDFiles();
    for (auto& f : files) {
      if (f.path == "Res.7z") f.content = ReadHostFile(res);
      if (f.path == "MYSET") f.content = platform::Current().system.Utf8ToAnsi(myset);
    }
    Pack(config_->FileDir + "UD.7z", files);
  }
  std::vector<TDiyItem> Open() {
    EXPECT_TRUE(diy_->OpenResources()) << diy_->LastError;
    auto items = diy::ReadItems(*diy_);
    diy_->CloseResources();
    return items;
  }
  std::string Custom() { return ReadHostFile(Host(config_->CustomDir + "MYSET")); }

  std::unique_ptr<TCustomDiyClass> diy_;
};

const std::string kConfig =
    "[启动菜单]\r\nimg=m1.jpg, m2.jpg\r\n[维护工具]\r\nimg=t1.jpg\r\n[背景图片]\r\nimg=\r\n[Text]\r\nsize=3\r\n";

TEST_F(DiyEditorTest, ItemsAndChoicesAsTheProgramReadsThem) {
  PackPackage(kConfig, "[Velmorin]\r\n启动菜单=1\r\n维护工具=0\r\n");
  InstallDiy(VLM_TEST_HELPER_PATH);
  auto items = Open();
  ASSERT_EQ(items.size(), 4u);
  const struct {
    const char* name;
    std::vector<std::string> images;
    bool chosen;
  } expected[] = {{"启动菜单", {"m1.jpg", "m2.jpg"}, true},
                  {"维护工具", {"t1.jpg"}, false},
                  {"背景图片", {}, true},  // not in MYSET: chosen
                  {"Text", {}, true}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].Name, expected[i].name) << i;
    EXPECT_EQ(items[i].Images, expected[i].images) << i;
    EXPECT_EQ(items[i].Chosen, expected[i].chosen) << i;
  }
  // The user's own choices file wins over the defaults.
  WriteHostFile(Host(config_->CustomDir + "MYSET"), platform::Current().system.Utf8ToAnsi(
                                                        "[Velmorin]\r\n维护工具=1\r\nText=0\r\n"));
  items = Open();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].Chosen, true);  // default, the per-user MYSET no longer counts
  EXPECT_EQ(items[1].Chosen, true);
  EXPECT_EQ(items[3].Chosen, false);
}

TEST_F(DiyEditorTest, WrittenChoicesReadBackThroughTheProgram) {
  PackPackage(kConfig, "[Velmorin]\r\n启动菜单=1\r\n");
  InstallDiy(VLM_TEST_HELPER_PATH);
  auto items = Open();
  // Another section of the user's file stays as it is.
  WriteHostFile(Host(config_->CustomDir + "MYSET"), "[Other]\r\nkeep=yes\r\n[Velmorin]\r\nText=1\r\n");
  ASSERT_EQ(items.size(), 4u);
  const bool choices[] = {false, true, false, false};
  for (size_t i = 0; i < items.size(); ++i) items[i].Chosen = choices[i];
  std::string error;
  ASSERT_TRUE(diy::WriteChoices(*config_, items, error)) << error;

  ASSERT_TRUE(diy_->OpenResources()) << diy_->LastError;
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(diy_->GetSelected(items[i].Name), choices[i]) << items[i].Name;
  const std::string text = Custom();
  EXPECT_EQ(text.substr(0, 20), "[Other]\r\nkeep=yes\r\n[");
  EXPECT_EQ(std::count(text.begin(), text.end(), '='), 5) << text;  // keep + four items, no duplicate Text
}

TEST_F(DiyEditorTest, NamesThatCannotBeKeysWriteNothing) {
  for (const char* bad : {"", "a=b", ";note", "[x"}) {
    std::vector<TDiyItem> items = {{"Menu", {}, false}, {bad, {}, true}};
    std::string error;
    EXPECT_FALSE(diy::WriteChoices(*config_, items, error)) << bad;
    EXPECT_NE(error, "") << bad;
    EXPECT_FALSE(fs::exists(Host(config_->CustomDir + "MYSET"))) << bad;
  }
}

// The real editor, started by the program, on Qt's offscreen platform: it
// opens the package itself, shows the dialog (saved as a picture) and is
// closed as if cancelled, so the choices file is not written.
TEST_F(DiyEditorTest, RunDiyShowsTheRealEditor) {
  ASSERT_TRUE(fs::exists(BuiltDiy())) << BuiltDiy();
  PackPackage(kConfig, "[Velmorin]\r\n维护工具=0\r\n");
  InstallDiy(BuiltDiy());
  const fs::path shot = machine_.Dir() / "diy.png";
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("VLM_DIY_SCREENSHOT", shot.c_str(), 1);
  const bool ran = diy_->RunDiy();
  unsetenv("VLM_DIY_SCREENSHOT");
  unsetenv("QT_QPA_PLATFORM");
  ASSERT_TRUE(ran) << diy_->LastError;
  const std::string png = ReadHostFile(shot);
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_FALSE(fs::exists(Host(config_->CustomDir + "MYSET")));
}

}  // namespace
}  // namespace vlm::test
