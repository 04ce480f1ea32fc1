// Cancelling an append through TWimlibClass while the tool runs: the tool is
// stopped, the WIM keeps exactly its earlier image, and that image still
// reads back (LoadWimInfo) and applies with the files it was captured from.
#include <gtest/gtest.h>

#include <map>

#include "support/run_tool.h"
#include "tools/wimlib_class.h"
#include "tools/wimlib_fixture.h"
#include "tools/win_imaging_class.h"

namespace vlm::test {
namespace {

using tools::TWimlibClass;

// Bytes that compress poorly, so that the append takes a while.
std::string Noise(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

std::map<std::string, std::string> FilesBelow(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      files[fs::relative(e.path(), root).generic_string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  return files;
}

TEST_F(WimlibRun, CancelledAppendKeepsTheEarlierImage) {
  const std::string wim = "C:\\Backup\\sys.wim";
  {
    TWimlibClass first(Config(), nullptr);
    ASSERT_TRUE(first.CaptureImage("C:\\Source", wim, false, false, 1, "First desc", "First")) << first.LastError;
  }
  // A tree big enough that the append is still archiving when it is stopped.
  for (int i = 0; i < 8; ++i) WriteWindowsFile("C:\\Big\\part" + std::to_string(i) + ".bin", Noise(8 << 20, i + 1));

  bool cancel = false;
  TWimlibClass wimlib(Config(), &cancel);
  int stoppedAt = -1;
  // The user presses Stop once archiving is under way.
  wimlib.OnProgress = [&](TWimlibClass&, int, int percent) {
    if (stoppedAt < 0 && percent < 100) {
      stoppedAt = percent;
      cancel = true;
    }
  };
  EXPECT_FALSE(wimlib.CaptureImage("C:\\Big", wim, false, false, 2, "Second desc", "Second"));
  ASSERT_GE(stoppedAt, 0) << "the append ended before it could be stopped";
  EXPECT_EQ(wimlib.LastError, "Cancelled");

  tools::TWinImagingClass imaging;
  ASSERT_TRUE(imaging.LoadWimInfo(wim)) << imaging.LastError;
  ASSERT_EQ(imaging.ImageCount(), 1u);
  EXPECT_EQ(imaging.Get(1)->Name, "First");
  EXPECT_EQ(imaging.Get(1)->Description, "First desc");
  EXPECT_EQ(imaging.Get(1)->FileCount, 2u);

  auto hostWim = M().MapPath(wim);
  ASSERT_TRUE(hostWim);
  auto verify = RunTool({"wimlib-imagex", "verify", hostWim->string()});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  const fs::path applied = dir_ / "applied";
  auto apply = RunTool({"wimlib-imagex", "apply", hostWim->string(), "1", applied.string()});
  ASSERT_EQ(apply.exitCode, 0) << apply.output;
  const std::map<std::string, std::string> expected = {{"a.txt", "hello\n"}, {"sub/b.bin", std::string(300000, 'b')}};
  EXPECT_EQ(FilesBelow(applied), expected);

  // The file still takes a new image afterwards.
  TWimlibClass again(Config(), nullptr);
  ASSERT_TRUE(again.CaptureImage("C:\\Source", wim, false, false, 0, "Third desc", "Third")) << again.LastError;
  ASSERT_TRUE(imaging.LoadWimInfo(wim));
  EXPECT_EQ(imaging.ImageCount(), 2u);
}

}  // namespace
}  // namespace vlm::test
