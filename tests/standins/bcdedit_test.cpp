// bcdedit.exe run as the product runs it: child processes inside a machine,
// with the product's command lines for the USB drive's UEFI stores and the
// local-mode entries, read back through "/enum" and as registry hives.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/processes.h"
#include "platform/sim/bcd_store.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry_mounts.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/templates.h"
#include "platform/winpath.h"
#include "support/run_tool.h"
#include "support/test_machine.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// All-blank or empty input gives "". Otherwise e is valid because b found a non-blank character.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Splits on LF and drops one trailing CR per line, so CRLF and LF text give the same lines. Text
// ending in a newline gets no empty last line, and "" gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// One entry of "/enum" output: its heading and its name-value lines, a
// continuation line (blank name) adding a value to the name above it.
struct Entry {
  std::string heading;
  // Each name keeps all its values in the order they were printed, for example every id of a
  // displayorder list.
  std::map<std::string, std::vector<std::string>> fields;
  std::string Get(const std::string& name) const {
    auto it = fields.find(name);
    // Only the first value is returned. A name that is absent and a name with no value both read
    // as "", which the tests use to expect a missing element.
    return it == fields.end() || it->second.empty() ? "" : it->second[0];
  }
  std::vector<std::string> List(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::vector<std::string>{} : it->second;
  }
};

// Blank lines separate blocks. A block counts only if it has a heading, an underline and at least
// one field line. Shorter blocks, such as a lone title line, are dropped without a check.
std::vector<Entry> ParseEnum(const std::string& output) {
  std::vector<Entry> entries;
  std::vector<std::string> block;
  auto flush = [&] {
    if (block.size() >= 3) {
      Entry e;
      e.heading = block[0];
      // The underline must be exactly as many dashes as the heading has characters, e.g. 19 under
      // "Windows Boot Loader".
      EXPECT_EQ(block[1], std::string(block[0].size(), '-'));
      std::string last;
      for (size_t i = 2; i < block.size(); ++i) {
        const std::string& l = block[i];
        // Block lines are never blank, so l[0] exists. A leading blank marks a continuation that
        // goes under the last name. One before any name would be filed under "".
        if (l[0] == ' ') {
          e.fields[last].push_back(Trim(l));
          continue;
        }
        // Values start at column 24 (one blank after a longer name).
        last = l.substr(0, l.find(' '));
        // Worked example: "identifier" (10 characters) gives column 24, so the next 14 characters
        // must be blanks. A 30-character name gives column 31, with exactly one blank.
        const size_t column = std::max<size_t>(24, last.size() + 1);
        EXPECT_EQ(l.substr(last.size(), column - last.size()), std::string(column - last.size(), ' ')) << l;
        // A line that ends at or before the column gives an empty value. Only trailing blanks are
        // cut, so a value that starts with a blank keeps it.
        std::string value = l.size() > column ? l.substr(column) : "";
        e.fields[last].push_back(value.substr(0, value.find_last_not_of(' ') + 1));
      }
      entries.push_back(e);
    }
    block.clear();
  };
  for (const auto& l : Lines(output)) {
    if (Trim(l).empty())
      flush();
    else
      block.push_back(l);
  }
  // The last block usually has no blank line after it, so it is flushed here.
  flush();
  return entries;
}

// Ids are compared without case, so "{bootmgr}" or an upper-case GUID finds the lower-case text in
// the listing. The first match wins. The pointer is valid only while `entries` lives and is
// unchanged.
const Entry* FindEntry(const std::vector<Entry>& entries, const std::string& id) {
  for (const auto& e : entries)
    if (platform::winpath::EqualsNoCase(e.Get("identifier"), id)) return &e;
  return nullptr;
}

struct Ran {
  uint32_t code = 0;
  std::string output;
  // The product's success rule: exactly one line of trimmed output.
  bool OneLine() const { return code == 0 && Lines(Trim(output)).size() == 1; }
  std::string LastLine() const { return Lines(Trim(output)).back(); }
};

