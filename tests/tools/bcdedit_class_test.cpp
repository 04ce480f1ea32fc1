// The bcdedit adapter: "/enum" output parsing on texts in the tool's own
// format, the local-mode state from the two listings, the exact command
// lines, the choice of the program and its verification.
#include <gtest/gtest.h>

#include <fstream>

#include "tools/bcdedit_class.h"
#include "tools_machine.h"

namespace vlm::test {
namespace {

using namespace tools;

// "/enum all" of a UEFI system with local mode installed, without "/v":
// friendly names for the well-known entries, CRLF line ends, a multi-line
// display order, a custom element.
const std::string kPlain =
    "\r\n"
    "Firmware Boot Manager\r\n"
    "---------------------\r\n"
    "identifier              {fwbootmgr}\r\n"
    "displayorder            {bootmgr}\r\n"
    "timeout                 2\r\n"
    "\r\n"
    "Windows Boot Manager\r\n"
    "--------------------\r\n"
    "identifier              {bootmgr}\r\n"
    "device                  partition=\\Device\\HarddiskVolume1\r\n"
    "path                    \\EFI\\Microsoft\\Boot\\bootmgfw.efi\r\n"
    "description             Windows Boot Manager\r\n"
    "locale                  zh-CN\r\n"
    "inherit                 {globalsettings}\r\n"
    "default                 {current}\r\n"
    "displayorder            {current}\r\n"
    "                        {287b6fe4-e934-4199-a32e-dab43f1af9ed}\r\n"
    "timeout                 5\r\n"
    "\r\n"
    "Windows Boot Loader\r\n"
    "-------------------\r\n"
    "identifier              {current}\r\n"
    "device                  partition=C:\r\n"
    "path                    \\Windows\\system32\\winload.efi\r\n"
    "description             Windows 10\r\n"
    "custom:250000c2         1\r\n"
    "osdevice                partition=C:\r\n"
    "systemroot              \\Windows\r\n"
    "\r\n"
    "Windows Boot Loader\r\n"
    "-------------------\r\n"
    "identifier              {287b6fe4-e934-4199-a32e-dab43f1af9ed}\r\n"
    "device                  ramdisk=[D:]\\IVLM\\10PE64.wim,{2ca8b68d-4e8b-41fb-841c-a4e3d2659e0d}\r\n"
    "path                    \\windows\\system32\\boot\\winload.efi\r\n"
    "description             Velmorin_WinPE\r\n"
    "osdevice                ramdisk=[D:]\\IVLM\\10PE64.wim,{2ca8b68d-4e8b-41fb-841c-a4e3d2659e0d}\r\n"
    "winpe                   Yes\r\n"
    "\r\n"
    "Setup Ramdisk Options\r\n"
    "---------------------\r\n"
    "identifier              {2ca8b68d-4e8b-41fb-841c-a4e3d2659e0d}\r\n"
    "description             Ramdisk Options\r\n"
    "ramdisksdidevice        partition=D:\r\n"
    "ramdisksdipath          \\IVLM\\Boot.sdi\r\n";

// The same store with "/v": identifiers instead of friendly names.
std::string Verbose(std::string text) {
  // Each friendly name gets one fixed identifier, so the verbose text differs from kPlain only in
  // these four names. {current} becomes the running system's identifier, which the local-state
  // test later expects to be handed on as the previous default.
  for (auto [from, to] : {std::pair<std::string, std::string>{"{fwbootmgr}", "{a5a30fa2-3d06-4e9f-b5f4-a01df9d1fcba}"},
                          {"{bootmgr}", "{9dea862c-5cdd-4e70-acc1-f32b344d4795}"},
                          {"{globalsettings}", "{7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}"},
                          {"{current}", "{3e4a6c2d-1b2f-11ec-9a2e-806e6f6e6963}"}}) {
    // After each replacement the search starts again from the front. It ends only because no
    // identifier contains the friendly name it replaces.
    for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
  }
  return text;
}

// The store after local mode became the default: bcdedit shows the default
// entry as {default} wherever it is not the running system.
std::string PlainWithOursDefault() {
  std::string text = kPlain;
  // Every occurrence of the from-text is replaced, as in Verbose. The running system keeps its
  // {current} identifier line, so the plain text names both {current} and {default}.
  auto swap = [&](const std::string& from, const std::string& to) {
    for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
  };
  swap("default                 {current}", "default                 {default}");
  // Our loader's identifier line and the display-order line that named it both become {default}.
  // The verbose listing passed beside it in the state test still carries the real identifier.
  swap("identifier              {287b6fe4-e934-4199-a32e-dab43f1af9ed}", "identifier              {default}");
  swap("                        {287b6fe4-e934-4199-a32e-dab43f1af9ed}", "                        {default}");
  return text;
}

// ------------------------------------------------------------------ parsing

TEST(BcdEnumParse, LinesAreNameAndTrimmedValue) {
  // Each line becomes a name, its first word, and the trimmed rest as the value. So a heading such
  // as "Firmware Boot Manager" splits into "Firmware" and "Boot Manager".
  auto lines = ParseEnumOutput(kPlain);
  ASSERT_FALSE(lines.empty());
  // The leading empty line goes with the trimming; headings are lines too.
  EXPECT_EQ(lines[0].Name, "Firmware");
  EXPECT_EQ(lines[0].Value, "Boot Manager");
  EXPECT_EQ(lines[2].Name, "identifier");
  EXPECT_EQ(lines[2].Value, "{fwbootmgr}");
  // Counting from the heading at 0, the dashes are 1, identifier 2, displayorder 3 and timeout 4.
  // Index 5 is the blank line that closes the firmware manager's entry, kept as an Empty line
  // rather than dropped.
  EXPECT_TRUE(lines[5].Empty);
  // A continuation line of a list has no name.
  bool continuation = false;
  for (const auto& l : lines)
    continuation = continuation || (l.Name.empty() && l.Value == "{287b6fe4-e934-4199-a32e-dab43f1af9ed}");
  EXPECT_TRUE(continuation);
  // Passing true as the second argument drops custom: elements. The same text therefore yields the
  // custom line once without the flag and not at all with it.
  size_t custom = 0, customDropped = 0;
  for (const auto& l : lines) custom += l.Name == "custom:250000c2";
  for (const auto& l : ParseEnumOutput(kPlain, true)) customDropped += l.Name == "custom:250000c2";
  EXPECT_EQ(custom, 1u);
  EXPECT_EQ(customDropped, 0u);
  // Text with only blanks and line breaks yields no lines at all, not a list of Empty markers.
  EXPECT_TRUE(ParseEnumOutput("  \r\n\r\n").empty());
}

// One lookup: the entry's identifier, the element name, and the value expected after cutting. An
// empty string means no match.
struct ElementCase {
  const char* identifier;
  const char* element;
  const char* value;
};

TEST(BcdEnumParse, GetElementCutsDevicesAndStopsAtTheEntryEnd) {
  const auto lines = ParseEnumOutput(kPlain);
  // The cases cover case-insensitive matching of both identifier and element, and device values
  // cut down to a drive or path. They also show that the lookup stops at the blank line closing an
  // entry: {current} has no winpe, and {bootmgr} gives 5, not the firmware manager's 2.
  const ElementCase cases[] = {
      {"{bootmgr}", "device", "\\Device\\HarddiskVolume1"},
      {"{BOOTMGR}", "DEVICE", "\\Device\\HarddiskVolume1"},  // without regard to case
      {"{current}", "device", "C:"},
      {"{current}", "path", "\\Windows\\system32\\winload.efi"},
      {"{287B6FE4-E934-4199-A32E-DAB43F1AF9ED}", "device", "D:\\IVLM\\10PE64.wim"},
      {"{287b6fe4-e934-4199-a32e-dab43f1af9ed}", "description", "Velmorin_WinPE"},
      {"{2ca8b68d-4e8b-41fb-841c-a4e3d2659e0d}", "ramdisksdidevice", "D:"},
      {"{current}", "winpe", ""},      // belongs to the next entry
      {"{bootmgr}", "timeout", "5"},   // not the firmware manager's
      {"{nosuch}", "device", ""},
  };
  // Each lookup searches the same parsed lines. The identifier and element are printed on failure,
  // so a failing case can be told apart.
  for (const auto& c : cases)
    EXPECT_EQ(EnumElement(lines, c.identifier, c.element), c.value) << c.identifier << " " << c.element;
}

TEST(BcdEnumParse, ElementValuesAreCutAsDocumented) {
  // Traced for the first case: "ramdisk=[" is dropped, the "]" is dropped, and everything from the
  // comma on is cut. That leaves "boot\\boot\\10PE64.wim". "partition=" is dropped whole, and a
  // value with neither prefix comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"ramdisk=[boot]\\boot\\10PE64.wim,{AE5534E0-A924-466C-36B8-758539A3EE3A}", "boot\\boot\\10PE64.wim"},
      {"partition=E:", "E:"},
      {"boot", "boot"},
      {"\\windows\\system32\\boot\\winload.efi", "\\windows\\system32\\boot\\winload.efi"},
      {"ramdisk=[C:]\\IVLM\\8PE32.wim,{2ca8b68d-4e8b-41fb-841c-a4e3d2659e0d}", "C:\\IVLM\\8PE32.wim"},
  };
  for (const auto& [value, cut] : cases) EXPECT_EQ(CutElementValue(value), cut) << value;
}

// Descriptions match whole, without regard to case and after trimming. So "windows 10" and "
// Ramdisk Options " are found, but "Velmorin" alone is not. The result is the identifier of the
// same entry.
TEST(BcdEnumParse, FindByDescriptionWalksUpToTheIdentifier) {
  const auto lines = ParseEnumOutput(kPlain);
  EXPECT_EQ(EnumFindByDescription(lines, "Velmorin_WinPE"), "{287b6fe4-e934-4199-a32e-dab43f1af9ed}");
  EXPECT_EQ(EnumFindByDescription(lines, "windows 10"), "{current}");
  EXPECT_EQ(EnumFindByDescription(lines, " Ramdisk Options "), "{2ca8b68d-4e8b-41fb-841c-a4e3d2659e0d}");
  EXPECT_EQ(EnumFindByDescription(lines, "Velmorin"), "");
  // A description whose entry has no identifier line before it gives nothing.
  EXPECT_EQ(EnumFindByDescription(ParseEnumOutput("identifier {a}\n\ndescription lost\n"), "lost"), "");
  // The first match wins.
  EXPECT_EQ(EnumFindByDescription(ParseEnumOutput("identifier {a}\ndescription same\n\nidentifier {b}\n"
                                                  "description same\n"),
                                  "same"),
            "{a}");
}

// In the verbose listing every entry goes by its identifier. The constants and the upper-case boot
// manager identifier are found regardless of case, while {current} no longer appears on any
// identifier line.
TEST(BcdEnumParse, EntryExistsOnIdentifierLinesOnly) {
  const auto verbose = ParseEnumOutput(Verbose(kPlain));
  EXPECT_TRUE(EnumHasIdentifier(verbose, kLocalEntryId));
  EXPECT_TRUE(EnumHasIdentifier(verbose, kRamdiskOptionsId));
  EXPECT_TRUE(EnumHasIdentifier(verbose, "{9DEA862C-5CDD-4E70-ACC1-F32B344D4795}"));
  EXPECT_FALSE(EnumHasIdentifier(verbose, "{current}"));
  // Named in a device or a display order only: not an entry.
  EXPECT_FALSE(EnumHasIdentifier(ParseEnumOutput("identifier {a}\ndevice ramdisk=[C:]\\x,{b}\n"), "{b}"));
}

// ------------------------------------------------------ local-mode state

TEST(BcdLocalState, PresentDefaultOrMissing) {
  // Each call sets `previous`. It is cleared whenever ours is already the default, so a stale
  // value from an earlier case cannot pass.
  std::string previous;
  // Installed, the running system is the default: 1, and that is the
  // default to go back to.
  EXPECT_EQ(EnumLocalEntryState(kPlain, Verbose(kPlain), &previous), 1);
  // The default handed on is taken from the verbose listing, so it is the running system's real
  // identifier rather than {current}.
  EXPECT_EQ(previous, "{3e4a6c2d-1b2f-11ec-9a2e-806e6f6e6963}");

  // Ours is the default: 2, nothing handed on.
  EXPECT_EQ(EnumLocalEntryState(PlainWithOursDefault(), Verbose(kPlain), &previous), 2);
  EXPECT_EQ(previous, "");

  // Without the ramdisk options entry the loader alone does not count.
  const std::string cut = kPlain.substr(0, kPlain.find("Setup Ramdisk Options"));
  EXPECT_EQ(EnumLocalEntryState(cut, Verbose(cut), &previous), 0);
  EXPECT_EQ(previous, "{3e4a6c2d-1b2f-11ec-9a2e-806e6f6e6963}");

  // Nothing of ours at all.
  const std::string bare = kPlain.substr(0, kPlain.find("Windows Boot Loader\r\n-------------------\r\n"
                                                         "identifier              {287b"));
  EXPECT_EQ(EnumLocalEntryState(bare, Verbose(bare), &previous), 0);
  // Two empty listings give 0 and clear `previous`, which the case before had set.
  EXPECT_EQ(EnumLocalEntryState("", "", &previous), 0);
  EXPECT_EQ(previous, "");
}

// ---------------------------------------------------------- command lines

class BcdEditTest : public ToolsMachine {
 protected:
  // A store file: a registry hive (the first bytes are enough to be one).
  std::string Store(const std::string& windowsPath) {
    // 4096 bytes in all, starting with the four signature bytes that IsHiveFile checks.
    WriteFile(windowsPath, std::string("regf") + std::string(4092, '\0'));
    return windowsPath;
  }
};

TEST_F(BcdEditTest, CommandLinesAreExact) {
  // No boot-disk helper is given, since building command lines needs none.
  TBCDEditClass bcd(*config_, nullptr);
  const std::string s = Store("C:\\Work\\boot\\BCD");
  // `t` is the quoted tool alone; `w` adds the quoted store. Commands built with an empty store
  // have no /store part.
  const std::string t = "\"" + bcd.ToolPath + "\"";
  const std::string w = t + " /store \"C:\\Work\\boot\\BCD\"";
  const std::pair<std::string, std::string> cases[] = {
      {bcd.CopyCommand(s, "{E2F00EF7-AF5F-48D4-99A2-7B1C6F57E63D}", " [1] Velmorin Windows 10 PE x64"),
       w + " /copy {E2F00EF7-AF5F-48D4-99A2-7B1C6F57E63D} /d \" [1] Velmorin Windows 10 PE x64\""},
      {bcd.CreateCommand(s, "", "OSLOADER", " [2] Velmorin Windows 10 PE x64 (1024x768)"),
       w + " /create /d \" [2] Velmorin Windows 10 PE x64 (1024x768)\" /application OSLOADER"},
      {bcd.CreateCommand("", std::string(kRamdiskOptionsId), "", ""),
       t + " /create {2CA8B68D-4E8B-41FB-841C-A4E3D2659E0D} /device"},
      {bcd.CreateCommand("", std::string(kLocalEntryId), "BOOTSECTOR", "Velmorin_WinPE"),
       t + " /create {287B6FE4-E934-4199-A32E-DAB43F1AF9ED} /d \"Velmorin_WinPE\" /application BOOTSECTOR"},
      {bcd.CreateCommand("", "{ramdiskoptions}", "", ""), t + " /create {ramdiskoptions}"},
      {bcd.DefaultCommand(s, "{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}"),
       w + " /default {1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}"},
      {bcd.DeleteCommand("", std::string(kLocalEntryId)), t + " /delete {287B6FE4-E934-4199-A32E-DAB43F1AF9ED}"},
      {bcd.DeleteValueCommand(s, "{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}", "locale"),
       w + " /deletevalue {1C047ABA-C8FA-4A4D-9D84-E6933E246AE4} locale"},
      {bcd.SetCommand(s, "{bootmgr}", "nointegritychecks", "Yes"), w + " /set {bootmgr} nointegritychecks \"Yes\""},
      {bcd.SetCommand("", std::string(kLocalEntryId), "device",
                      "ramdisk=[D:]\\IVLM\\10PE64.wim,{2CA8B68D-4E8B-41FB-841C-A4E3D2659E0D}"),
       t + " /set {287B6FE4-E934-4199-A32E-DAB43F1AF9ED} device "
           "\"ramdisk=[D:]\\IVLM\\10PE64.wim,{2CA8B68D-4E8B-41FB-841C-A4E3D2659E0D}\""},
      // A trailing backslash is doubled so it does not quote the quote.
      {bcd.SetCommand("", "{x}", "path", "\\"), t + " /set {x} path \"\\\\\""},
      {bcd.DisplayOrderCommand(s, "{abc}"), w + " /displayorder {abc} /addlast"},
      {bcd.TimeoutCommand(s, 0), w + " /timeout 0"},
      {bcd.TimeoutCommand("", 30), t + " /timeout 30"},
      {bcd.ExportCommand("C:\\Backup\\BCD.bak"), t + " /export \"C:\\Backup\\BCD.bak\""},
      {bcd.EnumCommand("", false, false), t},
      {bcd.EnumCommand(s, true, false), w + " /enum all"},
      {bcd.EnumCommand("", true, true), t + " /enum all /v"},
      {bcd.EnumCommand(s, false, true), w + " /v"},
  };
  // Each built command line must equal the expected text exactly, including quoting, leading
  // blanks in descriptions and the case of identifiers.
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST_F(BcdEditTest, InputThatWouldChangeTheCommandIsRefused) {
  TBCDEditClass bcd(*config_, nullptr);
  // This file lacks the "regf" signature, so naming it as a store must refuse the command.
  WriteFile("C:\\Work\\notastore", "not a hive at all");
  struct Refused {
    std::string commandLine;
    const char* why;
  };
  // Each builder returns an empty string instead of a command when its input holds a quote, a line
  // break or a blank where one would change the command. The same happens for an empty identifier
  // or a store that is missing or not a hive.
  const Refused cases[] = {
      {bcd.CopyCommand("", "{a}", "x\" /delete {current} \""), "quote in a description"},
      {bcd.CreateCommand("", "", "OSLOADER", "two\r\nlines"), "line break in a description"},
      {bcd.SetCommand("", "{a}", "description", "say \"hi\""), "quote in a value"},
      {bcd.SetCommand("", "{a} /delete", "path", "x"), "blank in an identifier"},
      {bcd.DeleteValueCommand("", "{a}", "locale x"), "blank in an element"},
      {bcd.DefaultCommand("", ""), "empty identifier"},
      {bcd.SetCommand("C:\\Work\\notastore", "{a}", "path", "x"), "store that is no hive"},
      {bcd.EnumCommand("C:\\Work\\missing", true, false), "store that does not exist"},
      {bcd.ExportCommand("C:\\x\"y"), "quote in the export file"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.commandLine, "") << c.why;
  // The refusal says why, and nothing runs.
  EXPECT_FALSE(bcd.SetElement("C:\\Work\\notastore", "{bootmgr}", "timeout", "1"));
  EXPECT_EQ(bcd.LastError, "Not a BCD store: C:\\Work\\notastore");
}

// The output is trimmed of blank lines and edge spaces, and success needs exactly one nonblank
// line left. A longer output fails with its last line as LastError; a blank output fails and
// empties LastError.
TEST_F(BcdEditTest, CheckResultWantsExactlyOneLine) {
  TBCDEditClass bcd(*config_, nullptr);
  EXPECT_TRUE(bcd.CheckResult("The operation completed successfully.\r\n"));
  EXPECT_TRUE(bcd.CheckResult("\r\n  The entry was successfully copied to {a}.  \r\n\r\n"));
  bcd.LastError = "old";
  EXPECT_FALSE(bcd.CheckResult("An error occurred while attempting the specified copy operation.\r\n"
                               "The specified entry type is invalid.\r\n"));
  EXPECT_EQ(bcd.LastError, "The specified entry type is invalid.");
  EXPECT_FALSE(bcd.CheckResult(" \r\n"));
  EXPECT_EQ(bcd.LastError, "");
}

// The check wants the first four bytes to be exactly "regf" in lower case. A shorter file, a
// different case, a missing path or a folder all give false.
TEST_F(BcdEditTest, HiveFilesAreRecognisedByTheirSignature) {
  Store("C:\\Work\\BCD");
  WriteFile("C:\\Work\\short", "reg");
  WriteFile("C:\\Work\\other", "REGF and more");
  EXPECT_TRUE(TBCDEditClass::IsHiveFile("C:\\Work\\BCD"));
  EXPECT_FALSE(TBCDEditClass::IsHiveFile("C:\\Work\\short"));
  EXPECT_FALSE(TBCDEditClass::IsHiveFile("C:\\Work\\other"));
  EXPECT_FALSE(TBCDEditClass::IsHiveFile("C:\\Work\\missing"));
  EXPECT_FALSE(TBCDEditClass::IsHiveFile("C:\\Work"));
}

// ------------------------------------------------------- the program chosen

TEST_F(BcdEditTest, SystemCopyInTheTemporaryFolderIsPreferredAndRemoved) {
  const std::string system = "C:\\Windows\\System32\\bcdedit.exe";
  const std::string temporary = "C:\\Users\\User\\AppData\\Local\\Temp\\bcdedit.exe";
  if (!Exists(system)) WriteFile(system, "system bcdedit");
  const std::string content = ReadFile(system);
  {
    // The adapter copies the system tool into the user's temporary folder and runs it from there.
    // The store is not looked up until HasSystemStore is asked, so StoreChecked starts false.
    TBCDEditClass bcd(*config_, nullptr);
    EXPECT_TRUE(platform::winpath::EqualsNoCase(bcd.ToolPath, temporary)) << bcd.ToolPath;
    EXPECT_TRUE(bcd.UsingSystemCopy);
    EXPECT_FALSE(bcd.StoreChecked);
    EXPECT_EQ(ReadFile(temporary), content);
    // The system's own copy needs no digest.
    EXPECT_TRUE(bcd.VerifyTool());
  }
  // The closing brace destroys the adapter, and the check shows its destructor removes the
  // temporary copy.
  EXPECT_FALSE(Exists(temporary)) << "the temporary copy is deleted with the adapter";
}

TEST_F(BcdEditTest, OwnCopyIsUsedWithoutASystemToolAndMustVerify) {
  // Without the system tool the adapter falls back to the program's own copy under Data\Bin. That
  // copy is checked against the digest list before any command runs.
  std::error_code ec;
  fs::remove(Host("C:\\Windows\\System32\\bcdedit.exe"), ec);
  TBCDEditClass bcd(*config_, nullptr);
  EXPECT_EQ(bcd.ToolPath, "C:\\Velmorin\\Data\\Bin\\bcdedit.exe");
  EXPECT_FALSE(bcd.UsingSystemCopy);
  // Not there, or changed: every command refuses with the verify error.
  std::string out = "untouched";
  // Enumerate empties its output even when it refuses, so no caller sees old text.
  EXPECT_FALSE(bcd.Enumerate("", true, false, out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(bcd.SetTimeout("", 3));
  EXPECT_EQ(bcd.LastError, "File verify error");
  WriteFile(bcd.ToolPath, "a tool");
  config_->RecordFileDigest(bcd.ToolPath);
  EXPECT_TRUE(bcd.VerifyTool());
  // Changing the file after a successful check makes the next command fail again. So verification
  // is repeated per command and not kept from the earlier VerifyTool.
  WriteFile(bcd.ToolPath, "a changed tool");
  bcd.LastError.clear();
  EXPECT_FALSE(bcd.DeleteEntry("", "{a}"));
  EXPECT_EQ(bcd.LastError, "File verify error");
}


// ------------------------------------------------------- boot.ini systems

class BootIniTest : public ToolsMachine {
 protected:
  // The winxp template boots through boot.ini, with no BCD store.
  std::string Template() const override { return "winxp"; }
};

// On this machine HasSystemStore answers false but still sets StoreChecked, and no disk is marked
// as the boot disk.
TEST_F(BootIniTest, NoStoreOnAnNtldrSystem) {
  MachineBootDisks disks(*machine_);
  TBCDEditClass bcd(*config_, &disks);
  EXPECT_FALSE(bcd.HasSystemStore());
  EXPECT_TRUE(bcd.StoreChecked);
  EXPECT_EQ(bcd.BootDevice, "");
  EXPECT_TRUE(disks.Marked.empty());
}

TEST_F(BootIniTest, LocalEntryStateFromBootIni) {
  MachineBootDisks disks(*machine_);
  TBCDEditClass bcd(*config_, &disks);
  // Each call to GetLocalEntryState hands the system's default to OnPreviousDefault only when ours
  // is not the default. The vector records what was handed on.
  std::vector<std::string> handed;
  bcd.OnPreviousDefault = [&](const std::string& entry) { handed.push_back(entry); };
  const std::string windowsEntry = "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS";
  const std::string original = ReadFile("C:\\boot.ini");
  ASSERT_NE(original.find(windowsEntry), std::string::npos);

  // Listed, but the loader file is missing: not installed.
  WriteFile("C:\\boot.ini", original + "C:\\grvlm=\"Velmorin_WinPE\"\r\n");
  // Listing C:\grvlm in boot.ini is not enough; the loader file itself must exist.
  EXPECT_EQ(bcd.GetLocalEntryState(""), 0);
  // The loader is there: installed, and the system's default is handed on.
  WriteFile("C:\\grvlm", "loader");
  handed.clear();
  EXPECT_EQ(bcd.GetLocalEntryState(""), 1);
  EXPECT_EQ(handed, std::vector<std::string>{windowsEntry});
  // Ours is the default: 2, nothing handed on.
  std::string text = ReadFile("C:\\boot.ini");
  // The replaced span is "default=" (8 characters) plus the entry. Writing " c:\GRVLM " with
  // blanks and another case still gives 2, so the default is compared trimmed and without regard
  // to case.
  text.replace(text.find("default=" + windowsEntry), 8 + windowsEntry.size(), "default= c:\\GRVLM ");
  WriteFile("C:\\boot.ini", text);
  handed.clear();
  EXPECT_EQ(bcd.GetLocalEntryState(""), 2);
  EXPECT_TRUE(handed.empty());
  // Not listed: 0.
  WriteFile("C:\\boot.ini", original);
  EXPECT_EQ(bcd.GetLocalEntryState(""), 0);
  // Reading boot.ini must leave no temporary drive letter behind.
  EXPECT_FALSE(disks.HasTemporaryLetter());
}

}  // namespace
}  // namespace vlm::test
