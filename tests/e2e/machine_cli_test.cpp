// The machine commands of velmorin-cli, run as a technician would.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/run_tool.h"
#include "support/test_machine.h"

using namespace vlm;
using nlohmann::json;

namespace {

// Fixture for the velmorin-cli machine commands: each test has its own temporary folder, and the
// machine lives in its "pc" subfolder.
class MachineCli : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::MakeTempDir("vlm-cli"); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  test::ToolResult Cli(std::vector<std::string> args) {
    // Puts the CLI path and "--machine <dir>/pc" in front of the given arguments, so every call
    // acts on this test's machine.
    args.insert(args.begin(), {VLM_CLI_PATH, "--machine", (dir_ / "pc").string()});
    return test::RunTool(args);
  }
  json Show() {
    auto r = Cli({"machine", "show", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The output is parsed even when the EXPECT above fails, so output that is not JSON makes
    // json::parse throw and ends the test.
    return json::parse(r.output);
  }
  std::filesystem::path dir_;
};

}  // namespace

TEST_F(MachineCli, DefaultMachineHoldsTheSystemDiskAndAUsbStick) {
  auto r = Cli({"machine", "init"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  json m = Show();
  EXPECT_EQ(m["template"], "win10-uefi");
  EXPECT_EQ(m["firmware"], "uefi");
  // Disk 0 is the system disk and disk 1 is the USB stick; 64ull << 30 below is 64 GiB in bytes,
  // and the stick's 8ull << 30 is 8 GiB.
  ASSERT_EQ(m["disks"].size(), 2u);
  const json& sys = m["disks"][0];
  EXPECT_EQ(sys["style"], "GPT");
  EXPECT_EQ(sys["size"], 64ull << 30);
  // Four GPT partitions: the first two are checked by type GUID, the last two by their letters C:
  // and D:.
  ASSERT_EQ(sys["partitions"].size(), 4u);
  EXPECT_EQ(sys["partitions"][0]["type"], "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}");
  EXPECT_EQ(sys["partitions"][1]["type"], "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}");
  EXPECT_EQ(sys["partitions"][2]["letter"], "C:");
  EXPECT_EQ(sys["partitions"][3]["letter"], "D:");
  const json& usb = m["disks"][1];
  EXPECT_EQ(usb["kind"], "usb");
  EXPECT_EQ(usb["size"], 8ull << 30);
  EXPECT_EQ(usb["partitions"][0]["fileSystem"], "FAT32");
  // The stick is a removable drive; Z: is the host as a network drive.
  bool sawRemovable = false, sawRemote = false;
  // Each flag takes the type of the last entry with that letter, so E: or Z: with the wrong type
  // fails even though the letter is there.
  for (const auto& d : m["drives"]) {
    if (d["letter"] == "E:") sawRemovable = d["type"] == "removable";
    if (d["letter"] == "Z:") sawRemote = d["type"] == "remote";
  }
  EXPECT_TRUE(sawRemovable);
  EXPECT_TRUE(sawRemote);
  // The image holds the real table: sfdisk reads it.
  auto sf = test::RunTool({"sfdisk", "--json", (dir_ / "pc/disks/0/disk.img").string()});
  ASSERT_EQ(sf.exitCode, 0) << sf.output;
  json table = json::parse(sf.output);
  EXPECT_EQ(table["partitiontable"]["label"], "gpt");
  EXPECT_EQ(table["partitiontable"]["partitions"].size(), 4u);
}

TEST_F(MachineCli, EveryTemplateInitialises) {
  // Each remaining template is made with "--dir" in its own folder and read back with "--machine";
  // win10-uefi is covered by the other tests.
  for (const char* t : {"win7-bios", "winxp", "winpe"}) {
    auto r = test::RunTool({VLM_CLI_PATH, "machine", "init", "--template", t, "--dir", (dir_ / t).string()});
    ASSERT_EQ(r.exitCode, 0) << t << ": " << r.output;
    auto s = test::RunTool({VLM_CLI_PATH, "--machine", (dir_ / t).string(), "machine", "show", "--json"});
    ASSERT_EQ(s.exitCode, 0) << s.output;
    json m = json::parse(s.output);
    EXPECT_EQ(m["template"], t);
    // Of these three, only winpe uses UEFI; win7-bios and winxp use BIOS.
    EXPECT_EQ(m["firmware"], std::string(t) == "winpe" ? "uefi" : "bios");
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "winxp/volumes"));
}

TEST_F(MachineCli, InitRefusesAnExistingMachineAndUnknownTemplates) {
  // A second init into the same folder must fail and say "exists"; an unknown template must be
  // refused, and its name must appear in the message.
  ASSERT_EQ(Cli({"machine", "init"}).exitCode, 0);
  auto again = Cli({"machine", "init"});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.output.find("exists"), std::string::npos) << again.output;
  auto bad = test::RunTool({VLM_CLI_PATH, "machine", "init", "--template", "win95", "--dir", (dir_ / "x").string()});
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_NE(bad.output.find("win95"), std::string::npos);
}

TEST_F(MachineCli, UnplugAndPlugKeepTheStickLetter) {
  ASSERT_EQ(Cli({"machine", "init"}).exitCode, 0);
  // Adds a 2G FAT32 USB disk labelled DATA as disk 2; it must take F:, the letter after the
  // stick's E:.
  ASSERT_EQ(Cli({"machine", "add-disk", "--size", "2G", "--kind", "usb", "--format", "FAT32", "--label", "DATA"}).exitCode, 0);
  json m = Show();
  ASSERT_EQ(m["disks"].size(), 3u);
  std::string letter = m["disks"][2]["partitions"][0]["letter"];
  EXPECT_EQ(letter, "F:");
  // After the unplug, disk 2 stays in the list with present set to false and F: leaves the drive
  // list; after the plug it must get F: back.
  ASSERT_EQ(Cli({"machine", "unplug", "2"}).exitCode, 0);
  m = Show();
  EXPECT_FALSE(m["disks"][2]["present"].get<bool>());
  for (const auto& d : m["drives"]) EXPECT_NE(d["letter"], "F:");
  ASSERT_EQ(Cli({"machine", "plug", "2"}).exitCode, 0);
  m = Show();
  EXPECT_EQ(m["disks"][2]["partitions"][0]["letter"], "F:");
  // A disk number that does not exist fails with "no disk 9".
  auto bad = Cli({"machine", "unplug", "9"});
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_NE(bad.output.find("no disk 9"), std::string::npos) << bad.output;
}

TEST_F(MachineCli, DamagedDiskFileIsNamedAndNothingChanges) {
  ASSERT_EQ(Cli({"machine", "init"}).exitCode, 0);
  auto file = dir_ / "pc/disks/1/disk.json";
  { std::ofstream(file) << "{\"number\": 1, \"sectorSize\": 333}"; }
  auto r = Cli({"machine", "show"});
  EXPECT_NE(r.exitCode, 0);
  // The error must name the damaged file's path.
  EXPECT_NE(r.output.find("disks/1/disk.json"), std::string::npos) << r.output;
  // hold fails as well, and the file must read back byte for byte, so a refused command does not
  // rewrite the description.
  auto h = Cli({"machine", "hold", "1"});
  EXPECT_NE(h.exitCode, 0);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{\"number\": 1, \"sectorSize\": 333}");
}

TEST_F(MachineCli, BadSizesAndKindsAreRefused) {
  ASSERT_EQ(Cli({"machine", "init"}).exitCode, 0);
  // Each set must be refused: a size that is not a number, a zero size, an unknown kind, and an
  // unknown format.
  for (auto args : std::vector<std::vector<std::string>>{{"--size", "lots"},
                                                          {"--size", "0"},
                                                          {"--size", "1G", "--kind", "floppy"},
                                                          {"--size", "1G", "--format", "HFS"}}) {
    std::vector<std::string> full = {"machine", "add-disk"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = Cli(full);
    // args[1] is the size value, printed to show which set was accepted.
    EXPECT_NE(r.exitCode, 0) << args[1];
  }
  // No refused call added a disk: only init's two remain.
  EXPECT_EQ(Show()["disks"].size(), 2u);
}

TEST_F(MachineCli, RunsAWindowsCommandLineInsideTheMachine) {
  ASSERT_EQ(Cli({"machine", "init"}).exitCode, 0);
  // A program in System32 is found by name, ".exe" added, as the system does.
  auto sys32 = dir_ / "pc/volumes";
  std::filesystem::path target;
  // The system volume is the one whose Windows\System32 holds "config"; the test helper is copied
  // there as helper.exe.
  for (const auto& v : std::filesystem::directory_iterator(sys32)) {
    auto p = v.path() / "root/Windows/System32";
    if (std::filesystem::exists(p / "config")) target = p / "helper.exe";
  }
  ASSERT_FALSE(target.empty());
  std::filesystem::copy_file(VLM_TEST_HELPER_PATH, target);
  // The command names "helper" without ".exe" and holds a quoted argument and an escaped quote;
  // the helper prints its raw command line and each argument in brackets, so "two words" must
  // arrive as one argument and a\"b must arrive as a"b.
  auto r = Cli({"machine", "run", R"(helper cmdline args "two words" a\"b exit 7)"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find(R"(CMDLINE=helper cmdline args "two words" a\"b exit 7)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[two words]"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(R"([a"b])"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Exit code: 0"), std::string::npos) << r.output;  // "args" is the last step
  // A 200 ms limit on a 5000 ms sleep: the run must report exit code 258 instead of the helper's
  // own code.
  auto timed = Cli({"machine", "run", "helper sleep 5000", "--timeout", "200"});
  EXPECT_NE(timed.output.find("Exit code: 258"), std::string::npos) << timed.output;
  // An unknown program makes the CLI itself fail, with a "cannot find the file" message.
  auto missing = Cli({"machine", "run", "nosuchtool.exe /x"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.output.find("cannot find the file"), std::string::npos) << missing.output;
}

TEST_F(MachineCli, ExportedStickIsARealFat32Disk) {
  ASSERT_EQ(Cli({"machine", "init"}).exitCode, 0);
  // Put a file on the stick (E:) the way a program of the machine would.
  json m = Show();
  std::filesystem::path root;
  for (const auto& v : std::filesystem::directory_iterator(dir_ / "pc/volumes"))
    if (v.path().filename().string().rfind("disk1-", 0) == 0) root = v.path() / "root";
  ASSERT_FALSE(root.empty());
  std::filesystem::create_directories(root / "VLM");
  { std::ofstream(root / "VLM/readme.txt") << "made on the simulated PC\n"; }
  auto image = (dir_ / "stick.img").string();
  // Exports disk 1 as a raw image, which only host tools check from here on.
  auto r = Cli({"machine", "export-disk", "1", image});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto sf = test::RunTool({"sfdisk", "--json", image});
  ASSERT_EQ(sf.exitCode, 0) << sf.output;
  json table = json::parse(sf.output)["partitiontable"];
  EXPECT_EQ(table["label"], "dos");
  ASSERT_EQ(table["partitions"].size(), 1u);
  // One partition in a DOS table, of type c.
  EXPECT_EQ(table["partitions"][0]["type"], "c");
  // sfdisk gives the start in 512-byte sectors: a start of 2048 gives byte offset 1048576, which
  // is passed to mtools as image@@offset.
  uint64_t offset = table["partitions"][0]["start"].get<uint64_t>() * 512;
  auto dir = test::RunTool({"mdir", "-b", "-/", "-i", image + "@@" + std::to_string(offset), "::"},
                           "MTOOLS_SKIP_CHECK=1");
  ASSERT_EQ(dir.exitCode, 0) << dir.output;
  EXPECT_NE(dir.output.find("readme.txt"), std::string::npos) << dir.output;
  auto label = test::RunTool({"mlabel", "-s", "-i", image + "@@" + std::to_string(offset), "::"},
                             "MTOOLS_SKIP_CHECK=1");
  // mlabel -s prints the volume label, which must contain UDISK.
  EXPECT_NE(label.output.find("UDISK"), std::string::npos) << label.output;
}
