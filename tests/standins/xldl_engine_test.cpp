// The download engine library, loaded the way the program loads it and
// driven through its exported functions against local servers: complete
// downloads, answers cut short and resumed, stops, partial files, errors,
// HTTPS trust; and the firewall helper of its companions.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "online/xldl_api.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/unicode.h"
#include "platform/winpath.h"
#include "support/http_file_server.h"
#include "support/run_tool.h"
#include "support/test_machine.h"
#include "support/xldl_library.h"

namespace vlm::test {
namespace {

namespace xl = online::xl;

// Reads a whole host file as raw bytes; a missing file gives an empty string.
std::string ReadHost(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent folders and replaces any earlier content.
void WriteHost(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that differ at every position, so a misplaced range shows.
std::string Pattern(size_t size) {
  // The fixed start state gives the same bytes on every run. Each byte takes the low 8 bits of the
  // state after three shift-and-xor steps.
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// 3145851 bytes, which is not a multiple of the server's 1 MiB send chunk, so the last chunk is
// 123 bytes. kHalf is 1572864, exactly half of 3 MiB.
constexpr size_t kSize = 3 * 1024 * 1024 + 123;
constexpr int64_t kHalf = 1536 * 1024;

// Each test gets a fresh machine, a copy of the engine library inside it, and a file server whose
// file the downloads must reproduce byte for byte.
class XldlEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The built library must exist beside the command-line program; it is copied into the machine
    // and loaded by its Windows path.
    fs::path dll = fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / "xldl.dll";
    ASSERT_TRUE(fs::exists(dll)) << dll;
    fs::create_directories(C() / "Prog" / "Data" / "Bin");
    fs::create_directories(C() / "Down");
    fs::copy_file(dll, C() / "Prog" / "Data" / "Bin" / "xldl.dll");
    engine_ = std::make_unique<XldlLibrary>("C:\\Prog\\Data\\Bin\\xldl.dll");
    // init runs before any task is created, and TearDown pairs it with uninit.
    ASSERT_TRUE(engine_->init());

    content_ = Pattern(kSize);
    // The served file lies outside the c folder, so only a download can put its bytes into
    // C:\Down.
    WriteHost(machine_.Dir() / "served" / "file.bin", content_);
    server_ = std::make_unique<HttpFileServer>(machine_.Dir() / "served" / "file.bin", "/file.bin");
  }
  void TearDown() override {
    // uninit comes first, so the engine's transfers end before the server's destructor joins its
    // connection threads.
    if (engine_) engine_->uninit();
    server_.reset();
    engine_.reset();
  }

  fs::path C() const { return machine_.Dir() / "c"; }
  fs::path Target() const { return C() / "Down" / "file.bin"; }
  // The partial-data and config files the engine keeps beside the target while a download is
  // unfinished.
  fs::path DataFile() const { return C() / "Down" / "file.bin.td"; }
  fs::path ConfigFile() const { return C() / "Down" / "file.bin.td.cfg"; }

  std::unique_ptr<xl::TaskParam> Param(const std::string& url, bool resume,
                                       const std::string& folder = "C:\\Down", const std::string& name = "file.bin") {
    return XldlLibrary::Param(url, folder, name, resume);
  }

  xl::TaskHandle Create(const std::string& url, bool resume = false, const std::string& folder = "C:\\Down") {
    auto p = Param(url, resume, folder);
    xl::TaskHandle h = engine_->create(p.get());
    // A handle of 0 means the engine refused the parameters.
    EXPECT_NE(h, 0u);
    return h;
  }

  xl::TaskInfo Query(xl::TaskHandle h) {
    xl::TaskInfo info;
    // Filled with 0xEE first, so a field that query leaves unwritten shows up instead of passing
    // as zero.
    std::memset(info.bytes, 0xEE, sizeof info.bytes);
    EXPECT_TRUE(engine_->query(h, &info));
    return info;
  }

  // Polls until the predicate holds (or 30 s pass) and returns the last answer.
  xl::TaskInfo WaitFor(xl::TaskHandle h, const std::function<bool(const xl::TaskInfo&)>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // On timeout the last answer is still returned, so the caller's checks report the state the
    // task was stuck in.
    xl::TaskInfo info = Query(h);
    while (!done(info) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      info = Query(h);
    }
    return info;
  }
  xl::TaskInfo WaitEnd(xl::TaskHandle h) {
    return WaitFor(h, [](const xl::TaskInfo& i) {
      // Paused counts as an end because a stop ends in that state.
      return xl::State(i) == xl::kStateComplete || xl::State(i) == xl::kStateError || xl::State(i) == xl::kStatePaused;
    });
  }
  // Starts and waits for an end state.
  xl::TaskInfo Run(xl::TaskHandle h) {
    EXPECT_TRUE(engine_->start(h));
    return WaitEnd(h);
  }

  void ExpectComplete(const xl::TaskInfo& info) {
    EXPECT_EQ(xl::State(info), xl::kStateComplete) << "error " << int(xl::ErrorCode(info));
    EXPECT_EQ(xl::TotalSize(info), static_cast<int64_t>(kSize));
    EXPECT_EQ(xl::Downloaded(info), static_cast<int64_t>(kSize));
    EXPECT_FLOAT_EQ(xl::Fraction(info), 1.0f);
    EXPECT_TRUE(ReadHost(Target()) == content_) << "downloaded bytes differ";
    // A finished download leaves no partial files behind.
    EXPECT_FALSE(fs::exists(DataFile()));
    EXPECT_FALSE(fs::exists(ConfigFile()));
  }

  // A download cut half-way, leaving its partial files.
  void CutHalfWay() {
    // The server closes each answer after 1572864 body bytes. The engine then ends in error,
    // holding exactly that much in the .td file.
    server_->CutAt(kHalf);
    xl::TaskHandle h = Create(server_->Url("/file.bin"));
    xl::TaskInfo info = Run(h);
    ASSERT_EQ(xl::State(info), xl::kStateError);
    ASSERT_NE(xl::ErrorCode(info), 0);
    ASSERT_EQ(xl::Downloaded(info), kHalf);
    ASSERT_EQ(fs::file_size(DataFile()), static_cast<uintmax_t>(kHalf));
    ASSERT_TRUE(fs::exists(ConfigFile()));
    // Removing the task keeps its partial files for the test that follows. Lifting the cut lets
    // later answers run whole.
    engine_->remove(h);
    server_->CutAt(-1);
  }

  TestMachine machine_;
  std::unique_ptr<XldlLibrary> engine_;
  std::string content_;
  std::unique_ptr<HttpFileServer> server_;
};

TEST_F(XldlEngine, DownloadsTheFileWithItsBytes) {
  xl::TaskHandle h = Create(server_->Url("/file.bin"));
  xl::TaskInfo created = Query(h);
  // A new task waits, paused, until it is started.
  EXPECT_EQ(xl::State(created), xl::kStatePaused);
  EXPECT_EQ(xl::Downloaded(created), 0);
  EXPECT_FALSE(fs::exists(DataFile())) << "nothing is written before the start";
  ExpectComplete(Run(h));
  // A fresh download asks for the whole file, with no Range header.
  EXPECT_EQ(server_->Requests().back().range, "");
  EXPECT_TRUE(engine_->remove(h));
  xl::TaskInfo info;
  EXPECT_FALSE(engine_->query(h, &info)) << "a deleted task is unknown";
}

TEST_F(XldlEngine, FollowsRedirectsAndCreatesFromWideTexts) {
  // The /redirect answer points at /file.bin, so two requests are recorded, the second one for the
  // file.
  std::u16string url = platform::Utf8ToUtf16(server_->Url("/redirect"));
  xl::TaskHandle h = engine_->createByUrl(url.c_str(), u"C:\\Down", u"file.bin", 0);
  ASSERT_NE(h, 0u);
  ExpectComplete(Run(h));
  ASSERT_EQ(server_->Requests().size(), 2u);
  EXPECT_EQ(server_->Requests()[1].path, "/file.bin");
}

TEST_F(XldlEngine, ACutAnswerFailsAndTheResumeFetchesOnlyTheRest) {
  CutHalfWay();
  // The resumed request asks from byte 1572864, so only 3145851 - 1572864 = 1572987 more body
  // bytes may be sent.
  const int64_t sentBefore = server_->BytesSent();
  xl::TaskHandle h = Create(server_->Url("/file.bin"), /*resume=*/true);
  ExpectComplete(Run(h));
  EXPECT_EQ(server_->Requests().back().range, "bytes=" + std::to_string(kHalf) + "-");
  EXPECT_EQ(server_->BytesSent() - sentBefore, static_cast<int64_t>(kSize) - kHalf);
}

TEST_F(XldlEngine, PartialFilesAreDiscardedWithoutTheResumeFlag) {
  CutHalfWay();
  ExpectComplete(Run(Create(server_->Url("/file.bin"), /*resume=*/false)));
  // Without the resume flag the partial data is dropped and the file is fetched from its start.
  EXPECT_EQ(server_->Requests().back().range, "");
}

TEST_F(XldlEngine, PartialFilesOfAnotherAddressAreNotContinued) {
  CutHalfWay();
  // Same target, another address (the query differs): the partial data is not its own.
  ExpectComplete(Run(Create(server_->Url("/file.bin?v=2"), /*resume=*/true)));
  // The server strips the query when matching its path, so the same file is served in full.
  EXPECT_EQ(server_->Requests().back().range, "");
}

TEST_F(XldlEngine, AWholeAnswerToARangeRequestStartsTheFileAgain) {
  CutHalfWay();
  // The server answers the range request with 200 and the whole body. The engine must write from
  // byte 0 again and still end with the right bytes.
  server_->IgnoreRange(true);
  ExpectComplete(Run(Create(server_->Url("/file.bin"), /*resume=*/true)));
  EXPECT_EQ(server_->Requests().back().range, "bytes=" + std::to_string(kHalf) + "-");
}

TEST_F(XldlEngine, StopKeepsPartialFilesAndAStartContinues) {
  // The body stops after 1572864 bytes until Release, leaving the task downloading mid-file.
  server_->HoldAt(kHalf);
  xl::TaskHandle h = Create(server_->Url("/file.bin"));
  ASSERT_TRUE(engine_->start(h));
  xl::TaskInfo running = WaitFor(h, [](const xl::TaskInfo& i) { return xl::Downloaded(i) == kHalf; });
  ASSERT_EQ(xl::State(running), xl::kStateDownloading);
  EXPECT_EQ(xl::TotalSize(running), static_cast<int64_t>(kSize));
  // 1572864 / 3145851 is about 0.49998.
  EXPECT_NEAR(xl::Fraction(running), double(kHalf) / double(kSize), 1e-4);

  ASSERT_TRUE(engine_->stop(h));
  uint8_t right = xl::State(Query(h));
  // Right after stop, the state is either still stop-pending or already paused.
  EXPECT_TRUE(right == xl::kStateStopPending || right == xl::kStatePaused) << int(right);
  xl::TaskInfo stopped = WaitEnd(h);
  EXPECT_EQ(xl::State(stopped), xl::kStatePaused);
  EXPECT_EQ(xl::Downloaded(stopped), kHalf);
  EXPECT_EQ(fs::file_size(DataFile()), static_cast<uintmax_t>(kHalf));
  EXPECT_TRUE(fs::exists(ConfigFile()));
  EXPECT_FALSE(fs::exists(Target()));

  // The held body is let go, and a new start resumes from the kept 1572864 bytes with a range
  // request.
  server_->Release();
  ExpectComplete(Run(h));
  EXPECT_EQ(server_->Requests().back().range, "bytes=" + std::to_string(kHalf) + "-");
}

TEST_F(XldlEngine, ForceStopAndDeleteEndAHeldTransfer) {
  server_->HoldAt(1000);
  xl::TaskHandle a = Create(server_->Url("/file.bin"));
  ASSERT_TRUE(engine_->start(a));
  WaitFor(a, [](const xl::TaskInfo& i) { return xl::Downloaded(i) == 1000; });
  ASSERT_TRUE(engine_->forceStop(a));
  EXPECT_EQ(xl::State(Query(a)), xl::kStatePaused) << "a forced stop has ended when it returns";

  ASSERT_TRUE(engine_->start(a));
  // The hold at 1000 body bytes also applies to the new answer, so the task is removed
  // mid-transfer. A second remove of the same handle fails.
  WaitFor(a, [](const xl::TaskInfo& i) { return xl::State(i) == xl::kStateDownloading; });
  EXPECT_TRUE(engine_->remove(a));
  EXPECT_FALSE(engine_->remove(a));
  EXPECT_TRUE(fs::exists(DataFile())) << "deleting a task keeps its partial files";
}

TEST_F(XldlEngine, UnInitEndsAndForgetsRunningTasks) {
  server_->HoldAt(1000);
  xl::TaskHandle h = Create(server_->Url("/file.bin"));
  ASSERT_TRUE(engine_->start(h));
  WaitFor(h, [](const xl::TaskInfo& i) { return xl::Downloaded(i) == 1000; });
  // uninit ends the held transfer and forgets every handle; the 1000 bytes already fetched remain
  // in the .td file.
  ASSERT_TRUE(engine_->uninit());
  xl::TaskInfo info;
  EXPECT_FALSE(engine_->query(h, &info));
  EXPECT_EQ(fs::file_size(DataFile()), 1000u) << "partial files stay for a later resume";
  ASSERT_TRUE(engine_->init()) << "the engine can be set up again";
}

TEST_F(XldlEngine, DelTempFileRemovesBothPartialFiles) {
  CutHalfWay();
  // Built from the same parameters as the cut download, so delTempFile targets that download's
  // partial files.
  auto p = Param(server_->Url("/file.bin"), true);
  EXPECT_TRUE(engine_->delTempFile(p.get()));
  EXPECT_FALSE(fs::exists(DataFile()));
  EXPECT_FALSE(fs::exists(ConfigFile()));
  EXPECT_TRUE(engine_->delTempFile(p.get())) << "nothing left to delete is no failure";
}

TEST_F(XldlEngine, FailuresEndInTheErrorStateWithTheirCode) {
  // A port that refuses connections: bind one and close it again.
  uint16_t closedPort;
  {
    HttpFileServer gone(machine_.Dir() / "served" / "file.bin", "/file.bin");
    closedPort = gone.Port();
  }
  // Each case pairs an address and a target folder with the error code the task must end with. A
  // 404, an unsupported scheme and an unparsable address all give kErrInvalidUrl.
  struct Case {
    std::string url;
    std::string folder;
    uint8_t error;
  } cases[] = {
      {server_->Url("/missing.bin"), "C:\\Down", xl::kErrInvalidUrl},
      {"ftp://127.0.0.1/file.bin", "C:\\Down", xl::kErrInvalidUrl},
      {"not an address", "C:\\Down", xl::kErrInvalidUrl},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/file.bin", "C:\\Down", xl::kErrNoIp},
      {server_->Url("/file.bin"), "C:\\NoSuchFolder", xl::kErrCreateFile},
      // The target's name is taken by a folder: the data stays in the .td.
      {server_->Url("/file.bin"), "C:\\Blocked", xl::kErrRename},
  };
  // This folder named file.bin inside C:\Blocked is what makes the last case fail at the rename.
  fs::create_directories(C() / "Blocked" / "file.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " -> " + c.folder);
    xl::TaskHandle h = Create(c.url, false, c.folder);
    xl::TaskInfo info = Run(h);
    EXPECT_EQ(xl::State(info), xl::kStateError);
    EXPECT_EQ(xl::ErrorCode(info), c.error);
    // No case may leave a file at C:\Down\file.bin.
    EXPECT_FALSE(fs::exists(Target()));
    // Each failed task is removed before the next case starts.
    engine_->remove(h);
  }
}

TEST_F(XldlEngine, RefusesBadHandlesAndParameters) {
  xl::TaskInfo info;
  // Query, start, stop and remove all refuse a handle that create never returned.
  EXPECT_FALSE(engine_->query(12345, &info));
  EXPECT_FALSE(engine_->start(12345));
  EXPECT_FALSE(engine_->stop(12345));
  EXPECT_FALSE(engine_->remove(12345));
  // create answers 0 for a null parameter block, an empty address and an empty file name.
  EXPECT_EQ(engine_->create(nullptr), 0u);
  EXPECT_EQ(engine_->create(Param("", false).get()), 0u);
  EXPECT_EQ(engine_->create(Param(server_->Url("/file.bin"), false, "C:\\Down", "").get()), 0u);
}

// HTTPS with a self-signed certificate made for the test.
class XldlEngineHttps : public XldlEngine {
 protected:
  void SetUp() override {
    XldlEngine::SetUp();
    // Stops here if the base SetUp failed an ASSERT, since the engine or the server may be
    // missing.
    if (HasFatalFailure()) return;
    fs::path pki = machine_.Dir() / "pki";
    fs::create_directories(pki);
    cert_ = pki / "cert.pem";
    fs::path key = pki / "key.pem";
    auto r = RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out",
                      cert_.string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    https_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
    ASSERT_TRUE(https_->is_valid());
    https_->Get("/file.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(content_, "application/octet-stream");
    });
    // A free loopback port is bound before the listening thread starts, so Url() is usable once
    // SetUp returns.
    port_ = https_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { https_->listen_after_bind(); });
  }
  void TearDown() override {
    // The HTTPS server is stopped and its thread joined before the base TearDown ends the engine.
    if (https_) https_->stop();
    if (thread_.joinable()) thread_.join();
    if (savedCmdline_) unsetenv("VELMORIN_CMDLINE");
    XldlEngine::TearDown();
  }

