// Drilling, boring and tapping cycles (G73, G74, G76, G81-G89): for each
// repeat, position over the hole, go to the R plane, run the cycle's body
// and retract, all through the ordinary move primitives. Tapping goes to the
// card as a rigid tap where the cycle asks for one and the spindle allows.

#include <algorithm>
#include <string>

#include "interp/card_cycle_link.h"
#include "interp/handler_support.h"
#include "interp/interp.h"
#include "interp/planner_link.h"

using bx::interp::concat;

namespace {

constexpr double kEps = 1e-9;
constexpr double kChipBreakRetract = 0.5;  // mm, G73

// A stopped interpreter or an aborted planner ends the repeats and pecks: an
// aborted planner drops every move, and a huge L or a tiny Q would keep the
// worker sending them long after the machine stopped.
bool run_stopped(const BxInterp& in) {
  return in.aborting() || bx::interp::planner_is_aborting(in.planner());
}

bool is_cycle_code(int32_t code10) {
  return code10 == 730 || code10 == 740 || code10 == 760 || (code10 >= 810 && code10 <= 890);
}

// A series takes the R and Z its first block leaves out from the words
// stored before. A word given in the other distance mode would be read as
// another level altogether (an increment as an absolute height, or the
// reverse), so such a block is refused before anything moves.
BxMaybeError refuse_levels_from_other_mode(const BxInterpState& s, const BxBlock& b) {
  if (s.canned_levels_kept) return std::nullopt;
  auto other = [&](char letter, int32_t mode) {
    return !b.has_word(letter) && mode >= 0 && mode != s.distance_mode;
  };
  const bool r = other('R', s.canned_r_mode);
  const bool z = other('Z', s.canned_z_mode);
  if (!r && !z) return std::nullopt;
  const bool incremental = s.distance_mode == 1;
  const char* given = incremental ? "G90 (absolute)" : "G91 (incremental)";
  const char* now = incremental ? "G91 (incremental)" : "G90 (absolute)";
  const char* words = r && z ? "R and Z" : (r ? "R" : "Z");
  return bx_error_gcode(concat({"Drilling cycle: ", words, r && z ? " were" : " was", " given under ", given,
                                r && z ? " and are not read again as levels under "
                                       : " and is not read again as a level under ",
                                now, " - give ", words, " again on this block"}),
                        b.line);
}

}  // namespace

namespace bx::interp {

void store_cycle_words(BxInterpState& s, const BxBlock& b) {
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    const int32_t c = bx::interp::g_code_of(w.value);
    if (!is_cycle_code(c)) continue;
    s.canned_code = c / 10;
    s.canned_subcode = c % 10;
    break;
  }
  const double u = s.units == Inches ? 25.4 : 1.0;
  if (const BxWord* r = b.first('R')) {
    s.canned_r = r->value * u;
    s.canned_r_mode = s.distance_mode;
  }
  if (const BxWord* z = b.first('Z')) {
    s.canned_z = z->value * u;
    s.canned_z_mode = s.distance_mode;
  }
  if (const BxWord* p = b.first('P')) s.canned_p = p->value;
  if (const BxWord* q = b.first('Q')) s.canned_q = q->value * u;
  const BxWord* l = b.first('L');
  s.canned_l = l != nullptr ? trunc_int(l->value) : 1;
}

}  // namespace bx::interp

BxMaybeError BxInterp::run_canned_cycle(const BxBlock& b) {
  if (state_.tcp_active) {
    return bx_error_gcode("Canned cycles (G81-G89) are not allowed while TCP (G43.4) is active", b.line);
  }
  if (auto err = refuse_levels_from_other_mode(state_, b)) return err;
  bx::interp::store_cycle_words(state_, b);
  const int32_t code = state_.canned_code;
  const int32_t repeats = std::max(1, state_.canned_l);
  if (!state_.canned_levels_kept) state_.canned_initial_level = state_.machine_pos.z;
  const BxCycleLevels z = cycle_levels(b);
  state_.canned_levels_kept = true;
  state_.canned_r_level = z.r;
  state_.canned_bottom_level = z.bottom;
  const bool rigid = (code == 74 || code == 84) &&
                     ((code == 84 && (state_.canned_subcode == 2 || state_.canned_subcode == 3)) ||
                      state_.m29_active || config_.rigid_tap_always);
  const uint32_t caps = bx::interp::planner_spindle_caps(planner_);
  if (rigid && planner_ != nullptr && (caps & bx::interp::kCapSpindleSetup) != 0 &&
      (caps & bx::interp::kCapEncoder) == 0) {
    return bx_error_gcode(
        "This machine is not set up to rigid tap (it needs an encoder on the spindle - see the Spindles "
        "page). The program stops here.",
        b.line);
  }
  // A tap the card would refuse is refused before the moves to its hole.
  if (rigid && (planner_ == nullptr || (caps & bx::interp::kCapEncoder) != 0)) {
    BxPose start = cycle_hole_position(b);
    start.z = z.r;
    const bool right_hand = code == 84 && state_.canned_subcode != 3;
    if (auto err = check_rigid_tap(right_hand, start, z.bottom, b.line)) return err;
  }
  if (z.r > state_.machine_pos.z) {
    if (auto err = rapid_to_z(z.r)) return err;
  }
  for (int32_t i = 0; i < repeats && !run_stopped(*this); ++i) {
    if (i > 0 && run_check_stops(true)) break;
    if (auto err = cycle_hole(b, z, rigid, caps)) return err;
  }
  return std::nullopt;
}

