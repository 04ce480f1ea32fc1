// The bcdedit adapter against the machine's bcdedit.exe: the system store
// of a UEFI, a BIOS and a PE machine (where it is, which disk boots, the
// local-mode state), and store files edited the way the USB steps edit them.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/sys_process.h"
#include "tools/bcdedit_class.h"
#include "tools_machine.h"

namespace vlm::test {
namespace {

using namespace tools;

// The 64-bit UEFI template identifier that MakeStore creates and the USB steps copy, then delete.
constexpr const char* kUefiTemplate = "{E2F00EF7-AF5F-48D4-99A2-7B1C6F57E63D}";
// The ramdisk options identifier named in the USB store's device values. It is not
// kRamdiskOptionsId, which the local-mode entries use.
constexpr const char* kRamdiskOptions = "{AE5534E0-A924-466C-36B8-758539A3EE3A}";

// The local-mode entries of the ramdisk way, as the installation writes them.
void InstallLocalEntries(TBCDEditClass& bcd, const std::string& loaderExtension) {
  // CreateEntry takes the identifier by reference. Given a fixed one, it must come back equal to
  // it apart from case.
  std::string ramdisk(kRamdiskOptionsId);
  ASSERT_TRUE(bcd.CreateEntry("", ramdisk, "", "")) << bcd.LastError;
  EXPECT_TRUE(platform::winpath::EqualsNoCase(ramdisk, kRamdiskOptionsId)) << ramdisk;
  EXPECT_TRUE(bcd.SetElement("", kRamdiskOptionsId, "ramdisksdidevice", "partition=D:")) << bcd.LastError;
  EXPECT_TRUE(bcd.SetElement("", kRamdiskOptionsId, "ramdisksdipath", "\\IVLM\\Boot.sdi")) << bcd.LastError;
  std::string entry(kLocalEntryId);
  ASSERT_TRUE(bcd.CreateEntry("", entry, "OSLOADER", "Velmorin_WinPE")) << bcd.LastError;
  const std::string device = "ramdisk=[D:]\\IVLM\\10PE64.wim," + std::string(kRamdiskOptionsId);
  // Elements set one by one on our loader. Only the path depends on the boot style: ".efi" for
  // UEFI, ".exe" for BIOS.
  const std::pair<const char*, std::string> elements[] = {
      {"device", device},
      {"path", "\\windows\\system32\\boot\\winload" + loaderExtension},
      {"osdevice", device},
      {"systemroot", "\\windows"},
      {"locale", "zh-CN"},
      {"nx", "OptIn"},
      {"pae", "ForceEnable"},
      {"detecthal", "Yes"},
      {"winpe", "Yes"},
  };
  for (const auto& [element, value] : elements)
    EXPECT_TRUE(bcd.SetElement("", kLocalEntryId, element, value)) << element << ": " << bcd.LastError;
  EXPECT_TRUE(bcd.AddToDisplayOrder("", kLocalEntryId)) << bcd.LastError;
}

// ---------------------------------------------------------------- UEFI

class UefiStoreTest : public ToolsMachine {};

// Asking for the system store finds the boot manager's device and marks disk 0 as a UEFI boot disk
// through the helper.
TEST_F(UefiStoreTest, SystemStoreBootDiskAndLocalEntryState) {
  MachineBootDisks disks(*machine_);
  TBCDEditClass bcd(*config_, &disks);
  ASSERT_TRUE(bcd.UsingSystemCopy) << "the machine's System32 has bcdedit.exe";
  ASSERT_TRUE(bcd.HasSystemStore());
  // The boot manager lives on the EFI system partition of disk 0.
  EXPECT_TRUE(platform::winpath::EqualsNoCase(bcd.BootDevice.substr(0, 22), "\\Device\\HarddiskVolume"))
      << bcd.BootDevice;
  ASSERT_EQ(disks.Marked.size(), 1u);
  EXPECT_EQ(disks.Marked.begin()->first, 0);
  EXPECT_EQ(disks.Marked.begin()->second, kBootStyleUefi);

  std::vector<std::string> handed;
  bcd.OnPreviousDefault = [&](const std::string& entry) { handed.push_back(entry); };
  // Before installation the state is 0, and the default handed on is a verbose identifier, never
  // {current}.
  EXPECT_EQ(bcd.GetLocalEntryState(""), 0);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].front(), '{');
  EXPECT_NE(handed[0], "{current}") << "the verbose identifier is handed on";
  const std::string systemEntry = handed[0];

