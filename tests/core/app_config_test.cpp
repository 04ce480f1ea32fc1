// The application configuration: sampled digests, channel and PE rules,
// the digest list, verification of the data folder, installation folders
// and the embedded resources.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>

#include "core/app_config.h"
#include "core/file_digest.h"
#include "core/program_data.h"
#include "core/sys_ini.h"
#include "platform/platform.h"
#include "config_fixture.h"

using namespace vlm;
using core::TAppConfig;
namespace fs = std::filesystem;

namespace {

// Hex digits are upper case, the form the digest functions under test return.
std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Seeding the generator makes the data identical on every run, so the expected digests below are
// stable.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Writes outside the fixture's tracking, so these plain TESTs remove their folder themselves at
// the end.
void WriteHost(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}


}  // namespace

// ------------------------------------------------------------ sampling

struct OffsetCase {
  uint64_t size;
  std::vector<uint64_t> offsets;
};

// Offsets are spread as i*(size-65536)/(blocks-1), with one block per whole 65536 bytes, up to
// eight. For 200000: three blocks, and (200000-65536)/2 = 67232, so the offsets are 0, 67232 and
// 134464. For 524287: seven blocks, and 458751/6 = 76458 after integer division.
TEST(FileDigestSampling, BlockOffsetsFollowTheFileSize) {
  const OffsetCase cases[] = {
      {0, {0}},
      {1, {0}},
      {65536, {0}},
      {65537, {0}},                        // one block: the last byte does not count
      {131072, {0, 65536}},                // two whole blocks, no gap
      {200000, {0, 67232, 134464}},        // three blocks, the last ending at the end
      {524287, {0, 76458, 152916, 229374, 305832, 382290, 458748}},
      {524288, {0, 65536, 131072, 196608, 262144, 327680, 393216, 458752}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::DigestSampleOffsets(c.size), c.offsets) << "size " << c.size;
}

// Example: for 3000000007 the step is (3000000007-65536)/7 = 428562067, rounded down. The last
// block ends at 3000000005, so 2 bytes go unread.
TEST(FileDigestSampling, LargeFilesReadEightBlocksSpreadToTheEnd) {
  for (uint64_t size : {uint64_t(1) << 20, uint64_t(4) << 30, uint64_t(3000000007)}) {
    auto offsets = core::DigestSampleOffsets(size);
    ASSERT_EQ(offsets.size(), 8u);
    EXPECT_EQ(offsets.front(), 0u);
    // Integer division may leave up to 6 bytes after the last block.
    EXPECT_LE(offsets.back() + core::kDigestBlockSize, size);
    EXPECT_GT(offsets.back() + core::kDigestBlockSize + 7, size);
  }
}

TEST(FileDigestSampling, FourGigabytesCostTheSameReadsAsOneMegabyte) {
  // The reader hands back zeroed bytes and clamps each read at the file end. This counts both the
  // calls and the bytes actually requested.
  auto bytesRead = [](uint64_t size) {
    uint64_t total = 0;
    int calls = 0;
    core::SampledDigest(size, [&](uint64_t offset, uint8_t* buffer, size_t count) -> int64_t {
      ++calls;
      size_t n = static_cast<size_t>(std::min<uint64_t>(count, size - offset));
      std::fill(buffer, buffer + n, 0);
      total += n;
      return static_cast<int64_t>(n);
    });
    return std::make_pair(calls, total);
  };
  EXPECT_EQ(bytesRead(uint64_t(1) << 20), bytesRead(uint64_t(4) << 30));
  // Eight blocks of 65536 bytes each make 524288 bytes, however large the file is.
  EXPECT_EQ(bytesRead(uint64_t(4) << 30).second, 8 * core::kDigestBlockSize);
}

TEST(FileDigestSampling, FileDigestHashesExactlyTheSampledBlocks) {
  auto& m = test::CoreMachine::Get();
  const std::string data = RandomBytes(200000, 7);
  WriteHost(m.Host("C:\\DigestTest\\f.bin"), data);
  // The expected digest is MD5 over the three sampled blocks joined in order, using the offsets
  // from the 200000 case above.
  const std::string expected = Md5Hex(data.substr(0, 65536) + data.substr(67232, 65536) + data.substr(134464, 65536));
  EXPECT_EQ(core::FileDigest("C:\\DigestTest\\f.bin"), expected);

  // 65537 bytes: the last byte is not part of the digest.
  WriteHost(m.Host("C:\\DigestTest\\g.bin"), data.substr(0, 65537));
  EXPECT_EQ(core::FileDigest("C:\\DigestTest\\g.bin"), Md5Hex(data.substr(0, 65536)));

  WriteHost(m.Host("C:\\DigestTest\\empty.bin"), "");
  // An empty file still yields a digest, one taken over zero sampled bytes.
  EXPECT_EQ(core::FileDigest("C:\\DigestTest\\empty.bin"), "D41D8CD98F00B204E9800998ECF8427E");
  // A file that cannot be read yields an empty string rather than a digest.
  EXPECT_EQ(core::FileDigest("C:\\DigestTest\\missing.bin"), "");
  std::error_code ec;
  fs::remove_all(m.Host("C:\\DigestTest"), ec);
}

// ------------------------------------------------------------ pure rules

TEST(AppConfigRules, ChannelFromTheProgramFileName) {
  // The channel is the run of ASCII letters and digits right after the last "_v". It is empty when
  // the tag is missing, upper case, or followed by nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"Velmorin_v123.exe", "123"},
      {"Velmorin_vAb12.exe", "Ab12"},
      {"Velmorin_v123-beta.exe", "123"},
      {"Velmorin_v.exe", ""},
      {"Velmorin.exe", ""},
      {"Velmorin_V123.exe", ""},  // the tag letter is lower case
      {"Velmorin_x_v77", "77"},
      {"Velmorin_v12\xE4\xB8\xAD" ".exe", "12"},  // the run stops at a non-ASCII letter
  };
  for (const auto& [name, channel] : cases) EXPECT_EQ(core::ChannelFromFileName(name), channel) << name;
}