BxInterp::BxCycleLevels BxInterp::cycle_levels(const BxBlock& b) const {
  const BxInterpState& s = state_;
  // A series' levels are measured from its initial level, the machine Z at
  // its first block, not from where the hole before left the tool: after a
  // G99 hole that is the R plane, so an incremental R given again would walk
  // the R plane down at rapid into the stock, and G98 would never climb back
  // over what the series began above.
  const double initial = s.canned_initial_level;
  // A word is read only in the distance mode it was given in: where the
  // block leaves out a word given in the other mode, the series keeps that
  // level (a series that would begin that way is refused first).
  const bool kept = s.canned_levels_kept;
  const bool r_word = b.has_word('R'), z_word = b.has_word('Z');
  BxCycleLevels z;
  if (s.distance_mode == 1) {
    // The holes of one incremental series share their R plane: a block
    // without R keeps it. The bottom is the R plane plus Z, so a new R moves
    // the bottom with it; a series begun under G90 stays at its absolute
    // levels: with Z alone its bottom is Z below its R plane, with R alone it
    // keeps its bottom (reading the stored absolute Z as an increment would
    // drill to another depth).
    const bool keep_r = kept && !r_word;
    z.r = keep_r ? s.canned_r_level : initial + s.canned_r;
    const bool keep_bottom = kept && !z_word && (!r_word || s.canned_z_mode == 0);
    z.bottom = keep_bottom ? s.canned_bottom_level : z.r + s.canned_z;
  } else {
    // Offsets apply to the levels; scaling and rotation do not. An
    // increment left from a G91 block of the series is no height: the
    // series keeps the level it gave.
    BxPose p = s.work_pos;
    p.z = s.canned_r;
    z.r = kept && !r_word && s.canned_r_mode == 1 ? s.canned_r_level : work_to_machine(s, p).z;
    p.z = s.canned_z;
    z.bottom = kept && !z_word && s.canned_z_mode == 1 ? s.canned_bottom_level : work_to_machine(s, p).z;
  }
  // Never below where the block finds the tool either: a series kept under
  // G98 keeps the height its earlier holes cleared.
  z.ret = s.retract_mode == 1 ? z.r : std::max({z.r, initial, s.machine_pos.z});
  return z;
}

BxMaybeError BxInterp::rapid_to_z(double z) {
  BxPose p = state_.machine_pos;
  p.z = z;
  return rapid_move(p);
}

BxMaybeError BxInterp::feed_to_z(double z) {
  BxPose p = state_.machine_pos;
  p.z = z;
  return feed_move(p);
}

BxPose BxInterp::cycle_hole_position(const BxBlock& b) const {
  const double u = state_.units == Inches ? 25.4 : 1.0;
  // The programmed point: the position before G51/G68, which apply once,
  // below (taking work_pos as it reads would rotate a rotated hole again).
  BxPose program = undo_program_transform(state_.work_pos);
  const BxWord* x = b.first('X');
  const BxWord* y = b.first('Y');
  if (state_.distance_mode == 1) {
    if (x != nullptr) program.x += x->value * u;
    if (y != nullptr) program.y += y->value * u;
  } else {
    if (x != nullptr) program.x = x->value * u;
    if (y != nullptr) program.y = y->value * u;
  }
  const BxPose machine = work_to_machine(state_, apply_program_transform(program));
  BxPose over = state_.machine_pos;
  over.x = machine.x;
  over.y = machine.y;
  return over;
}

