/*
 * Exercises the simulated ISystem that sim::CreateSystem builds over a test machine, checking that
 * each answer follows the machine description saved on disk. Tests change the description through
 * Edit and then query the same system_ object made in SetUp, so they rely on the system reading
 * the saved description at call time rather than once at creation. Failures are checked through
 * LastError, which the calls set next to their false or zero results. Some state lives as files in
 * the machine directory (the SMBIOS table, firewall.json, restart.log), and WOW64 answers also
 * depend on the VELMORIN_PROCESS_BITS environment variable.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/templates.h"
#include "platform/smbios.h"
#include "platform/system.h"
#include "support/proc_support.h"
#include "support/test_machine.h"

using namespace vlm;
using namespace vlm::platform;
namespace fs = std::filesystem;

namespace {

class SystemTest : public ::testing::Test {
 protected:
  // Created once per test; later Edit calls change the description underneath it without
  // recreating it.
  void SetUp() override { system_ = sim::CreateSystem(tm_.Get()); }

  // Read-modify-write of the saved description: fields the lambda leaves alone keep their current
  // values, and the saved copy is what system_ answers from on its next call.
  void Edit(const std::function<void(sim::MachineInfo&)>& change) {
    auto info = tm_.Get().Info();
    change(info);
    tm_.Get().SaveInfo(info);
  }

  // Declared before system_, so it is constructed first and destroyed last, outliving the system
  // built over it.
  test::TestMachine tm_;
  std::unique_ptr<ISystem> system_;
};

TEST_F(SystemTest, FirmwareVariablesTellBiosFromUefi) {
  const std::string zeroGuid = "{00000000-0000-0000-0000-000000000000}";
  const std::string globalGuid = "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}";
  // Sentinel that a successful call must overwrite; after the successful read it has to be 1.
  uint32_t returned = 99;

  // Under BIOS firmware every query fails with kErrorInvalidFunction, whether the name is empty or
  // real and whatever the GUID.
  Edit([](auto& i) { i.firmware = "bios"; });
  EXPECT_FALSE(system_->GetFirmwareEnvironmentVariable("", zeroGuid, nullptr, 0, returned));
  EXPECT_EQ(LastError(), kErrorInvalidFunction);
  // Only the first byte starts as 0xAA and the rest are zero, so the later check that value[0] is
  // 0 shows the variable was written into the buffer.
  uint8_t value[4] = {0xAA};
  EXPECT_FALSE(system_->GetFirmwareEnvironmentVariable("SecureBoot", globalGuid, value, sizeof value, returned));
  EXPECT_EQ(LastError(), kErrorInvalidFunction);

  Edit([](auto& i) { i.firmware = "uefi"; });
  EXPECT_FALSE(system_->GetFirmwareEnvironmentVariable("", zeroGuid, nullptr, 0, returned));
  EXPECT_EQ(LastError(), kErrorEnvVarNotFound);
  // The name alone is not enough: SecureBoot under the zero GUID is not found, so lookups key on
  // name and GUID together.
  EXPECT_FALSE(system_->GetFirmwareEnvironmentVariable("SecureBoot", zeroGuid, value, sizeof value, returned));
  EXPECT_EQ(LastError(), kErrorEnvVarNotFound);
  // The same GUID spelled in lower case without braces is accepted, as the braced upper-case
  // spelling is further down.
  ASSERT_TRUE(system_->GetFirmwareEnvironmentVariable("SecureBoot", "8be4df61-93ca-11d2-aa0d-00e098032b8c", value,
                                                      sizeof value, returned));
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(value[0], 0u);
  // With no buffer the call fails with kErrorInsufficientBuffer instead of reporting the size as a
  // success.
  EXPECT_FALSE(system_->GetFirmwareEnvironmentVariable("SecureBoot", globalGuid, nullptr, 0, returned));
  EXPECT_EQ(LastError(), kErrorInsufficientBuffer);
}

// Two-call pattern: a null, zero-sized first call returns the needed size and sets
// kErrorInsufficientBuffer, then an exactly sized buffer is filled and the byte count returned.
std::vector<uint8_t> ReadFirmwareTable(ISystem& system) {
  uint32_t needed = system.GetSystemFirmwareTable(kFirmwareTableRsmb, 0, nullptr, 0);
  EXPECT_EQ(LastError(), kErrorInsufficientBuffer);
  std::vector<uint8_t> raw(needed);
  EXPECT_EQ(system.GetSystemFirmwareTable(kFirmwareTableRsmb, 0, raw.data(), needed), needed);
  return raw;
}

// Returns the first structure of the given type, or nullptr when no structure has it.
const SmbiosStructure* FindType(const SmbiosTable& t, uint8_t type) {
  for (const auto& s : t.structures)
    if (s.type == type) return &s;
  return nullptr;
}

TEST_F(SystemTest, SmbiosTableIsWrittenFromTheDescriptionAndParsedBack) {
  struct Case {
    uint64_t memory;
    std::string firmware;
  };
  // Two sizes on either side of the 0x7FFF MiB limit of the type 17 size word: 8 GiB is 8192 MiB
  // and fits, 64 GiB is 65536 MiB and does not.
  for (const Case& c : {Case{8ull << 30, "uefi"}, Case{64ull << 30, "bios"}}) {
    Edit([&](auto& i) {
      i.memoryBytes = c.memory;
      i.firmware = c.firmware;
      i.chassisType = 10;
      i.systemProduct = "VLM Book 14";
    });
    auto info = tm_.Get().Info();
    // The table file has to be written before the query; a fresh machine has none, which the next
    // test shows makes the query fail.
    sim::WriteSmbiosTable(tm_.Dir() / info.smbiosTable, info);
    auto raw = ReadFirmwareTable(*system_);
    SmbiosTable table;
    ASSERT_TRUE(ParseRawSmbiosData(raw.data(), raw.size(), table));
    EXPECT_EQ(table.majorVersion, 2u);
    std::vector<int> types;
    for (const auto& s : table.structures) types.push_back(s.type);
    // Exactly one structure of each type, in this order, ending with the type 127 end-of-table
    // marker.
    EXPECT_EQ(types, (std::vector<int>{0, 1, 2, 3, 4, 17, 127}));

    auto* bios = FindType(table, 0);
    // StringAt takes the offset of a string-index byte in the formatted area and returns the
    // string that index selects.
    EXPECT_EQ(bios->StringAt(4), info.biosVendor);
    EXPECT_EQ(bios->StringAt(5), info.biosVersion);
    // Bit 0x08 of the byte at offset 0x13 must be set for the uefi case and clear for bios.
    EXPECT_EQ((bios->Byte(0x13) & 0x08) != 0, c.firmware == "uefi");
    auto* sys = FindType(table, 1);
    EXPECT_EQ(sys->StringAt(4), info.systemManufacturer);
    EXPECT_EQ(sys->StringAt(5), "VLM Book 14");
    // The 16 bytes at offsets 8 to 23 are read as two qwords; their OR is nonzero unless all 16
    // bytes are zero.
    EXPECT_NE(sys->Qword(8) | sys->Qword(16), 0u);  // a UUID is set
    EXPECT_EQ(FindType(table, 2)->StringAt(5), info.boardProduct);
    EXPECT_EQ(FindType(table, 3)->Byte(5), 10u);
    EXPECT_EQ(FindType(table, 4)->StringAt(16), info.cpuName);
    auto* mem = FindType(table, 17);
    // Example: 8 GiB gives 8192, stored directly in the word at offset 12; 64 GiB gives 65536, so
    // the word holds 0x7FFF and the dword at offset 28 holds 65536.
    const uint64_t mib = c.memory >> 20;
    if (mib < 0x7FFF) {
      EXPECT_EQ(mem->Word(12), mib);
    } else {
      EXPECT_EQ(mem->Word(12), 0x7FFFu);
      EXPECT_EQ(mem->Dword(28), mib);
    }
  }
}

TEST_F(SystemTest, MissingSmbiosFileFailsTheQuery) {
  // No SMBIOS file was written for this fresh machine, so the RSMB query returns 0 with
  // kErrorNotFound; another provider also yields 0.
  EXPECT_EQ(system_->GetSystemFirmwareTable(kFirmwareTableRsmb, 0, nullptr, 0), 0u);
  EXPECT_EQ(LastError(), kErrorNotFound);
  EXPECT_EQ(system_->GetSystemFirmwareTable(0x41435049 /* 'ACPI' */, 0, nullptr, 0), 0u);
}

