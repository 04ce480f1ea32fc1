// The INI engine: reads of tricky files and writes that keep the rest of the
// file byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/ini_file.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "data_test_support.h"

namespace vlm::core {
namespace {

using test::UseCoreMachine;
using test::HostPathOf;
using test::PutHostFile;
using test::ReadHostFile;

// Each test writes its own file under C:\IniTests on the shared machine; File() creates that
// folder first, so a later write to a file that does not exist yet can only fail on the file, not
// on its folder.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override { UseCoreMachine(); }
  // A Windows path for this test's file, with the given bytes (UTF-8 text
  // is stored in the machine's ANSI code page).
  std::string File(const std::string& name, const std::optional<std::string>& utf8 = std::nullopt) {
    std::string path = "C:\\IniTests\\" + name;
    std::filesystem::create_directories(HostPathOf("C:\\IniTests"));
    // With no content given, no file is written, leaving a path that only names a file still to be
    // made.
    if (utf8) PutHostFile(HostPathOf(path), Ansi(*utf8));
    return path;
  }
  // Converts through the machine's system so the expected bytes are in the same code page the INI
  // engine reads and writes.
  static std::string Ansi(const std::string& utf8) { return platform::Current().system.Utf8ToAnsi(utf8); }
  static std::string Bytes(const std::string& path) { return ReadHostFile(HostPathOf(path)); }
};

TEST_F(IniFileTest, ReadsTrickyFile) {
  // The file mixes CRLF and bare LF line ends, a key before any section, a duplicate section and a
  // final line with no line end, so one read covers many parser edge cases.
  const std::string file = File("tricky.ini",
                                "; leading comment\r\n"
                                "key0=outside any section\r\n"
                                "[Main]\r\n"
                                "  Name  =  Velmorin  \r\n"
                                "quoted=\"  spaced  \"\n"
                                "single='x'\n"
                                "mismatch=\"abc'\r\n"
                                "inner=a \"b\" c\r\n"
                                "empty=\r\n"
                                "\r\n"
                                "no equals sign here\r\n"
                                ";commented=1\r\n"
                                "  ; indented=2\r\n"
                                "Dup=first\r\n"
                                "dup=second\r\n"
                                "Semi=a ; no inline comments\r\n"
                                "eq=a=b\r\n"
                                "[ main ]\r\n"
                                "Name=second section\r\n"
                                "Other=only in the second\r\n"
                                "[Other]\r\n"
                                "k=v");  // no line end at the end
  struct Row {
    const char* section;
    const char* key;
    std::optional<std::string> expected;
  };
  // The rows show the read rules: section and key names are trimmed and compared without case, one
  // pair of matching quotes is stripped, ';' starts a comment only at the start of a line, the
  // first of duplicate keys wins, a value runs on past further '=' signs, and only the first of
  // two same-named sections is searched.
  const Row rows[] = {
      {"Main", "Name", "Velmorin"},
      {"MAIN", "name", "Velmorin"},
      {" Main ", " Name ", "Velmorin"},
      {"Main", "quoted", "  spaced  "},
      {"Main", "single", "x"},
      {"Main", "mismatch", "\"abc'"},
      {"Main", "inner", "a \"b\" c"},
      {"Main", "empty", ""},
      {"Main", "no equals sign here", std::nullopt},
      {"Main", "commented", std::nullopt},
      {"Main", ";commented", std::nullopt},
      {"Main", "; indented", std::nullopt},
      {"Main", "dup", "first"},
      {"Main", "Semi", "a ; no inline comments"},
      {"Main", "eq", "a=b"},
      {"Main", "Other", std::nullopt},  // the second [main] is not read
      {"Other", "k", "v"},
      {"Missing", "k", std::nullopt},
      {"", "key0", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ini::ReadString(file, row.section, row.key), row.expected) << row.section << "/" << row.key;
  }
  // ReadKeys keeps the file's spelling and order and lists Dup once even though dup follows it;
  // ReadSectionNames likewise drops the second [ main ].
  auto keys = ini::ReadKeys(file, "main");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"Name", "quoted", "single", "mismatch", "inner", "empty", "Dup",
                                             "Semi", "eq"}));
  EXPECT_EQ(ini::ReadSectionNames(file), (std::vector<std::string>{"Main", "Other"}));
  // A missing section gives no list at all, which is different from an empty list.
  EXPECT_FALSE(ini::ReadKeys(file, "Missing"));
}

