#pragma once
// The parsed lines of one run of a program. A program that can run a line
// more than once (a loop, a subroutine, a GOTO, an M98 into its own lines)
// keeps each line's parsed form from the first time it is read, so passes
// after the first only compute values. A program without any of those runs
// every line once and keeps nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "interp/lexer.h"
#include "interp/line_code.h"

class BxLineCache {
 public:
  enum class Kind : uint8_t {
    Unread,
    Blank,     // nothing to run (after a block delete that is not on)
    Code,      // steps from start
    Walk,      // the tokens walked[start], walked each time
    LexError,  // store.errors[start]
    Uncached,  // past the size limit: parsed from the text each time
  };
  struct Entry {
    int32_t start = 0;
    Kind kind = Kind::Unread;
    int8_t delete_level = -1;  // block delete: '/' or '/1'..'/9' in front
  };

  // Starts a run of lines; keeps nothing when no line of them can run twice.
  void start(const std::vector<std::string_view>& lines);
  bool enabled() const { return enabled_; }

  // The entry of a line, read when it is not yet.
  const Entry& entry(size_t index, std::string_view text);
  // A line whose tokens the caller has already made (the scan before a run).
  void read_tokens(size_t index, const std::vector<BxToken>& tokens);

  bx::interp::BxCodeStore store;
  std::vector<bx::interp::BxLineStep> steps;
  std::vector<std::vector<BxToken>> walked;

 private:
  void read(size_t index, std::string_view text);
  void read_from_tokens(Entry& e, const std::vector<BxToken>& tokens);
  bool full() const;
  void count_bytes();

  bool enabled_ = false;
  std::vector<Entry> entries_;
  BxLexer lexer_;
  std::string lex_error_;
  size_t bytes_ = 0;
  size_t counted_steps_ = 0, counted_ops_ = 0, counted_texts_ = 0, counted_errors_ = 0, counted_walked_ = 0;
};

// The text after a block delete mark, and its level (-1 without one).
std::string_view bx_after_block_delete(std::string_view text, int8_t& level);
bool bx_is_blank(std::string_view text);
