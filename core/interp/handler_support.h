#pragma once
// Small helpers shared by the block handlers.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "bxcore/types.h"
#include "interp/block.h"
#include "interp/numeric.h"

namespace bx::interp {

// "G1", "G38.2" for a code in tenths.
inline std::string g_code_text(int32_t code10) {
  const int32_t tenths = code10 % 10 < 0 ? -(code10 % 10) : code10 % 10;
  if (tenths == 0) return concat({"G", int_text(code10 / 10)});
  return concat({"G", int_text(code10 / 10), ".", int_text(tenths)});
}

// The first G word of the block whose code (in tenths) is in codes, or -1.
inline int32_t first_g_of(const BxBlock& b, std::initializer_list<int32_t> codes) {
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
