/*
 * Reads a disk image's partition table into a PartitionTable and writes a whole new table from
 * one, both through libfdisk. Reading opens the image read-only and converts libfdisk's
 * sector-based entries into 1-based numbers, byte offsets and lengths, and braced upper-case
 * GUIDs. It then assigns device numbers in offset order. Writing validates every entry first, then
 * creates a fresh label with 1 MiB alignment, adds the entries in the given order, writes, closes
 * the context, and returns a fresh read. The returned value always reflects what libfdisk actually
 * stored.
 */
#include "platform/sim/partition_table.h"

#include <libfdisk/libfdisk.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vlm::sim {

namespace {

struct ContextDeleter {
  void operator()(fdisk_context* c) const {
    if (c) {
      fdisk_deassign_device(c, 1);
      fdisk_unref_context(c);
    }
  }
};
using Context = std::unique_ptr<fdisk_context, ContextDeleter>;

struct TableDeleter {
  void operator()(fdisk_table* t) const { fdisk_unref_table(t); }
};
struct IterDeleter {
  void operator()(fdisk_iter* i) const { fdisk_free_iter(i); }
};

// libfdisk returns bare GUIDs; they are upper-cased and wrapped in braces so they compare directly
// with constants such as kReservedType. Null or empty input gives an empty string.
std::string Braced(const char* uuid) {
  if (!uuid || !*uuid) return {};
  std::string s = uuid;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "{" + s + "}";
}

Context OpenImage(const std::filesystem::path& image, uint32_t sectorSize, bool readOnly) {
  Context cxt(fdisk_new_context());
  if (!cxt) throw std::runtime_error("libfdisk: cannot create a context");
  fdisk_save_user_sector_size(cxt.get(), sectorSize, sectorSize);
  // Read-only for ReadPartitionTable; WritePartitionTable opens writable.
  if (int rc = fdisk_assign_device(cxt.get(), image.c_str(), readOnly ? 1 : 0); rc != 0)
    throw std::runtime_error("cannot open disk image " + image.string() + " (" + std::to_string(-rc) + ")");
  return cxt;
}

}  // namespace

namespace {

// These two type GUIDs do not receive a device number in NumberPartitionDevices. The equality test
// relies on Braced's upper-case, braced form.
const char* const kReservedType = "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}";
const char* const kRecoveryType = "{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}";

void NumberPartitionDevices(PartitionTable& table) {
  std::vector<PartitionEntry*> byOffset;
  for (auto& e : table.entries) byOffset.push_back(&e);
  std::stable_sort(byOffset.begin(), byOffset.end(),
                   [](const PartitionEntry* a, const PartitionEntry* b) { return a->offset < b->offset; });
  int next = 1;
  for (auto* e : byOffset) {
    bool counted = !e->extendedContainer && e->length > 0 && e->typeGuid != kReservedType &&
                   e->typeGuid != kRecoveryType;
    // Example: a reserved-type entry at 1 MiB and data partitions at 17 MiB and 100 MiB get device
    // numbers 0, 1 and 2. Containers and empty entries also get 0.
    e->deviceNumber = counted ? next++ : 0;
  }
}

}  // namespace