// Every cut of a valid table and a set of damaged ones: the parser answers
// without reading outside the (exactly sized) buffer.
TEST(Smbios, DamagedTablesAreRefusedWithoutOverrun) {
  // A default description is written to a temporary file, read back whole and the directory
  // removed, leaving the table only in memory.
  sim::MachineInfo info;
  fs::path dir = test::MakeTempDir("vlm-smbios");
  sim::WriteSmbiosTable(dir / "t.bin", info);
  std::ifstream in(dir / "t.bin", std::ios::binary);
  std::vector<uint8_t> full((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  std::vector<SmbiosStructure> all;
  ASSERT_TRUE(ParseSmbios(full.data(), full.size(), all));
  // Seven matches the list of structure types the system test expects.
  ASSERT_EQ(all.size(), 7u);

  // Ends of whole structures: a shorter table that is still well formed.
  std::vector<size_t> boundaries = {0};
  {
    // Rebuilds each structure's byte span: formatted bytes, then each string with its NUL plus one
    // more NUL, or two NULs when there are no strings; strings "ab" and "c" take 3 + 2 + 1 = 6
    // bytes.
    size_t pos = 0;
    for (const auto& s : all) {
      pos += s.formatted.size();
      size_t stringBytes = 0;
      for (const auto& str : s.strings) stringBytes += str.size() + 1;
      pos += s.strings.empty() ? 2 : stringBytes + 1;
      boundaries.push_back(pos);
    }
    // The spans cover the whole file, so the written table has nothing after its last structure.
    ASSERT_EQ(pos, full.size());
  }
  // Every prefix of the table is parsed; success is expected exactly at structure ends, the empty
  // prefix at 0 included.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    // A fresh vector of exactly cut bytes, so a read past its end falls outside the allocation
    // rather than into the rest of the table.
    std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<long>(cut));
    std::vector<SmbiosStructure> out;
    bool atBoundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    EXPECT_EQ(ParseSmbios(part.data(), part.size(), out), atBoundary) << "cut at " << cut;
  }

  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Bad bad[] = {
      {"length below the header", {0x01, 0x03, 0x00, 0x00, 0x00, 0x00}},
      {"length past the end", {0x01, 0x40, 0x00, 0x00, 0x00, 0x00}},
      {"strings never closed", {0x01, 0x05, 0x00, 0x00, 0x01, 'a', 'b', 0x00, 'c'}},
      {"single zero after the area", {0x01, 0x04, 0x00, 0x00, 0x00}},
      {"zero then garbage", {0x01, 0x04, 0x00, 0x00, 0x00, 0x41}},
  };
  // Each malformed table must be refused rather than parsed in part.
  for (const auto& b : bad) {
    std::vector<SmbiosStructure> out;
    EXPECT_FALSE(ParseSmbios(b.bytes.data(), b.bytes.size(), out)) << b.what;
  }

  // String indexes outside the set read as empty.
  std::vector<uint8_t> odd = {0x01, 0x06, 0x34, 0x12, 0x02, 0x00, 'x', 0x00, 0x00, 0x7F, 0x04, 0x00, 0x00, 0x00, 0x00};
  std::vector<SmbiosStructure> out;
  // The bytes hold a type 1 structure of length 6 with handle 0x1234, index byte 2 at offset 4 and
  // 0 at offset 5, the single string "x", then a four-byte type 127 end marker.
  ASSERT_TRUE(ParseSmbios(odd.data(), odd.size(), out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].handle, 0x1234u);
  EXPECT_EQ(out[0].StringAt(4), "");   // index 2 of a one-string set
  EXPECT_EQ(out[0].StringAt(5), "");   // index 0
  EXPECT_EQ(out[0].StringAt(50), "");  // outside the area
  // Bytes past the six-byte formatted area read as zero rather than as the string bytes that
  // follow: only offsets 4 and 5 contribute, giving 0x0002.
  EXPECT_EQ(out[0].Dword(4), 0x0002u);

  // The raw header's length may not claim more than there is.
  std::vector<uint8_t> raw = {0, 2, 8, 0, 0xFF, 0, 0, 0, 0x7F, 0x04, 0, 0, 0, 0};
  // Raw data starts with an eight-byte header whose byte 1 is the major version and whose dword at
  // offset 4 is the length of the table after it; 0xFF claims more than the six bytes present.
  SmbiosTable table;
  EXPECT_FALSE(ParseRawSmbiosData(raw.data(), raw.size(), table));
  // Six is the exact number of table bytes after the header, so the same data now parses.
  raw[4] = 6;
  EXPECT_TRUE(ParseRawSmbiosData(raw.data(), raw.size(), table));
  // Seven bytes cannot hold even the header.
  EXPECT_FALSE(ParseRawSmbiosData(raw.data(), 7, table));
}

