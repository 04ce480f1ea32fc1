/*
 * Runs the bcdedit program with built command lines and reads its text output back. The
 * constructor picks the tool's copy; each *Command method checks its inputs and returns an empty
 * line with LastError set on refusal, and RunChecked treats a one-line answer as success. Reads
 * run /enum and pass the text to ParseEnumOutput, whose entries are blocks of name and value lines
 * between empty lines. HasSystemStore decides once whether a BCD store exists and marks the boot
 * manager's disk through disks_, and GetLocalEntryState reports 0, 1 or 2 from the store or
 * boot.ini.
 */
#include "tools/bcdedit_class.h"

#include <optional>

#include "core/ini_file.h"
#include "core/sys_env.h"
#include "core/sys_files.h"
#include "core/sys_process.h"
#include "platform/files.h"
#include "platform/ioctl.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/winpath.h"

namespace vlm::tools {

namespace {

namespace wp = platform::winpath;

// Strips blanks, tabs, CR and LF at both ends; all-blank text gives an empty string.
std::string Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

bool FileExists(std::string_view path) {
  if (path.empty()) return false;
  uint32_t attributes = platform::Current().files.GetFileAttributes(path);
  // Directories count as absent; only files pass.
  return attributes != platform::kInvalidFileAttributes && !(attributes & platform::kFileAttributeDirectory);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && wp::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::vector<std::string> TrimmedLines(std::string_view output) {
  std::vector<std::string> lines;
  // Only the whole output is trimmed, so blank lines inside survive as empty strings that mark the
  // ends of /enum entries; a trailing CR is removed from each line below.
  std::string text = Trim(output);
  if (text.empty()) return lines;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (lf == std::string::npos) return lines;
    start = lf + 1;
  }
}

// A text that goes between quotes: no quote and no control character. A
// trailing backslash would quote the closing quote, so backslashes at the
// end are doubled (the command-line rules give them back as written).
std::optional<std::string> Quoted(std::string_view text) {
  for (unsigned char c : text)
    if (c == '"' || c < 0x20) return std::nullopt;
  std::string out = "\"" + std::string(text);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '\\'; --i) out += '\\';
  return out + "\"";
}

// An identifier, element name or application type: one word.
bool IsWord(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c == '"') return false;
  return true;
}

}  // namespace

// ------------------------------------------------------------------ /enum

std::vector<TEnumLine> ParseEnumOutput(std::string_view output, bool dropCustom) {
  std::vector<TEnumLine> lines;
  for (const std::string& raw : TrimmedLines(output)) {
    TEnumLine line;
    if (Trim(raw).empty()) {
      line.Empty = true;
    } else {
      // Name is the text up to the first blank; a line that begins with a blank gets an empty Name
      // and the rest as its Value.
      size_t blank = raw.find(' ');
      line.Name = raw.substr(0, blank);
      line.Value = blank == std::string::npos ? std::string() : Trim(raw.substr(blank + 1));
      // A skipped line leaves no entry at all, so positions in the result differ from those in the
      // raw output.
      if (dropCustom && StartsWithNoCase(line.Name, "custom:")) continue;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string EnumFindByDescription(const std::vector<TEnumLine>& lines, std::string_view description) {
  const std::string wanted = Trim(description);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].Empty || !wp::EqualsNoCase(lines[i].Name, "description") ||
        !wp::EqualsNoCase(lines[i].Value, wanted))
      continue;
    // Walks back from the matching line toward the start of its block (k runs from i down to 0)
    // and takes the first identifier line it meets; with none above the description in that block
    // the result is empty.
    for (size_t k = i + 1; k-- > 0;) {
      if (lines[k].Empty) break;
      if (wp::EqualsNoCase(lines[k].Name, "identifier")) return lines[k].Value;
    }
    // Only the first matching description is looked at.
    return {};
  }
  return {};
}

