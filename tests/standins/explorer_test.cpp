// explorer.exe of the simulated PC records what it was asked to show in the
// machine's shell.log, next to the lines of the shell's "open".
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "standins/system_tools_fixture.h"

namespace vlm::test {
namespace {

using ExplorerTest = SystemToolsTest;
using nlohmann::json;

std::vector<json> ShellLog(const fs::path& machineDir) {
  std::vector<json> lines;
  std::ifstream in(machineDir / "shell.log");
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST_F(ExplorerTest, SelectIsRecorded) {
  WriteFile("C:\\Data\\My Files\\report, final.txt", "x");
  // The product's parameters: "/n, /e, /select, " and the path, unquoted.
  Ran r = Run("explorer /n, /e, /select, C:\\Data\\My Files\\report, final.txt");
  EXPECT_EQ(r.code, 1u);
  auto log = ShellLog(machine_->Dir());
  ASSERT_EQ(log.size(), 1u);
  const json& line = log[0];
  EXPECT_EQ(line["program"], "explorer.exe");
  EXPECT_EQ(line["select"], "C:\\Data\\My Files\\report, final.txt");
  EXPECT_EQ(line["open"], "C:\\Data\\My Files");
  EXPECT_EQ(line["file"], "C:\\Data\\My Files\\report, final.txt");
  EXPECT_EQ(line["arguments"], json({"/n", "/e", "/select", "C:\\Data\\My Files\\report, final.txt"}));
  EXPECT_EQ(line["parameters"], "/n, /e, /select, C:\\Data\\My Files\\report, final.txt");
  EXPECT_EQ(line["newWindow"], true);
  EXPECT_EQ(line["explore"], true);
  EXPECT_EQ(line["exists"], true);
  EXPECT_EQ(line["verb"], "open");
  EXPECT_TRUE(line["pid"].is_number());
}

TEST_F(ExplorerTest, FoldersAndShellOpenShareTheLog) {
  // A plain folder, quoted, relative to the current folder.
  EXPECT_EQ(Run("explorer.exe \"Program Files\"", "C:\\").code, 1u);
  // Through the shell's open, the way the product starts it.
  WriteFile("C:\\Data\\a.txt", "x");
  EXPECT_GT(processes_->ShellExecute("open", "explorer", "/n, /e, /select, C:\\Data\\a.txt", "", platform::kSwShowNormal),
            32u);
  // A missing file is still recorded, marked as such.
  EXPECT_EQ(Run("explorer /select,C:\\Data\\gone.txt").code, 1u);
  // The shell's own line for a folder.
  EXPECT_GT(processes_->ShellExecute("explore", "C:\\Data", "", "", platform::kSwShowNormal), 32u);

  std::vector<json> log;
  for (int i = 0; i < 500; ++i) {
    log = ShellLog(machine_->Dir());
    if (log.size() >= 4) break;
    usleep(10000);
  }
  ASSERT_EQ(log.size(), 4u);
  std::map<std::string, json> bySelect;
  json shellLine;
  for (const auto& l : log) {
    if (!l.contains("program")) {
      shellLine = l;
    } else {
      bySelect[l.value("select", "") + "|" + l.value("open", "")] = l;
    }
  }
  ASSERT_TRUE(bySelect.count("|C:\\Program Files"));
  EXPECT_EQ(bySelect["|C:\\Program Files"]["newWindow"], false);
  ASSERT_TRUE(bySelect.count("C:\\Data\\a.txt|C:\\Data"));
  EXPECT_EQ(bySelect["C:\\Data\\a.txt|C:\\Data"]["exists"], true);
  ASSERT_TRUE(bySelect.count("C:\\Data\\gone.txt|C:\\Data"));
  EXPECT_EQ(bySelect["C:\\Data\\gone.txt|C:\\Data"]["exists"], false);
  EXPECT_EQ(shellLine["verb"], "explore");
  EXPECT_EQ(shellLine["file"], "C:\\Data");
  // Every line carries the fields of the shell's line.
  for (const auto& l : log)
    for (const char* key : {"verb", "file", "parameters", "directory", "show", "pid"}) EXPECT_TRUE(l.contains(key)) << key;
}

}  // namespace
}  // namespace vlm::test
