// Handlers of the G words other than motion: dwell, plane, units, diameter
// mode, cutter-compensation mode, tool length and TCP, path mode, distance
// modes and return level. Each looks at the block's G words in order; the
// last of its codes wins.

#include <cmath>

#include "interp/g_code_sets.h"
#include "interp/handler_support.h"
#include "interp/interp.h"

using bx::interp::g_code_of;
using bx::interp::kCutterCompCodes;
using bx::interp::kDistanceModeCodes;
using bx::interp::kPathModeCodes;
using bx::interp::kPlaneCodes;
using bx::interp::kRetractModeCodes;
using bx::interp::kToolLengthCodes;
using bx::interp::kUnitCodes;
using bx::interp::trunc_int;
using bx::interp::unit_factor;

namespace {

// A table index from a word: NaN is no index at all.
bool index_of(const BxWord* w, int32_t fallback, int32_t& out) {
  if (w == nullptr) {
    out = fallback;
    return true;
  }
  if (std::isnan(w->value)) return false;
  out = trunc_int(w->value);
  return true;
}

bool in_table(int32_t index) { return index >= 0 && index < kBxToolPockets; }

}  // namespace

BxMaybeError BxInterp::handle_dwell(const BxBlock& b) {
  if (bx::interp::first_g_of(b, {40}) < 0) return std::nullopt;
  double seconds = 0.0;
  if (config_.dialect == 1) {
    const BxWord* w = b.first('P');
    if (w == nullptr) w = b.first('X');
    if (w == nullptr) w = b.first('U');
    if (w == nullptr) return bx_error_gcode("G4 requires a P, X or U word", b.line);
    seconds = w->integer_literal ? w->value * 0.001 : w->value;
  } else {
    const BxWord* p = b.first('P');
    if (p == nullptr) return bx_error_gcode("G4 requires P word", b.line);
    seconds = p->value;
  }
  if (!std::isfinite(seconds)) {
    return bx_error_gcode("G4 dwell time is not a finite number. Give the time in seconds, such as P1.5.",
                          b.line);
  }
  if (replaying) return std::nullopt;
  // Inside a contour the dwell waits for the corner the held move makes with
  // the next one, so the tool dwells where that corner lets it stand.
  return comp_dwell(seconds);
}

BxMaybeError BxInterp::handle_plane(const BxBlock& b) {
  if (!b.may_have_g(kPlaneCodes)) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    const int32_t c = g_code_of(w.value);
    if (c != 170 && c != 180 && c != 190) continue;
    // The active plane named again (posts write it on every arc) changes
    // nothing: a contour under compensation goes on.
    if (state_.plane == (c - 170) / 10) continue;
    if (!replaying) {
      if (auto err = comp_flush(true)) return err;
    }
    state_.plane = (c - 170) / 10;
  }
  return std::nullopt;
}

BxMaybeError BxInterp::handle_units(const BxBlock& b) {
  if (!b.may_have_g(kUnitCodes)) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    const int32_t c = g_code_of(w.value);
    if (c == 200) state_.units = Inches;
    if (c == 210) state_.units = Millimetres;
  }
  return std::nullopt;
}

BxMaybeError BxInterp::handle_diameter_mode(const BxBlock& b) {
  if (!config_.lathe) return std::nullopt;
  if (bx::interp::first_g_of(b, {70}) >= 0) state_.diameter_mode = true;
  if (bx::interp::first_g_of(b, {80}) >= 0) state_.diameter_mode = false;
  return std::nullopt;
}

