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
  if (int rc = fdisk_assign_device(cxt.get(), image.c_str(), readOnly ? 1 : 0); rc != 0)
    throw std::runtime_error("cannot open disk image " + image.string() + " (" + std::to_string(-rc) + ")");
  return cxt;
}

}  // namespace

PartitionTable ReadPartitionTable(const std::filesystem::path& image, uint32_t sectorSize) {
  Context cxt = OpenImage(image, sectorSize, true);
  PartitionTable table;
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
    if (!fdisk_partition_is_used(pa) || !fdisk_partition_has_partno(pa)) continue;
    PartitionEntry e;
    e.number = static_cast<int>(fdisk_partition_get_partno(pa)) + 1;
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
  return table;
}

}  // namespace vlm::sim
