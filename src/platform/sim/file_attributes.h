// Where the simulated PC keeps the Windows attributes of a host file or
// folder: an extended attribute holding the FILE_ATTRIBUTE_* bits
// (read-only, hidden, system, archive) as decimal text, e.g. "33". A file
// without it has the archive bit only, a folder none. The file system
// service writes it; the disk exporter turns it into FAT attributes.
#pragma once

namespace vlm::sim {

inline constexpr const char* kAttributeXattrName = "user.velmorin.attrib";

// The bits the extended attribute may hold.
inline constexpr unsigned kStoredAttributeMask = 0x01 | 0x02 | 0x04 | 0x20;

}  // namespace vlm::sim
