/*
 * Checks conversions between FileTime values (100-nanosecond ticks counted from 1601), calendar
 * SystemTime fields and packed DOS dates and times, plus the file system's shift from UTC to the
 * machine's local offset. Make builds every instant through SystemTimeToFileTime, so each case
 * also exercises that conversion.
 */
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "support/files_fixture.h"

using namespace vlm;
using namespace vlm::platform;
namespace fs = std::filesystem;
using test::FilesFixture;

namespace {

// Reports a refused conversion through EXPECT_TRUE, so an invalid date fails the calling test
// instead of quietly giving a wrong instant.
FileTime Make(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms = 0) {
  SystemTime st;
  st.year = y;
  st.month = mo;
  st.day = d;
  st.hour = h;
  st.minute = mi;
  st.second = s;
  st.milliseconds = ms;
  FileTime ft = 0;
  EXPECT_TRUE(SystemTimeToFileTime(st, ft));
  return ft;
}

}  // namespace

TEST(FileTimes, SystemTimeConversionsAgreeWithKnownInstants) {
  // The Unix epoch and the FILETIME origin.
  EXPECT_EQ(Make(1970, 1, 1, 0, 0, 0), 116444736000000000ull);
  EXPECT_EQ(Make(1601, 1, 1, 0, 0, 0), 0u);
  SystemTime st;
  ASSERT_TRUE(FileTimeToSystemTime(Make(2024, 2, 29, 23, 59, 58, 999), st));
  EXPECT_EQ(st.year, 2024);
  EXPECT_EQ(st.month, 2);
  EXPECT_EQ(st.day, 29);
  EXPECT_EQ(st.dayOfWeek, 4);  // a Thursday
  EXPECT_EQ(st.hour, 23);
  EXPECT_EQ(st.minute, 59);
  EXPECT_EQ(st.second, 58);
  EXPECT_EQ(st.milliseconds, 999);
  // Only the date fields are set; 2023 is not a leap year, so February 29 is refused with
  // kErrorInvalidParameter.
  SystemTime bad;
  bad.year = 2023;
  bad.month = 2;
  bad.day = 29;
  FileTime ft;
  EXPECT_FALSE(SystemTimeToFileTime(bad, ft));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

TEST(FileTimes, DosDateTimeKeepsEvenSecondsAndItsYearRange) {
  // The DOS date holds years since 1980 from bit 9, the month from bit 5 and the day in the low
  // bits; the DOS time holds the hour from bit 11, the minute from bit 5 and seconds halved. So
  // 2024 is 44, 59.9 seconds keeps 29 (58 s), and 00:00:01 keeps 0. Years 1980 to 2107 fit the
  // 7-bit field (0 to 127); one second outside is refused.
  struct Case {
    FileTime time;
    bool ok;
    uint16_t date, clock;
  } cases[] = {
      // 2024-02-29 13:45:59.9: seconds go down to 58.
      {Make(2024, 2, 29, 13, 45, 59, 900), true, (44 << 9) | (2 << 5) | 29, (13 << 11) | (45 << 5) | 29},
      {Make(2024, 2, 29, 13, 45, 58), true, (44 << 9) | (2 << 5) | 29, (13 << 11) | (45 << 5) | 29},
      {Make(1980, 1, 1, 0, 0, 1), true, (0 << 9) | (1 << 5) | 1, 0},
      {Make(2107, 12, 31, 23, 59, 59), true, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
      {Make(1979, 12, 31, 23, 59, 59), false, 0, 0},
      {Make(2108, 1, 1, 0, 0, 0), false, 0, 0},
  };
  for (const auto& c : cases) {
    DosDateTime dos;
    // Refused rows only check the refusal; their date and clock values are not used.
    EXPECT_EQ(FileTimeToDosDateTime(c.time, dos), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(dos.date, c.date);
    EXPECT_EQ(dos.time, c.clock);
    EXPECT_EQ(dos.Packed(), (static_cast<uint32_t>(c.date) << 16) | c.clock);
    FileTime back = 0;
    ASSERT_TRUE(DosDateTimeToFileTime(dos, back));
    // Converting back gives the even second at or before the original, so the loss stays under two
    // seconds (2 × 10,000,000 ticks).
    EXPECT_LE(back, c.time);
    EXPECT_LT(c.time - back, 2 * 10'000'000ull);
  }
}

TEST_F(FilesFixture, LastWriteTimeToLocalDosTimeUsesTheMachinesOffset) {
  Put("stamp.txt", "x");
  const FileTime utc = Make(2023, 6, 30, 23, 59, 59, 500);
  // The write time is kept exactly in UTC, milliseconds included.
  ASSERT_TRUE(files->SetFileTime("C:\\stamp.txt", utc));
  FileTime created = 0, written = 0;
  ASSERT_TRUE(files->GetFileTime("C:\\stamp.txt", created, written));
  EXPECT_EQ(written, utc);

  // Local time is UTC plus the offset: +480 minutes turns 23:59:59.5 on June 30 into 07:59:59.5 on
  // July 1, and -300 gives 18:59:59.5 the same day; 59.5 seconds keeps 29 in the DOS time.
  struct Case {
    int offsetMinutes;
    uint16_t date, clock;
  } cases[] = {
      {480, (43 << 9) | (7 << 5) | 1, (7 << 11) | (59 << 5) | 29},    // UTC+8: next morning
      {-300, (43 << 9) | (6 << 5) | 30, (18 << 11) | (59 << 5) | 29},  // UTC-5
      {0, (43 << 9) | (6 << 5) | 30, (23 << 11) | (59 << 5) | 29},
  };
  for (const auto& c : cases) {
    // The new offset takes effect for the existing `files` object without making a new one.
    ChangeInfo([&](sim::MachineInfo& i) { i.utcOffsetMinutes = c.offsetMinutes; });
    FileTime local = 0;
    ASSERT_TRUE(files->FileTimeToLocalFileTime(written, local));
    DosDateTime dos;
    ASSERT_TRUE(FileTimeToDosDateTime(local, dos));
    EXPECT_EQ(dos.date, c.date) << c.offsetMinutes;
    EXPECT_EQ(dos.time, c.clock) << c.offsetMinutes;
  }
  // SetFileTime on a missing file fails with kErrorFileNotFound.
  EXPECT_FALSE(files->SetFileTime("C:\\none.txt", utc));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}
