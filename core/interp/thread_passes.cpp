// Threading passes: G32/G33 segments collected into one request (at most 16)
// and handed to the motion card, which cuts them in step with the spindle.
// A card that cannot follow the spindle gets them as plain feed moves.

#include <algorithm>
#include <cmath>
#include <string>

#include "interp/card_cycle_link.h"
#include "interp/cycle_speed.h"
#include "interp/handler_support.h"
#include "interp/interp.h"
#include "interp/planner_link.h"

using bx::interp::concat;
using bx::interp::int_text;

namespace {

// Travel at or under this counts as no movement, so rounding noise in a target neither makes a
// pass nor trips the check on the other axes.
constexpr double kPassEps = 1e-9;

// The longest single-axis travel, not the length of the path: 3 in X with 40 in Z gives 40. The
// lead is measured along that axis, so tapers count their turns the same way.
double largest_xyz_travel(const BxPose& s, const BxPose& e) {
  return std::max({std::fabs(e.x - s.x), std::fabs(e.y - s.y), std::fabs(e.z - s.z)});
}

}  // namespace

BxMaybeError BxInterp::check_thread_preconditions(int32_t line) {
  const BxInterpState& s = state_;
  if (s.css_active != 0) return bx_error_gcode("Threading needs a fixed spindle speed: G97, not G96", line);
  // Written as a negated comparison so that a NaN speed is refused along with zero.
  if (s.spindle_dir == kBxSpindleStopped || !(s.spindle_speed > 0.0)) {
    return bx_error_gcode("Threading needs the spindle turning: M3 or M4 with S before the thread", line);
  }
  if (s.feed_mode == kBxFeedInverseTime) {
    return bx_error_gcode("Threading cannot run under G93 (inverse time)", line);
  }
  if (s.tcp_active) return bx_error_gcode("Threading is not allowed while TCP (G43.4) is active", line);
  if (s.cutter_comp != 0) {
    return bx_error_gcode("Threading is not allowed with cutter compensation on - cancel it with G40 first",
                          line);
  }
  return std::nullopt;
}

// The lead is modal: a block without its F or K cuts with the last one stored, kept in
// millimetres. With inch units, F0.05 under G32 stores 1.27.
BxMaybeError BxInterp::thread_move(const BxBlock& b, const BxPose& target) {
  const double u = state_.units == Inches ? 25.4 : 1.0;
  if (const BxWord* lead = b.first(state_.thread_is_g32 ? 'F' : 'K')) state_.thread_lead = lead->value * u;
  const BxPose& at = state_.machine_pos;
  if (std::fabs(target.a - at.a) > kPassEps || std::fabs(target.b - at.b) > kPassEps ||
      std::fabs(target.c - at.c) > kPassEps || std::fabs(target.u - at.u) > kPassEps ||
      std::fabs(target.v - at.v) > kPassEps || std::fabs(target.w - at.w) > kPassEps) {
    return bx_error_gcode("A thread move can only move X, Y and Z", b.line);
  }
  // A block that goes nowhere leaves here with its lead already stored, before the spindle checks,
  // so the lead can be set while the spindle stands still.
  if (largest_xyz_travel(at, target) <= kPassEps) return std::nullopt;
  if (auto err = check_thread_preconditions(b.line)) return err;
  return add_thread_pass(at, target, state_.thread_lead, b.line);
}

// Stops the spindle in the modal state as well as at the sink, so the next thread is refused until
// M3 or M4 is given again.
BxMaybeError BxInterp::refuse_spindle_cycle(const std::string& text, int32_t line) {
  state_.spindle_dir = kBxSpindleStopped;
  if (sink_ != nullptr) sink_->set_spindle(0, 0.0, kBxSpindleStopped);
  return bx_error_gcode(text, line);
}

// Queues nothing and moves nothing, which lets G76 try each segment of the whole cycle before its
// first rapid. A speed refusal does stop the spindle, though.
BxMaybeError BxInterp::check_thread_pass(const BxPose& start, const BxPose& end, double lead, int32_t line) {
  if (largest_xyz_travel(start, end) < kPassEps) return std::nullopt;
  // Also keeps zero and NaN out of the division by lead that counts the revolutions.
  if (!(lead > 0.0)) {
    return bx_error_gcode(
        "A thread move needs its lead: F on G32, K on G33 (the travel per spindle revolution)", line);
  }
  if (auto err = check_axis_limits_configured(start, end, nullptr)) return err;
  if (auto err = check_soft_limits(end)) return err;
  // The card gears the axes to the spindle with no speed limit of its own;
  // the feed-move fallback goes through the planner, which clamps.
  if ((bx::interp::planner_spindle_caps(planner_) & bx::interp::kCapSyncThread) != 0) {
    if (auto text = bx::interp::spindle_cycle_too_fast(planner_, start, end, lead, state_.spindle_speed,
                                                       "Thread", "lead"))
      return refuse_spindle_cycle(*text, line);
  }
  return std::nullopt;
}

