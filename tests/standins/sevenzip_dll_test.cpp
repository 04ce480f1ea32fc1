// The 7za.dll stand-in through its exported functions, loaded the way the
// program loads it: listing, extraction, wrong passwords, unsafe entries,
// and the password kept off 7zz's command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/wintime.h"
#include "support/archive_support.h"
#include "support/test_machine.h"
#include "tools/seven_zip_api.h"

namespace vlm::test {
namespace {

// Contains characters a shell treats specially ($, &, parentheses, braces, ~); the tests expect it
// to reach 7zz byte for byte.
const std::string kPassword = "Ab3$x&(q)!{7}~@z";

// Loads the built DLL from inside the simulated machine and resolves every export into typed
// function pointers for each test. Tests call them as the program would, and TearDown restores
// PATH before releasing the library.
class SevenZipDll : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the DLL from the build tree next to the CLI and copies it onto the machine's drive C,
    // so it is loaded by the Windows path C:\Tools\7za.dll.
    fs::path dll = fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / "7za.dll";
    ASSERT_TRUE(fs::exists(dll)) << dll;
    fs::create_directories(C() / "Tools");
    fs::copy_file(dll, C() / "Tools" / "7za.dll");
    library_ = platform::Current().system.LoadLibrary("C:\\Tools\\7za.dll");
    ASSERT_TRUE(library_) << "error " << platform::LastError();
    Resolve(SZ_OPEN_ARCHIVE, open_);
    Resolve(SZ_GET_ENTRY_COUNT, count_);
    Resolve(SZ_GET_ENTRY, entry_);
    Resolve(SZ_EXTRACT, extract_);
    Resolve(SZ_TEST_ARCHIVE, test_);
    Resolve(SZ_CLOSE_ARCHIVE, close_);
    Resolve(SZ_GET_LAST_ERROR, lastError_);
    // Tests replace PATH to choose which 7zz runs, so it is saved here and restored in TearDown.
    if (const char* p = std::getenv("PATH")) savedPath_ = p;
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    library_.reset();
  }

  template <typename Fn>
  void Resolve(const char* name, Fn& fn) {
    // Fn is deduced from the member passed in, so each export gets the pointer type declared for
    // its member.
    fn = reinterpret_cast<Fn>(library_->GetProcAddress(name));
    ASSERT_NE(fn, nullptr) << name;
  }

  fs::path C() const { return machine_.Dir() / "c"; }

  // Packs into C:\Arc\<name> and returns its Windows path.
  std::string Pack(const std::string& name, const std::vector<ArchiveFile>& files, bool encryptHeaders = true,
                   const std::string& password = kPassword) {
    fs::create_directories(C() / "Arc");
    // Packs on the host with the given password. encryptHeaders decides whether the entry list
    // also needs the password to be read.
    auto r = PackArchive(C() / "Arc" / name, files, password, encryptHeaders);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return "C:\\Arc\\" + name;
  }

  SzArchive* Open(const std::string& archive, const std::string& password = kPassword) {
    SzArchive* a = nullptr;
    // On failure the expectation prints the library's last error, and the null archive is returned
    // for the caller's ASSERT.
    EXPECT_EQ(open_(archive.c_str(), password.c_str(), &a), SZ_OK) << lastError_();
    return a;
  }

  TestMachine machine_;
  std::unique_ptr<platform::ILibrary> library_;
  SzOpenArchiveFn open_ = nullptr;
  SzGetEntryCountFn count_ = nullptr;
  SzGetEntryFn entry_ = nullptr;
  SzExtractFn extract_ = nullptr;
  SzTestArchiveFn test_ = nullptr;
  SzCloseArchiveFn close_ = nullptr;
  SzGetLastErrorFn lastError_ = nullptr;
  std::string savedPath_;
};