std::string CutElementValue(std::string_view value) {
  std::string text(value);
  // Takes the text after "="; only when a comma follows is it cut there and the first "[" and "]"
  // removed, so "ramdisk=[C:]\boot.wim,{x}" gives "C:\boot.wim" while "[C:]" alone stays as it is.
  size_t eq = text.find('=');
  if (eq != std::string::npos) text = text.substr(eq + 1);
  size_t comma = text.find(',');
  if (comma != std::string::npos) {
    text = text.substr(0, comma);
    size_t open = text.find('[');
    if (open != std::string::npos) text.erase(open, 1);
    size_t close = text.find(']');
    if (close != std::string::npos) text.erase(close, 1);
  }
  return Trim(text);
}

std::string EnumElement(const std::vector<TEnumLine>& lines, std::string_view identifier, std::string_view element) {
  const std::string wanted = Trim(identifier);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].Empty || !wp::EqualsNoCase(lines[i].Name, "identifier") || !wp::EqualsNoCase(lines[i].Value, wanted))
      continue;
    // Searches only the rest of the identifier's block, up to the next empty line, and the first
    // line with that element name wins.
    for (size_t k = i + 1; k < lines.size() && !lines[k].Empty; ++k)
      if (wp::EqualsNoCase(lines[k].Name, element)) return CutElementValue(lines[k].Value);
    return {};
  }
  return {};
}

bool EnumHasIdentifier(const std::vector<TEnumLine>& lines, std::string_view identifier) {
  const std::string wanted = Trim(identifier);
  for (const auto& line : lines)
    if (!line.Empty && wp::EqualsNoCase(line.Name, "identifier") && wp::EqualsNoCase(line.Value, wanted)) return true;
  return false;
}

// ------------------------------------------------------------ the program

TBCDEditClass::TBCDEditClass(const core::TAppConfig& config, IBootDisks* disks) : config_(config), disks_(disks) {
  auto& files = platform::Current().files;
  const std::string temporary = core::GetTempFolder() + "bcdedit.exe";
  auto copySystemTool = [&] {
    const std::string system = wp::Join(core::GetSystemFolder(), "bcdedit.exe");
    return FileExists(system) && files.CopyFile(system, temporary, false);
  };
  if (copySystemTool()) {
    ToolPath = temporary;
  } else {
    bool copied = false;
    // The retry happens only on a 64-bit system, between DisableFsRedirection and
    // RevertFsRedirection, so redirection is turned back on whatever the copy gave.
    if (platform::Current().system.Is64BitSystem()) {
      core::DisableFsRedirection();
      copied = copySystemTool();
      core::RevertFsRedirection();
    }
    // The temporary copy is used only when the copy succeeded and the file is there; otherwise the
    // program's own bcdedit.exe under config.BinDir.
    ToolPath = copied && FileExists(temporary) ? temporary : config.BinDir + "bcdedit.exe";
  }
  // UsingSystemCopy decides both whether the destructor deletes ToolPath and whether VerifyTool
  // skips verification.
  UsingSystemCopy = wp::EqualsNoCase(ToolPath, temporary);
  StoreChecked = false;
}

TBCDEditClass::~TBCDEditClass() {
  if (UsingSystemCopy) platform::Current().files.DeleteFile(ToolPath);
}

bool TBCDEditClass::VerifyTool() {
  // The copy of the system's tool is accepted as it is; the program's own copy must pass
  // config_.VerifyFile.
  if (UsingSystemCopy || config_.VerifyFile(ToolPath)) return true;
  LastError = std::string(kVerifyError);
  return false;
}

bool TBCDEditClass::IsHiveFile(std::string_view file) {
  // Opened for reading with read and write sharing, then judged by its first four bytes, which
  // must be the registry hive signature "regf".
  auto handle = platform::Current().files.CreateFile(file, platform::kGenericRead,
                                                      platform::kFileShareRead | platform::kFileShareWrite,
                                                      platform::Disposition::OpenExisting);
  if (!handle) return false;
  char signature[4] = {};
  uint32_t done = 0;
  return handle->Read(signature, 4, done) && done == 4 && std::string_view(signature, 4) == "regf";
}

// A store path that names no hive is refused: without the store word the
// command would change the running system's store instead.
bool TBCDEditClass::StoreWord(std::string_view store, std::string& word) {
  word.clear();
  // An empty store leaves the word empty, so the command works on the running system's store.
  if (store.empty()) return true;
  auto quoted = Quoted(store);
  if (!quoted || !IsHiveFile(store)) {
    LastError = "Not a BCD store: " + std::string(store);
    return false;
  }
  word = " /store " + *quoted;
  return true;
}

