// wimlib-imagex.exe: Windows paths mapped to the machine's folders, the
// host's wimlib-imagex doing the work, its output passed through with the
// Windows paths put back; --snapshot refused with a notice.
#include <gtest/gtest.h>

#include <fstream>

#include "support/run_tool.h"
#include "system_tools_fixture.h"

using namespace vlm;
namespace fs = std::filesystem;

namespace {

class WimlibImagex : public test::SystemToolsTest {
 protected:
  std::string Tool() {
    // Quoted so that a path with spaces stays one argument on the command line.
    return "\"" + machine_->WindowsPathOf(fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / "wimlib-imagex.exe") +
           "\"";
  }
  void MakeSource() {
    fs::path src = Host("C:\\") / "WimSrc";
    fs::create_directories(src / "sub");
    std::ofstream(src / "a.txt") << "first file\n";
    // A 5000-byte second file in a subfolder, so the capture holds a nested tree as well as a
    // small file.
    std::ofstream(src / "sub" / "b.txt") << std::string(5000, 'b');
  }
};

TEST_F(WimlibImagex, CapturesAndAppendsThroughWindowsPaths) {
  MakeSource();
  auto r = Run(Tool() + " capture C:\\WimSrc\\ \"C:\\Out\\t.wim\" \"First\" \"one\" --compress=LZX");
  // The folder of the target must exist, as with the real tool.
  EXPECT_NE(r.code, 0u) << r.output;
  fs::create_directories(Host("C:\\") / "Out");
  r = Run(Tool() + " capture C:\\WimSrc\\ \"C:\\Out\\t.wim\" \"First\" \"one\" --compress=LZX");
  ASSERT_EQ(r.code, 0u) << r.output;
  EXPECT_NE(r.output.find("Archiving file data"), std::string::npos) << r.output;
  // No host folder of the machine may appear in the output; paths must come back in their Windows
  // form.
  EXPECT_EQ(r.output.find(machine_->Dir().string()), std::string::npos) << "host path leaked: " << r.output;
  r = Run(Tool() + " append C:\\WimSrc\\ \"C:\\Out\\t.wim\" \"Second\" \"two\" --compress=LZX --snapshot");
  ASSERT_EQ(r.code, 0u) << r.output;
  // The refused --snapshot is announced, yet the append still succeeds.
  EXPECT_NE(r.output.find("--snapshot is not available; capturing the live folder"), std::string::npos);

  auto info = test::RunTool({"wimlib-imagex", "info", (Host("C:\\Out") / "t.wim").string()});
  ASSERT_EQ(info.exitCode, 0) << info.output;
  size_t count = info.output.find("Image Count:");
  ASSERT_NE(count, std::string::npos) << info.output;
  // Skips the 12 characters of "Image Count:" and the spaces after it. Comparing two characters
  // with "2" plus a newline also rejects a count such as 20.
  size_t digit = info.output.find_first_not_of(' ', count + 12);
  ASSERT_NE(digit, std::string::npos);
  EXPECT_EQ(info.output.substr(digit, 2), "2\n") << info.output;
  EXPECT_NE(info.output.find("Second"), std::string::npos);

  r = Run(Tool() + " info \"C:\\Out\\t.wim\"");
  ASSERT_EQ(r.code, 0u) << r.output;
  EXPECT_NE(r.output.find("C:\\Out\\t.wim"), std::string::npos) << r.output;
}

TEST_F(WimlibImagex, AMissingFolderIsAClearError) {
  auto r = Run(Tool() + " capture Q:\\Nothing\\ \"C:\\x.wim\" \"n\" \"d\"");
  EXPECT_NE(r.code, 0u);
  // The error names the folder as it was given, not as a host path.
  EXPECT_NE(r.output.find("Q:\\Nothing\\"), std::string::npos) << r.output;
}

}  // namespace
