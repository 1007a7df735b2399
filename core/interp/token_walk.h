#pragma once
// Pieces of the walk over a line's tokens that the block parser and the
// reading of lines into code share: where the walk goes past what it does
// not evaluate, the keyword letters, and the checks around a word's value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bxcore/types.h"
#include "interp/block.h"
#include "interp/lexer.h"

namespace bx::interp {

using BxTokens = std::vector<BxToken>;

const BxToken& token_or_end(const BxTokens& t, size_t i);
inline bool is_operator(const BxToken& t, std::string_view op) {
  return t.kind == BxTokenKind::Operator && t.text == op;
}
// Index past the tokens, or on the End token.
inline bool at_end(const BxTokens& t, size_t i) { return i >= t.size() || t[i].kind == BxTokenKind::End; }
// The texts of at most max_letters Letter tokens from i.
std::string letters_at(const BxTokens& t, size_t i, size_t max_letters);
inline bool starts_with(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::string_view(s).substr(0, prefix.size()) == prefix;
}

// Past a parameter reference (i on its '#') and past one word value, without
// evaluating them: the assignments of a branch that is not taken.
void skip_param_ref(const BxTokens& t, size_t& i);
void skip_word_value(const BxTokens& t, size_t& i);

// "#1 = 2 + 3" or "X1+2" would otherwise drop everything after the first
// operand without a word. what names the target ("#1", "X"), example the
// bracketed form.
BxError operator_after_value(std::string_view op, std::string_view what, std::string_view example,
                             int32_t line);
std::optional<BxError> check_finite(char letter, double v, int32_t line);
// M98 (with its P program and L repeats) and M99 among the words.
void mark_subprogram_calls(BxBlock& block);

}  // namespace bx::interp
