/*
 * Edits the partition table already on a disk image through libfdisk, plus helpers that compute
 * free space, MBR type bytes, and the machine-side follow-up. Each table edit follows the same
 * sequence: read the current table with ReadPartitionTable, validate against it (slot in use,
 * overlap, bounds), open a writable libfdisk context, make one change, write, close the context,
 * then return a fresh read. MakeFirstMbrEntry is the exception and rewrites the boot sector bytes
 * directly. After a partition change, SyncVolumesWithTable and MoveVolume keep the machine's
 * volume records and letters consistent with the new table under the machine's write lock.
 */
#include "platform/sim/partition_edit.h"

#include <libfdisk/libfdisk.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "platform/sim/disk_layout.h"
#include "platform/winpath.h"

namespace vlm::sim {

namespace {

// Lets a Context unique_ptr detach the image and drop the libfdisk reference when it goes out of
// scope, including when an exception is thrown.
struct ContextDeleter {
  void operator()(fdisk_context* c) const {
    if (c) {
      fdisk_deassign_device(c, 0);
      fdisk_unref_context(c);
    }
  }
};
using Context = std::unique_ptr<fdisk_context, ContextDeleter>;

struct PartitionDeleter {
  void operator()(fdisk_partition* p) const { fdisk_unref_partition(p); }
};
using Partition = std::unique_ptr<fdisk_partition, PartitionDeleter>;

// libfdisk reports failure as a negative errno; the message shows it as a positive number, for
// example -22 becomes "(22)".
void Check(int rc, const std::string& what) {
  if (rc < 0) throw std::runtime_error(what + " (" + std::to_string(-rc) + ")");
}

// Opens the image with its table for changes.
Context OpenTable(const std::filesystem::path& image, uint32_t sectorSize) {
  // The user sector size is saved before the image is assigned, so libfdisk reads the table with
  // the caller's sector size instead of probing one.
  Context cxt(fdisk_new_context());
  if (!cxt) throw std::runtime_error("libfdisk: cannot create a context");
  fdisk_save_user_sector_size(cxt.get(), sectorSize, sectorSize);
  if (int rc = fdisk_assign_device(cxt.get(), image.c_str(), 0); rc != 0)
    throw std::runtime_error("cannot open disk image " + image.string() + " (" + std::to_string(-rc) + ")");
  // Only DOS (MBR) and GPT labels can be edited; a raw image or any other label is refused.
  if (!fdisk_has_label(cxt.get()) || !(fdisk_is_label(cxt.get(), DOS) || fdisk_is_label(cxt.get(), GPT)))
    throw std::runtime_error("the disk has no partition table");
  return cxt;
}

void WriteTable(fdisk_context* cxt, const std::filesystem::path& image) {
  Check(fdisk_write_disklabel(cxt), "cannot write the partition table to " + image.string());
}

const PartitionEntry* FindEntry(const PartitionTable& table, int number) {
  for (const auto& e : table.entries)
    if (e.number == number) return &e;
  return nullptr;
}

// On GPT the last 33 sectors hold the backup header and entries. With 512-byte sectors the usable
// area ends 16896 bytes before the end of the image.
uint64_t UsableEnd(const PartitionTable& table, uint64_t diskSize, uint32_t sectorSize) {
  if (table.style == PartitionTable::Style::Gpt) return diskSize - 33ull * sectorSize;
  return diskSize;
}

// Refuses a place that leaves the disk or overlaps another partition.
void CheckPlace(const PartitionTable& table, uint64_t diskSize, uint32_t sectorSize, uint64_t offset,
                uint64_t length, int ignoreNumber) {
  // Offset and length are both in bytes and must be whole sectors.
  if (length == 0) throw std::runtime_error("a partition needs a length");
  if (offset % sectorSize || length % sectorSize) throw std::runtime_error("the partition is not sector aligned");
  // Offset must be at least one sector, so sector 0 (the boot record) can never be covered.
  if (offset < sectorSize || offset + length > UsableEnd(table, diskSize, sectorSize))
    throw std::runtime_error("the partition lies outside the usable area of the disk");
  for (const auto& e : table.entries) {
    // ignoreNumber lets ResizePartition check a new place without the partition colliding with its
    // own old extent. AddPartition passes -1, which matches no entry.
    if (e.number == ignoreNumber || e.length == 0) continue;
    // Logical drives live inside their container; the container covers them.
    if (table.style == PartitionTable::Style::Mbr && e.number > 4) continue;
    // Half-open ranges: a partition ending at 2 MiB and one starting at 2 MiB do not overlap.
    if (offset < e.offset + e.length && e.offset < offset + length)
      throw std::runtime_error("the partition would overlap partition " + std::to_string(e.number));
  }
}

uint64_t DiskSizeOf(const std::filesystem::path& image) { return std::filesystem::file_size(image); }

}  // namespace

// stable_sort keeps table order among entries that share an offset.
std::vector<PartitionEntry> PartitionsByOffset(const PartitionTable& table) {
  std::vector<PartitionEntry> out;
  for (const auto& e : table.entries)
    if (!e.extendedContainer && e.length > 0) out.push_back(e);
  std::stable_sort(out.begin(), out.end(),
                   [](const PartitionEntry& a, const PartitionEntry& b) { return a.offset < b.offset; });
  return out;
}

// Containers and logical drives are all included in the used list. Logical drives lie inside their
// container, and the max on cursor skips past any nested or overlapping ranges.
std::vector<FreeExtent> FreeExtents(const PartitionTable& table, uint64_t diskSize, uint32_t sectorSize) {
  std::vector<std::pair<uint64_t, uint64_t>> used;  // [start, end)
  for (const auto& e : table.entries)
    if (e.length > 0) used.emplace_back(e.offset, e.offset + e.length);
  std::sort(used.begin(), used.end());
  const uint64_t end = table.style == PartitionTable::Style::Raw ? diskSize : UsableEnd(table, diskSize, sectorSize);
  std::vector<FreeExtent> out;
  // The scan starts at one grain, so the first MiB is never reported free even on an empty disk.
  uint64_t cursor = kPartitionGrain;
  auto addUpTo = [&](uint64_t limit) {
    // The start is rounded up to the grain and must leave at least one grain. Example: cursor at
    // 101.5 MiB and the next partition at 200 MiB gives start 102 MiB and length 98 MiB.
    uint64_t start = (cursor + kPartitionGrain - 1) / kPartitionGrain * kPartitionGrain;
    if (limit > start && limit - start >= kPartitionGrain) out.push_back({start, limit - start});
  };
  for (const auto& [s, e] : used) {
    if (s > cursor) addUpTo(s);
    cursor = std::max(cursor, e);
  }
  if (end > cursor) addUpTo(end);
  return out;
}

void WipeImage(const std::filesystem::path& image) {
  const uint64_t size = DiskSizeOf(image);
  // Truncating to zero and growing back to the old size leaves every byte reading as zero without
  // writing them.
  std::filesystem::resize_file(image, 0);
  std::filesystem::resize_file(image, size);
}

PartitionTable InitializeTable(const std::filesystem::path& image, PartitionTable::Style style, uint32_t sectorSize) {
  PartitionTable table;
  table.style = style;
  if (style == PartitionTable::Style::Mbr) {
    std::random_device rd;
    while (table.mbrSignature == 0) table.mbrSignature = rd();
  }
  return WritePartitionTable(image, table, sectorSize);
}

PartitionTable AddPartition(const std::filesystem::path& image, const PartitionEntry& entry, uint32_t sectorSize) {
  PartitionTable before = ReadPartitionTable(image, sectorSize);
  if (before.style == PartitionTable::Style::Raw) throw std::runtime_error("the disk has no partition table");
  const bool gpt = before.style == PartitionTable::Style::Gpt;
  // Placement is validated against the table as read, before any libfdisk context is opened, so a
  // bad place changes nothing on disk.
  CheckPlace(before, DiskSizeOf(image), sectorSize, entry.offset, entry.length, -1);
  Context cxt = OpenTable(image, sectorSize);
  size_t partno = 0;
  if (entry.number > 0) {
    // PartitionEntry numbers are 1-based and libfdisk slots are 0-based: number 3 is partno 2.
    partno = static_cast<size_t>(entry.number - 1);
    if (FindEntry(before, entry.number)) throw std::runtime_error("slot " + std::to_string(entry.number) + " is in use");
  } else {
    // Without a number, MBR looks only at the four primary slots; GPT uses the table's entry
    // count.
    const size_t slots = gpt ? fdisk_get_npartitions(cxt.get()) : 4;
    while (partno < slots && fdisk_is_partition_used(cxt.get(), partno)) ++partno;
    if (partno >= slots) throw std::runtime_error("the partition table has no free entry");
  }
  Partition pa(fdisk_new_partition());
  Check(fdisk_partition_set_partno(pa.get(), partno), "libfdisk: bad partition number");
  Check(fdisk_partition_set_start(pa.get(), entry.offset / sectorSize), "libfdisk: bad start");
  Check(fdisk_partition_set_size(pa.get(), entry.length / sectorSize), "libfdisk: bad size");
  // Marks the size as explicit so libfdisk keeps the exact length instead of aligning it.
  fdisk_partition_size_explicit(pa.get(), 1);
  fdisk_label* label = fdisk_get_label(cxt.get(), nullptr);
  fdisk_parttype* type = nullptr;
  if (gpt) {
    std::string guid = entry.typeGuid.empty() ? kBasicDataType : entry.typeGuid;
    // A braced 38-character GUID is reduced to the 36-character form that libfdisk parses.
    if (guid.size() == 38) guid = guid.substr(1, 36);
    type = fdisk_label_get_parttype_from_string(label, guid.c_str());
    // Types found on the label are copied so that this function owns a reference either way; the
    // reference is released right after the type is set on the partition.
    type = type ? fdisk_copy_parttype(type) : fdisk_new_unknown_parttype(0, guid.c_str());
  } else {
    if (entry.mbrType == 0) throw std::runtime_error("an MBR partition needs a type byte");
    type = fdisk_label_get_parttype_from_code(label, entry.mbrType);
    type = type ? fdisk_copy_parttype(type) : fdisk_new_unknown_parttype(entry.mbrType, nullptr);
  }
  if (!type) throw std::runtime_error("libfdisk: cannot make a partition type");
  fdisk_partition_set_type(pa.get(), type);
  fdisk_unref_parttype(type);
  if (gpt && !entry.name.empty()) Check(fdisk_partition_set_name(pa.get(), entry.name.c_str()), "libfdisk: bad name");
  size_t added = 0;
  Check(fdisk_add_partition(cxt.get(), pa.get(), &added), "cannot add the partition");
  if (!gpt && entry.active) Check(fdisk_toggle_partition_flag(cxt.get(), added, DOS_FLAG_ACTIVE), "cannot set active");
  if (gpt && entry.attributes)
    Check(fdisk_gpt_set_partition_attrs(cxt.get(), added, entry.attributes), "cannot set partition attributes");
  WriteTable(cxt.get(), image);
  // The writable context is closed before reading back, so the returned table comes from a
  // separate read-only open of the written image.
  cxt.reset();
  return ReadPartitionTable(image, sectorSize);
}

PartitionTable DeletePartition(const std::filesystem::path& image, int number, uint32_t sectorSize) {
  PartitionTable before = ReadPartitionTable(image, sectorSize);
  if (!FindEntry(before, number)) throw std::runtime_error("there is no partition " + std::to_string(number));
  Context cxt = OpenTable(image, sectorSize);
  // number is 1-based as in PartitionEntry, hence number - 1 for libfdisk.
  Check(fdisk_delete_partition(cxt.get(), static_cast<size_t>(number - 1)), "cannot delete the partition");
  WriteTable(cxt.get(), image);
  cxt.reset();
  return ReadPartitionTable(image, sectorSize);
}

PartitionTable ResizePartition(const std::filesystem::path& image, int number, uint64_t offset, uint64_t length,
                               uint32_t sectorSize) {
  PartitionTable before = ReadPartitionTable(image, sectorSize);
  const PartitionEntry* e = FindEntry(before, number);
  if (!e) throw std::runtime_error("there is no partition " + std::to_string(number));
  // Containers are refused because their logical drives sit inside them.
  if (e->extendedContainer) throw std::runtime_error("an extended container is not resized");
  CheckPlace(before, DiskSizeOf(image), sectorSize, offset, length, number);
  Context cxt = OpenTable(image, sectorSize);
  Partition pa(fdisk_new_partition());
  // Only start and size are set on the template partition, so fdisk_set_partition changes only
  // those fields of the existing entry.
  Check(fdisk_partition_set_start(pa.get(), offset / sectorSize), "libfdisk: bad start");
  Check(fdisk_partition_set_size(pa.get(), length / sectorSize), "libfdisk: bad size");
  fdisk_partition_size_explicit(pa.get(), 1);
  Check(fdisk_set_partition(cxt.get(), static_cast<size_t>(number - 1), pa.get()), "cannot resize the partition");
  WriteTable(cxt.get(), image);
  cxt.reset();
  PartitionTable after = ReadPartitionTable(image, sectorSize);
  const PartitionEntry* now = FindEntry(after, number);
  // The table is re-read and the entry compared with the request, so a silent adjustment by
  // libfdisk surfaces as an error instead of a wrong size.
  if (!now || now->offset != offset || now->length != length)
    throw std::runtime_error("the partition table did not take the new size");
  return after;
}

PartitionTable SetMbrPartitionType(const std::filesystem::path& image, int number, uint8_t type, uint32_t sectorSize) {
  PartitionTable before = ReadPartitionTable(image, sectorSize);
  if (before.style != PartitionTable::Style::Mbr) throw std::runtime_error("the disk has no MBR partition table");
  if (!FindEntry(before, number)) throw std::runtime_error("there is no partition " + std::to_string(number));
  Context cxt = OpenTable(image, sectorSize);
  fdisk_label* label = fdisk_get_label(cxt.get(), nullptr);
  fdisk_parttype* t = fdisk_label_get_parttype_from_code(label, type);
  t = t ? fdisk_copy_parttype(t) : fdisk_new_unknown_parttype(type, nullptr);
  // The return code is kept so the type reference is released before Check can throw.
  int rc = fdisk_set_partition_type(cxt.get(), static_cast<size_t>(number - 1), t);
  fdisk_unref_parttype(t);
  Check(rc, "cannot change the partition type");
  WriteTable(cxt.get(), image);
  cxt.reset();
  return ReadPartitionTable(image, sectorSize);
}

PartitionTable MakeFirstMbrEntry(const std::filesystem::path& image, int number, uint32_t sectorSize) {
  PartitionTable before = ReadPartitionTable(image, sectorSize);
  if (before.style != PartitionTable::Style::Mbr) throw std::runtime_error("the disk has no MBR partition table");
  if (number < 1 || number > 4 || !FindEntry(before, number))
    throw std::runtime_error("there is no primary partition " + std::to_string(number));
  // The four 16-byte entries are rearranged in the boot sector directly, without libfdisk, so
  // every entry's bytes are kept exactly.
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  std::array<char, 512> sector{};
  f.read(sector.data(), sector.size());
  if (!f) throw std::runtime_error("cannot read the boot record of " + image.string());
  constexpr size_t kTable = 446, kEntry = 16;
  std::array<std::array<char, kEntry>, 4> slots{};
  for (size_t i = 0; i < 4; ++i) std::copy_n(sector.begin() + kTable + i * kEntry, kEntry, slots[i].begin());
  // Byte 4 of an MBR entry is the type byte; zero marks an unused slot.
  auto empty = [](const std::array<char, kEntry>& s) { return s[4] == 0; };
  // Example: number 3 with slots [A, B, C, empty] becomes [C, A, B, empty].
  std::vector<std::array<char, kEntry>> order{slots[static_cast<size_t>(number - 1)]};
  for (size_t i = 0; i < 4; ++i)
    if (i != static_cast<size_t>(number - 1) && !empty(slots[i])) order.push_back(slots[i]);
  // Empty slots that were skipped are padded back as zeroed entries at the end.
  order.resize(4, std::array<char, kEntry>{});
  for (size_t i = 0; i < 4; ++i) std::copy(order[i].begin(), order[i].end(), sector.begin() + kTable + i * kEntry);
  f.seekp(0);
  f.write(sector.data(), sector.size());
  f.flush();
  if (!f) throw std::runtime_error("cannot write the boot record of " + image.string());
  f.close();
  return ReadPartitionTable(image, sectorSize);
}

void SyncVolumesWithTable(const Machine& machine, int disk) {
  Machine::WriteLock lock(machine);
  auto info = machine.Disk(disk);
  if (!info) return;
  PartitionTable table = ReadPartitionTable(machine.DiskImage(disk), info->sectorSize);
  auto letters = machine.Letters();
  bool lettersChanged = false;
  // v is a copy, so its length can be changed and saved without touching the list being iterated.
  for (auto v : machine.Volumes()) {
    if (v.disk != disk) continue;
    const PartitionEntry* home = nullptr;
    for (const auto& e : table.entries)
      if (e.offset == v.offset && e.length > 0 && !e.extendedContainer) home = &e;
    if (!home) {
      for (auto it = letters.begin(); it != letters.end();) {
        if (it->second.kind == LetterTarget::Kind::Volume && it->second.volumeId == v.id) {
          it = letters.erase(it);
          lettersChanged = true;
        } else {
          ++it;
        }
      }
      machine.DeleteVolume(v.id);
    } else if (home->length != v.length) {
      v.length = home->length;
      machine.SaveVolume(v);
    }
  }
  // The letter map is saved once, and only if a removed volume had a letter.
  if (lettersChanged) machine.SaveLetters(letters);
}

VolumeInfo MoveVolume(const Machine& machine, const VolumeInfo& volume, uint64_t offset, uint64_t length) {
  Machine::WriteLock lock(machine);
  VolumeInfo moved = volume;
  moved.offset = offset;
  moved.length = length;
  // Volume ids are derived from disk and offset, for example disk 2 at 1048576 becomes
  // "disk2-1048576". A pure length change therefore keeps the id.
  moved.id = "disk" + std::to_string(volume.disk) + "-" + std::to_string(offset);
  if (moved.id == volume.id) {
    machine.SaveVolume(moved);
    return moved;
  }
  // A stale record already at the target id is removed first so the moved volume can take its
  // place.
  if (machine.VolumeById(moved.id)) machine.DeleteVolume(moved.id);
  // Both roots are computed before any record is saved or deleted, while each id still resolves to
  // its own directory.
  std::filesystem::path from = machine.VolumeRoot(volume), to = machine.VolumeRoot(moved);
  std::filesystem::create_directories(to.parent_path());
  // The file tree is renamed rather than copied, so the volume's files appear at the new root.
  std::filesystem::rename(from, to);
  machine.SaveVolume(moved);
  machine.DeleteVolume(volume.id);
  auto letters = machine.Letters();
  for (auto& [letter, target] : letters)
    if (target.kind == LetterTarget::Kind::Volume && target.volumeId == volume.id) target.volumeId = moved.id;
  machine.SaveLetters(letters);
  return moved;
}

uint8_t MbrTypeFor(const std::string& fileSystem, bool hidden) {
  using platform::winpath::EqualsNoCase;
  // FAT32 gets 0x0B here, whereas AddDisk uses 0x0C for FAT32.
  uint8_t type = 0x07;  // NTFS and exFAT share the installable-file-system type
  if (EqualsNoCase(fileSystem, "FAT32")) type = 0x0B;
  else if (EqualsNoCase(fileSystem, "FAT")) type = 0x06;
  // Hiding sets the 0x10 bit: 0x07 becomes 0x17 and 0x0B becomes 0x1B.
  return hidden ? static_cast<uint8_t>(type | 0x10) : type;
}

bool IsHiddenMbrType(uint8_t type) {
  switch (type) {
    case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E:
      return true;
    default:
      return false;
  }
}

uint8_t ToggleHiddenMbrType(uint8_t type, bool hidden) {
  switch (type) {
    // Visible types from the list get 0x10 added when hiding and are returned unchanged when
    // showing.
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return hidden ? static_cast<uint8_t>(type | 0x10) : type;
    case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E:
      // Hidden types drop to their low nibble when shown: 0x1C becomes 0x0C. Hiding them again
      // leaves them as they are.
      return hidden ? type : static_cast<uint8_t>(type & 0x0F);
    default:
      // Types in neither list, including containers, are never changed.
      return type;
  }
}

}  // namespace vlm::sim
