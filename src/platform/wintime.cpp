// FILETIME, SYSTEMTIME and DOS date-time conversions (proleptic Gregorian
// calendar, no leap seconds), as the system's conversion functions do them.
#include <cstdint>

#include "platform/errors.h"
#include "platform/wintime.h"

namespace vlm::platform {

namespace {

constexpr uint64_t kTicksPerSecond = 10'000'000;
constexpr uint64_t kTicksPerDay = kTicksPerSecond * 86400;
// Day number counted from 0000-03-01, so that a leap day is the last day
// of its year.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts January and February in the year before, so the leap day ends
  // its year; an era is a 400-year block of 146097 days, floored for negative years.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives 0, January 1 gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe);
}

constexpr int64_t kDaysTo1601 = DaysFromCivil(1601, 1, 1);
// 134774 days lie between 1601-01-01 and 1970-01-01; times kTicksPerDay this gives the FileTime of
// 1970, 116444736000000000.
static_assert(DaysFromCivil(1970, 1, 1) - kDaysTo1601 == 134774);

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Inverse of DaysFromCivil: splits z into 400-year eras, then the year of the era, a March-based
  // month mp (0 is March) and the day.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool Fail() {
  SetLastError(kErrorInvalidParameter);
  return false;
}

}  // namespace

bool FileTimeToSystemTime(FileTime time, SystemTime& out) {
  // Values with the top bit set are outside the range and fail with kErrorInvalidParameter.
  if (time >= 0x8000000000000000ull) return Fail();
  const int64_t days = static_cast<int64_t>(time / kTicksPerDay);
  uint64_t rest = time % kTicksPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days + kDaysTo1601, y, m, d);
  out.year = static_cast<uint16_t>(y);
  out.month = static_cast<uint16_t>(m);
  out.day = static_cast<uint16_t>(d);
  out.dayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  out.hour = static_cast<uint16_t>(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  out.minute = static_cast<uint16_t>(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  out.second = static_cast<uint16_t>(rest / kTicksPerSecond);
  out.milliseconds = static_cast<uint16_t>(rest % kTicksPerSecond / 10'000);
  return true;
}

bool SystemTimeToFileTime(const SystemTime& t, FileTime& out) {
  // Each field is range-checked, the day against the month's length in that year, so 2023-02-29
  // fails; dayOfWeek is not read.
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59 ||
      t.milliseconds > 999)
    return Fail();
  const int64_t days = DaysFromCivil(t.year, t.month, t.day) - kDaysTo1601;
  // One millisecond is 10000 ticks; 23:59:59.999 adds 863999990000 ticks to the start of the day.
  out = static_cast<uint64_t>(days) * kTicksPerDay +
        ((t.hour * 60ull + t.minute) * 60ull + t.second) * kTicksPerSecond + t.milliseconds * 10'000ull;
  return true;
}

bool FileTimeToDosDateTime(FileTime time, DosDateTime& out) {
  SystemTime st;
  if (!FileTimeToSystemTime(time, st)) return false;
  // Seven year bits hold 0..127 after 1980, hence 1980..2107. Example: 2000-06-15 packs as (20 <<
  // 9) | (6 << 5) | 15 = 10447, and 31 seconds are stored as 15.
  if (st.year < 1980 || st.year > 2107) return Fail();
  out.date = static_cast<uint16_t>(((st.year - 1980) << 9) | (st.month << 5) | st.day);
  out.time = static_cast<uint16_t>((st.hour << 11) | (st.minute << 5) | (st.second / 2));
  return true;
}

bool DosDateTimeToFileTime(const DosDateTime& dos, FileTime& out) {
  SystemTime st;
  // The raw fields are unpacked without checks; a month or day of 0 or out of range, an hour above
  // 23, a minute above 59 or a seconds field above 29 is refused by SystemTimeToFileTime.
  st.year = static_cast<uint16_t>(1980 + (dos.date >> 9));
  st.month = static_cast<uint16_t>((dos.date >> 5) & 0x0F);
  st.day = static_cast<uint16_t>(dos.date & 0x1F);
  st.hour = static_cast<uint16_t>(dos.time >> 11);
  st.minute = static_cast<uint16_t>((dos.time >> 5) & 0x3F);
  st.second = static_cast<uint16_t>((dos.time & 0x1F) * 2);
  return SystemTimeToFileTime(st, out);
}

}  // namespace vlm::platform
