// The simulated registry on the machine's hive files.
#include <hivex.h>

#include <thread>

#include "platform/errors.h"
#include "platform/sim/regf_writer.h"
#include "registry_support.h"

using namespace vlm;
namespace fs = std::filesystem;
using platform::RegRoot;
using platform::RegValue;
using platform::RegView;

namespace {

const RegRoot HKLM = RegRoot::LocalMachine;
const RegRoot HKCU = RegRoot::CurrentUser;

struct RoundTripCase {
  const char* label;
  const char* name;
  RegValue value;
};

}  // namespace

// The expected bytes are 'A' as 41 00, é (U+00E9) as E9 00 and 中 (U+4E2D) as 2D 4E, each
// little-endian, followed by a 00 00 terminator.
TEST(RegValue, StringsAreUtf16LeInTheHive) {
  auto v = RegValue::String("Aé中");
  const std::vector<uint8_t> want = {0x41, 0x00, 0xE9, 0x00, 0x2D, 0x4E, 0x00, 0x00};
  EXPECT_EQ(v.bytes, want);
  EXPECT_EQ(v.AsString(), "Aé中");
  // Characters beyond the basic plane travel as surrogate pairs.
  EXPECT_EQ(RegValue::String("𝄞").bytes.size(), 6u);
  EXPECT_EQ(RegValue::String("𝄞").AsString(), "𝄞");
  auto m = RegValue::MultiString({"one", "", "three"});
  // An empty string inside a multi-string ends it, as the system reads it.
  EXPECT_EQ(m.AsMultiString(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(RegValue::MultiString({"a", "bc"}).AsMultiString(), (std::vector<std::string>{"a", "bc"}));
  // The typed accessors return empty for a value of another type instead of converting it.
  EXPECT_FALSE(RegValue::Dword(5).AsString());
  EXPECT_FALSE(RegValue::String("5").AsDword());
  EXPECT_EQ(RegValue::Qword(0x1122334455667788ull).AsQword(), 0x1122334455667788ull);
}

// Each case is written and read back in the 64-bit view, and the whole RegValue, type and bytes,
// must compare equal.
TEST(Registry, TypedValuesRoundTrip) {
  test::TestMachine tm;
  test::PrepareHives(tm);
  auto reg = sim::CreateRegistry(tm.Get());
  // The cases cover non-ASCII names and data, empty data, the unnamed default value and a
  // 20000-byte binary.
  const std::vector<RoundTripCase> cases = {
      {"string", "Name", RegValue::String("C:\\Program Files\\Velmorin")},
      {"chinese string", "标题", RegValue::String("启动盘制作")},
      {"empty string", "Empty", RegValue::String("")},
      {"expand string", "Path", RegValue::ExpandString("%SystemRoot%\\system32")},
      {"binary", "Blob", RegValue::Binary({0x00, 0xFF, 0x10, 0x80, 0x7F})},
      {"empty binary", "NoBytes", RegValue::Binary({})},
      {"dword", "Count", RegValue::Dword(0xDEADBEEF)},
      {"qword", "Big", RegValue::Qword(0x0102030405060708ull)},
      {"multi string", "List", RegValue::MultiString({"alpha", "βeta", "gamma"})},
      {"default value", "", RegValue::String("the default")},
      {"large binary", "Large", RegValue::Binary(std::vector<uint8_t>(20000, 0xA5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(reg->WriteValue(HKLM, "SOFTWARE\\Velmorin\\Test", c.name, c.value, RegView::Key64))
        << reg->LastErrorText();
    auto back = reg->ReadValue(HKLM, "SOFTWARE\\Velmorin\\Test", c.name, RegView::Key64);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
  }
  // Value names are found regardless of case, and overwriting keeps one value.
  ASSERT_TRUE(reg->WriteValue(HKLM, "software\\VELMORIN\\test", "count", RegValue::Dword(7), RegView::Key64));
  EXPECT_EQ(reg->ReadValue(HKLM, "SOFTWARE\\Velmorin\\Test", "COUNT", RegView::Key64)->AsDword(), 7u);
  EXPECT_EQ(reg->EnumValues(HKLM, "SOFTWARE\\Velmorin\\Test", RegView::Key64)->size(), cases.size());

  // hivexsh sees the same values in the file.
  int status = 0;
  std::string out = test::RunHivexsh(tm.Dir() / "c/Windows/System32/config/SOFTWARE",
                                     "cd Velmorin\\Test\nlsval\n", status);
  EXPECT_EQ(status, 0) << out;
  // hivexsh doubles backslashes in its output and prints a dword as eight hex digits, hence the
  // form of these strings.
  EXPECT_NE(out.find("\"Name\"=\"C:\\\\Program Files\\\\Velmorin\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"Count\"=dword:00000007"), std::string::npos) << out;
}

// Each missing key, value or hive must fail with file-not-found as the last error.
TEST(Registry, MissingKeysAndValuesAreFileNotFound) {
  test::TestMachine tm;
  test::PrepareHives(tm);
  auto reg = sim::CreateRegistry(tm.Get());
  EXPECT_FALSE(reg->ReadValue(HKLM, "SOFTWARE\\NoSuchVendor", "x"));
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
  EXPECT_FALSE(reg->ReadValue(HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "NoSuchValue"));
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
  EXPECT_FALSE(reg->KeyExists(HKLM, "NOSUCHHIVE\\x"));
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
  EXPECT_FALSE(reg->DeleteValue(HKLM, "SOFTWARE\\Microsoft", "NoSuchValue"));
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
  EXPECT_FALSE(reg->DeleteKey(HKLM, "SOFTWARE\\NoSuchVendor"));
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
  // Keys directly under HKLM are the hives: none can be made or deleted.
  EXPECT_FALSE(reg->CreateKey(HKLM, "NewHive\\Sub"));
  EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
  // Deleting the SOFTWARE hive is refused in every view.
  for (auto view : {RegView::Default, RegView::Key32, RegView::Key64}) {
    EXPECT_FALSE(reg->DeleteKey(HKLM, "SOFTWARE", view));
    EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
  }
  // In the 64-bit view, WOW6432Node is an ordinary key that can be addressed by name.
  EXPECT_TRUE(reg->KeyExists(HKLM, "SOFTWARE\\WOW6432Node\\Microsoft", RegView::Key64));
}

TEST(Registry, EnumeratesAndDeletesTrees) {
  test::TestMachine tm;
  test::PrepareHives(tm);
  auto reg = sim::CreateRegistry(tm.Get());
  // CreateKey makes every missing parent key along the path.
  ASSERT_TRUE(reg->CreateKey(HKCU, "Software\\Velmorin\\A\\Deep\\Deeper"));
  ASSERT_TRUE(reg->CreateKey(HKCU, "Software\\Velmorin\\B"));
  ASSERT_TRUE(reg->WriteValue(HKCU, "Software\\Velmorin", "One", RegValue::Dword(1)));
  ASSERT_TRUE(reg->WriteValue(HKCU, "Software\\Velmorin", "Two", RegValue::String("2")));
  // CreateKey on an existing key succeeds even when the case differs.
  ASSERT_TRUE(reg->CreateKey(HKCU, "software\\velmorin\\b"));  // exists already, any case

  auto keys = reg->EnumSubKeys(HKCU, "Software\\Velmorin");
  ASSERT_TRUE(keys);
  // Subkeys come back in their stored case, A before B.
  EXPECT_EQ(*keys, (std::vector<std::string>{"A", "B"}));
  auto values = reg->EnumValues(HKCU, "Software\\Velmorin");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  auto info = reg->QueryKey(HKCU, "Software\\Velmorin");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subKeys, 2u);
  EXPECT_EQ(info->values, 2u);

  // The delete matches "One" without regard to case and leaves "Two" in place.
  ASSERT_TRUE(reg->DeleteValue(HKCU, "Software\\Velmorin", "one"));
  EXPECT_FALSE(reg->ReadValue(HKCU, "Software\\Velmorin", "One"));
  EXPECT_EQ(reg->ReadValue(HKCU, "Software\\Velmorin", "Two")->AsString(), "2");

  // DeleteKey removes the whole subtree, including Deep and Deeper.
  ASSERT_TRUE(reg->DeleteKey(HKCU, "Software\\Velmorin\\A"));
  EXPECT_FALSE(reg->KeyExists(HKCU, "Software\\Velmorin\\A\\Deep"));
  EXPECT_EQ(*reg->EnumSubKeys(HKCU, "Software\\Velmorin"), (std::vector<std::string>{"B"}));

  // HKCU is the user's hive under HKEY_USERS too.
  auto users = reg->EnumSubKeys(RegRoot::Users, "");
  ASSERT_TRUE(users);
  std::string sid;
  for (const auto& u : *users)
    if (u.rfind("S-1-5-21-", 0) == 0) sid = u;
  ASSERT_FALSE(sid.empty());
  EXPECT_TRUE(reg->KeyExists(RegRoot::Users, sid + "\\Software\\Velmorin\\B"));
  EXPECT_NE(std::find(users->begin(), users->end(), ".DEFAULT"), users->end());

  auto top = reg->EnumSubKeys(HKLM, "");
  ASSERT_TRUE(top);
  EXPECT_NE(std::find(top->begin(), top->end(), "SOFTWARE"), top->end());
  EXPECT_NE(std::find(top->begin(), top->end(), "SYSTEM"), top->end());
}

// CurrentControlSet resolves through SYSTEM\Select\Current. With the initial value the vlmdisk
// write lands in ControlSet001. Setting Current to 2 points the alias at ControlSet002.
TEST(Registry, CurrentControlSetFollowsSelect) {
  test::TestMachine tm;
  test::PrepareHives(tm);
  auto reg = sim::CreateRegistry(tm.Get());
  ASSERT_TRUE(reg->WriteValue(HKLM, "SYSTEM\\CurrentControlSet\\Services\\vlmdisk", "Start", RegValue::Dword(3)));
  EXPECT_TRUE(reg->KeyExists(HKLM, "SYSTEM\\ControlSet001\\Services\\vlmdisk"));
  // Point Select at a second set: CurrentControlSet follows.
  ASSERT_TRUE(reg->CreateKey(HKLM, "SYSTEM\\ControlSet002\\Control"));
  ASSERT_TRUE(reg->WriteValue(HKLM, "SYSTEM\\Select", "Current", RegValue::Dword(2)));
  EXPECT_FALSE(reg->KeyExists(HKLM, "SYSTEM\\CurrentControlSet\\Services\\vlmdisk"));
  EXPECT_TRUE(reg->KeyExists(HKLM, "SYSTEM\\CurrentControlSet\\Control"));
  auto sets = reg->EnumSubKeys(HKLM, "SYSTEM");
  ASSERT_TRUE(sets);
  // CurrentControlSet is still listed among the subkeys of SYSTEM after the switch.
  EXPECT_NE(std::find(sets->begin(), sets->end(), "CurrentControlSet"), sets->end());
}

// ProcessBits sets the environment variable only for its scope. Calls without a view follow the
// process bitness it names.
TEST(Registry, ThirtyTwoBitViewGoesThroughWow6432Node) {
  test::TestMachine tm;
  test::PrepareHives(tm);
  auto reg = sim::CreateRegistry(tm.Get());
  {
    test::ProcessBits bits("32");
    // A 32-bit process writing in the default view lands under SOFTWARE\WOW6432Node, as the checks
    // after the scope show.
    ASSERT_TRUE(reg->WriteValue(HKLM, "SOFTWARE\\Vendor\\App", "Install", RegValue::String("C:\\App32")));
    // The Classes write is not redirected, so the 64-bit view below sees it.
    ASSERT_TRUE(reg->WriteValue(HKLM, "SOFTWARE\\Classes\\.vlm", "", RegValue::String("Velmorin.File")));
    EXPECT_EQ(reg->ReadValue(HKLM, "SOFTWARE\\Vendor\\App", "Install")->AsString(), "C:\\App32");
    // The 32-bit program sees the 32-bit folders.
    EXPECT_EQ(reg->ReadValue(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir")->AsString(),
              "C:\\Program Files (x86)");
    EXPECT_EQ(reg->ReadValue(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", RegView::Key64)
                  ->AsString(),
              "C:\\Program Files");
  }
  // Once the scope ends, the default and 64-bit views no longer see the redirected key.
  EXPECT_FALSE(reg->KeyExists(HKLM, "SOFTWARE\\Vendor\\App", RegView::Key64));
  EXPECT_EQ(reg->ReadValue(HKLM, "SOFTWARE\\WOW6432Node\\Vendor\\App", "Install", RegView::Key64)->AsString(),
            "C:\\App32");
  EXPECT_EQ(reg->ReadValue(HKLM, "SOFTWARE\\Vendor\\App", "Install", RegView::Key32)->AsString(), "C:\\App32");
  // Classes is shared by both views, and HKCR shows it.
  EXPECT_TRUE(reg->KeyExists(HKLM, "SOFTWARE\\Classes\\.vlm", RegView::Key64));
  // HKCR shows SOFTWARE\Classes, including the default value written above.
  EXPECT_EQ(reg->ReadValue(RegRoot::ClassesRoot, ".vlm", "")->AsString(), "Velmorin.File");
  {
    // With 64 bits, the default view is the 64-bit one, so the key is visible only through Key32.
    test::ProcessBits bits("64");
    EXPECT_FALSE(reg->KeyExists(HKLM, "SOFTWARE\\Vendor\\App"));
    EXPECT_TRUE(reg->KeyExists(HKLM, "SOFTWARE\\Vendor\\App", RegView::Key32));
  }
}

// On a 32-bit machine, Key32 writes the plain key, no WOW6432Node exists, and no (x86) program
// folder is set.
TEST(Registry, ThirtyTwoBitMachineHasNoRedirection) {
  test::TestMachine tm;
  test::PrepareHives(tm, [](sim::MachineInfo& i) { i.is64Bit = false; });
  auto reg = sim::CreateRegistry(tm.Get());
  test::ProcessBits bits("32");
  ASSERT_TRUE(reg->WriteValue(HKLM, "SOFTWARE\\Vendor", "X", RegValue::Dword(1), RegView::Key32));
  EXPECT_TRUE(reg->KeyExists(HKLM, "SOFTWARE\\Vendor", RegView::Key64));
  EXPECT_FALSE(reg->KeyExists(HKLM, "SOFTWARE\\WOW6432Node"));
  EXPECT_FALSE(reg->ReadValue(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir (x86)"));
}

TEST(Registry, LoadsAndUnloadsAnOfflineHive) {
  test::TestMachine tm;
  test::PrepareHives(tm);
  auto reg = sim::CreateRegistry(tm.Get());
  // An offline system's software hive, as a PE sees the installed Windows.
  const fs::path file = tm.Dir() / "c/Offline/Windows/System32/config/SOFTWARE";
  fs::create_directories(file.parent_path());
  // The offline hive is written at the host path that the Windows path winFile maps to through c/.
  sim::WriteEmptyHive(file, "ROOT");
  const std::string winFile = "C:\\Offline\\Windows\\System32\\config\\SOFTWARE";

  // LoadHive mounts the file as a new top-level key under HKLM.
  ASSERT_TRUE(reg->LoadHive(HKLM, "VLMTMP1", winFile)) << reg->LastErrorText();
  // Writing into the loaded hive creates the whole missing key path, which the hivex walk below
  // confirms.
  ASSERT_TRUE(reg->WriteValue(HKLM, "VLMTMP1\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                              "Common Programs", RegValue::String("D:\\ProgramData\\Programs")));
  EXPECT_TRUE(reg->KeyExists(HKLM, "vlmtmp1\\Microsoft"));
  auto top = *reg->EnumSubKeys(HKLM, "");
  EXPECT_NE(std::find(top.begin(), top.end(), "VLMTMP1"), top.end());

  // A second load under the same name or of the same file is refused.
  EXPECT_FALSE(reg->LoadHive(HKLM, "VLMTMP1", winFile));
  EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
  EXPECT_FALSE(reg->LoadHive(HKLM, "SOFTWARE", winFile));
  EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
  EXPECT_FALSE(reg->LoadHive(HKLM, "VLMTMP2", winFile));
  EXPECT_EQ(platform::LastError(), platform::kErrorSharingViolation);
  EXPECT_FALSE(reg->LoadHive(RegRoot::CurrentUser, "X", winFile));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidParameter);

  // A second unload finds nothing (file-not-found), and a machine hive cannot be unloaded
  // (access-denied).
  ASSERT_TRUE(reg->UnloadHive(HKLM, "VLMTMP1"));
  EXPECT_FALSE(reg->KeyExists(HKLM, "VLMTMP1"));
  EXPECT_FALSE(reg->UnloadHive(HKLM, "VLMTMP1"));
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
  EXPECT_FALSE(reg->UnloadHive(HKLM, "SOFTWARE"));
  EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);

  // What was written stays in the offline file.
  hive_h* h = hivex_open(file.c_str(), 0);
  ASSERT_NE(h, nullptr);
  hive_node_h node = hivex_root(h);
  for (const char* part : {"Microsoft", "Windows", "CurrentVersion", "Explorer", "Shell Folders"}) {
    node = hivex_node_get_child(h, node, part);
    ASSERT_NE(node, 0u) << part;
  }
  hive_value_h v = hivex_node_get_value(h, node, "Common Programs");
  ASSERT_NE(v, 0u);
  char* text = hivex_value_string(h, v);
  EXPECT_STREQ(text, "D:\\ProgramData\\Programs");
  free(text);
  hivex_close(h);

  // The same file loads again under HKEY_USERS once it is free.
  ASSERT_TRUE(reg->LoadHive(RegRoot::Users, "Offline", winFile));
  EXPECT_TRUE(reg->KeyExists(RegRoot::Users, "Offline\\Microsoft\\Windows"));
  EXPECT_TRUE(reg->UnloadHive(RegRoot::Users, "Offline"));
}

TEST(Registry, DamagedHiveFileIsRefusedAndLeftAlone) {
  test::TestMachine tm;
  test::PrepareHives(tm);
  auto reg = sim::CreateRegistry(tm.Get());
  struct Damage {
    const char* label;
    std::string bytes;
  };
  std::string badChecksum = test::ReadBytes(tm.Dir() / "c/Windows/System32/config/DEFAULT");
  // Flipping bits in the stored checksum leaves the rest of the file intact, so only the checksum
  // test can catch it.
  badChecksum[0x1FC] ^= 0x5A;
  // Cutting the file at 0x1800 leaves the base block whole but ends it partway through the first
  // bin.
  std::string truncated = test::ReadBytes(tm.Dir() / "c/Windows/System32/config/DEFAULT").substr(0, 0x1800);
  const std::vector<Damage> damages = {
      {"not a hive", std::string(9000, 'x')},
      {"bad checksum", badChecksum},
      {"truncated", truncated},
      {"empty", ""},
  };
  // Each damage must be refused with a bad-database error whose text names the file. The file must
  // stay byte for byte the same and no mount may remain.
  for (const auto& d : damages) {
    SCOPED_TRACE(d.label);
    const fs::path file = tm.Dir() / "c/Offline/BAD";
    test::WriteBytes(file, d.bytes);
    EXPECT_FALSE(reg->LoadHive(HKLM, "BADHIVE", "C:\\Offline\\BAD"));
    EXPECT_EQ(platform::LastError(), platform::kErrorBadDb);
    EXPECT_NE(reg->LastErrorText().find("BAD"), std::string::npos) << reg->LastErrorText();
    EXPECT_EQ(test::ReadBytes(file), d.bytes);
    EXPECT_FALSE(reg->KeyExists(HKLM, "BADHIVE"));
  }
  // A file that does not exist is file-not-found, not a bad database.
  EXPECT_FALSE(reg->LoadHive(HKLM, "MISSING", "C:\\Offline\\NoSuchFile"));
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
}

// A damaged machine hive makes reads and writes to it fail with registry-corrupt. The error text
// holds the full host path, and the file is not rewritten.
TEST(Registry, DamagedMachineHiveFailsNamingTheFile) {
  test::TestMachine tm;
  test::PrepareHives(tm);
  auto reg = sim::CreateRegistry(tm.Get());
  const fs::path file = tm.Dir() / "c/Windows/System32/config/SYSTEM";
  const std::string garbage(12000, '\x7f');
  test::WriteBytes(file, garbage);
  EXPECT_FALSE(reg->ReadValue(HKLM, "SYSTEM\\Select", "Current"));
  EXPECT_EQ(platform::LastError(), platform::kErrorRegistryCorrupt);
  EXPECT_NE(reg->LastErrorText().find(file.string()), std::string::npos) << reg->LastErrorText();
  EXPECT_FALSE(reg->WriteValue(HKLM, "SYSTEM\\Select", "Current", RegValue::Dword(1)));
  EXPECT_EQ(platform::LastError(), platform::kErrorRegistryCorrupt);
  EXPECT_EQ(test::ReadBytes(file), garbage);
  // The other hives are unaffected.
  EXPECT_TRUE(reg->KeyExists(HKLM, "SOFTWARE\\Microsoft"));
}

TEST(Registry, DamagedMountTableIsAMachineError) {
  test::TestMachine tm;
  test::PrepareHives(tm);
  auto reg = sim::CreateRegistry(tm.Get());
  // A registry.json that cannot be parsed throws MachineError on the next call instead of setting
  // an error code.
  test::WriteBytes(tm.Dir() / "registry.json", "{\"mounts\": [");
  try {
    reg->KeyExists(HKLM, "SOFTWARE");
    FAIL() << "a damaged registry.json was accepted";
  } catch (const sim::MachineError& e) {
    EXPECT_NE(std::string(e.what()).find("registry.json"), std::string::npos) << e.what();
  }
  // Well-formed JSON with an unknown root name "HKXX" throws as well.
  test::WriteBytes(tm.Dir() / "registry.json", R"({"userSid": "S-1-5-18", "mounts": [{"root": "HKXX", "name": "A", "file": "C:\\a"}]})");
  EXPECT_THROW(reg->KeyExists(HKLM, "SOFTWARE"), sim::MachineError);
}

// Two threads each write 40 values into one key. All 80 must survive, each with its own number.
TEST(Registry, TwoWritersInTwoThreadsKeepBothValues) {
  test::TestMachine tm;
  test::PrepareHives(tm);
  auto reg = sim::CreateRegistry(tm.Get());
  constexpr int kEach = 40;
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(reg->WriteValue(HKCU, "Software\\Velmorin\\Shared", prefix + std::to_string(i),
                                  RegValue::Dword(static_cast<uint32_t>(i))));
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  // A reader meanwhile always finds a whole hive.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(reg->KeyExists(HKCU, "Software\\Microsoft\\Windows"));
  a.join();
  b.join();
  auto values = reg->EnumValues(HKCU, "Software\\Velmorin\\Shared");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(reg->ReadValue(HKCU, "Software\\Velmorin\\Shared", "a" + std::to_string(i))->AsDword(),
              static_cast<uint32_t>(i));
    EXPECT_EQ(reg->ReadValue(HKCU, "Software\\Velmorin\\Shared", "b" + std::to_string(i))->AsDword(),
              static_cast<uint32_t>(i));
  }
}

// The BCD store shows up under HKLM as BCD00000000 only while c/Boot/BCD exists. It is absent
// before the file is made and again after it is removed.
TEST(Registry, SystemBcdStoreAppearsWhileItsFileExists) {
  test::TestMachine tm;
  test::PrepareHives(tm, [](sim::MachineInfo& i) { i.firmware = "bios"; });
  auto reg = sim::CreateRegistry(tm.Get());
  EXPECT_FALSE(reg->KeyExists(HKLM, "BCD00000000"));
  const fs::path store = tm.Dir() / "c/Boot/BCD";
  fs::create_directories(store.parent_path());
  sim::WriteEmptyHive(store, "NewStoreRoot");
  ASSERT_TRUE(reg->WriteValue(HKLM, "BCD00000000\\Description", "KeyName", RegValue::String("BCD00000000")));
  auto top = *reg->EnumSubKeys(HKLM, "");
  EXPECT_NE(std::find(top.begin(), top.end(), "BCD00000000"), top.end());
  EXPECT_EQ(reg->ReadValue(HKLM, "BCD00000000\\Description", "KeyName")->AsString(), "BCD00000000");
  fs::remove(store);
  EXPECT_FALSE(reg->KeyExists(HKLM, "BCD00000000"));
}
