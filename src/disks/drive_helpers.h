// Drive-letter and volume helpers shared by the partition map, the disk
// inventory and the tasks: temporary letters for partitions, the free-letter
// search, readiness, space and volume details of a drive, and the disk
// extents of a volume device.
//
// A drive text is a letter with a colon ("E:"); "E" and "E:\" are accepted
// as well. Failures are false / empty plus the thread's last error.
//
// Volume queries of a drive without media must not raise the system's
// critical-error box: the platform's volume calls answer "not ready"
// instead (a Win32 build switches those boxes off for the process).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/ioctl.h"

namespace vlm::disks {

using TArrDiskExtent = std::vector<platform::DiskExtent>;

// "e", "E:", "e:\" -> "E:"; empty when the text names no drive letter.
std::string DriveText(std::string_view drive);

// Defines `letter` as a raw-target name for "\Device\Harddisk<disk>\Partition<n>"
// without broadcasting the change.
bool AssignLetter(uint32_t disk, uint32_t partitionNumber, std::string_view letter);

// Takes back a letter made by AssignLetter; when that definition cannot be
// removed, deletes the volume mount point at the letter's root instead.
bool RemoveLetter(uint32_t disk, uint32_t partitionNumber, std::string_view letter);

// The first letter from C: to Z: that no drive uses or whose drive is not
// ready (reports no size, e.g. an empty card reader); empty when none.
std::string FindFreeLetter();

// The drive reports a size.
bool DriveReady(std::string_view drive);

// Space of a ready drive. All figures are zero when the drive is not ready
// or the query fails (then false).
bool GetDriveSpace(std::string_view drive, uint64_t& freeToCaller, uint64_t& total, uint64_t& totalFree);

// Label, file-system name and serial number of the drive's root.
bool GetVolumeDetails(std::string_view drive, std::string& label, std::string& fileSystem, uint32_t& serialNumber);

// The disk extents of a volume device ("\\.\E:", "\\.\HarddiskVolume3",
// "\\?\Volume{GUID}"), asked with room for one extent and again with the
// count the device reports. False (no extents) when the device does not open
// or does not answer; the last error tells why.
bool GetDiskExtents(std::string_view devicePath, TArrDiskExtent& extents);
// The same query on a device that is open already.
bool ReadDiskExtents(platform::IHandle& device, TArrDiskExtent& extents);

}  // namespace vlm::disks
