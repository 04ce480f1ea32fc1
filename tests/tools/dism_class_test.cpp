// TDismClass against the Dism.exe stand-in in the machine's System32:
// the choice of program, the probe and the driver export.
#include <gtest/gtest.h>

#include <atomic>

#include "tools/dism_class.h"
#include "tools_machine.h"

namespace vlm::test {
namespace {

using tools::TDismClass;

class DismClassTest : public ToolsMachine {};

TEST_F(DismClassTest, ProbesAndExportsDrivers) {
  const std::string store = "C:\\Windows\\System32\\DriverStore\\FileRepository\\";
  WriteFile(store + "usb.inf_amd64_77\\usb.inf", "[Version]\r\n");
  WriteFile(store + "usb.inf_amd64_77\\usb.sys", "usb");
  WriteFile(store + "gpu.inf_amd64_01\\gpu.inf", "[Version]\r\n");
  TDismClass dism(*config_);
  EXPECT_TRUE(platform::winpath::EqualsNoCase(dism.DismPath(), "C:\\Windows\\System32\\Dism.exe")) << dism.DismPath();
  EXPECT_FALSE(dism.UsesOwnCopy());
  ASSERT_TRUE(dism.Probe()) << dism.LastError;
  EXPECT_TRUE(dism.SupportsDriverExport());

  std::string output;
  fs::create_directories(Host("D:\\Backup Drivers"));
  ASSERT_TRUE(dism.ExportDrivers("D:\\Backup Drivers", output)) << output;
  EXPECT_NE(output.find("Exporting 2 of 2"), std::string::npos) << output;
  EXPECT_EQ(ReadFile("D:\\Backup Drivers\\usb.inf_amd64_77\\usb.sys"), "usb");
  EXPECT_TRUE(Exists("D:\\Backup Drivers\\gpu.inf_amd64_01\\gpu.inf"));

  // A missing destination: the tool runs, but the export fails.
  output.clear();
  EXPECT_FALSE(dism.ExportDrivers("D:\\Nowhere", output));
  EXPECT_EQ(dism.LastExitCode(), 3u);
  EXPECT_NE(output.find("cannot find the path"), std::string::npos);
}

TEST_F(DismClassTest, RunKeepsAllOutputAndTheLatestChunk) {
  TDismClass dism(*config_);
  std::string output = "before\n";
  std::vector<std::string> latest;
  ASSERT_TRUE(dism.Run("  /?  ", output, &latest));
  EXPECT_EQ(output.rfind("before\n", 0), 0u);
  EXPECT_NE(output.find("Deployment Image Servicing and Management tool"), std::string::npos);
  EXPECT_FALSE(latest.empty());
}

TEST_F(DismClassTest, NoToolMeansNotUsable) {
  fs::remove(Host("C:\\Windows\\System32\\Dism.exe"));
  TDismClass dism(*config_);
  EXPECT_FALSE(dism.Probe());
  EXPECT_FALSE(dism.SupportsDriverExport());
  EXPECT_FALSE(dism.LastError.empty());
  // Put back, a re-probe finds it; the cached answer alone does not.
  fs::copy_file(program_ / ".." / "machine" / "System32" / "Dism.exe", Host("C:\\Windows\\System32\\Dism.exe"));
  EXPECT_FALSE(dism.Probe());
  EXPECT_TRUE(dism.Reprobe());
}

TEST_F(DismClassTest, CancelStopsTheTool) {
  std::atomic<bool> cancel{true};
  TDismClass dism(*config_, &cancel);
  std::string output;
  EXPECT_FALSE(dism.Run("/?", output));
  EXPECT_EQ(dism.LastError, "Cancelled");
}

}  // namespace
}  // namespace vlm::test

namespace vlm::test {
namespace {

// The program's own copy is taken only when it passes the digest list and
// is newer than the system's tool (10.0.19041.844).
TEST_F(DismClassTest, OwnCopyOnlyWhenVerifiedAndNewer) {
  const std::string own = config_->BinDir + "amd64\\dism.exe";
  struct Case {
    std::string version;
    bool recorded;
    bool chosen;
  };
  // The unlisted case first: a later case lists the same bytes.
  for (const auto& c : std::vector<Case>{{"10.0.22621.1", false, false},
                                         {"10.0.22621.1", true, true},
                                         {"10.0.19041.844", true, false},
                                         {"6.1.7600.16385", true, false}}) {
    WriteFile(own, std::string("MZ program\0", 11) + "VLM-FILE-VERSION:" + c.version + std::string(1, '\0'));
    if (c.recorded) config_->RecordFileDigest(own);
    TDismClass dism(*config_);
    EXPECT_EQ(dism.UsesOwnCopy(), c.chosen) << c.version << " recorded " << c.recorded;
    EXPECT_EQ(platform::winpath::EqualsNoCase(dism.DismPath(), own), c.chosen) << dism.DismPath();
  }
}

}  // namespace
}  // namespace vlm::test
