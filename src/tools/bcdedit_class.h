// TBCDEditClass: the boot configuration stores through bcdedit.exe. It
// chooses which bcdedit runs, builds every command line, judges success by
// the output, parses "/enum", finds the running system's store and its
// boot disk, and tells whether the local-mode entry is there (also on
// systems that boot through boot.ini).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"

namespace vlm::tools {

// The program's own PE loader entry and ramdisk options entry in the
// system store.
inline constexpr std::string_view kLocalEntryId = "{287B6FE4-E934-4199-A32E-DAB43F1AF9ED}";
inline constexpr std::string_view kRamdiskOptionsId = "{2CA8B68D-4E8B-41FB-841C-A4E3D2659E0D}";
inline constexpr std::string_view kBootMgrId = "{bootmgr}";
inline constexpr std::string_view kCurrentId = "{current}";
inline constexpr std::string_view kVerifyError = "File verify error";

// Boot styles and partition styles as the disk records keep them.
enum : uint32_t { kBootStyleBios = 0, kBootStyleUefi = 1, kBootStyleUnknown = 2 };
enum : uint32_t { kPartitionStyleMbr = 0, kPartitionStyleGpt = 1, kPartitionStyleRaw = 2 };

// What the adapter reads of a partition record of the partition map.
struct TBootPartitionFacts {
  std::string Letter;      // "C:" or empty
  std::string DeviceName;  // "\Device\HarddiskVolume2" or empty
  bool BootFlag = false;   // active (MBR) / EFI system partition (GPT)
  uint32_t PartitionStyle = kPartitionStyleRaw;
};

// The disk inventory and partition map as far as the adapter needs them:
// the listed disks with their partitions, the boot facts it records on a
// disk (TDiskInfo::HoldsBootManager and BootStyle), and the system boot
// partition with its temporary drive letter.
class IBootDisks {
 public:
  virtual ~IBootDisks() = default;
  // Numbers of the listed disks, in list order.
  virtual std::vector<int32_t> ListedDisks() = 0;
  // The disk's partitions in index order.
  virtual std::vector<TBootPartitionFacts> DiskPartitions(int32_t disk) = 0;
  // HoldsBootManager := true and BootStyle := `bootStyle` on the disk.
  virtual void MarkBootManagerDisk(int32_t disk, uint32_t bootStyle) = 0;
  // FindSystemBootPartition: false when there is none.
  virtual bool FindSystemBootPartition(TBootPartitionFacts& partition) = 0;
  // AccessSystemBootPartition: with `mount` the partition's letter ("S:"),
  // given for the duration when it has none; without, the temporary letter
  // is taken back.
  virtual bool AccessSystemBootPartition(bool mount, std::string& letter) = 0;
};

// One line of "/enum" output: the text before the first blank and the rest,
// trimmed. An empty line separates entries.
struct TEnumLine {
  std::string Name;
  std::string Value;
  bool Empty = false;
};

// Splits the trimmed output into lines; `dropCustom` leaves out the lines
// whose name begins with "custom:".
std::vector<TEnumLine> ParseEnumOutput(std::string_view output, bool dropCustom = false);
// The identifier of the entry whose first "description" line equals
// `description`; empty when none.
std::string EnumFindByDescription(const std::vector<TEnumLine>& lines, std::string_view description);
// The element's value in the entry `identifier`, cut as GetElement cuts it.
std::string EnumElement(const std::vector<TEnumLine>& lines, std::string_view identifier, std::string_view element);
// Some "identifier" line has that value.
bool EnumHasIdentifier(const std::vector<TEnumLine>& lines, std::string_view identifier);
// The value of an element line as GetElement gives it: the text after the
// first "="; when that holds a ",", the part before it without the first
// "[" and the first "]".
std::string CutElementValue(std::string_view value);
// GetLocalEntryState's answer from the outputs of "/enum all" without and
// with "/v": 0 no local-mode entries, 1 present, 2 present and the default.
// `previousDefault` gets the default entry's identifier when it is not ours.
int EnumLocalEntryState(std::string_view plainOutput, std::string_view verboseOutput, std::string* previousDefault);

class TBCDEditClass {
 public:
  // Chooses the program: a copy of the system's bcdedit.exe in the user's
  // temporary folder, else the program's own in the tool folder.
  // `disks` (may be null) is the inventory whose boot facts are read and set.
  TBCDEditClass(const core::TAppConfig& config, IBootDisks* disks);
  ~TBCDEditClass();
  TBCDEditClass(const TBCDEditClass&) = delete;
  TBCDEditClass& operator=(const TBCDEditClass&) = delete;

