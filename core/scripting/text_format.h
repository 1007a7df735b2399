#pragma once
// Message texts of the scripting host. Numbers are written with '.' whatever
// locale the host has set.

#include <string>

// printf-style, for %d, %u and %s only (no floating point: see below).
std::string bx_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The value with a fixed number of decimals, like "%.4f".
std::string bx_fixed(double value, int decimals);
// Like "%.4g".
std::string bx_general4(double value);
