/*
 * Scanners that walk a string_view by index, so the text needs no terminating null and no locale
 * is consulted. The version parser passes one position through three scan_int calls, while the
 * address check reads digits itself and therefore refuses blanks and signs.
 */
#include "sdk/text_checks.h"

#include <climits>

namespace bx::sdk {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One "%d" field at pos: blanks, a sign, at least one digit.
std::optional<int> scan_int(std::string_view text, size_t& pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
  long long value = 0;
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    // Past INT_MAX further digits are consumed but no longer added, so value stays below 2.2e10
    // and cannot overflow: 99999999999 stops at 9999999999 and is clamped below.
    if (value <= INT_MAX) value = value * 10 + (text[pos] - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

bool is_ip_text(std::string_view text) {
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    int digits = 0, value = 0;
    // Up to four digits are taken so that an overlong field shows: "1234" ends with digits at 4
    // and is refused.
    while (pos < text.size() && is_digit(text[pos]) && digits < 4) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
  }
  return pos == text.size();
}

std::optional<std::array<int, 3>> parse_version(std::string_view text) {
  std::array<int, 3> v{};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const auto n = scan_int(text, pos);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return v;
}

bool version_older(const std::array<int, 3>& a, const std::array<int, 3>& b) { return a < b; }

}  // namespace bx::sdk
