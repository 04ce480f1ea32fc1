// Mounting ISO images through the VirtDisk.dll stand-in in System32:
// TISOClass's choice of method per system, an image read through the drive
// letter the interface gave it, the switch to OSFMount when the interface
// refuses an image with "invalid parameter", and the interface's own rules
// (read-only only, permanent lifetime, physical path to drive letter).
#include <gtest/gtest.h>

#include "iso_fixture.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/system.h"
#include "tools/iso_class.h"
#include "tools/virtdisk_class.h"

namespace vlm::test {
namespace {

using tools::TISOClass;
using tools::TVirtDiskClass;

class VirtDiskTest : public IsoMachine {
 protected:
  void SetUp() override {
    IsoMachine::SetUp();
    InstallTool("OSFMount.com");
    WriteFile(config_->BinDir + "OSFMount64.sys", "driver");
    config_->RecordFileDigest(config_->BinDir + "OSFMount64.sys");
    fs::create_directories(Host("C:\\Images"));
    tools::TOscdimgClass o(*config_);
    ASSERT_TRUE(o.BuildBiosIso("C:\\Src", "C:\\Images\\one.iso", "ONE")) << o.LastError;
    WriteFile("C:\\Src2\\second.txt", "second image");
    ASSERT_TRUE(o.BuildBiosIso("C:\\Src2", "C:\\Images\\two.iso", "TWO")) << o.LastError;
  }

  uint32_t DriveType(const std::string& drive) { return platform::Current().volumes.GetDriveType(drive + "\\"); }
  // The CD-ROM letter the machine records for a host image, 0 when none.
  char AttachedLetter(const std::string& windowsImage) {
    std::error_code ec;
    for (const auto& [letter, target] : machine_->Letters())
      if (target.kind == sim::LetterTarget::Kind::CdRom && fs::equivalent(target.isoPath, Host(windowsImage), ec))
        return letter;
    return 0;
  }
};

TEST_F(VirtDiskTest, MountsReadsAndUnmountsThroughTheInterface) {
  std::string first;
  {
    TISOClass iso(*config_);
    ASSERT_EQ(iso.MountMethod, TISOClass::kMountVirtDisk);
    ASSERT_TRUE(iso.Mount("C:\\Images\\one.iso")) << iso.VirtDisk.LastErrorCode;
    first = iso.DrivePath;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], AttachedLetter("C:\\Images\\one.iso"));
    EXPECT_EQ(iso.ImagePath, "C:\\Images\\one.iso");
    EXPECT_EQ(DriveType(first), platform::kDriveCdRom);
    EXPECT_EQ(ReadThroughPlatform(first + "\\readme.txt"), "hello from the image\n");
    EXPECT_EQ(ReadThroughPlatform(first + "\\sources\\boot.wim"), std::string(4096, 'w'));
    // OSFMount was not involved.
    EXPECT_TRUE(iso.OSFMount.UsedToolPath.empty());
    EXPECT_FALSE(Exists(config_->TempDir + "OSFMount.com"));

    // A second image replaces the first.
    ASSERT_TRUE(iso.Mount("C:\\Images\\two.iso")) << iso.VirtDisk.LastErrorCode;
    EXPECT_EQ(ReadThroughPlatform(iso.DrivePath + "\\second.txt"), "second image");
    EXPECT_EQ(AttachedLetter("C:\\Images\\one.iso"), 0);
    if (iso.DrivePath != first) {
      EXPECT_EQ(DriveType(first), platform::kDriveNoRootDir);
    }

    ASSERT_TRUE(iso.Unmount());
    EXPECT_TRUE(iso.DrivePath.empty());
    EXPECT_EQ(AttachedLetter("C:\\Images\\two.iso"), 0);
    EXPECT_FALSE(iso.Unmount());
    ASSERT_TRUE(iso.Mount("C:\\Images\\one.iso"));
  }
  // Destroying the mounter releases the image.
  EXPECT_EQ(AttachedLetter("C:\\Images\\one.iso"), 0);
  EXPECT_FALSE(fs::exists(machine_->Dir() / "cdrom" / first.substr(0, 1)));
}