TEST(AppConfigRules, PEGenerations) {
  const uint64_t gib = 1024ull * 1024 * 1024;
  // A machine with at most 1 GiB and no UEFI is limited to generation 1. UEFI, or more memory,
  // allows 3.
  EXPECT_EQ(core::MaxPEVersionFor(gib, false), 1);
  EXPECT_EQ(core::MaxPEVersionFor(gib, true), 3);
  EXPECT_EQ(core::MaxPEVersionFor(gib + 1, false), 3);
  struct Case {
    int64_t stored;
    uint8_t max;
    bool uefi;
    uint8_t expected;
  };
  // The table expects a stored value outside 1..max (0, 4, -1) to fall back to max, and a stored
  // value above max to be capped. With UEFI, a stored 1 is raised to 3, while 2 and 3 stay as they
  // are.
  const Case cases[] = {
      {1, 3, true, 3},  {1, 3, false, 1}, {0, 3, false, 3}, {4, 3, false, 3}, {-1, 3, false, 3},
      {2, 1, false, 1}, {3, 3, true, 3},  {2, 3, true, 2},  {1, 1, false, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::PEVersionFor(c.stored, c.max, c.uefi), c.expected)
        << c.stored << " max " << int(c.max) << " uefi " << c.uefi;
}

TEST(AppConfigRules, DigestListTextRoundTrip) {
  // The byte order mark is skipped, and a blank line or a line without '=' is dropped. The
  // remaining lines split at the first '=' only, so "Data\\x=1=2" keeps "1=2" as its value.
  auto entries = core::ParseDigestList("\xEF\xBB\xBF" "Data\\Bin\\a.exe=AAA\r\nBranch=beta\r\n\r\nbroken line\r\nData\\x=1=2");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (core::TDigestEntry{"Data\\Bin\\a.exe", "AAA"}));
  EXPECT_EQ(entries[1], (core::TDigestEntry{"Branch", "beta"}));
  EXPECT_EQ(entries[2], (core::TDigestEntry{"Data\\x", "1=2"}));
  // Entries are joined with CRLF, and there is no line break after the last one.
  EXPECT_EQ(core::FormatDigestList({{"a", "1"}, {"b", "2"}}), "a=1\r\nb=2");
}

