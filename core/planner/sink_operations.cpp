// The sink operations of the planner. Modal calls only change the snapshot;
// motion-bearing calls build a command stamped with it and queue it, so the
// state set before a move travels with that move.

#include <algorithm>
#include <cstring>

#include "planner/planner.h"

// Turns program calls into planner commands on the queue. Setters write modal_ under modal_mutex_;
// a motion call fills its command first, copies the snapshot into it in a short locked block, and
// calls push_command only once the lock is released. Probe, tap and thread calls arm their result
// slot before queuing, so the slot is ready by the time the command can run. The two helpers named
// _locked take no lock themselves: the caller must already hold modal_mutex_.
BxTPStamp BxTP::stamp_locked() const {
  BxTPStamp s;
  s.line = modal_.line;
  s.work_offset = modal_.work_offset;
  s.spindle_rpm = modal_.spindle_rpm;
  s.spindle_dir = modal_.spindle_dir;
  s.coolant_word = modal_.coolant_word;
  s.css_speed = modal_.css_speed;
  s.css_max_rpm = modal_.css_max_rpm;
  return s;
}

// The synced outputs go with this move only, so the snapshot's mask clears.
BxTPPathStamp BxTP::take_path_stamp_locked(bool rapid) {
  BxTPPathStamp p;
  p.exact_stop = modal_.exact_stop;
  p.tolerance = modal_.tolerance;
  p.synced_mask = modal_.synced_mask;
  p.synced_values = modal_.synced_values;
  // A rapid carries 0 while modal_.inverse_time stays set, so a feed move after it still gets the
  // programmed value.
  p.inverse_time = rapid ? 0.0 : modal_.inverse_time;
  p.tcp_on = modal_.tcp_on;
  p.tool_vector = modal_.tool_vector;
  // Old bits stay behind in synced_values; set_output_synced rewrites a bit's value whenever it
  // sets that bit in the mask again.
  modal_.synced_mask = 0;
  return p;
}

void BxTP::straight_move(const BxPose& target, double feed, bool rapid) {
  BxTPLineCommand c;
  c.target = target;
  // A rapid ignores the feed argument and runs at the maximum velocity; the factor 60 turns a
  // speed per second into a feed per minute, so 200 becomes 12000.
  c.feed = rapid ? max_velocity_.load() * 60.0 : feed;
  c.rapid = rapid;
  {
    std::lock_guard lock(modal_mutex_);
    c.stamp = stamp_locked();
    c.path = take_path_stamp_locked(rapid);
  }
  push_command(BxTPCommand{std::move(c)});
}

void BxTP::arc_move(const BxPose& end, const double centre[3], bool ccw, int plane, double feed) {
  BxTPArcCommand c;
  c.end = end;
  // A null centre leaves c.centre as the command type initialises it.
  if (centre) std::copy(centre, centre + 3, c.centre.begin());
  c.ccw = ccw;
  c.plane = plane;
  c.feed = feed;
  {
    std::lock_guard lock(modal_mutex_);
    c.stamp = stamp_locked();
    c.path = take_path_stamp_locked(false);
  }
  push_command(BxTPCommand{std::move(c)});
}

void BxTP::dwell(double seconds) {
  BxTPDwellCommand c;
  c.seconds = seconds;
  {
    std::lock_guard lock(modal_mutex_);
    // No path stamp is taken here, so synced outputs waiting in the mask are not used up by a
    // dwell; they stay for the next line or arc. Probe, tap and thread calls do the same.
    c.stamp = stamp_locked();
  }
  push_command(BxTPCommand{std::move(c)});
}

void BxTP::set_spindle(int, double rpm, int direction) {
  std::lock_guard lock(modal_mutex_);
  modal_.spindle_rpm = rpm;
  modal_.spindle_dir = direction;
}