TEST_F(VirtDiskTest, InvalidParameterSwitchesToOsfMountForGood) {
  // An ISO image under another extension: the interface goes by the file's
  // type and refuses it with 87; OSFMount goes by the content.
  fs::copy_file(Host("C:\\Images\\one.iso"), Host("C:\\Images\\one.img"));
  TISOClass iso(*config_);
  ASSERT_EQ(iso.MountMethod, TISOClass::kMountVirtDisk);
  ASSERT_TRUE(iso.Mount("C:\\Images\\one.img")) << iso.OSFMount.LastError;
  EXPECT_EQ(iso.VirtDisk.LastErrorCode, platform::kErrorInvalidParameter);
  EXPECT_EQ(iso.MountMethod, TISOClass::kMountOsfMount);
  EXPECT_EQ(iso.DrivePath, iso.OSFMount.MountedLetter);
  EXPECT_EQ(iso.OSFMount.UsedToolPath, config_->TempDir + "OSFMount.com");
  EXPECT_EQ(ReadThroughPlatform(iso.DrivePath + "\\readme.txt"), "hello from the image\n");

  // An image the interface would take goes through OSFMount as well now.
  ASSERT_TRUE(iso.Mount("C:\\Images\\two.iso")) << iso.OSFMount.LastError;
  EXPECT_EQ(iso.DrivePath, iso.OSFMount.MountedLetter);
  EXPECT_FALSE(iso.VirtDisk.Attached);
  EXPECT_EQ(AttachedLetter("C:\\Images\\one.img"), 0);
  ASSERT_TRUE(iso.Unmount());
  EXPECT_EQ(AttachedLetter("C:\\Images\\two.iso"), 0);
}

TEST_F(VirtDiskTest, OtherFailuresFailTheMountWithoutSwitching) {
  // The image is attached already (by another program): sharing violation.
  TVirtDiskClass other;
  ASSERT_TRUE(other.Attach("C:\\Images\\one.iso", true)) << other.LastErrorCode;
  TISOClass iso(*config_);
  EXPECT_FALSE(iso.Mount("C:\\Images\\one.iso"));
  EXPECT_EQ(iso.VirtDisk.LastErrorCode, platform::kErrorSharingViolation);
  EXPECT_EQ(iso.MountMethod, TISOClass::kMountVirtDisk);
  EXPECT_TRUE(iso.DrivePath.empty());
  EXPECT_TRUE(iso.ImagePath.empty());
  EXPECT_TRUE(iso.OSFMount.MountedLetter.empty());
  ASSERT_TRUE(other.Detach());
  EXPECT_EQ(AttachedLetter("C:\\Images\\one.iso"), 0);
  // Not an ISO image at all: refused before either method runs.
  EXPECT_FALSE(iso.Mount("C:\\Src\\readme.txt"));
  EXPECT_EQ(iso.MountMethod, TISOClass::kMountVirtDisk);
}

TEST_F(VirtDiskTest, VirtDiskClassRules) {
  TVirtDiskClass disk;
  EXPECT_TRUE(TVirtDiskClass::IsAvailable());
  // Only read-only use is supported.
  EXPECT_FALSE(disk.Open("C:\\Images\\one.iso", false));
  EXPECT_EQ(disk.LastErrorCode, platform::kErrorNotSupported);
  EXPECT_FALSE(disk.Open("C:\\Images\\missing.iso", true));
  EXPECT_EQ(disk.LastErrorCode, platform::kErrorFileNotFound);
  EXPECT_EQ(disk.Handle, nullptr);

  std::string drive;
  ASSERT_TRUE(disk.Open("C:\\Images\\one.iso", true));
  EXPECT_FALSE(disk.GetMountPath(drive));  // not attached yet
  VirtDiskHandle handle = disk.Handle;
  // The same path, in other case, keeps the handle.
  ASSERT_TRUE(disk.Open("c:\\images\\ONE.ISO", true));
  EXPECT_EQ(disk.Handle, handle);

  ASSERT_TRUE(disk.Attach("C:\\Images\\one.iso", true));
  ASSERT_TRUE(disk.GetMountPath(drive));
  ASSERT_EQ(drive.size(), 2u);
  EXPECT_EQ(drive[0], AttachedLetter("C:\\Images\\one.iso"));
  // Opening another image detaches the first.
  ASSERT_TRUE(disk.Attach("C:\\Images\\two.iso", true));
  EXPECT_EQ(AttachedLetter("C:\\Images\\one.iso"), 0);
  const char second = AttachedLetter("C:\\Images\\two.iso");
  ASSERT_NE(second, 0);
  // Attached with permanent lifetime: closing the handle keeps the drive.
  ASSERT_TRUE(disk.Close());
  EXPECT_FALSE(disk.Attached);
  EXPECT_EQ(AttachedLetter("C:\\Images\\two.iso"), second);
  EXPECT_EQ(ReadThroughPlatform(std::string(1, second) + ":\\second.txt"), "second image");
}

