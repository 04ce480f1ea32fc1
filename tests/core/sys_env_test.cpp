/*
 * Checks the system-environment queries of sys_env against the test machine: WinPE detection,
 * firmware type, exFAT support, OS names, memory and internet state. Registry values are changed
 * through ValueChange, which saves a value on construction and puts it back in its destructor.
 * Machine facts such as version, firmware and memory are changed through CoreMachine::InfoChange,
 * and the WinPE programs or the exFAT driver by creating, removing or renaming host files.
 * Table-driven tests apply one change, check the result and undo it before the next case, so each
 * case starts from the same baseline.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/sys_env.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "sys_test_machine.h"

using namespace vlm;
using namespace vlm::core;
namespace fs = std::filesystem;

namespace {

using platform::RegRoot;
using platform::RegValue;
using platform::RegView;

constexpr const char* kControl = "SYSTEM\\CurrentControlSet\\Control";
constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Changes one registry value for the life of the guard (nullopt deletes it).
class ValueChange {
 public:
  // The current value is read before the change, so the destructor can write it back or, if none
  // existed, delete the value again.
  ValueChange(const std::string& key, const std::string& name, std::optional<RegValue> value)
      : key_(key), name_(name), saved_(Registry().ReadValue(RegRoot::LocalMachine, key, name, RegView::Key64)) {
    if (value) EXPECT_TRUE(Registry().WriteValue(RegRoot::LocalMachine, key, name, *value, RegView::Key64));
    else Registry().DeleteValue(RegRoot::LocalMachine, key, name, RegView::Key64);
  }
  ~ValueChange() {
    if (saved_) Registry().WriteValue(RegRoot::LocalMachine, key_, name_, *saved_, RegView::Key64);
    else Registry().DeleteValue(RegRoot::LocalMachine, key_, name_, RegView::Key64);
  }
  // Copying is disabled so each change is restored once; the WinPE test builds its guard in place
  // with std::optional::emplace.
  ValueChange(const ValueChange&) = delete;
  ValueChange& operator=(const ValueChange&) = delete;

 private:
  static platform::IRegistry& Registry() { return platform::Current().registry; }
  std::string key_, name_;
  std::optional<RegValue> saved_;
};

class SysEnvTest : public ::testing::Test {
 protected:
  test::CoreMachine& machine_ = test::CoreMachine::Get();
};

TEST_F(SysEnvTest, IsWinPEFollowsEachOfItsSigns) {
  auto& registry = platform::Current().registry;
  // The baseline must have an InstallDate, since a missing one alone makes IsWinPE true, as the
  // table shows.
  ASSERT_TRUE(registry.ReadValue(RegRoot::LocalMachine, kCurrentVersion, "InstallDate", RegView::Key64));
  const fs::path system32 = machine_.Host("C:\\Windows\\System32");

  struct Case {
    const char* name;
    std::function<void()> apply;
    std::function<void()> undo;
    bool expected;
  };
  // One optional guard lives outside the table so apply lambdas can emplace a change and undo
  // lambdas reset it, restoring the registry before the next case.
  std::optional<ValueChange> change;
  // Start options count only when MININT stands as a word, so " MINI NT" is false; InstallDate
  // counts when missing or zero.
  const Case cases[] = {
      {"an installed Windows", [] {}, [] {}, false},
      {"the MiniNT key",
       [&] { ASSERT_TRUE(registry.CreateKey(RegRoot::LocalMachine, std::string(kControl) + "\\MiniNT")); },
       [&] { registry.DeleteKey(RegRoot::LocalMachine, std::string(kControl) + "\\MiniNT"); }, true},
      {"MININT in the start options",
       [&] { change.emplace(kControl, "SystemStartOptions", RegValue::String(" NOEXECUTE=OPTIN  MININT")); },
       [&] { change.reset(); }, true},
      {"other start options", [&] { change.emplace(kControl, "SystemStartOptions", RegValue::String(" MINI NT")); },
       [&] { change.reset(); }, false},
      {"InstallDate missing", [&] { change.emplace(kCurrentVersion, "InstallDate", std::nullopt); },
       [&] { change.reset(); }, true},
      {"InstallDate 0", [&] { change.emplace(kCurrentVersion, "InstallDate", RegValue::Dword(0)); },
       [&] { change.reset(); }, true},
      {"both PE programs",
       [&] {
         // Both programs are needed for this sign; the next case shows WPEInit.exe alone is not
         // enough.
         std::ofstream(system32 / "WPEInit.exe") << "x";
         std::ofstream(system32 / "WPEUtil.exe") << "x";
       },
       [&] {
         fs::remove(system32 / "WPEInit.exe");
         fs::remove(system32 / "WPEUtil.exe");
       },
       true},
      {"only one PE program", [&] { std::ofstream(system32 / "WPEInit.exe") << "x"; },
       [&] { fs::remove(system32 / "WPEInit.exe"); }, false},
  };
  for (const auto& c : cases) {
    c.apply();
    EXPECT_EQ(IsWinPE(), c.expected) << c.name;
    c.undo();
  }
  // After every undo the machine must read as installed again, which confirms each undo worked.
  EXPECT_FALSE(IsWinPE());
}

TEST_F(SysEnvTest, UefiIsToldApartFromBiosByTheFirmwareAnswer) {
  // The baseline machine answers UEFI; setting firmware to "bios" must flip the result.
  EXPECT_TRUE(IsUEFIFirmware());
  test::CoreMachine::InfoChange change(machine_.Machine());
  change.Apply([](sim::MachineInfo& info) { info.firmware = "bios"; });
  EXPECT_FALSE(IsUEFIFirmware());
}

TEST_F(SysEnvTest, ExFatSupportByVersionAndDriver) {
  const std::string noSupport = "当前操作系统不支持ExFat文件系统。";
  const std::string needsUpdate = "当前操作系统需要补丁KB955704的支持才能使用ExFat文件系统。";
  const fs::path driver = machine_.Host("C:\\Windows\\System32\\drivers\\exfat.sys");
  // The baseline has the driver, so a case without it renames the file away and back.
  ASSERT_TRUE(fs::exists(driver));
  struct Case {
    uint32_t major, minor, servicePack;
    bool driverPresent;
    bool expected;
    std::string message;
  };
  // By the table, version 6 and later support exFAT without the driver, 5.0 and 5.1 before SP2
  // never do, and later 5.1 or 5.2 need the driver, otherwise giving the update message.
  const Case cases[] = {
      {10, 0, 0, false, true, ""},           // Vista and later have it
      {6, 0, 0, false, true, ""},
      {5, 0, 4, true, false, noSupport},     // Windows 2000
      {5, 1, 1, true, false, noSupport},     // XP before SP2
      {5, 1, 2, true, true, ""},             // XP SP2 with the update
      {5, 1, 3, false, false, needsUpdate},  // XP SP3 without it
      {5, 2, 2, false, false, needsUpdate},  // Server 2003
      {5, 2, 2, true, true, ""},
  };
  const std::string saved = "exfat.sys.saved";
  for (const auto& c : cases) {
    test::CoreMachine::InfoChange change(machine_.Machine());
    change.Apply([&](sim::MachineInfo& info) {
      info.windows.major = c.major;
      info.windows.minor = c.minor;
      info.windows.servicePackMajor = c.servicePack;
    });
    if (!c.driverPresent) fs::rename(driver, driver.parent_path() / saved);
    // Starting from "old" shows the message is overwritten on every call, set to empty when exFAT
    // is supported.
    std::string message = "old";
    EXPECT_EQ(CheckExFatSupport(message), c.expected) << c.major << "." << c.minor << " SP" << c.servicePack;
    EXPECT_EQ(message, c.message) << c.major << "." << c.minor << " SP" << c.servicePack;
    if (!c.driverPresent) fs::rename(driver.parent_path() / saved, driver);
  }
}

TEST_F(SysEnvTest, OSNameTable) {
  struct Case {
    uint32_t major, minor;
    bool server, r2;
    const char* expected;
  };
  // Only 5.2 servers use the r2 flag here; 6.x servers differ by minor version, and versions
  // outside the table such as 6.4 or 4.0 give "Unknown".
  const Case cases[] = {
      {5, 0, false, false, "Windows 2000"},
      {5, 1, false, false, "Windows XP"},
      {5, 2, true, false, "Windows Server 2003"},
      {5, 2, true, true, "Windows Server 2003 R2"},
      {6, 0, false, false, "Windows Vista"},
      {6, 0, true, false, "Windows Server 2008"},
      {6, 1, false, false, "Windows 7"},
      {6, 1, true, false, "Windows Server 2008 R2"},
      {6, 2, false, false, "Windows 8"},
      {6, 2, true, false, "Windows Server 2012"},
      {6, 3, false, false, "Windows 8.1"},
      {6, 3, true, false, "Windows Server 2012 R2"},
      {10, 0, false, false, "Windows 10"},
      {10, 0, true, false, "Windows Server 2016 Technical Preview"},
      {6, 4, false, false, "Unknown"},
      {4, 0, false, false, "Unknown"},
  };
  // One change serves the loop; every Apply sets all four fields, so nothing carries over between
  // cases.
  test::CoreMachine::InfoChange change(machine_.Machine());
  for (const auto& c : cases) {
    change.Apply([&](sim::MachineInfo& info) {
      info.windows.major = c.major;
      info.windows.minor = c.minor;
      info.windows.server = c.server;
      info.windows.r2 = c.r2;
    });
    EXPECT_EQ(OSName(), c.expected) << c.major << "." << c.minor << (c.server ? " server" : "");
  }
}

TEST_F(SysEnvTest, OSShortNameFromTheProductName) {
  // The baseline ProductName yields "10".
  EXPECT_EQ(OSShortName(), "10");
  struct Case {
    const char* productName;
    const char* expected;
  };
  // By the table, the short name is the word after "Windows", skipping "Server" in any case and
  // ignoring blanks and a leading word; nothing after "Windows" gives empty.
  const Case cases[] = {
      {"Windows 7 Ultimate", "7"},
      {"Windows Server 2008 R2 Enterprise", "2008"},
      {"windows server 2012 Datacenter", "2012"},
      {"Microsoft Windows XP", "XP"},
      {"  Windows 8.1 Pro  ", "8.1"},
      {"Windows", ""},
  };
  for (const auto& c : cases) {
    // The guard lives for one iteration, so ProductName is restored before the next case writes
    // it.
    ValueChange change(kCurrentVersion, "ProductName", RegValue::String(c.productName));
    EXPECT_EQ(OSShortName(), c.expected) << c.productName;
  }
}

TEST_F(SysEnvTest, MemoryAndInternetStateComeFromTheSystem) {
  test::CoreMachine::InfoChange change(machine_.Machine());
  change.Apply([](sim::MachineInfo& info) {
    // 6 << 30 is 6442450944 bytes and 1536 << 20 is 1.5 GiB; both must come back unchanged.
    info.memoryBytes = 6ull << 30;
    info.availableMemoryBytes = 1536ull << 20;
    info.online = false;
  });
  EXPECT_EQ(TotalPhysicalMemory(), 6ull << 30);
  EXPECT_EQ(AvailablePhysicalMemory(), 1536ull << 20);
  EXPECT_FALSE(IsInternetConnected());
  change.Apply([](sim::MachineInfo& info) { info.online = true; });
  EXPECT_TRUE(IsInternetConnected());
}

}  // namespace
