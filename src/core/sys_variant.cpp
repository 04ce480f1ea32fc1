/*
 * Converts between calendar fields, the double day count TDateTime and its INI text forms, and
 * between the kinds a TVariant holds. Encoding counts days from 1970-01-01 and shifts them by
 * kEpochOffset to 1899-12-30. Decoding splits off the time of day in whole milliseconds, then
 * reverses the day count with CivilFromDays. Text is read by small parsers that consume a
 * string_view as they match. The As* accessors pick a conversion by the alternative held, and
 * strings go through ParseIntegerText, ParseFloatText or TextToDateTime.
 */
#include "core/sys_variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vlm::core {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so the leap day ends the year; for 1970-01-01 y becomes 1969, era
  // 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Inverse of DaysFromCivil: splits the shifted count into 400-year eras, year of era and day of
  // year, maps March-based months back to 3..12, 1, 2, and adds a year for January and February.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// 1899-12-30 counted from 1970-01-01.
constexpr int64_t kEpochOffset = -25569;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Indexes the table by m - 1, so m must be 1..12; EncodeDateTime checks the month before calling.
int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Strips only spaces and tabs; line breaks and other whitespace stay and make the parsers fail.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads up to `maxDigits` digits; false when there are none.
bool ReadNumber(std::string_view& s, int& out, size_t maxDigits) {
  // Consumes nothing on failure; the cap of 4 or 2 digits keeps out far from int overflow.
  size_t n = 0;
  out = 0;
  while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') out = out * 10 + (s[n++] - '0');
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

bool ParseDate(std::string_view& s, int& y, int& m, int& d) {
  // Both separators must be the same: "1970/1/1" parses, "1970-1/1" does not.
  if (!ReadNumber(s, y, 4) || s.empty() || (s[0] != '-' && s[0] != '/')) return false;
  char sep = s[0];
  s.remove_prefix(1);
  if (!ReadNumber(s, m, 2) || s.empty() || s[0] != sep) return false;
  s.remove_prefix(1);
  return ReadNumber(s, d, 2);
}

bool ParseTime(std::string_view& s, int& h, int& n, int& sec) {
  sec = 0;
  if (!ReadNumber(s, h, 2) || s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  if (!ReadNumber(s, n, 2)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!ReadNumber(s, sec, 2)) return false;
  }
  return true;
}

}  // namespace

