// A fresh installation fetches its components from the services stand-in
// through the download engine, and the program updates itself, inside a
// full simulated PC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/app_config.h"
#include "online/update_class.h"
#include "online/update_downloads.h"
#include "online/xunlei_class.h"
#include "platform/platform.h"
#include "platform/sim/templates.h"
#include "platform/winpath.h"
#include "platform/wintime.h"
#include "support/run_tool.h"
#include "support/services_fixture.h"
#include "support/test_machine.h"

namespace vlm::online {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The build's output folder, holding the program and its Data\Bin tools.
const fs::path kBinDir = fs::path(VLM_CLI_PATH).parent_path();
const fs::path kKit = VLM_KIT_DIR;
constexpr const char* kFolder = "C:\\Velmorin\\";
constexpr const char* kProgram = "C:\\Velmorin\\Velmorin.exe";

std::string ReadHost(const fs::path& file) {
  // Binary mode keeps the bytes as they are, which the program comparisons below need.
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A machine with the program installed in C:\Velmorin: the program, its
// tools in Data\Bin (the archive reader listed in the digest list), an
// empty Data\File\ and the online services switched on.
class UpdateDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests need the built kit; without update.json they stop here.
    ASSERT_TRUE(fs::exists(kKit / "update.json")) << "the kit is not built";
    dir_ = test::MakeTempDir("vlm-update-e2e");
    machine_ = sim::CreateMachine(dir_ / "pc", "win10-uefi", kBinDir.parent_path() / "machine" / "System32");
    // The CLI run as a child and this process's own calls both use the same machine folder.
    setenv("VELMORIN_MACHINE", (dir_ / "pc").c_str(), 1);
    sim::Machine::SetCurrent(sim::Machine::Open(dir_ / "pc"));
    // The folder gets the program, its Data\Bin tools, an empty Data\File and a Config with
    // General=1 written with CRLF line ends.
    const fs::path folder = Host(kFolder);
    fs::create_directories(folder / "Data" / "File");
    fs::copy_file(kBinDir / "Velmorin.exe", folder / "Velmorin.exe");
    fs::copy(kBinDir / "Data" / "Bin", folder / "Data" / "Bin", fs::copy_options::recursive);
    std::ofstream(folder / "Data" / "Config") << "[Config]\r\nGeneral=1\r\n";
    setenv("VELMORIN_CMDLINE", kProgram, 1);
  }
  void TearDown() override {
    unsetenv("VELMORIN_CMDLINE");
    services_.reset();
    sim::Machine::SetCurrent(nullptr);
    machine_.reset();
    std::error_code ec;
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }

  // Only for Windows paths the machine can map, since MapPath's result is dereferenced directly.
  fs::path Host(const std::string& windowsPath) { return *sim::Machine::Current().MapPath(windowsPath); }

  void StartServices(const fs::path& kit) {
    services_ = std::make_unique<test::ServicesFixture>(kit);
    services_->WriteSettings(Host(kFolder));
    core::TAppConfig config(kProgram, {});
    // A TAppConfig for kProgram records 7za.dll's digest; later checks use VerifyFile against the
    // same list.
    config.RecordFileDigest(config.BinDir + "7za.dll");
  }

  test::ToolResult Cli(const std::vector<std::string>& args) {
    // Every call runs "update --dir C:\Velmorin\" on this test's machine, with the given flags
    // after it.
    std::vector<std::string> all = {VLM_CLI_PATH, "--machine", (dir_ / "pc").string(), "update", "--dir", kFolder};
    all.insert(all.end(), args.begin(), args.end());
    return test::RunTool(all);
  }

  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<test::ServicesFixture> services_;
};

