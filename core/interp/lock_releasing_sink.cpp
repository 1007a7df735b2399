/*
 * Passes each sink call on to target_ with its arguments unchanged, in one of two ways. Moves,
 * dwells, input waits and the tapping and threading cycles open a BxStateUnlocked scope around the
 * call; the rest go straight through. The caller must hold the state lock on entry and holds it
 * again on return. Interpreter state read before an unlocking call may have changed by the time it
 * returns.
 */
#include "interp/lock_releasing_sink.h"

void BxLockReleasingSink::straight_move(const BxPose& target, double feed, bool rapid) {
  // The guard must be declared before the forwarded call: its scope ends after the target has
  // returned, so the lock is let go for the whole wait.
  BxStateUnlocked unlocked(lock_);
  target_->straight_move(target, feed, rapid);
}

// end and centre are passed on by reference and pointer, not copied, so they must not refer to
// state that another thread can change while the lock is released.
void BxLockReleasingSink::arc_move(const BxPose& end, const double centre[3], bool ccw, int plane,
                                   double feed) {
  BxStateUnlocked unlocked(lock_);
  target_->arc_move(end, centre, ccw, plane, feed);
}

void BxLockReleasingSink::dwell(double seconds) {
  BxStateUnlocked unlocked(lock_);
  target_->dwell(seconds);
}

void BxLockReleasingSink::probe_move(const BxPose& target, double feed, bool toward, int probe) {
  BxStateUnlocked unlocked(lock_);
  target_->probe_move(target, feed, toward, probe);
}

bool BxLockReleasingSink::bxAPI_wait_input(int input, int state, double timeout) {
  BxStateUnlocked unlocked(lock_);
  // The result is obtained before the guard goes out of scope, so the lock is back by the time the
  // caller acts on a timeout.
  return target_->bxAPI_wait_input(input, state, timeout);
}

void BxLockReleasingSink::rigid_tap(const BxRigidTapRequest& request) {
  BxStateUnlocked unlocked(lock_);
  target_->rigid_tap(request);
}

void BxLockReleasingSink::thread_cycle(const BxThreadRequest& request) {
  BxStateUnlocked unlocked(lock_);
  target_->thread_cycle(request);
}

// The modal operations only store values: forwarded with the lock held.
void BxLockReleasingSink::set_spindle(int spindle, double rpm, int direction) {
  target_->set_spindle(spindle, rpm, direction);
}
void BxLockReleasingSink::set_css(double surface_speed, double max_rpm) {
  target_->set_css(surface_speed, max_rpm);
}
void BxLockReleasingSink::set_coolant(bool flood, bool mist) { target_->set_coolant(flood, mist); }
void BxLockReleasingSink::select_tool(int tool) { target_->select_tool(tool); }
void BxLockReleasingSink::change_tool() { target_->change_tool(); }
// Runs under the lock, so a target that waited here would hold up the threads that need the
// interpreter's state.
void BxLockReleasingSink::program_stop(int kind) { target_->program_stop(kind); }
void BxLockReleasingSink::offsets_changed(const BxPose& machine, const BxPose& program) {
  target_->offsets_changed(machine, program);
}
void BxLockReleasingSink::set_output(int output, bool on) { target_->set_output(output, on); }
void BxLockReleasingSink::set_output_synced(int output, bool on) { target_->set_output_synced(output, on); }
void BxLockReleasingSink::spindle_orient(int spindle, double angle) {
  target_->spindle_orient(spindle, angle);
}
void BxLockReleasingSink::set_line_number(int line) { target_->set_line_number(line); }
void BxLockReleasingSink::set_path_mode(bool exact_stop, double tolerance) {
  target_->set_path_mode(exact_stop, tolerance);
}
void BxLockReleasingSink::set_work_offset(const BxPose& offset) { target_->set_work_offset(offset); }
void BxLockReleasingSink::set_feed_mode(int mode, double value) { target_->set_feed_mode(mode, value); }
void BxLockReleasingSink::set_tcp(bool on, const double tool_vector[3]) { target_->set_tcp(on, tool_vector); }
void BxLockReleasingSink::process_params(const char* kind, const char* key, const char* value) {
  // The three strings are handed on as bare pointers; nothing here copies them or extends their
  // life.
  target_->process_params(kind, key, value);
}
void BxLockReleasingSink::program_start() { target_->program_start(); }