BxMaybeError BxInterp::handle_cutter_comp(const BxBlock& b) {
  if (!b.may_have_g(kCutterCompCodes)) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    const int32_t c = g_code_of(w.value);
    if (config_.dialect == 1 && (c == 401 || c == 402)) {
      state_.miter_corners = c == 401 ? 0 : 1;
      continue;
    }
    if (c == 400 || c == 401 || c == 402) {
      if (!replaying && comp_has_pending && state_.cutter_comp != 0) {
        // The block's own move, or the next one, leaves the contour from
        // where the held move ends.
        comp_lead_out_next = true;
        comp_lead_out_mode = state_.cutter_comp;
        comp_lead_out_radius = state_.cutter_comp_radius;
        if (!is_plain_move(b)) {
          if (auto err = comp_flush(false)) return err;
        }
      } else if (!replaying) {
        if (auto err = comp_flush(!is_plain_move(b))) return err;
      }
      state_.cutter_comp = 0;
      state_.cutter_comp_dynamic = c == 401;
      state_.cutter_comp_radius = 0.0;
      state_.cutter_comp_d = 0;
      continue;
    }
    if (c != 410 && c != 411 && c != 420 && c != 421) continue;
    if (auto err = start_cutter_comp(b, c)) return err;
  }
  return std::nullopt;
}

BxMaybeError BxInterp::start_cutter_comp(const BxBlock& b, int32_t c) {
  if (state_.tcp_active) {
    return bx_error_gcode("Cutter compensation (G41/G42) cannot be used while TCP (G43.4) is active", b.line);
  }
  const bool dynamic = c % 10 == 1;
  int32_t index = 0;
  if (!dynamic &&
      (!index_of(b.first('D'), state_.tool_pocket, index) || (b.has_word('D') && !in_table(index)))) {
    return bx_error_range("G41/G42 D index out of range", b.line);
  }
  const int32_t mode = c < 420 ? 1 : 2;
  const double radius =
      dynamic ? b.value_or('D', 0.0) * unit_factor(state_)
              : (index >= 1 && index < kBxToolPockets && static_cast<size_t>(index) < tools_.size()
                     ? tools_[static_cast<size_t>(index)].diameter / 2.0
                     : 0.0);
  if (!replaying && comp_in_contour()) {
    // Written again inside a contour (posts restate it on contour moves):
    // the same side and tool go on with the contour; another side or tool
    // would have the tool cross or leave its path at the held corner.
    if (mode != state_.cutter_comp || std::fabs(radius - state_.cutter_comp_radius) > 1e-9) {
      return refuse_comp_change(b, c, radius);
    }
    state_.cutter_comp_dynamic = dynamic;
    state_.cutter_comp_d = dynamic ? 0 : index;
    return std::nullopt;
  }
  if (!replaying) {
    if (auto err = comp_flush(true)) return err;
  }
  state_.cutter_comp = mode;
  // A new section: the walls of the one before are no part of its contour.
  comp_lead_out_next = false;
  comp_ready.clear();
  comp_section = BxCompSection();
  // Not in a replay: resumed mid-contour, the first move is one of its walls.
  comp_lead_in_next = !replaying;
  state_.cutter_comp_dynamic = dynamic;
  state_.cutter_comp_d = dynamic ? 0 : index;
  state_.cutter_comp_radius = radius;
  return std::nullopt;
}

BxMaybeError BxInterp::refuse_comp_change(const BxBlock& b, int32_t c, double radius) {
  using bx::interp::concat;
  using bx::interp::fixed_text;
  const char* now = state_.cutter_comp == 1 ? "G41" : "G42";
  return bx_error_gcode(
      concat({"Cutter compensation is on inside a contour (", now, ", tool radius ",
              fixed_text(state_.cutter_comp_radius, 4), " mm): ", bx::interp::g_code_text(c),
              " with tool radius ", fixed_text(radius, 4),
              " mm would change it at a corner the tool has not reached. Switch compensation off with G40 "
              "before changing the side or the tool"}),
      b.line);
}

BxMaybeError BxInterp::handle_tool_length(const BxBlock& b) {
  if (!b.may_have_g(kToolLengthCodes)) return std::nullopt;
  const BxKinFrame was = tcp_frame();
  BxMaybeError err;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    if ((err = tool_length_code(b, g_code_of(w.value)))) break;
  }
  follow_tcp_frame(was);  // also for the codes applied before an error
  return err;
}

