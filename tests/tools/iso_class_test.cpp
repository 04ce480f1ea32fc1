// ISO recognition and mounting: IsIsoImage at its size and descriptor
// limits, and an image built by the oscdimg stand-in mounted through the
// OSFMount stand-in, read through its drive letter and released again.
#include <gtest/gtest.h>

#include "iso_fixture.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "tools/iso_class.h"

namespace vlm::test {
namespace {

using tools::TISOClass;
using tools::TOSFMountClass;

class IsoClassTest : public IsoMachine {
 protected:
  // A 64-bit Windows that mounts with OSFMount (before Windows 8).
  std::string Template() const override { return "win7-bios"; }
  // The driver file's digest is recorded, so Mount checks it. ChangedDriverIsNotUsed rewrites the
  // file after this to make that check fail.
  void SetUp() override {
    IsoMachine::SetUp();
    InstallTool("OSFMount.com");
    WriteFile(config_->BinDir + "OSFMount64.sys", "driver");
    config_->RecordFileDigest(config_->BinDir + "OSFMount64.sys");
  }
  // The descriptor reads "<offset> <id>": the first five characters are the decimal offset, and
  // the text after position 6 is written there into a zero-filled file of the given size.
  std::string Image(const std::string& at, const std::string& descriptor, size_t size) {
    std::string bytes(size, '\0');
    if (!descriptor.empty()) bytes.replace(std::stoul(descriptor.substr(0, 5)), 5, descriptor.substr(6));
    WriteFile(at, bytes);
    return at;
  }
};

TEST_F(IsoClassTest, RecognisesIsoAndUdfDescriptors) {
  tools::TOscdimgClass o(*config_);
  ASSERT_TRUE(o.BuildBiosIso("C:\\Src", "C:\\built.iso", "X")) << o.LastError;
  EXPECT_TRUE(TISOClass::IsIsoImage("C:\\built.iso"));
  const struct {
    std::string descriptor;  // "<offset> <id>"
    size_t size;
    bool iso;
  } cases[] = {
      {"32769 CD001", 36870, true},  {"34817 CD001", 36870, true}, {"36865 BEA01", 36870, true},
      {"32769 BEA01", 40000, true},  {"32769 CD001", 36869, false}, {"32768 CD001", 36870, false},
      {"", 1 << 20, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "C:\\Img\\" + std::to_string(n++) + ".iso";
    EXPECT_EQ(TISOClass::IsIsoImage(Image(path, c.descriptor, c.size)), c.iso) << c.descriptor << " " << c.size;
  }
  // A missing file or a plain text file is not an image.
  EXPECT_FALSE(TISOClass::IsIsoImage("C:\\Img\\missing.iso"));
  EXPECT_FALSE(TISOClass::IsIsoImage("C:\\Src\\readme.txt"));
}

TEST_F(IsoClassTest, OsfMountCommandLines) {
  // The tool and image paths are quoted, so the space in "a b.iso" stays inside one argument.
  EXPECT_EQ(TOSFMountClass::MountCommand("T:\\OSFMount.com", "C:\\a b.iso", "F:"),
            "\"T:\\OSFMount.com\" -a -t file -f \"C:\\a b.iso\" -m F:");
  EXPECT_EQ(TOSFMountClass::UnmountCommand("T:\\OSFMount.com", "F:"), "\"T:\\OSFMount.com\" -D -m F:");
}

TEST_F(IsoClassTest, MountReadUnmount) {
  tools::TOscdimgClass o(*config_);
  ASSERT_TRUE(o.BuildDualIso("C:\\Src", o.EtfsbootPath, "ONE", "C:\\one.iso")) << o.LastError;
  WriteFile("C:\\Src2\\second.txt", "second image");
  ASSERT_TRUE(o.BuildBiosIso("C:\\Src2", "C:\\two.iso", "TWO")) << o.LastError;

  std::string firstDrive;
  {
    TISOClass iso(*config_);
    EXPECT_EQ(iso.MountMethod, 0);
    // A file that is not an image is refused before any mount, so DrivePath stays empty.
    EXPECT_FALSE(iso.Mount("C:\\Src\\readme.txt"));
    EXPECT_TRUE(iso.DrivePath.empty());

    ASSERT_TRUE(iso.Mount("C:\\one.iso")) << iso.OSFMount.LastError;
    firstDrive = iso.DrivePath;
    // DrivePath is a letter and a colon, such as "F:", with no backslash.
    ASSERT_EQ(firstDrive.size(), 2u);
    EXPECT_EQ(iso.ImagePath, "C:\\one.iso");
    // The 64-bit tool runs from copies in the temporary folder.
    EXPECT_EQ(iso.OSFMount.UsedToolPath, config_->TempDir + "OSFMount.com");
    EXPECT_TRUE(Exists(config_->TempDir + "OSFMount.sys"));
    auto& volumes = platform::Current().volumes;
    EXPECT_EQ(volumes.GetDriveType(firstDrive + "\\"), platform::kDriveCdRom);
    EXPECT_EQ(ReadThroughPlatform(firstDrive + "\\readme.txt"), "hello from the image\n");
    // The file holds 5000 bytes, but ReadThroughPlatform returns only the first 4096.
    EXPECT_EQ(ReadThroughPlatform(firstDrive + "\\sources\\boot.wim"), std::string(4096, 'w'));
    // A second image replaces the first.
    ASSERT_TRUE(iso.Mount("C:\\two.iso")) << iso.OSFMount.LastError;
    EXPECT_EQ(ReadThroughPlatform(iso.DrivePath + "\\second.txt"), "second image");
    // The second image may reuse the letter. Only when the letter changes can the old one be
    // checked for having no root.
    if (iso.DrivePath != firstDrive) {
      EXPECT_EQ(volumes.GetDriveType(firstDrive + "\\"), platform::kDriveNoRootDir);
    }
    // In either case the first image's file can no longer be opened under the current letter.
    EXPECT_EQ(ReadThroughPlatform(iso.DrivePath + "\\readme.txt"), "<cannot open>");

    ASSERT_TRUE(iso.Unmount());
    EXPECT_TRUE(iso.DrivePath.empty());
    // With nothing mounted, Unmount returns false.
    EXPECT_FALSE(iso.Unmount());
    // This leaves an image mounted, so the destructor has something to release.
    ASSERT_TRUE(iso.Mount("C:\\one.iso"));
  }
  // Destroying the mounter releases the image and removes the tool copies.
  EXPECT_EQ(platform::Current().volumes.GetDriveType(firstDrive + "\\"), platform::kDriveNoRootDir);
  // The machine keeps a mounted image under cdrom/<letter>, and that folder is gone after
  // destruction.
  EXPECT_FALSE(fs::exists(machine_->Dir() / "cdrom" / firstDrive.substr(0, 1)));
  EXPECT_FALSE(Exists(config_->TempDir + "OSFMount.com"));
}

TEST_F(IsoClassTest, ChangedDriverIsNotUsed) {
  // The driver's content no longer matches the digest that SetUp recorded.
  WriteFile(config_->BinDir + "OSFMount64.sys", "other driver");
  tools::TOscdimgClass o(*config_);
  ASSERT_TRUE(o.BuildBiosIso("C:\\Src", "C:\\one.iso", "ONE")) << o.LastError;
  TISOClass iso(*config_);
  EXPECT_FALSE(iso.Mount("C:\\one.iso"));
  EXPECT_EQ(iso.OSFMount.LastError, "File verify error");
  EXPECT_TRUE(iso.DrivePath.empty());
}

}  // namespace
}  // namespace vlm::test
