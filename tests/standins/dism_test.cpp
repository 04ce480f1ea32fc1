// Dism.exe on the simulated PC: the help texts, the driver export from the
// machine's driver store and the refused command lines.
#include <gtest/gtest.h>

#include "system_tools_fixture.h"

namespace vlm::test {
namespace {

// Runs Dism.exe on a simulated machine and checks three things: its help texts, a driver export to
// an existing folder, and the exit codes and messages of refused command lines. SetUp seeds the
// driver store with two package folders that each hold an .inf file, and a third folder that holds
// none. Each test reads the exit code and captured output that the fixture's Run returns.
class DismTest : public SystemToolsTest {
 protected:
  void SetUp() override {
    SystemToolsTest::SetUp();
    const std::string store = "C:\\Windows\\System32\\DriverStore\\FileRepository\\";
    WriteFile(store + "net.inf_amd64_1a2b\\net.inf", "[Version]\r\nClass=Net\r\n");
    WriteFile(store + "net.inf_amd64_1a2b\\net.sys", "net driver");
    WriteFile(store + "disk.inf_amd64_9f\\disk.inf", "[Version]\r\nClass=DiskDrive\r\n");
    WriteFile(store + "disk.inf_amd64_9f\\x64\\disk.sys", "disk driver");
    // This folder has no .inf file, so the export must neither count it nor copy it.
    WriteFile(store + "leftover\\readme.txt", "no package here");
  }
};

TEST_F(DismTest, HelpTexts) {
  auto general = Run("Dism.exe /English /?");
  EXPECT_EQ(general.code, 0u);
  EXPECT_NE(general.output.find("Deployment Image Servicing and Management tool"), std::string::npos);
  EXPECT_NE(general.output.find("/Export-Driver"), std::string::npos);
  auto exportHelp = Run("dism.exe /English /online /Export-Driver /?");
  EXPECT_EQ(exportHelp.code, 0u);
  EXPECT_NE(exportHelp.output.find("/Destination:"), std::string::npos);
}

TEST_F(DismTest, ExportsTheDriverStore) {
  // The destination has to exist before the export. The refused cases expect code 3 for a missing
  // destination.
  fs::create_directories(Host("D:\\Driver Backup"));
  // The whole option is quoted so that the space in the path stays inside one argument.
  auto r = Run("Dism.exe /English /online /Export-Driver \"/Destination:D:\\Driver Backup\"");
  ASSERT_EQ(r.code, 0u) << r.output;
  // Only the two folders with an .inf are counted, so the export reports "of 2". They are numbered
  // as oem0 and oem1.
  EXPECT_NE(r.output.find("Exporting 1 of 2 - oem0.inf: The driver package successfully exported."),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Exporting 2 of 2 - oem1.inf"), std::string::npos);
  EXPECT_NE(r.output.find("The operation completed successfully."), std::string::npos);
  EXPECT_EQ(ReadFile("D:\\Driver Backup\\net.inf_amd64_1a2b\\net.sys"), "net driver");
  // Subfolders such as x64 are copied with the package.
  EXPECT_EQ(ReadFile("D:\\Driver Backup\\disk.inf_amd64_9f\\x64\\disk.sys"), "disk driver");
  EXPECT_FALSE(fs::exists(Host("D:\\Driver Backup\\leftover")));
}

TEST_F(DismTest, RefusedCommandLines) {
  struct Case {
    std::string args;
    uint32_t code;
    std::string text;
  };
  // Exit code 87 is expected for each malformed or incomplete command line. Code 3 is expected
  // only for the missing path.
  for (const auto& c : std::vector<Case>{
           {"/online /Export-Driver /Destination:D:\\Missing", 3, "The system cannot find the path specified."},
           {"/online /Export-Driver", 87, "/Destination option is missing"},
           {"/Export-Driver /Destination:D:\\", 87, "No servicing command"},
           {"/online /Bogus", 87, "The option /Bogus is unknown."}}) {
    auto r = Run("Dism.exe /English " + c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << "\n" << r.output;
  }
  // The failed export must not create the missing destination.
  EXPECT_FALSE(fs::exists(Host("D:\\Missing")));
}

}  // namespace
}  // namespace vlm::test