class BcdeditTest : public ::testing::Test {
 protected:
  void Open(const std::string& templateName) {
    // Each test builds a fresh machine from the named template in its own temporary directory. The
    // tools directory is found relative to the directory of VLM_CLI_PATH.
    dir_ = test::MakeTempDir("vlm-bcdedit");
    fs::path tools = fs::path(VLM_CLI_PATH).parent_path() / ".." / "machine" / "System32";
    machine_ = sim::CreateMachine(dir_ / "m", templateName, tools);
    processes_ = sim::CreateProcesses(*machine_);
    tool_ = "C:\\Windows\\System32\\bcdedit.exe";
  }
  void TearDown() override {
    // The process factory was made from the machine, so it is released first.
    processes_.reset();
    machine_.reset();
    std::error_code ec;
    // Setting VLM_KEEP_TEST_MACHINES leaves the machine directory on disk for inspection.
    if (!std::getenv("VLM_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }

  // Runs `"<bcdedit>"` followed by `rest`, captured as the product runs it.
  Ran Bcd(const std::string& rest) {
    platform::ProcessStartInfo start;
    // `rest` carries its own leading blank, so Bcd(" /timeout 5") gives the quoted tool path, a
    // blank and "/timeout 5".
    start.commandLine = "\"" + tool_ + "\"" + rest;
    // Up to 1 << 20 = 1048576 bytes of output are captured.
    start.captureLimit = 1u << 20;
    start.showMode = platform::kSwHide;
    auto process = processes_->CreateProcess(start);
    EXPECT_TRUE(process) << start.commandLine;
    // A process that could not start reports code 0xFFFFFFFF and no output, so OneLine() is false
    // and any code check fails.
    if (!process) return {0xFFFFFFFFu, ""};
    process->Wait(platform::kInfinite);
    return {process->ExitCode(), process->ReadCapturedOutput()};
  }

  // A product command that must succeed with one line.
  std::string Ok(const std::string& rest) {
    Ran r = Bcd(rest);
    EXPECT_TRUE(r.OneLine()) << rest << "\n" << r.output;
    // The trimmed text is returned even after a failed check, so a caller such as Braced() gets ""
    // rather than stopping the test.
    return Trim(r.output);
  }

  static std::string Braced(const std::string& line) {
    // Takes the first {...} pair, e.g. "{abc}" from "The entry was successfully copied to {abc}.".
    // If either brace is missing, the result is "".
    size_t open = line.find('{'), close = line.find('}', open);
    return open == std::string::npos || close == std::string::npos ? "" : line.substr(open, close - open + 1);
  }

  fs::path Host(const std::string& windowsPath) {
    // On an unmapped path a failure is recorded and an empty path is returned.
    auto host = machine_->MapPath(windowsPath);
    EXPECT_TRUE(host) << windowsPath;
    return host ? *host : fs::path();
  }

  std::string ReadHost(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<platform::IProcesses> processes_;
  std::string tool_;
};

// --- the USB drive's UEFI stores ---------------------------------------------------

struct UefiList {
  // Used as the test name suffix and by PrintTo.
  const char* name;
  const char* templateId;      // copied and then deleted
  const char* image;           // "10PE64.wim"
  const char* title;           // "Windows 10 PE x64"
  bool setLocale;              // "locale" "zh-CN", else the locale is deleted
  // Whether the first new entry is made the store's default with /default.
  bool makeDefault;
  // Whether the BIOS entry is deleted, which drops it from displayorder in the checks.
  bool deletesBiosEntry;
};

// Makes gtest print a case by its name alone instead of its raw bytes.
void PrintTo(const UefiList& c, std::ostream* os) { *os << c.name; }

class BcdeditUefiTest : public BcdeditTest, public ::testing::WithParamInterface<UefiList> {};

TEST_P(BcdeditUefiTest, ProductCommandLinesBuildTheEntries) {
  const UefiList& c = GetParam();
  Open("win10-uefi");
  // The id is written in upper case here. The listing shows it lower-cased, which is what the
  // check on displayorder expects.
  const std::string biosEntry = "{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}";
  const std::string storePath = "C:\\Users\\User\\AppData\\Local\\Temp\\UEFI\\efi\\microsoft\\boot\\BCD";
  // The folder must exist before /createstore can write the store file into it.
  fs::create_directories(Host("C:\\Users\\User\\AppData\\Local\\Temp\\UEFI\\efi\\microsoft\\boot"));
  const std::string store = " /store \"" + storePath + "\"";

  // A template store as the component kit makes it.
  Ok(" /createstore \"" + storePath + "\"");
  Ok(store + " /create {bootmgr} /d \"Windows Boot Manager\"");
  Ok(store + " /create " + c.templateId + " /d \"PE template\" /application osloader");
  Ok(store + " /set " + c.templateId + " locale \"en-US\"");
  Ok(store + " /create " + biosEntry + " /d \"BIOS PE\" /application osloader");
  // The BIOS entry becomes the first item of displayorder. The product's entries are appended
  // after it with /addlast.
  Ok(store + " /displayorder " + biosEntry + " /addlast");

  // The product's lines, word for word.
  const std::string ramdisk =
      std::string("ramdisk=[boot]\\boot\\") + c.image + ",{AE5534E0-A924-466C-36B8-758539A3EE3A}";
  std::string copied = Ok(store + " /copy " + c.templateId + " /d \" [1] Velmorin " + c.title + "\"");
  EXPECT_EQ(copied.rfind("The entry was successfully copied to {", 0), 0u) << copied;
  // The id is taken as it appears in the message and is then compared directly with displayorder
  // and "/enum" output, so the message must print it the same way.
  const std::string e1 = Braced(copied);
  // Applies the same sequence of elements to both entries. `highest` chooses
  // GraphicsForceHighestMode for the first entry and GraphicsResolution for the second, which the
  // listing shows as highestmode and graphicsresolution.
  auto setOn = [&](const std::string& id, bool highest) {
    Ok(store + " /set " + id + " device \"" + ramdisk + "\"");
    Ok(store + " /set " + id + " path \"\\windows\\system32\\boot\\winload.efi\"");
    Ok(store + " /set " + id + " osdevice \"" + ramdisk + "\"");
    Ok(store + " /set " + id + " systemroot \"\\windows\"");
    if (c.setLocale)
      Ok(store + " /set " + id + " locale \"zh-CN\"");
    else
      Bcd(store + " /deletevalue " + id + " locale");  // the result is not looked at
    if (highest)
      Ok(store + " /set " + id + " GraphicsForceHighestMode \"Yes\"");
    else
      Ok(store + " /set " + id + " GraphicsResolution \"1024x768\"");
    Ok(store + " /set " + id + " nx \"OptIn\"");
    Ok(store + " /set " + id + " pae \"ForceEnable\"");
    Ok(store + " /set " + id + " detecthal \"Yes\"");
    Ok(store + " /set " + id + " winpe \"Yes\"");
  };
  setOn(e1, true);
  Ok(store + " /displayorder " + e1 + " /addlast");
  if (c.makeDefault) Ok(store + " /default " + e1);
  // /create without an id makes a new one, read back from the message.
  std::string created = Ok(store + " /create /d \" [2] Velmorin " + c.title + " (1024x768)\" /application OSLOADER");
  const std::string e2 = Braced(created);
  ASSERT_FALSE(e2.empty()) << created;
  setOn(e2, false);
  Ok(store + " /displayorder " + e2 + " /addlast");
  // The template is deleted only after both entries exist. The later checks show that the copy
  // keeps its values without it.
  Ok(store + " /delete " + c.templateId);
  if (c.deletesBiosEntry) Ok(store + " /delete " + biosEntry);
  Ok(store + " /set {bootmgr} nointegritychecks \"Yes\"");

  // With /v, ids are shown in full instead of as aliases, so the boot manager is looked up by its
  // GUID below.
  Ran listed = Bcd(store + " /enum all /v");
  ASSERT_EQ(listed.code, 0u) << listed.output;
  auto entries = ParseEnum(listed.output);
  const Entry* bootmgr = FindEntry(entries, "{9dea862c-5cdd-4e70-acc1-f32b344d4795}");
  ASSERT_TRUE(bootmgr) << listed.output;
  EXPECT_EQ(bootmgr->Get("nointegritychecks"), "Yes");
  std::vector<std::string> order = {e1, e2};
  // When the BIOS entry is kept, it leads the order, in lower case.
  if (!c.deletesBiosEntry) order.insert(order.begin(), platform::winpath::ToLowerAscii(biosEntry));
  EXPECT_EQ(bootmgr->List("displayorder"), order);
  // With no /default run, the default element is absent and reads "".
  EXPECT_EQ(bootmgr->Get("default"), c.makeDefault ? e1 : "");
  EXPECT_FALSE(FindEntry(entries, c.templateId));
  EXPECT_EQ(FindEntry(entries, biosEntry) == nullptr, c.deletesBiosEntry);

  // The options id was written in upper case but is listed in lower case.
  const std::string shownRamdisk =
      std::string("ramdisk=[boot]\\boot\\") + c.image + ",{ae5534e0-a924-466c-36b8-758539a3ee3a}";
  for (const auto& [id, number] : {std::pair{e1, 1}, std::pair{e2, 2}}) {
    const Entry* e = FindEntry(entries, id);
    ASSERT_TRUE(e) << id << "\n" << listed.output;
    SCOPED_TRACE(id);
    EXPECT_EQ(e->heading, "Windows Boot Loader");
    // The description keeps its leading blank because ParseEnum trims only trailing blanks.
    EXPECT_EQ(e->Get("description"), " [" + std::to_string(number) + "] Velmorin " + c.title +
                                         std::string(number == 2 ? " (1024x768)" : ""));
    EXPECT_EQ(e->Get("device"), shownRamdisk);
    EXPECT_EQ(e->Get("osdevice"), shownRamdisk);
    EXPECT_EQ(e->Get("path"), "\\windows\\system32\\boot\\winload.efi");
    EXPECT_EQ(e->Get("systemroot"), "\\windows");
    EXPECT_EQ(e->Get("locale"), c.setLocale ? "zh-CN" : "");
    // An element never set on an entry is expected to be absent, which reads as "".
    EXPECT_EQ(e->Get("highestmode"), number == 1 ? "Yes" : "");
    EXPECT_EQ(e->Get("graphicsresolution"), number == 2 ? "1024x768" : "");
    EXPECT_EQ(e->Get("nx"), "OptIn");
    EXPECT_EQ(e->Get("pae"), "ForceEnable");
    EXPECT_EQ(e->Get("detecthal"), "Yes");
    EXPECT_EQ(e->Get("winpe"), "Yes");
  }

  // Another registry reader sees the BCD layout with the Windows value types.
  auto r = test::RunTool({"hivexregedit", "--export", Host(storePath).string(), "\\"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string key = "[\\Objects\\" + e1;
  // Each string pairs a key header with the start of its value line. This fixes both the element's
  // key and its registry value type (dword, hex(1), hex(3), hex(7)) in the file.
  for (const std::string& want :
       {key + "\\Description]\n\"Type\"=dword:10200003", key + "\\Elements\\11000001]\n\"Element\"=hex(3):e0,34,55,ae",
        key + "\\Elements\\12000002]\n\"Element\"=hex(1):", key + "\\Elements\\26000022]\n\"Element\"=hex(3):01\n",
        key + "\\Elements\\25000021]\n\"Element\"=hex(3):01,00,00,00,00,00,00,00",
        std::string("[\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\24000001]\n\"Element\"=hex(7):")})
    EXPECT_NE(r.output.find(want), std::string::npos) << want;
}

// The cases differ in every flag. The x64 template id is upper case and the x86 one lower case, so
// /copy and /delete are tried with both spellings.
INSTANTIATE_TEST_SUITE_P(
    Lists, BcdeditUefiTest,
    ::testing::Values(UefiList{"x64", "{E2F00EF7-AF5F-48D4-99A2-7B1C6F57E63D}", "10PE64.wim", "Windows 10 PE x64", true,
                               true, true},
                      UefiList{"x86", "{b1ba189b-4283-4807-b257-e1a3ade3d243}", "8PE32.wim", "Windows 8 PE x86", false,
                               false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- local mode in the system store ------------------------------------------------

TEST_F(BcdeditTest, LocalRamdiskEntryGoesIntoTheSystemStore) {
  // No /store: every command here works on the machine's system store.
  Open("win10-uefi");
  const std::string ramdiskId = "{2CA8B68D-4E8B-41FB-841C-A4E3D2659E0D}";
  const std::string entryId = "{287B6FE4-E934-4199-A32E-DAB43F1AF9ED}";
  // /create with a given id prints it back lower-cased.
  EXPECT_EQ(Braced(Ok(" /create " + ramdiskId + " /device")), "{2ca8b68d-4e8b-41fb-841c-a4e3d2659e0d}");
  Ok(" /set " + ramdiskId + " ramdisksdidevice \"partition=D:\"");
  Ok(" /set " + ramdiskId + " ramdisksdipath \"\\IVLM\\Boot.sdi\"");
  EXPECT_EQ(Braced(Ok(" /create " + entryId + " /d \"Velmorin_WinPE\" /application OSLOADER")),
            "{287b6fe4-e934-4199-a32e-dab43f1af9ed}");
  // The ramdisk device names the options entry created above, which links the loader entry to its
  // SDI settings.
  const std::string ramdisk = "ramdisk=[D:]\\IVLM\\10PE64.wim," + ramdiskId;
  for (const auto& [element, value] : std::vector<std::pair<std::string, std::string>>{
           {"device", ramdisk},
           {"path", "\\windows\\system32\\boot\\winload.efi"},
           {"osdevice", ramdisk},
           {"systemroot", "\\windows"},
           {"locale", "zh-CN"},
           {"nx", "OptIn"},
           {"pae", "ForceEnable"},
           {"detecthal", "Yes"},
           {"winpe", "Yes"}})
    Ok(" /set " + entryId + " " + element + " \"" + value + "\"");
  Ok(" /displayorder " + entryId + " /addlast");
  Ok(" /default " + entryId);
  Ok(" /timeout 5");
  Ok(" /set {current} bootmenupolicy \"Legacy\"");
  Ok(" /set {bootmgr} nointegritychecks \"Yes\"");

  Ran plain = Bcd(" /enum all");
  Ran verbose = Bcd(" /enum all /v");
  ASSERT_EQ(plain.code, 0u);
  ASSERT_EQ(verbose.code, 0u);
  // Without /v the listing uses aliases: {bootmgr}, {current} and, for the new entry that is now
  // the default, {default}.
  auto entries = ParseEnum(plain.output);
  const Entry* bootmgr = FindEntry(entries, "{bootmgr}");
  ASSERT_TRUE(bootmgr) << plain.output;
  EXPECT_EQ(bootmgr->Get("default"), "{default}");
  // The new entry, appended after the template's {current}, appears in displayorder under its
  // alias {default}.
  EXPECT_EQ(bootmgr->List("displayorder"), (std::vector<std::string>{"{current}", "{default}"}));
  EXPECT_EQ(bootmgr->Get("timeout"), "5");
  EXPECT_EQ(bootmgr->Get("nointegritychecks"), "Yes");
  const Entry* pe = FindEntry(entries, "{default}");
  ASSERT_TRUE(pe) << plain.output;
  EXPECT_EQ(pe->Get("description"), "Velmorin_WinPE");
  EXPECT_EQ(pe->Get("device"), "ramdisk=[D:]\\IVLM\\10PE64.wim,{2ca8b68d-4e8b-41fb-841c-a4e3d2659e0d}");
  EXPECT_EQ(pe->Get("osdevice"), pe->Get("device"));
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"path", "\\windows\\system32\\boot\\winload.efi"},
           {"systemroot", "\\windows"},
           {"locale", "zh-CN"},
           {"nx", "OptIn"},
           {"pae", "ForceEnable"},
           {"detecthal", "Yes"},
           {"winpe", "Yes"}})
    EXPECT_EQ(pe->Get(name), value) << name;
  const Entry* options = FindEntry(entries, "{2ca8b68d-4e8b-41fb-841c-a4e3d2659e0d}");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->heading, "Device options");
  EXPECT_EQ(options->Get("ramdisksdidevice"), "partition=D:");
  EXPECT_EQ(options->Get("ramdisksdipath"), "\\IVLM\\Boot.sdi");
  const Entry* current = FindEntry(entries, "{current}");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Get("bootmenupolicy"), "Legacy");
  // This value comes from the template's current entry, not from any command above.
  EXPECT_EQ(current->Get("osdevice"), "partition=C:");

  // The same lines in the same places with and without /v; /v shows the
  // identifiers behind the aliases.
  auto p = Lines(plain.output), v = Lines(verbose.output);
  ASSERT_EQ(p.size(), v.size());
  // Only the first word of each line is compared, so /v may change values such as ids but not the
  // layout.
  for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].substr(0, p[i].find(' ')), v[i].substr(0, v[i].find(' ')));
  auto verboseEntries = ParseEnum(verbose.output);
  ASSERT_TRUE(FindEntry(verboseEntries, "{287b6fe4-e934-4199-a32e-dab43f1af9ed}"));
  // /v resolves the alias: the boot manager's default is the entry's own id.
  EXPECT_EQ(FindEntry(verboseEntries, "{9dea862c-5cdd-4e70-acc1-f32b344d4795}")->Get("default"),
            "{287b6fe4-e934-4199-a32e-dab43f1af9ed}");

  // Only the boot manager and the menu's entries without "all".
  auto active = ParseEnum(Bcd(" /enum").output);
  // Without "all" the device options entry is left out. Only three blocks remain, with the boot
  // manager first and {default} third.
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0].heading, "Windows Boot Manager");
  EXPECT_EQ(active[2].Get("identifier"), "{default}");