  // Makes this process look like C:\Prog\Velmorin.exe with build settings
  // naming the test's certificate as the service certificate.
  void TrustTheCertificate() {
    fs::copy_file(cert_, C() / "Prog" / "services.crt");
    WriteHost(C() / "Prog" / "velmorin.settings", "[Build]\r\nServicesCertificate=services.crt\r\n");
    setenv("VELMORIN_CMDLINE", "C:\\Prog\\Velmorin.exe", 1);
    // Tells TearDown to clear the variable, so later tests see the process as before.
    savedCmdline_ = true;
  }

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/file.bin"; }

  fs::path cert_;
  std::unique_ptr<httplib::SSLServer> https_;
  std::thread thread_;
  int port_ = 0;
  bool savedCmdline_ = false;
};

TEST_F(XldlEngineHttps, AnUntrustedCertificateIsRefused) {
  xl::TaskInfo info = Run(Create(Url()));
  EXPECT_EQ(xl::State(info), xl::kStateError);
  // A refused certificate ends in the same error code as a bad address.
  EXPECT_EQ(xl::ErrorCode(info), xl::kErrInvalidUrl);
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(XldlEngineHttps, TheServiceCertificateOfTheSettingsIsTrusted) {
  TrustTheCertificate();
  ExpectComplete(Run(Create(Url())));
}

// MiniTPFw.exe, run inside a machine, lets the service program of its folder through.
TEST(XldlCompanions, FirewallHelperAddsTheAllowRule) {
  // MiniTPFw.exe is copied from the build into a fresh machine and run hidden from its own folder.
  // The test then searches the machine's firewall rules.
  TestMachine machine;
  fs::path built = fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / "Download";
  fs::path folder = machine.Dir() / "c" / "Prog" / "Data" / "Bin" / "Download";
  fs::create_directories(folder);
  fs::copy_file(built / "MiniTPFw.exe", folder / "MiniTPFw.exe");

  platform::ProcessStartInfo start;
  start.commandLine = "C:\\Prog\\Data\\Bin\\Download\\MiniTPFw.exe";
  start.currentDirectory = "C:\\Prog\\Data\\Bin\\Download";
  start.showMode = platform::kSwHide;
  auto process = platform::Current().processes.CreateProcess(start);
  ASSERT_TRUE(process) << "error " << platform::LastError();
  process->Wait(platform::kInfinite);
  EXPECT_EQ(process->ExitCode(), 0u);

  std::vector<platform::FirewallRule> rules;
  ASSERT_TRUE(platform::Current().system.GetFirewallRules(rules));
  bool found = false;
  for (const auto& r : rules)
    if (platform::winpath::EqualsNoCase(r.applicationName,
                                        "C:\\Prog\\Data\\Bin\\Download\\MiniThunderPlatform.exe")) {
      found = true;
      EXPECT_TRUE(r.enabled);
      EXPECT_EQ(r.action, platform::kFwActionAllow);
      EXPECT_EQ(r.direction, platform::kFwDirectionIn);
      // All three low profile bits must be set.
      EXPECT_EQ(r.profiles & 7u, 7u);
    }
  // At least one rule for MiniThunderPlatform.exe in that folder must exist.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vlm::test
