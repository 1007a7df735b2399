// Return on Path: after a stop the machine goes back to the point where the
// path is re-entered (rising first when asked), runs the operator's re-entry
// lines and feeds onto the path; torches pierce beside the path first and
// lead in. Every move is checked like a programmed move before anything of
// a step is sent.

#include <cmath>
#include <vector>

#include "interp/interp.h"
#include "interp/numeric.h"
#include "interp/planner_link.h"

using bx::interp::concat;
using bx::interp::int_text;

namespace {

// Distance in the XY plane only: a difference in Z or in another axis does not count towards it.
double xy_distance(const BxPose& a, const BxPose& b) { return std::hypot(b.x - a.x, b.y - a.y); }

}  // namespace

// Returns the first refusal, or nothing when the move may be sent. The axis limit check sees both
// ends of the move, the soft limit check only its destination.
BxMaybeError BxInterp::check_reentry(const BxPose& from, const BxPose& to) {
  if (auto err = check_axis_limits_configured(from, to, nullptr)) return err;
  return check_soft_limits(to);
}

// The move onto the path stops exactly there, whatever the program's path
// mode, which comes back after it.
void BxInterp::send_exact_move(const BxPose& target, double feed, bool rapid) {
  if (sink_ == nullptr) return;
  sink_->set_path_mode(true, 0.0);
  sink_->straight_move(target, feed, rapid);
  // The mode is put back from the state, which this detour never changes. Modes 0 and 1 both go
  // out as exact; with any other, such as 2, the flag is false and path_tolerance counts.
  sink_->set_path_mode(state_.path_mode == 0 || state_.path_mode == 1, state_.path_tolerance);
}

BxMaybeError BxInterp::reentry_moves(const BxPose& from, const std::vector<BxPose>& targets, double feed,
                                     bool rapid) {
  BxPose start = from;
  // All legs are checked, each from the end of the one before, before the first is sent. A refused
  // second leg therefore leaves the machine where it stood.
  for (const BxPose& t : targets) {
    if (auto err = check_reentry(start, t)) return err;
    start = t;
  }
  if (sink_ == nullptr) return std::nullopt;
  for (const BxPose& t : targets) sink_->straight_move(t, feed, rapid);
  return std::nullopt;
}

BxMaybeError BxInterp::return_on_path(const BxResumeAt& at, int32_t line) {
  const int32_t n = line + 1;
  BxPose a, b;
  {
    BxStateGuard guard(state_lock_);
    // Cleared first, so that a return which fails at any later step leaves no re-entry point
    // behind.
    clear_reentry_point();
    if (planner_ == nullptr) return bx_error(kBxErrIo, "Return on Path needs a trajectory planner", 0);
    if (state_.cutter_comp != 0 && !state_.tcp_active) {
      return bx_error_gcode(
          "Return on Path is not available inside a cutter compensation (G41/G42) section - pick a point "
          "outside it",
          n);
    }
    // Converted before the re-entry lines run, so an offset they change cannot shift the two
    // points.
    if (!at.pierce) {
      a = work_to_machine(state_, at.path_point);
      b = work_to_machine(state_, at.program_pos);
    }
  }
  if (at.pierce) return pierce_and_lead_in(at, line);

  {
    BxStateGuard guard(state_lock_);
    if (sink_ != nullptr) sink_->set_line_number(n);
    // The planner's position is where the machine really is; state_ holds what the replay reached.
    const BxPose from = bx::interp::planner_commanded_position(planner_);
    BxPose cur = from;
    std::vector<BxPose> moves;
    // The rise only goes up. From Z 20 a retract_z of 50 gives a move to Z 50 and then the
    // traverse at 50; a retract_z of 10 gives the traverse alone, at Z 20.
    if (at.retract && at.retract_z > cur.z) {
      cur.z = at.retract_z;
      moves.push_back(cur);
    }
    const double z = cur.z;
    cur = a;
    // The traverse takes every axis from a except Z, which is left for the last exact move.
    cur.z = z;
    moves.push_back(cur);
    if (auto err = reentry_moves(from, moves, 0.0, true)) return err;
    // The re-entry lines start from where the machine now is, not from the
    // position the replay reached.
    state_.machine_pos = cur;
    state_.work_pos = machine_to_work(state_, cur);
  }

  if (!at.lines.empty()) {
    const BxProgramLines lines(at.lines.begin(), at.lines.end());
    // This run clears the flow frames, which is why run_resume copies them before the return and
    // restores them afterwards.
    auto r = run_lines(lines, 0, -1);
    if (!r.ok()) return r.error();
    BxStateGuard guard(state_lock_);
    if (sink_ != nullptr) sink_->set_line_number(n);
  }

  BxStateGuard guard(state_lock_);
  const double f = effective_feed();
  // Checked from the state's position, since the re-entry lines may have moved the machine.
  // Without a feed above zero the move goes as a rapid.
  if (auto err = check_reentry(state_.machine_pos, a)) return err;
  send_exact_move(a, f, !(f > 0));

  // The machine was sent to a, but the program continues as if it stood at b, so the next line is
  // worked out from its own programmed start.
  state_.machine_pos = b;
  state_.work_pos = machine_to_work(state_, b);
  set_work_offset_to_sink();
  reentry_point = a;
  reentry_valid = true;
  return std::nullopt;
}

