// Probing moves (G38.2-G38.5, G31-G31.3). The card runs the move and stops
// it on the probe input; the interpreter waits for where it stopped, takes
// that as the machine position and writes #5061-#5070.

#include <cmath>
#include <string>

#include "interp/card_cycle_link.h"
#include "interp/handler_support.h"
#include "interp/interp.h"

using bx::interp::concat;

namespace {

constexpr int32_t kProbeParamFirst = 5061;  // X .. W, then 5070 tripped
constexpr int32_t kProbeParamTripped = 5070;

// The same name is used to look up the bound signal and in the messages: input 0 is "Probe", input
// 2 is "Probe 2".
std::string probe_signal_name(int32_t input) {
  return input == 0 ? std::string("Probe") : concat({"Probe ", bx::interp::int_text(input)});
}

// Distance the probe travelled along its move before it reported.
bool stopped_at_start(const BxPose& start, const BxPose& target, const BxPose& reached) {
  double s = 0.0, q = 0.0;
  for (int i = 0; i < kBxAxisCount; ++i) {
    const double t = pose_axis(target, i) - pose_axis(start, i);
    s += t * t;
    q += (pose_axis(reached, i) - pose_axis(start, i)) * t;
  }
  // s is the squared length of the move and q the dot product with it, so q / sqrt(s) is the
  // distance covered along it. A move from X0 to X20 stopped at 0.0004 gives 0.008 / 20 = 0.0004,
  // which counts as not having moved. A move of no length gives false.
  return s > 0.0 && q / std::sqrt(s) < 0.001;
}

}  // namespace

// The code is the G number times ten. G38.2 and G38.3 probe toward contact, G38.4 and G38.5 away
// from it; of each pair the first makes a missing trip an error.
BxMaybeError BxInterp::dispatch_probe(const BxBlock& b, int32_t code) {
  const BxPose target = target_from_words(b);
  switch (code) {
    case 382:
      return probe(target, true, true, 0);
    case 383:
      return probe(target, true, false, 0);
    case 384:
      return probe(target, false, true, 0);
    case 385:
      return probe(target, false, false, 0);
    default:
      return probe(target, true, true, code - 310);  // G31 .. G31.3: inputs 0 .. 3
  }
}

// All refusals come before the sink sees the move, so a refused probe leaves position and
// parameters as they were.
BxMaybeError BxInterp::probe(const BxPose& target, bool toward, bool must_trip, int32_t input) {
  const int32_t line = line_counter;
  const std::string name = probe_signal_name(input);
  if (state_.cutter_comp != 0 && !state_.tcp_active) {
    return bx_error_gcode(
        "Cannot probe (G38.x/G31) while cutter compensation is active - cancel with G40 first", line);
  }
  if (planner_ != nullptr && !bx::interp::planner_signal_bound(planner_, name)) {
    return bx_error_gcode(
        concat({"Probing refused: no ", name, " input is bound. Bind one on Config > Inputs (signal \"", name,
                "\") before probing - without it the tool would travel the full commanded "
                "distance and report no contact."}),
        line);
  }
  const double feed = effective_feed();
  // Written as a negated test so that a NaN feed is refused too.
  if (!(feed > 0.0)) {
    return bx_error_gcode(
        "Probing refused: no feed rate. A probe needs an F word (or an F still modal from an earlier line) - "
        "at feed 0 the move never completes and the queue stalls.",
        line);
  }
  // Taken before machine_pos is overwritten, as the contact test further down needs the start.
  const BxPose start = state_.machine_pos;
  // The probe travels like any other move: refused outside the soft limits.
  if (auto err = check_axis_limits_configured(start, target, nullptr)) return err;
  if (auto err = check_soft_limits(target)) return err;

  if (sink_ != nullptr) sink_->probe_move(target, feed, toward, input);
  // Without a planner the probe counts as tripped at its target, so preview and script runs carry
  // on past it.
  BxProbeResult result{true, target};
  if (planner_ != nullptr) {
    // The state lock is given up for the wait, so host threads can reach the state. The scope ends
    // before state_ is written again.
    BxStateUnlocked unlocked(state_lock_);
    if (!bx::interp::planner_wait_probe(planner_, &result, [this] { return aborting(); })) {
      result = BxProbeResult{true, target};
    }
  }
  // Set before the errors below, so that the position is right even when the line fails.
  state_.machine_pos = result.pose;
  publish_work_offset();

  if (result.hit && stopped_at_start(start, target, result.pose)) {
    return bx_error_gcode(
        toward
            ? concat({"Probe already made: the ", name,
                      " input was on before the probe move started - the probe is touching, or its input is "
                      "stuck or wired the wrong way round (check Active Low). Move clear and probe again."})
            : concat(
                  {"Probe contact already broken: the ", name,
                   " input was off before the probe-away move started. Bring the probe into contact first."}),
        line);
  }
  // Reached only after the contact test, so a probe that never left its start keeps the earlier
  // results.
  for (int i = 0; i < kBxAxisCount; ++i) {
    state_.params[static_cast<size_t>(kProbeParamFirst + i)] = pose_axis(state_.work_pos, i);
  }
  state_.params[kProbeParamTripped] = result.hit ? 1.0 : 0.0;
  // Comes after the parameters are written, so #5070 already reads 0 when this error is raised.
  if (must_trip && !result.hit) return bx_error_gcode("Probe did not trip", line);
  return std::nullopt;
}
