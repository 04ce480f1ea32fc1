// The update manifest check inside a throw-away machine: the endpoint order
// against the services stand-in, the component rules on small manifests,
// the version and address rules, and what an installation may take.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "online/update_class.h"
#include "online/xunlei_class.h"
#include "platform/platform.h"
#include "support/services_fixture.h"
#include "support/test_machine.h"

namespace vlm::online {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The program path set into VELMORIN_CMDLINE; its folder holds the settings and Data\Config.
constexpr const char* kProgram = "C:\\Velmorin\\Velmorin.exe";
constexpr const char* kFolder = "C:\\Velmorin\\";

// Creates the parent folders first and truncates any earlier content, so tests can rewrite the
// same file.
void WriteHost(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// Each test gets a fresh machine. Start can be called several times in one test, each time
// building new config, engine and updater objects.
class UpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The explicit length of 33 keeps the embedded NUL bytes. A plain C-string would stop at the
    // first one, after "program". The marker carries the program version 1.0.0.0.
    WriteHost(Host(kProgram), std::string("program\0VLM-FILE-VERSION:1.0.0.0\0", 33));
    // The process acts as the program: its build settings are read beside it.
    setenv("VELMORIN_CMDLINE", kProgram, 1);
  }
  void TearDown() override {
    // The updater is destroyed first, then the engine, then the config. This reverses their
    // construction, since the updater refers to the engine and config, and the engine refers to
    // the config.
    update_.reset();
    engine_.reset();
    config_.reset();
    services_.reset();
    unsetenv("VELMORIN_CMDLINE");
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing during teardown.
    if (!kit_.empty()) fs::remove_all(kit_, ec);
  }

  // Maps a Windows path onto the host folder of the test machine.
  fs::path Host(const std::string& windowsPath) { return *machine_.Get().MapPath(windowsPath); }

  // The services stand-in serving `manifests` (file name -> text), with the
  // program's settings pointing at it.
  void StartServices(const std::vector<std::pair<std::string, std::string>>& manifests) {
    kit_ = test::MakeTempDir("vlm-update-kit");
    for (const auto& [name, text] : manifests) WriteHost(kit_ / name, text);
    services_ = std::make_unique<test::ServicesFixture>(kit_);
    services_->WriteSettings(Host(kFolder));
  }

  // Data\Config always sets General=1, and adds Channel only when a channel is given, so "" means
  // no channel line at all.
  void Start(const std::string& channel = "") {
    std::string config = "[Config]\r\nGeneral=1\r\n";
    if (!channel.empty()) config += "Channel=" + channel + "\r\n";
    WriteHost(Host(std::string(kFolder) + "Data\\Config"), config);
    config_ = std::make_unique<core::TAppConfig>(kProgram, std::vector<std::string>{});
    engine_ = std::make_unique<TXunleiClass>(*config_);
    update_ = std::make_unique<TUpdateClass>(*config_, *engine_);
    // Connectivity is whatever online_ holds. Tests that give the manifest directly set it to
    // true.
    update_->OnlineTest = [this] { return online_; };
    // No relaunch hook is set, so no test can start the program again.
    update_->RelaunchProgram = nullptr;
  }

  // The requests the stand-in saw, as "server path".
  std::vector<std::string> Requests() {
    std::vector<std::string> seen;
    for (const auto& r : services_->Requests()) seen.push_back(r["server"].get<std::string>() + " " + r["path"].get<std::string>());
    return seen;
  }

  std::vector<std::string> QueuedNames() {
    std::vector<std::string> names;
    for (auto* item : update_->QueuedItems()) names.push_back(item->Name);
    return names;
  }

  void WriteFile(const std::string& relative, const std::string& content) {
    WriteHost(Host(kFolder + relative), content);
  }

  test::TestMachine machine_;
  fs::path kit_;
  std::unique_ptr<test::ServicesFixture> services_;
  std::unique_ptr<core::TAppConfig> config_;
  std::unique_ptr<TXunleiClass> engine_;
  std::unique_ptr<TUpdateClass> update_;
  bool online_ = false;
};

// The manifest has an empty "basic" list, so a check against it finds nothing to fetch and returns
// false. It refers to "os.json", which is resolved next to the manifest.
const std::string kSmallManifest = R"({"enable": true, "DefaultMode": 2, "os": "os.json", "basic": []})";

// --- endpoints ---------------------------------------------------------------

