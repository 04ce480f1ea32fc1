// A program folder on a throw-away machine for the archive tests: the
// program, its build settings with the two archive passwords, the built
// 7za.dll in Data\Bin (in the digest list), and helpers that pack component
// archives into Data\File.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "platform/platform.h"
#include "support/archive_support.h"
#include "support/test_machine.h"
#include "tools/seven_zip_class.h"

namespace vlm::test {

inline const std::string kArchivePassword = "k7#Q(x)!mZ{2}~@a";
inline const std::string kResPassword = "0A1B2C3D4E5F";
inline constexpr int64_t kUDTime = 1700000000;  // an even second

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteHostFile(Host("C:\\Prog\\Velmorin.exe"), "program bytes");
    WriteHostFile(Host("C:\\Prog\\velmorin.settings"), "[Build]\r\nArchivePassword=" + kArchivePassword +
                                                           "\r\nResPassword=" + kResPassword + "\r\n");
    fs::path dll = fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / "7za.dll";
    ASSERT_TRUE(fs::exists(dll)) << dll;
    fs::create_directories(Host("C:\\Prog\\Data\\Bin"));
    fs::create_directories(Host("C:\\Prog\\Data\\File"));
    fs::copy_file(dll, Host("C:\\Prog\\Data\\Bin\\7za.dll"));
    config_ = std::make_unique<core::TAppConfig>("C:\\Prog\\Velmorin.exe", std::vector<std::string>{});
    config_->RecordFileDigest(config_->BinDir + "7za.dll");
    zip_ = std::make_unique<tools::TSevenZipClass>(*config_);
  }
  void TearDown() override {
    zip_.reset();
    config_.reset();
  }

  fs::path Host(const std::string& windowsPath) {
    auto p = machine_.Get().MapPath(windowsPath);
    EXPECT_TRUE(p) << windowsPath;
    return p ? *p : fs::path();
  }

  // Packs an archive at a Windows path; with `record` it joins the digest list.
  void Pack(const std::string& windowsPath, const std::vector<ArchiveFile>& files,
            const std::string& password = kArchivePassword, bool record = true, bool encryptHeaders = true) {
    fs::path host = Host(windowsPath);
    fs::create_directories(host.parent_path());
    auto r = PackArchive(host, files, password, encryptHeaders);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    if (record) config_->RecordFileDigest(windowsPath);
  }

  // The contents of the personalisation package and of UD.7z around it.
  static std::vector<ArchiveFile> ResFiles() {
    return {{"Config.ini",
             "[Menu]\r\nimg=m1.jpg, m2.jpg ,, \r\n[Tools]\r\nimg=t1.jpg\r\n[Plain]\r\nimg=\r\n[Text]\r\nsize=3\r\n"},
            {"preview/Menu.png", "png"}};
  }
  std::vector<ArchiveFile> UDFiles(const std::string& desk = "desk picture") {
    fs::path res = machine_.Dir() / "res.7z";
    auto r = PackArchive(res, ResFiles(), kResPassword);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    SetUnixTime(res, kUDTime);
    return {{"MYSET", "[Velmorin]\r\nMenu=1\r\nTools=0\r\n", kUDTime},
            {"Res.7z", ReadHostFile(res), kUDTime},
            {"IVLM/IVLM/Desk.jpg", desk, kUDTime},
            {"Back.jpg", "back picture", kUDTime + 2},
            {"IVLM/IVLM/GRUB/MENU.LST", "title menu\n", kUDTime + 4},
            {"IVLM/IVLM/GRUB/MESSAGE", "message text", kUDTime + 6},
            {"IVLM/IVLM/IMGS/m1.jpg", "m1", kUDTime},
            {"IVLM/IVLM/IMGS/m2.jpg", "m2", kUDTime},
            {"IVLM/IVLM/IMGS/t1.jpg", "t1", kUDTime},
            {"IVLM/IVLM/IMGS/SUPPORT.IMG", "support", kUDTime},
            {"Fbinst.menu", "menu", kUDTime}};
  }
  void PackUD(const std::string& desk = "desk picture") { Pack(config_->FileDir + "UD.7z", UDFiles(desk)); }

  TestMachine machine_;
  std::unique_ptr<core::TAppConfig> config_;
  std::unique_ptr<tools::TSevenZipClass> zip_;
};

}  // namespace vlm::test
