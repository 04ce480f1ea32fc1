/*
 * Checks the file, folder, drive and text helpers of sys_files on the test machine. SysFilesTest
 * gives each test its own work folder under C:\Work, and its Write, Read and W helpers address
 * files relative to that folder. TreeTest adds a fixed tree of six files in nested folders for the
 * listing functions ListFiles and FindEntries. Drive tests change free space with large filler
 * files that a guard removes afterwards, while the SysTextTest cases need no machine and check
 * pure string functions through tables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/sys_files.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/volumes.h"
#include "sys_test_machine.h"

using namespace vlm;
using namespace vlm::core;
namespace fs = std::filesystem;

namespace {

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so "软件" is 6 bytes but 2
// characters.
size_t Utf8Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class SysFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test's folder is named after the test, so tests never share files.
    work_ = "C:\\Work\\" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(machine_.Host(work_));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(machine_.Host(work_), ec);
  }

  // Parent folders are made first, and binary mode writes the content bytes unchanged.
  void Write(const std::string& relative, const std::string& content = "x") {
    fs::path host = machine_.Host(work_ + "\\" + relative);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << content;
  }
  std::string Read(const std::string& relative) {
    std::ifstream in(machine_.Host(work_ + "\\" + relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Builds the machine path of a file in the work folder, the form the tested functions take.
  std::string W(const std::string& relative) { return work_ + "\\" + relative; }

  test::CoreMachine& machine_ = test::CoreMachine::Get();
  std::string work_;
};

TEST_F(SysFilesTest, SystemFolders) {
  EXPECT_EQ(GetWindowsFolder(), "C:\\Windows");
  EXPECT_EQ(GetSystemFolder(), "C:\\Windows\\System32");
  // The temp folder keeps its trailing separator, unlike the others; the TempFileName test joins
  // it directly with the prefix.
  EXPECT_EQ(GetTempFolder(), "C:\\Users\\User\\AppData\\Local\\Temp\\");
  EXPECT_EQ(GetSpecialFolder(platform::kCsidlDesktopDirectory), "C:\\Users\\User\\Desktop");
  // An unknown folder id gives an empty string.
  EXPECT_EQ(GetSpecialFolder(0x7777), "");
}

TEST_F(SysFilesTest, TempFileNameKeepsTheFileOnlyWhenAsked) {
  auto& files = platform::Current().files;
  std::string gone = TempFileName("vlm", false);
  ASSERT_FALSE(gone.empty());
  // rfind from position 0 only matches at the start, so this checks the name begins with the temp
  // folder and the prefix.
  EXPECT_EQ(gone.rfind(GetTempFolder() + "vlm", 0), 0u) << gone;
  EXPECT_EQ(files.GetFileAttributes(gone), platform::kInvalidFileAttributes);
  std::string kept = TempFileName("vlm", true);
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(files.GetFileAttributes(kept), platform::kInvalidFileAttributes);
  EXPECT_TRUE(files.DeleteFile(kept));
}

TEST_F(SysFilesTest, FolderWritableLeavesNothingBehind) {
  // The probe must leave the folder empty; a missing folder is not writable.
  EXPECT_TRUE(IsFolderWritable(work_));
  EXPECT_TRUE(fs::is_empty(machine_.Host(work_)));
  EXPECT_FALSE(IsFolderWritable(W("missing")));
}

TEST_F(SysFilesTest, ClearFileAttributeClearsOnlyTheGivenBits) {
  auto& files = platform::Current().files;
  Write("a.txt");
  ASSERT_TRUE(files.SetFileAttributes(W("a.txt"), platform::kFileAttributeReadOnly | platform::kFileAttributeHidden));
  // System was never set, so clearing it changes nothing, and Hidden must survive since it was not
  // named.
  ClearFileAttribute(W("a.txt"), platform::kFileAttributeReadOnly | platform::kFileAttributeSystem);
  // The mask 0x7 keeps the read-only, hidden and system bits.
  EXPECT_EQ(files.GetFileAttributes(W("a.txt")) & 0x7u, platform::kFileAttributeHidden);
  ClearFileAttribute(W("a.txt"), platform::kFileAttributeHidden);
  EXPECT_EQ(files.GetFileAttributes(W("a.txt")) & 0x7u, 0u);
  ClearFileAttribute(W("missing.txt"), platform::kFileAttributeHidden);  // nothing to do, no failure
}

TEST_F(SysFilesTest, FileSizeAndModifiedTime) {
  Write("data.bin", std::string(12345, 'z'));
  EXPECT_EQ(FileSize(W("data.bin")), 12345u);
  // A wildcard name gives the size of the matching file; a missing file gives 0.
  EXPECT_EQ(FileSize(W("*.bin")), 12345u);
  EXPECT_EQ(FileSize(W("missing.bin")), 0u);

  // 2021-03-04 10:20:31 UTC; the machine's local time is UTC+8 and a DOS
  // time keeps even seconds.
  platform::SystemTime utc;
  utc.year = 2021, utc.month = 3, utc.day = 4, utc.hour = 10, utc.minute = 20, utc.second = 31;
  platform::FileTime stamp = 0;
  ASSERT_TRUE(platform::SystemTimeToFileTime(utc, stamp));
  ASSERT_TRUE(platform::Current().files.SetFileTime(W("data.bin"), stamp));
  platform::DosDateTime modified;
  ASSERT_TRUE(FileModifiedTime(W("data.bin"), modified));
  // Years since 1980 go in bits 9 and up, month in bits 5 to 8, day below: 41 << 9 | 3 << 5 | 4 =
  // 21092.
  EXPECT_EQ(modified.date, ((2021 - 1980) << 9) | (3 << 5) | 4);
  // UTC hour 10 becomes local 18 and second 31 drops to 30, stored halved: 18 << 11 | 20 << 5 | 15
  // = 37519.
  EXPECT_EQ(modified.time, (18 << 11) | (20 << 5) | (30 / 2));
  EXPECT_FALSE(FileModifiedTime(W("missing.bin"), modified));
}

TEST_F(SysFilesTest, FolderDepthCountsParentsToTheRoot) {
  struct Case {
    const char* path;
    int depth;
  };
  // Depth counts the parts after the drive root; a trailing separator adds nothing and a file name
  // counts like a folder.
  const Case cases[] = {{"C:\\", 0}, {"C:\\a", 1}, {"C:\\a\\", 1}, {"D:\\a\\b\\c", 3}, {"E:\\Tools\\x.exe", 2}};
  for (const auto& c : cases) EXPECT_EQ(FolderDepth(c.path), c.depth) << c.path;
}

class TreeTest : public SysFilesTest {
 protected:
  void SetUp() override {
    // The base fixture creates the work folder first; the six files then give nested folders and a
    // folder whose name has an extension.
    SysFilesTest::SetUp();
    // work\ a.txt b.iso  sub\ c.txt d.ISO  sub\deep\ e.txt  x.dir\ f.txt
    for (const char* f : {"a.txt", "b.iso", "sub\\c.txt", "sub\\d.ISO", "sub\\deep\\e.txt", "x.dir\\f.txt"}) Write(f);
  }
};

TEST_F(TreeTest, ListFilesPutsSubFolderEntriesBeforeTheirParentsFiles) {
  std::vector<std::string> list;
  // Without folders, a subfolder's files come before the files of the folder holding it,
  // subfolders in name order, so sub\deep\e.txt leads and a.txt comes late.
  ASSERT_TRUE(ListFiles(work_, "", list, false));
  EXPECT_EQ(list, (std::vector<std::string>{W("sub\\deep\\e.txt"), W("sub\\c.txt"), W("sub\\d.ISO"),
                                            W("x.dir\\f.txt"), W("a.txt"), W("b.iso")}));
  list.clear();
  // With folders listed, the start folder comes first and each folder just before its contents.
  ASSERT_TRUE(ListFiles(work_, "*.*", list, true));
  EXPECT_EQ(list, (std::vector<std::string>{work_, W("sub"), W("sub\\deep"), W("sub\\deep\\e.txt"), W("sub\\c.txt"),
                                            W("sub\\d.ISO"), W("x.dir"), W("x.dir\\f.txt"), W("a.txt"),
                                            W("b.iso")}));
  // The start folder is not listed when given with a trailing separator.
  list.clear();
  // With a trailing separator the list begins at the first subfolder.
  ASSERT_TRUE(ListFiles(work_ + "\\", "*.*", list, true));
  EXPECT_EQ(list.front(), W("sub"));
}

TEST_F(TreeTest, ListFilesMaskAppliesToFolderNamesToo) {
  std::vector<std::string> list;
  // The mask also decides which folders are entered: "sub" and "x.dir" fail "*.txt", so their
  // files are never reached.
  ASSERT_TRUE(ListFiles(work_, "*.txt", list, false));
  EXPECT_EQ(list, (std::vector<std::string>{W("a.txt")}));  // "sub" and "x.dir" do not match
  list.clear();
  // The result is false when nothing was added, even though x.dir was searched.
  EXPECT_FALSE(ListFiles(work_, "*.dir", list, false));  // x.dir entered, but f.txt does not match
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(ListFiles(work_, "*.dir", list, true));
  // The start folder is listed though its name does not match the mask.
  EXPECT_EQ(list, (std::vector<std::string>{work_, W("x.dir")}));
  list = {"kept"};
  // A missing folder gives false and leaves the entries already in the list untouched.
  EXPECT_FALSE(ListFiles(W("missing"), "", list, false));
  EXPECT_EQ(list, (std::vector<std::string>{"kept"}));
}

TEST_F(TreeTest, FindEntriesPatternsAndOptions) {
  std::atomic<bool> cancel{false};
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    int lastPattern;
    bool skipFiles, addFolders;
    int depthLimit;
    std::vector<std::string> expected;
  };
  // Unlike ListFiles, a folder's files come before its subfolders' files, and the result is true
  // exactly when something was found.
  const std::vector<Case> cases = {
      {"every file", {}, -1, false, false, 0,
       {W("a.txt"), W("b.iso"), W("sub\\c.txt"), W("sub\\d.ISO"), W("sub\\deep\\e.txt"), W("x.dir\\f.txt")}},
      {"extension, any case", {".iso"}, 0, false, false, 0, {W("b.iso"), W("sub\\d.ISO")}},
      {"dot star", {".*"}, 0, false, false, 0,
       {W("a.txt"), W("b.iso"), W("sub\\c.txt"), W("sub\\d.ISO"), W("sub\\deep\\e.txt"), W("x.dir\\f.txt")}},
      {"whole names, no wildcards", {"C.TXT", "*.txt"}, 1, false, false, 0, {W("sub\\c.txt")}},
      {"patterns beyond the last index are ignored", {"a.txt", ".iso"}, 0, false, false, 0, {W("a.txt")}},
      {"folders only", {}, -1, true, true, 0, {W("sub"), W("sub\\deep"), W("x.dir")}},
      // work_ is C:\Work\<test> (depth 2): folders of depth 3 are listed but not entered.
      {"depth limit", {}, -1, false, true, 3, {W("a.txt"), W("b.iso"), W("sub"), W("x.dir")}},
      {"depth limit 4", {".txt"}, 0, false, false, 4, {W("a.txt"), W("sub\\c.txt"), W("x.dir\\f.txt")}},
  };
  // A pattern starting with a dot matches an extension in any case and ".*" any file; other
  // patterns are whole names compared without case, so "*.txt" matches nothing; only patterns up
  // to lastPattern are used.
  for (const auto& c : cases) {
    std::vector<std::string> list;
    // A depthLimit of 0 means no limit; otherwise folders at that depth are not entered, so limit
    // 4 reaches sub\c.txt but not sub\deep\e.txt.
    EXPECT_EQ(FindEntries(cancel, work_, c.patterns, c.skipFiles, c.addFolders, list, c.depthLimit, c.lastPattern),
              !c.expected.empty())
        << c.name;
    EXPECT_EQ(list, c.expected) << c.name;
  }
  // With cancel set before the call, the search returns false with an empty list.
  cancel = true;
  std::vector<std::string> list;
  EXPECT_FALSE(FindEntries(cancel, work_, {}, false, true, list, 0, -1));
  EXPECT_TRUE(list.empty());
}

TEST_F(SysFilesTest, LogicalDrivesInLetterOrder) {
  std::vector<std::string> list = {"old"};
  // The call replaces the list's old contents; drives come in letter order.
  ListLogicalDrives(list);
  EXPECT_EQ(list, (std::vector<std::string>{"C:\\", "D:\\", "E:\\", "F:\\", "Z:\\"}));
}

TEST_F(SysFilesTest, ChooseDataDriveTakesTheFixedDriveWithMostFreeSpace) {
  // D: (about 24 GiB free) and F: (4 GiB) are fixed; C: holds Windows; E:
  // is a removable stick and Z: a network drive. Large sparse files use up
  // space on a drive.
  auto& volumes = platform::Current().volumes;
  auto freeOf = [&](const std::string& root) {
    platform::DiskFreeSpace space;
    EXPECT_TRUE(volumes.GetDiskFreeSpaceEx(root, space)) << root;
    return space.freeBytesAvailableToCaller;
  };
  std::vector<fs::path> fillers;
  // The destructor removes the fillers even when an ASSERT ends the test early.
  struct Cleanup {
    std::vector<fs::path>& files;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& f : files) fs::remove(f, ec);
    }
  } cleanup{fillers};
  // Grows a new numbered filler (filler0, filler1, ...) to free minus bytes, leaving exactly bytes
  // free on that drive.
  auto leave = [&](const std::string& root, uint64_t bytes) {
    fs::path filler = machine_.Host(root + "filler" + std::to_string(fillers.size()) + ".bin");
    uint64_t free = freeOf(root);
    ASSERT_GT(free, bytes);
    // resize_file needs an existing file, so an empty one is created first.
    std::ofstream(filler).close();
    fs::resize_file(filler, free - bytes);
    fillers.push_back(filler);
  };
  ASSERT_GT(freeOf("D:\\"), freeOf("F:\\"));
  EXPECT_EQ(ChooseDataDrive(), "D:\\");

  // D: drops below F: while the removable E: has more room than F:, yet F: is chosen.
  leave("D:\\", 1ull << 30);
  ASSERT_LT(freeOf("D:\\"), freeOf("F:\\"));
  ASSERT_LT(freeOf("F:\\"), freeOf("E:\\"));
  EXPECT_EQ(ChooseDataDrive(), "F:\\");

  // No drive but the Windows drive has room left: the second pass takes it.
  leave("D:\\", 0);
  leave("F:\\", 0);
  EXPECT_EQ(ChooseDataDrive(), "C:\\");
  // Removing the fillers makes D: the first choice again; clearing the list keeps Cleanup from
  // removing them twice.
  for (const auto& f : fillers) fs::remove(f);
  fillers.clear();
  EXPECT_EQ(ChooseDataDrive(), "D:\\");
}

TEST_F(SysFilesTest, CopyAndDeleteFolderThroughTheShell) {
  Write("src\\a.txt", "alpha");
  Write("src\\in\\b.txt", "beta");
  // A trailing separator on the source is accepted, the copy lands in a new folder and the source
  // stays.
  ASSERT_TRUE(CopyFolder(W("src\\"), W("copy")));
  EXPECT_EQ(Read("copy\\a.txt"), "alpha");
  EXPECT_EQ(Read("copy\\in\\b.txt"), "beta");
  EXPECT_EQ(Read("src\\a.txt"), "alpha");
  EXPECT_FALSE(CopyFolder(W("missing"), W("copy2")));
  ASSERT_TRUE(DeleteFolder(W("copy\\")));
  EXPECT_FALSE(fs::exists(machine_.Host(W("copy"))));
  // Deleting a folder that no longer exists returns false.
  EXPECT_FALSE(DeleteFolder(W("copy")));
}

TEST_F(SysFilesTest, ReplaceInFileWorksOnAnsiBytesAndTruncates) {
  auto& files = platform::Current().files;
  // The machine's code page is 936: "盘" is C5 CC there.
  Write("menu.lst", "title \xC5\xCC A\r\nroot (hd0,0)\r\ntitle \xC5\xCC B\r\n");
  // The file is made read-only to show ReplaceInFile clears that attribute before writing.
  ASSERT_TRUE(files.SetFileAttributes(W("menu.lst"), platform::kFileAttributeReadOnly));
  // The UTF-8 search text is converted to the code page, so "盘" matches the bytes C5 CC, every
  // occurrence.
  ASSERT_TRUE(ReplaceInFile(W("menu.lst"), "盘", "U"));
  EXPECT_EQ(Read("menu.lst"), "title U A\r\nroot (hd0,0)\r\ntitle U B\r\n");
  EXPECT_EQ(files.GetFileAttributes(W("menu.lst")) & platform::kFileAttributeReadOnly, 0u);
  ASSERT_TRUE(ReplaceInFile(W("menu.lst"), "(hd0,0)", "(hd1,0)"));
  EXPECT_EQ(Read("menu.lst"), "title U A\r\nroot (hd1,0)\r\ntitle U B\r\n");
  ASSERT_TRUE(ReplaceInFile(W("menu.lst"), "title U ", ""));
  // A shorter result leaves no old bytes behind: the file is cut to its new length.
  EXPECT_EQ(Read("menu.lst"), "A\r\nroot (hd1,0)\r\nB\r\n");
  // Replacing text with itself still counts as success.
  EXPECT_TRUE(ReplaceInFile(W("menu.lst"), "same", "same"));
  EXPECT_FALSE(ReplaceInFile(W("missing.lst"), "a", "b"));
  // A missing file is reported and not created.
  EXPECT_FALSE(fs::exists(machine_.Host(W("missing.lst"))));
}

TEST(SysTextTest, SanitizePathReplacesPerCharacter) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // Each non-ASCII character, each of * ? | < > " / :, and tab becomes one underscore;
  // backslashes, ~ and the drive colon stay.
  const Case cases[] = {
      {"C:\\软件\\工具箱\\a.txt", "C:\\__\\___\\a.txt"},
      {"D:\\Backup\\我的文档", "D:\\Backup\\____"},
      {"C:\\a*b\\c?d\\e|f<g>h\"i", "C:\\a_b\\c_d\\e_f_g_h_i"},
      {"C:\\x/y\\z:w", "C:\\x_y\\z_w"},
      {"C:\\tab\there\\ok~", "C:\\tab_here\\ok~"},
      {"C:\\Folder\\", "C:\\Folder\\"},
      {"C:\\", "C:\\"},
      {"rel\\名字", "rel\\__"},
      {"c:\\lower\\é", "c:\\lower\\_"},
      {"D:名", "D:_"},
  };
  for (const auto& c : cases) {
    std::string result = SanitizePath(c.path);
    EXPECT_EQ(result, c.expected) << c.path;
    // Counts characters, not bytes, since a three-byte Chinese character becomes a single
    // underscore.
    EXPECT_EQ(Utf8Chars(result), Utf8Chars(c.path)) << c.path;
  }
}

TEST(SysTextTest, LastPosCountsCharacters) {
  struct Case {
    const char* part;
    const char* text;
    int expected;
  };
  // The result is the 1-based character position of the last match, 0 when absent or part is
  // empty; in "C:\软件\b" the last separator is character 6, though byte 10.
  const Case cases[] = {
      {"\\", "C:\\a\\b", 5}, {"x", "abc", 0}, {"", "abc", 0}, {"ab", "abab", 3},
      {"\\", "C:\\软件\\b", 6}, {"件", "软件软件", 4}, {"abc", "ab", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LastPos(c.part, c.text), c.expected) << c.part << " in " << c.text;
}

TEST(SysTextTest, CompareVersionsTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // 1 means a is newer, 2 b, 0 equal; parts compare as numbers, so 10 beats 2, only parts both
  // have are compared, and an empty side gives 255.
  const Case cases[] = {
      {"10.0.1", "9.9", 1},
      {"5.1", "5.1.2", 0},
      {"1.2.3", "1.2.3", 0},
      {"1.2.3", "1.10.0", 2},
      {"10.0.17134.1", "10.0.19041.1", 2},
      {"10.0.17134.1", "10.0.17134.1", 0},
      {" 2. 5", "2.4", 1},      // leading blanks of a part are skipped
      {"1.x", "1.0", 0},        // a non-number counts as 0
      {"1.x", "1.1", 2},
      {"", "1.0", 255},
      {"1.0", "", 255},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(SysTextTest, FormatByteSizeTable) {
  struct Case {
    int64_t bytes;
    const char* expected;
  };
  // Below 1024 the count shows thousands separators; above, one decimal in the largest unit up to
  // GB, so 1048575 rounds to "1,024.0 KB" and 5347738 bytes is 5.1 MB.
  const Case cases[] = {
      {-1, ""},
      {0, "0 bytes"},
      {1023, "1,023 bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1,024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1,024.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1,024.0 GB"},
      {int64_t{5} * 1024 * 1024 + 104858, "5.1 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.expected) << c.bytes;
}

}  // namespace
