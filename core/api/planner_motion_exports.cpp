// The running planner for hosts, scripts and the driver: motion state, aborts,
// overrides, feed hold, jog and hand-wheel, spindle hold, E-stop requests,
// host commands and notices, aux motors and the driver's feedback.

#include <string>

#include "api/export_edge.h"
#include "bxcore/planner_api.h"
#include "planner/planner.h"

using bx::api::copy_to_buffer;
using bx::api::guard;
using bx::api::guard_void;
using bx::api::length_of;
using bx::api::thread_copy;

namespace {

// The planner's feeds are per second and hosts get them per minute, so 25.0 in the planner goes
// out as 1500.0. The three feed getters below use it.
constexpr double kPerMinute = 60.0;

}  // namespace

void bxAPI_tp_abort(BxTP* tp) {
  if (tp) guard_void([&] { tp->abort(); });
}

void bxAPI_tp_stop_along_path(BxTP* tp) {
  if (tp) guard_void([&] { tp->stop_along_path(); });
}

void bxAPI_tp_abort_keep_spindle_coolant(BxTP* tp) {
  if (tp) guard_void([&] { tp->abort_keep_spindle_coolant(); });
}

bool bxAPI_tp_is_done(BxTP* tp) {
  // A null planner and an exception both read as not done, so a host that polls until this turns
  // true must make sure that it has a planner.
  return tp && guard(false, [&] { return tp->is_done(); });
}

void bxAPI_tp_mark_done(BxTP* tp) {
  if (tp) guard_void([&] { tp->mark_done(); });
}

void bxAPI_tp_reset_done(BxTP* tp) {
  if (tp) guard_void([&] { tp->reset_done(); });
}

bool bxAPI_tp_motion_pending(BxTP* tp) {
  return tp && guard(false, [&] { return tp->motion_pending(); });
}

BxPose bxAPI_tp_position(BxTP* tp) { return tp ? tp->position() : BxPose(); }

BxPose bxAPI_tp_work_offset(BxTP* tp) {
  return tp ? guard(BxPose(), [&] { return tp->work_offset(); }) : BxPose();
}

double bxAPI_tp_dwell_remaining(BxTP* tp) { return tp ? tp->dwell_remaining() : 0.0; }
double bxAPI_tp_commanded_feed(BxTP* tp) { return tp ? tp->commanded_feed() * kPerMinute : 0.0; }
double bxAPI_tp_actual_feed(BxTP* tp) { return tp ? tp->actual_feed() * kPerMinute : 0.0; }
double bxAPI_tp_rotary_feed(BxTP* tp) { return tp ? tp->rotary_feed() * kPerMinute : 0.0; }

int bxAPI_tp_line_is_straight(BxTP* tp, int line) {
  // The conditional applies to the whole && expression; a null planner or an exception gives 0,
  // the same answer as a line that is not straight.
  return tp && guard(false, [&] { return tp->line_is_straight(line); }) ? 1 : 0;
}

int bxAPI_tp_stopped_in_line(BxTP* tp, int line, const BxPose* stop, int* found_line, BxPose* line_start,
                             int* single_straight) {
  // The stop pose is dereferenced below, so it is required. On this path none of the outputs is
  // written, and a caller that reads them regardless of the result must set them beforehand.
  if (!tp || !stop) return 0;
  return guard(false,
               [&] { return tp->stopped_in_line(line, *stop, found_line, line_start, single_straight); })
             ? 1
             : 0;
}

const char* bxAPI_tp_last_fault(BxTP* tp) {
  // Kept per thread, so the text handed to one host thread is not overwritten by another thread's
  // call; the same thread's next call reuses it.
  thread_local std::string slot;
  return tp ? guard("", [&] { return thread_copy(slot, tp->last_fault()); }) : "";
}

void bxAPI_tp_set_fro(BxTP* tp, double factor) {
  // The factor goes on unchanged, with no range check at this level; the same holds for the rapid,
  // rotary and spindle overrides below.
  if (tp) tp->set_fro(factor);
}
// A null planner also reads as 0.0, so a zero alone does not prove that the override was turned
// down to nothing.
double bxAPI_tp_get_fro(BxTP* tp) { return tp ? tp->get_fro() : 0.0; }

