/*
 * Turns text into numbers and back with from_chars and to_chars, which ignore the locale, and
 * brings doubles into integer ranges without an undefined cast. The double reader builds on
 * parse_number_prefix and adds the skipping of blanks; the integer reader works through its digits
 * in 64-bit arithmetic instead. Bad input gives 0 and too large input saturates or becomes
 * infinite, so a caller that must tell "0" from no number needs the byte count of
 * parse_number_prefix. No state is shared between calls.
 */
#include "plasma/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace bx::plasma {
namespace {

// The six blanks of isspace in the "C" locale, tested by hand so that setlocale cannot change
// them.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// from_chars reports out-of-range values without a value; strtod gives +-inf
// for overflow and +-0 for underflow. A negative exponent marks underflow.
double out_of_range_value(std::string_view consumed, bool negative) {
  bool underflow = false;
  for (std::size_t i = 0; i + 1 < consumed.size(); ++i) {
    const char c = consumed[i];
    // The last exponent mark decides: "1e-999" gives 0 and "1e999" gives infinity. In "0x1ep-9999"
    // the e is a digit, and the later p overwrites its result.
    if (c == 'e' || c == 'E' || c == 'p' || c == 'P') underflow = consumed[i + 1] == '-';
  }
  const double magnitude = underflow ? 0.0 : std::numeric_limits<double>::infinity();
  return negative ? -magnitude : magnitude;
}

}  // namespace

// The sign is taken off first because from_chars accepts no plus, and put back at the end, so "-0"
// stays a negative zero.
std::size_t parse_number_prefix(std::string_view text, double& value) {
  value = 0.0;
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  double magnitude = 0.0;
  std::from_chars_result r{};
  // from_chars does not accept the "0x" itself, so it is skipped, but only when a hex digit
  // follows. Otherwise "0xg" reads as 0 with one byte consumed.
  const bool hex = text.size() > pos + 2 && text[pos] == '0' &&
                   (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
                   (is_hex_digit(text[pos + 2]) ||
                    (text[pos + 2] == '.' && text.size() > pos + 3 && is_hex_digit(text[pos + 3])));
  if (hex) {
    r = std::from_chars(first + 2, last, magnitude, std::chars_format::hex);
  } else {
    // from_chars takes no sign of its own here: a second sign is no number.
    if (first < last && (*first == '+' || *first == '-')) return 0;
    r = std::from_chars(first, last, magnitude, std::chars_format::general);
  }
  if (r.ec == std::errc::invalid_argument) return 0;
  // Counted from the start of text, so sign and prefix are included: "-0x1F" gives 5 bytes and the
  // value -31.
  const std::size_t consumed = static_cast<std::size_t>(r.ptr - text.data());
  if (r.ec == std::errc::result_out_of_range) {
    value = out_of_range_value(text.substr(0, consumed), negative);
  } else {
    value = negative ? -magnitude : magnitude;
  }
  return consumed;
}

// "  12.5 mm" gives 12.5; what follows the number is ignored.
double parse_leading_double(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  double value = 0.0;
  parse_number_prefix(text.substr(pos), value);
  return value;
}

int32_t parse_leading_int(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  int64_t value = 0;
  // One past the int32 maximum, so that "-2147483648" can still be reached; the positive side is
  // cut back to 2147483647 below.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = value * 10 + (text[pos] - '0');
    if (value > kLimit) value = kLimit;  // stays saturated, never overflows
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Both limits are exact as doubles, so the final cast sees only values that fit: 2.9 gives 2 and
// -2.9 gives -2.
int32_t saturate_to_int32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// 2.5 gives 3 and -2.5 gives -3.
int64_t round_to_int64(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // 2^63 is exactly representable; anything at or past it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Strictly less, because -2^63 itself fits in an int64.
  if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Returns an empty text when the digits do not fit the buffer. Infinity and NaN come out as words,
// which JSON cannot hold, so append_number filters them beforehand.
std::string format_fixed(double value, int decimals) {
  char buffer[400];  // %.4f of the largest double needs 309 + 1 + 4 digits and a sign
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return std::string();
  return std::string(buffer, r.ptr);
}

}  // namespace bx::plasma
