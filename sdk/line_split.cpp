/*
 * Cuts a text into lines in one pass, copying just the pieces it keeps.
 */
#include "sdk/line_split.h"

namespace bx::sdk {

std::vector<std::string> split_stream_text(std::string_view text) {
  std::vector<std::string> lines;
  size_t from = 0;
  // With <=, the scan may start at size(): "G0\n" gives "G0", then an empty piece.
  while (from <= text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(from, end - from);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (piece.find_first_not_of(" \t\r\n") != std::string_view::npos) lines.emplace_back(piece);
    from = end + 1;
  }
  return lines;
}

}  // namespace bx::sdk
