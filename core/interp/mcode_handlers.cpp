// Spindle, tool, coolant, I/O and stop codes and the M-code scripts. Until
// they are written, a block that needs one is refused.

#include "interp/handler_support.h"
#include "interp/interp.h"

using bx::interp::first_m_of;
using bx::interp::int_text;
using bx::interp::not_available;

namespace {

BxMaybeError refuse_m(const BxBlock& b, std::initializer_list<int32_t> codes, std::string_view handler) {
  const int32_t m = first_m_of(b, codes);
  if (m < 0) return std::nullopt;
  return not_available(b, bx::interp::concat({"M", int_text(m)}), handler);
}

}  // namespace

BxMaybeError BxInterp::handle_spindle_speed(const BxBlock& b) {
  if (b.has_word('S')) return not_available(b, "The S word", "spindle speed handler");
  const int32_t c = bx::interp::first_g_of(b, {960, 970});
  if (c >= 0) return not_available(b, bx::interp::g_code_text(c), "spindle speed handler");
  return std::nullopt;
}

BxMaybeError BxInterp::handle_tool_select(const BxBlock& b) {
  if (b.has_word('T')) return not_available(b, "The T word", "tool selection handler");
  return std::nullopt;
}

BxMaybeError BxInterp::handle_tool_change(const BxBlock& b) {
  return refuse_m(b, {6}, "tool change handler");
}

BxMaybeError BxInterp::handle_spindle(const BxBlock& b) { return refuse_m(b, {3, 4, 5}, "spindle handler"); }

BxMaybeError BxInterp::handle_rigid_tap_mode(const BxBlock& b) {
  return refuse_m(b, {29}, "rigid tapping handler");
}

BxMaybeError BxInterp::handle_coolant(const BxBlock& b) { return refuse_m(b, {7, 8, 9}, "coolant handler"); }

BxMaybeError BxInterp::handle_override_enables(const BxBlock& b) {
  return refuse_m(b, {48, 49}, "override switch handler");
}

BxMaybeError BxInterp::handle_io_mcodes(const BxBlock& b) {
  if (!b.may_have(BxBlock::letter_bit('M'))) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'M') continue;
    const int32_t m = bx::interp::round_half_up_int(w.value);
    if (m == 19 || (m >= 62 && m <= 66) || (m >= 200 && m <= 221) || m == 228) {
      return not_available(b, bx::interp::concat({"M", int_text(m)}), "input/output handler");
    }
  }
  return std::nullopt;
}

BxMaybeError BxInterp::handle_stops(const BxBlock& b) {
  return refuse_m(b, {0, 1, 2, 30, 60}, "program stop handler");
}
