/*
 * Checks the command-line and path helpers against tables of inputs and expected results.
 * SplitCommandLine is held to quoting rules in which backslashes are special only in front of a
 * quote. QuoteArgument is tested only by feeding its output back through SplitCommandLine.
 * WildcardMatch ignores case and treats a trailing "*." or ".*" specially. The path helpers cover
 * drive roots and volume-GUID roots.
 */
#include <gtest/gtest.h>

#include "platform/winpath.h"

namespace wp = vlm::platform::winpath;

TEST(WinPath, SplitCommandLine) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"(prog a b)", {"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" /a)", {R"(C:\Program Files\x.exe)", "/a"}},
      {R"(C:\dir\x.exe "a b" c)", {R"(C:\dir\x.exe)", "a b", "c"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
      {R"(p a\\b)", {"p", R"(a\\b)"}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {"p \t  x  ", {"p", "x"}},
      {R"(p "")", {"p", ""}},
      {R"x(p --x="(hd1)")x", {"p", "--x=(hd1)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::SplitCommandLine(c.line), c.args) << c.line;
}

TEST(WinPath, QuoteArgumentRoundTrips) {
  // A trailing backslash, an embedded quote and the empty string are the cases the quoting must
  // get right.
  for (std::string arg : {"plain", "with blank", R"(trail\)", R"(q"uote)", R"(C:\a b\)", ""}) {
    auto args = wp::SplitCommandLine("p " + wp::QuoteArgument(arg));
    ASSERT_EQ(args.size(), 2u) << arg;
    EXPECT_EQ(args[1], arg);
  }
}

TEST(WinPath, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // "readme.*" also matches a name with no dot, while "*." matches only names without an
  // extension.
  const Case cases[] = {
      {"*.*", "readme", true},      {"*.*", "a.b.c", true},     {"*", "x", true},
      {"*.TXT", "notes.txt", true}, {"*.txt", "notes.txt.bak", false},
      {"?.wim", "a.wim", true},     {"?.wim", "ab.wim", false}, {"a*b", "aXXb", true},
      {"a*b", "aXXc", false},       {"readme.*", "README", true}, {"*.", "noext", true},
      {"*.", "has.ext", false},     {"PE*.WIM", "pe10.wim", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(WinPath, PathPieces) {
  // Forward slashes become backslashes, "." and ".." collapse, and the trailing separator is
  // dropped.
  EXPECT_EQ(wp::Normalize("c:/a/./b/../c\\"), "c:\\a\\c");
  // A ".." above the root stays at the root.
  EXPECT_EQ(wp::Normalize("C:\\..\\x"), "C:\\x");
  EXPECT_EQ(wp::Parent("C:\\a\\b.txt"), "C:\\a");
  EXPECT_EQ(wp::Parent("C:\\a"), "C:\\");
  EXPECT_EQ(wp::FileName("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(wp::Extension("C:\\a.d\\b"), "");
  EXPECT_EQ(wp::Extension("b.tar.gz"), ".gz");
  EXPECT_EQ(wp::ExcludeTrailingSeparator("C:\\"), "C:\\");
  EXPECT_EQ(wp::ExcludeTrailingSeparator("C:\\a\\"), "C:\\a");
  EXPECT_EQ(wp::Join("C:\\a\\", "\\b"), "C:\\a\\b");
  EXPECT_EQ(wp::DriveRoot("e:\\x"), "E:\\");
  // A volume-GUID path keeps its whole prefix, up to the backslash after the guid, as the root.
  EXPECT_EQ(wp::DriveRoot("\\\\?\\Volume{1234}\\x"), "\\\\?\\Volume{1234}\\");
  EXPECT_TRUE(wp::EqualsNoCase("System32", "SYSTEM32"));
  EXPECT_EQ(wp::Components("C:\\a\\\\b\\"), (std::vector<std::string>{"a", "b"}));
}
