// The hidden UD boot area at the start of a USB drive, in the on-disk format
// described in docs/ud-area.md: a boot record, a header (and its copy), a
// copy of the boot record and a file table in the first sectors, then the
// data of the primary part, then the extended part; the data partition
// follows the area. Everything here works on a disk image (a host file);
// every offset and size read from the disk is checked against the image, so
// a damaged or hostile image gives a UdError, never a read past its end.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::sim::ud {

namespace fs = std::filesystem;

constexpr uint32_t kSectorSize = 512;
constexpr uint64_t kHeaderLba = 1;
constexpr uint64_t kHeaderCopyLba = 2;
constexpr uint64_t kBootCopyLba = 3;
constexpr uint64_t kTableLba = 4;
constexpr uint32_t kTableSectors = 256;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kMaxFiles = kTableSectors * kSectorSize / kEntrySize;  // 1024
constexpr uint64_t kReservedSectors = 512;  // boot record .. end of the file table, rounded up
constexpr size_t kMaxNameBytes = 99;        // UTF-8, without the terminating zero
constexpr uint64_t kDefaultPrimarySectors = 16384;  // 8 MiB

class UdError : public std::runtime_error {
 public:
  enum class Kind {
    NoArea,          // the disk carries no UD area at all
    Corrupted,       // the boot record or the header is damaged ("fb mbr corrupted")
    TableCorrupted,  // the file table is damaged
    NotFound,        // no file of that name
    NoSpace,         // the part or the file table is full, or the disk too small
    BadInput,        // a bad name, size or option
    Io,              // the image or a local file cannot be read or written
  };
  UdError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

enum class DataFileSystem { Fat32, Fat16, Ntfs };

struct FormatOptions {
  uint64_t primarySectors = kDefaultPrimarySectors;
  std::optional<uint64_t> extendedSectors;  // unset: none (forced) or the room before the first partition
  bool raw = false;    // no UD area: a plain boot record and one data partition over the disk
  bool force = false;  // wipe the layout; without it existing partitions are kept
  bool zip = false;    // USB-ZIP geometry (64 heads, 32 sectors per track, the partition in entry 4)
  bool chs = false;    // the data partition on cylinder boundaries, CHS partition types
  bool align = false;  // the data partition on a 1 MiB boundary
  DataFileSystem fileSystem = DataFileSystem::Fat32;
};

// What Format did to the partition table.
struct FormatResult {
  bool newDataPartition = false;  // a data partition was made (its volume must be made fresh)
  int tableSlot = 0;              // 0..3: the boot record entry of the data partition
  uint64_t dataStartLba = 0;
  uint64_t dataSectors = 0;
  uint8_t partitionType = 0;
};

// The header's description of the area.
struct AreaLayout {
  uint64_t diskSectors = 0;       // the disk's size when it was formatted
  uint64_t primarySectors = 0;    // the primary part: LBA 0 .. primarySectors-1
  uint64_t primaryDataLba = 0;    // first sector of the primary part's data
  uint64_t extendedLba = 0;       // the extended part follows the primary part
  uint64_t extendedSectors = 0;
  uint64_t dataPartitionLba = 0;  // where format put the data partition
  uint32_t heads = 0;
  uint32_t sectorsPerTrack = 0;
  bool zip = false;
  bool chs = false;
  bool align = false;
  uint32_t generation = 0;        // counts the changes of the file table

  uint64_t PrimaryDataSectors() const { return primarySectors - primaryDataLba; }
  uint64_t AreaEnd() const { return extendedLba + extendedSectors; }
};

struct UdFile {
  std::string name;      // forward slashes, as stored
  uint64_t size = 0;     // bytes
  uint64_t startLba = 0;
  uint32_t crc = 0;      // CRC-32 of the data
  bool extended = false;
  bool menu = false;
  int slot = 0;          // index in the file table

  uint64_t Sectors() const { return (size + kSectorSize - 1) / kSectorSize; }
};

// What a disk image holds at its start.
enum class AreaState {
  Good,            // boot record, header and file table all check out
  NoArea,          // neither a UD boot record nor a UD header
  Corrupted,       // a UD area whose boot record or header is damaged (restore repairs it)
  TableCorrupted,  // boot record and header good, the file table damaged
};

struct Inspection {
  AreaState state = AreaState::NoArea;
  std::string detail;  // what is damaged
};

// CRC-32 (the IEEE polynomial, as zip uses it).
uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

// Names in the area use forward slashes; a backslash is taken as one, leading
// slashes are dropped. Throws BadInput for an empty name, one longer than
// kMaxNameBytes, one with control characters or characters Windows does not
// allow in names, or an empty path component.
std::string NormalizeName(std::string_view name);

// Parses a size option: a number of sectors, or a number followed by K, M or
// G (bytes times 1024^n, which must be whole sectors). Throws BadInput.
uint64_t ParseSectors(std::string_view text);

Inspection Inspect(const fs::path& image);

// Lays out the disk anew (see FormatOptions). Throws UdError; nothing is
// written when the options or the disk's size do not allow the layout.
FormatResult Format(const fs::path& image, const FormatOptions& options);

// Rewrites a damaged boot record and header from their copies (the boot
// code is rebuilt, the partition table kept when it is intact). Throws
// NoArea when there is nothing to restore from.
void Restore(const fs::path& image);

// Called with the bytes copied so far while a file is written.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// An area opened for reading (and writing, when `writable`). Open throws
// NoArea, Corrupted or TableCorrupted when the area is not Good; an area
// whose file table alone is damaged opens with `allowBadTable`, showing no
// files (its layout can be read, and Clear rebuilds the table).
class Area {
 public:
  static Area Open(const fs::path& image, bool writable, bool allowBadTable = false);

  const AreaLayout& Layout() const { return layout_; }
  const std::vector<UdFile>& Files() const { return files_; }  // in table order
  std::optional<UdFile> Find(std::string_view name) const;      // case-insensitive
  const UdFile* Menu() const;

  // Free sectors of a part, and the largest free run in it.
  uint64_t FreeSectors(bool extended) const;
  uint64_t LargestFreeRun(bool extended) const;

  // Adds (or replaces) a file from a host file; the data is one contiguous run.
  void Add(std::string_view name, const fs::path& source, bool extended, const Progress& progress = {});
  void AddBytes(std::string_view name, std::string_view data, bool extended);
  // The menu lives in the primary part; it must be text (no zero bytes).
  void AddMenu(std::string_view name, const fs::path& source);
  void Remove(std::string_view name);
  void Clear();
  // Writes a file's data to a host file; throws TableCorrupted when the data
  // no longer matches its checksum.
  void Export(std::string_view name, const fs::path& target) const;
  std::string ReadBytes(std::string_view name) const;

  // An archive file holds files with their names and part flags (format in
  // docs/ud-area.md). Save writes every file; Load adds every file of an
  // archive, replacing those of the same name; both check sizes and sums.
  void SaveArchive(const fs::path& archive) const;
  int LoadArchive(const fs::path& archive);

 private:
  Area() = default;
  // Places a file and writes its data (writeData returns the data's CRC), then the table.
  void Insert(UdFile file, const std::function<uint32_t(uint64_t lba)>& writeData);
  uint64_t Allocate(uint64_t sectors, bool extended) const;
  void WriteTable();
  void CheckData(const UdFile& file) const;

  fs::path image_;
  bool writable_ = false;
  uint64_t imageSectors_ = 0;
  AreaLayout layout_;
  std::vector<UdFile> files_;
};

}  // namespace vlm::sim::ud
