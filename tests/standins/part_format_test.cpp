// The system's format and chkdsk commands on the default machine, run with
// the command lines the partition map builds.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "standins/part_machine.h"

using namespace vlm;
namespace fs = std::filesystem;

namespace {

// Both tools are started from the machine's System32 as the command interpreter would; Info fails
// the test but still returns a default-built value when the volume cannot be read.
class FormatTest : public test::PartMachine {
 protected:
  test::RunResult Format(const std::string& arguments) { return RunSystemTool("format.com", arguments); }
  test::RunResult Chkdsk(const std::string& arguments) { return RunSystemTool("chkdsk.exe", arguments); }
  platform::VolumeInformation Info(const char* root) {
    platform::VolumeInformation info;
    EXPECT_TRUE(P().volumes.GetVolumeInformation(root, info)) << root;
    return info;
  }
};

TEST_F(FormatTest, MakesAFreshVolumeWithTheFileSystemAndLabel) {
  struct Case {
    std::string command;
    std::string fileSystem;
    std::string label;
    std::string clusterLine;
  };
  // Case two shows the file system name as reported, exFAT, not as written on the command line,
  // and /A:32K reported as 32,768 bytes.
  const Case cases[] = {
      // The partition map removes the blanks of a label before it builds the command.
      {"E: /FS:FAT32 /V:MYUSBDISK /Q /X /Y /A:8192", "FAT32", "MYUSBDISK", "8,192 bytes in each allocation unit"},
      {"E: /FS:ExFat /V:MyStick /Q /X /Y /A:32K", "exFAT", "MyStick", "32,768 bytes in each allocation unit"},
      {"E: /FS:NTFS /V:Data /Q /X /Y /A:4096", "NTFS", "Data", "4,096 bytes in each allocation unit"},
      // FAT keeps labels in upper case; a quoted label keeps its blanks.
      {"E: /FS:FAT32 /V:\"my disk\" /Q /X /Y /A:8192", "FAT32", "MY DISK", "8,192 bytes"},
  };
  // All cases format the same E:, so each starts from the previous case's volume; its serial and
  // its old.txt are taken fresh each round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::ofstream(DriveRoot('E') / "old.txt") << "gone after formatting\n";
    const uint32_t serialBefore = Info("E:\\").serialNumber;
    auto r = Format(c.command);
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_NE(r.output.find("Format complete."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.clusterLine), std::string::npos) << r.output;
    auto info = Info("E:\\");
    EXPECT_EQ(info.fileSystemName, c.fileSystem);
    EXPECT_EQ(info.label, c.label);
    // A new serial on each format shows the volume was really made again, not just relabelled.
    EXPECT_NE(info.serialNumber, serialBefore);
    char serial[16];
    // The serial is printed as its high and low 16 bits in four upper-case hex digits each;
    // 0x1A2B3C4D gives 1A2B-3C4D.
    snprintf(serial, sizeof serial, "%04X-%04X", info.serialNumber >> 16, info.serialNumber & 0xFFFF);
    EXPECT_NE(r.output.find(std::string("Volume Serial Number is ") + serial), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(DriveRoot('E') / "old.txt"));
  }
}

TEST_F(FormatTest, BadParametersAndDrivesFailWithTheToolsExitCodes) {
  struct Case {
    std::string command;
    uint32_t exitCode;
    std::string message;
  };
  // Parameter faults end with 1 and drive faults with 4. An unquoted blank in the label makes its
  // second word a stray parameter, and /A:3000 is refused as a parameter.
  const Case cases[] = {
      {"E: /FS:FAT32 /V:MY USB /Q /X /Y /A:8192", 1, "Invalid parameter - USB"},
      {"E: /FS:FAT32 /V:TWELVECHARS1 /Q /X /Y", 1, "too long"},
      {"E: /FS:FAT32 /V:A.B /Q /X /Y", 1, "character"},
      {"E: /FS:HPFS /Q /X /Y", 1, "not available"},
      {"E: /FS:FAT32 /Q /X /Y /A:3000", 1, "Invalid parameter - /A:3000"},
      {"E: /FS:FAT32 /Q /X /Y /A:128K", 1, "too big for FAT32"},
      {"/FS:FAT32 /Q /Y", 1, "Required parameter missing"},
      {"Q: /FS:FAT32 /Q /X /Y", 4, "cannot find the drive"},
      {"Z: /FS:NTFS /Q /X /Y", 4, "network drive"},
      {"C: /FS:NTFS /Q /X /Y", 4, "running system"},
  };
  // The file is written once before all cases; finding it afterwards, with the stick's label still
  // UDISK, shows none of the refused commands formatted E:.
  std::ofstream(DriveRoot('E') / "keep.txt") << "kept\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = Format(c.command);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  EXPECT_TRUE(fs::exists(DriveRoot('E') / "keep.txt"));
  EXPECT_EQ(Info("E:\\").label, "UDISK");
}

