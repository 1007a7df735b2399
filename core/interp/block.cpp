// Word lookups on a parsed block. Of several words with one letter, the
// handlers read the first.

#include "interp/block.h"

#include "interp/numeric.h"

using bx::interp::g_code_of;
using bx::interp::round_half_up_int;

// Also called on blocks reused from line to line. first_index_ is left as it was: an entry is read
// only when its bit in letter_mask is set, and the mask is cleared here. added_ must drop to 0
// together with words, or first would scan instead of using its index.
void BxBlock::clear() {
  line = 0;
  percent = false;
  has_n = false;
  n = 0;
  comment.clear();
  o_name.clear();
  o_kind = BxOKind::None;
  value = 0.0;
  has_value = false;
  args.clear();
  has_goto = false;
  goto_target = -1;
  goto_if = false;
  while_do = false;
  loop_label = -1;
  end_loop = false;
  m98 = false;
  m98_program = -1;
  m98_repeats = 1;
  m99 = false;
  then = false;
  else_line = false;
  endif_line = false;
  words.clear();
  letter_mask = 0;
  g_set = BxGSet();
  added_ = 0;
}

std::vector<double> BxBlock::words_of(char letter) const {
  std::vector<double> out;
  for (const BxWord& w : words) {
    if (w.letter == letter) out.push_back(w.value);
  }
  return out;
}

// The way first takes when added_ and words.size() differ or the letter is outside A to Z. The
// pointer leads into words, so it ends with the next word added.
const BxWord* BxBlock::first_by_scan(char letter) const {
  for (const BxWord& w : words) {
    if (w.letter == letter) return &w;
  }
  return nullptr;
}

double BxBlock::value_or(char letter, double fallback) const {
  const BxWord* w = first(letter);
  return w != nullptr ? w->value : fallback;
}

bool BxBlock::has_word(char letter) const { return first(letter) != nullptr; }

bool BxBlock::has_g(double code) const { return has_g10(g_code_of(code)); }

// Looks at each G word, since a line may hold several: G90 G1 answers true for both 900 and 10.
bool BxBlock::has_g10(int32_t code10) const {
  for (const BxWord& w : words) {
    if (w.letter == 'G' && g_code_of(w.value) == code10) return true;
  }
  return false;
}

bool BxBlock::has_m(int32_t code) const {
  for (const BxWord& w : words) {
    if (w.letter == 'M' && round_half_up_int(w.value) == code) return true;
  }
  return false;
}
