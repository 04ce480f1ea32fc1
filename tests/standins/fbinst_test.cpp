// fbinst.exe run as the product runs it: a child process inside a default
// machine, with the command lines, outputs and exit codes the product reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/processes.h"
#include "platform/sim/disk_layout.h"
#include "platform/sim/machine_admin.h"
#include "platform/sim/partition_table.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/templates.h"
#include "platform/sim/ud_area.h"
#include "support/run_tool.h"
#include "support/test_machine.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
// Runs the simulated fbinst.exe as a child process of a fresh win10-uefi machine and checks what
// it does to disk 1. That covers the area written by format, files added to it, listed, exported
// and removed, archives saved and loaded, and the single error lines and exit codes of refused
// requests. The fixture makes the machine current through both VELMORIN_MACHINE and
// Machine::SetCurrent, then starts each command through the simulated process layer with a hidden
// window and captured output. Results are read back through the parsed name-value lines of "info",
// drive E, the raw disk image and an exported copy read by sfdisk.
constexpr uint64_t kMiB = 1024 * 1024;
// The command line the product's format uses, with a small extended part.
constexpr const char* kFormat = "(hd1) format --force --fat32 --align --primary 8M --extended 64M";
// These are the 8M primary and 64M extended parts of kFormat in 512-byte sectors. 8 MiB is 16384
// sectors and 64 MiB is 131072 sectors, so the FAT32 volume starts at sector 147456.
constexpr uint64_t kDataStart = 16384 + 131072;  // sectors

// Holds the exit code and output of one run. Both stay zero and empty when the process did not
// start.
struct FbRun {
  uint32_t exitCode = 0;
  std::string output;
};