bool TBCDEditClass::CheckResult(std::string_view output) {
  auto lines = TrimmedLines(output);
  // Success means the trimmed output is exactly one line; otherwise its last line becomes
  // LastError, and empty output gives false with an empty LastError.
  if (lines.size() == 1) return true;
  LastError = lines.empty() ? std::string() : Trim(lines.back());
  return false;
}

bool TBCDEditClass::Run(const std::string& commandLine, std::string& output) {
  output.clear();
  return core::RunCaptured(commandLine, output);
}

bool TBCDEditClass::RunChecked(const std::string& commandLine, std::string* output) {
  // An empty line means a *Command builder refused its input and already set LastError, which is
  // left as it is.
  if (commandLine.empty() || !VerifyTool()) return false;
  std::string text;
  // Run's result is not used; success is judged from the text alone by CheckResult.
  Run(commandLine, text);
  if (output) *output = text;
  return CheckResult(text);
}

// ----------------------------------------------------------- command lines

std::string TBCDEditClass::CopyCommand(std::string_view store, std::string_view sourceId,
                                       std::string_view description) {
  std::string storeWord;
  if (!StoreWord(store, storeWord)) return {};
  auto d = Quoted(description);
  if (!IsWord(sourceId) || !d) {
    LastError = "Invalid identifier or description";
    return {};
  }
  return "\"" + ToolPath + "\"" + storeWord + " /copy " + std::string(sourceId) + " /d " + *d;
}

std::string TBCDEditClass::CreateCommand(std::string_view store, std::string_view identifier,
                                         std::string_view applicationType, std::string_view description) {
  std::string storeWord;
  if (!StoreWord(store, storeWord)) return {};
  std::string idWord, descriptionWord, typeWord, deviceWord;
  if (!identifier.empty()) {
    if (!IsWord(identifier)) {
      LastError = "Invalid identifier: " + std::string(identifier);
      return {};
    }
    idWord = " " + std::string(identifier);
  }
  if (!description.empty()) {
    auto d = Quoted(description);
    if (!d) {
      LastError = "Invalid description: " + std::string(description);
      return {};
    }
    descriptionWord = " /d " + *d;
  }
  if (!applicationType.empty()) {
    if (!IsWord(applicationType)) {
      LastError = "Invalid application type: " + std::string(applicationType);
      return {};
    }
    typeWord = " /application " + std::string(applicationType);
  }
  // An identifier containing "-", such as a braced GUID, with no application type adds /device.
  if (identifier.find('-') != std::string_view::npos && applicationType.empty()) deviceWord = " /device";
  return "\"" + ToolPath + "\"" + storeWord + " /create" + idWord + descriptionWord + typeWord + deviceWord;
}

std::string TBCDEditClass::DefaultCommand(std::string_view store, std::string_view identifier) {
  std::string storeWord;
  if (!StoreWord(store, storeWord)) return {};
  if (!IsWord(identifier)) {
    LastError = "Invalid identifier: " + std::string(identifier);
    return {};
  }
  return "\"" + ToolPath + "\"" + storeWord + " /default " + std::string(identifier);
}

std::string TBCDEditClass::DeleteCommand(std::string_view store, std::string_view identifier) {
  std::string storeWord;
  if (!StoreWord(store, storeWord)) return {};
  if (!IsWord(identifier)) {
    LastError = "Invalid identifier: " + std::string(identifier);
    return {};
  }
  return "\"" + ToolPath + "\"" + storeWord + " /delete " + std::string(identifier);
}

std::string TBCDEditClass::DeleteValueCommand(std::string_view store, std::string_view identifier,
                                              std::string_view element) {
  std::string storeWord;
  if (!StoreWord(store, storeWord)) return {};
  if (!IsWord(identifier) || !IsWord(element)) {
    LastError = "Invalid identifier or element";
    return {};
  }
  return "\"" + ToolPath + "\"" + storeWord + " /deletevalue " + std::string(identifier) + " " + std::string(element);
}