TEST_F(UpdateDownloadTest, FreshInstallationDownloadsVerifiesAndInstallsEveryBasicComponent) {
  StartServices(kKit);
  // Every component tag, not the program.
  auto first = Cli({"--mask", "254", "--timeout", "600"});
  ASSERT_EQ(first.exitCode, 0) << first.output;

  // The manifest's "basic" list drives the checks: type 1 entries are single files under the
  // folder, and the other entries are archives whose "file" members go into "dir".
  const json manifest = json::parse(ReadHost(kKit / "update.json"));
  core::TAppConfig config(kProgram, {});
  int singles = 0, members = 0;
  for (const auto& entry : manifest["basic"]) {
    const std::string name = entry["name"].get<std::string>();
    SCOPED_TRACE(name);
    if (entry["type"] == 1) {
      ++singles;
      const std::string file = kFolder + name;
      // Each single file must be reported as installed and must match the manifest's hash.
      EXPECT_NE(first.output.find("installed:     " + name), std::string::npos);
      EXPECT_EQ(core::FileDigest(file), entry["hash"].get<std::string>());
      EXPECT_TRUE(config.VerifyFile(file)) << "recorded in the digest list";
      // The manifest's "time" is a local date-time: the installed file shows it.
      platform::FileTime creation = 0, lastWrite = 0, local = 0;
      ASSERT_TRUE(platform::Current().files.GetFileTime(file, creation, lastWrite));
      ASSERT_TRUE(platform::Current().files.FileTimeToLocalFileTime(lastWrite, local));
      // The manifest's time counts days; a fixed day offset times 86400 puts it in seconds on the
      // same scale as the file time.
      const double expectedSeconds = (entry["time"].get<double>() + 109205.0) * 86400.0;
      // A file time counts 100-ns ticks, so dividing by 10,000,000 gives whole seconds; the
      // 1-second tolerance allows for the dropped fraction.
      const double installedSeconds = static_cast<double>(local / 10000000ull);
      EXPECT_NEAR(installedSeconds, expectedSeconds, 1.0);
    } else {
      for (const auto& member : entry["file"]) {
        ++members;
        const std::string file = kFolder + entry["dir"].get<std::string>() + "\\" + member["name"].get<std::string>();
        SCOPED_TRACE(file);
        EXPECT_EQ(core::FileDigest(file), member["hash"].get<std::string>());
        EXPECT_TRUE(config.VerifyFile(file));
      }
    }
  }
  // Both kinds must appear, so the loop cannot pass on an empty list.
  EXPECT_GT(singles, 0);
  EXPECT_GT(members, 0);
  EXPECT_NE(first.output.find("Basic components:  complete"), std::string::npos) << first.output;

  // A second check finds everything there and downloads nothing.
  services_->ClearRequests();
  auto second = Cli({"--mask", "254"});
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(second.output.find("installed:"), std::string::npos) << second.output;
  // Each request of the second run must be for update.json: the manifest is fetched, but no
  // component is.
  for (const auto& r : services_->Requests())
    EXPECT_NE(r["path"].get<std::string>().find("update.json"), std::string::npos) << r.dump();
}

