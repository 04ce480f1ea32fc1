// The wimgapi operations and TWIMContainer against the real wimgapi.dll
// stand-in: WIM files made with wimlib-imagex on the host, mounted into a
// machine folder, changed, unmounted with and without commit and read back
// with wimlib-imagex.
#include <gtest/gtest.h>

#include "support/run_tool.h"
#include "tools/wimgapi_class.h"
#include "tools_machine.h"

namespace vlm::test {
namespace {

using tools::TWIMContainer;

// Each test installs and loads its own wimgapi.dll. The helpers build WIM files on the host with
// wimlib-imagex and read images back the same way, so the checks do not rely on the code under
// test.
class WimgapiTest : public ToolsMachine {
 protected:
  void SetUp() override {
    ToolsMachine::SetUp();
    // Unloading first drops any library left loaded by an earlier test, so LoadWimgapi binds to
    // this test's copy.
    tools::UnloadWimgapi();
    dll_ = InstallTool("wimgapi.dll");
    std::string error;
    // A failed load stops the test here and shows the error text it returned.
    ASSERT_TRUE(tools::LoadWimgapi(*config_, dll_, error)) << error;
  }
  void TearDown() override {
    // The library is released before ToolsMachine::TearDown runs.
    tools::UnloadWimgapi();
    ToolsMachine::TearDown();
  }

  // A WIM at `windowsPath` whose images hold the given files.
  void MakeWim(const std::string& windowsPath, const std::vector<std::map<std::string, std::string>>& images,
               const std::vector<std::string>& extra = {}) {
    // The WIM's host folder must exist before wimlib-imagex writes into it.
    fs::create_directories(Host(windowsPath).parent_path());
    // n counts images from 1. The first image is captured into a new file and each later one is
    // appended. Image n is named "Image n", which ImageNames later checks.
    int n = 0;
    for (const auto& files : images) {
      // Every image gets its own host source folder under dir_: src1, src2, and so on.
      fs::path source = dir_ / ("src" + std::to_string(++n));
      fs::create_directories(source);
      for (const auto& [name, data] : files) {
        // Names may contain slashes, such as "sub/b.txt", so the parent folder is created for each
        // file.
        fs::create_directories((source / name).parent_path());
        std::ofstream(source / name, std::ios::binary) << data;
      }
      std::vector<std::string> args = {"wimlib-imagex", n == 1 ? "capture" : "append", source.string(),
                                       Host(windowsPath).string(), "Image " + std::to_string(n)};
      // Extra arguments such as --solid are added to every capture and every append.
      args.insert(args.end(), extra.begin(), extra.end());
      auto r = RunTool(args);
      // An ASSERT inside a void helper returns only from the helper. The calling test records the
      // failure and keeps running.
      ASSERT_EQ(r.exitCode, 0) << r.output;
    }
  }