std::optional<TDateTime> EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                                        int millisecond) {
  // The month is checked before DaysInMonth is called, since that call indexes a 12-entry table.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    return std::nullopt;
  // 1970-01-01 gives 0 minus kEpochOffset, 25569.0; 12:00 then adds 0.5.
  double days = static_cast<double>(DaysFromCivil(year, month, day) - kEpochOffset);
  double fraction = ((hour * 60.0 + minute) * 60.0 + second + millisecond / 1000.0) / 86400.0;
  // Days before the epoch keep the time as a positive fraction after the sign.
  return days < 0 ? days - fraction : days + fraction;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  TDateTimeParts p;
  if (!std::isfinite(value)) return p;
  double whole = std::trunc(value);
  // The day truncates toward zero and the time is the absolute fraction, mirroring EncodeDateTime:
  // -1.5 gives whole -1 and 43200000 ms, 1899-12-29 12:00.
  int64_t ms = std::llround(std::fabs(value - whole) * 86400000.0);
  // Rounding can reach a full day, as for 0.99999999999; the carry moves one day away from zero,
  // giving 1899-12-31 00:00:00.000.
  if (ms >= 86400000) {
    ms -= 86400000;
    whole += value < 0 ? -1 : 1;
  }
  CivilFromDays(static_cast<int64_t>(whole) + kEpochOffset, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

std::string DateTimeToText(TDateTime value, TValueKind kind) {
  TDateTimeParts p = DecodeDateTime(value);
  char buf[40];
  if (kind == TValueKind::Date)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
  else if (kind == TValueKind::Time)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
  return buf;
}

std::optional<TDateTime> TextToDateTime(std::string_view text, TValueKind kind) {
  std::string_view s = Trim(text);
  // Defaults are the epoch day, so a time alone encodes only its fraction: "06:00" gives 0.25.
  int y = 1899, m = 12, d = 30, h = 0, n = 0, sec = 0;
  bool haveDate = false, haveTime = false;
  // ParseDate consumes as it matches, so it runs on a copy and s moves only after a whole date
  // parsed; "7:30" stays intact for the time parser.
  std::string_view probe = s;
  if (kind != TValueKind::Time && ParseDate(probe, y, m, d)) {
    haveDate = true;
    s = Trim(probe);
  }
  if (!s.empty() && kind != TValueKind::Date) {
    if (!ParseTime(s, h, n, sec)) return std::nullopt;
    haveTime = true;
  }
  // Rejects leftover text, including a time after a Date-kind date, and an empty string.
  if (!s.empty() || (!haveDate && !haveTime)) return std::nullopt;
  return EncodeDateTime(y, m, d, h, n, sec);
}

TVariant TVariant::FromDateTime(TDateTime v, TValueKind kind) {
  TVariant r(v);
  r.kind_ = kind;
  return r;
}

int64_t TVariant::AsInteger() const {
  if (auto* i = std::get_if<int64_t>(&value_)) return *i;
  if (auto* d = std::get_if<double>(&value_)) {
    // Non-finite values or those beyond about 9.2e18 give 0, keeping llround inside the int64
    // range; halves round away from zero, 2.5 to 3.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
    return std::llround(*d);
  }
  if (auto* b = std::get_if<bool>(&value_)) return *b ? 1 : 0;
  if (auto* s = std::get_if<std::string>(&value_)) return ParseIntegerText(*s).value_or(0);
  return 0;
}

double TVariant::AsFloat() const {
  if (auto* i = std::get_if<int64_t>(&value_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&value_)) return *d;
  if (auto* b = std::get_if<bool>(&value_)) return *b ? 1.0 : 0.0;
  if (auto* s = std::get_if<std::string>(&value_)) return ParseFloatText(*s).value_or(0.0);
  return 0.0;
}

bool TVariant::AsBoolean() const {
  if (auto* s = std::get_if<std::string>(&value_)) {
    std::string_view t = Trim(*s);
    // Setting bit 0x20 lowercases ASCII letters, so "TRUE" matches; other texts count by their
    // integer value, so "false", "yes" and "1.5" give false.
    if (t.size() == 4 && (t[0] | 0x20) == 't' && (t[1] | 0x20) == 'r' && (t[2] | 0x20) == 'u' && (t[3] | 0x20) == 'e')
      return true;
    return ParseIntegerText(t).value_or(0) != 0;
  }
  // Doubles are tested directly so 0.4 is true, where AsInteger would round it to 0.
  if (auto* d = std::get_if<double>(&value_)) return *d != 0.0;
  return AsInteger() != 0;
}

std::string TVariant::AsString() const {
  if (auto* s = std::get_if<std::string>(&value_)) return *s;
  if (auto* i = std::get_if<int64_t>(&value_)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&value_)) return *b ? "1" : "0";
  if (auto* d = std::get_if<double>(&value_)) {
    if (kind_ == TValueKind::DateTime || kind_ == TValueKind::Date || kind_ == TValueKind::Time)
      return DateTimeToText(*d, kind_);
    return FloatToText(*d);
  }
  return {};
}

TDateTime TVariant::AsDateTime() const {
  if (auto* s = std::get_if<std::string>(&value_)) {
    // Takes the first kind that parses; text matching none reads as 0.0, the epoch day.
    for (TValueKind k : {TValueKind::DateTime, TValueKind::Date, TValueKind::Time})
      if (auto v = TextToDateTime(*s, k)) return *v;
    return 0.0;
  }
  return AsFloat();
}

std::optional<int64_t> ParseIntegerText(std::string_view text) {
  std::string_view s = Trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // "0x" needs a digit after it; "0x" or "$" alone fall to decimal and fail there.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '$') {
    base = 16;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // "$FFFFFFFFFFFFFFFF" gives -1 here, while unsigned decimal is capped at INT64_MAX.
  if (base == 16 && !negative) return static_cast<int64_t>(magnitude);  // full 64-bit patterns
  if (negative) {
    // The magnitude may reach 2^63, so "-9223372036854775808" gives INT64_MIN through the wrapping
    // unsigned negation.
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> ParseFloatText(std::string_view text) {
  std::string_view s = Trim(text);
  // from_chars accepts a leading '-' but not '+', so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string FloatToText(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace vlm::core
