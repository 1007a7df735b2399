#pragma once
// Conversions of program values to integers and numbers to text. Values come
// from programs, so a huge number saturates and NaN never reaches an integer;
// text never depends on the process locale.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

namespace bx::interp {

// Truncation toward zero, saturated to int32; NaN gives 0 (callers that must
// refuse NaN check std::isnan first).
inline int32_t trunc_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// trunc(v + 0.5), the way M codes and M98 P/L are read.
inline int32_t round_half_up_int(double v) { return trunc_int(v + 0.5); }

// G codes compare as trunc(10 v + 0.5): G43.4 is 434.
inline int32_t g_code_of(double v) { return trunc_int(v * 10.0 + 0.5); }

// Joins the pieces into one text with a single allocation.
inline std::string concat(std::initializer_list<std::string_view> pieces) {
  size_t n = 0;
  for (std::string_view p : pieces) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : pieces) out.append(p.data(), p.size());
  return out;
}

inline std::string int_text(long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Shortest text that reads back as v.
inline std::string double_text(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// v with a fixed number of decimals, as printf's "%.*f" in the "C" locale
// ("nan", "inf" for the non-finite values).
inline std::string fixed_text(double v, int decimals) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return double_text(v);
  return std::string(buf, r.ptr);
}

// A message as a C buffer of that size would hold it (the terminator takes
// one byte).
inline std::string cut_to_buffer(std::string text, size_t buffer_size) {
  if (buffer_size > 0 && text.size() >= buffer_size) text.resize(buffer_size - 1);
  return text;
}

}  // namespace bx::interp