  InstallLocalEntries(bcd, ".efi");
  EXPECT_TRUE(bcd.EntryExists("", kLocalEntryId));
  EXPECT_EQ(bcd.GetDevice("", kLocalEntryId, true), "D:\\IVLM\\10PE64.wim");
  EXPECT_EQ(bcd.GetElement("", kRamdiskOptionsId, true, "ramdisksdidevice"), "D:");
  handed.clear();
  // After installation the state is 1, and the same system entry is handed on as before.
  EXPECT_EQ(bcd.GetLocalEntryState(""), 1);
  EXPECT_EQ(handed, std::vector<std::string>{systemEntry});

  ASSERT_TRUE(bcd.SetDefault("", kLocalEntryId)) << bcd.LastError;
  handed.clear();
  EXPECT_EQ(bcd.GetLocalEntryState(""), 2);
  EXPECT_TRUE(handed.empty());

  // Removal puts the old default back.
  EXPECT_TRUE(bcd.DeleteEntry("", kLocalEntryId)) << bcd.LastError;
  EXPECT_TRUE(bcd.DeleteEntry("", kRamdiskOptionsId)) << bcd.LastError;
  EXPECT_TRUE(bcd.SetDefault("", systemEntry)) << bcd.LastError;
  EXPECT_EQ(bcd.GetLocalEntryState(""), 0);
  EXPECT_FALSE(bcd.EntryExists("", kLocalEntryId));
}

TEST_F(UefiStoreTest, FailedCommandsGiveTheLastLine) {
  TBCDEditClass bcd(*config_, nullptr);
  const std::string unknown = "{11111111-2222-3333-4444-555555555555}";
  EXPECT_FALSE(bcd.DeleteEntry("", unknown));
  std::string output;
  ASSERT_TRUE(core::RunCaptured(bcd.DeleteCommand("", unknown), output));
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) output.pop_back();
  ASSERT_NE(output.find('\n'), std::string::npos) << "a failure prints more than one line: " << output;
  std::string last = output.substr(output.rfind('\n') + 1);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  EXPECT_FALSE(last.empty());
  // LastError must hold exactly the tool's own last line of the failed deletion.
  EXPECT_EQ(bcd.LastError, last);
}

// A store file with a boot manager and the 64-bit UEFI template entry, made
// with the tool itself.
class StoreFileTest : public ToolsMachine {
 protected:
  // A fresh store made with /createstore holds only what is created here: {bootmgr} and the
  // template entry with its fixed identifier.
  std::string MakeStore(TBCDEditClass& bcd, const std::string& path) {
    std::string output;
    EXPECT_TRUE(core::RunCaptured("\"" + bcd.ToolPath + "\" /createstore \"" + path + "\"", output));
    EXPECT_TRUE(TBCDEditClass::IsHiveFile(path)) << output;
    std::string id = "{bootmgr}";
    EXPECT_TRUE(bcd.CreateEntry(path, id, "", "Windows Boot Manager")) << bcd.LastError;
    id = kUefiTemplate;
    EXPECT_TRUE(bcd.CreateEntry(path, id, "OSLOADER", "template")) << bcd.LastError;
    return path;
  }
};