TEST_F(SevenZipDll, ListsEntriesWithWindowsPathsSizesAndTimes) {
  const int64_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  std::string arc = Pack("list.7z", {{"IVLM/IVLM/GRUB/MENU.LST", "menu text", t}, {"Back.jpg", "jpeg!", t + 7}});
  SzArchive* a = Open(arc);
  ASSERT_NE(a, nullptr);
  std::map<std::string, SzEntryInfo> byPath;
  for (uint32_t i = 0; i < count_(a); ++i) {
    SzEntryInfo info{};
    ASSERT_EQ(entry_(a, i, &info), SZ_OK);
    // Entries are keyed by path so the checks do not depend on the order of entries in the
    // archive; forward slashes come back as backslashes.
    byPath[info.path] = info;
  }
  ASSERT_TRUE(byPath.count("IVLM\\IVLM\\GRUB\\MENU.LST"));
  ASSERT_TRUE(byPath.count("Back.jpg"));
  const auto& menu = byPath["IVLM\\IVLM\\GRUB\\MENU.LST"];
  EXPECT_EQ(menu.size, 9u);
  EXPECT_EQ(menu.isFolder, 0);
  // Windows file time counts 100 ns ticks from the Windows epoch, which lies 11644473600 seconds
  // before the Unix epoch; Pack takes the times in Unix seconds.
  EXPECT_EQ(menu.modified, (static_cast<uint64_t>(t) + 11644473600ull) * 10000000ull);
  EXPECT_EQ(byPath["Back.jpg"].modified - menu.modified, 70000000u);
  SzEntryInfo info{};
  // An index equal to the count is the first one out of range and is refused with SZ_ERROR_PARAM.
  EXPECT_EQ(entry_(a, count_(a), &info), SZ_ERROR_PARAM);
  EXPECT_EQ(test_(a), SZ_OK) << lastError_();
  close_(a);
}

TEST_F(SevenZipDll, ExtractsEverythingOrTheChosenEntries) {
  std::string arc = Pack("x.7z", {{"a/b/one.txt", "1"}, {"two.txt", "22"}, {"a/three.txt", "333"}});
  SzArchive* a = Open(arc);
  ASSERT_NE(a, nullptr);
  // A folder of the target that exists in another case is used as it is.
  fs::create_directories(C() / "Out" / "A");
  // C:\out resolves to the existing Out folder because the machine's paths match without regard to
  // case.
  ASSERT_EQ(extract_(a, "C:\\out\\all", nullptr, 0), SZ_OK) << lastError_();
  EXPECT_EQ(FilesBelow(C() / "Out" / "all"), (std::vector<std::string>{"a/b/one.txt", "a/three.txt", "two.txt"}));
  EXPECT_EQ(ReadHostFile(C() / "Out" / "all" / "a" / "b" / "one.txt"), "1");

  // Starts at the count, an index no entry has, so the assertion below proves the entry was found.
  uint32_t chosen = count_(a);
  for (uint32_t i = 0; i < count_(a); ++i) {
    SzEntryInfo info{};
    entry_(a, i, &info);
    if (std::string(info.path) == "a\\b\\one.txt") chosen = i;
  }
  ASSERT_LT(chosen, count_(a));
  // Only the chosen entry is extracted, with its full path, and its a folder lands in the existing
  // A.
  ASSERT_EQ(extract_(a, "C:\\Out", &chosen, 1), SZ_OK) << lastError_();
  EXPECT_EQ(FilesBelow(C() / "Out" / "A"), (std::vector<std::string>{"b/one.txt"}));
  EXPECT_FALSE(fs::exists(C() / "Out" / "a")) << "the existing folder A was used";
  // No staging folder is left behind.
  for (auto& e : fs::directory_iterator(C() / "Out")) EXPECT_NE(e.path().filename().string().rfind(".7za", 0), 0u);
  close_(a);
}

