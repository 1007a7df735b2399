#pragma once
// Cutting a streamed text into G-code lines. Pure function, no state.

#include <string>
#include <string_view>
#include <vector>

namespace bx::sdk {

// Splits at every line feed; each piece loses one trailing carriage return;
// pieces of nothing but blanks, tabs, carriage returns and line feeds are
// dropped; every other piece is one line, whole, in order.
std::vector<std::string> split_stream_text(std::string_view text);

}  // namespace bx::sdk
