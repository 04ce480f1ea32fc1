// Export of a disk as a raw image with real file systems, checked with the
// host's own tools (sfdisk, fsck.fat, mtools).
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fstream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/ioctl.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/disk_layout.h"
#include "platform/sim/templates.h"
#include "support/test_disks.h"
#include "support/test_machine.h"

namespace vlm {
namespace {

using test::kMiB;
namespace fs = std::filesystem;

// Creates any missing parent folders first, so a test can write a deep path in one call; binary
// mode keeps "\r\n" byte for byte, which the mtype check on readme.txt relies on.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Stores the attribute bits as decimal text in the host file's user.velmorin.attrib extended
// attribute; the test later expects these bits back as FAT attributes in the exported image, and
// stops at once if the host refuses the attribute.
void SetAttributes(const fs::path& p, uint32_t attrs) {
  std::string v = std::to_string(attrs);
  ASSERT_EQ(setxattr(p.c_str(), "user.velmorin.attrib", v.data(), v.size(), 0), 0);
}

// Copies a byte range of a file into a file of its own.
void Extract(const fs::path& from, uint64_t offset, uint64_t length, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  // Copies in chunks of 1 << 20 bytes so a whole partition never sits in memory; the last chunk is
  // cut to what remains of length.
  std::vector<char> buf(1 << 20);
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), length));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    length -= n;
  }
}

// Builds the path@@offset form that mtools accepts for an image file, so minfo, mdir, mtype and
// mattrib read the FAT partition in place at that byte offset without extracting it.
std::string Image(const fs::path& file, uint64_t offset) { return file.string() + "@@" + std::to_string(offset); }

TEST(ExportDiskTest, UsbStickWithFat32Partition) {
  test::TestMachine tm;
  auto& m = tm.Get();
  // FAT32 data partition (active) plus an NTFS partition with raw bytes.
  int n = test::AddPartitionedDisk(m, test::UsbStickInfo(160 * kMiB), sim::PartitionTable::Style::Mbr,
                                   {test::MbrPartition(1, 1 * kMiB, 100 * kMiB, 0x0C, true),
                                    test::MbrPartition(2, 101 * kMiB, 8 * kMiB, 0x07)});
  // A fixed serial lets minfo's output be matched exactly; the changed volume is saved back to the
  // machine before anything is written or exported.
  auto fat = sim::FormatPartitionVolume(m, n, 1, "FAT32", "VLM Boot");
  fat.serial = 0x1234ABCD;
  m.SaveVolume(fat);
  sim::FormatPartitionVolume(m, n, 2, "NTFS", "Raw");
  fs::path root = m.VolumeRoot(fat);
  WriteText(root / "readme.txt", "hello from the stick\r\n");
  WriteText(root / "boot" / "grub" / "grub.cfg", "menuentry \"PE\" {}\n");
  // 70000 bytes exceeds any FAT32 cluster size, so reading it back with mtype checks a
  // multi-cluster chain, and the spaced long name needs long-name entries.
  WriteText(root / "Velmorin" / "long file name.dat", std::string(70000, 'v'));
  WriteText(root / "hidden.sys", "system file");
  // mattrib must later report these bits as S and H, and the bits on ro.txt as A and R.
  SetAttributes(root / "hidden.sys", 2 | 4);
  WriteText(root / "ro.txt", "read only");
  SetAttributes(root / "ro.txt", 1 | 0x20);
  // An empty folder has no file to carry it, so mdir must still list EFI/empty/ on its own.
  fs::create_directories(root / "EFI" / "empty");

  // Bytes the NTFS partition carries through the export untouched.
  {
    // The OEM text written at byte 3 of this volume's first sector is read back at 101 MiB + 3 in
    // the image, where the NTFS partition starts.
    auto h = sim::OpenDevice(m, "\\\\.\\HarddiskVolume2", platform::kGenericRead | platform::kGenericWrite,
                             platform::kFileShareRead | platform::kFileShareWrite);
    ASSERT_TRUE(h);
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data() + 3, "NTFS    ", 8);
    uint32_t done = 0;
    ASSERT_TRUE(h->Write(sector.data(), 512, done));
  }

  fs::path out = tm.Dir() / "export.img";
  sim::ExportDisk(m, n, out);
  // The image covers the whole 160 MiB disk, not just the used partitions.
  ASSERT_EQ(fs::file_size(out), 160 * kMiB);
  EXPECT_FALSE(fs::exists(out.string() + ".partial"));

  auto sf = test::RunHostTool({"sfdisk", "--json", out.string()});
  ASSERT_EQ(sf.exitCode, 0) << sf.output;
  auto parts = nlohmann::json::parse(sf.output)["partitiontable"]["partitions"];
  ASSERT_EQ(parts.size(), 2u);
  // sfdisk counts 512-byte sectors: the 1 MiB start is 2048 sectors and the 100 MiB size is 100 *
  // 2048.
  EXPECT_EQ(parts[0]["start"], 2048);
  EXPECT_EQ(parts[0]["size"], 100 * 2048);
  EXPECT_EQ(parts[0]["type"], "c");
  EXPECT_EQ(parts[0]["bootable"], true);

  const uint64_t offset = 1 * kMiB;
  fs::path part = tm.Dir() / "part1.img";
  // fsck.fat needs the partition as a file of its own, so the 100 MiB after the 1 MiB offset are
  // cut out; -n checks without changing anything.
  Extract(out, offset, 100 * kMiB, part);
  auto fsck = test::RunHostTool({"fsck.fat", "-n", part.string()});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;

  auto info = test::RunHostTool({"minfo", "-i", Image(out, offset), "::"});
  ASSERT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(info.output.find("disk type=\"FAT32"), std::string::npos) << info.output;
  // The label was given as "VLM Boot" but is expected upper case, and the hidden-sector count must
  // equal the partition start of 2048 sectors.
  EXPECT_NE(info.output.find("disk label=\"VLM BOOT"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("serial number: 1234ABCD"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("hidden sectors: 2048"), std::string::npos) << info.output;

  auto dir = test::RunHostTool({"mdir", "-a", "-b", "-/", "-i", Image(out, offset), "::"});
  ASSERT_EQ(dir.exitCode, 0) << dir.output;
  for (const char* name : {"::/readme.txt", "::/boot/grub/grub.cfg", "::/Velmorin/long file name.dat",
                           "::/hidden.sys", "::/ro.txt", "::/EFI/empty/"})
    EXPECT_NE(dir.output.find(name), std::string::npos) << name << " missing in\n" << dir.output;

  auto type = test::RunHostTool({"mtype", "-i", Image(out, offset), "::/readme.txt"});
  EXPECT_EQ(type.output, "hello from the stick\r\n");
  auto big = test::RunHostTool({"mtype", "-i", Image(out, offset), "::/Velmorin/long file name.dat"});
  EXPECT_EQ(big.output, std::string(70000, 'v'));

  auto attrs = test::RunHostTool({"mattrib", "-i", Image(out, offset), "::/hidden.sys", "::/ro.txt", "::/readme.txt"});
  ASSERT_EQ(attrs.exitCode, 0) << attrs.output;
  // One line per file: the set flags, then the name.
  std::map<std::string, std::string> flags;
  std::istringstream lines(attrs.output);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("::");
    if (at == std::string::npos) continue;
    std::string set;
    for (char c : line.substr(0, at))
      if (c != ' ') set.push_back(c);
    flags[line.substr(at)] = set;
  }
  EXPECT_EQ(flags["::/hidden.sys"], "SH") << attrs.output;
  EXPECT_EQ(flags["::/ro.txt"], "AR") << attrs.output;
  EXPECT_EQ(flags["::/readme.txt"], "A") << attrs.output;

  // The NTFS partition must come through the export unchanged, so the OEM text written through the
  // device is read straight out of the image.
  std::ifstream img(out, std::ios::binary);
  img.seekg(static_cast<std::streamoff>(101 * kMiB + 3));
  char oem[9] = {};
  img.read(oem, 8);
  EXPECT_STREQ(oem, "NTFS    ");
}

