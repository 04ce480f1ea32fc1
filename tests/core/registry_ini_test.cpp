// Typed registry and INI access: round trips per kind, defaults, views,
// the ".." rule and the write side effects.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/sys_ini.h"
#include "core/sys_registry.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "data_test_support.h"

namespace vlm::core {
namespace {

using platform::RegRoot;
using platform::RegValue;
using platform::RegView;
using test::UseCoreMachine;
using test::HostPathOf;
using test::PutHostFile;
using test::ReadHostFile;

// All CurrentUser cases share this key; the round trip gives each case its own value name so none
// overwrites another.
const char kKey[] = "Software\\Velmorin\\TypedTest";

// A leap day with a time of day, so both the whole-day part and the fraction of the stored double
// are checked.
TDateTime Moment() { return *EncodeDateTime(2024, 2, 29, 13, 45, 30); }

// value is what gets written; def always differs from value, so a read that fell back to the
// default fails the comparison.
struct KindCase {
  TValueKind kind;
  TVariant value;
  TVariant def;
};

// Covers each kind, including an integer above 32 bits, a Time case on day zero (1899-12-30) so
// only the fraction is set, and both booleans so neither can match its default by chance.
std::vector<KindCase> KindCases() {
  return {
      {TValueKind::Integer, TVariant(-123456), TVariant(7)},
      {TValueKind::Integer, TVariant(int64_t{1} << 40), TVariant(7)},
      {TValueKind::Float, TVariant(3.25), TVariant(1.5)},
      {TValueKind::String, TVariant("中文 text"), TVariant("def")},
      {TValueKind::DateTime, TVariant::FromDateTime(Moment()), TVariant::FromDateTime(1.0)},
      {TValueKind::Date, TVariant::FromDateTime(*EncodeDateTime(1999, 12, 31), TValueKind::Date),
       TVariant::FromDateTime(2.0, TValueKind::Date)},
      {TValueKind::Time, TVariant::FromDateTime(*EncodeDateTime(1899, 12, 30, 23, 59, 58), TValueKind::Time),
       TVariant::FromDateTime(0.5, TValueKind::Time)},
      {TValueKind::Boolean, TVariant(true), TVariant(false)},
      {TValueKind::Boolean, TVariant(false), TVariant(true)},
  };
}

class RegistryIniTest : public ::testing::Test {
 protected:
  void SetUp() override { UseCoreMachine(); }
  platform::IRegistry& Reg() { return platform::Current().registry; }
};

TEST_F(RegistryIniTest, RegistryRoundTripPerKind) {
  int n = 0;
  for (const auto& c : KindCases()) {
    std::string name = "v" + std::to_string(n++);
    ASSERT_TRUE(RegWriteValue(RegRoot::CurrentUser, kKey, name, c.kind, c.value)) << name;
    TVariant got;
    RegReadValue(RegRoot::CurrentUser, kKey, name, got, c.def, c.kind);
    // Both readers must give back the written value in the case's kind.
    EXPECT_EQ(got, c.value) << name;
    EXPECT_EQ(RegRead32(RegRoot::CurrentUser, kKey, name, c.def, c.kind), c.value) << name;
  }
}

TEST_F(RegistryIniTest, RegistryStorageForms) {
  ASSERT_TRUE(RegWriteValue(RegRoot::CurrentUser, kKey, "int", TValueKind::Integer, TVariant(-1)));
  // An Integer of -1 is stored as a DWORD with every bit set, Boolean true as DWORD 1, and String
  // as a string value.
  EXPECT_EQ(*Reg().ReadValue(RegRoot::CurrentUser, kKey, "int"), RegValue::Dword(0xFFFFFFFFu));
  ASSERT_TRUE(RegWriteValue(RegRoot::CurrentUser, kKey, "bool", TValueKind::Boolean, TVariant(true)));
  EXPECT_EQ(*Reg().ReadValue(RegRoot::CurrentUser, kKey, "bool"), RegValue::Dword(1));
  ASSERT_TRUE(RegWriteValue(RegRoot::CurrentUser, kKey, "str", TValueKind::String, TVariant("abc")));
  EXPECT_EQ(*Reg().ReadValue(RegRoot::CurrentUser, kKey, "str"), RegValue::String("abc"));
  ASSERT_TRUE(RegWriteValue(RegRoot::CurrentUser, kKey, "when", TValueKind::DateTime, TVariant::FromDateTime(Moment())));
  auto raw = Reg().ReadValue(RegRoot::CurrentUser, kKey, "when");
  ASSERT_TRUE(raw);
  // DateTime is stored as 8 binary bytes holding the double itself; memcpy copies them out without
  // alignment or aliasing problems.
  ASSERT_EQ(raw->type, platform::kRegBinary);
  ASSERT_EQ(raw->bytes.size(), 8u);
  double d;
  std::memcpy(&d, raw->bytes.data(), 8);
  EXPECT_EQ(d, Moment());
  // The number itself: 2024-02-29 is day 45351 after 1899-12-30.
  EXPECT_NEAR(d, 45351 + (13 * 3600 + 45 * 60 + 30) / 86400.0, 1e-9);
}

TEST_F(RegistryIniTest, RegistryDefaults) {
  ASSERT_TRUE(Reg().WriteValue(RegRoot::CurrentUser, kKey, "emptyStr", RegValue::String("")));
  ASSERT_TRUE(Reg().WriteValue(RegRoot::CurrentUser, kKey, "strNotInt", RegValue::String("12")));
  ASSERT_TRUE(Reg().WriteValue(RegRoot::CurrentUser, kKey, "shortBin", RegValue::Binary({1, 2, 3})));
  struct Row {
    const char* key;
    const char* name;
    TValueKind kind;
  } rows[] = {
      {kKey, "missing", TValueKind::Integer},  {"Software\\Velmorin\\NoKey", "x", TValueKind::String},
      {kKey, "emptyStr", TValueKind::String},  {kKey, "strNotInt", TValueKind::Integer},
      {kKey, "shortBin", TValueKind::Float},   {kKey, "shortBin", TValueKind::DateTime},
      {kKey, "emptyStr", TValueKind::Boolean},
  };
  // Each row is something the typed read cannot use: a missing value or key, an empty string, a
  // string where an integer is asked for, a 3-byte binary too short for an 8-byte double, and an
  // empty string read as a boolean. Each must give def.
  for (const auto& r : rows) {
    TVariant def = r.kind == TValueKind::String ? TVariant("fallback") : TVariant(42);
    // got starts with a different value, so the check proves the read assigns def rather than
    // leaving got as it was.
    TVariant got("untouched");
    RegReadValue(RegRoot::CurrentUser, r.key, r.name, got, def, r.kind);
    EXPECT_EQ(got, def) << r.name;
  }
}

TEST_F(RegistryIniTest, RegReadValueUsesThe64BitViewAndRegReadValue32TheOwn) {
  // The product is a 32-bit program on a 64-bit machine: SOFTWARE is
  // redirected for it, so the two reads see different keys.
  const char key[] = "SOFTWARE\\VelmorinViewTest";
  // The same key and name are written once in each view with different data, so each read shows
  // which view it used.
  ASSERT_TRUE(Reg().WriteValue(RegRoot::LocalMachine, key, "where", RegValue::String("64"), RegView::Key64));
  ASSERT_TRUE(Reg().WriteValue(RegRoot::LocalMachine, key, "where", RegValue::String("32"), RegView::Key32));
  EXPECT_EQ(RegRead(RegRoot::LocalMachine, key, "where", "", TValueKind::String).AsString(), "64");
  EXPECT_EQ(RegRead32(RegRoot::LocalMachine, key, "where", "", TValueKind::String).AsString(), "32");
}

TEST_F(RegistryIniTest, RegKeyExists) {
  EXPECT_TRUE(RegKeyExists(RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Control"));
  // MiniNT is absent by default; the program entry tests create it to make IsWinPE true.
  EXPECT_FALSE(RegKeyExists(RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\MiniNT"));
  // Writing a value creates every missing key along the path.
  ASSERT_TRUE(RegWriteValue(RegRoot::CurrentUser, "Software\\Velmorin\\Made\\Deep", "x", TValueKind::Integer, 1));
  EXPECT_TRUE(RegKeyExists(RegRoot::CurrentUser, "Software\\Velmorin\\Made\\Deep"));
}

TEST_F(RegistryIniTest, IniRoundTripPerKind) {
  const std::string file = "C:\\IniTyped\\round.ini";
  int n = 0;
  for (const auto& c : KindCases()) {
    std::string name = "v" + std::to_string(n++);
    ASSERT_TRUE(IniWriteValue(file, "Typed", name, c.kind, c.value)) << name;
    EXPECT_EQ(IniRead(file, "Typed", name, c.def, c.kind), c.value) << name;
  }
  std::string text = ReadHostFile(HostPathOf(file));
  // The text forms: integers and floats plainly, DateTime as yyyy-mm-dd hh:mm:ss, Date and Time
  // each alone, and booleans as 1 and 0, each line ending in CRLF.
  EXPECT_NE(text.find("v0=-123456\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("v2=3.25\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("v4=2024-02-29 13:45:30\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("v5=1999-12-31\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("v6=23:59:58\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("v7=1\r\nv8=0\r\n"), std::string::npos) << text;
}

TEST_F(RegistryIniTest, IniTextsAndDefaults) {
  const std::string file = "C:\\IniTyped\\texts.ini";
  PutHostFile(HostPathOf(file),
              "[S]\r\nhex=0x1F\r\ndollar=$10\r\nneg= -5 \r\nbad=12abc\r\nempty=\r\nquotedEmpty=\"\"\r\n"
              "yes=true\r\nno=FALSE\r\nnum=2\r\nfloat=2.5e3\r\nslash=2024/3/5 7:08\r\nnodate=tomorrow\r\n");
  struct Row {
    const char* key;
    TValueKind kind;
    TVariant def;
    TVariant expected;
  } rows[] = {
      {"hex", TValueKind::Integer, 0, 31},
      {"dollar", TValueKind::Integer, 0, 16},
      {"neg", TValueKind::Integer, 0, -5},
      {"bad", TValueKind::Integer, 9, 9},
      {"empty", TValueKind::Integer, 9, 9},
      {"empty", TValueKind::String, "d", "d"},
      {"quotedEmpty", TValueKind::String, "d", "d"},
      {"missing", TValueKind::String, "d", "d"},
      {"yes", TValueKind::Boolean, false, true},
      {"no", TValueKind::Boolean, true, false},
      {"num", TValueKind::Boolean, false, true},
      {"bad", TValueKind::Boolean, true, true},
      {"float", TValueKind::Float, 0.0, 2500.0},
      {"bad", TValueKind::Float, 1.5, 1.5},
      {"slash", TValueKind::DateTime, 0.0, TVariant::FromDateTime(*EncodeDateTime(2024, 3, 5, 7, 8))},
      {"nodate", TValueKind::DateTime, TVariant::FromDateTime(3.0), TVariant::FromDateTime(3.0)},
  };
  // The rows show the parse rules: 0x and $ prefixes are hex (0x1F = 31, $10 = 16), spaces around
  // the text are trimmed, trailing junk or empty text gives def, an empty or "" string gives def,
  // booleans accept true/false in any case and nonzero numbers, floats take exponents, and dates
  // accept slashes with unpadded parts.
  for (const auto& r : rows) EXPECT_EQ(IniRead(file, "S", r.key, r.def, r.kind), r.expected) << r.key;
  // A missing file gives def.
  EXPECT_EQ(IniRead("C:\\IniTyped\\absent.ini", "S", "k", 5, TValueKind::Integer), TVariant(5));
}

TEST_F(RegistryIniTest, IniReadThroughDotDotUsesATemporaryCopy) {
  PutHostFile(HostPathOf("C:\\IniTyped\\sub\\dots.ini"), "[S]\r\nk=through the copy\r\n");
  auto tempHost = HostPathOf(platform::Current().files.GetTempPath());
  auto countTemp = [&] {
    size_t n = 0;
    // Only regular files are counted, so folders in the temp path do not affect the check that the
    // read's temporary copy is gone afterwards.
    for (auto& e : std::filesystem::directory_iterator(tempHost)) n += e.is_regular_file();
    return n;
  };
  size_t before = countTemp();
  EXPECT_EQ(IniRead("C:\\IniTyped\\other\\..\\sub\\dots.ini", "S", "k", "", TValueKind::String).AsString(),
            "through the copy");
  EXPECT_EQ(IniRead("C:\\IniTyped\\other\\..\\sub\\missing.ini", "S", "k", "def", TValueKind::String).AsString(),
            "def");
  EXPECT_EQ(countTemp(), before);
}

TEST_F(RegistryIniTest, IniWriteCreatesFoldersAndClearsReadOnly) {
  auto& files = platform::Current().files;
  const std::string file = "C:\\IniTyped\\a\\b\\c\\new.ini";
  // The folders a\b\c are created as needed.
  ASSERT_TRUE(IniWriteValue(file, "S", "k", TValueKind::Integer, 5));
  EXPECT_EQ(ReadHostFile(HostPathOf(file)), "[S]\r\nk=5\r\n");

  // With read-only and hidden set, the second write can only succeed by clearing read-only; hidden
  // must stay.
  ASSERT_TRUE(files.SetFileAttributes(file, platform::kFileAttributeReadOnly | platform::kFileAttributeHidden));
  ASSERT_TRUE(IniWriteValue(file, "S", "k", TValueKind::Integer, 6));
  EXPECT_EQ(ReadHostFile(HostPathOf(file)), "[S]\r\nk=6\r\n");
  EXPECT_EQ(files.GetFileAttributes(file) & (platform::kFileAttributeReadOnly | platform::kFileAttributeHidden),
            platform::kFileAttributeHidden);
}

TEST_F(RegistryIniTest, IniWriteRaisesWhenTheFolderCannotBeMade) {
  PutHostFile(HostPathOf("C:\\IniTyped\\plainfile"), "x");
  try {
    // 'plainfile' is a file, so no folder can be made under it; the write raises EIniWriteError,
    // with a nonzero code and the path in its message, instead of returning false.
    IniWriteValue("C:\\IniTyped\\plainfile\\sub\\x.ini", "S", "k", TValueKind::String, "v");
    FAIL() << "no error raised";
  } catch (const EIniWriteError& e) {
    EXPECT_NE(e.Code(), 0u);
    EXPECT_NE(std::string(e.what()).find("plainfile"), std::string::npos);
  }
}

TEST_F(RegistryIniTest, IniExistsEraseAndDelete) {
  auto& files = platform::Current().files;
  const std::string file = "C:\\IniTyped\\erase.ini";
  PutHostFile(HostPathOf(file), "[A]\r\nk=1\r\nj=2\r\n[Empty]\r\n[B]\r\nx=y\r\n");
  // Section lookup ignores case and finds a section with no entries; a key is looked up only in
  // its own section.
  EXPECT_TRUE(IniSectionExists(file, "a"));
  EXPECT_TRUE(IniSectionExists(file, "Empty"));
  EXPECT_FALSE(IniSectionExists(file, "C"));
  EXPECT_TRUE(IniValueExists(file, "A", "K"));
  EXPECT_FALSE(IniValueExists(file, "B", "k"));

  // The file is made read-only, yet the deletions below succeed and leave it writable. A second
  // delete of the same key or section returns false, unlike ini::DeleteKey, which reports success
  // for a missing key.
  ASSERT_TRUE(files.SetFileAttributes(file, platform::kFileAttributeReadOnly));
  EXPECT_TRUE(IniDeleteKey(file, "A", "k"));
  EXPECT_FALSE(IniDeleteKey(file, "A", "k"));  // gone already
  EXPECT_TRUE(IniEraseSection(file, "B"));
  EXPECT_FALSE(IniEraseSection(file, "B"));
  // Only k and section B are gone; the [Empty] section with no entries stays.
  EXPECT_EQ(ReadHostFile(HostPathOf(file)), "[A]\r\nj=2\r\n[Empty]\r\n");
  EXPECT_EQ(files.GetFileAttributes(file) & platform::kFileAttributeReadOnly, 0u);
}

}  // namespace
}  // namespace vlm::core