  // Removal: the entry leaves the menu and the default with it.
  Ok(" /delete " + entryId);
  // The options entry is deleted after the entry that refers to it.
  Ok(" /delete " + ramdiskId);
  entries = ParseEnum(Bcd(" /enum all").output);
  EXPECT_FALSE(FindEntry(entries, "{default}"));
  bootmgr = FindEntry(entries, "{bootmgr}");
  ASSERT_TRUE(bootmgr);
  EXPECT_EQ(bootmgr->List("displayorder"), (std::vector<std::string>{"{current}"}));
  // The default element is gone, not pointing at the deleted entry.
  EXPECT_EQ(bootmgr->Get("default"), "");
}

TEST_F(BcdeditTest, LocalBootSectorEntryOnABiosMachine) {
  // BIOS template. 504 points `tool_` at the bcdedit.exe beside the CLI, under Data\Bin, named by
  // its path inside the machine.
  Open("win7-bios");
  tool_ = machine_->WindowsPathOf(fs::path(VLM_CLI_PATH).parent_path() / "Data" / "Bin" / "bcdedit.exe");
  const std::string entryId = "{287B6FE4-E934-4199-A32E-DAB43F1AF9ED}";
  // The description is given in UTF-8 source text. The check below looks for it in the machine's
  // code page.
  Ok(" /create " + entryId + " /d \"启动Velmorin本地模式\" /application BOOTSECTOR");
  Ok(" /set " + entryId + " device \"boot\"");
  Ok(" /set " + entryId + " path \"\\VLMLDR\"");
  Ok(" /displayorder " + entryId + " /addlast");
  Ok(" /timeout 10");

  Ran listed = Bcd(" /enum all");
  ASSERT_EQ(listed.code, 0u);
  // Text comes in the machine's code page (936).
  EXPECT_NE(listed.output.find("\xC6\xF4\xB6\xAF" "Velmorin"), std::string::npos);
  auto entries = ParseEnum(listed.output);
  const Entry* bootmgr = FindEntry(entries, "{bootmgr}");
  ASSERT_TRUE(bootmgr) << listed.output;
  // The boot manager's device comes from the win7-bios template.
  EXPECT_EQ(bootmgr->Get("device"), "partition=\\Device\\HarddiskVolume1");
  EXPECT_EQ(bootmgr->List("displayorder"),
            (std::vector<std::string>{"{current}", "{287b6fe4-e934-4199-a32e-dab43f1af9ed}"}));
  EXPECT_EQ(bootmgr->Get("timeout"), "10");
  const Entry* e = FindEntry(entries, "{287b6fe4-e934-4199-a32e-dab43f1af9ed}");
  ASSERT_TRUE(e);
  // An entry made with /application BOOTSECTOR is listed under this heading.
  EXPECT_EQ(e->heading, "Real-mode Boot Sector");
  EXPECT_EQ(e->Get("device"), "boot");
  EXPECT_EQ(e->Get("path"), "\\VLMLDR");
  const Entry* current = FindEntry(entries, "{current}");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Get("path"), "\\Windows\\system32\\winload.exe");
}