void BxTP::set_css(double surface_speed, double max_rpm) {
  std::lock_guard lock(modal_mutex_);
  // Zero, negative and NaN all fail the comparison and are stored as 0, which apply_spindle_state
  // reads as constant surface speed being off.
  modal_.css_speed = surface_speed > 0.0 ? surface_speed : 0.0;
  modal_.css_max_rpm = max_rpm > 0.0 ? max_rpm : 0.0;
}

void BxTP::set_coolant(bool flood, bool mist) {
  std::lock_guard lock(modal_mutex_);
  modal_.coolant_calls += 1;
  // The low two bits hold the outputs and the bits above them the call count, so repeating a
  // command still gives a new word: flood alone is 1 + 4 = 5 at count 1 and 1 + 8 = 9 at count 2.
  modal_.coolant_word = (flood ? 1 : 0) + (mist ? 2 : 0) + 4 * modal_.coolant_calls;
}

void BxTP::probe_move(const BxPose& target, double feed, bool toward, int probe) {
  probe_slot_.arm(std::monostate{}, BxProbeResult{false, position()});
  BxTPProbeCommand c;
  c.target = target;
  c.feed = feed;
  c.toward = toward;
  c.probe_index = probe;
  {
    std::lock_guard lock(modal_mutex_);
    c.stamp = stamp_locked();
  }
  push_command(BxTPCommand{std::move(c)});
}

void BxTP::set_output_synced(int output, bool on) {
  if (output < 0) return;  // no such output; shifting by a negative count is undefined
  // The mask has 32 bits, so a higher output cannot wait for a move and goes straight to
  // set_output.
  if (output >= 32) {
    set_output(output, on);
    return;
  }
  const uint32_t bit = 1u << output;
  std::lock_guard lock(modal_mutex_);
  // The mask bit is set for off as well as on, so switching off also travels with the move; of
  // several calls for one output before a move, the last wins.
  modal_.synced_mask |= bit;
  if (on) {
    modal_.synced_values |= bit;
  } else {
    modal_.synced_values &= ~bit;
  }
}

void BxTP::set_line_number(int line) {
  std::lock_guard lock(modal_mutex_);
  modal_.line = line;
}

void BxTP::set_path_mode(bool exact_stop, double tolerance) {
  std::lock_guard lock(modal_mutex_);
  modal_.exact_stop = exact_stop;
  modal_.tolerance = tolerance;
}

void BxTP::set_work_offset(const BxPose& offset) {
  std::lock_guard lock(modal_mutex_);
  modal_.work_offset = offset;
}

void BxTP::set_feed_mode(int mode, double value) {
  std::lock_guard lock(modal_mutex_);
  // Every other mode stores 0, so leaving inverse time also drops its old value.
  modal_.inverse_time = mode == kBxFeedInverseTime ? value : 0.0;
}

void BxTP::set_tcp(bool on, const double tool_vector[3]) {
  std::lock_guard lock(modal_mutex_);
  modal_.tcp_on = on;
  // A null vector keeps the one set earlier, so TCP can be switched without restating the tool
  // direction.
  if (tool_vector) std::copy(tool_vector, tool_vector + 3, modal_.tool_vector.begin());
}

void BxTP::rigid_tap(const BxRigidTapRequest& request) {
  BxRigidTapRequest stored = request;
  // The caller's size field is replaced by the size of the struct as built here, which is what the
  // stored copy really has.
  stored.size = sizeof(BxRigidTapRequest);
  tap_slot_.arm(stored, BxRigidTapResult{false, 0, position()});
  BxTPRigidTapCommand c;
  c.request = stored;
  {
    std::lock_guard lock(modal_mutex_);
    c.stamp = stamp_locked();
  }
  push_command(BxTPCommand{std::move(c)});
}

void BxTP::thread_cycle(const BxThreadRequest& request) {
  BxThreadRequest stored = request;
  stored.size = sizeof(BxThreadRequest);
  thread_slot_.arm(stored, BxThreadResult{false, 0, position()});
  BxTPThreadCommand c;
  {
    std::lock_guard lock(modal_mutex_);
    c.stamp = stamp_locked();
  }
  push_command(BxTPCommand{std::move(c)});
}
