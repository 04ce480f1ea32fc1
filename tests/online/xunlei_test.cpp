// The download engine adapter against the built engine (and, for stops the
// engine always honours at once, an engine whose tasks ignore plain stops),
// fetching from a local HTTP server inside a throw-away machine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app_config.h"
#include "online/module_item.h"
#include "online/xunlei_class.h"
#include "platform/platform.h"
#include "support/test_machine.h"
#include "online/xunlei_test_server.h"

namespace vlm::online {
namespace {

namespace fs = std::filesystem;
using test::XunleiTestServer;

// Builds repeatable pseudo-random content. The seed is mixed into a 32-bit state, and each byte is
// the top 8 bits of that state after a multiply-add step that wraps in unsigned arithmetic. The
// same size and seed therefore always give the same string, so a test can compare a downloaded
// file with a fresh call such as Bytes(20000, 12).
std::string Bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

void WriteHost(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  // The parent folders are made first because an ofstream on a missing folder fails without
  // throwing. Truncating means a shorter new content leaves no tail of an earlier write.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadHost(const fs::path& file) {
  // A missing file gives a failed stream, so this returns an empty string and a comparison with a
  // body fails instead of throwing.
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A digest for OnGetFileDigest: any function of the content does.
std::string TestDigest(const std::string& content) {
  char text[17];
  // The hash is printed as lowercase hex, up to 16 digits for a 64-bit size_t, which fits text[17]
  // with its terminator. The update test upper-cases it to check that digests are compared without
  // regard to case.
  std::snprintf(text, sizeof text, "%016zx", std::hash<std::string>{}(content));
  return text;
}

// Each test gets a fresh throw-away machine, config and server. Members are destroyed in reverse
// order, so the server stops before the config and the machine go.
class XunleiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program file is written before the config is built from its path. C:\Down is the folder
    // every download item in these tests targets.
    WriteHost(Host("C:\\Prog\\Velmorin.exe"), "program bytes");
    fs::create_directories(Host("C:\\Down"));
    config_ = std::make_unique<core::TAppConfig>("C:\\Prog\\Velmorin.exe", std::vector<std::string>{});
  }

  fs::path Host(const std::string& windowsPath) {
    // A path the machine cannot map records a non-fatal failure and yields an empty path, so the
    // checks that follow fail rather than crash.
    auto p = machine_.Get().MapPath(windowsPath);
    EXPECT_TRUE(p) << windowsPath;
    return p ? *p : fs::path();
  }

  // The built engine in the program's Data\Bin.
  void InstallEngine() {
    fs::path built = fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / "xldl.dll";
    // ASSERT only leaves this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test itself.
    ASSERT_TRUE(fs::exists(built)) << built;
    fs::create_directories(Host(config_->BinDir));
    // BinDir is joined without a separator, so it ends in a backslash.
    fs::copy_file(built, Host(config_->BinDir + "xldl.dll"), fs::copy_options::overwrite_existing);
  }

  // The engine whose tasks ignore plain stops, under its own name so that it
  // is loaded apart from the real one.
  void UseStubbornEngine(TXunleiClass& x) {
    const std::string file = "C:\\Stubborn\\xldl.dll";
    fs::create_directories(Host("C:\\Stubborn"));
    fs::copy_file(VLM_TEST_STUBBORN_XLDL_PATH, Host(file), fs::copy_options::overwrite_existing);
    // With EngineFile set to the copy, the adapter loads the stub instead of the engine in BinDir.
    x.EngineFile = file;
  }
  int32_t StubbornCalls(const char* name) {
    auto library = platform::Current().system.LoadLibrary("C:\\Stubborn\\xldl.dll");
    if (!library) return -1;
    // This asks the stub's VlmTest_Calls export for the count under `name`. A result of -1 means
    // the library or export is missing, and no expected count matches it.
    auto calls = reinterpret_cast<int32_t (*)(const char*)>(library->GetProcAddress("VlmTest_Calls"));
    return calls ? calls(name) : -1;
  }

  std::unique_ptr<TXunleiClass> Make() {
    auto x = std::make_unique<TXunleiClass>(*config_);
    // The digest handler reads the target through the host mapping, so the adapter gets TestDigest
    // of the file actually on disk.
    x->OnGetFileDigest = [this](std::string_view file) { return TestDigest(ReadHost(Host(std::string(file)))); };
    return x;
  }