std::string TBCDEditClass::SetCommand(std::string_view store, std::string_view identifier, std::string_view element,
                                      std::string_view value) {
  std::string storeWord;
  if (!StoreWord(store, storeWord)) return {};
  auto v = Quoted(value);
  if (!IsWord(identifier) || !IsWord(element) || !v) {
    LastError = "Invalid identifier, element or value";
    return {};
  }
  return "\"" + ToolPath + "\"" + storeWord + " /set " + std::string(identifier) + " " + std::string(element) + " " +
         *v;
}

std::string TBCDEditClass::DisplayOrderCommand(std::string_view store, std::string_view identifier) {
  std::string storeWord;
  if (!StoreWord(store, storeWord)) return {};
  if (!IsWord(identifier)) {
    LastError = "Invalid identifier: " + std::string(identifier);
    return {};
  }
  return "\"" + ToolPath + "\"" + storeWord + " /displayorder " + std::string(identifier) + " /addlast";
}

std::string TBCDEditClass::TimeoutCommand(std::string_view store, int seconds) {
  std::string storeWord;
  if (!StoreWord(store, storeWord)) return {};
  return "\"" + ToolPath + "\"" + storeWord + " /timeout " + std::to_string(seconds);
}

std::string TBCDEditClass::ExportCommand(std::string_view target) {
  auto t = Quoted(target);
  // Quoted accepts an empty text, so an empty target is refused here; the export carries no store
  // word and always exports the system store.
  if (!t || target.empty()) {
    LastError = "Invalid export file: " + std::string(target);
    return {};
  }
  return "\"" + ToolPath + "\" /export " + *t;
}

std::string TBCDEditClass::EnumCommand(std::string_view store, bool all, bool verbose) {
  std::string storeWord;
  if (!StoreWord(store, storeWord)) return {};
  return "\"" + ToolPath + "\"" + storeWord + (all ? " /enum all" : "") + (verbose ? " /v" : "");
}

// ---------------------------------------------------------------- commands

bool TBCDEditClass::CopyEntry(std::string_view store, std::string_view sourceId, std::string_view description,
                              std::string& newId) {
  std::string output;
  if (!RunChecked(CopyCommand(store, sourceId, description), &output)) return false;
  // The new identifier is the first braced text of the output, braces included; output without one
  // is a failure with the trimmed output as LastError.
  size_t open = output.find('{');
  size_t close = open == std::string::npos ? std::string::npos : output.find('}', open);
  if (close == std::string::npos) {
    LastError = Trim(output);
    return false;
  }
  newId = output.substr(open, close - open + 1);
  return true;
}

bool TBCDEditClass::CreateEntry(std::string_view store, std::string& identifier, std::string_view applicationType,
                                std::string_view description) {
  std::string output;
  if (!RunChecked(CreateCommand(store, identifier, applicationType, description), &output)) return false;
  size_t open = output.find('{');
  size_t close = open == std::string::npos ? std::string::npos : output.find('}', open);
  // identifier is both in and out: it is replaced by the first braced text of the output when
  // there is one, and kept as passed otherwise.
  if (close != std::string::npos) identifier = output.substr(open, close - open + 1);
  return true;
}

bool TBCDEditClass::SetDefault(std::string_view store, std::string_view identifier) {
  return RunChecked(DefaultCommand(store, identifier));
}

bool TBCDEditClass::DeleteEntry(std::string_view store, std::string_view identifier) {
  return RunChecked(DeleteCommand(store, identifier));
}

bool TBCDEditClass::DeleteValue(std::string_view store, std::string_view identifier, std::string_view element) {
  return RunChecked(DeleteValueCommand(store, identifier, element));
}

bool TBCDEditClass::SetElement(std::string_view store, std::string_view identifier, std::string_view element,
                               std::string_view value) {
  return RunChecked(SetCommand(store, identifier, element, value));
}

bool TBCDEditClass::AddToDisplayOrder(std::string_view store, std::string_view identifier) {
  return RunChecked(DisplayOrderCommand(store, identifier));
}

