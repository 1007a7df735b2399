#pragma once
// Checks of texts that come from callers, files and modules: controller
// addresses and version numbers. Pure functions, no state.

#include <array>
#include <optional>
#include <string_view>

namespace bx::sdk {

// True when a caller gave a text: not null and not empty.
inline bool given(const char* text) { return text != nullptr && *text != '\0'; }

// An IPv4 address written as exactly four fields of 1 to 3 decimal digits,
// each at most 255, joined by single dots, with nothing before, between or
// after them. Leading zeros are allowed ("192.168.001.020").
bool is_ip_text(std::string_view text);

// A version "major.minor.patch" read as "%d.%d.%d" reads it: blanks and a sign
// before each number are taken, text after the third number is ignored; a
// number too large for an int saturates. Nothing when fewer than three
// numbers are found.
std::optional<std::array<int, 3>> parse_version(std::string_view text);

// True when version a is older than b (compared major, then minor, then
// patch).
bool version_older(const std::array<int, 3>& a, const std::array<int, 3>& b);

}  // namespace bx::sdk