PartitionTable ReadPartitionTable(const std::filesystem::path& image, uint32_t sectorSize) {
  Context cxt = OpenImage(image, sectorSize, true);
  PartitionTable table;
  // With no label, or a label that is neither DOS nor GPT, the table comes back with its default
  // style and no entries; AddPartition reads that style as "no partition table".
  if (!fdisk_has_label(cxt.get())) return table;
  bool gpt = fdisk_is_label(cxt.get(), GPT);
  bool dos = fdisk_is_label(cxt.get(), DOS);
  if (!gpt && !dos) return table;
  table.style = gpt ? PartitionTable::Style::Gpt : PartitionTable::Style::Mbr;
  char* id = nullptr;
  if (fdisk_get_disklabel_id(cxt.get(), &id) == 0 && id) {
    if (gpt) table.diskGuid = Braced(id);
    else table.mbrSignature = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
    free(id);
  }
  fdisk_table* raw = nullptr;
  if (fdisk_get_partitions(cxt.get(), &raw) != 0 || !raw) return table;
  std::unique_ptr<fdisk_table, TableDeleter> tb(raw);
  std::unique_ptr<fdisk_iter, IterDeleter> it(fdisk_new_iter(FDISK_ITER_FORWARD));
  fdisk_partition* pa = nullptr;
  const uint64_t ss = fdisk_get_sector_size(cxt.get());
  while (fdisk_table_next_partition(tb.get(), it.get(), &pa) == 0) {
    // Unused slots and entries without a slot number are skipped, so numbering gaps stay as they
    // are.
    if (!fdisk_partition_is_used(pa) || !fdisk_partition_has_partno(pa)) continue;
    PartitionEntry e;
    e.number = static_cast<int>(fdisk_partition_get_partno(pa)) + 1;
    // Start and size come back in sectors and are converted to bytes with the context's sector
    // size.
    e.offset = fdisk_partition_get_start(pa) * ss;
    e.length = fdisk_partition_get_size(pa) * ss;
    fdisk_parttype* type = fdisk_partition_get_type(pa);
    if (gpt) {
      if (type) e.typeGuid = Braced(fdisk_parttype_get_string(type));
      e.partitionGuid = Braced(fdisk_partition_get_uuid(pa));
      if (const char* name = fdisk_partition_get_name(pa)) e.name = name;
      uint64_t attrs = 0;
      if (fdisk_gpt_get_partition_attrs(cxt.get(), static_cast<size_t>(e.number - 1), &attrs) == 0)
        e.attributes = attrs;
    } else {
      if (type) e.mbrType = static_cast<uint8_t>(fdisk_parttype_get_code(type));
      e.active = fdisk_partition_is_bootable(pa) != 0;
      e.extendedContainer = fdisk_partition_is_container(pa) != 0;
    }
    table.entries.push_back(e);
  }
  // Device numbers are assigned only after every entry is read, because they depend on the sort by
  // offset.
  NumberPartitionDevices(table);
  return table;
}

}  // namespace vlm::sim