  // Pumps (without the one-second pause between polls) until `done`.
  static bool PumpUntil(TXunleiClass& x, const std::function<bool()>& done, int timeoutMs = 60000) {
    // On timeout this returns false, so callers' ASSERT_TRUE ends the test instead of hanging.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
      // LastPump is cleared before every call, and `done` is checked after every pump, so a
      // condition met by the first pump returns at once.
      x.LastPump = 0;
      x.Pump();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  test::TestMachine machine_;
  std::unique_ptr<core::TAppConfig> config_;
  XunleiTestServer server_;
};

TEST_F(XunleiTest, TasksAddedTogetherRunOneAfterAnotherNumberedInOrder) {
  ASSERT_NO_FATAL_FAILURE(InstallEngine());
  auto x = Make();
  // Distinct sizes and seeds mean a body saved under the wrong file name would not match.
  std::vector<std::string> bodies = {Bytes(300000, 1), Bytes(200000, 2), Bytes(100000, 3)};
  std::vector<TFileDownloadItem> items(3);
  // Only the third item is a driver, and only its Completed flag is expected to be set below.
  const uint8_t kinds[3] = {kTaskSoftware, kTaskSoftware, kTaskDriver};
  for (size_t i = 0; i < 3; ++i) {
    std::string path = "/f" + std::to_string(i) + ".bin";
    server_.Serve(path, bodies[i]);
    items[i].Url = server_.Url(path);
    items[i].LocalPath = "C:\\Down\\f" + std::to_string(i) + ".bin";
  }

  struct Seen {
    size_t item;
    uint32_t number;
    uint16_t batch;
    bool earlierDone;
  };
  std::vector<Seen> progress;
  std::vector<size_t> completed;
  int batches = 0;
  // This turns an item pointer back into its index. It works because `items` is never resized
  // after its addresses are given to AddTask.
  auto indexOf = [&](void* item) { return static_cast<size_t>(static_cast<TFileDownloadItem*>(item) - &items[0]); };
  x->OnProgress = [&](TXunleiClass& a) {
    size_t i = indexOf(a.Current->Item);
    // earlierDone stays true only if every task with a lower index is already Done when this one
    // reports. A later task running beside an earlier one would clear it.
    bool earlierDone = true;
    for (auto& entry : a.Tasks) {
      size_t j = indexOf(entry.Task->Item);
      if (j < i && !entry.Task->Done) earlierDone = false;
    }
    progress.push_back({i, a.Current->Number, a.BatchCount, earlierDone});
  };
  x->OnTaskComplete = [&](TXunleiClass& a) { completed.push_back(indexOf(a.Current->Item)); };
  x->OnBatchComplete = [&](TXunleiClass&) { ++batches; };

  // The third AddTask argument is what CurrentOwner reports.
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(x->AddTask(&items[i], kinds[i], 1, 0));
  EXPECT_EQ(x->CurrentOwner, 1);
  ASSERT_TRUE(PumpUntil(*x, [&] { return batches > 0; }));

  EXPECT_EQ(completed, (std::vector<size_t>{0, 1, 2}));
  ASSERT_FALSE(progress.empty());
  size_t last = 0;
  for (const auto& s : progress) {
    EXPECT_GE(s.item, last) << "a later task reported before an earlier one";
    last = s.item;
    // Number is the 1-based position in the batch: item 0 reports 1 and item 2 reports 3.
    // BatchCount stays 3 for the whole batch.
    EXPECT_EQ(s.number, s.item + 1);
    EXPECT_EQ(s.batch, 3);
    EXPECT_TRUE(s.earlierDone) << "task " << s.item << " ran beside an earlier one";
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ReadHost(Host(items[i].LocalPath)), bodies[i]) << i;
  EXPECT_FALSE(items[1].Completed);
  EXPECT_TRUE(items[2].Completed);  // drivers learn of their completion
  EXPECT_FALSE(x->IsBusy());
  // Three finished tasks leave DoneOffset at 3.
  EXPECT_EQ(x->DoneOffset, 3);

  // The next batch starts its numbers again at 1.
  TFileDownloadItem more{server_.Url("/f2.bin"), "C:\\Down\\more.bin"};
  progress.clear();
  x->AddTask(&more, kTaskSoftware, 1, 0);
  ASSERT_TRUE(PumpUntil(*x, [&] { return batches > 1; }));
  ASSERT_FALSE(progress.empty());
  // A number and a batch count of 1 show that both counters restart with the new batch.
  EXPECT_EQ(progress.back().number, 1u);
  EXPECT_EQ(progress.back().batch, 1);
  EXPECT_EQ(ReadHost(Host(more.LocalPath)), bodies[2]);
}

TEST_F(XunleiTest, UpdateItemWhoseTargetHasTheDigestCompletesWithoutDownload) {
  ASSERT_NO_FATAL_FAILURE(InstallEngine());
  // The target holds seed-7 bytes while the server holds seed-8 bytes. The final check that the
  // target still equals `content` therefore shows no case wrote the download over it.
  const std::string content = Bytes(5000, 7);
  WriteHost(Host("C:\\Prog\\Data\\tool.dat"), content);
  server_.Serve("/tool.dat", Bytes(5000, 8));

  struct Case {
    const char* name;
    std::string hash;
    bool digestHandler;
    bool present;
  };
  std::string digest = TestDigest(content);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each case gives a name, the item's Hash, whether the digest handler is kept, and whether the
  // file should count as present. An upper-cased matching digest counts as present. Without a
  // handler the test expects presence whatever the hash. A differing digest forces a download.
  const Case cases[] = {
      {"digest matches, other case", upper, true, true},
      {"no digest handler", "00", false, true},
      {"digest differs", "0123", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t requestsBefore = server_.Requests().size();
    auto x = Make();
    if (!c.digestHandler) x->OnGetFileDigest = nullptr;
    TModuleItem item;
    item.Url = server_.Url("/tool.dat");
    item.Hash = c.hash;
    item.FilePath = "C:\\Prog\\Data\\tool.dat";
    int32_t handle = 0;
    std::string local;
    uint32_t number = 0;
    int batches = 0;
    x->OnTaskComplete = [&](TXunleiClass& a) {
      handle = a.Current->Handle;
      local = a.Current->LocalPath;
      number = a.Current->Number;
      a.Current->Installed = true;  // taken over, as the update does
    };
    x->OnBatchComplete = [&](TXunleiClass&) { ++batches; };
    x->AddTask(&item, kTaskUpdate, 0, 0);
    ASSERT_TRUE(PumpUntil(*x, [&] { return batches > 0; }));
    EXPECT_EQ(number, 1u);
    if (c.present) {
      // kPresentHandle marks a task met by the existing file. Its LocalPath is then the target
      // itself, and the server saw no request.
      EXPECT_EQ(handle, kPresentHandle);
      EXPECT_EQ(local, item.FilePath);
      EXPECT_EQ(server_.Requests().size(), requestsBefore);
    } else {
      EXPECT_GT(handle, 0);
      // An rfind at position 0 is a prefix test: the download went into WorkDir, using exactly one
      // request.
      EXPECT_EQ(local.rfind(x->WorkDir, 0), 0u) << local;
      EXPECT_EQ(server_.Requests().size(), requestsBefore + 1);
    }
    // Resetting first makes the final read see the target after the adapter and its work folder
    // are gone.
    x.reset();
    EXPECT_EQ(ReadHost(Host(item.FilePath)), content);
  }
}

TEST_F(XunleiTest, ResumeFlagNeedsBothPartialFiles) {
  ASSERT_NO_FATAL_FAILURE(InstallEngine());
  server_.Serve("/stall.bin", Bytes(10000, 10));
  // Stall keeps every answer without a body, so the task stays in the engine long enough for its
  // Param to be read.
  server_.Stall("/stall.bin");
  struct Case {
    bool td, cfg, resume;
  };
  // These are all four combinations of the two partial files; only the last, with both present,
  // expects the resume flag.
  for (const Case c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, false},
                       Case{true, true, true}}) {
    // The trace label is the two flags as digits, e.g. "10" for only the .td file.
    SCOPED_TRACE(std::to_string(c.td) + std::to_string(c.cfg));
    auto x = Make();
    TFileDownloadItem item{server_.Url("/stall.bin"), "C:\\Down\\part.bin"};
    // Both files are removed first, so nothing from an earlier case carries over.
    fs::remove(Host(item.LocalPath + ".td"));
    fs::remove(Host(item.LocalPath + ".td.cfg"));
    if (c.td) WriteHost(Host(item.LocalPath + ".td"), "");
    if (c.cfg) WriteHost(Host(item.LocalPath + ".td.cfg"), "");
    x->AddTask(&item, kTaskSoftware, 0, 0);
    // A positive handle means the engine accepted the task, and its Param has been built.
    ASSERT_TRUE(PumpUntil(*x, [&] { return x->Tasks.size() == 1 && x->Tasks[0].Task->Handle > 0; }));
    const TMyDownTaskInfo& task = *x->Tasks[0].Task;
    EXPECT_EQ(xl::Resume(task.Param), c.resume);
    EXPECT_EQ(xl::Url(task.Param), item.Url);
    // LocalPath "C:\Down\part.bin" is split into the file name "part.bin" and the folder "C:\Down"
    // without a trailing backslash.
    EXPECT_EQ(xl::FileName(task.Param), "part.bin");
    EXPECT_EQ(xl::SaveFolder(task.Param), "C:\\Down");
  }
}

TEST_F(XunleiTest, CutDownloadFailsAndRetryResumesIt) {
  ASSERT_NO_FATAL_FAILURE(InstallEngine());
  auto x = Make();
  const std::string body = Bytes(400000, 4);
  server_.Serve("/cut.bin", body);
  // The first answer sends 150000 of the 400000 bytes, holds 600 ms and closes. Later answers send
  // the full remainder.
  server_.CutOnce("/cut.bin", 150000);
  TFileDownloadItem item{server_.Url("/cut.bin"), "C:\\Down\\cut.bin"};

  int errors = 0, batchFailed = 0, batches = 0;
  uint8_t errorCode = 0;
  bool resumedAtStart = false;
  x->OnTaskError = [&](TXunleiClass& a) {
    ++errors;
    errorCode = a.Current->ErrorCode;
  };
  x->OnBatchFailed = [&](TXunleiClass&) { ++batchFailed; };
  x->OnBatchComplete = [&](TXunleiClass&) { ++batches; };
  x->OnProgress = [&](TXunleiClass& a) {
    // This is set only after an error, when task number 1 reports progress with the resume flag,
    // i.e. the retried task continues its partial data.
    if (a.Current->Number == 1 && errors > 0) resumedAtStart = resumedAtStart || xl::Resume(a.Current->Param);
  };
  x->AddTask(&item, kTaskSoftware, 0, 0);
  ASSERT_TRUE(PumpUntil(*x, [&] { return batchFailed > 0; }));
  EXPECT_EQ(errors, 1);
  EXPECT_NE(errorCode, 0);
  EXPECT_EQ(errorCode, x->Tasks[0].Task->ErrorCode);
  EXPECT_TRUE(x->Tasks[0].Task->Failed);
  // A failed download leaves nothing at LocalPath. The failed task keeps the adapter busy until it
  // is retried.
  EXPECT_FALSE(fs::exists(Host(item.LocalPath)));
  EXPECT_TRUE(x->IsBusy());
  // Reported once per failure, however often it is polled.
  for (int i = 0; i < 5; ++i) PumpUntil(*x, [] { return true; });
  EXPECT_EQ(batchFailed, 1);

  x->RetryFailed();
  ASSERT_TRUE(PumpUntil(*x, [&] { return batches > 0; }));
  EXPECT_TRUE(resumedAtStart);
  EXPECT_EQ(ReadHost(Host(item.LocalPath)), body);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request had no Range header. The retry asked for a range that does not start at 0,
  // so the bytes already fetched were kept.
  EXPECT_EQ(requests[0].range, "");
  EXPECT_NE(requests[1].range, "");
  EXPECT_NE(requests[1].range, "bytes=0-");
}

TEST_F(XunleiTest, RejectedCompletionDeletesTheFileInTheSameStep) {
  ASSERT_NO_FATAL_FAILURE(InstallEngine());
  const std::string body = Bytes(50000, 5);
  server_.Serve("/img.bin", body);
  struct Case {
    const char* name;
    uint8_t kind;
    bool alreadyThere;  // an image that already has the catalogue size
  };
  // These are two routes to a rejected completion: a normal download, and an image whose file
  // already matches the item's Size, which completes without a request.
  for (const Case c : {Case{"downloaded", kTaskSoftware, false}, Case{"image already there", kTaskImage, true}}) {
    SCOPED_TRACE(c.name);
    size_t requestsBefore = server_.Requests().size();
    auto x = Make();
    TFileDownloadItem item{server_.Url("/img.bin"), "C:\\Down\\img.bin"};
    if (c.alreadyThere) {
      WriteHost(Host(item.LocalPath), body);
      item.Size = static_cast<int64_t>(body.size());
      item.Digest = "expected";
    }
    bool fileAtCompletion = false;
    int completions = 0, batchFailed = 0;
    x->OnTaskComplete = [&](TXunleiClass& a) {
      ++completions;
      // This is sampled inside the handler, before the adapter acts on Failed.
      fileAtCompletion = fs::exists(Host(a.Current->LocalPath));
      a.Current->Failed = true;  // the digest did not match
    };
    x->OnBatchFailed = [&](TXunleiClass&) { ++batchFailed; };
    x->AddTask(&item, c.kind, 0, 0);
    ASSERT_TRUE(PumpUntil(*x, [&] { return completions > 0; }));
    EXPECT_TRUE(fileAtCompletion);
    // The file is already gone after the pump that ran the handler, not on a later poll.
    EXPECT_FALSE(fs::exists(Host(item.LocalPath)));
    const TMyDownTaskInfo& task = *x->Tasks[0].Task;
    // The rejection is recorded as kErrFileCheck, with Done false and the engine task paused.
    // OnBatchFailed comes on a later pump, and completions staying 1 shows the task is not
    // reported complete again.
    EXPECT_EQ(task.ErrorCode, xl::kErrFileCheck);
    EXPECT_FALSE(task.Done);
    EXPECT_EQ(xl::State(task.EngineInfo), xl::kStatePaused);
    ASSERT_TRUE(PumpUntil(*x, [&] { return batchFailed > 0; }));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(server_.Requests().size(), requestsBefore + (c.alreadyThere ? 0 : 1));
  }
}

TEST_F(XunleiTest, ImageOfAnotherSizeIsDownloadedAgain) {
  ASSERT_NO_FATAL_FAILURE(InstallEngine());
  const std::string body = Bytes(60000, 6);
  server_.Serve("/win.bin", body);
  auto x = Make();
  // Size is the body's 60000 bytes while the file on disk holds 5, so the image is fetched again
  // with one request and replaced.
  TFileDownloadItem item{server_.Url("/win.bin"), "C:\\Down\\win.bin", static_cast<int64_t>(body.size()), "d"};
  WriteHost(Host(item.LocalPath), "short");
  int batches = 0;
  x->OnBatchComplete = [&](TXunleiClass&) { ++batches; };
  x->AddTask(&item, kTaskImage, 0, 0);
  ASSERT_TRUE(PumpUntil(*x, [&] { return batches > 0; }));
  EXPECT_EQ(ReadHost(Host(item.LocalPath)), body);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(XunleiTest, StalledStopIsForcedAndLaterTasksMoveUp) {
  uint8_t attempts = 0;
  auto x = Make();
  UseStubbornEngine(*x);
  // No server is used here: the stub engine is handed loopback addresses on port 1.
  TFileDownloadItem first{"http://127.0.0.1:1/a", "C:\\Down\\a.bin"};
  TFileDownloadItem second{"http://127.0.0.1:1/b", "C:\\Down\\b.bin"};
  x->AddTask(&first, kTaskSoftware, 0, 0);
  x->AddTask(&second, kTaskSoftware, 0, 0);
  ASSERT_TRUE(PumpUntil(*x, [&] { return x->Tasks.size() == 2 && xl::State(x->Tasks[1].Task->EngineInfo) == 3; }));
  EXPECT_EQ(x->BatchCount, 2);
  // The engine's partial files of the running task.
  WriteHost(Host(first.LocalPath + ".td"), "part");
  WriteHost(Host(first.LocalPath + ".td.cfg"), "cfg");

  int cancelled = 0;
  x->OnTaskCancelled = [&](TXunleiClass&, TMyDownTaskInfo& task) {
    ++cancelled;
    EXPECT_EQ(task.Item, &first);
  };
  x->OnTaskRemoved = [&](TXunleiClass&, TMyDownTaskInfo& task) { attempts = task.StopAttempts; };
  x->CancelItem(&first);
  // The stub ignores the plain stop. The test expects one XL_StopTask, one XL_ForceStopTask and at
  // least three counted stop attempts before removal, then one XL_DelTempFile with both partial
  // files deleted.
  ASSERT_TRUE(PumpUntil(*x, [&] { return cancelled > 0; }));
  EXPECT_EQ(StubbornCalls("XL_StopTask"), 1);
  EXPECT_EQ(StubbornCalls("XL_ForceStopTask"), 1);
  EXPECT_GE(attempts, 3);
  EXPECT_EQ(StubbornCalls("XL_DelTempFile"), 1);
  EXPECT_FALSE(fs::exists(Host(first.LocalPath + ".td")));
  EXPECT_FALSE(fs::exists(Host(first.LocalPath + ".td.cfg")));
  // The second task moves up to number 1 in a batch of 1, and the idle event is set.
  ASSERT_EQ(x->Tasks.size(), 1u);
  EXPECT_EQ(x->Tasks[0].Task->Item, &second);
  EXPECT_EQ(x->Tasks[0].Task->Number, 1u);
  EXPECT_EQ(x->BatchCount, 1);
  EXPECT_TRUE(x->IdleEvent.IsSet());
}

TEST_F(XunleiTest, StopAllRemovesEveryTaskAndReportsTheStop) {
  ASSERT_NO_FATAL_FAILURE(InstallEngine());
  server_.Serve("/slow.bin", Bytes(10000, 9));
  server_.Stall("/slow.bin");
  int stopped = 0, removed = 0;
  auto x = Make();
  x->OnStopped = [&](TXunleiClass&) { ++stopped; };
  x->OnTaskRemoved = [&](TXunleiClass&, TMyDownTaskInfo&) { ++removed; };
  x->StopAll();  // no batch: nothing to stop
  EXPECT_EQ(stopped, 0);

  TFileDownloadItem a{server_.Url("/slow.bin"), "C:\\Down\\s1.bin"};
  TFileDownloadItem b{server_.Url("/slow.bin"), "C:\\Down\\s2.bin"};
  x->AddTask(&a, kTaskSoftware, 0, 0);
  x->AddTask(&b, kTaskSoftware, 0, 0);
  // Without a body the oldest task stays between start pending and downloading.
  ASSERT_TRUE(PumpUntil(*x, [&] {
    uint8_t state = xl::State(x->Tasks.back().Task->EngineInfo);
    return state == xl::kStateStartPending || state == xl::kStateDownloading;
  }));
  // With two tasks running, StopAll reports OnStopped once and OnTaskRemoved per task. It leaves
  // no tasks, no busy state and DoneOffset 0.
  x->StopAll();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(removed, 2);
  EXPECT_TRUE(x->Tasks.empty());
  EXPECT_FALSE(x->IsBusy());
  EXPECT_EQ(x->DoneOffset, 0);
}

TEST_F(XunleiTest, ANewImageDownloadReplacesTheRunningOne) {
  ASSERT_NO_FATAL_FAILURE(InstallEngine());
  server_.Serve("/old.iso", Bytes(10000, 11));
  server_.Stall("/old.iso");
  server_.Serve("/new.iso", Bytes(20000, 12));
  std::vector<void*> removed;
  auto x = Make();
  TFileDownloadItem old{server_.Url("/old.iso"), "C:\\Down\\old.iso"};
  TFileDownloadItem fresh{server_.Url("/new.iso"), "C:\\Down\\new.iso"};
  int batches = 0;
  x->OnTaskRemoved = [&](TXunleiClass&, TMyDownTaskInfo& task) { removed.push_back(task.Item); };
  x->OnBatchComplete = [&](TXunleiClass&) { ++batches; };
  x->AddTask(&old, kTaskImage, 0, 0);
  // The old image is running in the engine once it has a handle and is numbered 1.
  ASSERT_TRUE(PumpUntil(*x, [&] { return x->Tasks[0].Task->Handle > 0 && x->Tasks[0].Task->Number == 1; }));
  x->AddTask(&fresh, kTaskImage, 0, 0);
  // The running image is removed inside AddTask itself, before any further pump.
  EXPECT_EQ(removed, std::vector<void*>{&old});
  ASSERT_EQ(x->Tasks.size(), 1u);
  EXPECT_EQ(x->Tasks[0].Task->Item, &fresh);
  ASSERT_TRUE(PumpUntil(*x, [&] { return batches > 0; }));
  EXPECT_EQ(ReadHost(Host(fresh.LocalPath)), Bytes(20000, 12));
}

TEST_F(XunleiTest, EngineStartRunsTheFirewallToolOnlyWhenNeeded) {
  ASSERT_NO_FATAL_FAILURE(InstallEngine());
  // The Download folder is copied beside the engine, so the service program exists on the machine.
  fs::copy(fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / "Download", Host(config_->BinDir + "Download"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::string service = config_->BinDir + "download\\MiniThunderPlatform.exe";
  for (bool active : {false, true}) {
    SCOPED_TRACE(active ? "profile active" : "no profile active");
    // "profiles" is a bitmask of active firewall profiles in the machine's policy file; 0 means
    // none is active.
    WriteHost(machine_.Dir() / "firewall.json", active ? "{\"profiles\":2,\"rules\":[]}" : "{\"profiles\":0,\"rules\":[]}");
    auto x = Make();
    TFileDownloadItem item{server_.Url("/none"), "C:\\Down\\none.bin"};
    x->AddTask(&item, kTaskSoftware, 0, 0);
    ASSERT_TRUE(PumpUntil(*x, [&] { return x->Initialized; }));
    std::vector<platform::FirewallRule> rules;
    ASSERT_TRUE(platform::Current().system.GetFirewallRules(rules));
    // With a profile active, starting the engine adds one rule, after which the service counts as
    // allowed. With none active, no rule is added.
    EXPECT_EQ(rules.size(), active ? 1u : 0u);
    if (active) {
      EXPECT_TRUE(TXunleiClass::IsFirewallAllowed(service));
    }
  }
}

TEST_F(XunleiTest, EngineProblemsLeaveOrDropTasks) {
  int removed = 0;
  auto x = Make();
  // An empty Url is what makes the engine refuse this task once it is loaded.
  TFileDownloadItem item{"", "C:\\Down\\none.bin"};
  x->OnTaskRemoved = [&](TXunleiClass&, TMyDownTaskInfo&) { ++removed; };
  x->AddTask(&item, kTaskSoftware, 0, 0);
  // No engine library yet: the task waits.
  PumpUntil(*x, [] { return true; });
  EXPECT_FALSE(x->Initialized);
  EXPECT_EQ(x->Tasks.size(), 1u);

  // The engine refuses a task without an address: it is dropped.
  ASSERT_NO_FATAL_FAILURE(InstallEngine());
  // Once the library exists, the next pumps initialize the engine, and the address-less task is
  // dropped with one OnTaskRemoved.
  ASSERT_TRUE(PumpUntil(*x, [&] { return x->Initialized; }));
  EXPECT_TRUE(x->Tasks.empty());
  EXPECT_EQ(removed, 1);
}

TEST_F(XunleiTest, DestructorDeletesTheWorkFolder) {
  std::string work;
  {
    auto x = Make();
    work = x->WorkDir;
    ASSERT_FALSE(work.empty());
    // The trailing backslash lets file names be appended directly, as with "left.bin" below.
    EXPECT_EQ(work.back(), '\\');
    // The folder does not exist until an update task is added.
    EXPECT_FALSE(fs::exists(Host(work)));
    TModuleItem item;
    item.Url = "http://127.0.0.1:1/x";
    x->AddTask(&item, kTaskUpdate, 0, 0);
    ASSERT_TRUE(fs::is_directory(Host(work)));
    EXPECT_EQ(x->Tasks[0].Task->LocalPath.rfind(work, 0), 0u);
    WriteHost(Host(work + "left.bin"), "x");
  }
  // The destructor removes the folder even with a file left in it.
  EXPECT_FALSE(fs::exists(Host(work)));
}

TEST(XunleiRules, StoppingShortIsAFailureUnlessEverythingArrived) {
  struct Case {
    uint8_t last, state;
    int64_t total, done;
    bool cancel, failed;
  };
  // Columns are last state, current state, total, downloaded, cancel and the expected result. From
  // last state 3, state 6 fails unless downloaded equals a nonzero total (1000/1000 passes;
  // 999/1000 and 0/0 fail). States 2 and 1 fail, 4 and 5 do not, and cancel clears the failure.
  // From last states 5 and 2 nothing fails.
  const Case cases[] = {
      {3, 6, 1000, 1000, false, false},  // stop pending after the last byte
      {3, 6, 1000, 999, false, true},
      {3, 6, 0, 0, false, true},
      {3, 2, 1000, 500, false, true},
      {3, 1, 1000, 500, false, true},
      {3, 4, 1000, 1000, false, false},
      {3, 5, 1000, 500, false, false},
      {3, 2, 1000, 500, true, false},  // asked to stop
      {5, 1, 1000, 0, false, false},   // never seen running
      {2, 1, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    // The info block starts zeroed; only the state byte and the two 64-bit counters are written at
    // their offsets.
    xl::TaskInfo info{};
    info.bytes[xl::TaskInfo::kStateOffset] = c.state;
    xl::Write<int64_t>(info.bytes, xl::TaskInfo::kTotalOffset, c.total);
    xl::Write<int64_t>(info.bytes, xl::TaskInfo::kDownloadedOffset, c.done);
    EXPECT_EQ(TXunleiClass::StoppedShort(c.last, info, c.cancel), c.failed)
        << int(c.last) << "->" << int(c.state) << " " << c.done << "/" << c.total << " cancel " << c.cancel;
  }
}

TEST(XunleiRules, ErrorTexts) {
  EXPECT_EQ(TXunleiClass::ErrorText(16), "无效的DOWN地址");
  EXPECT_EQ(TXunleiClass::ErrorText(6), "文件全文校验失败");
  EXPECT_EQ(TXunleiClass::ErrorText(67), "TaskId 非法");
  // Codes outside the table, including 8, 17, 49, 68 and 255, give an empty text.
  for (uint8_t code : {8, 17, 49, 68, 255}) EXPECT_EQ(TXunleiClass::ErrorText(code), "") << int(code);
}

class XunleiFirewallTest : public ::testing::Test {
 protected:
  // This overwrites the machine's firewall.json, the policy IsFirewallAllowed reads.
  void Policy(const std::string& json) { WriteHost(machine_.Dir() / "firewall.json", json); }
  test::TestMachine machine_;
};

TEST_F(XunleiFirewallTest, AllowedWhenNoProfileIsActiveOrAnEnabledAllowRuleApplies) {
  const std::string app = "C:\\Prog\\Data\\Bin\\download\\MiniThunderPlatform.exe";
  auto rule = [](const std::string& application, int profiles, bool enabled, int action) {
    return "{\"name\":\"r\",\"application\":\"" + application + "\",\"profiles\":" + std::to_string(profiles) +
           ",\"enabled\":" + (enabled ? "true" : "false") + ",\"action\":" + std::to_string(action) + "}";
  };
  // This is the JSON-escaped program path in different letter case ("PROG", "Download", a
  // lowercase file name), so rule matching is expected to ignore case.
  const std::string escaped = "C:\\\\PROG\\\\Data\\\\Bin\\\\Download\\\\minithunderplatform.exe";
  struct Case {
    const char* name;
    std::string policy;
    bool allowed;
  };
  // A program is allowed when no known profile bit is active (0, or only bit 8), or when an
  // enabled rule with action 1 for it shares a bit with the active profiles. Rule profiles 5
  // shares no bit with 2. In "later rule allows", the second rule's 4 meets the active 6. A policy
  // that is not an object denies.
  const Case cases[] = {
      {"no profile active", "{\"profiles\":0,\"rules\":[]}", true},
      {"only unknown profile bits", "{\"profiles\":8,\"rules\":[]}", true},
      {"active, no rules", "{\"profiles\":2,\"rules\":[]}", false},
      {"enabled allow rule, other case", "{\"profiles\":2,\"rules\":[" + rule(escaped, 2, true, 1) + "]}", true},
      {"rule disabled", "{\"profiles\":2,\"rules\":[" + rule(escaped, 2, false, 1) + "]}", false},
      {"rule blocks", "{\"profiles\":2,\"rules\":[" + rule(escaped, 2, true, 0) + "]}", false},
      {"rule of another profile", "{\"profiles\":2,\"rules\":[" + rule(escaped, 5, true, 1) + "]}", false},
      {"rule of another program", "{\"profiles\":2,\"rules\":[" + rule("C:\\\\x.exe", 7, true, 1) + "]}", false},
      {"later rule allows",
       "{\"profiles\":6,\"rules\":[" + rule(escaped, 2, false, 1) + "," + rule(escaped, 4, true, 1) + "]}", true},
      {"unreadable policy", "[1,2]", false},
  };
  for (const auto& c : cases) {
    Policy(c.policy);
    EXPECT_EQ(TXunleiClass::IsFirewallAllowed(app), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace vlm::online