TEST(ExportDiskTest, FailuresNameTheCauseAndLeaveNoFile) {
  test::TestMachine tm;
  auto& m = tm.Get();
  // The host folder holds more than the partition can: mcopy runs out of room.
  int n = test::AddPartitionedDisk(m, test::UsbStickInfo(64 * kMiB), sim::PartitionTable::Style::Mbr,
                                   {test::MbrPartition(1, 1 * kMiB, 40 * kMiB, 0x0C)});
  auto full = sim::FormatPartitionVolume(m, n, 1, "FAT32", "FULL");
  // 48 MiB of data cannot fit the 40 MiB partition, so the export must fail inside mcopy and say
  // so in its message.
  WriteText(m.VolumeRoot(full) / "huge.bin", std::string(48 * kMiB, 'h'));
  fs::path out = tm.Dir() / "full.img";
  try {
    sim::ExportDisk(m, n, out);
    ADD_FAILURE() << "48 MiB of files fitted into a 40 MiB volume";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("mcopy failed"), std::string::npos) << e.what();
  }
  // A failed export leaves neither the target nor its .partial file behind.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out.string() + ".partial"));

  // Names that differ only in case cannot share a FAT folder.
  int d = test::AddPartitionedDisk(m, test::UsbStickInfo(64 * kMiB), sim::PartitionTable::Style::Mbr,
                                   {test::MbrPartition(1, 1 * kMiB, 0, 0x0C)});
  // Two files under Boot whose names differ only in case would collide in one FAT folder, so the
  // export must refuse them and again leave no file at out.
  auto v = sim::FormatPartitionVolume(m, d, 1, "FAT32", "CASE");
  WriteText(m.VolumeRoot(v) / "Boot" / "a.txt", "1");
  WriteText(m.VolumeRoot(v) / "Boot" / "A.TXT", "2");
  try {
    sim::ExportDisk(m, d, out);
    ADD_FAILURE() << "two names differing only in case were exported";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("differ only in case"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(out));
  // Disk 9 was never added to the machine, so the export throws.
  EXPECT_THROW(sim::ExportDisk(m, 9, out), std::runtime_error);
}

}  // namespace
}  // namespace vlm
