// Windows time values: FILETIME, SYSTEMTIME and the DOS date-time of FAT
// volumes, with the system's conversions between them.
#pragma once
#include <cstdint>

namespace vlm::platform {

// FILETIME: 100-nanosecond intervals since 1601-01-01 00:00 UTC (or local
// time after FileTimeToLocalFileTime).
using FileTime = uint64_t;

// SYSTEMTIME's fields.
struct SystemTime {
  uint16_t year = 1601;
  uint16_t month = 1;  // 1..12
  uint16_t dayOfWeek = 1;  // 0 = Sunday
  uint16_t day = 1;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

// A DOS (FAT) date and time: years 1980..2107, seconds in steps of two.
struct DosDateTime {
  uint16_t date = 0;  // bits 15-9 year - 1980, 8-5 month, 4-0 day
  uint16_t time = 0;  // bits 15-11 hour, 10-5 minute, 4-0 second / 2
  // The packed form (date in the high word), as Delphi-style file ages are kept.
  uint32_t Packed() const { return (static_cast<uint32_t>(date) << 16) | time; }
};

// Pure conversions (FileTimeToSystemTime, SystemTimeToFileTime,
// FileTimeToDosDateTime, DosDateTimeToFileTime). False (with
// kErrorInvalidParameter) for a value outside the target's range.
bool FileTimeToSystemTime(FileTime time, SystemTime& out);
bool SystemTimeToFileTime(const SystemTime& time, FileTime& out);
// Seconds are truncated to the even second below, as the system does.
bool FileTimeToDosDateTime(FileTime time, DosDateTime& out);
bool DosDateTimeToFileTime(const DosDateTime& dos, FileTime& out);

}  // namespace vlm::platform
