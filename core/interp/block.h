#pragma once
// One parsed program line: its words in line order, the comment, the N number
// and what the flow steps need (O-word keyword and name, conditions, GOTO,
// WHILE/DO/END, IF/THEN/ELSE/ENDIF, M98/M99).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "interp/numeric.h"

struct BxWord {
  char letter = 0;               // 'A'..'Z' except 'N' and 'O'
  double value = 0.0;            // program units, unconverted
  bool integer_literal = false;  // written as a plain number without '.'
};

enum class BxOKind : int32_t {
  None = 0,
  Sub = 1,
  EndSub = 2,
  Call = 3,
  If = 4,
  ElseIf = 5,
  Else = 6,
  EndIf = 7,
  Do = 8,
  While = 9,
  EndWhile = 10,
  Break = 11,
  Continue = 12,
  Return = 13,
};

// A set of whole G numbers 0..127 (G43.4 counts as 43), one bit each.
struct BxGSet {
  uint64_t low = 0, high = 0;

  static constexpr BxGSet of(std::initializer_list<int32_t> whole) {
    BxGSet s;
    for (int32_t n : whole) s.add_whole(n);
    return s;
  }
  // The whole number of a code in tenths; a code outside 0..127 could be
  // anything, so it joins every set.
  constexpr void add_code10(int32_t code10) {
    if (code10 < 0 || code10 >= 1280) {
      low = high = ~uint64_t{0};
    } else {
      add_whole(code10 / 10);
    }
  }
  constexpr void add_whole(int32_t n) { (n < 64 ? low : high) |= uint64_t{1} << (n & 63); }
  constexpr bool meets(const BxGSet& o) const { return ((low & o.low) | (high & o.high)) != 0; }
};

struct BxBlock {
  int32_t line = 0;
  bool percent = false;
  bool has_n = false;
  int32_t n = 0;
  std::string comment;
  std::string o_name;
  BxOKind o_kind = BxOKind::None;
  double value = 0.0;
  bool has_value = false;
  std::vector<double> args;
  bool has_goto = false;
  int32_t goto_target = -1;
  bool goto_if = false;
  bool while_do = false;
  int32_t loop_label = -1;
  bool end_loop = false;
  bool m98 = false;
  int32_t m98_program = -1;
  int32_t m98_repeats = 1;
  bool m99 = false;
  bool then = false;
  bool else_line = false;
  bool endif_line = false;
  std::vector<BxWord> words;
  // Bit (letter - 'A') for every letter among words; kept by add_word, so
  // handlers can pass over blocks without their letters at once.
  uint32_t letter_mask = 0;
  // The whole numbers of the G words, kept by add_word in the same way.
  BxGSet g_set;

  void add_word(const BxWord& w) {
    words.push_back(w);
    if (w.letter >= 'A' && w.letter <= 'Z') {
      const uint32_t bit = 1u << (w.letter - 'A');
      if ((letter_mask & bit) == 0) first_index_[w.letter - 'A'] = static_cast<uint32_t>(words.size() - 1);
      letter_mask |= bit;
    }
    if (w.letter == 'G') g_set.add_code10(bx::interp::g_code_of(w.value));
    ++added_;
  }
  static constexpr uint32_t letter_bit(char letter) { return 1u << (letter - 'A'); }
  // True when a word with one of the letters of mask may be present (exact
  // for blocks built with add_word, as the parser does).
  bool may_have(uint32_t mask) const {
    return (letter_mask & mask) != 0 || (letter_mask == 0 && !words.empty());
  }
  // True when a G word with one of the whole numbers of codes may be present
  // (exact in the same way as may_have), so a handler passes over blocks
  // without its codes at once.
  bool may_have_g(const BxGSet& codes) const {
    return g_set.meets(codes) || (letter_mask == 0 && !words.empty());
  }

  // Back to the defaults, keeping the capacity of the vectors and texts.
  void clear();

  std::vector<double> words_of(char letter) const;
  double value_or(char letter, double fallback) const;
  bool has_word(char letter) const;
  // The first word with that letter, or null. Handlers ask for many letters
  // of every block: a block built with add_word answers from its index.
  const BxWord* first(char letter) const {
    if (added_ != words.size() || letter < 'A' || letter > 'Z') return first_by_scan(letter);
    return (letter_mask & letter_bit(letter)) != 0 ? &words[first_index_[letter - 'A']] : nullptr;
  }
  // A G word equal to code in tenths (G38.2 matches 38.2, G1 matches 1.0).
  bool has_g(double code) const;
  // A G word whose code in tenths (trunc(10 v + 0.5)) equals code10.
  bool has_g10(int32_t code10) const;
  // An M word whose value read as trunc(v + 0.5) equals code.
  bool has_m(int32_t code) const;
  // A line that only steers the flow (its words are never executed).
  bool is_flow_line() const { return has_goto || while_do || end_loop || then || else_line || endif_line; }

 private:
  const BxWord* first_by_scan(char letter) const;

  // Words taken by add_word; words pushed any other way leave the index unused.
  size_t added_ = 0;
  // Where the first word of each letter of letter_mask stands.
  uint32_t first_index_[26] = {};
};