TEST_F(SevenZipDll, WrongPasswordFailsWithTheReadersMessageAndWritesNothing) {
  struct Case {
    bool encryptHeaders;
    int32_t openResult;
  };
  // With encrypted headers a wrong password already fails at open. With only the data encrypted,
  // open succeeds and both test and extract report SZ_ERROR_DATA.
  for (Case c : {Case{true, SZ_ERROR_OPEN}, Case{false, SZ_OK}}) {
    SCOPED_TRACE(c.encryptHeaders ? "encrypted headers" : "encrypted data only");
    std::string arc = Pack(c.encryptHeaders ? "h.7z" : "d.7z", {{"dir/secret.txt", "secret"}, {"top.txt", "t"}},
                           c.encryptHeaders);
    SzArchive* a = nullptr;
    int32_t rc = open_(arc.c_str(), "not the password", &a);
    ASSERT_EQ(rc, c.openResult) << lastError_();
    if (rc == SZ_OK) {
      EXPECT_EQ(test_(a), SZ_ERROR_DATA);
      EXPECT_EQ(extract_(a, "C:\\Wrong\\Target", nullptr, 0), SZ_ERROR_DATA);
      close_(a);
    }
    std::string message = lastError_();
    EXPECT_NE(message.find("Wrong password"), std::string::npos) << message;
    EXPECT_EQ(message.find(machine_.Dir().string()), std::string::npos) << "no host path: " << message;
    EXPECT_FALSE(fs::exists(C() / "Wrong")) << "nothing is written, not even the target folder";
  }
}