BxMaybeError BxInterp::tool_length_code(const BxBlock& b, int32_t c) {
  int32_t h = 0;
  const bool h_number = index_of(b.first('H'), spindle_pocket, h);
  const bool h_valid = h_number && in_table(h) && static_cast<size_t>(h) < tools_.size();
  const BxPose table = h_valid ? tools_[static_cast<size_t>(h)].offset : BxPose();
  switch (c) {
    case 430:
    case 440: {
      if (!h_valid) return bx_error_range("G43/G44 H index out of range", b.line);
      const double sign = c == 430 ? 1.0 : -1.0;
      state_.tlo_mode = 1;
      state_.tlo_offset.x = sign * table.x;
      state_.tlo_offset.y = sign * table.y;
      state_.tlo_offset.z = sign * table.z;
      return std::nullopt;
    }
    case 431: {
      // Lengths in program units like every other stored length.
      const double u = unit_factor(state_);
      state_.tlo_mode = 2;
      if (const BxWord* x = b.first('X')) state_.tlo_offset.x = x->value * u;
      if (const BxWord* y = b.first('Y')) state_.tlo_offset.y = y->value * u;
      if (const BxWord* z = b.first('Z')) state_.tlo_offset.z = z->value * u;
      return std::nullopt;
    }
    case 432:
      if (b.has_word('H') && h_valid) {
        state_.tlo_offset.x += table.x;
        state_.tlo_offset.y += table.y;
        state_.tlo_offset.z += table.z;
      }
      state_.tlo_mode = 1;
      return std::nullopt;
    case 434:
      if (state_.cutter_comp != 0) {
        return bx_error_gcode("G43.4 (TCP) cannot be enabled while cutter compensation (G41/G42) is active",
                              b.line);
      }
      state_.tcp_active = true;
      return std::nullopt;
    case 435:
      if (state_.cutter_comp != 0) {
        return bx_error_gcode("G43.5 (TCP) cannot be enabled while cutter compensation is active", b.line);
      }
      if (h_valid) {
        state_.tlo_mode = 1;
        state_.tlo_offset.x = table.x;
        state_.tlo_offset.y = table.y;
        state_.tlo_offset.z = table.z;
      }
      state_.tcp_active = true;
      state_.tcp_ijk = true;
      return std::nullopt;
    case 490:
      state_.tlo_mode = 0;
      state_.tlo_offset = BxPose();
      state_.tcp_active = false;
      state_.tcp_ijk = false;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

BxMaybeError BxInterp::handle_path_mode(const BxBlock& b) {
  if (!b.may_have_g(kPathModeCodes)) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    switch (g_code_of(w.value)) {
      case 610:
        state_.path_mode = 0;
        break;
      case 611:
        state_.path_mode = 1;
        break;
      case 640: {
        state_.path_mode = 2;
        const BxWord* p = b.first('P');
        state_.path_tolerance = p != nullptr ? p->value * unit_factor(state_) : -1.0;
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

BxMaybeError BxInterp::handle_distance_mode(const BxBlock& b) {
  if (!b.may_have_g(kDistanceModeCodes)) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    switch (g_code_of(w.value)) {
      case 900:
        state_.distance_mode = 0;
        break;
      case 910:
        state_.distance_mode = 1;
        break;
      case 901:
        state_.arc_distance_mode = 1;
        break;
      case 911:
        state_.arc_distance_mode = 0;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

BxMaybeError BxInterp::handle_retract_mode(const BxBlock& b) {
  if (!b.may_have_g(kRetractModeCodes)) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    const int32_t c = g_code_of(w.value);
    if (c == 980) state_.retract_mode = 0;
    if (c == 990) state_.retract_mode = 1;
  }
  return std::nullopt;
}
