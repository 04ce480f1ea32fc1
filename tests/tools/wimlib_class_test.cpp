// The wimlib adapter: exact command lines, the progress-line rules, and real
// captures, appends, renames and deletes through the wimlib-imagex stand-in,
// read back with LoadWimInfo.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "tools/adapter_machine.h"
#include "tools/wimlib_fixture.h"
#include "tools/file_helpers.h"
#include "tools/wimlib_class.h"
#include "tools/win_imaging_class.h"

using namespace vlm;
namespace fs = std::filesystem;
using tools::TWimlibClass;

namespace {

// Used only to build command strings. None of the WimlibCommands tests starts it.
constexpr const char* kTool = "C:\\P\\Data\\Bin\\amd64\\wimlib-imagex.exe";

// The numeric argument picks the compression: 0 gives XPRESS, 1 gives LZX, and 2 gives LZMS plus
// --solid. Name and description are trimmed and quoted. The source stays unquoted and gets a
// trailing backslash, so "D:" becomes D:\. The first bool chooses append over capture, and the
// last adds --snapshot.
TEST(WimlibCommands, ExactCommandLines) {
  struct Case {
    std::string actual, expected;
  } cases[] = {
      {TWimlibClass::CaptureCommand(kTool, false, "D:", "E:\\b\\x.wim", " Name ", " Desc ", 1, false),
       "\"C:\\P\\Data\\Bin\\amd64\\wimlib-imagex.exe\" capture D:\\ \"E:\\b\\x.wim\" \"Name\" \"Desc\" --compress=LZX"},
      {TWimlibClass::CaptureCommand(kTool, true, "D:\\", "E:\\x.wim", "N", "D", 0, true),
       "\"C:\\P\\Data\\Bin\\amd64\\wimlib-imagex.exe\" append D:\\ \"E:\\x.wim\" \"N\" \"D\" --compress=XPRESS "
       "--snapshot"},
      {TWimlibClass::CaptureCommand(kTool, false, "D:\\", "E:\\x.wim", "N", "D", 2, true),
       "\"C:\\P\\Data\\Bin\\amd64\\wimlib-imagex.exe\" capture D:\\ \"E:\\x.wim\" \"N\" \"D\" --compress=LZMS --solid "
       "--snapshot"},
      {TWimlibClass::DeleteCommand(kTool, "E:\\x.wim", 3),
       "\"C:\\P\\Data\\Bin\\amd64\\wimlib-imagex.exe\" delete \"E:\\x.wim\" 3"},
      {TWimlibClass::InfoCommand(kTool, "E:\\x.wim", 2, "New name", "New desc"),
       "\"C:\\P\\Data\\Bin\\amd64\\wimlib-imagex.exe\" info \"E:\\x.wim\" 2 \"New name\" \"New desc\""},
      {TWimlibClass::OptimizeCommand(kTool, "E:\\x.wim"),
       "\"C:\\P\\Data\\Bin\\amd64\\wimlib-imagex.exe\" optimize \"E:\\x.wim\""},
  };
  // Whole strings are compared, so spacing and quoting are pinned exactly.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Both \r and \n end a line. The last complete line is chosen and trimmed, and an unterminated
// tail is ignored. An empty chunk gives an empty line.
TEST(WimlibCommands, PickedLineOfAChunk) {
  struct Case {
    const char* chunk;
    const char* line;
  } cases[] = {
      {"", ""},
      {"one line\n", "one line"},
      {"first\nsecond line\n", "second line"},
      // The last line is still being written: the one before it counts.
      {"\rArchiving file data: 10 MiB of 20 MiB (50%) done\rArchiving file d",
       "Archiving file data: 10 MiB of 20 MiB (50%) done"},
      {"\rArchiving file data: 1 MiB of 20 MiB (5%) done\rArchiving file data: 20 MiB of 20 MiB (100%) done\r\n",
       "Archiving file data: 20 MiB of 20 MiB (100%) done"},
      {"  padded  \r\n", "padded"},
  };
  for (const auto& c : cases) EXPECT_EQ(TWimlibClass::PickLine(c.chunk), c.line) << c.chunk;
}

// Only the first four lines give a percent. The Scanning line, a percent outside brackets, a
// non-digit, a lowercase first letter and a bare prefix all give none.
TEST(WimlibCommands, ProgressPercentOfALine) {
  struct Case {
    const char* line;
    int percent;  // -1: none
  } cases[] = {
      {"Archiving file data: 1024 MiB of 20480 MiB (5%) done", 5},
      {"Calculating integrity table for WIM: 3 MiB of 4 MiB (75%) done", 75},
      {"Creating files: 10 of 10 (100%) done", 100},
      {"Extracting file data: 0 MiB of 9 MiB (0%) done", 0},
      {"Scanning \"C:\\\" (12 files) (3%)", -1},
      {"Archiving file data: no brackets 5% done", -1},
      {"Archiving file data: 1 of 2 (x%) done", -1},
      {"archiving file data: 1 of 2 (5%) done", -1},
      {"Archiving file data", -1},
  };
  for (const auto& c : cases) {
    auto p = TWimlibClass::ProgressPercent(c.line);
    // A percent of -1 marks the cases with no expected value. The ASSERT comes before the
    // dereference.
    if (c.percent < 0) EXPECT_FALSE(p) << c.line;
    else {
      ASSERT_TRUE(p) << c.line;
      EXPECT_EQ(*p, c.percent) << c.line;
    }
  }
}

using test::WimlibRun;

// One TWimlibClass is reused for every operation, so its callbacks and Tag stay in place across
// all the calls.
TEST_F(WimlibRun, CaptureAppendRenameDelete) {
  TWimlibClass wimlib(Config(), nullptr);
  std::vector<std::string> lines;
  std::vector<int> percents;
  // Tag comes back as the tag argument of every OnOutput call.
  wimlib.Tag = 7;
  wimlib.OnOutput = [&](TWimlibClass&, int tag, const std::string& line) {
    EXPECT_EQ(tag, 7);
    lines.push_back(line);
  };
  wimlib.OnProgress = [&](TWimlibClass&, int, int percent) { percents.push_back(percent); };
  const std::string wim = "C:\\Backup\\Points\\sys.wim";

  // The padded name and description are expected back trimmed.
  ASSERT_TRUE(wimlib.CaptureImage("C:\\Source", wim, true, false, 1, " First desc ", " First ")) << wimlib.LastError;
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  tools::TWinImagingClass imaging;
  ASSERT_TRUE(imaging.LoadWimInfo(wim)) << imaging.LastError;
  ASSERT_EQ(imaging.ImageCount(), 1u);
  EXPECT_EQ(imaging.Get(1)->Name, "First");
  EXPECT_EQ(imaging.Get(1)->Description, "First desc");
  EXPECT_EQ(imaging.Get(1)->FileCount, 2u);
  // 300006 is the 6 bytes of "hello\n" plus the 300000 bytes of the second source file.
  EXPECT_EQ(imaging.Get(1)->TotalBytes, 300006u);

  // Replace unset: a second image is appended.
  ASSERT_TRUE(wimlib.CaptureImage("C:\\Source", wim, false, false, 0, "Second desc", "Second")) << wimlib.LastError;
  ASSERT_TRUE(imaging.LoadWimInfo(wim));
  ASSERT_EQ(imaging.ImageCount(), 2u);
  EXPECT_EQ(imaging.Get(2)->Name, "Second");

  // Renames image 2 and changes its description in place.
  ASSERT_TRUE(wimlib.SetImageInfo(wim, 2, "Renamed desc", "Renamed")) << wimlib.LastError;
  ASSERT_TRUE(imaging.LoadWimInfo(wim));
  EXPECT_EQ(imaging.Get(2)->Name, "Renamed");
  EXPECT_EQ(imaging.Get(2)->Description, "Renamed desc");

  // Out-of-range indexes never start the tool.
  lines.clear();
  // With 2 images, indexes 0 and 3 are refused before any output line is produced.
  EXPECT_FALSE(wimlib.DeleteImage(wim, 0));
  EXPECT_FALSE(wimlib.DeleteImage(wim, 3));
  EXPECT_TRUE(lines.empty());
  // Deleting image 1 renumbers the rest, so the renamed image becomes index 1.
  ASSERT_TRUE(wimlib.DeleteImage(wim, 1)) << wimlib.LastError;
  ASSERT_TRUE(imaging.LoadWimInfo(wim));
  ASSERT_EQ(imaging.ImageCount(), 1u);
  EXPECT_EQ(imaging.Get(1)->Name, "Renamed");

  // A read-only file cannot be deleted: replace falls back to appending,
  // and the attribute is cleared for the tool.
  platform::Current().files.SetFileAttributes(wim, platform::kFileAttributeReadOnly);
  ASSERT_TRUE(wimlib.CaptureImage("C:\\Source", wim, false, true, 1, "Kept", "Kept")) << wimlib.LastError;
  ASSERT_TRUE(imaging.LoadWimInfo(wim));
  ASSERT_EQ(imaging.ImageCount(), 2u);
  // The read-only attribute is still cleared after the call returns.
  EXPECT_EQ(platform::Current().files.GetFileAttributes(wim) & platform::kFileAttributeReadOnly, 0u);

  // Replace set: a fresh file with one image.
  ASSERT_TRUE(wimlib.CaptureImage("C:\\Source", wim, false, true, 2, "Fresh", "Fresh")) << wimlib.LastError;
  ASSERT_TRUE(imaging.LoadWimInfo(wim));
  ASSERT_EQ(imaging.ImageCount(), 1u);
  EXPECT_EQ(imaging.Get(1)->Name, "Fresh");
  // Optimize runs last, on the file that now holds one image.
  ASSERT_TRUE(wimlib.OptimizeImage(wim)) << wimlib.LastError;
}

// The cancel flag is already set before the call, so the first capture fails and leaves no file
// behind.
TEST_F(WimlibRun, ACancelledFirstCaptureLeavesNoFile) {
  bool cancel = true;
  TWimlibClass wimlib(Config(), &cancel);
  EXPECT_FALSE(wimlib.CaptureImage("C:\\Source", "C:\\Out\\new.wim", false, false, 1, "d", "n"));
  EXPECT_FALSE(tools::FileExists("C:\\Out\\new.wim"));
}

// The library file at its configured path is overwritten, so verification fails before anything
// runs.
TEST_F(WimlibRun, AChangedToolRunsNothing) {
  // This temporary object is built only to read LibraryPath.
  auto host = M().MapPath(TWimlibClass(Config(), nullptr).LibraryPath);
  ASSERT_TRUE(host);
  std::ofstream(*host, std::ios::binary | std::ios::trunc) << "not the library";
  TWimlibClass wimlib(Config(), nullptr);
  EXPECT_FALSE(wimlib.CaptureImage("C:\\Source", "C:\\Out\\x.wim", false, false, 1, "d", "n"));
  EXPECT_EQ(wimlib.LastError, "File verify error");
  EXPECT_FALSE(tools::FileExists("C:\\Out\\x.wim"));
}

TEST_F(WimlibRun, CaptureNeedsAStartableShadowCopyService) {
  auto& system = platform::Current().system;
  auto& registry = platform::Current().registry;
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\VSS";
  // Disabled: set to start on demand, and the capture goes on.
  ASSERT_TRUE(system.ChangeServiceStartType("VSS", platform::kServiceDisabled));
  TWimlibClass wimlib(Config(), nullptr);
  ASSERT_TRUE(wimlib.CaptureImage("C:\\Source", "C:\\Out\\a.wim", false, false, 1, "d", "n")) << wimlib.LastError;
  uint32_t start = 0;
  ASSERT_TRUE(system.QueryServiceStartType("VSS", start));
  // The disabled service is switched to demand start, and it stays that way after the capture.
  EXPECT_EQ(start, uint32_t{platform::kServiceDemandStart});

  // Not installed: nothing runs.
  ASSERT_TRUE(registry.DeleteKey(platform::RegRoot::LocalMachine, key));
  EXPECT_FALSE(system.QueryServiceStartType("VSS", start));
  EXPECT_EQ(platform::LastError(), platform::kErrorServiceDoesNotExist);
  EXPECT_FALSE(wimlib.CaptureImage("C:\\Source", "C:\\Out\\b.wim", false, false, 1, "d", "n"));
  EXPECT_EQ(wimlib.LastError, "Volume Shadow Copy Service error");
  // A capture that stops at the service check leaves no output file.
  EXPECT_FALSE(tools::FileExists("C:\\Out\\b.wim"));
}

}  // namespace
