// Selection of the work coordinate system (G54 .. G59.3, G54.1 P) and G10,
// which writes a tool-table pocket (L1, L10, L11) or a work offset (L2,
// L20). A G10 block checks everything before it writes anything.

#include "interp/g_code_sets.h"
#include "interp/handler_support.h"
#include "interp/interp.h"

using bx::interp::g_code_of;
using bx::interp::int_text;
using bx::interp::kWorkOffsetCodes;
using bx::interp::trunc_int;

namespace {

// Axes 3 to 5 carry angles, so the G10 writers must not apply the inch factor to them.
bool is_rotary(int axis) { return axis >= 3 && axis <= 5; }

}  // namespace

// Changes the selection only; state_.work_pos is not recomputed here, unlike in
// set_work_offsets_g10. With several codes in a block the last one wins.
BxMaybeError BxInterp::select_work_offset(const BxBlock& b) {
  if (!b.may_have_g(kWorkOffsetCodes)) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    const int32_t code = g_code_of(w.value);
    switch (code) {
      case 540:
      case 550:
      case 560:
      case 570:
      case 580:
      case 590:
        // G56 gives (560 - 540) / 10 = 2. The extended index must go back to 0 as well, because
        // offset_in_use prefers it whenever it is 1 or more.
        state_.active_wcs = (code - 540) / 10;
        state_.ext_wcs = 0;
        break;
      case 591:
      case 592:
      case 593:
        // Slots 0 to 5 belong to G54 to G59, so G59.2 lands on 6 + 1 = 7.
        state_.active_wcs = 6 + (code - 591);
        state_.ext_wcs = 0;
        break;
      case 541: {
        const BxWord* p = b.first('P');
        const int32_t index = p != nullptr ? trunc_int(p->value) : 1;
        // Index 0 means that no extended offset is selected, so P starts at 1 and the last usable
        // slot is the count less one. A missing P selects 1.
        if (index < 1 || index > kBxExtWorkOffsetCount - 1) {
          return bx_error_range("G54.1 P out of range (1-248)", b.line);
        }
        state_.ext_wcs = index;
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

BxMaybeError BxInterp::set_offsets_g10(const BxBlock& b) {
  const BxWord* l = b.first('L');
  if (l == nullptr) return bx_error_gcode("G10 requires L word", b.line);
  const int32_t form = trunc_int(l->value);
  if (form == 1 || form == 10 || form == 11) return set_tool_offsets_g10(b);
  if (form == 2 || form == 20) return set_work_offsets_g10(b, form == 20);
  return bx_error_gcode(bx::interp::concat({"G10 L", int_text(form), " not supported"}), b.line);
}

BxMaybeError BxInterp::set_tool_offsets_g10(const BxBlock& b) {
  const BxWord* p = b.first('P');
  if (p == nullptr) return bx_error_gcode("G10 L1 requires P word", b.line);
  const int32_t pocket = trunc_int(p->value);
  // The range is settled before the reference into the table is taken, so a refused block writes
  // nothing.
  if (pocket < 0 || pocket >= kBxToolPockets || static_cast<size_t>(pocket) >= tools_.size()) {
    return bx_error_range("G10 P pocket out of range", b.line);
  }
  const double u = state_.units == Inches ? kBxMmPerInch : 1.0;
  BxTool& tool = tools_[static_cast<size_t>(pocket)];
  for (int a = 0; a < 6; ++a) {
    // An axis without a word keeps its stored offset, so a block can change a single axis.
    if (const BxWord* w = b.first(bx::interp::kAxisLetterChars[a]))
      pose_axis(tool.offset, a) = is_rotary(a) ? w->value : w->value * u;
  }
  // R is a radius and the table holds diameters in millimetres: R0.125 in inches stores 2 * 0.125
  // * 25.4 = 6.35.
  if (const BxWord* r = b.first('R')) tool.diameter = 2.0 * r->value * u;
  if (const BxWord* q = b.first('Q')) tool.orientation = trunc_int(q->value);
  if (tool.number == 0) tool.number = pocket;
  if (pocket == spindle_pocket && state_.tlo_mode == 1) {
    // The frame is built from tlo_offset, so it has to be taken before the offset changes.
    // follow_tcp_frame then compares old and new and re-expresses the machine position without
    // moving anything.
    const BxKinFrame was = tcp_frame();
    state_.tlo_offset.x = tool.offset.x;
    state_.tlo_offset.y = tool.offset.y;
    state_.tlo_offset.z = tool.offset.z;
    follow_tcp_frame(was);
  }
  return std::nullopt;
}

BxMaybeError BxInterp::set_work_offsets_g10(const BxBlock& b, bool from_position) {
  const BxWord* p = b.first('P');
  if (p == nullptr) return bx_error_gcode("G10 L2/L20 requires P word", b.line);
  const int32_t index = trunc_int(p->value);
  BxPose* target = nullptr;
  if (index == 0 && state_.ext_wcs >= 1 && state_.ext_wcs < kBxExtWorkOffsetCount) {
    target = &state_.ext_wcs_offsets[static_cast<size_t>(state_.ext_wcs)];
  } else if (index == 0) {
    // The same fallback to slot 0 as in offset_in_use, so P0 writes the offset that the
    // conversions really use.
    const int k = state_.active_wcs >= 0 && state_.active_wcs < kBxWorkOffsetCount ? state_.active_wcs : 0;
    target = &state_.wcs_offsets[static_cast<size_t>(k)];
  } else if (index >= 1 && index <= kBxWorkOffsetCount) {
    target = &state_.wcs_offsets[static_cast<size_t>(index - 1)];
  } else if (index >= 10 && index <= 9 + kBxExtWorkOffsetCount - 1) {
    // P10 is G54.1 P1, so 9 is taken off: P10 writes slot 1. The upper bound in the test keeps the
    // slot below kBxExtWorkOffsetCount.
    target = &state_.ext_wcs_offsets[static_cast<size_t>(index - 9)];
  } else {
    return bx_error_range(
        "G10 P out of range (0 for the active fixture, 1-9 for G54-G59.3, or 10+ for G54.1)", b.line);
  }

  const double u = state_.units == Inches ? kBxMmPerInch : 1.0;
  const BxPose here = from_position ? current_machine_pose() : BxPose();
  // Everything between the offset and the machine besides the offset itself
  // (G52, G92, tool length), so the current point reads the given value.
  const BxPose between = from_position ? offsets_beyond_work(state_) : BxPose();
  for (int a = 0; a < kBxAxisCount; ++a) {
    const BxWord* w = b.first(bx::interp::kAxisLetterChars[a]);
    if (w == nullptr) continue;
    const double value = is_rotary(a) ? w->value : w->value * u;
    // L20 solves for the offset that makes the current point read the given value. At machine X
    // 100 with a G52 shift of 5, X10 stores 100 - 10 - 5 = 85, and reading back gives 100 - 85 - 5
    // = 10. L2 stores the value as given.
    pose_axis(*target, a) = from_position ? pose_axis(here, a) - value - pose_axis(between, a) : value;
  }

  // The work position must be refreshed first, since set_work_offset_to_sink sends the machine
  // position minus the work position.
  state_.work_pos = machine_to_work(state_, state_.machine_pos);
  set_work_offset_to_sink();
  return std::nullopt;
}

// Adds up the same terms, under the same conditions, as work_to_machine does after the work
// offset. The two must change together, or a G10 L20 would no longer make the current point read
// the value given. Only X, Y and Z are touched.
BxPose BxInterp::offsets_beyond_work(const BxInterpState& s) const {
  BxPose between;
  between.x = s.g52_offset.x;
  between.y = s.g52_offset.y;
  between.z = s.g52_offset.z;
  if (s.g92_active) {
    between.x += s.g92_offset.x;
    between.y += s.g92_offset.y;
    between.z += s.g92_offset.z;
  }
  if (s.tlo_mode != 0 && !s.tcp_active) {
    between.x += s.tlo_offset.x;
    between.y += s.tlo_offset.y;
    between.z += s.tlo_offset.z;
  }
  return between;
}