// ------------------------------------------------------------ on the machine

class AppConfigMachine : public test::ConfigTest {
 protected:
  // Every fixture test starts with a program file whose contents, "program bytes", later serve as
  // the running program's copy.
  void SetUp() override {
    ConfigTest::SetUp();
    Write("C:\\CfgProg\\Velmorin.exe", "program bytes");
  }
  std::unique_ptr<TAppConfig> Make(std::vector<std::string> args = {}) {
    return std::make_unique<TAppConfig>("C:\\CfgProg\\Velmorin.exe", std::move(args));
  }
};

TEST_F(AppConfigMachine, PathsOfTheProgram) {
  auto c = Make();
  EXPECT_EQ(c->InstallDir, "C:\\CfgProg\\");
  EXPECT_EQ(c->ConfigFile, "C:\\CfgProg\\Data\\Config");
  EXPECT_EQ(c->HashFile, "C:\\CfgProg\\Data\\Hash");
  EXPECT_EQ(c->BinDir, "C:\\CfgProg\\Data\\Bin\\");
  EXPECT_EQ(c->ExToolsImage, "C:\\CfgProg\\Data\\File\\ExTools.wim");
  EXPECT_EQ(c->DriverArchive, "C:\\CfgProg\\Data\\File\\Driver.7z");
  EXPECT_EQ(c->LocalLoaderName, "grvlm");
  EXPECT_EQ(c->UninstallKey, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmorin");
  EXPECT_EQ(c->CustomDir, c->AppDataDir + "Custom\\");
  EXPECT_EQ(c->MaxPEVersion, 3) << "8 GiB UEFI machine";
  ASSERT_FALSE(c->TempDir.empty());
  EXPECT_EQ(c->TempDir.back(), '\\');
  EXPECT_EQ(c->PEToolsDir, c->TempDir + "PETools\\");
  // The host path is taken before the reset, because the object owns its temporary folder and
  // deletes it on destruction.
  fs::path temp = Host(c->TempDir);
  EXPECT_TRUE(fs::is_directory(temp));
  c.reset();
  EXPECT_FALSE(fs::exists(temp)) << "the temporary folder goes with the object";
}

TEST_F(AppConfigMachine, SettingsAndChannel) {
  // The spaces around 55 are trimmed. The file stores no Version, so the running program counts as
  // changed.
  Write("C:\\CfgProg\\Data\\Config", "[Config]\r\nGeneral=1\r\nChannel= 55 \r\nWinPEVer=2\r\n");
  auto c = Make();
  EXPECT_TRUE(c->General);
  EXPECT_EQ(c->Channel, "55");
  EXPECT_EQ(c->PEVersion, 2);
  EXPECT_TRUE(c->VersionChanged);
  // Clearing the flag writes the program's own version into the settings, so a fresh object no
  // longer sees a change.
  c->SetVersionChanged(false);
  EXPECT_EQ(core::IniRead("C:\\CfgProg\\Data\\Config", "Config", "Version", core::TVariant(""),
                          core::TValueKind::String)
                .AsString(),
            core::ProgramVersion());
  EXPECT_FALSE(Make()->VersionChanged);
  // A channel in the file name wins over the settings.
  Write("C:\\CfgProg\\Velmorin_v123.exe", "x");
  TAppConfig named("C:\\CfgProg\\Velmorin_v123.exe", {});
  EXPECT_EQ(named.Channel, "123");
}

TEST_F(AppConfigMachine, BuiltInDigestsOverrideTheListAndVerifyFiles) {
  Write("C:\\CfgProg\\Data\\Bin\\tool.exe", "tool");
  Write("C:\\CfgProg\\Data\\Hash", "Data\\Bin\\tool.exe=00000000000000000000000000000000\r\nBranch=dev");
  const std::string good = Md5Hex("tool");
  // The built-in entry spells the name in a different case and still replaces the list's all-zero
  // digest. Path matching therefore ignores case.
  const core::BuiltInDigest real[] = {{"Data\\Bin\\TOOL.exe", good.c_str()}};
  core::RegisterBuiltInDigests(real);
  auto c = Make();
  EXPECT_EQ(c->Branch, "dev");
  EXPECT_TRUE(c->BranchSet);
  EXPECT_EQ(c->ExpectedDigest("C:\\CfgProg\\Data\\Bin\\tool.exe"), good);
  // The path is given in another case and still finds the built-in digest.
  EXPECT_TRUE(c->VerifyFile("c:\\cfgprog\\data\\bin\\Tool.exe"));
  EXPECT_FALSE(c->VerifyFile("C:\\CfgProg\\Data\\Bin\\other.exe")) << "no entry";
  // Once the contents change, the same path no longer matches its stored digest.
  Write("C:\\CfgProg\\Data\\Bin\\tool.exe", "tampered");
  EXPECT_FALSE(c->VerifyFile("C:\\CfgProg\\Data\\Bin\\tool.exe"));
}

TEST_F(AppConfigMachine, AnEmptyEntryNeverVerifiesAMissingFile) {
  // A missing file digests to an empty string, which equals this empty entry. The test pins that
  // such a match still does not verify.
  Write("C:\\CfgProg\\Data\\Hash", "Data\\Bin\\gone.exe=");
  EXPECT_FALSE(Make()->VerifyFile("C:\\CfgProg\\Data\\Bin\\gone.exe"));
}

TEST_F(AppConfigMachine, CheckDataFolderDeletesStraysAndFindsDamage) {
  Write("C:\\CfgProg\\Data\\Bin\\good.exe", "good");
  Write("C:\\CfgProg\\Data\\Bin\\bad.exe", "bad");
  Write("C:\\CfgProg\\Data\\File\\stray.bin", "stray");
  Write("C:\\CfgProg\\Data\\Config", "[Config]\r\n");
  // The program's own entry is relative to the install folder and matches its bytes, so only
  // bad.exe fails and missing.exe is missing. Config and Hash are not reported as strays.
  Write("C:\\CfgProg\\Data\\Hash", "Data\\Bin\\good.exe=" + Md5Hex("good") + "\r\nData\\Bin\\bad.exe=" +
                                       Md5Hex("original") + "\r\nData\\Bin\\missing.exe=" + Md5Hex("x") +
                                       "\r\nVelmorin.exe=" + Md5Hex("program bytes"));
  auto c = Make();
  std::vector<std::string> failing, missing, strays;
  // Passing false reports strays without deleting them. All results are relative paths.
  EXPECT_FALSE(c->CheckDataFolder(false, &failing, &missing, &strays));
  EXPECT_TRUE(c->DataDamaged);
  EXPECT_EQ(failing, std::vector<std::string>{"Data\\Bin\\bad.exe"});
  EXPECT_EQ(missing, std::vector<std::string>{"Data\\Bin\\missing.exe"});
  EXPECT_EQ(strays, std::vector<std::string>{"Data\\File\\stray.bin"});
  EXPECT_TRUE(Exists("C:\\CfgProg\\Data\\File\\stray.bin")) << "kept without deleting";

  Write("C:\\CfgProg\\Data\\Bin\\bad.exe", "original");
  auto again = Make();
  // With bad.exe restored, the default call succeeds and deletes the stray file, but keeps the
  // settings and the list.
  EXPECT_TRUE(again->CheckDataFolder());
  EXPECT_FALSE(again->DataDamaged);
  EXPECT_FALSE(Exists("C:\\CfgProg\\Data\\File\\stray.bin"));
  EXPECT_TRUE(Exists("C:\\CfgProg\\Data\\Config"));
  EXPECT_TRUE(Exists("C:\\CfgProg\\Data\\Hash"));
}

TEST_F(AppConfigMachine, CheckDataFolderFailsWithoutAList) {
  auto c = Make();
  EXPECT_FALSE(c->CheckDataFolder());
  EXPECT_TRUE(c->DataDamaged);
}

TEST_F(AppConfigMachine, SetFileDigestAndBranchRewriteTheSortedList) {
  auto c = Make();
  c->SetFileDigest("C:\\CfgProg\\Data\\b.bin", "BB");
  c->SetFileDigest("C:\\CfgProg\\Data\\a.bin", "AA");
  c->SetBranch("test");
  // The list is rewritten in sorted order, so Branch comes before the Data entries because 'B'
  // sorts before 'D'.
  EXPECT_EQ(Read("C:\\CfgProg\\Data\\Hash"), "Branch=test\r\nData\\a.bin=AA\r\nData\\b.bin=BB");
  // Clearing the branch flag drops the Branch line from the file and empties the in-memory branch.
  c->SetBranchSet(false);
  EXPECT_EQ(Read("C:\\CfgProg\\Data\\Hash"), "Data\\a.bin=AA\r\nData\\b.bin=BB");
  EXPECT_EQ(c->Branch, "");
}

TEST_F(AppConfigMachine, UninstallModeOnlyAlone) {
  // Uninstall mode needs exactly one argument, "uninst" with a '/' or '-' prefix, in any case. Any
  // second argument, or no prefix, turns it off.
  EXPECT_TRUE(Make({"/uninst"})->IsUninstallMode());
  EXPECT_TRUE(Make({"-UNINST"})->IsUninstallMode());
  EXPECT_FALSE(Make({"/uninst", "/silent"})->IsUninstallMode());
  EXPECT_FALSE(Make({"/silent", "/uninst"})->IsUninstallMode());
  EXPECT_FALSE(Make({"uninst"})->IsUninstallMode());
  EXPECT_FALSE(Make({})->IsUninstallMode());
}

TEST_F(AppConfigMachine, InstallFolderTakenByAFileEndsTheProgram) {
  auto c = Make();
  const std::string blocked = DataDrive() + "Velmorin";
  Write(blocked, "a file in the way");
  std::vector<std::string> shown;
  c->SetMessageHandler([&](std::string_view text, core::TMessageIcon) { shown.emplace_back(text); });
  try {
    // Setting an install folder that already exists as a file shows one message and then ends the
    // program with exit code 0, raised as TProcessExit.
    c->SetInstallDir(blocked + "\\");
    FAIL() << "the program goes on";
  } catch (const core::TProcessExit& e) {
    EXPECT_EQ(e.Code(), 0);
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("同名文件"), std::string::npos);
  // The blocking file is left in place.
  EXPECT_TRUE(fs::is_regular_file(Host(blocked)));
}

TEST_F(AppConfigMachine, NewerInstalledCopyStays) {
  auto c = Make();
  const std::string dir = DataDrive() + "Velmorin\\";
  c->SetInstallDir(dir);
  // The version is read from the text after the marker, up to the NUL byte.
  std::string newer = std::string("installed ") + "VLM-FILE-VERSION:" + "99.0.0.0" + std::string(1, '\0') + "tail";
  Write(dir + "Velmorin.exe", newer);
  EXPECT_EQ(core::GetFileVersion(dir + "Velmorin.exe"), "99.0.0.0");
  // The installed copy is newer than the running program, so it is left unchanged.
  EXPECT_TRUE(c->PrepareInstallation(true));
  EXPECT_EQ(Read(dir + "Velmorin.exe"), newer);

  // An older one is replaced by the running program.
  Write(dir + "Velmorin.exe", std::string("VLM-FILE-VERSION:") + "0.0.1" + std::string(1, '\0'));
  EXPECT_TRUE(c->PrepareInstallation(true));
  // The older copy is overwritten with the running program's bytes written in SetUp.
  EXPECT_EQ(Read(dir + "Velmorin.exe"), "program bytes");
}

TEST_F(AppConfigMachine, ExtractResourceWritesTheProgramsData) {
  static const unsigned char bytes[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 1, 2};
  const core::ResourceData table[] = {{"7za", bytes, bytes + sizeof bytes}};
  core::RegisterProgramResources(table);
  Write("C:\\CfgOut\\7za.dll", "old");
  platform::Current().files.SetFileAttributes("C:\\CfgOut\\7za.dll", platform::kFileAttributeReadOnly);
  // The resource name matches in any case, and the read-only target is still overwritten with the
  // registered bytes.
  EXPECT_TRUE(core::ExtractResource("7ZA", "C:\\CfgOut\\7za.dll"));
  EXPECT_EQ(Read("C:\\CfgOut\\7za.dll"), std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // An unregistered name fails with kErrorResourceNameNotFound and creates no file.
  EXPECT_FALSE(core::ExtractResource("xldl", "C:\\CfgOut\\x.7z"));
  EXPECT_EQ(platform::LastError(), platform::kErrorResourceNameNotFound);
  EXPECT_FALSE(Exists("C:\\CfgOut\\x.7z"));
}

// ------------------------------------------------------------ locating

using LocateInstallation = AppConfigMachine;

TEST_F(LocateInstallation, PortableStartStaysWhereItIs) {
  // The program lives in a folder with no settings file, so it is located as a portable start.
  TAppConfig c("C:\\CfgProg\\Velmorin.exe", {});
  ASSERT_TRUE(c.LocateInstallation());
  EXPECT_EQ(c.InstallDir, "C:\\CfgProg\\");
  EXPECT_EQ(c.DataRoot, DataDrive() + "Velmorin\\") << "the chosen data drive";
  EXPECT_EQ(c.ISODir, DataDrive() + "Velmorin\\ISO\\");
  EXPECT_NE(DataDrive(), "C:\\") << "the Windows drive only when nothing else qualifies";
  EXPECT_FALSE(c.SingleFixedDrive);
}

TEST_F(LocateInstallation, InstalledModeFindsAnExistingInstallationAndDataRoot) {
  Write("E:\\CfgStick\\Velmorin.exe", "p");
  Write("E:\\CfgStick\\Data\\Config", "[Config]\r\nGeneral=1\r\n");
  Write("C:\\CfgApps\\Velmorin.exe", "installed");
  Write("C:\\CfgApps\\Data\\Hash", "");
  // Only the backup folder whose Config.ini has a [Velmorin] section is expected to become the
  // data root. The one with [Else] is passed over.
  Write("D:\\CfgBackups\\Backup\\System\\Config.ini", "[Velmorin]\r\nx=1\r\n");
  Write("C:\\CfgOther\\Backup\\System\\Config.ini", "[Else]\r\n");
  TAppConfig c("E:\\CfgStick\\Velmorin.exe", {});
  ASSERT_TRUE(c.General);
  // General=1 in the stick's settings selects installed mode, which is expected to find the
  // existing copy in C:\\CfgApps rather than keep E:.
  ASSERT_TRUE(c.LocateInstallation());
  EXPECT_EQ(c.InstallDir, "C:\\CfgApps\\");
  EXPECT_EQ(c.DataRoot, "D:\\CfgBackups\\");
}

TEST_F(LocateInstallation, InstalledModeWithoutInstallationChoosesTheDataDrive) {
  Write("E:\\CfgStick\\Velmorin.exe", "p");
  Write("E:\\CfgStick\\Data\\Config", "[Config]\r\nGeneral=1\r\n");
  TAppConfig c("E:\\CfgStick\\Velmorin.exe", {});
  ASSERT_TRUE(c.LocateInstallation());
  // With no installation found, both the install folder and the data root go to the chosen data
  // drive, and the folder is created there.
  EXPECT_EQ(c.InstallDir, DataDrive() + "Velmorin\\");
  EXPECT_EQ(c.DataRoot, DataDrive() + "Velmorin\\");
  EXPECT_TRUE(fs::is_directory(Host(DataDrive() + "Velmorin")));
}

TEST_F(LocateInstallation, InstalledCopyAtItsDefaultPlaceStays) {
  // A copy already running from its default installation folder is expected to keep that folder as
  // InstallDir.
  Write("C:\\Velmorin\\Velmorin.exe", "p");
  Write("C:\\Velmorin\\Data\\Config", "[Config]\r\nGeneral=1\r\n");
  TAppConfig c("C:\\Velmorin\\Velmorin.exe", {});
  ASSERT_TRUE(c.LocateInstallation());
  EXPECT_EQ(c.InstallDir, "C:\\Velmorin\\");
}
