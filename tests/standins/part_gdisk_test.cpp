// GDisk and BOOTICE on the default machine's USB stick: the partition-first
// preparation of a boot drive, run with the adapters' command lines.
#include <gtest/gtest.h>

#include "platform/sim/disk_layout.h"
#include "standins/part_machine.h"

using namespace vlm;
namespace fs = std::filesystem;
using test::kMiB;

namespace {

// An 8 GiB stick in bytes; the sizes below are in MB and are turned into 512-byte sectors for the
// sfdisk checks.
constexpr uint64_t kStick = 8ull << 30;
constexpr int kUdSizeMB = 512;
constexpr int kEfiSizeMB = 300;

class GDiskTest : public test::PartMachine {
 protected:
  // GDisk numbers disks from 1.
  test::RunResult GDisk(const std::string& arguments) {
    // Disk 2 in GDisk's numbering is the machine's disk 1, the stick.
    return Run(Quoted(DataBin("GDisk32.exe")) + " 2 " + arguments, "C:\\Users\\User\\AppData\\Local\\Temp");
  }
  test::RunResult Bootice(const std::string& arguments) {
    std::string tool = DataBin("BOOTICEx86.exe");
    // BOOTICE runs in its own folder, taken from the Windows path of the tool.
    return Run(Quoted(tool) + " " + arguments, platform::winpath::Parent(tool));
  }
  // Trailing newlines, returns and blanks are dropped first, then the text after the last newline
  // is kept; "a\nb\r\n" gives "b", and text with no newline is returned whole.
  static std::string LastLine(const std::string& output) {
    std::string s = output;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s.substr(s.find_last_of('\n') == std::string::npos ? 0 : s.find_last_of('\n') + 1);
  }
  // The table is read straight from disk 1's image, not through either tool.
  sim::PartitionTable StickTable() { return sim::ReadPartitionTable(M().DiskImage(1)); }
};

// The EFI partition goes at the end, a 512 MB placeholder at the start, the data partition takes
// the rest; deleting the placeholder and making the data entry first leaves room for the boot
// area. Both cases run on the same machine, each starting with a wipe.
TEST_F(GDiskTest, PartitionFirstSequenceLeavesRoomForTheBootAreaBeforeTheDataPartition) {
  struct Case {
    int fileSystem;  // 0 FAT32, 2 NTFS
    std::string type;
    std::string volumeFs;
  };
  for (const Case& c : {Case{0, "b", "FAT32"}, Case{2, "7", "NTFS"}}) {
    SCOPED_TRACE(c.volumeFs);
    auto r = GDisk("/y /mbr /wipe /p");
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_NE(r.output.find("reinitialised"), std::string::npos) << r.output;
    // The stick's old volume and its letter are gone.
    EXPECT_EQ(P().volumes.GetDriveType("E:\\"), platform::kDriveNoRootDir);

    r = GDisk("/y /cre /pri /for /q /sz:" + std::to_string(kEfiSizeMB) + " /v:EFI /end");
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_NE(r.output.find("*CREATED*"), std::string::npos) << r.output;
    r = GDisk("/y /cre /pri /for /q /sz:" + std::to_string(kUdSizeMB));
    ASSERT_NE(r.output.find("*CREATED*"), std::string::npos) << r.output;
    // With no size the data partition takes all space between the placeholder and the EFI
    // partition.
    r = GDisk(std::string("/y /cre /pri /for /q") + (c.fileSystem == 2 ? " /ntfs" : ""));
    ASSERT_NE(r.output.find("*CREATED*"), std::string::npos) << r.output;
    // This removes the placeholder; the check at 1 MiB below finds no volume there.
    r = GDisk("/y /del /p:1");
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    r = Bootice("/device=1 /partitions /firstpart=0");
    ASSERT_EQ(r.exitCode, 0u) << r.output;

    // Free space for the boot area at the start, the data partition in the
    // first slot of the table, the EFI partition at the end in the second.
    nlohmann::json t = ExportedTable(1);
    ASSERT_TRUE(t.contains("partitiontable")) << t.dump();
    const auto& parts = t["partitiontable"]["partitions"];
    ASSERT_EQ(parts.size(), 2u) << t.dump();
    // The data partition starts after the first MiB and the 512 MB placeholder: 513 MiB is
    // 1,050,624 sectors.
    EXPECT_EQ(parts[0]["start"], (1 + kUdSizeMB) * kMiB / 512);
    EXPECT_EQ(parts[0]["type"], c.type);
    // The EFI partition starts 300 MiB before the 8192 MiB end: 7892 MiB is 16,162,816 sectors,
    // and 300 MiB is 614,400 sectors long.
    EXPECT_EQ(parts[1]["start"], (kStick - kEfiSizeMB * kMiB) / 512);
    EXPECT_EQ(parts[1]["size"], kEfiSizeMB * kMiB / 512);
    EXPECT_EQ(parts[1]["type"], "b");
    // The data partition ends exactly where the EFI partition begins, leaving no gap.
    EXPECT_EQ(uint64_t{parts[0]["start"]} + uint64_t{parts[0]["size"]}, uint64_t{parts[1]["start"]});

    auto table = StickTable();
    auto data = M().VolumeAt(1, (1 + kUdSizeMB) * kMiB);
    auto efi = M().VolumeAt(1, kStick - kEfiSizeMB * kMiB);
    ASSERT_TRUE(data && efi);
    EXPECT_EQ(data->fileSystem, c.volumeFs);
    EXPECT_EQ(efi->fileSystem, "FAT32");
    EXPECT_EQ(efi->label, "EFI");
    // The placeholder partition left no volume behind.
    EXPECT_FALSE(M().VolumeAt(1, kMiB));

    // Giving the data partition a letter: it has one already, and asking
    // again keeps it.
    char before = 0;
    // The data volume's current letter is found by scanning the letters for its volume id;
    // assign_letter must leave it on the same volume.
    for (const auto& [l, target] : M().Letters())
      if (target.volumeId == data->id) before = l;
    ASSERT_NE(before, 0);
    r = Bootice("/device=1:0 /partitions /assign_letter");
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_EQ(M().ResolveDrive(before)->volume->id, data->id);
  }
}

TEST_F(GDiskTest, BooticeGivesALetterToAPartitionThatHasNone) {
  // The stick's volume loses its letter (as after a hidden-partition step).
  ASSERT_TRUE(P().volumes.DeleteVolumeMountPoint("E:\\"));
  auto r = Bootice("/device=1:0 /partitions /assign_letter");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  auto v = M().VolumeAt(1, kMiB);
  ASSERT_TRUE(v);
  char letter = 0;
  for (const auto& [l, target] : M().Letters())
    if (target.volumeId == v->id) letter = l;
  ASSERT_NE(letter, 0);
  platform::VolumeInformation info;
  EXPECT_TRUE(P().volumes.GetVolumeInformation(std::string(1, letter) + ":\\", info));
  EXPECT_EQ(info.label, "UDISK");
}

TEST_F(GDiskTest, ADiskHeldByAnotherProgramIsLeftAsItIs) {
  const auto before = StickTable();
  // While disk 1 is held, the wipe, delete and reorder all fail, and after the hold is lifted the
  // table count, signature and volume at 1 MiB are as before.
  Hold(1, true);
  auto r = GDisk("/y /mbr /wipe /p");
  EXPECT_NE(r.exitCode, 0u);
  EXPECT_EQ(r.output.find("reinitialised"), std::string::npos);
  EXPECT_NE(LastLine(r.output).find("used by another program"), std::string::npos) << r.output;
  r = GDisk("/y /del /p:1");
  EXPECT_NE(r.exitCode, 0u);
  r = Bootice("/device=1 /partitions /firstpart=0");
  EXPECT_NE(r.exitCode, 0u);
  EXPECT_NE(r.output.find("used by another program"), std::string::npos) << r.output;
  Hold(1, false);
  auto after = StickTable();
  ASSERT_EQ(after.entries.size(), before.entries.size());
  EXPECT_EQ(after.mbrSignature, before.mbrSignature);
  EXPECT_TRUE(M().VolumeAt(1, kMiB));
}

TEST_F(GDiskTest, MistakesAndMissingConfirmationChangeNothing) {
  struct Case {
    const char* what;
    std::string arguments;
    uint32_t exitCode;
    std::string lastLine;
  };
  // Exit codes differ by fault: 3 for no /y, 2 for a fault in the request, 1 for extended
  // partitions; none may print "*CREATED*".
  const Case cases[] = {
      {"no confirmation", "/mbr /wipe", 3, "Cancelled"},
      {"partition that is not there", "/y /del /p:4", 2, "has no partition 4"},
      {"no free space", "/y /cre /pri /for /q /sz:300 /end", 2, "Not enough free space"},
      {"label too long for FAT32", "/y /cre /pri /for /q /v:MUCHTOOLONGLABEL", 2, "too long"},
      {"extended partitions", "/y /cre /ext", 1, "primary"},
  };
  const auto before = StickTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = GDisk(c.arguments);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(LastLine(r.output).find(c.lastLine), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("*CREATED*"), std::string::npos);
  }
  // The stick must still have its one partition with its old length and signature after every
  // refused command.
  auto after = StickTable();
  EXPECT_EQ(after.mbrSignature, before.mbrSignature);
  ASSERT_EQ(after.entries.size(), 1u);
  EXPECT_EQ(after.entries[0].length, before.entries[0].length);
  EXPECT_TRUE(M().VolumeAt(1, kMiB));
}

TEST_F(GDiskTest, BooticeRefusesWhatItCannotDo) {
  struct Case {
    const char* what;
    std::string arguments;
    uint32_t exitCode;
  };
  // Missing targets, a partition past the table or disk 9, end with 2; malformed commands end with
  // 1. Every refusal prints "Error: ".
  const Case cases[] = {
      {"partition index beyond the table", "/device=1 /partitions /firstpart=3", 2},
      {"letter without a partition", "/device=1 /partitions /assign_letter", 1},
      {"no partition command", "/device=1 /partitions", 1},
      {"without /partitions", "/device=1 /firstpart=0", 1},
      {"no such disk", "/device=9 /partitions /firstpart=0", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Bootice(c.arguments);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(r.output.find("Error: "), std::string::npos) << r.output;
  }
}

}  // namespace
