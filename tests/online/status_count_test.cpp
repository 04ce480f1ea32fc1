// The usage-statistics reporter: its request rules on their own, then the
// thread against the services stand-in (which checks every signature with
// the build's token on its side).
#include "online/status_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app_config.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "support/services_fixture.h"
#include "support/test_machine.h"

using namespace vlm;
using namespace vlm::online;
namespace fs = std::filesystem;

namespace {

// --- request rules ------------------------------------------------------------

TEST(StatsEncode, KeepsTheSafeSetAndEscapesTheRestInLowerCase) {
  // Each pair is an input and its expected encoding. A space becomes "+". The letters, the digits
  // and "!$'()*-.@_" pass through unchanged. Every other byte becomes "%" plus two lower-case hex
  // digits, so "~" becomes "%7e" and a three-byte UTF-8 character becomes three escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "a+b"},
      {"~", "%7e"},
      {"中", "%e4%b8%ad"},
      {"!$'()*-.@_", "!$'()*-.@_"},
      {"AZaz09", "AZaz09"},
      {"a=b&c/d+e", "a%3db%26c%2fd%2be"},
      {"\r\n", "%0d%0a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StatsEncode(in), out) << in;
}

TEST(StatsEncode, FailTextLosesAmpersandsAndLineBreaks) {
  // Only "&", "\r" and "\n" are removed, and the spaces around them stay. So " & " leaves two
  // spaces, as in "retry  stop", and the trailing "\n" disappears.
  EXPECT_EQ(CleanFailText("disk full &\r\nretry & stop\n"), "disk full retry  stop");
  // What is left goes out with its blanks as "+".
  EXPECT_EQ(StatsEncode(CleanFailText("a & b\r\n")), "a++b");
}

// The token is 32 characters long. The test later finds its position in the settings file by that
// same length.
TEST(SignForm, SignatureCoversTheTokenButTheBodyNeverHoldsIt) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  TFormParams params = {{"version", "1.0"}, {"Type", " 2 "}, {"echostr", "x y"}};
  // SignForm sorts the parameters by name without regard to case: echostr, token, Type, version.
  // It trims each value, encodes it, and joins the pairs with "&" to make the text that is signed.
  // The body uses the same order without the token pair and ends with "sign=".
  TSignedForm form = SignForm(params, token);
  // Sorted by name ignoring case, trimmed, token in the signed text only.
  EXPECT_EQ(form.SigningText, "echostr=x+y&token=" + token + "&Type=2&version=1.0");
  // The signature is 40 lower-case hex digits. It is fixed for this exact token and parameter set,
  // so changing any value, the sort order or the encoding changes it.
  EXPECT_EQ(form.Sign, "d4e61ed7373315bd935434e5c41404656ce3e82b");
  EXPECT_EQ(form.Body, "echostr=x+y&Type=2&version=1.0&sign=d4e61ed7373315bd935434e5c41404656ce3e82b");
  // Both checks are needed: one for the token's value and one for its parameter name.
  EXPECT_EQ(form.Body.find(token), std::string::npos);
  EXPECT_EQ(form.Body.find("token"), std::string::npos);
  // Another token gives another signature over the same body.
  EXPECT_NE(SignForm(params, "ffffffffffffffffffffffffffffffff").Sign, form.Sign);
}

// A channel keeps only ASCII letters and digits, at most 12 of them. "中", "_" and the blank are
// dropped from "中a_b 1".
TEST(Filters, ChannelKeepsTwelveLettersOrDigitsSerialKeepsAll) {
  const std::pair<std::string, std::string> channels[] = {
      {"ab-12", "ab12"}, {"abcdefghijklmno", "abcdefghijkl"}, {"中a_b 1", "ab1"}, {"", ""}};
  for (const auto& [in, out] : channels) EXPECT_EQ(FilterChannel(in), out) << in;
  // The serial number loses only its dashes. It keeps 16 characters, so the 12-character cap on
  // channels does not apply here.
  EXPECT_EQ(FilterSerial("SN-0001-ABCD-EFGH-99"), "SN0001ABCDEFGH99");
}

TEST(VersionMarker, NameEndsWithTheVersionOrTheChannel) {
  EXPECT_EQ(VersionMarkerName("1.2.3.4", ""), "Ver_1.2.3.4");
  EXPECT_EQ(VersionMarkerName("1.2.3.4", "ab12"), "Ver_1.2.3.4_ab12");
  // An empty version still gives the "Ver_" prefix, and an empty channel adds no "_" suffix.
  EXPECT_EQ(VersionMarkerName("", ""), "Ver_");
}

// Parsed is false for anything that is not a JSON object, including arrays and the empty string.
// Done() is false when parsing failed or when code is -1.
TEST(CountAnswer, DoneUnlessCodeIsMinusOneOrNoJson) {
  struct Case {
    const char* body;
    bool parsed, done;
    int64_t code;
    std::optional<int64_t> data;
  };
  // Code -1 counts whether it arrives as a number or as a string. A missing code reads 0, so "{}"
  // is done. Data is read from a string ("12") or from a number. 9007199254740993 is 2^53+1, which
  // a double cannot hold exactly, so its exact round trip shows data is read as an integer.
  const Case cases[] = {
      {R"({"code":0,"msg":"ok","data":"12"})", true, true, 0, 12},
      {R"({"code":-1,"msg":"bad signature"})", true, false, -1, std::nullopt},
      {R"({"code":"-1"})", true, false, -1, std::nullopt},
      {R"({"code":7,"data":9007199254740993})", true, true, 7, 9007199254740993},
      {R"({})", true, true, 0, std::nullopt},
      {"<html>busy</html>", false, false, 0, std::nullopt},
      {"[1,2]", false, false, 0, std::nullopt},
      {"", false, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    TCountAnswer a = ParseCountAnswer(c.body);
    EXPECT_EQ(a.Parsed, c.parsed) << c.body;
    EXPECT_EQ(a.Done(), c.done) << c.body;
    EXPECT_EQ(a.Code, c.code) << c.body;
    EXPECT_EQ(a.Data, c.data) << c.body;
  }
}

// The processor fields are placed after the disk fields in the order eax, ebx, edx, ecx, as signed
// decimals.
TEST(Identifiers, MachineIdTextJoinsDiskCpuAndAdapter) {
  platform::CpuidResult cpu;
  cpu.eax = 22;
  cpu.ebx = 0x756e6547;  // "Genu"
  cpu.edx = 0x49656e69;  // "ineI"
  cpu.ecx = 0x6c65746e;  // "ntel"
  std::vector<uint8_t> mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  // Traced: the trimmed model, firmware and serial are joined by single spaces. Then come "22"
  // (eax), "1970169159" (0x756e6547), "1231384169" (0x49656e69) and "1818588270" (0x6c65746e). The
  // adapter address follows in upper-case hex with dashes.
  EXPECT_EQ(MachineIdText("  WDC WD10 ", "01.01A01", " WD-123 ", &cpu, &mac),
            "WDC WD10 01.01A01 WD-12322197016915912313841691818588270"
            "00-1A-2B-3C-4D-5E");
  // Registers are signed; without a processor answer or adapter list the
  // parts are left out or zero.
  cpu = {};
  // 0xFFFFFFFF read as a signed 32-bit value is -1. The zeroed ebx, edx and ecx each add "0",
  // which gives "-1000".
  cpu.eax = 0xFFFFFFFFu;
  EXPECT_EQ(MachineIdText("m", "f", "s", &cpu, nullptr), "m f s-1000" "00-00-00-00-00-00");
  // With no processor answer the register digits are absent entirely, not zeros. The three empty
  // disk fields still leave their two joining spaces.
  EXPECT_EQ(MachineIdText("", "", "", nullptr, nullptr), "  00-00-00-00-00-00");
}

// The expected value is the lower-case hex digest of the given text.
TEST(Identifiers, UuidIsLowerMd5OfTheProductAndMachineId) {
  EXPECT_EQ(UuidFor("ABC"), "71bb9c02466376fac643c56fc4845b68");
}

// Two calls in a row must differ, so each call draws a new value rather than reusing a cached one.
TEST(Identifiers, EchoStrIsFreshLowerHex) {
  std::string a = NewEchoStr(), b = NewEchoStr();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

// The broken-down time is counted as seconds since 1970-01-01 with no time-zone shift, so the
// epoch itself gives 0.
TEST(Identifiers, LocalTimestampCountsFrom1970) {
  auto at = [](uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
    platform::SystemTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return LocalTimestamp(t);
  };
  EXPECT_EQ(at(1970, 1, 1, 0, 0, 0), 0);
  // Traced: 2024-01-01 is 54*365+13 = 19723 days after the epoch. Adding 31+28 days reaches Feb
  // 29, day 19782. 19782*86400 + 12*3600 = 1709208000, so the leap day is counted.
  EXPECT_EQ(at(2024, 2, 29, 12, 0, 0), 1709208000);
  EXPECT_EQ(at(2026, 12, 15, 7, 17, 17), 1797319037);
}

// 6.0 and 6.1 both map to "win7", 6.2 and 6.3 both map to "win8", and any pair not listed, such as
// 4.0, maps to "other".
TEST(Identifiers, SystemNameByWindowsVersion) {
  const std::tuple<uint32_t, uint32_t, const char*> cases[] = {
      {5, 1, "winxp"}, {6, 0, "win7"}, {6, 1, "win7"}, {6, 2, "win8"}, {6, 3, "win8"}, {10, 0, "win10"}, {4, 0, "other"}};
  for (const auto& [major, minor, name] : cases) {
    platform::OsVersionInfo v;
    v.major = major;
    v.minor = minor;
    EXPECT_EQ(SystemNameFor(v), name) << major << "." << minor;
  }
}

// A trailing slash on the base is not doubled. An empty base gives an empty endpoint rather than a
// bare path.
TEST(Identifiers, EndpointHasExactlyOneSlash) {
  EXPECT_EQ(StatsEndpoint("https://h:1/"), "https://h:1/api/vlm/v1/setData");
  EXPECT_EQ(StatsEndpoint("https://h:1"), "https://h:1/api/vlm/v1/setData");
  EXPECT_EQ(StatsEndpoint(""), "");
}

// --- the reporter on a machine ---------------------------------------------------

// Time that moves on by itself whenever the reporter sleeps, so that the
// retry waits pass at once.
class ClockPump {
 public:
  // Member order matters here. clock_ and stop_ are declared before thread_, so both are fully
  // built before the thread starts using them.
  ClockPump()
      : thread_([this] {
          while (!stop_) {
            // Whenever the fake clock has at least one sleeper during the wait, it is moved on by
            // 10. Any sleep inside the reporter therefore ends almost at once, while the real time
            // spent stays small.
            if (clock_.WaitForSleepers(1, 20)) clock_.Advance(10);
            std::this_thread::yield();
          }
        }) {}
  // The flag and the join must run in the destructor body. There the thread stops before clock_ is
  // destroyed, because members are destroyed only after the body finishes.
  ~ClockPump() {
    stop_ = true;
    thread_.join();
  }
  platform::FakeClock* Clock() { return &clock_; }

 private:
  platform::FakeClock clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The predicate is polled every 20 ms. The helper returns false once the limit has passed without
// it holding, so a hung reporter fails the test instead of blocking it.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A bare machine whose program lives in C:\Velmorin with settings that
// point at a fresh services stand-in.
class Reporter : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path programDir = machine_.Dir() / "c" / "Velmorin";
    services_.WriteSettings(programDir);
    setenv("VELMORIN_CMDLINE", "C:\\Velmorin\\Velmorin.exe", 1);
    auto info = machine_.Get().Info();
    // One adapter with a known address is added. The identifier text, and so the uuid, depend on
    // it; UuidFollowsTheMachinesAdapter changes it.
    info.adapters.push_back({});
    info.adapters.back().name = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
    info.adapters.back().mac = "00-1A-2B-3C-4D-5E";
    machine_.Get().SaveInfo(info);
  }
  void TearDown() override { unsetenv("VELMORIN_CMDLINE"); }

  // The two flags are separate. OnlineTest probes only when online is set without internet.
  void SetNetwork(bool online, bool internet) {
    auto info = machine_.Get().Info();
    info.online = online;
    info.internet = internet;
    machine_.Get().SaveInfo(info);
  }

  // POSTs to the statistics endpoint, and GETs of a probe path.
  size_t Count(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : services_.Requests())
      if (r["method"] == method && r["path"] == path) ++n;
    return n;
  }
  size_t Posts() { return Count("POST", "/api/vlm/v1/setData"); }

  test::TestMachine machine_;
  test::ServicesFixture services_;
};

// The events are reported while the queue is locked and only then started, so all four are waiting
// before the first send.
TEST_F(Reporter, ServiceAcceptsEveryEventWithItsFieldsInQueueOrder) {
  TStatusCountNewClass reporter("1.2.3.4", "ab-12");
  EXPECT_EQ(reporter.Channel(), "ab12");
  reporter.LockQueue();
  reporter.ReportUsage(kUseISOCreation);
  // The expectations below show how these arguments travel. Mode 1 goes out as usbmode "2".
  // Failure (false) becomes status "1", and success elsewhere becomes "2". The code is trimmed to
  // "E12", and the fail text is cleaned but keeps "中".
  reporter.ReportUSBCreation(false, 1, "  E12 ", "Cannot write:\r\nAccess & denied 中", 3);
  reporter.ReportLocalInstall(true, 2, "ignored");
  reporter.ReportDownload(1, "Windows 10 x64", "", true, 1);
  reporter.UnlockQueue();
  reporter.Start();
  ASSERT_TRUE(WaitUntil([&] { return services_.Events().size() == 4; })) << services_.Events().dump();
  EXPECT_TRUE(reporter.OnlineEvent.IsSet());

  auto events = services_.Events();
  std::vector<std::string> types, echos;
  for (const auto& e : events) {
    types.push_back(e["type"]);
    echos.push_back(e["echostr"]);
    EXPECT_EQ(e["uuid"], reporter.Uuid());
    EXPECT_EQ(e["version"], "1.2.3.4");
    EXPECT_EQ(e["channel"], "ab12");
    EXPECT_FALSE(e.contains("token"));
    // Local time of the machine, to the minute.
    auto now = LocalTimestamp(platform::Current().system.GetLocalTime());
    EXPECT_NEAR(std::stoll(e["timestamp"].get<std::string>()), now, 120);
  }
  // The type numbers appear in the order of the report calls, so the queue is first in, first out.
  EXPECT_EQ(types, (std::vector<std::string>{"2", "3", "4", "9"}));
  EXPECT_NE(echos[0], echos[1]);

  // kUseISOCreation is sent as usetype "1", and kUseDataBackup later as "2".
  EXPECT_EQ(events[0]["usetype"], "1");
  EXPECT_EQ(events[1]["usbmode"], "2");
  EXPECT_EQ(events[1]["method"], "3");
  EXPECT_EQ(events[1]["make_udisk_code"], "E12");
  EXPECT_EQ(events[1]["build_udisk_status"], "1");
  // The "\r\n" and "&" are removed by CleanFailText, which leaves two spaces between "Access" and
  // "denied".
  EXPECT_EQ(events[1]["udisk_faild_msg"], "Cannot write:Access  denied 中");
  EXPECT_EQ(events[2]["build_local_model"], "2");
  EXPECT_EQ(events[2]["build_local_status"], "2");
  // A successful install or download sends no fail-message field at all, even when text was
  // passed, as "ignored" was.
  EXPECT_FALSE(events[2].contains("build_local_fail_msg"));
  EXPECT_EQ(events[3]["system_version"], "Windows 10 x64");
  EXPECT_EQ(events[3]["system_pf"], "1");
  EXPECT_EQ(events[3]["system_download_status"], "2");
  EXPECT_FALSE(events[3].contains("system_d_faild_msg"));
}

// The uuid depends on the machine and not on the version or channel given to the constructor.
TEST_F(Reporter, UuidFollowsTheMachinesAdapter) {
  std::string first = TStatusCountNewClass("1", "").Uuid();
  EXPECT_EQ(first.size(), 32u);
  // A different version and channel still give the same uuid.
  EXPECT_EQ(first, TStatusCountNewClass("2", "x").Uuid());
  auto info = machine_.Get().Info();
  info.adapters.front().mac = "00-1A-2B-3C-4D-5F";
  machine_.Get().SaveInfo(info);
  EXPECT_NE(TStatusCountNewClass("1", "").Uuid(), first);
}

// An HTTP 500 and a non-JSON answer both count as failures. Either one is sent four times in total
// and then dropped.
TEST_F(Reporter, RefusedOrFailedRequestsAreTriedExactlyFourTimes) {
  struct Case {
    const char* what;
    test::ServicesFixture::Fields control;
  };
  const Case cases[] = {
      {"HTTP 500", {{"fail", "/api:500"}}},
      {"answer not JSON", {{"garbage", "/api/vlm/v1/setData"}}},
  };
  for (const auto& c : cases) {
    services_.Control({{"reset", ""}});
    services_.Control(c.control);
    services_.ClearRequests();
    {
      // The pump's fake clock goes to the reporter, so its retry waits pass at once.
      ClockPump pump;
      TStatusCountNewClass reporter("1.0.0.0", "", pump.Clock());
      // With StopWhenIdle the thread ends once the queue is empty, which is what lets WaitFor
      // return.
      reporter.StopWhenIdle = true;
      reporter.ReportUsage(kUseNetworkUp);
      reporter.Start();
      // Pending 0 after the wait shows the event was dropped after its last attempt and not kept
      // for later.
      ASSERT_TRUE(reporter.WaitFor(60000)) << c.what;
      EXPECT_EQ(reporter.Pending(), 0u) << c.what;
    }
    // The counts are taken after the block, when the reporter and pump are gone, so no further
    // attempt can slip in.
    EXPECT_EQ(Posts(), 4u) << c.what;
    EXPECT_TRUE(services_.Events().empty()) << c.what;
  }
}

// This runs without StopWhenIdle. The same reporter stays running and must still send the next
// event after the failed one is dropped.
TEST_F(Reporter, CodeMinusOneGivesThreeMoreAttemptsThenTheNextEventGoes) {
  // The service answers code -1 to a signature made with another token.
  const fs::path settings = machine_.Dir() / "c" / "Velmorin" / "velmorin.settings";
  std::ifstream in(settings, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The 11 added below is the length of "StatsToken=". The 32 characters after it are the token.
  auto at = text.find("StatsToken=");
  ASSERT_NE(at, std::string::npos);
  const std::string goodToken = text.substr(at + 11, 32);
  // The false token is 32 copies of one letter. The letter is chosen to differ from the first
  // character of the good token, so the two can never be equal.
  text.replace(at + 11, 32, std::string(32, goodToken[0] == 'a' ? 'b' : 'a'));
  std::ofstream(settings, std::ios::binary | std::ios::trunc) << text;

  ClockPump pump;
  TStatusCountNewClass reporter("1.0.0.0", "", pump.Clock());
  reporter.ReportUsage(kUseSystemBackup);
  reporter.Start();
  // One first attempt plus three more gives four POSTs before the event leaves the queue.
  ASSERT_TRUE(WaitUntil([&] { return Posts() == 4 && reporter.Pending() == 0; }));
  EXPECT_TRUE(services_.Events().empty());

  // With the right token again the next event is accepted at once.
  text.replace(at + 11, 32, goodToken);
  // The reporter is still running. Its next event is accepted, which shows it picks up the
  // rewritten settings.
  std::ofstream(settings, std::ios::binary | std::ios::trunc) << text;
  reporter.ReportUsage(kUseDataBackup);
  ASSERT_TRUE(WaitUntil([&] { return services_.Events().size() == 1; }));
  EXPECT_EQ(services_.Events()[0]["usetype"], "2");
  // Five POSTs in total means the good event went through on its first attempt.
  EXPECT_EQ(Posts(), 5u);
}

// While offline the reporter holds its events without sending or dropping them.
TEST_F(Reporter, OfflineKeepsEventsQueuedUntilOnline) {
  SetNetwork(false, false);
  TStatusCountNewClass reporter("1.0.0.0", "");
  reporter.ReportUsage(kUseNetworkUp);
  reporter.ReportSoftware("Office_2016");
  reporter.Start();
  // A real wait, long enough for several checks, shows that nothing is sent and OnlineEvent stays
  // clear.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(reporter.OnlineEvent.IsSet());
  EXPECT_EQ(reporter.Pending(), 2u);
  EXPECT_EQ(Posts(), 0u);

  // Once the network comes back, both queued events go out in their original order.
  SetNetwork(true, true);
  ASSERT_TRUE(reporter.OnlineEvent.Wait(10000));
  ASSERT_TRUE(WaitUntil([&] { return services_.Events().size() == 2; }));
  EXPECT_EQ(services_.Events()[1]["sp_soft_name"], "Office_2016");
  EXPECT_TRUE(WaitUntil([&] { return reporter.Pending() == 0; }));
}

// OnlineTest believes the network list when it reports Internet access. It probes only when
// connected without Internet, and only until a probe has confirmed the connection.
TEST_F(Reporter, ProbeDecidesOnlyWithoutInternetAndOnlyUntilConfirmed) {
  TStatusCountNewClass reporter("1.0.0.0", "");
  // The network list vouches for the Internet: no probe.
  SetNetwork(true, true);
  // This call makes no request, so the probe count below covers only the later calls.
  EXPECT_TRUE(reporter.OnlineTest());
  EXPECT_EQ(Count("GET", "/ncsi.txt"), 0u);

  // Connected without Internet and not confirmed yet: the probe decides,
  // once; a confirmed connection is not probed again.
  SetNetwork(false, false);
  // When not connected at all, OnlineTest returns false without any request.
  EXPECT_FALSE(reporter.OnlineTest());
  SetNetwork(true, false);
  // This call probes "/ncsi.txt", which succeeds. The next call sees ConnectivityConfirmed and
  // makes no further request, so the count stays at 1.
  EXPECT_TRUE(reporter.OnlineTest());
  EXPECT_TRUE(reporter.OnlineTest());
  EXPECT_TRUE(reporter.ConnectivityConfirmed);
  EXPECT_EQ(Count("GET", "/ncsi.txt"), 1u);
  EXPECT_EQ(Count("GET", "/robots.txt"), 0u);

  // After an offline test both probe addresses failing keeps it offline.
  SetNetwork(false, false);
  // This offline result clears the confirmation, so the next connected call must probe again.
  EXPECT_FALSE(reporter.OnlineTest());
  services_.Control({{"down", "fallback"}});
  SetNetwork(true, false);
  services_.ClearRequests();
  // The first probe path fails and the second is tried. With both failing the result is false, and
  // the confirmation is not restored.
  EXPECT_FALSE(reporter.OnlineTest());
  EXPECT_FALSE(reporter.ConnectivityConfirmed);
  EXPECT_EQ(Count("GET", "/ncsi.txt"), 1u);
  EXPECT_EQ(Count("GET", "/robots.txt"), 1u);
}

// A marker is named Ver_ plus the program file's version, with "_" and the filtered channel added
// when there is one.
TEST_F(Reporter, VersionMarkerFileNamesItselfAndLeavesNoTemporaryFile) {
  TStatusCountNewClass reporter("9.9.9.9", "ab-12");
  const fs::path target = machine_.Dir() / "c" / "Marker";
  fs::create_directories(target);
  const fs::path temp = machine_.Dir() / "c" / "Users" / "User" / "AppData" / "Local" / "Temp";
  // The number of entries in the user's temp folder is counted before and after, to catch a
  // leftover working file.
  auto before = std::distance(fs::directory_iterator(temp), fs::directory_iterator());

  std::string made;
  // The first argument is a Windows path. It is mapped onto the test machine's C: folder, which
  // was created just above.
  ASSERT_TRUE(reporter.MakeVersionMarker("C:\\Marker", made));
  // The program file's version, not the reported one.
  EXPECT_EQ(made, "C:\\Marker\\Ver_" + core::ProgramVersion() + "_ab12");
  std::ifstream in(target / ("Ver_" + core::ProgramVersion() + "_ab12"), std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(line.size(), 3u);
  // The file holds a single line ending in CRLF. That line has no backslash, so it is not a full
  // path.
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  EXPECT_EQ(line.find('\\'), std::string::npos) << line;  // a bare file name
  EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), before);

  TStatusCountNewClass plain("9.9.9.9", "");
  // A trailing backslash on the folder is not doubled in the returned path.
  ASSERT_TRUE(plain.MakeVersionMarker("C:\\Marker\\", made));
  EXPECT_EQ(made, "C:\\Marker\\Ver_" + core::ProgramVersion());
  // A folder that does not exist gets no marker.
  EXPECT_FALSE(plain.MakeVersionMarker("C:\\Missing", made));
}

}  // namespace