TEST_F(UpdateTest, EndpointOrderWithAndWithoutChannel) {
  // With the primary down, a channel tries its own manifest, then the plain one, and then the
  // fallback. Without a channel the plain one is tried twice on the primary.
  struct Case {
    std::string channel;
    std::vector<std::string> expected;
  } cases[] = {
      {"9", {"primary /v1_9/update.json", "primary /v1/update.json", "fallback /v1/update.json"}},
      {"", {"primary /v1/update.json", "primary /v1/update.json", "fallback /v1/update.json"}},
  };
  StartServices({{"update.json", kSmallManifest}, {"update_9.json", kSmallManifest}});
  for (const auto& c : cases) {
    SCOPED_TRACE("channel '" + c.channel + "'");
    services_->Control({{"reset", "1"}, {"down", "primary"}});
    services_->ClearRequests();
    Start(c.channel);
    // The call returns false because the manifest it got lists no components.
    EXPECT_FALSE(update_->CheckUpdates(1, true, 0, kOwnerUpdateForm));
    EXPECT_EQ(Requests(), c.expected);
    EXPECT_TRUE(update_->Evaluated);
    // After the fallback answers, both the manifest address and the OS catalogue address are built
    // on the fallback, and UsePrimary is cleared.
    EXPECT_EQ(update_->ManifestUrl, services_->Fallback() + "v1/update.json");
    EXPECT_FALSE(update_->UsePrimary);
    EXPECT_EQ(update_->OsCatalogueUrl, services_->Fallback() + "v1/os.json");
    // DefaultMode is copied from the manifest into the config.
    EXPECT_EQ(config_->DefaultMode, 2);
  }
}

TEST_F(UpdateTest, ChannelManifestComesFromThePrimaryWhenItAnswers) {
  StartServices({{"update_9.json", kSmallManifest}});
  Start("9");
  update_->CheckUpdates(1, true, 0, kOwnerUpdateForm);
  // A channel manifest from a live primary needs a single request, with no plain or fallback try.
  EXPECT_EQ(Requests(), std::vector<std::string>{"primary /v1_9/update.json"});
  EXPECT_EQ(update_->ManifestUrl, services_->Primary() + "v1_9/update.json");
}

TEST_F(UpdateTest, NoEndpointAndNoCacheGivesNoManifest) {
  StartServices({{"update.json", kSmallManifest}});
  services_->Control({{"down", "both"}});
  Start();
  EXPECT_FALSE(update_->CheckUpdates(1, false, 0, kOwnerUpdateForm));
  EXPECT_FALSE(update_->Evaluated);
  EXPECT_FALSE(update_->BasicComplete);
  EXPECT_FALSE(update_->BranchComplete);
  // With both servers down, each address in the order is tried once, with no retry round.
  EXPECT_EQ(Requests().size(), 3u) << "offline: one round, no retries";
}

TEST_F(UpdateTest, EndpointsDownButCachedManifestIsUsed) {
  StartServices({});
  services_->Control({{"down", "both"}});
  Start();
  // The stored branch text acts as the cached manifest when no endpoint answers.
  config_->SetBranch(kSmallManifest);
  update_->CheckUpdates(1, true, 0, kOwnerUpdateForm);
  EXPECT_TRUE(update_->Evaluated);
  EXPECT_EQ(update_->Manifest, kSmallManifest);
}