TEST_F(IniFileTest, MissingFileOrFolderReadsEmpty) {
  EXPECT_EQ(ini::ReadString("C:\\IniTests\\nope.ini", "S", "k"), std::nullopt);
  // Even a path under a folder that does not exist reads as absent rather than failing.
  EXPECT_EQ(ini::ReadString("C:\\NoSuchFolder\\x\\nope.ini", "S", "k"), std::nullopt);
  EXPECT_TRUE(ini::ReadSectionNames("C:\\IniTests\\nope.ini").empty());
}

TEST_F(IniFileTest, ChineseNamesComparedAsCharactersNotBytes) {
  // 乚 is 81 5D in CP936: its second byte is "]". 丄 (81 41) and 乤 (81 61)
  // differ only in a second byte that looks like "A" / "a".
  const std::string file = File("cn.ini",
                                "[乚设置]\r\n名称=值一\r\n"
                                "[丄]\r\nk=upper\r\n"
                                "[乤]\r\nk=lower\r\n");
  // Each lookup would hit the wrong section if names were matched byte by byte: the ']' byte would
  // end the first header early, and case folding of the second byte would merge the other two.
  EXPECT_EQ(ini::ReadString(file, "乚设置", "名称"), "值一");
  EXPECT_EQ(ini::ReadString(file, "丄", "k"), "upper");
  EXPECT_EQ(ini::ReadString(file, "乤", "k"), "lower");

  // The new key is appended after the last entry of its section with CRLF, and every other byte of
  // the file is kept.
  ASSERT_TRUE(ini::WriteString(file, "乤", "新键", "中文值"));
  EXPECT_EQ(Bytes(file), Ansi("[乚设置]\r\n名称=值一\r\n[丄]\r\nk=upper\r\n[乤]\r\nk=lower\r\n新键=中文值\r\n"));
  EXPECT_EQ(ini::ReadString(file, "乤", "新键"), "中文值");
}