// One hole: over it at the current height, down to R, the body, the retract.
BxMaybeError BxInterp::cycle_hole(const BxBlock& b, const BxCycleLevels& z, bool rigid, uint32_t caps) {
  if (auto err = rapid_move(cycle_hole_position(b))) return err;
  if (auto err = rapid_to_z(z.r)) return err;

  if (rigid) {
    if (planner_ == nullptr || (caps & bx::interp::kCapEncoder) != 0) {
      const bool right_hand = state_.canned_code == 84 && state_.canned_subcode != 3;
      if (auto err = run_rigid_tap(right_hand, z.bottom, b.line)) return err;
      if (z.ret != z.r) return rapid_to_z(z.ret);
      return std::nullopt;
    }
    if (!tap_notice_given) {
      bx::interp::planner_post_notice(
          planner_,
          concat({"Line ", bx::interp::int_text(b.line),
                  ": rigid tapping was asked for, but this machine cannot do it (it needs an encoder on "
                  "the spindle - see the Spindles page). Tapping feed-based, which needs a floating tap "
                  "holder."}));
      tap_notice_given = true;
    }
  }
  if (auto err = cycle_body(z)) return err;
  if (run_stopped(*this)) return std::nullopt;
  const int32_t code = state_.canned_code;
  if (code == 83) return std::nullopt;  // its pecks end with its own retract
  const bool feed_out = code == 74 || code == 84 || code == 85 || code == 89;
  if (auto err = feed_out ? feed_to_z(z.ret) : rapid_to_z(z.ret)) return err;
  return cycle_after_retract();
}

// From the R plane to the bottom and what the cycle does there. Pecking
// cycles (G73, G83) step down by Q, or in one go without Q.
BxMaybeError BxInterp::cycle_body(const BxCycleLevels& z) {
  const BxInterpState& s = state_;
  const int32_t code = s.canned_code;
  if (code == 73 || code == 83) {
    const double q = s.canned_q > 0.0 ? s.canned_q : z.r - z.bottom;
    double d = z.r;
    for (int64_t peck = 0; d > z.bottom + kEps && !run_stopped(*this); ++peck) {
      if (peck > 0 && run_check_stops(true)) break;
      const double next = std::max(z.bottom, d - q);
      d = next < d ? next : z.bottom;  // a peck too small to change d finishes the hole
      if (auto err = feed_to_z(d)) return err;
      if (code == 83) {
        if (auto err = rapid_to_z(z.r)) return err;
      } else if (d > z.bottom + kEps) {
        if (auto err = rapid_to_z(d + kChipBreakRetract)) return err;
      }
    }
    if (run_stopped(*this)) return std::nullopt;  // the run ends here; no retract after a stop
    return code == 83 ? rapid_to_z(z.ret) : std::nullopt;
  }
  // Fed down and fed back out, the two feeds would blend and turn short of
  // the bottom: the feed down ends at rest there.
  const bool feed_out = code == 74 || code == 84 || code == 85 || code == 89;
  if (feed_out && sink_ != nullptr) sink_->set_path_mode(true, s.path_tolerance);
  const BxMaybeError fed = feed_to_z(z.bottom);
  if (feed_out && sink_ != nullptr) sink_->set_path_mode(block_exact_stop, s.path_tolerance);
  if (fed) return fed;
  const bool turning = s.spindle_dir == kBxSpindleForward || s.spindle_dir == kBxSpindleReverse;
  switch (code) {
    case 82:
    case 89:
      if (sink_ != nullptr) sink_->dwell(s.canned_p);
      break;
    case 74:
    case 84:
      if (s.canned_p > 0.0 && sink_ != nullptr) sink_->dwell(s.canned_p);
      if (turning && sink_ != nullptr) sink_->set_spindle(0, s.spindle_speed, 1 - s.spindle_dir);
      break;
    case 76: {
      if (s.canned_p > 0.0 && sink_ != nullptr) sink_->dwell(s.canned_p);
      if (sink_ != nullptr) sink_->spindle_orient(0, 0.0);
      if (s.canned_q > 0.0) {
        BxPose shifted = s.machine_pos;
        shifted.x -= s.canned_q;
        return rapid_move(shifted);
      }
      break;
    }
    case 86:
      if (sink_ != nullptr) sink_->set_spindle(0, 0.0, kBxSpindleStopped);
      break;
    case 88:
      if (sink_ != nullptr) {
        sink_->dwell(s.canned_p);
        sink_->set_spindle(0, 0.0, kBxSpindleStopped);
      }
      break;
    default:  // 81, 85, 87
      break;
  }
  return std::nullopt;
}

// What the retract leaves to undo: the spindle direction of a floating tap,
// a stopped spindle of G86/G88, the boring bar's shift of G76.
BxMaybeError BxInterp::cycle_after_retract() {
  const BxInterpState& s = state_;
  const bool stopped = s.spindle_dir == kBxSpindleStopped;
  switch (s.canned_code) {
    case 74:
    case 84:
    case 86:
    case 88:
      if (!stopped && sink_ != nullptr) sink_->set_spindle(0, s.spindle_speed, s.spindle_dir);
      break;
    case 76:
      if (s.canned_q > 0.0) {
        BxPose shifted = s.machine_pos;
        shifted.x += s.canned_q;
        return rapid_move(shifted);
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}