bool TBCDEditClass::SetTimeout(std::string_view store, int seconds) {
  return RunChecked(TimeoutCommand(store, seconds));
}

bool TBCDEditClass::ExportStore(std::string_view target) { return RunChecked(ExportCommand(target)); }

bool TBCDEditClass::Enumerate(std::string_view store, bool all, bool verbose, std::string& output) {
  output.clear();
  std::string commandLine = EnumCommand(store, all, verbose);
  // Unlike RunChecked, the /enum text is returned as it is and success is Run's result.
  if (commandLine.empty() || !VerifyTool()) return false;
  return Run(commandLine, output);
}

std::string TBCDEditClass::FindEntryByDescription(std::string_view store, std::string_view description) {
  std::string output;
  if (!Enumerate(store, true, false, output)) return {};
  return EnumFindByDescription(ParseEnumOutput(output), description);
}

bool TBCDEditClass::DeleteEntriesByDescription(std::string_view store, std::string_view description) {
  // Enumerates again after each delete, so every entry with that description is removed in turn;
  // an empty id, a failed enumeration included, ends the loop with true.
  for (;;) {
    std::string id = FindEntryByDescription(store, description);
    if (id.empty()) return true;
    if (!DeleteEntry(store, id)) return false;
  }
}

std::string TBCDEditClass::GetElement(std::string_view store, std::string_view identifier, bool verbose,
                                      std::string_view element) {
  std::string output;
  if (!Enumerate(store, true, verbose, output)) return {};
  return EnumElement(ParseEnumOutput(output), identifier, element);
}

std::string TBCDEditClass::GetDevice(std::string_view store, std::string_view identifier, bool verbose) {
  return GetElement(store, identifier, verbose, "device");
}

std::string TBCDEditClass::GetPath(std::string_view store, std::string_view identifier, bool verbose) {
  return GetElement(store, identifier, verbose, "path");
}

bool TBCDEditClass::EntryExists(std::string_view store, std::string_view identifier) {
  std::string output;
  // Uses the verbose listing (/v), where entries are shown by their full identifiers.
  if (!Enumerate(store, true, true, output)) return false;
  return EnumHasIdentifier(ParseEnumOutput(output), identifier);
}

// ------------------------------------------------------- the system store

bool TBCDEditClass::HasSystemStore() {
  // The first call detects under storeMutex_ and caches the answer in HasStore; later calls only
  // read it.
  std::lock_guard<std::mutex> lock(storeMutex_);
  if (!StoreChecked) {
    HasStore = DetectSystemStore();
    StoreChecked = true;
  }
  return HasStore;
}

bool TBCDEditClass::DetectSystemStore() {
  auto& p = platform::Current();
  platform::OsVersionInfo version;
  // On version 6 or later outside WinPE, a loaded BCD hive is found among the top-level keys of
  // HKEY_LOCAL_MACHINE by a Description\KeyName value equal to its own key name.
  if (p.system.GetVersionEx(version) && version.major >= 6 && !core::IsWinPE()) {
    // The loaded system store names itself in its Description key.
    auto names = p.registry.EnumSubKeys(platform::RegRoot::LocalMachine, "");
    for (const auto& name : names.value_or(std::vector<std::string>{})) {
      auto keyName = p.registry.ReadValue(platform::RegRoot::LocalMachine, name + "\\Description", "KeyName");
      auto text = keyName ? keyName->AsString() : std::nullopt;
      if (text && *text == name) {
        // An empty store means the system store.
        ResolveBootDevice("");
        return true;
      }
    }
  }
  if (!disks_) return false;
  TBootPartitionFacts partition;
  if (!disks_->FindSystemBootPartition(partition)) return false;
  std::string letter;
  // A failed access is still released before returning.
  if (!disks_->AccessSystemBootPartition(true, letter) || letter.empty()) {
    std::string ignored;
    disks_->AccessSystemBootPartition(false, ignored);
    return false;
  }
  const std::string drive = wp::ExcludeTrailingSeparator(letter);
  bool found = false;
  std::string store;
  if (partition.PartitionStyle == kPartitionStyleMbr) {
    auto volume = p.files.CreateFile("\\\\.\\" + drive, platform::kGenericRead,
                                     platform::kFileShareRead | platform::kFileShareWrite,
                                     platform::Disposition::OpenExisting);
    platform::DiskGeometry geometry{};
    uint32_t returned = 0;
    if (volume && volume->DeviceIoControl(platform::kIoctlDiskGetDriveGeometry, nullptr, 0, &geometry,
                                          sizeof geometry, returned) &&
        geometry.bytesPerSector > 0) {
      std::string sector(geometry.bytesPerSector, '\0');
      uint32_t done = 0;
      // An MBR volume counts only when its first sector mentions bootmgr in any case and its
      // Boot\BCD lists at least one identifier.
      if (volume->Read(sector.data(), geometry.bytesPerSector, done) &&
          wp::ToLowerAscii(sector.substr(0, done)).find("bootmgr") != std::string::npos) {
        store = drive + "\\Boot\\BCD";
        std::string output;
        if (Enumerate(store, true, false, output))
          for (const auto& line : ParseEnumOutput(output))
            if (!line.Empty && wp::EqualsNoCase(line.Name, "identifier")) found = true;
      }
    }
  } else if (partition.PartitionStyle == kPartitionStyleGpt) {
    // On GPT the store path is taken without opening it.
    store = drive + "\\EFI\\Microsoft\\Boot\\BCD";
    found = true;
  }
  // The boot device is resolved while the partition is still accessible, since the store lies on
  // it; the access is then released in every case.
  if (found) ResolveBootDevice(store);
  std::string ignored;
  disks_->AccessSystemBootPartition(false, ignored);
  return found;
}

