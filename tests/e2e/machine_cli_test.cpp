// The machine commands of velmorin-cli, run as a technician would.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/run_tool.h"
#include "support/test_machine.h"

using namespace vlm;
using nlohmann::json;

namespace {

class MachineCli : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::MakeTempDir("vlm-cli"); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  test::ToolResult Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {VLM_CLI_PATH, "--machine", (dir_ / "pc").string()});
    return test::RunTool(args);
  }
  json Show() {
    auto r = Cli({"machine", "show", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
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
  ASSERT_EQ(m["disks"].size(), 2u);
  const json& sys = m["disks"][0];
  EXPECT_EQ(sys["style"], "GPT");
  EXPECT_EQ(sys["size"], 64ull << 30);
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
  for (const char* t : {"win7-bios", "winxp", "winpe"}) {
    auto r = test::RunTool({VLM_CLI_PATH, "machine", "init", "--template", t, "--dir", (dir_ / t).string()});
    ASSERT_EQ(r.exitCode, 0) << t << ": " << r.output;
    auto s = test::RunTool({VLM_CLI_PATH, "--machine", (dir_ / t).string(), "machine", "show", "--json"});
    ASSERT_EQ(s.exitCode, 0) << s.output;
    json m = json::parse(s.output);
    EXPECT_EQ(m["template"], t);
    EXPECT_EQ(m["firmware"], std::string(t) == "winpe" ? "uefi" : "bios");
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "winxp/volumes"));
}

TEST_F(MachineCli, InitRefusesAnExistingMachineAndUnknownTemplates) {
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
  ASSERT_EQ(Cli({"machine", "add-disk", "--size", "2G", "--kind", "usb", "--format", "FAT32", "--label", "DATA"}).exitCode, 0);
  json m = Show();
  ASSERT_EQ(m["disks"].size(), 3u);
  std::string letter = m["disks"][2]["partitions"][0]["letter"];
  EXPECT_EQ(letter, "F:");
  ASSERT_EQ(Cli({"machine", "unplug", "2"}).exitCode, 0);
  m = Show();
  EXPECT_FALSE(m["disks"][2]["present"].get<bool>());
  for (const auto& d : m["drives"]) EXPECT_NE(d["letter"], "F:");
  ASSERT_EQ(Cli({"machine", "plug", "2"}).exitCode, 0);
  m = Show();
  EXPECT_EQ(m["disks"][2]["partitions"][0]["letter"], "F:");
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
  EXPECT_NE(r.output.find("disks/1/disk.json"), std::string::npos) << r.output;
  auto h = Cli({"machine", "hold", "1"});
  EXPECT_NE(h.exitCode, 0);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{\"number\": 1, \"sectorSize\": 333}");
}

TEST_F(MachineCli, BadSizesAndKindsAreRefused) {
  ASSERT_EQ(Cli({"machine", "init"}).exitCode, 0);
  for (auto args : std::vector<std::vector<std::string>>{{"--size", "lots"},
                                                          {"--size", "0"},
                                                          {"--size", "1G", "--kind", "floppy"},
                                                          {"--size", "1G", "--format", "HFS"}}) {
    std::vector<std::string> full = {"machine", "add-disk"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = Cli(full);
    EXPECT_NE(r.exitCode, 0) << args[1];
  }
  EXPECT_EQ(Show()["disks"].size(), 2u);
}
