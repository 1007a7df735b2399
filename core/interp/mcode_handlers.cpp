// The M codes that act after the block's motion: spindle orient, outputs
// and input waits, program stops and the program end with its reset of the
// modal state.

#include "interp/handler_support.h"
#include "interp/interp.h"

using bx::interp::round_half_up_int;
using bx::interp::trunc_int;

namespace {

bool io_code(int32_t m) { return m == 19 || (m >= 62 && m <= 66) || (m >= 200 && m <= 221) || m == 228; }

}  // namespace

BxMaybeError BxInterp::handle_io_mcodes(const BxBlock& b) {
  if (!b.may_have(BxBlock::letter_bit('M'))) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'M') continue;
    const int32_t m = round_half_up_int(w.value);
    if (!io_code(m)) continue;
    BxMaybeError error;
    if (try_mcode_script(m, b, error)) {
      if (error) return error;
      continue;
    }
    if (auto err = io_mcode(m, b)) return err;
  }
  return std::nullopt;
}

BxMaybeError BxInterp::io_mcode(int32_t m, const BxBlock& b) {
  if (sink_ == nullptr) return std::nullopt;
  const int32_t p = trunc_int(b.value_or('P', 0.0));
  if (m == 19) {
    const double angle = b.has_word('R') ? b.value_or('R', 0.0) : b.value_or('P', 0.0);
    sink_->spindle_orient(0, angle);
  } else if (m == 62 || m == 63) {
    sink_->set_output_synced(p, m == 62);
  } else if (m == 64 || m == 65) {
    sink_->set_output(p, m == 64);
  } else if (m == 66) {
    const int32_t state = trunc_int(b.value_or('L', 1.0));
    if (!sink_->bxAPI_wait_input(p, state, b.value_or('Q', 0.0))) {
      return bx_error_gcode("M66 wait-for-input timed out", b.line);
    }
  } else if (m >= 200 && m <= 221) {
    sink_->set_output((m - 200) / 2, m % 2 == 0);
  }
  return std::nullopt;  // M228 is for its script alone
}

BxMaybeError BxInterp::handle_stops(const BxBlock& b) {
  if (!b.may_have(BxBlock::letter_bit('M'))) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'M') continue;
    const int32_t m = round_half_up_int(w.value);
    BxMaybeError err;
    if (m == 0 || m == 1000 || m == 1 || m == 1001) {
      err = program_pause(m == 0 || m == 1000 ? 0 : 1);
    } else if (m == 2 || m == 30) {
      err = program_end();
    } else if (m == 60) {
      err = pallet_stop();
    }
    if (err) return err;
  }
  return std::nullopt;
}

// M0 stops always, M1 only with the optional stop switched on.
BxMaybeError BxInterp::program_pause(int kind) {
  // Inside a contour the held move waits for the move after the stop: the
  // tool stops where the moves already settled end.
  if (auto err = comp_stop()) return err;
  if (!replaying && sink_ != nullptr) sink_->program_stop(kind);
  if (kind == 0 || optional_stop()) stop_requested = true;
  return std::nullopt;
}

void BxInterp::machine_off_and_stop() {
  if (sink_ == nullptr) return;
  sink_->set_spindle(0, 0.0, kBxSpindleStopped);
  sink_->set_css(0.0, 0.0);
  sink_->set_coolant(false, false);
  sink_->program_stop(0);
}

BxMaybeError BxInterp::pallet_stop() {
  if (auto err = comp_stop()) return err;
  if (!replaying) machine_off_and_stop();
  stop_requested = true;
  return std::nullopt;
}

BxMaybeError BxInterp::program_end() {
  if (auto err = comp_flush(true)) return err;
  if (!replaying) {
    machine_off_and_stop();
    program_end_reset();
  }
  program_ended = true;
  return std::nullopt;
}

// Back to the modes a program starts in; units, offsets, tools, speeds and
// the canned-cycle words stay.
void BxInterp::program_end_reset() {
  const BxKinFrame was = tcp_frame();
  BxInterpState& s = state_;
  s.active_wcs = 0;
  s.ext_wcs = 0;
  s.plane = 0;
  s.distance_mode = 0;
  s.arc_distance_mode = 0;
  s.feed_mode = 0;
  s.feed_rate = 0.0;
  s.retract_mode = 0;
  s.path_mode = 2;
  s.path_tolerance = -1.0;
  s.cutter_comp = 0;
  s.cutter_comp_dynamic = false;
  s.tcp_active = s.tcp_ijk = false;
  s.motion_mode = kBxMotionNone;
  s.canned_levels_kept = false;
  s.spindle_dir = kBxSpindleStopped;
  s.css_active = 0;
  s.flood = s.mist = false;
  s.scaling_active = false;
  s.rotation_centre = BxPose();
  s.rotation_angle = last_plate_angle;
  s.rotation_active = last_plate_angle > 1e-9 || last_plate_angle < -1e-9;
  s.polar_active = false;
  s.tilted_active = false;
  s.tilted_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  s.feed_override_enabled = s.speed_override_enabled = true;
  s.m29_active = false;
  follow_tcp_frame(was);
  comp_clear();
  noted_g_codes.clear();
  tap_notice_given = false;
}