TEST_F(FormatTest, AFixedDiskNeedsAYesUnlessYIsGiven) {
  // D: is on the system disk; without /Y format asks and reads no answer.
  std::ofstream(DriveRoot('D') / "keep.txt") << "kept\n";
  auto r = Format("D: /FS:NTFS /V:Data /Q /X");
  // Exit code 5 with the question printed and the file kept: format stopped at the prompt.
  EXPECT_EQ(r.exitCode, 5u) << r.output;
  EXPECT_NE(r.output.find("Proceed with Format (Y/N)?"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(DriveRoot('D') / "keep.txt"));
}

TEST_F(FormatTest, AVolumeInUseNeedsTheDismountSwitch) {
  std::ofstream(DriveRoot('E') / "keep.txt") << "kept\n";
  // Disk 1 is marked held and saved into the machine, so the tool processes see another program
  // holding the stick.
  Hold(1, true);
  auto r = Format("E: /FS:FAT32 /V:USB /Q /Y /A:8192");
  EXPECT_EQ(r.exitCode, 4u) << r.output;
  EXPECT_NE(r.output.find("in use by another process"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(DriveRoot('E') / "keep.txt"));
  // Chkdsk /F without /X meets the same hold and ends with its own code, 3.
  r = Chkdsk("E: /F");
  EXPECT_EQ(r.exitCode, 3u) << r.output;
  EXPECT_NE(r.output.find("in use by another process"), std::string::npos) << r.output;

  // /X takes the volume away from the program that held it.
  r = Format("E: /FS:FAT32 /V:USB /Q /X /Y /A:8192");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("Volume dismounted"), std::string::npos) << r.output;
  // The held mark on disk 1 is cleared by the dismount, and the new label shows the format went
  // through.
  EXPECT_FALSE(M().Disk(1)->held);
  EXPECT_EQ(Info("E:\\").label, "USB");
}

TEST_F(FormatTest, AVolumeAnotherProgramHasOpenCannotBeLocked) {
  // This process keeps the volume open for writing, as a program copying
  // onto it would.
  auto h = P().files.CreateFile("\\\\.\\E:", platform::kGenericRead | platform::kGenericWrite,
                                platform::kFileShareRead | platform::kFileShareWrite,
                                platform::Disposition::OpenExisting);
  // Unlike a hold, an open handle is not taken away by /X: both format and chkdsk /F /X are
  // refused while it lives.
  ASSERT_TRUE(h);
  auto r = Format("E: /FS:NTFS /V:Data /Q /X /Y /A:4096");
  EXPECT_EQ(r.exitCode, 4u) << r.output;
  EXPECT_NE(r.output.find("Cannot lock current drive."), std::string::npos) << r.output;
  r = Chkdsk("E: /F /X");
  EXPECT_EQ(r.exitCode, 3u) << r.output;
  EXPECT_NE(r.output.find("Cannot lock current drive."), std::string::npos) << r.output;
  // Closing the handle frees the volume; it is still FAT32, so the refused format changed nothing,
  // and the same command now succeeds.
  h.reset();
  EXPECT_EQ(Info("E:\\").fileSystemName, "FAT32");
  EXPECT_EQ(Format("E: /FS:NTFS /V:Data /Q /X /Y /A:4096").exitCode, 0u);
}

TEST_F(FormatTest, ChkdskReportsACleanVolumeWithItsFigures) {
  fs::path root = DriveRoot('E');
  fs::create_directories(root / "Tools");
  std::ofstream(root / "Tools" / "a.txt") << std::string(10000, 'a');
  // With 8 KB clusters, a.txt needs 2 clusters and b.txt 1, so 3 clusters make the 24 KB reported
  // for files.
  std::ofstream(root / "b.txt") << "b";
  auto r = Chkdsk("E: /F /X");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("The type of the file system is FAT32."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("found no problems"), std::string::npos) << r.output;
  // Two files: 10000 bytes take two 8 KB clusters, 1 byte one.
  EXPECT_NE(r.output.find("24 KB in 2 files."), std::string::npos) << r.output;
  // The one folder, Tools, takes a cluster of its own: 8 KB.
  EXPECT_NE(r.output.find("8 KB in 1 folders."), std::string::npos) << r.output;
  // The words the check-disk component takes for file-system problems are absent.
  for (const char* word : {"found problems", "Correcting errors", "Errors found", "(fix) option"})
    EXPECT_EQ(r.output.find(word), std::string::npos) << word;
  // A clean check with /F leaves the files in place.
  EXPECT_TRUE(fs::exists(root / "b.txt"));
}

TEST_F(FormatTest, ChkdskFindsNamesAFatVolumeCannotHold) {
  fs::path root = DriveRoot('E');
  // The host folder holds both names, which differ only in case; a FAT volume cannot, so chkdsk
  // ends with 3 and names the clash.
  std::ofstream(root / "Readme.txt") << "1";
  std::ofstream(root / "README.TXT") << "2";
  auto r = Chkdsk("E: /F /X");
  EXPECT_EQ(r.exitCode, 3u) << r.output;
  EXPECT_NE(r.output.find("found problems"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("README.TXT"), std::string::npos) << r.output;
}

TEST_F(FormatTest, ChkdskFailsForDrivesItCannotOpen) {
  struct Case {
    std::string command;
    std::string message;
  };
  // Every refusal ends with 3: an unknown drive, a network drive, a drive given without its colon,
  // and /R.
  const Case cases[] = {
      {"Q: /F /X", "cannot find the drive"},
      {"Z: /F /X", "network drive"},
      {"E /F", "Invalid drive specification"},
      {"E: /R", "Invalid parameter - /R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = Chkdsk(c.command);
    EXPECT_EQ(r.exitCode, 3u) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  // A card pulled out of its reader: the letter stays, the volume does not answer.
  auto d = M().Disk(1);
  d->present = false;
  // SaveDisk writes the change into the machine, so the chkdsk process sees the card as absent
  // while E: still resolves.
  M().SaveDisk(*d);
  auto r = Chkdsk("E: /F /X");
  EXPECT_EQ(r.exitCode, 3u) << r.output;
  EXPECT_NE(r.output.find("Cannot open volume for direct access."), std::string::npos) << r.output;
}

}  // namespace