std::string Trim(const std::string& s) {
  // For an all-blank string both finds give npos, and the check returns an empty string.
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The name-value lines of "info", as the product reads them.
std::map<std::string, std::string> Values(const std::string& output) {
  std::map<std::string, std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // Only the first colon splits the line, so a value may itself contain colons. Lines without a
    // colon, such as the file list, are skipped, and a repeated name keeps its last value.
    size_t colon = line.find(':');
    if (colon != std::string::npos) out[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  return out;
}

class FbinstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("vlm-fbinst");
    machine_ = sim::CreateMachine(dir_ / "pc", "win10-uefi");
    // The environment variable and the current machine both point at the same folder as machine_.
    // TearDown clears both.
    setenv("VELMORIN_MACHINE", (dir_ / "pc").c_str(), 1);
    sim::Machine::SetCurrent(sim::Machine::Open(dir_ / "pc"));
    processes_ = sim::CreateProcesses(*machine_);
    // The tool's host path, next to the CLI in Data/Bin, is handed to the process layer as the
    // machine's Windows path.
    tool_ = machine_->WindowsPathOf(fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / "fbinst.exe");
    fs::create_directories(dir_ / "files");
  }
  void TearDown() override {
    sim::Machine::SetCurrent(nullptr);
    unsetenv("VELMORIN_MACHINE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The tool path is quoted so that a path with spaces stays one argument. Output is captured up
  // to 65535 bytes, and the call waits without a time limit. If the start fails, a test failure is
  // recorded and code 0 with empty output is returned.
  FbRun Fb(const std::string& args) {
    platform::ProcessStartInfo start;
    start.commandLine = "\"" + tool_ + "\" " + args;
    start.showMode = platform::kSwHide;
    start.captureLimit = 65535;
    auto p = processes_->CreateProcess(start);
    if (!p) {
      ADD_FAILURE() << "fbinst.exe did not start: " << tool_;
      return {};
    }
    p->Wait(platform::kInfinite);
    return {p->ExitCode(), p->ReadCapturedOutput()};
  }
  // For the product, success means exit code 0 and no output at all.
  void Quiet(const std::string& args) {
    FbRun r = Fb(args);
    EXPECT_EQ(r.exitCode, 0u) << args;
    EXPECT_EQ(r.output, "") << args;
  }
  // A host file and its Windows path (through Z:).
  std::string Local(const std::string& name, const std::string& data) {
    fs::path p = dir_ / "files" / name;
    // The file is written in binary mode, so the random bytes reach the disk unchanged.
    std::ofstream(p, std::ios::binary) << data;
    return Quote(p);
  }
  std::string Quote(const fs::path& p) { return "\"" + machine_->WindowsPathOf(p) + "\""; }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path Image() { return machine_->DiskImage(1); }
  // Overwrites bytes of disk 1's image in place at a byte offset. The tests use it to damage the
  // boot record.
  void WriteImage(uint64_t offset, const std::string& bytes) {
    int fd = ::open(Image().c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  static std::string Random(size_t size) {
    // The fixed seed gives the same data on every run. Each char keeps the low 8 bits of the
    // generator's output.
    std::mt19937 rng(11);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }

  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<platform::IProcesses> processes_;
  std::string tool_;
};

TEST_F(FbinstTest, FormatAddInfoExportRemoveClear) {
  Quiet(kFormat);
  // The stick's letter now names the fresh FAT32 volume after the area.
  auto e = machine_->ResolveDrive('E');
  ASSERT_TRUE(e && e->volume);
  EXPECT_TRUE(e->ready);
  // The volume starts at kDataStart * 512 = 75497472 bytes.
  EXPECT_EQ(e->volume->offset, kDataStart * 512);
  EXPECT_EQ(e->volume->fileSystem, "FAT32");
  EXPECT_EQ(e->partitionNumber, 1);
  // No volume is left at 1 MiB, which is the offset a raw format uses.
  EXPECT_FALSE(machine_->VolumeAt(1, 1 * kMiB));

  // The size is 3 MiB plus 5 bytes, so it is not a multiple of 512 and the free-space count must
  // round up.
  const std::string iso = Random(3 * kMiB + 5);
  FbRun add = Fb("(hd1) add \"IVLM/10PEx64.iso\" " + Local("pe.iso", iso) + " --extended");
  EXPECT_EQ(add.exitCode, 0u);
  EXPECT_EQ(add.output, "...\n");  // progress dots only: success for the product
  Quiet("(hd1) add \"IVLM/Ver_2.0\" " + Local("ver", "2.0"));
  Quiet("(hd1) add-menu fb.cfg " + Local("Fbinst.menu", "title Windows PE\n"));

  FbRun info = Fb("(hd1) info");
  ASSERT_EQ(info.exitCode, 0u) << info.output;
  auto v = Values(info.output);
  EXPECT_EQ(v["primary data size"], "15872");
  EXPECT_EQ(v["extended data size"], "131072");
  // The product's UD size: (primary + extended) sectors times 512.
  EXPECT_EQ((std::stoull(v["primary data size"]) + std::stoull(v["extended data size"])) * 512,
            (15872ull + 131072ull) * 512);
  // (3145733 + 511) / 512 = 6145 sectors, so 124927 sectors are expected to be free.
  EXPECT_EQ(v["extended free size"], std::to_string(131072 - (iso.size() + 511) / 512));
  // The three files are the image, the version file and the menu.
  EXPECT_EQ(v["files"], "3");
  EXPECT_NE(info.output.find("IVLM/10PEx64.iso"), std::string::npos);
  EXPECT_NE(info.output.find("fb.cfg  (menu)"), std::string::npos);

  Quiet("(hd1) export IVLM/10PEx64.iso " + Quote(dir_ / "files" / "back.iso"));
  EXPECT_EQ(Read(dir_ / "files" / "back.iso"), iso);
  // Asking for FB.CFG finds the menu added as fb.cfg.
  Quiet("(hd1) export FB.CFG " + Quote(dir_ / "files" / "back.cfg"));
  EXPECT_EQ(Read(dir_ / "files" / "back.cfg"), "title Windows PE\n");

  Quiet("(hd1) remove \"IVLM/Ver_2.0\"");
  EXPECT_EQ(Values(Fb("(hd1) info").output)["files"], "2");
  FbRun gone = Fb("(hd1) export IVLM/Ver_2.0 " + Quote(dir_ / "files" / "x"));
  EXPECT_NE(gone.exitCode, 0u);
  // After trimming, the error is a single line.
  EXPECT_EQ(Trim(gone.output), "Fbinst: error: file not found: IVLM/Ver_2.0");

  Quiet("(hd1) clear");
  info = Fb("(hd1) info");
  EXPECT_EQ(Values(info.output)["files"], "0");
  // After clear, the whole extended part is free again.
  EXPECT_EQ(Values(info.output)["extended free size"], "131072");
}

TEST_F(FbinstTest, HeldDiskCannotBeLocked) {
  Quiet(kFormat);
  sim::SetDiskHeld(*machine_, 1, true);
  // Format, add and clear each write to the disk, so each must fail while the disk is held.
  for (const std::string& cmd : {std::string(kFormat), "(hd1) add x " + Local("x", "x"), std::string("(hd1) clear")}) {
    SCOPED_TRACE(cmd);
    FbRun r = Fb(cmd);
    EXPECT_NE(r.exitCode, 0u);
    EXPECT_EQ(Trim(r.output), "Fbinst: error: can't lock disk");
  }
  // Reading needs no lock.
  EXPECT_EQ(Values(Fb("(hd1) info").output)["extended data size"], "131072");
  sim::SetDiskHeld(*machine_, 1, false);
  // Once the hold is released, writing works again.
  Quiet("(hd1) add x " + Local("x", "x"));
}

TEST_F(FbinstTest, CorruptedBootRecordIsReportedAndRestored) {
  FbRun none = Fb("(hd1) info");
  EXPECT_NE(none.exitCode, 0u);
  // The default stick has no fb boot record before the first format.
  EXPECT_EQ(Trim(none.output), "Fbinst: error: fb mbr not found");

  Quiet(kFormat);
  Quiet("(hd1) add IVLM/keep " + Local("keep", "kept data") + " --extended");
  // Two bytes are overwritten at offset 0x50 of sector 0. The area's files stay, as the export of
  // keep after restore shows.
  WriteImage(0x50, "\xDE\xAD");
  FbRun bad = Fb("(hd1) info");
  EXPECT_NE(bad.exitCode, 0u);
  EXPECT_NE(bad.output.find("fb mbr corrupted"), std::string::npos);
  // A corrupted record gives no values at all, not partial ones.
  EXPECT_EQ(bad.output.find("primary data size"), std::string::npos);
  FbRun add = Fb("(hd1) add y " + Local("y", "y"));
  EXPECT_NE(add.output.find("fb mbr corrupted"), std::string::npos);

  Quiet("(hd1) restore");
  FbRun info = Fb("(hd1) info");
  EXPECT_EQ(info.exitCode, 0u) << info.output;
  EXPECT_EQ(Values(info.output)["primary data size"], "15872");
  Quiet("(hd1) export IVLM/keep " + Quote(dir_ / "files" / "k"));
  EXPECT_EQ(Read(dir_ / "files" / "k"), "kept data");
}

TEST_F(FbinstTest, BadRequestsGiveOneErrorLine) {
  Quiet(kFormat);
  struct Case {
    std::string args;
    std::string output;
  };
  const Case cases[] = {
      {"(hd1) frobnicate", "Fbinst: error: unknown command: frobnicate"},
      {"(hdx) info", "Fbinst: error: invalid device: (hdx)"},
      {"(hd9) info", "Fbinst: error: can't open disk (hd9)"},
      {"(hd1) add a", "Fbinst: error: wrong number of arguments for add"},
      {"(hd1) add a Z:\\no\\such\\file", "Fbinst: error: can't open file Z:\\no\\such\\file"},
      {"(hd1) remove nothing", "Fbinst: error: file not found: nothing"},
      {"(hd1) format --force --fat32 --extended 64G", "Fbinst: error: the extended part is larger than the disk"},
      {"(hd1) format --force --bogus", "Fbinst: error: unknown option: --bogus"},
      {"(hd1) format --force --extended", "Fbinst: error: missing value for --extended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    FbRun r = Fb(c.args);
    // Each refusal exits with 1 and prints exactly one trimmed line.
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(Trim(r.output), c.output);
  }
  // None of them changed the area.
  EXPECT_EQ(Values(Fb("(hd1) info").output)["extended data size"], "131072");
}

// The exported stick, read by the host's sfdisk: the FAT32 partition starts
// after the area, in the table entry of the chosen geometry, and the area's
// own sectors are in the image.
TEST_F(FbinstTest, ExportedStickShowsTheDataPartitionAfterTheArea) {
  struct Case {
    const char* options;
    const char* slot;
  };
  // A plain format uses table slot 1 and --zip uses slot 4. The last character of the partition's
  // node name is that slot.
  for (const auto& c : {Case{"", "1"}, Case{" --zip", "4"}}) {
    SCOPED_TRACE(c.options);
    Quiet(std::string(kFormat) + c.options);
    Quiet("(hd1) add IVLM/a.iso " + Local("a.iso", "iso bytes") + " --extended");
    fs::path out = dir_ / "stick.img";
    auto r = test::RunTool({VLM_CLI_PATH, "--machine", (dir_ / "pc").string(), "machine", "export-disk", "1",
                            out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto sf = test::RunTool({"sfdisk", "--json", out.string()});
    ASSERT_EQ(sf.exitCode, 0) << sf.output;
    auto j = nlohmann::json::parse(sf.output)["partitiontable"];
    EXPECT_EQ(j["label"], "dos");
    ASSERT_EQ(j["partitions"].size(), 1u);
    const auto& p = j["partitions"][0];
    EXPECT_EQ(p["start"].get<uint64_t>(), kDataStart);
    // The partition reaches the end of the 8 GiB disk: 8 * 1024 MiB / 512 = 16777216 sectors.
    EXPECT_EQ(p["start"].get<uint64_t>() + p["size"].get<uint64_t>(), 8ull * 1024 * kMiB / 512);
    // Type c is the MBR code for FAT32 with LBA.
    EXPECT_EQ(p["type"], "c");
    EXPECT_EQ(p["bootable"], true);
    EXPECT_EQ(p["node"].get<std::string>().back(), c.slot[0]);
    // The area travels with the image: the exported copy reads back.
    auto area = sim::ud::Area::Open(out, false);
    EXPECT_EQ(area.ReadBytes("IVLM/a.iso"), "iso bytes");
    // The image is removed so that the next case exports into a fresh file.
    fs::remove(out);
  }
}

TEST_F(FbinstTest, RawFormatRemovesTheArea) {
  Quiet(kFormat);
  Quiet("(hd1) format --raw --force --fat32 --align");
  FbRun info = Fb("(hd1) info");
  EXPECT_NE(info.exitCode, 0u);
  // --raw removes the area instead of damaging it, so the error must not report corruption.
  EXPECT_EQ(info.output.find("corrupted"), std::string::npos);
  EXPECT_EQ(info.output.find("primary data size"), std::string::npos);
  auto e = machine_->ResolveDrive('E');
  ASSERT_TRUE(e && e->volume);
  EXPECT_EQ(e->volume->offset, 1 * kMiB);
}

// After the partition tool made room at the start, a format without --force
// puts the area there and leaves the partitions and their files alone.
TEST_F(FbinstTest, FormatWithoutForceKeepsTheDataPartition) {
  // The table holds a single partition of type 0x07 at 64 MiB, which leaves the first 64 MiB free
  // for the area.
  sim::PartitionTable t;
  t.style = sim::PartitionTable::Style::Mbr;
  sim::PartitionEntry data;
  data.number = 1;
  data.offset = 64 * kMiB;
  data.mbrType = 0x07;
  t.entries = {data};
  sim::WritePartitionTable(Image(), t);
  auto vol = sim::FormatPartitionVolume(*machine_, 1, 1, "NTFS", "DATA");
  auto letters = machine_->Letters();
  // E is taken from the stick's old volume and given to the new NTFS volume, so ResolveDrive('E')
  // names the data partition.
  letters.erase('E');
  machine_->SaveLetters(letters);
  sim::AssignLetter(*machine_, 'E', vol.id);
  std::ofstream(machine_->VolumeRoot(vol) / "user.txt") << "mine";

  // Without --force, the area has to fit in the free space in front of partition 1.
  Quiet("(hd1) format --fat32 --zip --align --primary 8M");
  EXPECT_EQ(Read(machine_->VolumeRoot(vol) / "user.txt"), "mine");
  auto e = machine_->ResolveDrive('E');
  ASSERT_TRUE(e && e->volume);
  EXPECT_EQ(e->volume->id, vol.id);
  auto v = Values(Fb("(hd1) info").output);
  // The extended part fills the room between the 8M primary part and 64 MiB: (64 - 8) MiB / 512 =
  // 114688 sectors.
  EXPECT_EQ(v["extended data size"], std::to_string((64 - 8) * kMiB / 512));
  EXPECT_EQ(v["usb mode"], "usb-zip");
}

TEST_F(FbinstTest, SaveLoadAndFormatWithArchive) {
  Quiet(kFormat);
  Quiet("(hd1) add IVLM/a " + Local("a", "first") + " --extended");
  Quiet("(hd1) add-menu fb.cfg " + Local("m", "menu"));
  // The archive is saved, the area cleared, and the archive loaded back, which must restore both
  // files.
  Quiet("(hd1) save " + Quote(dir_ / "files" / "ud.fba"));
  Quiet("(hd1) clear");
  Quiet("(hd1) load " + Quote(dir_ / "files" / "ud.fba"));
  EXPECT_EQ(Values(Fb("(hd1) info").output)["files"], "2");
  // Formatting with --archive fills the new area from the saved archive, menu included.
  Quiet(std::string(kFormat) + " --archive " + Quote(dir_ / "files" / "ud.fba"));
  FbRun info = Fb("(hd1) info");
  EXPECT_EQ(Values(info.output)["files"], "2");
  EXPECT_NE(info.output.find("fb.cfg  (menu)"), std::string::npos);
  FbRun bad = Fb("(hd1) load " + Local("junk", "not an archive"));
  EXPECT_EQ(bad.exitCode, 1u);
  EXPECT_NE(bad.output.find("invalid archive"), std::string::npos);
}

}  // namespace
}  // namespace vlm