TEST_F(StoreFileTest, TheUefiEntriesOfTheUsbSteps) {
  TBCDEditClass bcd(*config_, nullptr);
  fs::create_directories(Host("C:\\Work"));
  const std::string s = MakeStore(bcd, "C:\\Work\\BCD");
  std::string e1;
  // CopyEntry writes the new identifier into `e1`: 38 characters, 36 for the GUID plus the two
  // braces.
  ASSERT_TRUE(bcd.CopyEntry(s, kUefiTemplate, " [1] Velmorin Windows 10 PE x64", e1)) << bcd.LastError;
  ASSERT_EQ(e1.size(), 38u) << e1;
  ASSERT_EQ(e1.front(), '{') << e1;
  EXPECT_FALSE(platform::winpath::EqualsNoCase(e1, kUefiTemplate));
  const std::string device = "ramdisk=[boot]\\boot\\10PE64.wim," + std::string(kRamdiskOptions);
  const std::pair<const char*, std::string> elements[] = {
      {"device", device},          {"path", "\\windows\\system32\\boot\\winload.efi"},
      {"osdevice", device},        {"systemroot", "\\windows"},
      {"locale", "zh-CN"},         {"GraphicsForceHighestMode", "Yes"},
      {"nx", "OptIn"},             {"pae", "ForceEnable"},
      {"detecthal", "Yes"},        {"winpe", "Yes"},
  };
  for (const auto& [element, value] : elements)
    EXPECT_TRUE(bcd.SetElement(s, e1, element, value)) << element << ": " << bcd.LastError;
  EXPECT_TRUE(bcd.AddToDisplayOrder(s, e1)) << bcd.LastError;
  EXPECT_TRUE(bcd.SetDefault(s, e1)) << bcd.LastError;
  std::string e2;
  // An empty identifier asks CreateEntry to let the tool choose one, which comes back in `e2`.
  ASSERT_TRUE(bcd.CreateEntry(s, e2, "OSLOADER", " [2] Velmorin Windows 10 PE x64 (1024x768)")) << bcd.LastError;
  ASSERT_EQ(e2.size(), 38u) << e2;
  EXPECT_TRUE(bcd.SetElement(s, e2, "GraphicsResolution", "1024x768")) << bcd.LastError;
  EXPECT_TRUE(bcd.DeleteEntry(s, kUefiTemplate)) << bcd.LastError;
  EXPECT_TRUE(bcd.SetElement(s, "{bootmgr}", "nointegritychecks", "Yes")) << bcd.LastError;
  EXPECT_TRUE(bcd.SetTimeout(s, 0)) << bcd.LastError;

  // Read back through the adapter.
  EXPECT_EQ(bcd.GetDevice(s, e1, true), "boot\\boot\\10PE64.wim");
  EXPECT_EQ(bcd.GetPath(s, e1, true), "\\windows\\system32\\boot\\winload.efi");
  EXPECT_EQ(bcd.GetElement(s, e1, true, "systemroot"), "\\windows");
  // The description was set with a leading blank and is read back trimmed.
  EXPECT_EQ(bcd.GetElement(s, e1, true, "description"), "[1] Velmorin Windows 10 PE x64");
  EXPECT_EQ(bcd.FindEntryByDescription(s, "[2] Velmorin Windows 10 PE x64 (1024x768)"), e2);
  EXPECT_FALSE(bcd.EntryExists(s, kUefiTemplate));
  EXPECT_TRUE(bcd.EntryExists(s, e1));
  EXPECT_TRUE(bcd.EntryExists(s, e2));
  // With /v the boot manager goes by its identifier and names the default by its own.
  EXPECT_TRUE(platform::winpath::EqualsNoCase(
      bcd.GetElement(s, "{9dea862c-5cdd-4e70-acc1-f32b344d4795}", true, "default"), e1));
  EXPECT_EQ(bcd.GetElement(s, "{bootmgr}", true, "default"), "");
  EXPECT_EQ(bcd.GetElement(s, "{bootmgr}", false, "nointegritychecks"), "Yes");
  EXPECT_EQ(bcd.GetElement(s, "{bootmgr}", false, "timeout"), "0");
}