TEST_F(SystemTest, ChineseTextRoundTripsThroughCodePage936) {
  const std::string text = "中文测试 ABC";
  std::string ansi = system_->Utf8ToAnsi(text);
  // Expected code page 936 bytes for the text; the ASCII tail passes through unchanged.
  const std::string gbk = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4 ABC";
  EXPECT_EQ(ansi, gbk);
  EXPECT_EQ(system_->AnsiToUtf8(ansi), text);
  // 936 is this machine's default; no Edit has set ansiCodePage yet.
  EXPECT_EQ(system_->GetACP(), 936u);
  // What the code page lacks becomes '?'; a broken byte becomes U+FFFD.
  EXPECT_EQ(system_->Utf8ToAnsi("a\xF0\x9F\x98\x80z"), "a?z");
  EXPECT_EQ(system_->AnsiToUtf8("a\xFFz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(system_->AnsiToUtf8("ab\xD6"), "ab\xEF\xBF\xBD");  // cut-off double byte

  // Changing the code page in the description changes conversion on the same system_: under 1252 é
  // is the single byte 0xE9.
  Edit([](auto& i) { i.ansiCodePage = 1252; });
  EXPECT_EQ(system_->Utf8ToAnsi("caf\xC3\xA9"), "caf\xE9");
  EXPECT_EQ(system_->AnsiToUtf8("caf\xE9"), "caf\xC3\xA9");
  // Under 65001 the ANSI text already is UTF-8 and comes back unchanged.
  Edit([](auto& i) { i.ansiCodePage = 65001; });
  EXPECT_EQ(system_->AnsiToUtf8(text), text);
}

TEST_F(SystemTest, VersionArchitectureMemoryAndProcessor) {
  // Version 5.2 with the server and r2 flags; productType and IsServerR2 are derived from these.
  Edit([](auto& i) {
    i.windows.major = 5;
    i.windows.minor = 2;
    i.windows.build = 3790;
    i.windows.servicePackMajor = 2;
    i.windows.csdVersion = "Service Pack 2";
    i.windows.server = true;
    i.windows.r2 = true;
    i.memoryBytes = 4ull << 30;
    i.availableMemoryBytes = 1ull << 30;
  });
  OsVersionInfo v;
  ASSERT_TRUE(system_->GetVersionEx(v));
  EXPECT_EQ(v.major, 5u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.build, 3790u);
  EXPECT_EQ(v.servicePackMajor, 2u);
  EXPECT_EQ(v.csdVersion, "Service Pack 2");
  EXPECT_EQ(v.productType, kVerNtServer);
  EXPECT_TRUE(system_->IsServerR2());

  MemoryStatus m;
  ASSERT_TRUE(system_->GlobalMemoryStatusEx(m));
  EXPECT_EQ(m.totalPhys, 4ull << 30);
  EXPECT_EQ(m.availPhys, 1ull << 30);
  // Load is the used share of physical memory: (4 GiB − 1 GiB) / 4 GiB = 75 percent.
  EXPECT_EQ(m.memoryLoad, 75u);

  // Leaf 0 returns the vendor string in EBX, EDX, ECX order and the highest basic leaf in EAX.
  CpuidResult r = system_->Cpuid(0);
  char vendor[13] = {};
  std::memcpy(vendor, &r.ebx, 4);
  std::memcpy(vendor + 4, &r.edx, 4);
  std::memcpy(vendor + 8, &r.ecx, 4);
  EXPECT_STREQ(vendor, "GenuineIntel");
  EXPECT_EQ(r.eax, 22u);
  std::string brand;
  // Leaves 0x80000002 to 0x80000004 give 48 brand bytes, each register read low byte first.
  for (uint32_t leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
    CpuidResult b = system_->Cpuid(leaf);
    for (uint32_t reg : {b.eax, b.ebx, b.ecx, b.edx})
      for (int i = 0; i < 4; ++i) brand += static_cast<char>(reg >> (8 * i));
  }
  // Going through c_str cuts the string at its first NUL, dropping the padding after the name.
  EXPECT_EQ(std::string(brand.c_str()), tm_.Get().Info().cpuName);
}

TEST_F(SystemTest, Wow64FollowsMachineAndProcessBits) {
  struct Case {
    bool machine64;
    const char* bits;  // null = unset
    bool wow64;
  };
  // A 64-bit machine reports WOW64 unless the variable says the process is 64-bit; a 32-bit
  // machine with the variable unset does not.
  for (const Case& c : {Case{true, nullptr, true}, Case{true, "32", true}, Case{true, "64", false},
                        Case{false, nullptr, false}}) {
    Edit([&](auto& i) { i.is64Bit = c.machine64; });
    if (c.bits) {
      setenv("VELMORIN_PROCESS_BITS", c.bits, 1);
    } else {
      unsetenv("VELMORIN_PROCESS_BITS");
    }
    // Starts opposite to the expected value, so the check proves the call wrote it.
    bool wow = !c.wow64;
    ASSERT_TRUE(system_->IsWow64Process(wow));
    EXPECT_EQ(wow, c.wow64) << c.machine64 << " " << (c.bits ? c.bits : "unset");
    EXPECT_EQ(system_->Is64BitSystem(), c.machine64);
  }
  // The environment is process-wide, so the variable is cleared for the tests that follow.
  unsetenv("VELMORIN_PROCESS_BITS");
}

TEST_F(SystemTest, NetworkAnswersComeFromTheDescription) {
  // Addresses come with dashes in upper case and with colons in lower case; both parse to six
  // bytes, and the last field true marks the wireless adapter.
  Edit([](auto& i) {
    i.adapters = {{"{1A2B}", "Wired adapter", "00-1C-42-AA-BB-CC", "192.168.1.20", false},
                  {"{3C4D}", "Wireless adapter", "02:00:5e:10:00:01", "10.0.0.5", true}};
    i.online = true;
    i.internet = false;
  });
  std::vector<AdapterInfo> adapters;
  ASSERT_TRUE(system_->GetAdaptersInfo(adapters));
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].address, (std::vector<uint8_t>{0x00, 0x1C, 0x42, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(adapters[1].address, (std::vector<uint8_t>{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01}));
  EXPECT_EQ(adapters[1].type, kIfTypeIeee80211);
  EXPECT_EQ(adapters[0].ipAddress, "192.168.1.20");
  uint32_t flags = 0;
  EXPECT_TRUE(system_->InternetGetConnectedState(flags));
  // Online without internet still reports a LAN connection.
  EXPECT_EQ(flags, kInternetConnectionLan);
  EXPECT_TRUE(system_->NetworkIsConnected());
  EXPECT_FALSE(system_->NetworkIsConnectedToInternet());
  // Going offline turns both answers false.
  Edit([](auto& i) { i.online = false; });
  EXPECT_FALSE(system_->InternetGetConnectedState(flags));
  EXPECT_FALSE(system_->NetworkIsConnected());
}

TEST_F(SystemTest, FirewallRulesAreKeptAndReplacedByName) {
  uint32_t profiles = 0;
  std::vector<FirewallRule> rules;
  ASSERT_TRUE(system_->GetFirewallProfileTypes(profiles));
  // A fresh machine has the private profile and no rules.
  EXPECT_EQ(profiles, uint32_t{kFwProfilePrivate});
  ASSERT_TRUE(system_->GetFirewallRules(rules));
  EXPECT_TRUE(rules.empty());

  FirewallRule rule{"Engine", "C:\\Tools\\engine.exe", kFwProfileAll, kFwDirectionIn, kFwActionAllow, true};
  ASSERT_TRUE(system_->AddFirewallRule(rule));
  rule.applicationName = "C:\\Tools\\other.exe";
  rule.action = kFwActionBlock;
  // Same name: the second add replaces the first instead of adding another rule.
  ASSERT_TRUE(system_->AddFirewallRule(rule));
  // A freshly created system reads the same rules, so they are kept in the machine directory
  // rather than in system_.
  ASSERT_TRUE(sim::CreateSystem(tm_.Get())->GetFirewallRules(rules));  // another process sees it
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].applicationName, "C:\\Tools\\other.exe");
  EXPECT_EQ(rules[0].action, uint32_t{kFwActionBlock});
  // A default-constructed rule is refused with kErrorInvalidParameter.
  EXPECT_FALSE(system_->AddFirewallRule(FirewallRule{}));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);

  // Truncated JSON in the rules file makes reading fail with kErrorInvalidData instead of
  // returning partial rules.
  std::ofstream(tm_.Dir() / "firewall.json") << "[1,2";
  EXPECT_FALSE(system_->GetFirewallRules(rules));
  EXPECT_EQ(LastError(), kErrorInvalidData);
}

