#pragma once
// Small text helpers shared by the driver's messages and checks.

#include <cstdint>
#include <string>
#include <string_view>

namespace bxtarvik {

// Strict dotted-quad IPv4 text ("10.0.0.1"; no blanks, no empty or
// three-digit-overflowing parts, at most 3 digits each).
bool isDottedIpv4(std::string_view text);

// The text with every control character (and DEL) written as '?', so that
// outside texts cannot forge log lines.
std::string printable(std::string_view text);

// A double as int32: truncated, saturated, NaN as 0.
int32_t saturatedInt(double value);

// A double as float: saturated at the float range, NaN and infinities as 0.
float saturatedFloat(double value);

// "%g"-like decimal of a double, independent of the process locale.
std::string formatNumber(double value);

}  // namespace bxtarvik