TEST_F(StoreFileTest, DeleteEntriesByDescriptionRemovesEveryMatch) {
  TBCDEditClass bcd(*config_, nullptr);
  fs::create_directories(Host("C:\\Work"));
  const std::string s = MakeStore(bcd, "C:\\Work\\BCD");
  std::vector<std::string> ids;
  // Three entries with the same description, and one whose description only starts with it.
  for (int i = 0; i < 3; ++i) {
    std::string id;
    ASSERT_TRUE(bcd.CreateEntry(s, id, "OSLOADER", "启动Velmorin本地模式")) << bcd.LastError;
    ids.push_back(id);
  }
  std::string keep;
  ASSERT_TRUE(bcd.CreateEntry(s, keep, "OSLOADER", "启动Velmorin本地模式 https://example.invalid")) << bcd.LastError;
  const std::string first = bcd.FindEntryByDescription(s, "启动Velmorin本地模式");
  EXPECT_NE(std::find(ids.begin(), ids.end(), first), ids.end()) << first;
  // Only whole-description matches are deleted, so the longer description and the template remain.
  // Once none are left the call still returns true.
  EXPECT_TRUE(bcd.DeleteEntriesByDescription(s, "启动Velmorin本地模式"));
  for (const auto& id : ids) EXPECT_FALSE(bcd.EntryExists(s, id)) << id;
  EXPECT_TRUE(bcd.EntryExists(s, keep));
  EXPECT_TRUE(bcd.EntryExists(s, kUefiTemplate));
  EXPECT_EQ(bcd.FindEntryByDescription(s, "启动Velmorin本地模式"), "");
  // Nothing left: still true.
  EXPECT_TRUE(bcd.DeleteEntriesByDescription(s, "启动Velmorin本地模式"));
}

// ---------------------------------------------------------------- BIOS

class BiosStoreTest : public ToolsMachine {
 protected:
  // A BIOS machine, so the boot manager is marked with the BIOS style.
  std::string Template() const override { return "win7-bios"; }
};

TEST_F(BiosStoreTest, SystemStoreBootDiskAndLocalEntryState) {
  MachineBootDisks disks(*machine_);
  TBCDEditClass bcd(*config_, &disks);
  ASSERT_TRUE(bcd.HasSystemStore());
  EXPECT_FALSE(bcd.BootDevice.empty());
  ASSERT_EQ(disks.Marked.size(), 1u);
  EXPECT_EQ(disks.Marked.begin()->first, 0);
  EXPECT_EQ(disks.Marked.begin()->second, kBootStyleBios);

  EXPECT_EQ(bcd.GetLocalEntryState(""), 0);
  InstallLocalEntries(bcd, ".exe");
  EXPECT_EQ(bcd.GetLocalEntryState(""), 1);
  ASSERT_TRUE(bcd.SetDefault("", kLocalEntryId)) << bcd.LastError;
  EXPECT_EQ(bcd.GetLocalEntryState(""), 2);
  // The state checks must leave no temporary drive letter behind.
  EXPECT_FALSE(disks.HasTemporaryLetter());
}

// ------------------------------------------------------------------ PE

class PeStoreTest : public ToolsMachine {
 protected:
  // A PE machine, where the store is reached through the boot partition.
  std::string Template() const override { return "winpe"; }
};

TEST_F(PeStoreTest, StoreFoundThroughTheBootPartitionAndItsLetterTakenBack) {
  MachineBootDisks disks(*machine_);
  TBCDEditClass bcd(*config_, &disks);
  // The drive list taken before the lookup must match the one after it. So any letter given to the
  // boot partition for the lookup is taken back.
  const auto drivesBefore = platform::Current().volumes.GetLogicalDriveStrings();
  EXPECT_TRUE(bcd.HasSystemStore());
  EXPECT_FALSE(disks.HasTemporaryLetter());
  EXPECT_EQ(platform::Current().volumes.GetLogicalDriveStrings(), drivesBefore);
}

}  // namespace
}  // namespace vlm::test
