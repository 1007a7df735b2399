// Turning axis words into motion, and the filter of G codes this controller
// does not know. Until motion is written, a block that would move is refused
// rather than leaving the machine where it is without a word.

#include "interp/handler_support.h"
#include "interp/interp.h"

using bx::interp::g_code_of;
using bx::interp::g_code_text;
using bx::interp::not_available;

namespace {

bool known_g(int32_t c) {
  static constexpr int32_t kKnown[] = {
      0,   10,  20,  30,  40,  70,  80,  90,  100, 120, 130, 150, 160, 170, 180, 190, 200, 210,
      280, 300, 310, 311, 312, 313, 320, 330, 382, 383, 384, 385, 400, 401, 402, 410, 411, 420,
      421, 430, 431, 432, 434, 435, 440, 490, 500, 510, 520, 530, 531, 540, 541, 550, 560, 570,
      580, 590, 591, 592, 593, 610, 611, 640, 650, 660, 670, 680, 682, 683, 690, 730, 740, 760,
      800, 900, 901, 910, 911, 920, 921, 922, 923, 930, 940, 950, 960, 970, 980, 990};
  for (int32_t k : kKnown) {
    if (k == c) return true;
  }
  return c >= 810 && c <= 890;
}

}  // namespace

BxMaybeError BxInterp::filter_unsupported_g(const BxBlock& b) {
  if (!b.may_have(BxBlock::letter_bit('G'))) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    const int32_t c = g_code_of(w.value);
    if (!known_g(c)) return not_available(b, g_code_text(c), "handler for this code");
  }
  return std::nullopt;
}

BxMaybeError BxInterp::execute_motion(const BxBlock& b) {
  constexpr uint32_t kMoving = BxBlock::letter_bit('G') | BxBlock::letter_bit('A') |
                               BxBlock::letter_bit('B') | BxBlock::letter_bit('C') |
                               BxBlock::letter_bit('I') | BxBlock::letter_bit('J') |
                               BxBlock::letter_bit('K') | BxBlock::letter_bit('U') |
                               BxBlock::letter_bit('V') | BxBlock::letter_bit('W') |
                               BxBlock::letter_bit('X') | BxBlock::letter_bit('Y') | BxBlock::letter_bit('Z');
  if (!b.may_have(kMoving)) return std::nullopt;
  const int32_t c = bx::interp::first_g_of(b, {0,   10,  20,  30,  120, 130, 310, 311, 312, 313, 320,
                                               330, 382, 383, 384, 385, 530, 531, 730, 740, 760, 800});
  if (c >= 0) return not_available(b, g_code_text(c), "motion commands");
  for (const BxWord& w : b.words) {
    if ((w.letter >= 'A' && w.letter <= 'C') || (w.letter >= 'I' && w.letter <= 'K') ||
        (w.letter >= 'U' && w.letter <= 'Z') ||
        (w.letter == 'G' && g_code_of(w.value) >= 810 && g_code_of(w.value) <= 890)) {
      const std::string what = w.letter == 'G'
                                   ? g_code_text(g_code_of(w.value))
                                   : bx::interp::concat({std::string_view(&w.letter, 1), " word"});
      return not_available(b, what, "motion commands");
    }
  }
  return std::nullopt;
}