void TBCDEditClass::ResolveBootDevice(std::string_view store) {
  // Runs once: a BootDevice found by an earlier call stops it.
  if (!BootDevice.empty()) return;
  BootDevice = GetDevice(store, kBootMgrId, false);
  if (BootDevice.empty() || !disks_) return;
  for (int32_t disk : disks_->ListedDisks()) {
    bool marked = false;
    for (const auto& partition : disks_->DiskPartitions(disk)) {
      // The first partition with the boot flag whose letter or device name equals the boot
      // manager's device marks its disk, with UEFI for GPT, BIOS for MBR and unknown for any other
      // style.
      const bool named = (!partition.Letter.empty() && wp::EqualsNoCase(partition.Letter, BootDevice)) ||
                         (!partition.DeviceName.empty() && wp::EqualsNoCase(partition.DeviceName, BootDevice));
      if (!named || !partition.BootFlag) continue;
      disks_->MarkBootManagerDisk(disk, partition.PartitionStyle == kPartitionStyleGpt ? kBootStyleUefi
                                        : partition.PartitionStyle == kPartitionStyleMbr ? kBootStyleBios
                                                                                          : kBootStyleUnknown);
      marked = true;
      break;
    }
    if (!marked) continue;
    if (!core::IsWinPE()) {
      // Outside WinPE the current entry's loader path can override that mark: an .exe loader means
      // BIOS, an .efi loader UEFI, any other extension keeps the first mark.
      const std::string extension = wp::ToLowerAscii(wp::Extension(GetPath(store, kCurrentId, false)));
      if (extension == ".exe") disks_->MarkBootManagerDisk(disk, kBootStyleBios);
      else if (extension == ".efi") disks_->MarkBootManagerDisk(disk, kBootStyleUefi);
    }
    // Only the first marked disk is handled.
    return;
  }
}

// -------------------------------------------------------- local-mode state