TEST_F(BcdeditTest, ExportAndImportCarryTheWholeStore) {
  Open("win10-uefi");
  // The template is relied on to have a system store file; the optional is dereferenced without a
  // check.
  const fs::path system = *sim::FindSystemStoreFile(*machine_);
  Ok(" /export \"C:\\bcd.bak\"");
  const std::string before = ReadHost(system);
  // The export is a byte-for-byte copy of the system store.
  EXPECT_EQ(ReadHost(Host("C:\\bcd.bak")), before);
  Ok(" /timeout 3");
  // /timeout rewrites the store file, so the bytes differ from the export.
  EXPECT_NE(ReadHost(system), before);
  Ok(" /import \"C:\\bcd.bak\"");
  // Import brings back the exact exported bytes.
  EXPECT_EQ(ReadHost(system), before);
  // 30 is the template's timeout, restored by the import.
  EXPECT_EQ(FindEntry(ParseEnum(Bcd(" /enum").output), "{bootmgr}")->Get("timeout"), "30");
}

// --- failures --------------------------------------------------------------------

TEST_F(BcdeditTest, FailuresSayWhyAndChangeNothing) {
  Open("win10-uefi");
  const std::string storePath = "C:\\store\\BCD";
  fs::create_directories(Host("C:\\store"));
  // A plain text file where a store is expected, used by the last case.
  std::ofstream(Host("C:\\store\\notahive")) << "plain text";
  const std::string store = " /store \"" + storePath + "\"";
  Ok(" /createstore \"" + storePath + "\"");
  Ok(store + " /create {bootmgr} /d \"Windows Boot Manager\"");
  const std::string entry = Braced(Ok(store + " /create /d \"PE\" /application osloader"));
  // Snapshot of the store bytes. The end of the test requires them unchanged after every failing
  // command.
  const std::string bytes = ReadHost(Host(storePath));

  struct Case {
    std::string args;
    std::string lastLine;
  };
  // Each case gives only the last output line, the reason. The lines before it are checked only to
  // exist.
  const std::vector<Case> cases = {
      {store + " /set {0b1c2d3e-0000-4000-8000-000000000000} description \"x\"",
       "The system cannot find the file specified."},
      {store + " /set " + entry + " nosuchelement \"1\"", "Element not found."},
      {store + " /set {bootmgr} osdevice \"boot\"", "Element not found."},
      {store + " /set " + entry + " nx \"Sometimes\"", "The parameter is incorrect."},
      {store + " /set " + entry + " detecthal \"maybe\"", "The parameter is incorrect."},
      {store + " /set " + entry + " device \"partition=Q:\"", "The system cannot find the drive specified."},
      {store + " /set " + entry + " device \"ramdisk=[boot]\\x.wim\"",
       "The ramdisk device must be written as ramdisk=[device]\\path,{options}."},
      {store + " /set not-an-id description \"x\"", "The parameter is incorrect."},
      {store + " /deletevalue " + entry + " locale", "Element not found."},
      {store + " /delete {bootmgr}", "The parameter is incorrect."},
      {store + " /create " + entry + " /d \"again\" /application osloader", "The object already exists."},
      {store + " /create /application osloader", "The parameter is incorrect."},
      {store + " /default {current}", "The system cannot find the file specified."},
      {store + " /frobnicate", "The parameter is incorrect."},
      {" /createstore \"" + storePath + "\"", "The file exists."},
      {" /store \"C:\\nowhere\\BCD\" /enum all", "The system cannot find the file specified."},
      {" /store \"C:\\store\\notahive\" /enum all", "The configuration registry database is corrupt."},
  };
  for (const auto& c : cases) {
    Ran r = Bcd(c.args);
    // Every failure here exits with 1, whatever the reason.
    EXPECT_EQ(r.code, 1u) << c.args << "\n" << r.output;
    // More than one line also makes OneLine() false, so the product's success rule rejects every
    // case.
    EXPECT_GT(Lines(Trim(r.output)).size(), 1u) << c.args;
    EXPECT_EQ(r.LastLine(), c.lastLine) << c.args << "\n" << r.output;
  }
  EXPECT_EQ(ReadHost(Host(storePath)), bytes);
}

TEST_F(BcdeditTest, WithoutASystemStoreThereIsNothingToOpen) {
  // The winxp template has no system store. The output is the two-line failure: the store message,
  // then the reason.
  Open("winxp");
  Ran r = Bcd(" /enum all");
  EXPECT_EQ(r.code, 1u);
  EXPECT_EQ(Lines(Trim(r.output)),
            (std::vector<std::string>{"The boot configuration data store could not be opened.",
                                      "The system cannot find the file specified."}));
}

}  // namespace
}  // namespace vlm
