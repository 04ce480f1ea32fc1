// `velmorin-cli disks` on a machine made with `machine init`, as a
// technician or a script sees it.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "support/run_tool.h"
#include "support/test_machine.h"

using namespace vlm;
using nlohmann::json;

namespace {

// Each test gets a fresh machine, made by the CLI's own machine init in a temporary folder;
// TearDown deletes that folder.
class DisksCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("vlm-disks-cli");
    auto r = Cli({"machine", "init"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  test::ToolResult Cli(std::vector<std::string> args) {
    // The binary and --machine are put in front so that every call addresses this test's machine.
    args.insert(args.begin(), {VLM_CLI_PATH, "--machine", (dir_ / "pc").string()});
    return test::RunTool(args);
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the line ends, and a final line end adds no empty line to the count.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(DisksCli, ListsTheStickThenTheHardDisk) {
  auto r = Cli({"disks"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto lines = Lines(r.output);
  // Sticks come first as (hdN) with their letters, then each hard disk as [hdN] with its lettered
  // partitions indented below; the EFI system and reserved partitions are not shown.
  ASSERT_EQ(lines.size(), 4u) << r.output;
  EXPECT_EQ(lines[0], "(hd1) E: Generic Flash Disk (8.0 GB)");
  EXPECT_EQ(lines[1], "[hd0] SATA SSD 64GB (64.0 GB)");
  EXPECT_EQ(lines[2].rfind("  C: | ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(" | NTFS | free "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind("  D: | ", 0), 0u) << lines[3];
  // The EFI system partition got a letter only for the scan; none is left.
  auto show = json::parse(Cli({"machine", "show", "--json"}).output);
  // machine show runs after the listing has exited, so any letter still held from the scan would
  // appear here.
  for (const auto& d : show["drives"]) EXPECT_NE(d["letter"], "F:") << d.dump();
}

TEST_F(DisksCli, JsonForScriptsAndMoreSticks) {
  // This stick becomes disk 2 and takes F:; the bare usb-hdd is disk 3, and the card reader is
  // disk 4, which is unplugged next.
  auto add = Cli({"machine", "add-disk", "--size", "16G", "--kind", "usb", "--format", "FAT32", "--label", "DATA"});
  ASSERT_EQ(add.exitCode, 0) << add.output;
  // A bare stick without a partition: listed without letters.
  add = Cli({"machine", "add-disk", "--size", "512M", "--kind", "usb-hdd"});
  ASSERT_EQ(add.exitCode, 0) << add.output;
  // A card reader without its card is no candidate.
  add = Cli({"machine", "add-disk", "--size", "2G", "--kind", "card-reader"});
  ASSERT_EQ(add.exitCode, 0) << add.output;
  ASSERT_EQ(Cli({"machine", "unplug", "4"}).exitCode, 0);

  auto r = Cli({"disks", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  json j = json::parse(r.output);
  // There are three entries: the empty card reader is left out, while the bare disk is listed
  // without letters.
  ASSERT_EQ(j["usb"].size(), 3u) << r.output;
  EXPECT_EQ(j["usb"][0]["text"], "(hd1) E: Generic Flash Disk (8.0 GB)");
  EXPECT_EQ(j["usb"][1]["number"], 2);
  EXPECT_EQ(j["usb"][1]["letters"], json::array({"F:"}));
  // The size is given in bytes: 16 << 30 is 17179869184.
  EXPECT_EQ(j["usb"][1]["size"], 16ll << 30);
  EXPECT_EQ(j["usb"][1]["text"], "(hd2) F: Generic Flash Disk (16.0 GB)");
  EXPECT_EQ(j["usb"][2]["text"], "(hd3) External USB 3.0 HDD (512.0 MB)");
  ASSERT_EQ(j["hardDisks"].size(), 1u);
  EXPECT_EQ(j["hardDisks"][0]["name"], "SATA SSD 64GB");
  // Only C: and D: are listed among the system disk's partitions.
  ASSERT_EQ(j["hardDisks"][0]["partitions"].size(), 2u);
  EXPECT_EQ(j["hardDisks"][0]["partitions"][0]["letter"], "C:");
  EXPECT_EQ(j["hardDisks"][0]["partitions"][0]["fileSystem"], "NTFS");
  EXPECT_EQ(j["hardDisks"][0]["partitions"][1]["letter"], "D:");
}

}  // namespace