namespace vlm::sim {

namespace {

struct PartitionDeleter {
  void operator()(fdisk_partition* p) const { fdisk_unref_partition(p); }
};
struct TypeDeleter {
  void operator()(fdisk_parttype* t) const { fdisk_unref_parttype(t); }
};

std::string Unbraced(const std::string& guid) {
  std::string s = guid;
  // Only a braced 38-character form loses its braces. Any other input is upper-cased and passed
  // through, and the 36-character check in the caller rejects what is still wrong.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

void Check(int rc, const std::string& what) {
  if (rc < 0) throw std::runtime_error(what + " (" + std::to_string(-rc) + ")");
}

// Codes counted as extended containers, so an entry with one of these types is written as a
// container even without its flag.
bool IsContainerType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

}  // namespace

PartitionTable WritePartitionTable(const std::filesystem::path& image, const PartitionTable& table,
                                   uint32_t sectorSize) {
  if (table.style == PartitionTable::Style::Raw)
    throw std::runtime_error("a partition table must be MBR or GPT");
  const bool gpt = table.style == PartitionTable::Style::Gpt;
  // All entries are validated before the image is opened, so a bad entry throws with the image
  // untouched.
  for (const auto& e : table.entries) {
    if (e.offset % sectorSize || e.length % sectorSize)
      throw std::runtime_error("partition " + std::to_string(e.number) + " is not sector aligned");
    if (gpt && (e.typeGuid.empty() || Unbraced(e.typeGuid).size() != 36))
      throw std::runtime_error("GPT partition " + std::to_string(e.number) + " needs a type GUID");
    if (!gpt && e.mbrType == 0 && !e.extendedContainer)
      throw std::runtime_error("MBR partition " + std::to_string(e.number) + " needs a type byte");
    // Logical drives are numbered from 5, so this allows at most 60 of them.
    if (!gpt && e.number > 4 + 60) throw std::runtime_error("too many logical drives");
  }
  {
    Context cxt = OpenImage(image, sectorSize, false);
    const uint64_t ss = fdisk_get_sector_size(cxt.get());
    // Windows aligns partitions to 1 MiB.
    fdisk_save_user_grain(cxt.get(), 1024 * 1024);
    // The saved grain only takes effect once the alignment is recomputed.
    Check(fdisk_reset_alignment(cxt.get()), "libfdisk: cannot set the alignment");
    // Windows makes the usable area of a GPT disk start right after the
    // partition entries (LBA 34), not at the alignment grain.
    if (gpt) fdisk_set_first_lba(cxt.get(), 2 + (128 * 128 + ss - 1) / ss);
    Check(fdisk_create_disklabel(cxt.get(), gpt ? "gpt" : "dos"), "libfdisk: cannot create the partition table");
    if (gpt && !table.diskGuid.empty())
      Check(fdisk_set_disklabel_id_from_string(cxt.get(), Unbraced(table.diskGuid).c_str()), "invalid disk GUID");
    if (!gpt && table.mbrSignature != 0) {
      char id[16];
      snprintf(id, sizeof id, "0x%08x", table.mbrSignature);
      Check(fdisk_set_disklabel_id_from_string(cxt.get(), id), "invalid disk signature");
    }
    fdisk_label* label = fdisk_get_label(cxt.get(), nullptr);
    int nextPrimary = 0;
    for (const auto& e : table.entries) {
      std::unique_ptr<fdisk_partition, PartitionDeleter> pa(fdisk_new_partition());
      const bool container = !gpt && (e.extendedContainer || IsContainerType(e.mbrType));
      // Entries without a number take the next primary slot (GPT: the next
      // entry); logical drives must be numbered 5 and up.
      size_t partno = e.number > 0 ? static_cast<size_t>(e.number - 1) : static_cast<size_t>(nextPrimary);
      if (gpt || partno < 4) nextPrimary = std::max(nextPrimary, static_cast<int>(partno) + 1);
      Check(fdisk_partition_set_partno(pa.get(), partno), "libfdisk: bad partition number");
      if (e.offset) Check(fdisk_partition_set_start(pa.get(), e.offset / ss), "libfdisk: bad start");
      else fdisk_partition_start_follow_default(pa.get(), 1);
      if (e.length) {
        Check(fdisk_partition_set_size(pa.get(), e.length / ss), "libfdisk: bad size");
      } else if (e.offset && (gpt || partno < 4)) {
        // To the last usable sector, unaligned, as Windows does.
        uint64_t last = fdisk_get_last_lba(cxt.get());
        if (e.offset / ss > last) throw std::runtime_error("partition " + std::to_string(partno + 1) + " starts beyond the disk");
        Check(fdisk_partition_set_size(pa.get(), last - e.offset / ss + 1), "libfdisk: bad size");
      } else {
        fdisk_partition_end_follow_default(pa.get(), 1);
      }
      // Sizes are taken as given, not rounded to the grain.
      fdisk_partition_size_explicit(pa.get(), 1);
      std::unique_ptr<fdisk_parttype, TypeDeleter> type;
      if (gpt) {
        std::string guid = Unbraced(e.typeGuid);
        fdisk_parttype* known = fdisk_label_get_parttype_from_string(label, guid.c_str());
        type.reset(known ? fdisk_copy_parttype(known) : fdisk_new_unknown_parttype(0, guid.c_str()));
      } else {
        // A container with no type byte of its own is written as 0x0F.
        uint8_t code = container ? (e.mbrType ? e.mbrType : uint8_t{0x0F}) : e.mbrType;
        fdisk_parttype* known = fdisk_label_get_parttype_from_code(label, code);
        type.reset(known ? fdisk_copy_parttype(known) : fdisk_new_unknown_parttype(code, nullptr));
      }
      if (!type) throw std::runtime_error("libfdisk: cannot make a partition type");
      fdisk_partition_set_type(pa.get(), type.get());
      if (gpt && !e.name.empty()) Check(fdisk_partition_set_name(pa.get(), e.name.c_str()), "libfdisk: bad name");
      if (gpt && !e.partitionGuid.empty())
        Check(fdisk_partition_set_uuid(pa.get(), Unbraced(e.partitionGuid).c_str()), "libfdisk: bad partition GUID");
      size_t added = 0;
      Check(fdisk_add_partition(cxt.get(), pa.get(), &added),
            "cannot add partition " + std::to_string(partno + 1) + " at " + std::to_string(e.offset));
      if (!gpt && e.active) Check(fdisk_toggle_partition_flag(cxt.get(), added, DOS_FLAG_ACTIVE), "cannot set active");
      if (gpt && e.attributes)
        Check(fdisk_gpt_set_partition_attrs(cxt.get(), added, e.attributes), "cannot set partition attributes");
    }
    Check(fdisk_write_disklabel(cxt.get()), "cannot write the partition table to " + image.string());
  }
  return ReadPartitionTable(image, sectorSize);
}

}  // namespace vlm::sim
