/*
 * Formats message texts, measuring printf-style ones before writing them and passing numbers
 * through std::to_chars, which ignores the locale.
 */
#include "scripting/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

std::string bx_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring uses up its va_list, so it gets a copy and args stays fresh for the writing pass.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (needed > 0) {
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    out.assign(buffer.data(), static_cast<size_t>(needed));
  }
  va_end(args);
  return out;
}

namespace {

std::string to_text(double value, std::chars_format fmt, int precision) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The largest double has 309 digits before the point: with sign and point, 89 decimals still
  // fit, more may give "?".
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, fmt, precision);
  if (result.ec != std::errc()) return "?";
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string bx_fixed(double value, int decimals) {
  return to_text(value, std::chars_format::fixed, decimals);
}

std::string bx_general4(double value) { return to_text(value, std::chars_format::general, 4); }