void bxAPI_tp_set_rapid_override(BxTP* tp, double factor) {
  if (tp) tp->set_rapid_override(factor);
}
double bxAPI_tp_get_rapid_override(BxTP* tp) { return tp ? tp->get_rapid_override() : 0.0; }

void bxAPI_tp_set_rotary_override(BxTP* tp, double factor) {
  if (tp) tp->set_rotary_override(factor);
}
double bxAPI_tp_get_rotary_override(BxTP* tp) { return tp ? tp->get_rotary_override() : 0.0; }

void bxAPI_tp_set_spindle_override(BxTP* tp, double factor) {
  if (tp) tp->set_spindle_override(factor);
}
double bxAPI_tp_get_spindle_override(BxTP* tp) { return tp ? tp->get_spindle_override() : 0.0; }

void bxAPI_tp_coolant_override(BxTP* tp, int bits) {
  if (tp) tp->set_coolant_override(bits);
}

int bxAPI_tp_coolant_output(BxTP* tp) { return tp ? tp->coolant_output() : 0; }

void bxAPI_tp_set_feedhold(BxTP* tp, bool on) {
  if (tp) tp->set_feedhold(on);
}

bool bxAPI_tp_get_feedhold(BxTP* tp) { return tp && tp->get_feedhold(); }

void bxAPI_tp_jog_start(BxTP* tp, int axis, int direction, double fraction) {
  if (tp) guard_void([&] { tp->jog_start(axis, direction, fraction); });
}

void bxAPI_tp_jog_step(BxTP* tp, int axis, double distance, double fraction) {
  if (tp) guard_void([&] { tp->jog_step(axis, distance, fraction); });
}

void bxAPI_tp_jog_stop(BxTP* tp) {
  if (tp) guard_void([&] { tp->jog_stop(); });
}

bool bxAPI_tp_is_jogging(BxTP* tp) { return tp && tp->is_jogging(); }

void bxAPI_tp_mpg_counts(BxTP* tp, int axis, int counts, double units_per_count, double fraction) {
  // Counts and the distance per count are passed separately instead of being multiplied here, so
  // the planner receives the whole number of counts.
  if (tp) guard_void([&] { tp->mpg_counts(axis, counts, units_per_count, fraction); });
}

double bxAPI_tp_mpg_pending(BxTP* tp, int axis) {
  return tp ? guard(0.0, [&] { return tp->mpg_pending(axis); }) : 0.0;
}

void bxAPI_tp_spindle_coolant_off(BxTP* tp) {
  if (tp) guard_void([&] { tp->spindle_coolant_off(); });
}

int bxAPI_tp_spindle_hold_stop(BxTP* tp) {
  return tp && guard(false, [&] { return tp->spindle_hold_stop(); }) ? 1 : 0;
}

int bxAPI_tp_spindle_hold_stopped(BxTP* tp) { return tp && tp->spindle_hold_stopped() ? 1 : 0; }

void bxAPI_tp_spindle_hold_restart(BxTP* tp, double delay) {
  if (tp) guard_void([&] { tp->spindle_hold_restart(delay); });
}

void bxAPI_tp_spindle_hold_end_off(BxTP* tp) {
  if (tp) guard_void([&] { tp->spindle_hold_end_off(); });
}

double bxAPI_tp_spindle_actual_rpm(BxTP* tp, int spindle) {
  // Only spindle 0 has a reading. Other numbers give 0.0, which looks the same as a spindle at
  // rest.
  return tp && spindle == 0 ? tp->spindle_actual_rpm() : 0.0;
}

unsigned bxAPI_tp_spindle_caps(BxTP* tp) { return tp ? tp->spindle_caps() : 0u; }

void bxAPI_tp_request_estop(BxTP* tp, const char* reason, int hold_ms) {
  // The reason is passed on as it came, null included, and not replaced by an empty text.
  if (tp) guard_void([&] { tp->request_estop(reason, hold_ms); });
}

// Collects the answer in locals first, so that count and holding are written on each path, with 0
// for a null planner. Count, holding and reason may each be null if the caller has no use for
// them.
int bxAPI_tp_estop_request(BxTP* tp, unsigned* count, int* holding, char* reason, int reason_len) {
  int n = 0;
  bool hold = false;
  std::string text;
  const bool posted =
      tp && guard(false, [&] { return tp->estop_request(&n, &hold, reason ? &text : nullptr); });
  if (count) *count = static_cast<unsigned>(n);
  if (holding) *holding = hold ? 1 : 0;
  // Done whatever the result, so with a null planner the empty text is copied instead of the step
  // being left out.
  copy_to_buffer(text, reason, reason_len);
  return posted ? 1 : 0;
}

