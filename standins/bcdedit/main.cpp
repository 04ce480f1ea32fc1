// The boot configuration editor of the simulated PC.
//
//   bcdedit [/store FILE] /enum [all|active|firmware|bootapp|bootmgr|osloader|
//                                resume|memdiag|ntldr|inherit|device|{id}] [/v]
//   bcdedit /createstore FILE
//   bcdedit [/store FILE] /create [{id}] [/d DESC] [/application TYPE | /inherit [TYPE] | /device]
//   bcdedit [/store FILE] /copy {id} /d DESC
//   bcdedit [/store FILE] /set {id} ELEMENT VALUE...
//   bcdedit [/store FILE] /deletevalue {id} ELEMENT
//   bcdedit [/store FILE] /delete {id} [/f] [/cleanup | /nocleanup]
//   bcdedit [/store FILE] /default {id}
//   bcdedit [/store FILE] /displayorder|/toolsdisplayorder {id}... [/addfirst | /addlast | /remove]
//   bcdedit [/store FILE] /timeout SECONDS
//   bcdedit [/store FILE] /export FILE | /import FILE
//
// Stores are registry hives in the BCD layout (platform/sim/bcd_store.h).
// Without /store the command works on the system store: the hive the
// registry loads as HKLM\BCD00000000. Success prints one line; failures
// print what failed and the system's reason and exit with 1. Output is in
// the machine's ANSI code page.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/bcd_store.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry_mounts.h"
#include "platform/winpath.h"

namespace {

using namespace vlm;
namespace bcd = vlm::sim::bcd;
namespace fs = std::filesystem;
namespace wp = vlm::platform::winpath;
using platform::RegValue;

// Printed alone after a successful change, export or store creation, and as the last line of every
// command that ends in Save.
constexpr const char* kDone = "The operation completed successfully.";
constexpr const char* kHelp = "Run \"bcdedit /?\" for command line assistance.";
constexpr const char* kNotFound = "The system cannot find the file specified.";
constexpr const char* kBadParameter = "The parameter is incorrect.";

// A failed command: the lines bcdedit prints for it.
struct Failure {
  std::vector<std::string> lines;
};

// Every error path ends here. The throw unwinds through Run, so a WriteLock taken there is
// released before main prints the lines.
[[noreturn]] void Fail(std::vector<std::string> lines) { throw Failure{std::move(lines)}; }

// Used for an unknown command, a stray switch or an extra argument; the offending token is echoed
// as given.
[[noreturn]] void BadSwitch(const std::string& arg) {
  Fail({"Invalid command line switch: " + arg, kHelp, kBadParameter});
}

// Both '/' and '-' start a switch, so any argument beginning with '-' is treated as one wherever
// IsSwitch is checked.
bool IsSwitch(const std::string& a) { return !a.empty() && (a[0] == '/' || a[0] == '-'); }
bool SwitchIs(const std::string& a, const char* name) {
  // Compares everything after the one prefix character without regard to case, so "-STORE" and
  // "/store" both match "store".
  return IsSwitch(a) && wp::EqualsNoCase(std::string_view(a).substr(1), name);
}

// Accepts plain decimal or hex with a 0x/0X prefix. "0x1F" gives 31. "0x" alone is too short to
// take the hex branch, so it stays decimal and fails on the 'x'.
std::optional<uint64_t> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits = digits.substr(2);
  }
  // The 16-digit limit keeps stoull from overflowing: 16 hex digits fill exactly 64 bits, and any
  // 16 decimal digits stay below 10^16. With the digit check as well, stoull cannot throw here.
  if (digits.empty() || digits.size() > 16 ||
      digits.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(digits, nullptr, base);
}

// Case-insensitive words; anything else, including an empty string, yields no value, and callers
// report that as a bad parameter.
std::optional<bool> ParseBoolean(const std::string& text) {
  for (const char* yes : {"yes", "on", "true", "1"})
    if (wp::EqualsNoCase(text, yes)) return true;
  for (const char* no : {"no", "off", "false", "0"})
    if (wp::EqualsNoCase(text, no)) return false;
  return std::nullopt;
}

// Holds one command's state: the /store and /v options, the store opened lazily and then cached,
// the cached {current} lookup, and the CRLF text that main prints on success.
class BcdEdit {
 public:
  BcdEdit() : machine_(sim::Machine::Current()), platform_(platform::Current()) {}