TEST_F(UpdateTest, GarbageAfterStatus200FallsBackToTheCacheOnce) {
  StartServices({{"update.json", kSmallManifest}});
  services_->Control({{"garbage", "update.json"}});
  Start();
  const std::string cached = R"({"DefaultMode": 1, "basic": []})";
  config_->SetBranch(cached);
  update_->CheckUpdates(1, true, 0, kOwnerUpdateForm);
  EXPECT_TRUE(update_->Evaluated);
  EXPECT_EQ(update_->Manifest, cached);
  EXPECT_EQ(config_->DefaultMode, 1);
  // A non-JSON answer ends the endpoint order. The check falls back to the cache without asking
  // the other addresses.
  EXPECT_EQ(Requests(), std::vector<std::string>{"primary /v1/update.json"});

  // A damaged cache is not taken twice: the check ends without a manifest.
  update_->Manifest.clear();
  // The cache is now unparseable as well, so the check has no manifest to use.
  config_->SetBranch("{damaged");
  services_->ClearRequests();
  EXPECT_FALSE(update_->CheckUpdates(1, true, 0, kOwnerUpdateForm));
  EXPECT_FALSE(update_->Evaluated);
  EXPECT_TRUE(update_->Manifest.empty());
  // Still only one request, so the damaged cache does not trigger another round of endpoints.
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(UpdateTest, EnableFalseStopsTheCheck) {
  // Boolean false, the string "0" and the string "False" all disable the check.
  for (const char* enable : {"false", "\"0\"", "\"False\""}) {
    SCOPED_TRACE(enable);
    Start();
    online_ = true;
    update_->Manifest = std::string(R"({"enable": )") + enable +
                        R"(, "basic": [{"type": 1, "tags": "1", "name": "a.bin", "hash": "AB", "url": "a.bin"}]})";
    update_->ManifestUrl = "https://updates.example/v1/update.json";
    // Disabling clears the manifest and queues nothing. It still sets DoneEvent, so nobody waits
    // for downloads that will not come.
    EXPECT_FALSE(update_->CheckUpdates(3, false, 0, kOwnerUpdateForm));
    EXPECT_FALSE(update_->Enabled);
    EXPECT_TRUE(update_->Manifest.empty());
    EXPECT_EQ(update_->QueueCount(), 0u);
    EXPECT_TRUE(update_->DoneEvent.IsSet());
  }
}

TEST_F(UpdateTest, GeneralOffReportsCompleteWithoutAsking) {
  StartServices({{"update.json", kSmallManifest}});
  Start();
  // With General off the check sends no request and marks both lists complete.
  config_->General = false;
  EXPECT_FALSE(update_->CheckUpdates(3, false, 0, kOwnerUpdateForm));
  EXPECT_TRUE(update_->BasicComplete);
  EXPECT_TRUE(update_->BranchComplete);
  EXPECT_TRUE(Requests().empty());
}

// --- the component lists ---------------------------------------------------------

TEST_F(UpdateTest, CheckListRules) {
  struct Case {
    const char* what;
    std::function<void(UpdateTest&)> prepare;  // files and digests before the check
    std::string entry;                         // JSON of the one "basic" entry
    // A tag number n matches when bit n of the mask is set: tags "1" need 0x02 and tags "2" need
    // 0x04. Tags "37" against 0x06 look at bits 3 and 7, which are clear, and empty tags match
    // nothing even under 0xFE.
    uint8_t mask;
    uint8_t mode;
    bool needed;
    // The names of the queued items in order. The engine must hold one task for each.
    std::vector<std::string> queued;
    std::vector<std::string> members;  // Files of the queued archive
  };
  // These prepare steps write files and record their digests in the config, so the check can tell
  // a listed file from a changed one.
  auto none = [](UpdateTest&) {};
  // "keep.bin" with content "1234", listed, with the right digest.
  auto intact = [](UpdateTest& t) {
    t.WriteFile("keep.bin", "1234");
    t.config_->RecordFileDigest(std::string(kFolder) + "keep.bin");
  };
  auto intactMembers = [](UpdateTest& t) {
    t.WriteFile("Tools\\a.dat", "1234");
    t.config_->RecordFileDigest(std::string(kFolder) + "Tools\\a.dat");
  };
  // The digest of the content "1234" is taken from a separate probe file. Manifest entries can
  // then match keep.bin and a.dat without hard-coding a digest.
  const std::string keepDigest = [&] {
    Start();
    WriteFile("probe.bin", "1234");
    return core::FileDigest(std::string(kFolder) + "probe.bin");
  }();
  const std::string keepWithHash = R"("name": "keep.bin", "hash": ")" + keepDigest + R"(", "ver": "1.0")";
  const std::string same = R"({"type": 1, "tags": "1", )" + keepWithHash + R"(, "size": 4, "url": "keep.bin"})";
  // Without "size" the entry reads a size of 0, which differs from the 4 bytes on disk. So even an
  // intact file with the right digest is fetched again.
  const std::string noSize = R"({"type": 1, "tags": "1", )" + keepWithHash + R"(, "url": "keep.bin"})";
  // The archive has two members and a blank entry. a.dat matches the recorded digest and size,
  // b.dat is absent, and the blank name is ignored, so only b.dat should be listed.
  const std::string archive = R"({"type": 2, "tags": "2", "name": "Tools", "dir": "Tools", "hash": "AA", "url": "t.7z",
      "file": [{"name": "a.dat", "hash": ")" + keepDigest + R"(", "size": 4},
               {"name": "b.dat", "hash": "BB", "size": 9}, {"name": " "}]})";

  const std::vector<Case> cases = {
      {"empty tags never match", none, R"({"type": 1, "tags": "", "name": "x.bin", "hash": "AA", "url": "x"})", 0xFE,
       kCheckVerified, false, {}, {}},
      {"tags outside the mask", none, R"({"type": 1, "tags": "37", "name": "x.bin", "hash": "AA", "url": "x"})", 0x06,
       kCheckVerified, false, {}, {}},
      {"mode 0 queues a missing file", none, R"({"type": 1, "tags": "1", "name": "x.bin", "hash": "AA", "url": "x"})",
       0x02, kCheckVerified, true, {"x.bin"}, {}},
      {"mode 1 leaves a missing file missing", none,
       R"({"type": 1, "tags": "1", "name": "x.bin", "hash": "AA", "url": "x"})", 0x02, kCheckKeepMissing, false, {}, {}},
      {"mode 2 queues a missing file", none, R"({"type": 1, "tags": "1", "name": "x.bin", "hash": "AA", "url": "x"})",
       0x02, kCheckAll, true, {"x.bin"}, {}},
      {"an intact, matching file is kept", intact, same, 0x02, kCheckKeepMissing, false, {}, {}},
      {"no size reads 0 and differs", intact, noSize, 0x02, kCheckKeepMissing, true, {"keep.bin"}, {}},
      {"a different digest is fetched", intact,
       R"({"type": 1, "tags": "1", "name": "keep.bin", "hash": "00", "size": 4, "url": "keep.bin"})", 0x02, kCheckAll,
       true, {"keep.bin"}, {}},
      {"a listed changed file fails mode 0",
       [](UpdateTest& t) {
         t.WriteFile("keep.bin", "1234");
         t.config_->RecordFileDigest(std::string(kFolder) + "keep.bin");
         t.WriteFile("keep.bin", "4321");
       },
       same, 0x02, kCheckVerified, true, {"keep.bin"}, {}},
      {"an entry without hash is needed but not queued", none,
       R"({"type": 1, "tags": "1", "name": "x.bin", "url": "x"})", 0x02, kCheckVerified, true, {}, {}},
      {"archive members that need updating", intactMembers, archive, 0x04, kCheckAll, true, {"Tools"},
       {"b.dat"}},
      {"an archive with every member intact", intactMembers,
       R"({"type": 2, "tags": "2", "name": "Tools", "dir": "Tools", "hash": "AA", "url": "t.7z",
           "file": [{"name": "a.dat", "hash": ")" + keepDigest + R"(", "size": 4}]})",
       0x04, kCheckKeepMissing, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    online_ = true;
    c.prepare(*this);
    update_->ManifestUrl = "https://updates.example/v1/update.json";
    // Each case checks a manifest with exactly one "basic" entry, against the manifest address set
    // just above.
    update_->Manifest = R"({"basic": [)" + c.entry + "]}";
    // The second argument is false, so components that are needed are queued for download and not
    // only reported.
    EXPECT_EQ(update_->CheckUpdates(c.mask, false, c.mode, kOwnerUpdateForm), c.needed);
    EXPECT_EQ(update_->BasicComplete, !c.needed);
    EXPECT_EQ(QueuedNames(), c.queued);
    // For an archive the queue holds one item. It lists only the members that need updating,
    // unpacks into the program folder plus "dir", and resolves its URL against the manifest
    // address.
    if (!c.members.empty()) {
      ASSERT_EQ(update_->QueuedItems().size(), 1u);
      const TModuleItem& item = *update_->QueuedItems()[0];
      EXPECT_EQ(item.Files, c.members);
      EXPECT_EQ(item.Dir, std::string(kFolder) + "Tools");
      EXPECT_EQ(item.Url, "https://updates.example/v1/t.7z");
    }
    // Queuing anything clears DoneEvent. With nothing queued it stays set.
    EXPECT_EQ(update_->DoneEvent.IsSet(), c.queued.empty()) << "queued downloads reset the event";
    EXPECT_EQ(engine_->Tasks.size(), c.queued.size());
  }
}

