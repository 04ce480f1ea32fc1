// The typed values the registry and INI helpers read and write: a kind byte
// and a variant that carries one value.
//
// Date, time and date-time values are carried as a TDateTime: days since
// 1899-12-30 00:00 as a double, the fraction being the time of day. The
// registry keeps them as REG_BINARY of those 8 bytes (the form the program's
// earlier versions left in the registry, so their values stay readable); an
// INI file keeps them as text, "yyyy-mm-dd hh:nn:ss" (date "yyyy-mm-dd",
// time "hh:nn:ss"), and reading also accepts "/" as date separator,
// unpadded fields and a date or time alone.
#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vlm::core {

enum class TValueKind : uint8_t {
  Integer = 0,
  Float = 1,
  String = 2,
  DateTime = 3,
  Date = 4,
  Time = 5,
  Boolean = 6,
};

using TDateTime = double;

// Days since 1899-12-30 of a calendar date and time; nullopt for fields out
// of range (month 1..12, day within the month, hour < 24, minute and second < 60).
std::optional<TDateTime> EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                                        int second = 0, int millisecond = 0);
struct TDateTimeParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0;
};
TDateTimeParts DecodeDateTime(TDateTime value);

// Text forms used in INI files (see above). kind is DateTime, Date or Time.
std::string DateTimeToText(TDateTime value, TValueKind kind);
// nullopt when the text is no date / time of that kind.
std::optional<TDateTime> TextToDateTime(std::string_view text, TValueKind kind);

// One value, or null. Integers are 64-bit; the registry stores those that
// fit 32 bits as REG_DWORD.
class TVariant {
 public:
  TVariant() = default;  // null
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  TVariant(T v) : value_(static_cast<int64_t>(v)), kind_(TValueKind::Integer) {}
  TVariant(double v) : value_(v), kind_(TValueKind::Float) {}
  TVariant(bool v) : value_(v), kind_(TValueKind::Boolean) {}
  TVariant(const char* v) : value_(std::string(v)), kind_(TValueKind::String) {}
  TVariant(std::string v) : value_(std::move(v)), kind_(TValueKind::String) {}
  TVariant(std::string_view v) : value_(std::string(v)), kind_(TValueKind::String) {}
  // A date-time, date or time value.
  static TVariant FromDateTime(TDateTime v, TValueKind kind = TValueKind::DateTime);

  bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
  // The kind the value was made as (Integer for null).
  TValueKind Kind() const { return kind_; }

  // Conversions between kinds: numbers and Booleans convert to each other
  // (true = 1), texts are parsed (0 / false / empty when they do not parse),
  // null gives 0, false or "".
  int64_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  std::string AsString() const;
  TDateTime AsDateTime() const;

  bool operator==(const TVariant&) const = default;

 private:
  std::variant<std::monostate, int64_t, double, bool, std::string> value_;
  TValueKind kind_ = TValueKind::Integer;
};

// Parses an integer text as the INI helpers read it: optional blanks and
// sign, decimal digits, or hexadecimal after "0x" / "$"; nullopt otherwise
// or when it does not fit 64 bits.
std::optional<int64_t> ParseIntegerText(std::string_view text);
// A floating-point text with "." as decimal separator; nullopt otherwise.
std::optional<double> ParseFloatText(std::string_view text);
// Shortest text that reads back to the same double ("1.5", "0.1").
std::string FloatToText(double value);

}  // namespace vlm::core