// The library's calls as another program would make them.
TEST_F(VirtDiskTest, LibraryRefusesWhatItCannotAttach) {
  auto library = platform::Current().system.LoadLibrary("VirtDisk.dll");
  ASSERT_TRUE(library);
  auto open = reinterpret_cast<OpenVirtualDiskFn>(library->GetProcAddress("OpenVirtualDisk"));
  auto attach = reinterpret_cast<AttachVirtualDiskFn>(library->GetProcAddress("AttachVirtualDisk"));
  auto detach = reinterpret_cast<DetachVirtualDiskFn>(library->GetProcAddress("DetachVirtualDisk"));
  auto physical = reinterpret_cast<GetVirtualDiskPhysicalPathFn>(library->GetProcAddress("GetVirtualDiskPhysicalPath"));
  auto close = reinterpret_cast<CloseVirtualDiskHandleFn>(library->GetProcAddress("CloseHandle"));
  ASSERT_TRUE(open && attach && detach && physical && close);
  WriteFile("C:\\Images\\disk.vhd", std::string(4096, '\0'));
  constexpr uint32_t kRo = tools::kVirtualDiskAccessAttachRo | tools::kVirtualDiskAccessDetach |
                           tools::kVirtualDiskAccessGetInfo;
  const OpenVirtualDiskParameters v1{1, 0};
  const struct {
    const char* path;
    uint32_t device;
    uint32_t access;
    uint32_t expected;
  } cases[] = {
      {"C:\\Images\\one.iso", tools::kVirtualStorageTypeDeviceUnknown, kRo, platform::kErrorSuccess},
      {"C:\\Images\\one.iso", tools::kVirtualStorageTypeDeviceIso, kRo, platform::kErrorSuccess},
      {"C:\\Src\\readme.txt", tools::kVirtualStorageTypeDeviceUnknown, kRo, platform::kErrorInvalidParameter},
      {"C:\\Images\\one.iso", tools::kVirtualStorageTypeDeviceUnknown,
       kRo | tools::kVirtualDiskAccessAttachRw, platform::kErrorInvalidParameter},
      {"C:\\Images\\disk.vhd", tools::kVirtualStorageTypeDeviceUnknown, kRo, platform::kErrorNotSupported},
      {"C:\\Images\\gone.iso", tools::kVirtualStorageTypeDeviceUnknown, kRo, platform::kErrorFileNotFound},
      {"C:\\Images", tools::kVirtualStorageTypeDeviceIso, kRo, platform::kErrorAccessDenied},
  };
  for (const auto& c : cases) {
    VirtualStorageType type{c.device, tools::kVirtualStorageTypeVendorMicrosoft};
    VirtDiskHandle h = nullptr;
    EXPECT_EQ(open(&type, c.path, c.access, 0, &v1, &h), c.expected) << c.path << " " << c.access;
    EXPECT_EQ(h != nullptr, c.expected == platform::kErrorSuccess) << c.path;
    if (h) {
      EXPECT_EQ(close(h), 1);
    }
  }

  VirtualStorageType type{tools::kVirtualStorageTypeDeviceUnknown, tools::kVirtualStorageTypeVendorMicrosoft};
  VirtDiskHandle h = nullptr;
  ASSERT_EQ(open(&type, "C:\\Images\\one.iso", kRo, 0, &v1, &h), 0u);
  const AttachVirtualDiskParameters a1{1, 0};
  // An ISO image attaches read-only only, and always with a letter.
  EXPECT_EQ(attach(h, nullptr, tools::kAttachVirtualDiskFlagPermanentLifetime, 0, &a1, nullptr),
            platform::kErrorInvalidParameter);
  EXPECT_EQ(attach(h, nullptr, tools::kAttachVirtualDiskFlagReadOnly | tools::kAttachVirtualDiskFlagNoDriveLetter, 0,
                   &a1, nullptr),
            platform::kErrorNotSupported);
  uint32_t size = 0;
  EXPECT_EQ(physical(h, &size, nullptr), platform::kErrorNotFound);  // nothing attached
  EXPECT_EQ(detach(h, 0, 0), platform::kErrorNotFound);

  // Without permanent lifetime the attachment ends with the handle.
  ASSERT_EQ(attach(h, nullptr, tools::kAttachVirtualDiskFlagReadOnly, 0, &a1, nullptr), 0u);
  const char letter = AttachedLetter("C:\\Images\\one.iso");
  ASSERT_NE(letter, 0);
  EXPECT_EQ(physical(h, &size, nullptr), platform::kErrorInsufficientBuffer);
  std::string path(size, '\0');
  ASSERT_EQ(physical(h, &size, path.data()), 0u);
  path.resize(size - 1);
  EXPECT_EQ(path, "\\\\.\\CDROM0");
  // The physical path leads to the drive through the volume functions.
  auto& volumes = platform::Current().volumes;
  std::string volume;
  std::vector<std::string> roots;
  ASSERT_TRUE(volumes.GetVolumeNameForVolumeMountPoint(path + "\\", volume));
  ASSERT_TRUE(volumes.GetVolumePathNamesForVolumeName(volume, roots));
  EXPECT_EQ(roots, std::vector<std::string>{std::string(1, letter) + ":\\"});
  std::string byLetter;
  ASSERT_TRUE(volumes.GetVolumeNameForVolumeMountPoint(std::string(1, letter) + ":\\", byLetter));
  EXPECT_EQ(byLetter, volume);
  EXPECT_EQ(close(h), 1);
  EXPECT_EQ(AttachedLetter("C:\\Images\\one.iso"), 0);
  EXPECT_FALSE(volumes.GetVolumeNameForVolumeMountPoint(path + "\\", volume));
  EXPECT_EQ(close(h), 0);  // closed already
}