  // The files of image `index` as wimlib-imagex applies them.
  std::map<std::string, std::string> Applied(const std::string& windowsPath, int index) {
    // A new numbered folder for each call keeps files from earlier applies out of this result.
    fs::path out = dir_ / ("applied" + std::to_string(++applied_));
    auto r = RunTool({"wimlib-imagex", "apply", Host(windowsPath).string(), std::to_string(index), out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        // Keys are paths relative to the apply folder with forward slashes, such as "sub/b.txt",
        // so the result compares directly with the maps given to MakeWim.
        files[fs::relative(e.path(), out).generic_string()] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    return files;
  }

  std::string dll_;
  int applied_ = 0;
};

TEST_F(WimgapiTest, MountChangeCommit) {
  // Two images, so the test can show that committing image 1 leaves image 2 unchanged.
  MakeWim("C:\\Images\\boot.wim", {{{"a.txt", "one"}, {"sub/b.txt", "two"}}, {{"other.txt", "second"}}});
  // Leftovers in the mount folder are cleared before mounting.
  WriteFile("C:\\Mount\\stale.txt", "old");
  // The mount folder is given with a trailing backslash, and this form is accepted.
  ASSERT_TRUE(tools::MountImage("C:\\Images\\boot.wim", 1, "C:\\Mount\\"));
  EXPECT_FALSE(Exists("C:\\Mount\\stale.txt"));
  EXPECT_EQ(ReadFile("C:\\Mount\\a.txt"), "one");
  EXPECT_EQ(ReadFile("C:\\Mount\\sub\\b.txt"), "two");

  // Three kinds of change are written back: a modified file, a file in a new folder, and a deleted
  // file.
  WriteFile("C:\\Mount\\a.txt", "changed");
  WriteFile("C:\\Mount\\new\\c.txt", "added");
  fs::remove(Host("C:\\Mount\\sub\\b.txt"));
  // A commit writes the folder back into image 1 and leaves the mount folder empty.
  ASSERT_TRUE(tools::UnmountImage("C:\\Images\\boot.wim", 1, true, "C:\\Mount"));
  EXPECT_TRUE(fs::is_empty(Host("C:\\Mount")));

  EXPECT_EQ(Applied("C:\\Images\\boot.wim", 1),
            (std::map<std::string, std::string>{{"a.txt", "changed"}, {"new/c.txt", "added"}}));
  // The other image and the image's place stay as they were.
  EXPECT_EQ(Applied("C:\\Images\\boot.wim", 2), (std::map<std::string, std::string>{{"other.txt", "second"}}));
  TWIMContainer container("C:\\Images\\boot.wim");
  container.SetAccess(true);
  ASSERT_TRUE(container.Open()) << container.ErrorText;
  EXPECT_EQ(container.ImageNames(), (std::vector<std::string>{"Image 1", "Image 2"}));
}

TEST_F(WimgapiTest, UnmountWithoutCommitKeepsTheImage) {
  MakeWim("C:\\Images\\boot.wim", {{{"a.txt", "one"}}});
  // A byte-for-byte copy taken before mounting, so the test can show that an unmount without
  // commit leaves the file untouched.
  const std::string before = ReadFile("C:\\Images\\boot.wim");
  ASSERT_TRUE(tools::MountImage("C:\\Images\\boot.wim", 1, "C:\\Mount"));
  WriteFile("C:\\Mount\\a.txt", "changed");
  ASSERT_TRUE(tools::UnmountImage("C:\\Images\\boot.wim", 1, false, "C:\\Mount"));
  EXPECT_TRUE(fs::is_empty(Host("C:\\Mount")));
  EXPECT_EQ(ReadFile("C:\\Images\\boot.wim"), before);
  EXPECT_EQ(Applied("C:\\Images\\boot.wim", 1), (std::map<std::string, std::string>{{"a.txt", "one"}}));
  // Unmounted once: a second unmount finds no mounted image.
  EXPECT_FALSE(tools::UnmountImage("C:\\Images\\boot.wim", 1, true, "C:\\Mount"));
}

TEST_F(WimgapiTest, RefusedMountsAndUnmounts) {
  MakeWim("C:\\Images\\boot.wim", {{{"a.txt", "one"}}});
  WriteFile("C:\\Images\\text.wim", std::string(300, 'x'));
  WriteFile("C:\\Images\\short.wim", std::string("MSWIM\0\0\0", 8) + std::string(100, '\0'));
  // Index 0 and index 2 are both out of range for a one-image file. text.wim has no signature.
  // short.wim has the signature but only 8 + 100 = 108 bytes.
  EXPECT_FALSE(tools::MountImage("C:\\Images\\boot.wim", 0, "C:\\Mount"));
  EXPECT_FALSE(tools::MountImage("C:\\Images\\boot.wim", 2, "C:\\Mount"));
  EXPECT_FALSE(tools::MountImage("C:\\Images\\text.wim", 1, "C:\\Mount"));
  EXPECT_FALSE(tools::MountImage("C:\\Images\\short.wim", 1, "C:\\Mount"));
  EXPECT_FALSE(tools::MountImage("C:\\Images\\missing.wim", 1, "C:\\Mount"));
  // Never mounted, missing folder, wrong index: nothing is written back.
  const std::string before = ReadFile("C:\\Images\\boot.wim");
  fs::create_directories(Host("C:\\Empty"));
  // An existing empty folder that was never a mount point is refused.
  EXPECT_FALSE(tools::UnmountImage("C:\\Images\\boot.wim", 1, true, "C:\\Empty"));
  EXPECT_FALSE(tools::UnmountImage("C:\\Images\\boot.wim", 1, true, "C:\\NoFolder"));
  ASSERT_TRUE(tools::MountImage("C:\\Images\\boot.wim", 1, "C:\\Mount"));
  // Unmounting with a different index is refused, and the image stays mounted, as the next two
  // checks show.
  EXPECT_FALSE(tools::UnmountImage("C:\\Images\\boot.wim", 2, true, "C:\\Mount"));
  EXPECT_EQ(ReadFile("C:\\Images\\boot.wim"), before);
  EXPECT_EQ(ReadFile("C:\\Mount\\a.txt"), "one");
  // The matching index without commit releases the mount, which leaves the folder clean for the
  // fixture.
  EXPECT_TRUE(tools::UnmountImage("C:\\Images\\boot.wim", 1, false, "C:\\Mount"));
}

TEST_F(WimgapiTest, ContainerOpensListsAndReportsFailures) {
  MakeWim("C:\\Images\\two.wim", {{{"a.txt", "1"}}, {{"b.txt", "2"}}});
  {
    TWIMContainer container("C:\\Images\\two.wim");
    // For an existing file, the constructor picks open-always.
    EXPECT_EQ(container.Disposition, static_cast<uint32_t>(WIM_OPEN_ALWAYS));
    ASSERT_TRUE(container.Open()) << container.ErrorText;
    // A second Open on a container that is already open still reports success.
    EXPECT_TRUE(container.Open());  // already open
    EXPECT_EQ(container.ImageCount(), 2u);
    EXPECT_EQ(container.Images().size(), 2u);
    EXPECT_NE(container.ImageXml().find("<IMAGE INDEX=\"2\">"), std::string::npos);
    EXPECT_EQ(container.ImageNames(), (std::vector<std::string>{"Image 1", "Image 2"}));
    // Open creates a temporary path, and Close deletes it again.
    EXPECT_TRUE(Exists(container.TempPath));
    EXPECT_TRUE(container.Close()) << container.ErrorText;
    EXPECT_FALSE(Exists(container.TempPath));
  }
  // A solid (LZMS) file opens after the retry with the LZMS flag.
  MakeWim("C:\\Images\\solid.wim", {{{"s.txt", "solid"}}}, {"--solid"});
  TWIMContainer solid("C:\\Images\\solid.wim");
  ASSERT_TRUE(solid.Open()) << solid.ErrorText;
  EXPECT_TRUE(solid.OpenFlags & WIM_FLAG_ALLOW_LZMS);
  EXPECT_EQ(solid.ImageCount(), 1u);

  // A new file is created (empty) when the container names a missing one.
  TWIMContainer fresh("C:\\Images\\new.wim");
  // For a missing file, the constructor picks create-always instead.
  EXPECT_EQ(fresh.Disposition, static_cast<uint32_t>(WIM_CREATE_ALWAYS));
  ASSERT_TRUE(fresh.Open()) << fresh.ErrorText;
  EXPECT_EQ(fresh.ImageCount(), 0u);
  ASSERT_TRUE(fresh.Close());
  // An outside tool reads the new file, which confirms that Close left a valid, empty WIM.
  auto r = RunTool({"wimlib-imagex", "info", Host("C:\\Images\\new.wim").string()});
  EXPECT_EQ(r.exitCode, 0) << r.output;

  // Not a WIM file / a damaged one: the error texts.
  WriteFile("C:\\Images\\text.wim", std::string(300, 'x'));
  // A default-constructed container whose FilePath is set afterwards. The whole error text, code
  // included, is pinned.
  TWIMContainer text;
  text.FilePath = "C:\\Images\\text.wim";
  EXPECT_FALSE(text.Open());
  EXPECT_EQ(text.ErrorText, "In Open method, failed to create file with error: 11");
  // Only the first 248 bytes are kept, so the header survives but nothing after it. Only the
  // message prefix is checked, not the error code.
  std::string damaged = ReadFile("C:\\Images\\two.wim").substr(0, 248);
  WriteFile("C:\\Images\\damaged.wim", damaged);
  TWIMContainer broken;
  broken.FilePath = "C:\\Images\\damaged.wim";
  EXPECT_FALSE(broken.Open());
  EXPECT_EQ(broken.ErrorText.rfind("In Open method, failed to create file with error: ", 0), 0u) << broken.ErrorText;
}

TEST_F(WimgapiTest, ProgressMessagesAndAbort) {
  // The 1 MiB file gives the mount enough data to report progress.
  MakeWim("C:\\Images\\boot.wim", {{{"big.bin", std::string(1 << 20, 'z')}}});
  TWIMContainer container("C:\\Images\\boot.wim");
  ASSERT_TRUE(container.Open()) << container.ErrorText;
  std::vector<uint32_t> seen;
  // The callback is set on an open container, yet the mount goes through tools::MountImage, so
  // progress from that call reaches this callback.
  container.OnProgress = [&](uint32_t p) { seen.push_back(p); };
  ASSERT_TRUE(tools::MountImage("C:\\Images\\boot.wim", 1, "C:\\Mount"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100u);
  ASSERT_TRUE(tools::UnmountImage("C:\\Images\\boot.wim", 1, false, "C:\\Mount"));
  // An abort answer stops the mount and leaves the folder empty.
  container.Abort = true;
  EXPECT_FALSE(tools::MountImage("C:\\Images\\boot.wim", 1, "C:\\Mount"));
  EXPECT_EQ(platform::LastError(), platform::kErrorRequestAborted);
  EXPECT_TRUE(fs::is_empty(Host("C:\\Mount")));
}

TEST_F(WimgapiTest, LibraryMustPassTheDigestList) {
  // Unloading first means the next load reads the file from disk again.
  tools::UnloadWimgapi();
  // A new file in its place: the loaded one may stay mapped in this process.
  const std::string tampered = ReadFile(dll_) + "tampered";
  fs::remove(Host(dll_));
  // Appending bytes changes the file's digest while keeping the original contents at the front.
  WriteFile(dll_, tampered);
  std::string error;
  EXPECT_FALSE(tools::LoadWimgapi(*config_, dll_, error));
  EXPECT_EQ(error, "File verify error");
  // After a failed verify, nothing is loaded, so both the free functions and TWIMContainer refuse
  // to run.
  EXPECT_FALSE(tools::WimgapiLoaded());
  MakeWim("C:\\Images\\boot.wim", {{{"a.txt", "one"}}});
  EXPECT_FALSE(tools::MountImage("C:\\Images\\boot.wim", 1, "C:\\Mount"));
  TWIMContainer container("C:\\Images\\boot.wim");
  EXPECT_FALSE(container.Open());
}

}  // namespace
}  // namespace vlm::test