  std::string ToolPath;
  std::string LastError;
  bool StoreChecked = false;
  bool HasStore = false;
  bool UsingSystemCopy = false;
  std::string BootDevice;

  // Receives the entry that was the default before local mode took over
  // (the PE task manager keeps it).
  std::function<void(const std::string&)> OnPreviousDefault;

  bool VerifyTool();

  // An empty store means the running system's store. Texts that would
  // change the command (a quote, a line break; a blank in an identifier or
  // element name) are refused with LastError set.
  bool CopyEntry(std::string_view store, std::string_view sourceId, std::string_view description, std::string& newId);
  bool CreateEntry(std::string_view store, std::string& identifier, std::string_view applicationType,
                   std::string_view description);
  bool SetDefault(std::string_view store, std::string_view identifier);
  bool DeleteEntry(std::string_view store, std::string_view identifier);
  bool DeleteValue(std::string_view store, std::string_view identifier, std::string_view element);
  bool SetElement(std::string_view store, std::string_view identifier, std::string_view element,
                  std::string_view value);
  bool AddToDisplayOrder(std::string_view store, std::string_view identifier);
  bool SetTimeout(std::string_view store, int seconds);
  bool ExportStore(std::string_view target);
  bool Enumerate(std::string_view store, bool all, bool verbose, std::string& output);

  std::string FindEntryByDescription(std::string_view store, std::string_view description);
  bool DeleteEntriesByDescription(std::string_view store, std::string_view description);
  std::string GetElement(std::string_view store, std::string_view identifier, bool verbose, std::string_view element);
  std::string GetDevice(std::string_view store, std::string_view identifier, bool verbose);
  std::string GetPath(std::string_view store, std::string_view identifier, bool verbose);
  bool EntryExists(std::string_view store, std::string_view identifier);

  bool HasSystemStore();
  bool DetectSystemStore();
  void ResolveBootDevice(std::string_view store);
  // 0 no local-mode entry, 1 present, 2 present and the default.
  int GetLocalEntryState(std::string_view store);

  // The command lines the commands run (empty with LastError set when an
  // argument is refused); exposed for the technician's view and the tests.
  std::string CopyCommand(std::string_view store, std::string_view sourceId, std::string_view description);
  std::string CreateCommand(std::string_view store, std::string_view identifier, std::string_view applicationType,
                            std::string_view description);
  std::string DefaultCommand(std::string_view store, std::string_view identifier);
  std::string DeleteCommand(std::string_view store, std::string_view identifier);
  std::string DeleteValueCommand(std::string_view store, std::string_view identifier, std::string_view element);
  std::string SetCommand(std::string_view store, std::string_view identifier, std::string_view element,
                         std::string_view value);
  std::string DisplayOrderCommand(std::string_view store, std::string_view identifier);
  std::string TimeoutCommand(std::string_view store, int seconds);
  std::string ExportCommand(std::string_view target);
  std::string EnumCommand(std::string_view store, bool all, bool verbose);

  // One line of trimmed output is success; otherwise LastError := its last line.
  bool CheckResult(std::string_view output);
  // The file opens for reading and begins with "regf".
  static bool IsHiveFile(std::string_view file);

 private:
  bool StoreWord(std::string_view store, std::string& word);
  bool Run(const std::string& commandLine, std::string& output);
  bool RunChecked(const std::string& commandLine, std::string* output = nullptr);
  int BootIniEntryState();

  const core::TAppConfig& config_;
  IBootDisks* disks_;
  std::mutex storeMutex_;
};

}  // namespace vlm::tools
