#pragma once
// Lines of plain words ("N20 G1 X12.5 Y-3 F1200") are most of a long program.
// They are read here straight from the text, the way the lexer and the word
// parser read them; a line with anything else (comments, brackets,
// parameters, operators, O words, keywords, exponents) is left to those.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bx::interp {

// More words than this go the long way.
constexpr size_t kMaxPlainWords = 16;

// One word as BxWord holds it; left unset until read, so a line costs
// nothing for the words it does not have.
struct BxPlainWord {
  char letter;
  bool integer_literal;
  double value;
};

// A line read whole before the block takes any of it.
struct BxPlainLine {
  BxPlainWord words[kMaxPlainWords];
  size_t count = 0;
  bool has_n = false;
  int32_t n = 0;
};

// False when the line is not only plain words; out is then unspecified.
bool read_plain_words(std::string_view text, BxPlainLine& out);

}  // namespace bx::interp
