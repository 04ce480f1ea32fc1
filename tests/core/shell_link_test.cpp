// Shell link files: what CreateShortcut writes, byte by byte at the format's
// offsets, and what the reader and GetShortcutTarget make of it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/shell_link.h"
#include "core/sys_shortcuts.h"
#include "platform/platform.h"
#include "data_test_support.h"

namespace vlm::core {
namespace {

using test::UseCoreMachine;
using test::HostPathOf;
using test::PutHostFile;
using test::ReadHostFile;

// Reads a little-endian 32-bit value; the top byte is widened to uint32_t before the 24-bit shift
// because a byte of 0x80 or more promoted to int would not fit after that shift.
uint32_t U32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8) |
         (static_cast<uint8_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}
// Reads a little-endian 16-bit value, widened so it compares directly with size_t counts such as
// expected.size() in the StringData check.
uint32_t U16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
// The UTF-16LE bytes of ASCII / BMP text given as a u16 string.
std::string Wide(std::u16string_view s) {
  std::string out;
  // Low byte first, matching the little-endian order of the link's StringData.
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

class ShellLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { UseCoreMachine(); }
  // Converts UTF-8 to the bytes of the platform's ANSI code page, the form in which a LinkInfo
  // without Unicode offsets stores its base path.
  static std::string Ansi(const std::string& utf8) { return platform::Current().system.Utf8ToAnsi(utf8); }
};

TEST_F(ShellLinkTest, CreatedLinkHasTheFormatsLayout) {
  const std::string target = "C:\\Program Files\\Velmorin\\velmorin.exe";
  // A 1234-byte target lets the header's FileSize field be checked against a known value.
  PutHostFile(HostPathOf(target), std::string(1234, 'M'));
  // The Desktop folder must exist before the link is written there; CreateShortcut fails for a
  // missing folder, as BadTargetsAndFoldersFail shows.
  std::filesystem::create_directories(HostPathOf("C:\\Users\\User") / "Desktop");
  const std::string lnk = "C:\\Users\\User\\Desktop\\Velmorin.lnk";
  ASSERT_TRUE(CreateShortcut(lnk, target, "--mode \"a b\"", "C:\\Program Files\\Velmorin\\app.ico", 2, "维护工具",
                             "C:\\Program Files\\Velmorin"));
  const std::string b = ReadHostFile(HostPathOf(lnk));
  // The file must hold at least the 0x4Cu-byte header plus a 0x1Cu-byte LinkInfo header before the
  // fixed offsets below are read.
  ASSERT_GT(b.size(), 0x4Cu + 0x1Cu);

  // ShellLinkHeader
  EXPECT_EQ(U32(b, 0), 0x4Cu);
  // These 16 bytes after HeaderSize are the fixed class identifier; flipping one of them makes
  // DecodeShellLink refuse the file.
  EXPECT_EQ(0, std::memcmp(b.data() + 4,
                           "\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16));
  // HasLinkInfo, HasName, HasRelativePath, HasWorkingDir, HasArguments,
  // HasIconLocation, IsUnicode; no ID list.
  EXPECT_EQ(U32(b, 0x14), 0x2u | 0x4u | 0x8u | 0x10u | 0x20u | 0x40u | 0x80u);
  platform::FindEntry info;
  // Attributes and write time in the header must equal what the platform reports for the target.
  ASSERT_TRUE(platform::Current().files.GetFileInformation(target, info));
  EXPECT_EQ(U32(b, 0x18), info.attributes);
  // The last-write time is stored as two 32-bit halves, low at 0x2C and high at 0x30, and rebuilt
  // here as one 64-bit value.
  EXPECT_EQ(U32(b, 0x2C) | (static_cast<uint64_t>(U32(b, 0x30)) << 32), info.lastWriteTime);
  EXPECT_EQ(U32(b, 0x34), 1234u);  // FileSize
  EXPECT_EQ(U32(b, 0x38), 2u);     // IconIndex
  EXPECT_EQ(U32(b, 0x3C), 1u);     // ShowCommand: normal
  EXPECT_EQ(U16(b, 0x40), 0u);     // HotKey

  // LinkInfo
  const size_t li = 0x4C;
  const uint32_t liSize = U32(b, li);
  EXPECT_EQ(U32(b, li + 4), 0x1Cu);  // header without Unicode offsets
  EXPECT_EQ(U32(b, li + 8), 1u);     // VolumeIDAndLocalBasePath
  // Offsets inside LinkInfo count from its start at 0x4C; the VolumeID's second field is its drive
  // type.
  const size_t vol = li + U32(b, li + 12);
  EXPECT_EQ(U32(b, vol + 4), 3u);  // DRIVE_FIXED
  const size_t base = li + U32(b, li + 16);
  EXPECT_EQ(std::string(b.c_str() + base), target);
  EXPECT_EQ(U32(b, li + 20), 0u);  // no network link
  EXPECT_EQ(b[li + U32(b, li + 24)], '\0');  // empty common path suffix
  // The base path's NUL plus the single NUL of the empty suffix make the +2, so for the
  // 38-character target LinkInfo ends 40 bytes after base.
  EXPECT_EQ(base + target.size() + 2, li + liSize);

  // StringData: counted UTF-16 strings in the format's order.
  size_t pos = li + liSize;
  // Each string is a 16-bit count of UTF-16 code units followed by those units, with no
  // terminator; pos moves past both.
  auto next = [&](const std::u16string& expected) {
    ASSERT_EQ(U16(b, pos), expected.size());
    EXPECT_EQ(b.substr(pos + 2, expected.size() * 2), Wide(expected));
    pos += 2 + expected.size() * 2;
  };
  next(u"维护工具");
  // The relative path starts from the link's folder C:\Users\User\Desktop, three levels below C:\,
  // hence three ".." steps.
  next(u"..\\..\\..\\Program Files\\Velmorin\\velmorin.exe");
  next(u"C:\\Program Files\\Velmorin");
  next(u"--mode \"a b\"");
  next(u"C:\\Program Files\\Velmorin\\app.ico");
  // Only the 4-byte terminal block may follow the strings, so no extra data blocks are written.
  EXPECT_EQ(pos + 4, b.size());
  EXPECT_EQ(U32(b, pos), 0u);  // terminal block

  // Reading the file back must return every field CreateShortcut was given, the UTF-16 description
  // coming back as UTF-8.
  auto link = LoadShellLink(lnk);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->target, target);
  EXPECT_EQ(link->arguments, "--mode \"a b\"");
  EXPECT_EQ(link->workingFolder, "C:\\Program Files\\Velmorin");
  EXPECT_EQ(link->description, "维护工具");
  EXPECT_EQ(link->iconFile, "C:\\Program Files\\Velmorin\\app.ico");
  EXPECT_EQ(link->iconIndex, 2);
  EXPECT_EQ(GetShortcutTarget(lnk), target);
}

TEST_F(ShellLinkTest, IconOnlyWithAFileAndANonNegativeIndex) {
  struct Case {
    const char* icon;
    int index;
    bool stored;
  } cases[] = {{"C:\\x.ico", 0, true}, {"C:\\x.ico", -1, false}, {"", 3, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(CreateShortcut("C:\\icon.lnk", "C:\\Windows\\notepad.exe", "", c.icon, c.index, "", ""));
    const std::string b = ReadHostFile(HostPathOf("C:\\icon.lnk"));
    EXPECT_EQ((U32(b, 0x14) & 0x40) != 0, c.stored) << c.icon << " " << c.index;
    // Empty description, working folder and arguments are left out together with their flags
    // instead of being written as zero-length strings.
    EXPECT_EQ(U32(b, 0x14) & (0x4 | 0x10 | 0x20), 0u);  // no empty strings stored
    auto link = LoadShellLink("C:\\icon.lnk");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->iconFile, c.stored ? c.icon : "");
  }
}

// The table expects " (x86)" to be dropped, in any letter case, from each folder name of a target
// that does not exist, while an existing target and " (x86)" inside a file name stay.
TEST_F(ShellLinkTest, X86IsRemovedOnlyWhenTheTargetIsMissing) {
  PutHostFile(HostPathOf("C:\\Program Files (x86)\\Here\\app.exe"), "x");
  struct Case {
    const char* target;
    const char* expected;
  } cases[] = {
      {"C:\\Program Files (x86)\\Here\\app.exe", "C:\\Program Files (x86)\\Here\\app.exe"},
      {"C:\\Program Files (x86)\\Gone\\app.exe", "C:\\Program Files\\Gone\\app.exe"},
      {"C:\\PROGRAM FILES (X86)\\Gone\\a (x86)\\b.exe", "C:\\PROGRAM FILES\\Gone\\a\\b.exe"},
      {"C:\\Gone (x86).exe", "C:\\Gone (x86).exe"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(CreateShortcut("C:\\x86.lnk", c.target, "", "", -1, "", ""));
    EXPECT_EQ(GetShortcutTarget("C:\\x86.lnk"), c.expected);
  }
}

TEST_F(ShellLinkTest, PathOutsideTheCodePageGetsUnicodeLinkInfo) {
  const std::string target = "C:\\Data\\\xF0\x9F\x98\x80 smile.txt";  // U+1F600 is not in CP936
  ASSERT_TRUE(CreateShortcut("C:\\smile.lnk", target, "", "", -1, "", ""));
  const std::string b = ReadHostFile(HostPathOf("C:\\smile.lnk"));
  // 0x24 is the 0x1C LinkInfo header plus two 4-byte Unicode offsets, added because this base path
  // cannot be written in the code page.
  EXPECT_EQ(U32(b, 0x4C + 4), 0x24u);
  auto link = LoadShellLink("C:\\smile.lnk");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->target, target);
  // A Chinese path fits the code page: no Unicode part.
  ASSERT_TRUE(CreateShortcut("C:\\cn.lnk", "C:\\工具\\启动.exe", "", "", -1, "", ""));
  const std::string cn = ReadHostFile(HostPathOf("C:\\cn.lnk"));
  EXPECT_EQ(U32(cn, 0x4C + 4), 0x1Cu);
  // The base path holds the code-page bytes of the Chinese path, not its UTF-8.
  EXPECT_EQ(std::string(cn.c_str() + 0x4C + U32(cn, 0x4C + 16)), Ansi("C:\\工具\\启动.exe"));
  EXPECT_EQ(GetShortcutTarget("C:\\cn.lnk"), "C:\\工具\\启动.exe");
}

TEST_F(ShellLinkTest, ReaderSkipsAnIdListAndReadsTheEnvironmentTarget) {
  TShellLink in;
  in.target = "C:\\Program Files\\App\\a.exe";
  in.arguments = "-x";
  // The encoder output is patched by hand to add parts CreateShortcut does not write, so the
  // reader's handling of them is checked.
  std::vector<uint8_t> b = EncodeShellLink(in);
  // An ID list with one item after the header, the HasExpString flag and an
  // environment block before the terminal block.
  std::vector<uint8_t> idList = {8, 0, 6, 0, 0x1F, 0x50, 0xAA, 0xBB, 0, 0};
  // The ID list goes right after the 0x4C-byte header: a 16-bit total size of 8, one item whose
  // size 6 counts itself and its four data bytes, then a zero 16-bit terminator.
  b.insert(b.begin() + 0x4C, idList.begin(), idList.end());
  b[0x14] |= 0x01;
  // 0x02 in the second flag byte is bit 0x200, the HasExpString flag; 0x01 in the first announces
  // the ID list.
  b[0x15] |= 0x02;
  // The block's first four bytes give its own length 0x314 little-endian: 4 for the size, 4 for
  // the signature at bytes 4 to 7, 260 bytes of ANSI path and 520 of UTF-16 path.
  std::vector<uint8_t> env(0x314, 0);
  env[0] = 0x14;
  env[1] = 0x03;
  env[4] = 0x01;
  env[7] = 0xA0;
  const std::string raw = "%ProgramFiles%\\App\\a.exe";
  std::memcpy(env.data() + 8, raw.data(), raw.size());
  // The UTF-16 copy starts after the 260-byte ANSI field; ASCII characters need only their low
  // byte, the high bytes staying zero.
  for (size_t i = 0; i < raw.size(); ++i) env[8 + 260 + 2 * i] = static_cast<uint8_t>(raw[i]);
  // Inserting before the last four bytes keeps the terminal block last.
  b.insert(b.end() - 4, env.begin(), env.end());

  std::string error;
  auto link = DecodeShellLink(b, &error);
  ASSERT_TRUE(link) << error;
  EXPECT_EQ(link->target, in.target);
  EXPECT_EQ(link->arguments, "-x");
  // envTarget keeps the variable unexpanded while target still comes from LinkInfo.
  EXPECT_EQ(link->envTarget, raw);

  PutHostFile(HostPathOf("C:\\env.lnk"), std::string(b.begin(), b.end()));
  // With an environment target present, GetShortcutTarget returns it as written rather than the
  // LinkInfo path.
  EXPECT_EQ(GetShortcutTarget("C:\\env.lnk"), raw);
}

TEST_F(ShellLinkTest, DamagedBytesAreRefused) {
  TShellLink in;
  in.target = "C:\\Windows\\notepad.exe";
  in.description = "d";
  in.arguments = "a";
  const std::vector<uint8_t> good = EncodeShellLink(in);
  ASSERT_TRUE(DecodeShellLink(good));
  // Every cut before the end of the strings is refused, never read past.
  for (size_t n = 0; n + 4 < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(DecodeShellLink(cut)) << n;
  }
  std::vector<uint8_t> bad = good;
  bad[4] ^= 1;  // CLSID
  std::string error;
  EXPECT_FALSE(DecodeShellLink(bad, &error));
  EXPECT_FALSE(error.empty());
  bad = good;
  bad[0x4C] = 0xFF;  // LinkInfoSize beyond the data
  EXPECT_FALSE(DecodeShellLink(bad));

  PutHostFile(HostPathOf("C:\\junk.lnk"), "not a link at all, just text that is long enough to be a header.....");
  // Unreadable and missing files both give an empty target instead of an error.
  EXPECT_EQ(GetShortcutTarget("C:\\junk.lnk"), "");
  EXPECT_EQ(GetShortcutTarget("C:\\missing.lnk"), "");
}

TEST_F(ShellLinkTest, BadTargetsAndFoldersFail) {
  EXPECT_FALSE(CreateShortcut("C:\\No\\Such\\Folder\\x.lnk", "C:\\Windows\\notepad.exe", "", "", -1, "", ""));
  // A \\server\share target is refused, and the next check confirms no link file was left behind.
  EXPECT_FALSE(CreateShortcut("C:\\unc.lnk", "\\\\server\\share\\a.exe", "", "", -1, "", ""));
  EXPECT_FALSE(platform::Current().files.GetFileAttributes("C:\\unc.lnk") != platform::kInvalidFileAttributes);
}

}  // namespace
}  // namespace vlm::core