TEST_F(UpdateTest, DeleteRemovesTheFileAndQueuesNothing) {
  Start();
  online_ = true;
  WriteFile("old.bin", "x");
  WriteFile("Tools\\old.dat", "y");
  update_->ManifestUrl = "https://updates.example/v1/update.json";
  // "delete" is honoured both as the boolean true and as the string "true". It works for a plain
  // file and for an archive member.
  update_->Manifest = R"({"basic": [
      {"type": 1, "tags": "1", "name": "old.bin", "delete": true, "hash": "AA", "url": "old.bin"},
      {"type": 2, "tags": "1", "name": "T", "dir": "Tools", "hash": "AA", "url": "t.7z",
       "file": [{"name": "old.dat", "delete": "true"}]}]})";
  // Deleted entries count as nothing needed, so the result is false and the queue stays empty.
  EXPECT_FALSE(update_->CheckUpdates(0x02, false, kCheckAll, kOwnerUpdateForm));
  EXPECT_FALSE(fs::exists(Host(std::string(kFolder) + "old.bin")));
  EXPECT_FALSE(fs::exists(Host(std::string(kFolder) + "Tools\\old.dat")));
  EXPECT_EQ(update_->QueueCount(), 0u);
}

TEST_F(UpdateTest, CheckOnlyCollectsHistoryAndFiresWithoutQueuing) {
  Start();
  online_ = true;
  int fired = 0;
  update_->OnUpdateAvailable = [&](TUpdateClass&) { ++fired; };
  update_->ManifestUrl = "https://updates.example/v1/update.json";
  update_->Manifest = R"({"basic": [{"type": 1, "tags": "1", "name": "x.bin", "hash": "AA", "url": "x",
      "history": " fixed a\r\nadded b "}],
      "branch": [{"name": "Basic", "Info": "i", "UDSize": 128, "EFISize": 64, "type": "basic",
                  "history": "branch note",
                  "file": [{"type": 1, "tags": "1", "name": "y.bin", "hash": "AA", "url": "y"}]}]})";
  // The second argument is true, so the check only reports. It returns true, queues nothing and
  // fires OnUpdateAvailable once.
  EXPECT_TRUE(update_->CheckUpdates(0x03, true, kCheckVerified, kOwnerUpdateForm));
  // For each needed entry there is its name, then its history trimmed and split at CRLF, then a
  // blank line. A branch adds its name, its history and a blank line.
  EXPECT_EQ(update_->HistoryLines,
            (std::vector<std::string>{"x.bin", "fixed a", "added b", "", "Basic", "branch note", ""}));
  EXPECT_EQ(update_->QueueCount(), 0u);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(update_->BranchComplete);
  EXPECT_EQ(update_->SelectedBranch.UDSize, 128);
  EXPECT_EQ(update_->SelectedBranch.EFISize, 64);
  ASSERT_EQ(update_->Branches.size(), 1u);
  // The branch list is keyed by position, so the first branch is "0".
  EXPECT_EQ(update_->Branches[0].first, "0");
}