TEST_F(IniFileTest, WritesChangeOnlyTheirLines) {
  const std::string original =
      "; settings\n"
      "[Main]\n"
      "  name = old value ; kept as is? no, replaced\n"
      "other=1\n"
      "\n"
      "[Next]\r\n"
      "x=y\r\n"
      "\r\n";
  struct Case {
    const char* what;
    const char* section;
    const char* key;
    const char* value;
    std::string expected;
  };
  // Each case starts from a fresh copy of the same original, so no case sees another's write. A
  // replaced line is rewritten as key=value in the file's spelling, losing its old indentation and
  // text but keeping its LF end; inserted lines always end in CRLF, whatever the file uses.
  const Case cases[] = {
      {"replace keeps the file's key spelling and the line end", "MAIN", "NAME", "new",
       "; settings\n[Main]\nname=new\nother=1\n\n[Next]\r\nx=y\r\n\r\n"},
      {"a new key goes after the section's last entry, before the blank line", "Main", "added", "v",
       "; settings\n[Main]\n  name = old value ; kept as is? no, replaced\nother=1\nadded=v\r\n\n[Next]\r\nx=y\r\n\r\n"},
      {"a new section goes at the end", "Third", "k", "3",
       original + "[Third]\r\nk=3\r\n"},
      {"a new key in the last section", "next", "z", "",
       "; settings\n[Main]\n  name = old value ; kept as is? no, replaced\nother=1\n\n[Next]\r\nx=y\r\nz=\r\n\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = File("write" + std::to_string(n++) + ".ini", original);
    ASSERT_TRUE(ini::WriteString(file, c.section, c.key, c.value)) << c.what;
    EXPECT_EQ(Bytes(file), c.expected) << c.what;
  }
}

TEST_F(IniFileTest, AppendsAfterAFinalLineWithoutLineEnd) {
  // Before anything is appended, the last line's missing line end is added as CRLF, so the new
  // entry does not run into k=v.
  const std::string file = File("noeol.ini", "[A]\r\nk=v");
  ASSERT_TRUE(ini::WriteString(file, "A", "k2", "v2"));
  EXPECT_EQ(Bytes(file), "[A]\r\nk=v\r\nk2=v2\r\n");
  ASSERT_TRUE(ini::WriteString(file, "B", "k", "1"));
  EXPECT_EQ(Bytes(file), "[A]\r\nk=v\r\nk2=v2\r\n[B]\r\nk=1\r\n");
}

TEST_F(IniFileTest, CreatesAMissingFile) {
  // File() without content only names the path, so the write itself must create the file with the
  // section header and the entry.
  const std::string file = File("created.ini");
  ASSERT_TRUE(ini::WriteString(file, "Section", "Key", "Value"));
  EXPECT_EQ(Bytes(file), "[Section]\r\nKey=Value\r\n");
}

TEST_F(IniFileTest, DeletesKeysAndSections) {
  const std::string original =
      "[A]\r\nk=1\r\n; note\r\nK=2\r\nj=3\r\n"
      "[B]\r\nk=b\r\n"
      "[a]\r\nk=second a\r\n";
  {
    const std::string file = File("delkey.ini", original);
    ASSERT_TRUE(ini::DeleteKey(file, "a", "K"));
    // Both lines of the key in the first [A] go; the other sections stay.
    EXPECT_EQ(Bytes(file), "[A]\r\n; note\r\nj=3\r\n[B]\r\nk=b\r\n[a]\r\nk=second a\r\n");
    // Deleting a key that is not there still reports success and leaves the bytes alone.
    ASSERT_TRUE(ini::DeleteKey(file, "A", "missing"));
    EXPECT_EQ(Bytes(file), "[A]\r\n; note\r\nj=3\r\n[B]\r\nk=b\r\n[a]\r\nk=second a\r\n");
  }
  {
    const std::string file = File("delsec.ini", original);
    // Deleting a section removes every section of that name, compared without case (here both [A]
    // and [a], with their comment line), unlike DeleteKey, which touches only the first. Deleting
    // the last section leaves an empty file.
    ASSERT_TRUE(ini::DeleteSection(file, "A"));
    EXPECT_EQ(Bytes(file), "[B]\r\nk=b\r\n");
    ASSERT_TRUE(ini::DeleteSection(file, "B"));
    EXPECT_EQ(Bytes(file), "");
  }
}

TEST_F(IniFileTest, RefusesNamesThatWouldBreakTheFile) {
  const std::string original = "[A]\r\nk=v\r\n";
  const std::string file = File("bad.ini", original);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"A", "k=x", "v"}, {"A", "", "v"},     {"", "k", "v"},       {"A]", "k", "v"},
      {"A", "k", "a\r\nb"}, {"A", ";k", "v"}, {"A\nB", "k", "v"},
  };
  // Each case holds something that would change the file's structure: '=' or a leading ';' in a
  // key, ']' or a line break in a section name, a line break in a value, or an empty name.
  for (const auto& c : cases) {
    // LastError is cleared first, so the check below proves that the refused write itself set
    // kErrorInvalidParameter.
    platform::SetLastError(0);
    EXPECT_FALSE(ini::WriteString(file, c.section, c.key, c.value)) << c.section << "/" << c.key;
    EXPECT_EQ(platform::LastError(), platform::kErrorInvalidParameter);
  }
  // None of the refused writes changed the file.
  EXPECT_EQ(Bytes(file), original);
}

TEST_F(IniFileTest, BareNameMeansTheWindowsFolder) {
  // A name with no folder is placed under C:\Windows. Reading it back through an upper-case folder
  // spelling and other-case names shows that paths, sections and keys all compare without case.
  ASSERT_TRUE(ini::WriteString("vlm-bare-name.ini", "S", "k", "v"));
  EXPECT_EQ(ReadHostFile(HostPathOf("C:\\Windows\\vlm-bare-name.ini")), "[S]\r\nk=v\r\n");
  EXPECT_EQ(ini::ReadString("C:\\WINDOWS\\vlm-bare-name.ini", "s", "K"), "v");
}

TEST_F(IniFileTest, WriteIntoMissingFolderFails) {
  // Only the file is created, never its folders, so a missing folder fails with
  // kErrorPathNotFound.
  EXPECT_FALSE(ini::WriteString("C:\\IniTests\\no\\such\\folder.ini", "S", "k", "v"));
  EXPECT_EQ(platform::LastError(), platform::kErrorPathNotFound);
}

}  // namespace
}  // namespace vlm::core
