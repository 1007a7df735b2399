#pragma once
// Small helpers shared by the block handlers.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "bxcore/types.h"
#include "interp/block.h"
#include "interp/interp_state.h"
#include "interp/numeric.h"

namespace bx::interp {

// Axis letters in axis order, as characters and as texts.
inline constexpr char kAxisLetterChars[kBxAxisCount] = {'X', 'Y', 'Z', 'A', 'B', 'C', 'U', 'V', 'W'};
inline constexpr const char* kAxisLetterTexts[kBxAxisCount] = {"X", "Y", "Z", "A", "B", "C", "U", "V", "W"};

// Millimetres per program unit.
inline double unit_factor(const BxInterpState& s) { return s.units == Inches ? kBxMmPerInch : 1.0; }

// The axis index of a rotary letter A, B or C; -1 for any other letter.
inline int rotary_index(char letter) {
  return letter == 'A' ? 3 : letter == 'B' ? 4 : letter == 'C' ? 5 : -1;
}

// The axes of a plane (0 XY, 1 ZX, 2 YZ): its first and second axis, and the
// axis normal to it.
inline void plane_axes(int32_t plane, int& first, int& second, int& normal) {
  first = plane == 1 ? 2 : plane == 2 ? 1 : 0;
  second = plane == 1 ? 0 : plane == 2 ? 2 : 1;
  normal = plane == 1 ? 1 : plane == 2 ? 0 : 2;
}
inline void plane_axes(int32_t plane, int& first, int& second) {
  int normal = 0;
  plane_axes(plane, first, second, normal);
}

// The block's cycle code and its words R, Z, P, Q and L into the modal cycle
// state (R and Z with the distance mode they were given in).
void store_cycle_words(BxInterpState& s, const BxBlock& b);

// "G1", "G38.2" for a code in tenths.
inline std::string g_code_text(int32_t code10) {
  const int32_t tenths = code10 % 10 < 0 ? -(code10 % 10) : code10 % 10;
  if (tenths == 0) return concat({"G", int_text(code10 / 10)});
  return concat({"G", int_text(code10 / 10), ".", int_text(tenths)});
}

// The first G word of the block whose code (in tenths) is in codes, or -1.
// Every block asks it several times: inlined, the set of constant codes
// folds to two masks and a block without them is passed over at once; out
// of line (where a file's other inlining spends the compiler's budget) the
// set would be built on every call.
[[gnu::always_inline]] inline int32_t first_g_of(const BxBlock& b, std::initializer_list<int32_t> codes) {
  BxGSet wanted;
  for (int32_t k : codes) wanted.add_code10(k);
  if (!b.may_have_g(wanted)) return -1;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    const int32_t c = g_code_of(w.value);
    for (int32_t k : codes) {
      if (c == k) return c;
    }
  }
  return -1;
}

// The first M word of the block whose code is in codes, or -1.
inline int32_t first_m_of(const BxBlock& b, std::initializer_list<int32_t> codes) {
  if (!b.may_have(BxBlock::letter_bit('M'))) return -1;
  for (const BxWord& w : b.words) {
    if (w.letter != 'M') continue;
    const int32_t c = round_half_up_int(w.value);
    for (int32_t k : codes) {
      if (c == k) return c;
    }
  }
  return -1;
}

// Refusal of a code whose handler this build does not have yet. Blocks that
// need it stop with this error instead of being skipped.
inline BxError not_available(const BxBlock& b, const std::string& what, std::string_view handler) {
  return bx_error_gcode(concat({what, " cannot be executed: this interpreter has no ", handler,
                                " yet. Remove it from the program or run it on a control that supports it."}),
                        b.line);
}

}  // namespace bx::interp