TEST_F(UpdateTest, QueueIsForgottenAndEmptiedByTheEngineEvents) {
  Start();
  online_ = true;
  update_->ManifestUrl = "https://updates.example/v1/update.json";
  update_->Manifest = R"({"basic": [{"type": 1, "tags": "1", "name": "a.bin", "hash": "AA", "url": "a"},
                                    {"type": 1, "tags": "1", "name": "b.bin", "hash": "BB", "url": "b"}]})";
  ASSERT_TRUE(update_->CheckUpdates(0x02, false, kCheckVerified, kOwnerUpdateForm));
  ASSERT_EQ(update_->QueueCount(), 2u);
  EXPECT_FALSE(update_->DoneEvent.IsSet());
  // ForgetModule takes a queued item pointer out of the queue and leaves the rest in order.
  update_->ForgetModule(update_->QueuedItems()[0]);
  EXPECT_EQ(QueuedNames(), std::vector<std::string>{"b.bin"});
  // DownloadsDone empties whatever is left and sets DoneEvent again.
  update_->DownloadsDone();
  EXPECT_EQ(update_->QueueCount(), 0u);
  EXPECT_TRUE(update_->DoneEvent.IsSet());
}

// --- rules -----------------------------------------------------------------------

TEST(UpdateRules, VersionComparison) {
  // Parts are compared as numbers, so 10 beats 9, and only as many parts as the shorter text has.
  // "2.0" equals "2.0.1" and "3" equals "3.9". A blank separates parts like a dot, a part that is
  // not a number reads 0, and "" is less than "1".
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"10.1", "9.9.9", 1}, {"2.0", "2.0.1", 0}, {"1.2.3", "1.2.4", -1}, {"1 5", "1.4", 1},
      {"x.7", "0.7", 0},    {"3", "3.9", 0},     {"", "1", -1},
  };
  // Each case is also checked with its arguments swapped, which must flip the sign.
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersionText(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersionText(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

// A relative path is resolved against the folder of the base, and the folder of the base is kept
// as the result's folder. ".." stops at the host root, and "/" starts from the root. A full URL is
// taken as given, "//" takes the base's scheme, and a bare query replaces the base file's query.
TEST(UpdateRules, CombineUrl) {
  const std::string base = "https://updates.example:99/v1/update.json";
  struct Case {
    std::string base, relative, expected;
  } cases[] = {
      {base, "Data/UD.7z", "https://updates.example:99/v1/Data/UD.7z"},
      {base, " UD.7z ", "https://updates.example:99/v1/UD.7z"},
      {base, "../x.7z", "https://updates.example:99/x.7z"},
      {base, "../../../x.7z", "https://updates.example:99/x.7z"},
      {base, "/root/y", "https://updates.example:99/root/y"},
      {base, "http://mirror.example/z.7z", "http://mirror.example/z.7z"},
      {base, "//cdn.example/a", "https://cdn.example/a"},
      {base, "a.7z?v=2&k=1", "https://updates.example:99/v1/a.7z?v=2&k=1"},
      {base, "?v=3", "https://updates.example:99/v1/update.json?v=3"},
      {"http://h.example", "a", "http://h.example/a"},
      // No absolute base: the folder of the base and the relative name.
      {"cache/v1/update.json", "sub/UD.7z", "cache/v1/UD.7z"},
      {base, "x/" + std::string(2100, 'a'), "https://updates.example:99/v1/" + std::string(2100, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(CombineUrl(c.base, c.relative), c.expected) << c.relative;
}

// The item's URL and the manifest's transport decide together. A program or executable file needs
// an HTTPS URL or a manifest fetched securely.
TEST(UpdateRules, PlainHttpManifestInstallsNoExecutables) {
  auto item = [](uint8_t type, std::string path, std::string url, std::vector<std::string> files = {}) {
    TModuleItem m;
    m.ItemType = type;
    m.FilePath = std::move(path);
    m.Url = std::move(url);
    m.Files = std::move(files);
    return m;
  };
  struct Case {
    TModuleItem item;
    bool secureManifest;
    bool allowed;
  } cases[] = {
      {item(kItemProgram, "", "http://h/Velmorin.exe"), false, false},
      {item(kItemProgram, "", "https://h/Velmorin.exe"), false, true},
      {item(kItemProgram, "", "http://h/Velmorin.exe"), true, true},
      {item(kItemFile, "C:\\V\\Data\\Bin\\tool.EXE", "http://h/tool.exe"), false, false},
      {item(kItemFile, "C:\\V\\Data\\Bin\\x.dll", "http://h/x"), false, false},
      {item(kItemFile, "C:\\V\\Data\\Bin\\d.sys", "http://h/x"), false, false},
      {item(kItemFile, "C:\\V\\Data\\Bin\\c.com", "HTTPS://h/x"), false, true},
      {item(kItemFile, "C:\\V\\Data\\File\\UD.7z", "http://h/UD.7z"), false, false},
      {item(kItemFile, "C:\\V\\Data\\File\\10PE64.wim", "http://h/x.wim"), false, false},
      {item(kItemFile, "C:\\V\\Data\\File\\UD.7z", "https://h/UD.7z"), false, true},
      {item(kItemFile, "C:\\V\\Data\\Bin\\grldr", "http://h/grldr"), false, false},
      {item(kItemFile, "C:\\V\\Data\\File\\Desk.jpg", "http://h/Desk.jpg"), false, true},
      {item(kItemArchive, "", "http://h/t.7z", {"a.txt", "b.exe"}), false, false},
      {item(kItemArchive, "", "http://h/t.7z", {"a.txt", "read.me"}), false, true},
      {item(kItemArchive, "", "http://h/t.7z", {"a.txt", "b.exe"}), true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InstallAllowed(c.item, c.secureManifest), c.allowed) << c.item.FilePath << " " << c.item.Url;
  // An archive unpacked into the tools folder is a tool, whatever its members are called.
  TModuleItem tools = item(kItemArchive, "", "http://h/Oscdimg.7z", {"etfs.txt"});
  // Only the target folder is what sets this case apart from the accepted "read.me" archive.
  tools.Dir = "C:\\V\\Data\\Bin\\Oscdimg";
  EXPECT_FALSE(InstallAllowed(tools, false));
  EXPECT_TRUE(InstallAllowed(tools, true));
}

// --- installing ----------------------------------------------------------------------

// The same tool named by the fallback's plain-HTTP manifest is refused, by
// the primary's HTTPS manifest installed; a download that differs from the
// manifest's digest is refused either way.
TEST_F(UpdateTest, InstallModuleFollowsTheManifestsTransport) {
  // The first Start gives Host and the config their program folder, so the download can be written
  // and its digest taken before the manifest exists.
  Start();
  WriteFile("Down\\tool.exe", "tool bytes");
  const std::string download = std::string(kFolder) + "Down\\tool.exe";
  const std::string digest = core::FileDigest(download);
  // "time" is a day count with a fraction; after the install it becomes the file's write time,
  // checked at the end.
  const std::string manifest = R"({"basic": [{"type": 1, "tags": "1", "name": "Data\\Bin\\tool.exe", "hash": ")" +
                               digest + R"(", "size": 10, "url": "tool.exe", "time": 45000.5}]})";
  StartServices({{"update.json", manifest}});
  const std::string target = std::string(kFolder) + "Data\\Bin\\tool.exe";

  // The refusing pass runs first. The accepting pass moves the download into place, so that file
  // would be gone for a later pass.
  for (bool primaryUp : {false, true}) {
    SCOPED_TRACE(primaryUp ? "HTTPS manifest" : "plain-HTTP manifest");
    // With the primary down the manifest comes from the fallback over plain HTTP. With it up, the
    // manifest comes over HTTPS.
    services_->Control({{"down", primaryUp ? "none" : "primary"}});
    Start();
    online_ = true;
    ASSERT_TRUE(update_->CheckUpdates(0x02, false, kCheckVerified, kOwnerUpdateForm));
    ASSERT_EQ(update_->QueueCount(), 1u);
    TModuleItem& item = *update_->QueuedItems()[0];
    EXPECT_EQ(item.Url, (primaryUp ? services_->Primary() : services_->Fallback()) + "v1/tool.exe");
    // The queue remembers for each item whether its manifest came securely.
    EXPECT_EQ(update_->QueuedFromSecureManifest(&item), primaryUp);

    // A download with other content is refused whatever its origin.
    WriteFile("Down\\other.exe", "other bytes");
    // keep starts true so that a refusal is seen to clear it.
    bool keep = true;
    EXPECT_FALSE(update_->InstallModule(item, std::string(kFolder) + "Down\\other.exe", keep));
    EXPECT_FALSE(keep);

    keep = false;
    // The same digest-matching file is installed only from the secure manifest. keep follows the
    // result each time.
    EXPECT_EQ(update_->InstallModule(item, download, keep), primaryUp);
    EXPECT_EQ(keep, primaryUp);
    EXPECT_EQ(fs::exists(Host(target)), primaryUp);
  }
  // Installing recorded the new file's digest in the config, so VerifyFile accepts it.
  EXPECT_TRUE(config_->VerifyFile(target)) << "the digest was recorded";
  EXPECT_FALSE(fs::exists(Host(download))) << "the download was moved into place";
  // 45000.5 = 2023-03-15 12:00 local time.
  platform::FileTime creation = 0, lastWrite = 0;
  ASSERT_TRUE(platform::Current().files.GetFileTime(target, creation, lastWrite));
  platform::FileTime local = 0;
  ASSERT_TRUE(platform::Current().files.FileTimeToLocalFileTime(lastWrite, local));
  platform::SystemTime st;
  ASSERT_TRUE(platform::FileTimeToSystemTime(local, st));
  EXPECT_EQ(st.year, 2023);
  EXPECT_EQ(st.month, 3);
  EXPECT_EQ(st.day, 15);
  EXPECT_EQ(st.hour, 12);
}

TEST_F(UpdateTest, CachedManifestIsStoredOnOneLine) {
  Start();
  // The manifest text has line breaks and indentation. The cached copy is compact JSON on one
  // line.
  update_->Manifest = "{\n  \"basic\": [],\n  \"enable\": true\n}";
  update_->CacheManifest();
  EXPECT_EQ(config_->Branch, R"({"basic":[],"enable":true})");
}

}  // namespace
}  // namespace vlm::online