TEST_F(SevenZipDll, RefusesEntriesThatLeaveTheTarget) {
  // Archives made the way an attacker would: relative parent paths, a
  // drive-letter name, an absolute path, a symbolic link.
  fs::path work = machine_.Dir() / "work" / "inner";
  fs::create_directories(work);
  WriteHostFile(work.parent_path() / "evil.txt", "evil");
  // On the host a backslash is an ordinary character, so this is one file literally named C:\x,
  // and the archive stores it under that name.
  WriteHostFile(work / "C:\\x", "drive");
  WriteHostFile(work / "good.txt", "good");
  // Points at an absolute host path; -snl below stores it as a link rather than as the file it
  // points to.
  fs::create_symlink("/etc/hostname", work / "link");
  fs::path absolute = machine_.Dir() / "work" / "abs.txt";
  WriteHostFile(absolute, "abs");
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"parent.7z", {"-spf", "../evil.txt", "good.txt"}},
      {"drive.7z", {"C:\\x", "good.txt"}},
      {"absolute.7z", {"-spf", absolute.string(), "good.txt"}},
      {"link.7z", {"-snl", "link", "good.txt"}},
  };
  fs::create_directories(C() / "Arc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -p with no value makes 7zz ask for the password instead of taking it on the command line.
    std::vector<std::string> args = {"a", "-t7z", "-p", (C() / "Arc" / c.name).string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run7zzWithPassword(work, args, kPassword);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    SzArchive* a = Open("C:\\Arc\\" + c.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(extract_(a, "C:\\Target\\Deep", nullptr, 0), SZ_ERROR_UNSAFE);
    std::string message = lastError_();
    EXPECT_NE(message.find("unsafe"), std::string::npos) << message;
    EXPECT_NE(message.find("nothing was extracted"), std::string::npos) << message;
    // Even the safe entry alone is refused from such an archive.
    uint32_t all[16];
    uint32_t n = std::min<uint32_t>(count_(a), 16);
    for (uint32_t i = 0; i < n; ++i) all[i] = i;
    EXPECT_EQ(extract_(a, "C:\\Target\\Deep", all, n), SZ_ERROR_UNSAFE);
    close_(a);
    EXPECT_FALSE(fs::exists(C() / "Target"));
    EXPECT_FALSE(fs::exists(C() / "evil.txt"));
    EXPECT_FALSE(fs::exists(C() / "x"));
  }
  // After all four refusals, drive C holds only the archives and the DLL.
  EXPECT_EQ(FilesBelow(C()), (std::vector<std::string>{"Arc/absolute.7z", "Arc/drive.7z", "Arc/link.7z",
                                                       "Arc/parent.7z", "Tools/7za.dll"}));
}

TEST_F(SevenZipDll, PasswordGoesToStandardInputNeverToTheCommandLine) {
  std::string arc = Pack("p.7z", {{"f.txt", "content"}});
  // A 7zz first in PATH that records its arguments and what it was given
  // on standard input, then hands both on to the real one.
  std::string real = RunTool({"sh", "-c", "command -v 7zz"}).output;
  while (!real.empty() && (real.back() == '\n' || real.back() == '\r')) real.pop_back();
  ASSERT_FALSE(real.empty());
  fs::path fake = machine_.Dir() / "fakebin";
  fs::path record = machine_.Dir() / "record";
  fs::create_directories(fake);
  fs::create_directories(record);
  // Each run writes three files named with its nanosecond start time: the arguments, the process's
  // own command line from /proc, and all of standard input. That recorded input is then fed to the
  // real 7zz.
  WriteHostFile(fake / "7zz", "#!/bin/sh\n"
                              "n=$(date +%s%N)\n"
                              "printf '%s\\n' \"$@\" > '" + record.string() + "'/argv.$n\n"
                              "cat /proc/$$/cmdline | tr '\\0' '\\n' > '" + record.string() + "'/cmdline.$n\n"
                              "cat > '" + record.string() + "'/stdin.$n\n"
                              "exec '" + real + "' \"$@\" < '" + record.string() + "'/stdin.$n\n");
  fs::permissions(fake / "7zz", fs::perms::owner_all);
  // The fake folder comes first in PATH, so the DLL finds the script before the real 7zz.
  setenv("PATH", (fake.string() + ":" + savedPath_).c_str(), 1);

  SzArchive* a = Open(arc);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(test_(a), SZ_OK) << lastError_();
  ASSERT_EQ(extract_(a, "C:\\Out", nullptr, 0), SZ_OK) << lastError_();
  close_(a);
  EXPECT_EQ(ReadHostFile(C() / "Out" / "f.txt"), "content");

  int runs = 0;
  for (auto& e : fs::directory_iterator(record)) {
    std::string name = e.path().filename().string();
    std::string text = ReadHostFile(e.path());
    if (name.rfind("stdin.", 0) == 0) {
      ++runs;
      // Standard input holds exactly the password and one newline.
      EXPECT_EQ(text, kPassword + "\n");
    } else {
      // No recorded argument list or command line may contain the password or a -p switch.
      EXPECT_EQ(text.find(kPassword), std::string::npos) << name << ": " << text;
      EXPECT_EQ(text.find("-p"), std::string::npos) << name << ": " << text;
    }
  }
  // Three stdin files means 7zz ran once each for open's listing, test and extract.
  EXPECT_EQ(runs, 3) << "list, test and extract";
}

TEST_F(SevenZipDll, ReportsAMissingArchiveAndAMissingReader) {
  SzArchive* a = nullptr;
  // A missing archive fails at open, the message names its Windows path, and the out pointer stays
  // null.
  EXPECT_EQ(open_("C:\\Arc\\none.7z", kPassword.c_str(), &a), SZ_ERROR_OPEN);
  EXPECT_NE(std::string(lastError_()).find("C:\\Arc\\none.7z"), std::string::npos) << lastError_();
  EXPECT_EQ(a, nullptr);

  std::string arc = Pack("m.7z", {{"f.txt", "x"}});
  fs::path empty = machine_.Dir() / "emptybin";
  fs::create_directories(empty);
  // With only an empty folder in PATH no 7zz can be found, so open fails with SZ_ERROR_READER and
  // names 7zz.
  setenv("PATH", empty.c_str(), 1);
  EXPECT_EQ(open_(arc.c_str(), kPassword.c_str(), &a), SZ_ERROR_READER);
  EXPECT_NE(std::string(lastError_()).find("7zz"), std::string::npos) << lastError_();
}

TEST_F(SevenZipDll, FollowsTheMachineTheProcessWasGiven) {
  // A process that picks its machine in code (as the tests and --machine
  // do) is followed by the library, which finds it through the environment.
  std::string arc = Pack("f.7z", {{"f.txt", "here"}});
  unsetenv("VELMORIN_MACHINE");
  // Choosing the machine in code sets VELMORIN_MACHINE to its folder, which the checks below read
  // back; the library follows that variable.
  sim::Machine::SetCurrent(sim::Machine::Open(machine_.Dir()));
  const char* published = std::getenv("VELMORIN_MACHINE");
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(fs::path(published), machine_.Dir());
  SzArchive* a = Open(arc);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(extract_(a, "C:\\Followed", nullptr, 0), SZ_OK) << lastError_();
  close_(a);
  EXPECT_EQ(ReadHostFile(C() / "Followed" / "f.txt"), "here");
}

}  // namespace
}  // namespace vlm::test