int bxAPI_tp_post_host_cmd(BxTP* tp, int code, const char* text) {
  return tp && guard(false, [&] { return tp->post_host_cmd(code, text); }) ? 1 : 0;
}

int bxAPI_tp_take_host_cmd(BxTP* tp, int* code, char* text, int text_len) {
  if (!tp) return 0;
  return guard(0, [&] {
    int taken_code = 0;
    std::string taken_text;
    // With no command to take, the function leaves before code and text are written, so the
    // caller's values stay as they were. After a success both are filled from the same taken
    // command.
    if (!tp->take_host_cmd(&taken_code, &taken_text)) return 0;
    if (code) *code = taken_code;
    copy_to_buffer(taken_text, text, text_len);
    return 1;
  });
}

int bxAPI_tp_take_notice(BxTP* tp, char* text, int text_len) {
  // The failure value is -1 here and not 0 as for host commands, because the result is a length
  // and 0 stands for an empty notice that was taken.
  if (!tp) return -1;
  return guard(-1, [&] {
    std::string notice;
    if (!tp->take_notice(&notice)) return -1;
    copy_to_buffer(notice, text, text_len);
    // Measured on the notice itself and not on what fitted the buffer: a notice of 100 characters
    // taken into 64 bytes returns 100, which tells the caller that the text was cut.
    return length_of(notice);
  });
}

bool bxAPI_tp_probe_pending(BxTP* tp) { return tp && tp->probe_pending(); }
bool bxAPI_tp_rigid_tap_pending(BxTP* tp) { return tp && tp->rigid_tap_pending(); }
bool bxAPI_tp_thread_pending(BxTP* tp) { return tp && tp->thread_pending(); }

bool bxAPI_tp_add_aux_motor(BxTP* tp, const BxAuxMotor& motor) {
  return tp && guard(false, [&] { return tp->add_aux_motor(motor); });
}

bool bxAPI_tp_clear_aux_motors(BxTP* tp) {
  return tp && guard(false, [&] { return tp->clear_aux_motors(); });
}

int bxAPI_tp_aux_count(BxTP* tp) {
  return tp ? guard(0, [&] { return tp->aux_count(); }) : 0;
}

bool bxAPI_tp_aux_get(BxTP* tp, int i, BxAuxMotor* out) {
  // The tests run from left to right, so a null planner or a null target gives false before the
  // planner is asked.
  return tp && out && guard(false, [&] { return tp->aux_get(i, out); });
}

void bxAPI_tp_aux_stop_all(BxTP* tp) {
  if (tp) guard_void([&] { tp->aux_stop_all(false); });
}

void bxAPI_tp_aux_sync_pos(BxTP* tp, int motor, double counts) {
  if (tp) guard_void([&] { tp->aux_sync_pos(motor, counts); });
}

void bxAPI_tp_set_aux_armed(BxTP* tp, int on) {
  // Any nonzero value arms, so a host may pass its own form of true.
  if (tp) tp->set_aux_armed(on != 0);
}

void bxAPI_set_motor_pos(BxTP* tp, int motor, double position) {
  if (tp) guard_void([&] { tp->set_motor_position(motor, position); });
}

void bxAPI_set_motor_vel(BxTP* tp, int motor, double velocity) {
  if (tp) guard_void([&] { tp->set_motor_velocity(motor, velocity); });
}

BxPose bxAPI_get_driver_pos(BxTP* tp) {
  return tp ? guard(BxPose(), [&] { return tp->driver_position(); }) : BxPose();
}

void bxAPI_set_executing_gcode_line(BxTP* tp, int line) {
  if (tp) tp->set_executing_line(line);
}

// Gives 0 for a null planner.
int bxAPI_get_executing_gcode_line(BxTP* tp) { return tp ? tp->executing_line() : 0; }

void bxAPI_tp_set_axis_referenced(BxTP* tp, int axis, bool referenced) {
  if (tp) tp->set_axis_referenced(axis, referenced);
}

bool bxAPI_tp_axis_referenced(BxTP* tp, int axis) { return tp && tp->axis_referenced(axis); }
