// The tool table of pockets 0 to 1000: record access for the host, and the
// tool file, one tool per line as letter-number words (T, P, D or R, X, Z).
// A pocket index from outside never reaches the table unchecked.

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "interp/interp.h"
#include "interp/numeric.h"
#include "platform/regular_file.h"

using bx::interp::concat;
using bx::interp::int_text;
using bx::interp::trunc_int;

namespace {

// The most a tool file may hold: far more than 1000 pockets need.
constexpr size_t kMaxToolFileBytes = size_t{16} << 20;

// The cast to unsigned turns a negative pocket into a huge number, -1 into 4294967295, so one
// comparison rejects both ends. The second test covers a table holding fewer entries than
// kBxToolPockets. Pocket 0 is accepted.
bool pocket_in_table(int32_t pocket, size_t table_size) {
  return static_cast<uint32_t>(pocket) < static_cast<uint32_t>(kBxToolPockets) &&
         static_cast<size_t>(pocket) < table_size;
}

// The number at the start of text (an optional sign, then a decimal
// floating-point number); what follows it is ignored. Empty text reads 0.
bool leading_number(std::string_view text, double& out) {
  out = 0.0;
  if (text.empty()) return true;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars takes a minus sign but no plus sign, so a '+' is stepped over by hand: "+6.35"
  // reads 6.35. A lone "+" fails.
  if (*first == '+') ++first;
  if (first == last || *first == '+') return false;
  const auto r = std::from_chars(first, last, out, std::chars_format::general);
  // from_chars also accepts "inf" and "nan" as numbers, so the finite test is needed besides the
  // error code, which catches values too large for a double.
  return r.ec == std::errc() && std::isfinite(out);
}

// Built afresh for each line, so no value carries over from the line before. A word that is
// missing reads as 0, and a T of 0 makes load_tool_text skip the line.
struct ToolLine {
  double t = 0, p = 0, diameter = 0, x = 0, z = 0;
};

}  // namespace

BxResult<BxTool> BxInterp::get_tool(int32_t pocket) const {
  if (!pocket_in_table(pocket, tools_.size())) return bx_error_range("Pocket index out of range", 0);
  return tools_[static_cast<size_t>(pocket)];
}

BxResult<void> BxInterp::set_tool(int32_t pocket, const BxTool& tool) {
  if (!pocket_in_table(pocket, tools_.size())) return bx_error_range("Pocket index out of range", 0);
  tools_[static_cast<size_t>(pocket)] = tool;
  return BxResult<void>();
}

int BxInterp::tool_count() const {
  int used = 0;
  // The count starts at 1, so pocket 0 is left out even if it holds a tool. tool_each uses the
  // same bounds and test, which keeps the count equal to the tools a full walk visits.
  for (size_t p = 1; p < tools_.size() && p < static_cast<size_t>(kBxToolPockets); ++p)
    used += tools_[p].pocket > 0;
  return used;
}

void BxInterp::tool_each(const std::function<bool(int, const BxTool&)>& fn) const {
  if (!fn) return;
  for (size_t p = 1; p < tools_.size() && p < static_cast<size_t>(kBxToolPockets); ++p) {
    // fn ends the walk early by returning false. It receives a reference into the table itself,
    // not a copy.
    if (tools_[p].pocket > 0 && !fn(static_cast<int>(p), tools_[p])) return;
  }
}

BxResult<void> BxInterp::read_tool_file(const std::string& path, std::string& text) {
  const bx::platform::FileRead read = bx::platform::read_regular_file(path, text, kMaxToolFileBytes);
  if (read.ok()) return BxResult<void>();
  const std::string why = read.why();
  return bx_error(kBxErrIo, "Cannot open tool file: " + path + (why.empty() ? "" : " (" + why + ")"), 0);
}

BxResult<void> BxInterp::load_tool_file(const std::string& path) {
  std::string text;
  // The whole file is read before parsing starts, so a failed read leaves the table as it was.
  if (auto read = read_tool_file(path, text); !read.ok()) return read;
  return load_tool_text(path, text);
}

BxResult<void> BxInterp::load_tool_text(const std::string& path, std::string_view text) {
  int32_t number = 0;
  for (size_t at = 0; at < text.size();) {
    ++number;
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // For a last line without a newline this lands one past the size, which still ends the loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    ToolLine values;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i >= line.size()) break;
      const size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const std::string_view word(line.data() + start, i - start);
      if (word[0] == ';') break;
      double value = 0;
      if (!leading_number(word.substr(1), value)) {
        return bx_error(
            kBxErrIo,
            concat({"Tool file ", path, " line ", int_text(number), ": the word \"", word,
                    "\" has no number after its letter (or one too large). Write a letter and a number, "
                    "such as T5 or D6.35; the lines before it were loaded."}),
            0);
      }
      // The cast keeps bytes above 127 from reaching toupper as negative values, which would be
      // undefined. Words with other letters are ignored, but their numbers must still have parsed.
      switch (std::toupper(static_cast<unsigned char>(word[0]))) {
        case 'T':
          values.t = value;
          break;
        case 'P':
          values.p = value;
          break;
        case 'D':
          values.diameter = value;
          break;
        case 'R':
          // R is a radius: R3.175 stores a diameter of 6.35. D and R fill the same field, so the
          // later one on the line wins.
          values.diameter = 2.0 * value;
          break;
        case 'X':
          values.x = value;
          break;
        case 'Z':
          values.z = value;
          break;
        default:
          break;
      }
    }
    const int32_t t = trunc_int(values.t);
    if (t == 0) continue;
    const int32_t p = trunc_int(values.p);
    // P chooses the pocket and T stands in without it: "T5 P12" fills pocket 12, "T5" alone fills
    // pocket 5. An index outside the table drops the line without an error.
    const int32_t index = p != 0 ? p : t;
    if (!pocket_in_table(index, tools_.size())) continue;
    BxTool& tool = tools_[static_cast<size_t>(index)];
    tool.number = t;
    tool.pocket = index;
    tool.diameter = values.diameter;
    tool.offset.x = values.x;
    tool.offset.z = values.z;
  }
  return BxResult<void>();
}