// Queues the segment without cutting it. The machine position jumps to the segment's end at once,
// so the next block starts from there, while the cut waits for the flush.
BxMaybeError BxInterp::add_thread_pass(const BxPose& start_at, const BxPose& end_at, double lead,
                                       int32_t line) {
  // Copies: callers pass the machine position, which a flush below changes.
  const BxPose start = start_at;
  const BxPose end = end_at;
  const double travel = largest_xyz_travel(start, end);
  if (travel < kPassEps) return std::nullopt;
  if (auto err = check_thread_pass(start, end, lead, line)) return err;
  // A full request is sent, and waited for where the card cuts it, before this segment opens a new
  // one. This keeps the index below within the array.
  if (pending_thread_.pass_count >= kBxMaxThreadPasses) {
    if (auto err = flush_thread_passes()) return err;
  }
  // The first segment fixes the speed and the line reported in errors for the whole request.
  if (pending_thread_.pass_count == 0) {
    pending_thread_.rpm = state_.spindle_speed;
    pending_thread_.line = line;
  }
  BxThreadPass& pass = pending_thread_.passes[pending_thread_.pass_count++];
  pass.start = start;
  pass.end = end;
  pass.lead = lead;
  // 30 mm of travel at a lead of 1.5 gives 20 revolutions.
  pass.revolutions = travel / lead;
  state_.machine_pos = end;
  clear_reentry_point();
  publish_work_offset();
  return std::nullopt;
}

BxMaybeError BxInterp::flush_thread_passes() {
  if (!thread_passes_pending()) return std::nullopt;
  // The queue is copied and emptied before anything is sent, so no exit below, error or not, can
  // leave passes to be sent twice.
  const BxThreadRequest request = pending_thread_;
  discard_thread_request();
  const uint32_t caps = bx::interp::planner_spindle_caps(planner_);

  if (planner_ == nullptr || (caps & bx::interp::kCapSyncThread) != 0) {
    if (sink_ != nullptr) sink_->thread_cycle(request);
    if (planner_ == nullptr) return std::nullopt;
    BxThreadResult result;
    bool answered = false;
    {
      // Host threads can take the state lock during the cut. The inner scope ends before the
      // result is used, so the lock is held again when state_ is written.
      BxStateUnlocked unlocked(state_lock_);
      answered = bx::interp::planner_wait_thread(planner_, &result, [this] { return aborting(); });
    }
    if (!answered) return std::nullopt;  // the sink is not this planner: nothing to wait for
    // The card's own end position replaces the one assumed when queuing. Only X, Y and Z are
    // taken, as a thread moves no other axis.
    if (result.ok) {
      state_.machine_pos.x = result.pose.x;
      state_.machine_pos.y = result.pose.y;
      state_.machine_pos.z = result.pose.z;
      publish_work_offset();
      return std::nullopt;
    }
    if (result.code != 0) {
      return bx_error_gcode(concat({"Threading failed (controller error ", int_text(result.code),
                                    ") - see the machine log for why"}),
                            request.line);
    }
    // The stop that ended the pass stopped the spindle; the modal state follows.
    state_.spindle_dir = kBxSpindleStopped;
    return bx_error_gcode("Threading stopped before it finished - the tool may still be in the thread",
                          request.line);
  }
  // A machine that reports spindle setup but no synchronised threading gets an error here, not the
  // feed-move fallback.
  if ((caps & bx::interp::kCapSpindleSetup) != 0) {
    return bx_error_gcode(
        "This machine is not set up to cut threads (it needs an encoder on the spindle - see the Spindles "
        "page). The program stops here.",
        request.line);
  }
  if (!thread_notice_given) {
    bx::interp::planner_post_notice(
        planner_,
        concat({"Line ", int_text(request.line),
                ": this machine cannot keep its axes in step with the spindle (it needs an encoder on "
                "the spindle - see the Spindles page). The thread is cut as plain feed moves at lead x "
                "S, which will not make a usable thread."}));
    thread_notice_given = true;
  }
  // Speed times lead gives the feed per minute: 500 rpm at 1.5 mm is 750 mm/min. Only end points
  // are sent, as each segment starts where the one before ended.
  for (int32_t i = 0; i < request.pass_count; ++i) {
    const BxThreadPass& pass = request.passes[i];
    if (sink_ != nullptr) sink_->straight_move(pass.end, request.rpm * pass.lead, false);
  }
  return std::nullopt;
}

// Drops queued passes unsent; the machine position, already advanced by queuing, is not taken back
// here.
void BxInterp::discard_thread_request() { pending_thread_ = BxThreadRequest{}; }