BxMaybeError BxInterp::pierce_and_lead_in(const BxResumeAt& at, int32_t line) {
  const int32_t n = line + 1;
  BxPose a, b;
  int32_t motion_mode = 0;
  {
    BxStateGuard guard(state_lock_);
    a = work_to_machine(state_, at.path_point);
    b = work_to_machine(state_, at.program_pos);
    const BxPose c = work_to_machine(state_, at.pierce_point);
    if (sink_ != nullptr) sink_->set_line_number(n);
    BxPose cur = bx::interp::planner_commanded_position(planner_);
    // Already within 0.01 of the pierce point in XY, neither the rise nor the traverse is made.
    // The pierce point's Z is never used.
    if (xy_distance(cur, c) > 0.01) {
      const BxPose from = cur;
      std::vector<BxPose> moves;
      if (at.retract && at.retract_z > cur.z) {
        cur.z = at.retract_z;
        moves.push_back(cur);
      }
      cur.x = c.x;
      cur.y = c.y;
      moves.push_back(cur);
      if (auto err = reentry_moves(from, moves, 0.0, true)) return err;
    }
    state_.machine_pos = cur;
    state_.work_pos = machine_to_work(state_, cur);
    // Kept because a G0 or G1 in the pierce lines would otherwise change how the program's next
    // line moves. It is restored even when one of those lines fails.
    motion_mode = state_.motion_mode;
  }

  BxMaybeError failed;
  for (const std::string& text : at.lines) {
    auto r = run_line(text);
    if (!r.ok()) {
      failed = r.error();
      break;
    }
  }
  BxStateGuard guard(state_lock_);
  state_.motion_mode = motion_mode;
  if (failed) return failed;

  if (sink_ != nullptr) sink_->set_line_number(n);
  BxPose cur = state_.machine_pos;
  if (xy_distance(cur, a) > 0.001) {
    double f = effective_feed();
    // Unlike the return without a pierce, a missing feed never turns this move into a rapid:
    // lead_in_feed stands in, and with neither above zero the return is refused.
    if (!(f > 0)) f = at.lead_in_feed;
    if (!(f > 0)) {
      return bx_error_gcode(concat({"No feed is known for the lead-in on to line ", int_text(n)}), n);
    }
    // Only X and Y change, so the lead-in runs at the height the pierce lines left.
    BxPose target = cur;
    target.x = a.x;
    target.y = a.y;
    if (auto err = check_reentry(cur, target)) return err;
    send_exact_move(target, f, false);
    cur = target;
  }
  // X and Y become the program's, while Z and the other axes stay as the pierce lines left them.
  state_.machine_pos = cur;
  state_.machine_pos.x = b.x;
  state_.machine_pos.y = b.y;
  state_.work_pos = machine_to_work(state_, state_.machine_pos);
  set_work_offset_to_sink();
  reentry_point = cur;
  reentry_valid = true;
  return std::nullopt;
}