TEST_F(SystemTest, RestartNeedsTheShutdownPrivilegeAndIsOnlyRecorded) {
  // The token does not hold it: the adjustment "works" but assigns nothing.
  EXPECT_TRUE(system_->AdjustPrivilege("SeShutdownPrivilege", true));
  EXPECT_EQ(LastError(), kErrorNotAllAssigned);
  EXPECT_FALSE(system_->ExitWindowsEx(kEwxReboot, 0));
  EXPECT_EQ(LastError(), kErrorPrivilegeNotHeld);
  // An unknown privilege name fails outright, unlike a known one the token lacks.
  EXPECT_FALSE(system_->AdjustPrivilege("SeNoSuchPrivilege", true));
  EXPECT_EQ(LastError(), kErrorNoSuchPrivilege);

  Edit([](auto& i) { i.privileges = {"SeShutdownPrivilege"}; });
  // Privilege names match without regard to case.
  EXPECT_TRUE(system_->AdjustPrivilege("seshutdownprivilege", true));
  EXPECT_EQ(LastError(), kErrorSuccess);
  // With the privilege enabled both calls succeed and each appends a line to restart.log; nothing
  // restarts.
  EXPECT_TRUE(system_->ExitWindowsEx(kEwxReboot | kEwxForce, 0x80020003));
  EXPECT_TRUE(system_->InitiateSystemShutdownEx("Restarting", 5, true, true, 0));
  // Disabling it again makes the next shutdown request fail, and that failure is not logged, so
  // the log holds two lines.
  EXPECT_TRUE(system_->AdjustPrivilege("SeShutdownPrivilege", false));
  EXPECT_FALSE(system_->InitiateSystemShutdownEx("again", 0, false, true, 0));

  std::ifstream log(tm_.Dir() / "restart.log");
  std::vector<nlohmann::json> lines;
  // Each log line is one JSON object.
  for (std::string line; std::getline(log, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["call"], "ExitWindowsEx");
  EXPECT_EQ(lines[0]["reboot"], true);
  EXPECT_EQ(lines[0]["force"], true);
  EXPECT_EQ(lines[1]["message"], "Restarting");
  EXPECT_EQ(lines[1]["timeout"], 5);
}

TEST_F(SystemTest, LibrariesLoadByWindowsNameAndExportFunctions) {
  // A real shared object under a Windows name stands in for a DLL.
  Dl_info where{};
  // The cast picks the double overload of std::cos; dladdr then names the shared object that
  // contains it, which is copied in under a DLL name.
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&std::cos)), &where));
  fs::copy_file(where.dli_fname, tm_.Dir() / "c/Windows/System32/vlmmath.dll");
  // An executable and a text file give two names that exist but are not libraries.
  test::InstallHelper(tm_, "Windows/System32/helper.exe");
  std::ofstream(tm_.Dir() / "c/Windows/System32/text.dll") << "not a library";

  // An upper-case name finds the lower-case file in System32.
  auto lib = system_->LoadLibrary("VLMMATH.DLL");
  ASSERT_TRUE(lib) << LastError();
  auto fn = reinterpret_cast<double (*)(double)>(lib->GetProcAddress("cos"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(0.0), 1.0);
  EXPECT_EQ(lib->GetProcAddress("NoSuchExport"), nullptr);
  // A missing export returns nullptr and sets kErrorProcNotFound.
  EXPECT_EQ(LastError(), kErrorProcNotFound);
  EXPECT_TRUE(system_->LoadLibrary("C:\\Windows\\System32\\vlmmath.dll"));
  EXPECT_TRUE(system_->LoadLibrary("vlmmath"));  // ".dll" is implied

  struct Case {
    const char* path;
    uint32_t error;
  };
  // Absent names and paths give kErrorModNotFound; files that exist but are not libraries give
  // kErrorBadExeFormat.
  for (const Case& c : {Case{"missing.dll", kErrorModNotFound}, Case{"C:\\Nowhere\\x.dll", kErrorModNotFound},
                        Case{"text.dll", kErrorBadExeFormat}, Case{"helper.exe", kErrorBadExeFormat}}) {
    EXPECT_FALSE(system_->LoadLibrary(c.path)) << c.path;
    EXPECT_EQ(LastError(), c.error) << c.path;
  }
}