  // Takes the arguments with the program name already removed. Returns the exit code on success;
  // every failure leaves by throwing Failure instead.
  int Run(std::vector<std::string> args) {
    // Options that may stand anywhere: the store and /v.
    for (size_t i = 0; i < args.size();) {
      // i is not advanced after an erase, so the token that moves into slot i is checked next. For
      // example, "/enum /v all" becomes "/enum all" with verbose_ set. A later /store replaces an
      // earlier one.
      if (SwitchIs(args[i], "store")) {
        if (i + 1 >= args.size()) Fail({"The store path is missing.", kHelp, kBadParameter});
        storeArg_ = args[i + 1];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      } else if (SwitchIs(args[i], "v")) {
        verbose_ = true;
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    // With nothing left, the tool behaves as "/enum active".
    if (args.empty()) return Enumerate({});
    // Only the command word is lowercased. Its own arguments keep their case and are compared
    // case-insensitively where it matters.
    const std::string command = wp::ToLowerAscii(args[0]);
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "/enum" || command == "-enum") return Enumerate(rest);
    if (command == "/createstore" || command == "-createstore") return CreateStore(rest);
    if (command == "/export" || command == "-export") return Export(rest);
    // Everything else changes the store; one writer at a time.
    sim::Machine::WriteLock lock(machine_);
    if (command == "/create" || command == "-create") return Create(rest);
    if (command == "/copy" || command == "-copy") return Copy(rest);
    if (command == "/set" || command == "-set") return Set(rest);
    if (command == "/deletevalue" || command == "-deletevalue") return DeleteValue(rest);
    if (command == "/delete" || command == "-delete") return Delete(rest);
    if (command == "/default" || command == "-default") return Default(rest);
    if (command == "/displayorder" || command == "-displayorder") return DisplayOrder(rest, bcd::el::kDisplayOrder);
    if (command == "/toolsdisplayorder" || command == "-toolsdisplayorder")
      return DisplayOrder(rest, bcd::el::kToolsDisplayOrder);
    if (command == "/timeout" || command == "-timeout") return Timeout(rest);
    if (command == "/import" || command == "-import") return Import(rest);
    // BadSwitch never returns, so control cannot fall off the end of Run.
    BadSwitch(args[0]);
  }

  const std::string& Output() const { return out_; }

 private:
  // Every line ends in CRLF; main converts the whole text to the ANSI code page only at the end.
  void Line(const std::string& text) { out_ += text + "\r\n"; }

  // --- the store --------------------------------------------------------------

  fs::path HostPath(const std::string& windowsPath) {
    // When GetFullPathName yields nothing, the raw argument is mapped as given. A path the machine
    // cannot map fails as a store that could not be opened.
    std::string full = platform_.files.GetFullPathName(windowsPath);
    auto host = machine_.MapPath(full.empty() ? windowsPath : full);
    if (!host) Fail({"The boot configuration data store could not be opened.", kNotFound});
    return *host;
  }

  fs::path StoreFile() {
    if (!storeArg_.empty()) return HostPath(storeArg_);
    // Uses the first LocalMachine mount named BCD00000000 whose file resolves. A mount whose file
    // cannot be mapped is skipped, not reported, and the search goes on to the next one.
    for (const auto& m : sim::ReadMountTable(machine_).mounts) {
      if (m.root != platform::RegRoot::LocalMachine || !wp::EqualsNoCase(m.name, "BCD00000000")) continue;
      std::optional<fs::path> file = m.systemStore ? sim::FindSystemStoreFile(machine_) : machine_.MapPath(m.file);
      if (file) return *file;
    }
    Fail({"The boot configuration data store could not be opened.", kNotFound});
  }

  // Opens at most once per run. Later calls return the cached store whatever `writable` they pass,
  // so the first call decides the mode.
  bcd::Store& OpenStore(bool writable) {
    if (store_) return *store_;
    std::string error;
    store_ = bcd::Store::Open(StoreFile(), writable, error);
    if (!store_) Fail({"The boot configuration data store could not be opened.", error});
    return *store_;
  }

  // Must follow an OpenStore call, since it dereferences store_. On success it prints the shared
  // completion line.
  int Save() {
    std::string error;
    if (!store_->Commit(error)) Fail({"The boot configuration data store could not be saved.", error});
    Line(kDone);
    return 0;
  }

  // --- identifiers ---------------------------------------------------------------

  std::optional<std::string> Current() {
    // currentChecked_ lets a failed lookup be cached too, so CurrentLoaderId runs at most once
    // even when it finds nothing.
    if (!currentChecked_) {
      current_ = bcd::CurrentLoaderId(machine_);
      currentChecked_ = true;
    }
    return current_;
  }

  // Reads the boot manager's default element and lowercases it so it compares equal to resolved
  // ids.
  std::optional<std::string> DefaultOf(bcd::Store& store) {
    auto d = store.String(bcd::kBootMgrId, bcd::el::kDefault);
    if (d) return bcd::LowerGuid(*d);
    return std::nullopt;
  }

  // Shared by {current} or {default} that cannot be resolved, a missing entry and a store without
  // a boot manager, so all of them print the same two lines.
  [[noreturn]] static void Unreferenced() {
    Fail({"An error occurred while attempting to reference the specified entry.", kNotFound});
  }

  // The identifier an argument names ("{bootmgr}", "{current}", "{default}",
  // a GUID), lower case. With `mustExist` the store must hold it.
  std::string Resolve(bcd::Store& store, const std::string& text, bool mustExist) {
    // {current} and {default} are tested before the well-known table, so they never reach
    // FindWellKnown. A text matching none of the four forms fails at once, whatever `mustExist`
    // says.
    std::string id;
    if (wp::EqualsNoCase(text, "{current}")) {
      auto c = Current();
      if (!c) Unreferenced();
      id = *c;
    } else if (wp::EqualsNoCase(text, "{default}")) {
      auto d = DefaultOf(store);
      if (!d) Unreferenced();
      id = *d;
    } else if (const auto* w = bcd::FindWellKnown(text)) {
      id = w->id;
    } else if (bcd::IsGuidText(text)) {
      id = bcd::LowerGuid(text);
    } else {
      Fail({"The entry identifier " + text + " is not valid.", kHelp, kBadParameter});
    }
    if (mustExist && !store.Find(id)) Unreferenced();
    return id;
  }

  // True for brace-wrapped names that are not GUIDs, such as "{bootmgr}" or "{current}". Delete
  // uses it to demand /f.
  static bool IsAlias(const std::string& text) { return !text.empty() && text[0] == '{' && !bcd::IsGuidText(text); }

  // How /enum shows an identifier: aliases unless /v.
  std::string Shown(bcd::Store& store, const std::string& id) {
    // Checks run in order of precedence: an entry that is both the current loader and the default
    // shows as {current}. With /v the lowercase GUID is shown unchanged.
    const std::string lower = bcd::LowerGuid(id);
    if (verbose_) return lower;
    if (auto c = Current(); c && *c == lower) return "{current}";
    if (auto d = DefaultOf(store); d && *d == lower) return "{default}";
    if (const auto* w = bcd::FindWellKnown(lower)) return w->alias;
    return lower;
  }

  uint32_t ElementOf(bcd::Store& store, const std::string& id, const std::string& name) {
    // An entry with no type is looked up with type 0, so only names that ElementByName accepts for
    // that type are found.
    auto element = bcd::ElementByName(name, store.Type(id).value_or(0));
    if (!element)
      Fail({"The element data type specified is not recognized, or does not apply to the specified entry.", kHelp,
            "Element not found."});
    return *element;
  }

  // --- /enum ---------------------------------------------------------------------

  static int Group(uint32_t type) {
    // Sort rank for /enum lists; lower ranks print first. The test for rank 2 is the same bit test
    // the "firmware" filter uses: top four bits 1 and bits 20–23 equal to 1. Other types whose top
    // four bits are 1 or 2 fall into ranks 8 and 9, and all remaining types into 10.
    if (type == bcd::kFwBootMgr) return 0;
    if (type == bcd::kBootMgr) return 1;
    if ((type >> 28) == 1 && ((type >> 20) & 0xF) == 1) return 2;
    if (type == bcd::kOsLoader) return 3;
    if (type == bcd::kResume) return 4;
    if (type == bcd::kMemDiag) return 5;
    if (type == bcd::kNtldr) return 6;
    if (type == bcd::kBootSector) return 7;
    if ((type >> 28) == 1) return 8;
    if ((type >> 28) == 2) return 9;
    return 10;
  }

  // Only the ten names in Enumerate's kFilters reach this function. "active" and "{id}" are
  // handled before it and never call it.
  bool Matches(const std::string& filter, uint32_t type) {
    const uint32_t kind = type >> 28;
    if (filter == "all") return true;
    if (filter == "firmware") return kind == 1 && ((type >> 20) & 0xF) == 1;
    if (filter == "bootapp") return kind == 1;
    if (filter == "bootmgr") return type == bcd::kBootMgr;
    if (filter == "osloader") return type == bcd::kOsLoader;
    if (filter == "resume") return type == bcd::kResume;
    if (filter == "memdiag") return type == bcd::kMemDiag;
    if (filter == "ntldr") return type == bcd::kNtldr;
    if (filter == "inherit") return kind == 2;
    if (filter == "device") return kind == 3;
    return false;
  }

  int Enumerate(const std::vector<std::string>& args) {
    // At most one list type or identifier is allowed after /enum; the second extra token is the
    // one reported.
    if (args.size() > 1) BadSwitch(args[1]);
    std::string filter = args.empty() ? "active" : wp::ToLowerAscii(args[0]);
    bcd::Store& store = OpenStore(false);
    std::vector<std::string> ids;
    // Shows the boot manager followed by its display order. Listed entries missing from the store
    // are skipped without a message.
    if (filter == "active") {
      if (store.Find(bcd::kBootMgrId)) ids.push_back(bcd::kBootMgrId);
      for (const auto& id : store.ObjectList(bcd::kBootMgrId, bcd::el::kDisplayOrder).value_or(std::vector<std::string>{}))
        if (store.Find(id)) ids.push_back(bcd::LowerGuid(id));
    } else if (!filter.empty() && filter[0] == '{') {
      ids.push_back(Resolve(store, args[0], true));
    } else {
      static const char* const kFilters[] = {"all",    "firmware", "bootapp", "bootmgr", "osloader",
                                             "resume", "memdiag",  "ntldr",   "inherit", "device"};
      if (std::none_of(std::begin(kFilters), std::end(kFilters), [&](const char* f) { return filter == f; }))
        Fail({"The list type " + args[0] + " is not valid.", kHelp, kBadParameter});
      struct Entry {
        int group;
        std::string id;
      };
      std::vector<Entry> entries;
      for (const auto& id : store.Objects()) {
        const uint32_t type = store.Type(id).value_or(0);
        if (Matches(filter, type)) entries.push_back({Group(type), bcd::LowerGuid(id)});
      }
      // The comparator is a strict total order, group first and then lowercase id, so the listing
      // does not depend on the order of store.Objects().
      std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.group != b.group ? a.group < b.group : a.id < b.id;
      });
      for (const auto& e : entries) ids.push_back(e.id);
    }
    // The same message covers an empty store, a filter with no match and an empty display order
    // without a boot manager.
    if (ids.empty()) {
      Line("There are no matching objects or the store is empty.");
      return 0;
    }
    for (const auto& id : ids) PrintObject(store, id);
    return 0;
  }

  void Field(const std::string& name, const std::string& value) {
    std::string line = name;
    // Pads names to a 24-column value column. "identifier" (10 characters) gets 14 spaces; names
    // of 24 or more characters get a single space.
    line += name.size() < 24 ? std::string(24 - name.size(), ' ') : " ";
    Line(line + value);
  }

  // Extra values go on continuation lines with an empty name, so they line up under the first
  // value.
  void FieldList(const std::string& name, const std::vector<std::string>& values) {
    if (values.empty()) {
      Field(name, "");
      return;
    }
    Field(name, values[0]);
    for (size_t i = 1; i < values.size(); ++i) Field("", values[i]);
  }

  void PrintObject(bcd::Store& store, const std::string& id) {
    const uint32_t type = store.Type(id).value_or(0);
    // The underline is as long as the heading. A blank line separates objects.
    const std::string heading = bcd::ObjectHeading(type, id);
    Line("");
    Line(heading);
    Line(std::string(heading.size(), '-'));
    // The identifier row always comes first, before the elements in the order store.Elements
    // returns them.
    Field("identifier", Shown(store, id));
    for (uint32_t element : store.Elements(id)) {
      auto value = store.Element(id, element);
      // Elements that cannot be read are left out of the listing rather than shown empty.
      if (!value) continue;
      const std::string name = bcd::ElementName(element, type);
      switch (bcd::FormatOf(element)) {
        case bcd::Format::Device:
          Field(name, bcd::DeviceText(machine_, bcd::DecodeDevice(value->bytes), verbose_));
          break;
        case bcd::Format::String:
          Field(name, value->AsString().value_or(""));
          break;
        case bcd::Format::Object:
          Field(name, Shown(store, value->AsString().value_or("")));
          break;
        case bcd::Format::ObjectList: {
          std::vector<std::string> shown;
          for (const auto& o : value->AsMultiString().value_or(std::vector<std::string>{}))
            shown.push_back(Shown(store, o));
          FieldList(name, shown);
          break;
        }
        case bcd::Format::Integer: {
          // A value that AsInteger cannot decode shows as empty. Otherwise a symbolic name is
          // preferred over the decimal number when IntegerName has one.
          auto n = bcd::AsInteger(*value);
          if (!n) {
            Field(name, "");
          } else if (auto named = bcd::IntegerName(element, type, *n)) {
            Field(name, *named);
          } else {
            Field(name, std::to_string(*n));
          }
          break;
        }
        case bcd::Format::Boolean: {
          auto b = bcd::AsBoolean(*value);
          // An unreadable boolean prints as "No", the same as a stored false.
          Field(name, b && *b ? "Yes" : "No");
          break;
        }
        case bcd::Format::IntegerList: {
          std::vector<std::string> shown;
          for (uint64_t n : bcd::AsIntegerList(*value).value_or(std::vector<uint64_t>{}))
            shown.push_back(std::to_string(n));
          FieldList(name, shown);
          break;
        }
      }
    }
  }

  // --- changing commands -----------------------------------------------------------

  int CreateStore(const std::vector<std::string>& args) {
    // Takes exactly one path argument that does not look like a switch.
    if (args.size() != 1 || IsSwitch(args[0])) Fail({"The store path is missing.", kHelp, kBadParameter});
    fs::path file = HostPath(args[0]);
    // The error_code overloads keep the checks from throwing. A failed is_directory check reads as
    // "path not found".
    std::error_code ec;
    // Refuses to replace an existing file, so /createstore cannot wipe a store.
    if (fs::exists(file, ec)) Fail({"The store creation operation has failed.", "The file exists."});
    if (!fs::is_directory(file.parent_path(), ec))
      Fail({"The store creation operation has failed.", "The system cannot find the path specified."});
    std::string error;
    if (!bcd::Store::CreateEmpty(file, error)) Fail({"The store creation operation has failed.", error});
    Line(kDone);
    return 0;
  }

  // Only these four names are accepted for /application. Any other name fails with the name echoed
  // back.
  static uint32_t ApplicationType(const std::string& name) {
    const std::string t = wp::ToLowerAscii(name);
    if (t == "osloader") return bcd::kOsLoader;
    if (t == "resume") return bcd::kResume;
    if (t == "bootsector") return bcd::kBootSector;
    if (t == "startup") return bcd::kStartup;
    Fail({"The application type " + name + " is not valid.", kHelp, kBadParameter});
  }

  static uint32_t InheritType(const std::string& name) {
    const std::string t = wp::ToLowerAscii(name);
    if (t == "bootmgr") return 0x20200002;
    if (t == "osloader") return bcd::kInheritOsLoader;
    if (t == "resume") return bcd::kInheritResume;
    if (t == "memdiag") return 0x20200005;
    if (t == "device") return bcd::kInheritDevice;
    Fail({"The inherit type " + name + " is not valid.", kHelp, kBadParameter});
  }

  // Parses the arguments, works out an id and a type, then creates the entry and commits it. It
  // commits directly instead of calling Save because the success message is different.
  int Create(const std::vector<std::string>& args) {
    bcd::Store& store = OpenStore(true);
    std::string idText, description;
    bool haveDescription = false;
    int kinds = 0;  // how many of /application, /inherit and /device were given
    std::optional<uint32_t> type;
    // Switches may come in any order. The first non-switch token is the identifier, and a second
    // one fails as a bad switch.
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (SwitchIs(a, "d")) {
        if (i + 1 >= args.size()) Fail({"The description is missing.", kHelp, kBadParameter});
        description = args[++i];
        haveDescription = true;
      } else if (SwitchIs(a, "application")) {
        if (i + 1 >= args.size()) Fail({"The application type is missing.", kHelp, kBadParameter});
        type = ApplicationType(args[++i]);
        ++kinds;
      } else if (SwitchIs(a, "inherit")) {
        ++kinds;
        type = bcd::kInheritLibrary;
        // /inherit takes the next token as its type only when that token is not a switch. An
        // identifier placed right after a bare /inherit is therefore read as an inherit type,
        // which fails.
        if (i + 1 < args.size() && !IsSwitch(args[i + 1])) type = InheritType(args[++i]);
      } else if (SwitchIs(a, "device")) {
        ++kinds;
        type = bcd::kDeviceOptions;
      } else if (IsSwitch(a) || !idText.empty()) {
        BadSwitch(a);
      } else {
        idText = a;
      }
    }
    if (kinds > 1)
      Fail({"Only one of /application, /inherit and /device may be given.", kHelp, kBadParameter});
    std::string id;
    if (!idText.empty()) {
      // These two aliases name entries that already exist, so they cannot name a new one.
      if (wp::EqualsNoCase(idText, "{current}") || wp::EqualsNoCase(idText, "{default}"))
        Fail({"The entry identifier " + idText + " cannot be used to create an entry.", kHelp, kBadParameter});
      id = Resolve(store, idText, false);
      // A well-known id with no explicit kind takes its type from the well-known table.
      if (!type)
        if (const auto* w = bcd::FindWellKnown(id)) type = w->type;
    } else {
      id = bcd::NewGuid();
    }
    if (!type) Fail({"An application type must be given for the new entry.", kHelp, kBadParameter});
    // Entries whose type has 1 in its top four bits (the "bootapp" kind) need /d. Inherit and
    // device entries may be created without one.
    if ((*type >> 28) == 1 && !haveDescription)
      Fail({"A description must be given for the new entry.", kHelp, kBadParameter});
    // Resolve above did not require existence, so duplicates are caught here with their own
    // message.
    if (store.Find(id))
      Fail({"An error occurred while attempting to create the specified entry.", "The object already exists."});
    if (!store.Create(id, *type) ||
        (haveDescription && !store.SetElement(id, bcd::el::kDescription, bcd::StringValue(description))))
      Fail({"An error occurred while attempting to create the specified entry.", "The store cannot be written."});
    std::string error;
    if (!store.Commit(error)) Fail({"The boot configuration data store could not be saved.", error});
    const auto* w = bcd::FindWellKnown(id);
    // Well-known ids are reported by alias, others by their GUID.
    Line("The entry " + std::string(w ? w->alias : id) + " was successfully created.");
    return 0;
  }

  int Copy(const std::vector<std::string>& args) {
    bcd::Store& store = OpenStore(true);
    // The form is fixed: the entry first, then /d, then the description, with nothing else.
    if (args.size() != 3 || !SwitchIs(args[1], "d"))
      Fail({"The copy command needs an entry and a description (/d).", kHelp, kBadParameter});
    const std::string source = Resolve(store, args[0], true);
    const std::string id = bcd::NewGuid();
    // Once ok is false, the && short-circuits every later SetElement, so nothing more is written
    // after the first failure. A source with no type is copied with type 0.
    bool ok = store.Create(id, store.Type(source).value_or(0));
    for (uint32_t element : store.Elements(source)) {
      auto value = store.Element(source, element);
      ok = ok && value && store.SetElement(id, element, *value);
    }
    // Copied elements include the source's description, which is then overwritten with the new
    // one.
    ok = ok && store.SetElement(id, bcd::el::kDescription, bcd::StringValue(args[2]));
    if (!ok) Fail({"An error occurred while attempting to copy the specified entry.", "The store cannot be written."});
    std::string error;
    if (!store.Commit(error)) Fail({"The boot configuration data store could not be saved.", error});
    Line("The entry was successfully copied to " + id + ".");
    return 0;
  }

  // Accepts only the forms Resolve understands, without requiring the entry to exist. Anything
  // else fails with the element-data message instead of Resolve's identifier message.
  std::string ResolveObjectValue(bcd::Store& store, const std::string& text) {
    if (wp::EqualsNoCase(text, "{current}") || wp::EqualsNoCase(text, "{default}") || bcd::FindWellKnown(text) ||
        bcd::IsGuidText(text))
      return Resolve(store, text, false);
    Fail({"An error has occurred setting the element data.", kBadParameter});
  }

  RegValue ParseValue(bcd::Store& store, const std::string& id, uint32_t element, const std::vector<std::string>& v) {
    const bcd::Format format = bcd::FormatOf(element);
    const bool list = format == bcd::Format::ObjectList || format == bcd::Format::IntegerList;
    // Non-list formats take exactly one value token; list formats take one or more.
    if (v.empty() || (!list && v.size() != 1)) Fail({"An error has occurred setting the element data.", kBadParameter});
    switch (format) {
      case bcd::Format::String:
        return bcd::StringValue(v[0]);
      case bcd::Format::Device: {
        bcd::Device device;
        std::string error;
        if (!bcd::ParseDevice(machine_, v[0], device, error))
          Fail({"An error has occurred setting the element data.", error});
        return RegValue::Binary(bcd::EncodeDevice(device));
      }
      case bcd::Format::Object:
        return bcd::ObjectValue(ResolveObjectValue(store, v[0]));
      case bcd::Format::ObjectList: {
        std::vector<std::string> ids;
        for (const auto& t : v) ids.push_back(ResolveObjectValue(store, t));
        return bcd::ObjectListValue(ids);
      }
      case bcd::Format::Integer: {
        // Tries a symbolic name for this element and entry type first, then a number. For example,
        // "0x10" gives 16 when no name matches.
        auto n = bcd::IntegerByName(element, store.Type(id).value_or(0), v[0]);
        if (!n) n = ParseNumber(v[0]);
        if (!n) Fail({"An error has occurred setting the element data.", kBadParameter});
        return bcd::IntegerValue(*n);
      }
      case bcd::Format::Boolean: {
        auto b = ParseBoolean(v[0]);
        if (!b) Fail({"An error has occurred setting the element data.", kBadParameter});
        return bcd::BooleanValue(*b);
      }
      case bcd::Format::IntegerList: {
        std::vector<uint64_t> values;
        for (const auto& t : v) {
          auto n = ParseNumber(t);
          if (!n) Fail({"An error has occurred setting the element data.", kBadParameter});
          values.push_back(*n);
        }
        return bcd::IntegerListValue(values);
      }
    }
    // Reached only if FormatOf returns a value none of the cases above handles.
    Fail({"An error has occurred setting the element data.", kBadParameter});
  }

  int Set(const std::vector<std::string>& args) {
    bcd::Store& store = OpenStore(true);
    if (args.size() < 3) Fail({"The set command needs an entry, an element and a value.", kHelp, kBadParameter});
    const std::string id = Resolve(store, args[0], true);
    const uint32_t element = ElementOf(store, id, args[1]);
    // Every token after the element name is part of the value, which lets list elements take
    // several entries.
    RegValue value = ParseValue(store, id, element, std::vector<std::string>(args.begin() + 2, args.end()));
    if (!store.SetElement(id, element, value))
      Fail({"An error has occurred setting the element data.", "The store cannot be written."});
    return Save();
  }

  int DeleteValue(const std::vector<std::string>& args) {
    bcd::Store& store = OpenStore(true);
    if (args.size() != 2) Fail({"The deletevalue command needs an entry and an element.", kHelp, kBadParameter});
    const std::string id = Resolve(store, args[0], true);
    const uint32_t element = ElementOf(store, id, args[1]);
    // Deleting an element the entry does not hold fails here instead of succeeding silently.
    if (!store.DeleteElement(id, element)) Fail({"An error has occurred setting the element data.", "Element not found."});
    return Save();
  }

  // Takes `id` out of every object and object-list element of the store.
  void RemoveReferences(bcd::Store& store, const std::string& id) {
    // Ids are compared without regard to case. An object element naming `id` is removed. A list
    // loses only the matching items, and it is removed when nothing is left: a list of {a},{b}
    // with {a} deleted becomes {b}, and a list of just {a} is removed.
    for (const auto& object : store.Objects()) {
      for (uint32_t element : store.Elements(object)) {
        const bcd::Format format = bcd::FormatOf(element);
        if (format == bcd::Format::Object) {
          auto v = store.String(object, element);
          if (v && wp::EqualsNoCase(*v, id)) store.DeleteElement(object, element);
        } else if (format == bcd::Format::ObjectList) {
          auto list = store.ObjectList(object, element).value_or(std::vector<std::string>{});
          std::vector<std::string> kept;
          for (const auto& o : list)
            if (!wp::EqualsNoCase(o, id)) kept.push_back(o);
          // Lists that do not mention `id` are not rewritten.
          if (kept.size() == list.size()) continue;
          if (kept.empty())
            store.DeleteElement(object, element);
          else
            store.SetElement(object, element, bcd::ObjectListValue(kept));
        }
      }
    }
  }

  int Delete(const std::vector<std::string>& args) {
    bcd::Store& store = OpenStore(true);
    // The entry must come first; only /f, /cleanup and /nocleanup may follow it. Without either
    // cleanup switch, references are removed.
    if (args.empty() || IsSwitch(args[0])) Fail({"The delete command needs an entry.", kHelp, kBadParameter});
    bool force = false, cleanup = true;
    for (size_t i = 1; i < args.size(); ++i) {
      if (SwitchIs(args[i], "f"))
        force = true;
      else if (SwitchIs(args[i], "cleanup"))
        cleanup = true;
      else if (SwitchIs(args[i], "nocleanup"))
        cleanup = false;
      else
        BadSwitch(args[i]);
    }
    const std::string id = Resolve(store, args[0], true);
    // The entry has already been resolved and checked to exist. /f is needed both for an alias and
    // for a GUID that belongs to the well-known table.
    if (!force && (IsAlias(args[0]) || bcd::FindWellKnown(id)))
      Fail({"The entry " + args[0] + " has a well-known identifier and is deleted only with /f.", kHelp,
            kBadParameter});
    if (!store.Delete(id))
      Fail({"An error occurred while attempting to delete the specified entry.", "The store cannot be written."});
    // Runs after the delete, so references are only cleaned up once the entry is actually gone.
    if (cleanup) RemoveReferences(store, id);
    return Save();
  }

  void NeedBootManager(bcd::Store& store) {
    if (!store.Find(bcd::kBootMgrId)) Unreferenced();
  }

  // Needs a boot manager object to hold the default. The target entry must exist in the store.
  int Default(const std::vector<std::string>& args) {
    bcd::Store& store = OpenStore(true);
    if (args.size() != 1) Fail({"The default command needs one entry.", kHelp, kBadParameter});
    NeedBootManager(store);
    const std::string id = Resolve(store, args[0], true);
    if (!store.SetElement(bcd::kBootMgrId, bcd::el::kDefault, bcd::ObjectValue(id)))
      Fail({"An error has occurred setting the element data.", "The store cannot be written."});
    return Save();
  }

  int DisplayOrder(const std::vector<std::string>& args, uint32_t element) {
    bcd::Store& store = OpenStore(true);
    NeedBootManager(store);
    std::vector<std::string> ids;
    std::string mode;
    for (const auto& a : args) {
      // Only one of /addfirst, /addlast and /remove may be given; a second one fails as a bad
      // switch.
      if (SwitchIs(a, "addfirst") || SwitchIs(a, "addlast") || SwitchIs(a, "remove")) {
        if (!mode.empty()) BadSwitch(a);
        mode = wp::ToLowerAscii(a.substr(1));
      } else if (IsSwitch(a)) {
        BadSwitch(a);
      } else {
        ids.push_back(a);
      }
    }
    // Without a mode, the ids replace the whole list. With a mode, exactly one id is allowed.
    if (ids.empty() || (!mode.empty() && ids.size() != 1))
      Fail({"The display order command needs the entries to list.", kHelp, kBadParameter});
    std::vector<std::string> resolved;
    // /remove does not require the entry to exist, so references to deleted entries can still be
    // taken out.
    for (const auto& t : ids) resolved.push_back(Resolve(store, t, mode != "remove"));
    std::vector<std::string> list = store.ObjectList(bcd::kBootMgrId, element).value_or(std::vector<std::string>{});
    auto without = [&](const std::string& id) {
      std::vector<std::string> kept;
      for (const auto& o : list)
        if (!wp::EqualsNoCase(o, id)) kept.push_back(o);
      return kept;
    };
    // The add modes remove any earlier copy before inserting, so an entry appears once. For
    // example, [A,B,C] with /addfirst C becomes [C,A,B].
    if (mode.empty()) {
      list = resolved;
    } else if (mode == "addlast") {
      list = without(resolved[0]);
      list.push_back(resolved[0]);
    } else if (mode == "addfirst") {
      list = without(resolved[0]);
      list.insert(list.begin(), resolved[0]);
    } else {
      list = without(resolved[0]);
    }
    // An empty list removes the element. Deleting an element that is already absent is not treated
    // as an error.
    bool ok = list.empty() ? (store.DeleteElement(bcd::kBootMgrId, element) || true)
                           : store.SetElement(bcd::kBootMgrId, element, bcd::ObjectListValue(list));
    if (!ok) Fail({"An error has occurred setting the element data.", "The store cannot be written."});
    return Save();
  }

  int Timeout(const std::vector<std::string>& args) {
    bcd::Store& store = OpenStore(true);
    if (args.size() != 1) Fail({"The timeout command needs a number of seconds.", kHelp, kBadParameter});
    auto seconds = ParseNumber(args[0]);
    // Values above 4294967295 are rejected. The number is checked before the boot manager, so a
    // bad number is reported first.
    if (!seconds || *seconds > 0xFFFFFFFFull) Fail({"An error has occurred setting the element data.", kBadParameter});
    NeedBootManager(store);
    if (!store.SetElement(bcd::kBootMgrId, bcd::el::kTimeout, bcd::IntegerValue(*seconds)))
      Fail({"An error has occurred setting the element data.", "The store cannot be written."});
    return Save();
  }

  // Reads the whole file as raw bytes, with no conversion.
  static std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Copies the opened store's file byte for byte to the target. The target's parent directory must
  // already exist.
  int Export(const std::vector<std::string>& args) {
    if (args.size() != 1 || IsSwitch(args[0])) Fail({"The export command needs a file name.", kHelp, kBadParameter});
    OpenStore(false);
    const std::string bytes = ReadAll(store_->File());
    std::string full = platform_.files.GetFullPathName(args[0]);
    auto target = machine_.MapPath(full.empty() ? args[0] : full);
    std::error_code ec;
    if (!target || !fs::is_directory(target->parent_path(), ec))
      Fail({"The store export operation has failed.", "The system cannot find the path specified."});
    try {
      sim::WriteFileAtomically(*target, bytes);
    } catch (const std::exception& e) {
      Fail({"The store export operation has failed.", e.what()});
    }
    Line(kDone);
    return 0;
  }

  int Import(const std::vector<std::string>& args) {
    // /clean is the only switch accepted after the file name, and the file name must come first.
    if (args.empty() || IsSwitch(args[0]) || args.size() > 2 || (args.size() == 2 && !SwitchIs(args[1], "clean")))
      Fail({"The import command needs a file name.", kHelp, kBadParameter});
    fs::path source = HostPath(args[0]);
    std::string error;
    // Opens the source read-only only to check that it is a valid store. The store object returned
    // by Open is discarded at once.
    if (!bcd::Store::Open(source, false, error)) Fail({"The store import operation has failed.", error});
    // Overwrites the store file with the source's bytes without going through store_, which stays
    // unopened here.
    fs::path target = StoreFile();
    try {
      sim::WriteFileAtomically(target, ReadAll(source));
    } catch (const std::exception& e) {
      Fail({"The store import operation has failed.", e.what()});
    }
    Line(kDone);
    return 0;
  }

  // References to the running machine and its platform, taken once when the tool is constructed.
  sim::Machine& machine_;
  platform::Platform& platform_;
  std::string storeArg_;
  bool verbose_ = false;
  // Null until the first OpenStore call; after that, the store used by every command in this run.
  std::unique_ptr<bcd::Store> store_;
  bool currentChecked_ = false;
  std::optional<std::string> current_;
  std::string out_;
};

// Converts the UTF-8 text to the ANSI code page and flushes it at once, so everything appears as
// one block before the process exits.
void Write(const std::string& utf8) {
  const std::string ansi = platform::Current().system.Utf8ToAnsi(utf8);
  std::fwrite(ansi.data(), 1, ansi.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  int rc = 1;
  std::string output;
  try {
    // The first split token is the program name and is dropped. An empty command line leaves no
    // arguments, which means "/enum active".
    auto args = wp::SplitCommandLine(platform::Current().processes.GetCommandLine());
    if (!args.empty()) args.erase(args.begin());
    BcdEdit tool;
    try {
      rc = tool.Run(args);
      // Output is taken only on success. After a Failure, only the failure lines are printed, not
      // any partial listing.
      output = tool.Output();
    } catch (const Failure& f) {
      for (const auto& line : f.lines) output += line + "\r\n";
      rc = 1;
    }
  } catch (const std::exception& e) {
    output = std::string("The boot configuration data store could not be opened.\r\n") + e.what() + "\r\n";
    rc = 1;
  }
  Write(output);
  return rc;
}