// Which method each system's mounter chooses, and whether its System32
// holds the library.
struct SystemCase {
  const char* templateName;
  bool hasLibrary;
  int method;
};

class VirtDiskSystemTest : public ToolsMachine, public ::testing::WithParamInterface<SystemCase> {
 protected:
  std::string Template() const override { return GetParam().templateName; }
};

TEST_P(VirtDiskSystemTest, ChoosesTheMethod) {
  const SystemCase& c = GetParam();
  EXPECT_EQ(Exists(machine_->Info().windowsFolder + "\\System32\\VirtDisk.dll"), c.hasLibrary);
  EXPECT_EQ(TVirtDiskClass::IsAvailable(), c.hasLibrary);
  TISOClass iso(*config_);
  EXPECT_EQ(iso.MountMethod, c.method);
}

INSTANTIATE_TEST_SUITE_P(Templates, VirtDiskSystemTest,
                         ::testing::Values(SystemCase{"win10-uefi", true, TISOClass::kMountVirtDisk},
                                           SystemCase{"win7-bios", true, TISOClass::kMountOsfMount},
                                           SystemCase{"winxp", false, TISOClass::kMountOsfMount}),
                         [](const auto& info) {
                           std::string name = info.param.templateName;
                           for (auto& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace vlm::test
