/*
 * Stateless checks and conversions that give bad input a defined result.
 */
#include "link/text_util.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace bxtarvik {

bool isDottedIpv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    // The scan takes up to four digits, so "0001" is caught by the length check below and value
    // cannot overflow however long the text is.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and turn into
    // '?', breaking UTF-8 text.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

int32_t saturatedInt(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(value);
}

float saturatedFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (!std::isfinite(value)) return 0.0f;
  return static_cast<float>(value > kMax ? kMax : value < -kMax ? -kMax : value);
}

std::string formatNumber(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace bxtarvik