TEST_F(SystemTest, NamesAndLocalTime) {
  Edit([](auto& i) {
    i.computerName = "DESK-01";
    i.userName = "Ann";
    // 330 minutes ahead of UTC.
    i.utcOffsetMinutes = 330;
  });
  EXPECT_EQ(system_->GetComputerName(), "DESK-01");
  EXPECT_EQ(system_->GetUserName(), "Ann");
  // Compare minutes of the day; retry when a minute boundary falls between.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SystemTime before = system_->GetSystemTime();
    SystemTime local = system_->GetLocalTime();
    SystemTime after = system_->GetSystemTime();
    // The two UTC readings straddle a minute change, so the local reading could belong to either;
    // try again.
    if (before.minute != after.minute) continue;
    int utcMinutes = before.hour * 60 + before.minute;
    int localMinutes = local.hour * 60 + local.minute;
    // Adding 1440 keeps the difference positive across midnight: UTC 23:00 is 1380, local 04:30 is
    // 270, and (270 − 1380 + 1440) % 1440 = 330.
    EXPECT_EQ((localMinutes - utcMinutes + 1440) % 1440, 330);
    EXPECT_GE(before.year, 2024);
    return;
  }
  // Reached only when all five attempts straddled a minute change.
  FAIL() << "the clock kept crossing minute boundaries";
}

}  // namespace
