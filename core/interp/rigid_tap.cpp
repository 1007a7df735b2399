// Rigid tapping: the card drives the tapping axis in step with the spindle
// encoder, down to the bottom and back, and reports where it ended.

#include <cmath>
#include <string>

#include "interp/card_cycle_link.h"
#include "interp/cycle_speed.h"
#include "interp/handler_support.h"
#include "interp/interp.h"

using bx::interp::concat;

namespace {

// The spindle and feed checks of a tap, in their order.
BxMaybeError check_tap_state(const BxInterpState& s, bool right_hand, int32_t line) {
  const std::string_view hand = right_hand ? "right-hand (M3)" : "left-hand (M4)";
  const std::string_view digit = right_hand ? "3" : "4";
  // Written as a negated comparison so that NaN is refused too. tap_request divides by this speed
  // and relies on the check having passed.
  if (s.spindle_dir == kBxSpindleStopped || !(s.spindle_speed > 0.0)) {
    return bx_error_gcode(concat({"Rigid tapping needs the spindle turning: for a ", hand, " tap put M",
                                  digit, " S__ before the cycle"}),
                          line);
  }
  const int32_t wanted = right_hand ? kBxSpindleForward : kBxSpindleReverse;
  if (s.spindle_dir != wanted) {
    return bx_error_gcode(
        concat({right_hand ? "G84" : "G74", " is a ", hand,
                " tap but the spindle is turning the other way - use M", digit, " before it"}),
        line);
  }
  // The request carries a single rpm for the whole tap, which a constant surface speed does not
  // provide.
  if (s.css_active != 0)
    return bx_error_gcode("Rigid tapping needs a fixed spindle speed: G97, not G96", line);
  // In inverse time F is not a distance per minute or per turn, so no pitch can be derived from
  // it.
  if (s.feed_mode == kBxFeedInverseTime) {
    return bx_error_gcode("Rigid tapping cannot use G93 (inverse time): use G94 or G95", line);
  }
  // Feeds are compared and sent in millimetres: an F of 0.05 inch becomes 1.27.
  const double f = s.units == Inches ? s.feed_rate * 25.4 : s.feed_rate;
  if (!(f > 0.0)) {
    return bx_error_gcode(
        "Rigid tapping needs F: the thread pitch with G95, or the feed (pitch x S) with G94", line);
  }
  return std::nullopt;
}

// Call only after check_tap_state has passed. The bottom copies the start and differs in Z alone,
// so the tap runs straight along Z.
BxRigidTapRequest tap_request(const BxInterpState& s, bool right_hand, const BxPose& start, double bottom_z,
                              int32_t line) {
  const double f = s.units == Inches ? s.feed_rate * 25.4 : s.feed_rate;
  BxRigidTapRequest r;
  r.line = line;
  r.axis = 2;
  r.right_hand = right_hand ? 1 : 0;
  r.start = start;
  r.bottom = start;
  r.bottom.z = bottom_z;
  // Signed: from Z 2 to Z -10 the travel is -12.
  r.travel = bottom_z - r.start.z;
  r.start_z = r.start.z;
  // With G95 F is the pitch itself. With G94 it is divided by the speed: F500 at S400 gives a
  // pitch of 1.25, and the feed below comes back to 500.
  r.pitch = s.feed_mode == kBxFeedPerRev ? f : f / s.spindle_speed;
  r.rpm = s.spindle_speed;
  r.dwell = s.canned_p > 0.0 ? s.canned_p : 0.0;
  r.feed = r.pitch * s.spindle_speed;
  return r;
}

}  // namespace

// Sends nothing and changes no position, so a tap can be refused before the card hears of it. The
// state is checked first because building the request needs a valid speed and feed.
BxMaybeError BxInterp::check_rigid_tap(bool right_hand, const BxPose& start, double bottom_z, int32_t line) {
  if (auto err = check_tap_state(state_, right_hand, line)) return err;
  const BxRigidTapRequest request = tap_request(state_, right_hand, start, bottom_z, line);
  if (std::fabs(request.travel) < 1e-6)
    return bx_error_gcode("Rigid tap: Z is the same as R - nothing to tap", line);
  // The tap travels like any other move: refused outside the soft limits.
  if (auto err = check_axis_limits_configured(request.start, request.bottom, nullptr)) return err;
  if (auto err = check_soft_limits(request.bottom)) return err;
  // A text here is the reason for a refusal; no text means the axis can keep up with the spindle
  // at this pitch and speed.
  if (auto text = bx::interp::spindle_cycle_too_fast(planner_, request.start, request.bottom, request.pitch,
                                                     request.rpm, "Rigid tap", "pitch"))
    return refuse_spindle_cycle(*text, line);
  return std::nullopt;
}

BxMaybeError BxInterp::run_rigid_tap(bool right_hand, double bottom_z, int32_t line) {
  // The tap starts from the current machine position, so the tool must already stand at the R
  // level over the hole.
  if (auto err = check_rigid_tap(right_hand, state_.machine_pos, bottom_z, line)) return err;
  const BxRigidTapRequest request = tap_request(state_, right_hand, state_.machine_pos, bottom_z, line);

  if (sink_ != nullptr) sink_->rigid_tap(request);
  BxRigidTapResult result;
  bool answered = false;
  if (planner_ != nullptr) {
    // The lock is given up for the wait, so host threads can still read the state during a long
    // tap. The request is a local copy and cannot change meanwhile.
    BxStateUnlocked unlocked(state_lock_);
    answered = bx::interp::planner_wait_rigid_tap(planner_, &result, [this] { return aborting(); });
  }
  // The tap ends where it began unless the card reports otherwise. Without a planner no answer
  // comes, and this position stands.
  state_.machine_pos = request.start;
  if (answered) {
    // A failure with a code is a controller error; one with code 0 is a tap stopped part-way,
    // handled below.
    if (!result.ok && result.code != 0) {
      return bx_error_gcode(concat({"Rigid tap failed (controller error ", bx::interp::int_text(result.code),
                                    ") - see the machine log for why"}),
                            line);
    }
    if (!result.ok) {
      // The stop that ended it part-way stopped the spindle with the tap in
      // the hole; the modal state follows, so nothing turns it on unasked.
      state_.spindle_dir = kBxSpindleStopped;
      return bx_error_gcode("Rigid tap stopped before it finished - the tap may still be in the hole", line);
    }
    // Only Z is taken from the reported pose; the other axes keep their values from the start.
    state_.machine_pos.z = result.pose.z;
  }
  publish_work_offset();
  return std::nullopt;
}