TEST_F(UpdateDownloadTest, DamagedDownloadIsRejectedDeletedAndLeavesTheCheckIncomplete) {
  StartServices(kKit);
  services_->Control({{"damage", "UD.7z"}});
  auto run = Cli({"--mask", "254", "--timeout", "300"});
  // Exit code 2: the check ended incomplete.
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_NE(run.output.find("bad download:  Data\\File\\UD.7z"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Failed downloads were given up"), std::string::npos) << run.output;
  // The rejected download must be deleted from Data\File.
  EXPECT_FALSE(fs::exists(Host(std::string(kFolder) + "Data\\File\\UD.7z"))) << "the bad file stays";
  // The others arrived; once the service is mended, the next check fetches the rest.
  EXPECT_NE(run.output.find("installed:     Data\\File\\Boot.7z"), std::string::npos) << run.output;
  services_->Control({{"reset", "1"}});
  auto again = Cli({"--mask", "254", "--timeout", "300"});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_NE(again.output.find("installed:     Data\\File\\UD.7z"), std::string::npos) << again.output;
}

TEST_F(UpdateDownloadTest, NewerProgramIsMovedInPlaceAndTheOldOneKept) {
  // The kit's manifest with a newer program to serve.
  const fs::path kit = dir_ / "kit";
  fs::create_directories(kit);
  // The build's program with every digit of its version record raised to 9.
  std::string newer = ReadHost(kBinDir / "Velmorin.exe");
  const std::string marker = "VLM-FILE-VERSION:";
  // The version record is the marker followed by the current version; it must be present in the
  // binary.
  size_t at = newer.find(marker + core::ProgramVersion());
  ASSERT_NE(at, std::string::npos);
  std::string version = core::ProgramVersion();
  for (char& c : version)
    if (c >= '0' && c <= '8') c = '9';
  newer.replace(at + marker.size(), version.size(), version);
  std::ofstream(kit / "Velmorin-new.exe", std::ios::binary) << newer;
  StartServices(kit);
  // Its digest, taken through the machine like the program does.
  std::ofstream(Host("C:\\probe.exe"), std::ios::binary) << newer;
  const std::string newerDigest = core::FileDigest("C:\\probe.exe");
  json manifest = json::parse(ReadHost(kKit / "update.json"));
  // The update entry now points at the new file, with its raised version and its digest.
  manifest["update"]["url"] = "Velmorin-new.exe";
  manifest["update"]["ver"] = version;
  manifest["update"]["filehash"] = newerDigest;
  manifest["update"]["hash"] = newerDigest;
  manifest["update"]["filetime"] = 45000.5;
  std::ofstream(kit / "update.json") << manifest.dump(2);

  // The old program's bytes, compared below with the copy kept aside.
  const std::string old = ReadHost(Host(kProgram));
  core::TAppConfig config(kProgram, {});
  std::string relaunched, relaunchedWith;
  {
    // The engine and update run in this process, inside a block, so the destructor runs before the
    // relaunch checks after it.
    TXunleiClass engine(config);
    TUpdateClass update(config, engine);
    // The machine is taken as online, and a relaunch is only recorded, not started.
    update.OnlineTest = [] { return true; };
    update.RelaunchProgram = [&](const std::string& program, const std::string& oldProgram) {
      relaunched = program;
      relaunchedWith = oldProgram;
    };
    std::string outcomes;
    // Each handled item adds "Name=outcome"; a lone "Velmorin=0" means the program was the only
    // item.
    BindUpdateDownloads(engine, update, [&](const TModuleItem& item, TItemOutcome outcome) {
      outcomes += item.Name + "=" + std::to_string(static_cast<int>(outcome)) + " ";
    });
    // Mask 1, the bit that 254 leaves out, with a limit of 300000.
    auto run = RunUpdateDownloads(engine, update, 1, kCheckKeepMissing, 300000);
    EXPECT_EQ(outcomes, "Velmorin=0 ");
    EXPECT_FALSE(run.TimedOut);
    EXPECT_FALSE(run.ProgramOutdated) << "the re-check finds the new program current";
    // The old program is kept in the program's folder with a .tmp extension and its old bytes.
    ASSERT_FALSE(update.OldProgramPath.empty());
    EXPECT_EQ(ReadHost(Host(update.OldProgramPath)), old);
    EXPECT_TRUE(platform::winpath::EqualsNoCase(platform::winpath::Parent(update.OldProgramPath), "C:\\Velmorin"));
    EXPECT_EQ(platform::winpath::Extension(update.OldProgramPath), ".tmp");
    EXPECT_EQ(ReadHost(Host(kProgram)), newer);
    // The installed program reports the raised version and is in the digest list.
    EXPECT_EQ(core::GetFileVersion(kProgram), version);
    EXPECT_TRUE(config.VerifyFile(kProgram));
  }
  // The relaunch happens only when update is destroyed at the end of the block; it is given the
  // new program and the old one's path.
  EXPECT_EQ(relaunched, kProgram) << "the destructor hands over to the new program";
  EXPECT_FALSE(relaunchedWith.empty());
}

}  // namespace
}  // namespace vlm::online