int TBCDEditClass::BootIniEntryState() {
  // Returns 0 when the loader is not listed, 1 when it is listed under operating systems, and 2
  // when it is also the default.
  if (!disks_) return 0;
  std::string letter;
  int state = 0;
  if (disks_->AccessSystemBootPartition(true, letter) && !letter.empty()) {
    const std::string bootIni = wp::ExcludeTrailingSeparator(letter) + "\\boot.ini";
    // The loader is the root of the Windows folder's drive plus config_.LocalLoaderName, such as
    // "C:\" and the name; boot.ini keys are compared to it whole and case-insensitively.
    const std::string loader = wp::DriveRoot(core::GetWindowsFolder()) + config_.LocalLoaderName;
    const std::string defaultEntry = Trim(core::ini::ReadString(bootIni, "boot loader", "default").value_or(""));
    if (FileExists(loader)) {
      auto keys = core::ini::ReadKeys(bootIni, "operating systems");
      for (const auto& key : keys.value_or(std::vector<std::string>{}))
        if (wp::EqualsNoCase(key, loader)) state = wp::EqualsNoCase(defaultEntry, loader) ? 2 : 1;
    }
    // Whenever the loader is not the default, OnPreviousDefault gets the current default, which
    // may be empty.
    if (state != 2 && OnPreviousDefault) OnPreviousDefault(defaultEntry);
  }
  std::string ignored;
  // Released even when the access failed.
  disks_->AccessSystemBootPartition(false, ignored);
  return state;
}

int EnumLocalEntryState(std::string_view plainOutput, std::string_view verboseOutput, std::string* previousDefault) {
  // Both outputs are parsed the same way, custom: lines dropped, since positions found in one are
  // read in the other.
  const auto plain = ParseEnumOutput(plainOutput, true);
  const auto verbose = ParseEnumOutput(verboseOutput, true);
  std::string defaultEntry;
  for (const auto& line : plain)
    if (!line.Empty && wp::EqualsNoCase(line.Name, "default")) {
      defaultEntry = line.Value;
      break;
    }
  std::optional<size_t> defaultPosition;
  // Position of the default's identifier line in the plain listing; it stays unset when there is
  // no default line.
  for (size_t i = 0; i < plain.size() && !defaultEntry.empty(); ++i)
    if (!plain[i].Empty && wp::EqualsNoCase(plain[i].Name, "identifier") &&
        wp::EqualsNoCase(plain[i].Value, defaultEntry)) {
      defaultPosition = i;
      break;
    }

  bool ramdiskFound = false;
  std::optional<size_t> loaderPosition;
  for (size_t i = 0; i < verbose.size(); ++i) {
    if (verbose[i].Empty || !wp::EqualsNoCase(verbose[i].Name, "identifier")) continue;
    if (wp::EqualsNoCase(verbose[i].Value, kRamdiskOptionsId)) ramdiskFound = true;
    // Only the first line naming kLocalEntryId counts.
    if (wp::EqualsNoCase(verbose[i].Value, kLocalEntryId) && !loaderPosition) loaderPosition = i;
  }

  // The two outputs list the same lines in the same order, so a position in
  // one names the same line in the other.
  int state = 0;
  // 1 needs both the ramdisk options entry and the local entry; 2 also needs the plain line at the
  // local entry's position to equal the default. Example: the local entry at position 20 of the
  // verbose listing and plain[20] holding the default give 2.
  if (ramdiskFound && loaderPosition)
    state = !defaultEntry.empty() && *loaderPosition < plain.size() &&
                    wp::EqualsNoCase(plain[*loaderPosition].Value, defaultEntry)
                ? 2
                : 1;
  if (previousDefault) {
    previousDefault->clear();
    // When the entry is not the default, the previous default is read from the verbose listing at
    // the default's plain position, so it is that line's identifier as the verbose listing writes
    // it.
    if (state != 2 && defaultPosition && *defaultPosition < verbose.size() &&
        wp::EqualsNoCase(verbose[*defaultPosition].Name, "identifier"))
      *previousDefault = verbose[*defaultPosition].Value;
  }
  return state;
}

int TBCDEditClass::GetLocalEntryState(std::string_view store) {
  // Without a BCD store the boot.ini check runs, and it reports the previous default itself.
  if (!HasSystemStore()) return BootIniEntryState();
  if (!VerifyTool()) return 0;
  std::string plain, verbose;
  // The store is listed twice, plain and verbose, and both listings must succeed.
  if (!Enumerate(store, true, false, plain) || !Enumerate(store, true, true, verbose)) return 0;
  std::string previousDefault;
  int state = EnumLocalEntryState(plain, verbose, &previousDefault);
  if (!previousDefault.empty() && OnPreviousDefault) OnPreviousDefault(previousDefault);
  return state;
}

}  // namespace vlm::tools
