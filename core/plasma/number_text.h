#pragma once
// Numbers read from and written to program directives, chart libraries and the
// overrides file. None of it may follow the process locale (a host may have
// called setlocale), and no double reaches an integer unchecked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bx::plasma {

// The longest number at the start of text, as strtod reads it in the "C"
// locale (decimal, exponent, hexadecimal, inf, nan). Returns the bytes
// consumed; 0 when none (value then 0). Out of range gives +-inf or +-0.
std::size_t parse_number_prefix(std::string_view text, double& value);

// atof without the locale: leading blanks skipped, text that is no number 0.
double parse_leading_double(std::string_view text);

// atoi without undefined behaviour: leading blanks, sign, digits; saturates.
int32_t parse_leading_int(std::string_view text);

// Toward zero, saturated to the int32 range; NaN gives 0.
int32_t saturate_to_int32(double value);

// Nearest, halves away from zero, saturated to the int64 range; NaN gives 0.
int64_t round_to_int64(double value);

// Like printf "%.Nf" in the "C" locale.
std::string format_fixed(double value, int decimals);

}  // namespace bx::plasma
