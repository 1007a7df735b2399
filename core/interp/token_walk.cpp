// The parts of the token walk that the block parser and the reading of lines
// into code share.

#include "interp/token_walk.h"

#include <cmath>

#include "interp/expression.h"
#include "interp/numeric.h"

namespace bx::interp {

namespace {

// Static storage keeps the reference that token_or_end hands out valid after the call returns.
const BxToken kEnd{};

// Steps over a bracket group starting on '['.
void skip_brackets(const BxTokens& t, size_t& i) {
  int depth = 0;
  // The test comes after the body because the depth is 0 until the opening bracket has been
  // counted. For "[1+[2]]" the depth runs 1, 2, 1, 0 and the index ends just past the last
  // bracket; an unclosed group stops on the End token.
  do {
    const BxTokenKind k = token_or_end(t, i).kind;
    if (k == BxTokenKind::End) return;
    if (k == BxTokenKind::LBracket) ++depth;
    if (k == BxTokenKind::RBracket) --depth;
    ++i;
  } while (depth > 0);
}

}  // namespace

const BxToken& token_or_end(const BxTokens& t, size_t i) { return i < t.size() ? t[i] : kEnd; }

std::string letters_at(const BxTokens& t, size_t i, size_t max_letters) {
  std::string word;
  while (i < t.size() && word.size() < max_letters && t[i].kind == BxTokenKind::Letter) word += t[i++].text;
  return word;
}

namespace {

// A number, a parameter reference or a bracketed expression; false (index
// unchanged) for anything else.
bool skip_value(const BxTokens& t, size_t& i) {
  switch (token_or_end(t, i).kind) {
    case BxTokenKind::Number:
      ++i;
      return true;
    case BxTokenKind::Hash:
      // skip_param_ref calls back into skip_value, so an indirect reference such as "##5" is
      // stepped over one '#' at a time until the number ends it.
      skip_param_ref(t, i);
      return true;
    case BxTokenKind::LBracket:
      skip_brackets(t, i);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Passes leading minus signs, then one operand, or a run of letters with the bracket groups after
// it, as in "SIN[30]". An operator after the operand is not consumed: on "2 + 3" the index stops
// at the '+'.
void skip_word_value(const BxTokens& t, size_t& i) {
  while (is_operator(token_or_end(t, i), "-")) ++i;
  if (skip_value(t, i)) return;
  if (token_or_end(t, i).kind == BxTokenKind::Letter) {
    while (token_or_end(t, i).kind == BxTokenKind::Letter) ++i;
    while (token_or_end(t, i).kind == BxTokenKind::LBracket) skip_brackets(t, i);
  }
}

void skip_param_ref(const BxTokens& t, size_t& i) {
  // Steps forward without a check, so the caller must already stand on the '#'.
  ++i;  // '#'
  if (skip_value(t, i)) return;
  if (token_or_end(t, i).kind == BxTokenKind::LAngle) {
    ++i;
    read_param_name(t, i);
  }
}

BxError operator_after_value(std::string_view op, std::string_view what, std::string_view example,
                             int32_t line) {
  return bx_error_parse(concat({"Operator '", op, "' after the value of ", what,
                                ": put the expression in brackets, as in ", what, example}),
                        line);
}

std::optional<BxError> check_finite(char letter, double v, int32_t line) {
  if (std::isfinite(v)) return std::nullopt;
  return bx_error_parse(concat({std::string_view(&letter, 1), " word value is not a finite number"}), line);
}

void mark_subprogram_calls(BxBlock& block) {
  if (!block.may_have(BxBlock::letter_bit('M'))) return;
  for (const BxWord& w : block.words) {
    if (w.letter != 'M') continue;
    const int32_t m = round_half_up_int(w.value);
    if (m == 98) {
      block.m98 = true;
      // P and L are looked up in the whole block, wherever they stand relative to the M98. Without
      // P the program number keeps its earlier value; without L the call runs once.
      if (const BxWord* p = block.first('P')) block.m98_program = round_half_up_int(p->value);
      const BxWord* l = block.first('L');
      block.m98_repeats = l != nullptr ? round_half_up_int(l->value) : 1;
    } else if (m == 99) {
      block.m99 = true;
    }
  }
}

}  // namespace bx::interp
