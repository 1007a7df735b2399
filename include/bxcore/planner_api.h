#pragma once
// Entry points of the planner exported by number (and by name): the motion
// driver's handshake and card-run cycles, the queue and cycle settings, the
// motion trace and the executed-segment history. The planner is an opaque
// handle here. Every function accepts a null planner and then does nothing
// and returns 0, false or a zero pose; none lets an exception out.

#include <stdbool.h>
#include <stdint.h>

#include "bxcore/aux_motor.h"
#include "bxcore/cycle_records.h"
#include "bxcore/export.h"
#include "bxcore/kinematics.h"
#include "bxcore/motor_output.h"
#include "bxcore/planner_settings.h"
#include "bxcore/types.h"

#include <functional>

class BxTP;
class BxSink;

// 18: installs the handler that process fences call in motion order
// (channels 0 THC, 1 LASER, 2 PLASMA). C++ linkage: it takes a callable.
BX_API void bx_tp_set_process_handler(BxTP* tp, std::function<void(int, bool)> handler);

extern "C" {

// 19: one motion cycle; true while the planner has work, false when idle.
BX_API bool bx_tp_cycle_update(BxTP* tp, BxMotorOutput* out);
BX_API void bx_tp_set_queue_depth(BxTP* tp, int depth);  // 20: clamped to 8..1024
// 22: the tool pose of the last cycle, before the kinematics transform.
BX_API BxPose bx_tp_tip_pose(BxTP* tp);
// 23: the driver takes over a motor's position (motor units, inverted
// through the motor map); the planner pose follows it.
BX_API void bx_tp_sync_motor_position(BxTP* tp, int motor, double position);
BX_API void bx_tp_set_kinematics(BxTP* tp, const BxKinematics* kin);  // 28: a copy is kept
BX_API bool bx_tp_wait_motion(BxTP* tp, double timeout_ms);              // 24
BX_API void bx_tp_set_driver_flags(BxTP* tp, uint32_t flags);            // 25
BX_API void bx_tp_set_cycle_time(BxTP* tp, double seconds);              // 26: refuses <= 0 and non-finite
BX_API BxSink* bx_tp_as_sink(BxTP* tp);                                  // 27
BX_API void bx_tp_probe_report(BxTP* tp, bool hit, const BxPose* pose);  // 29: null pose = planner pose
BX_API void bx_tp_clear_driver_flags(BxTP* tp, uint32_t bits);           // 30
BX_API bool bx_tp_probe_wait(BxTP* tp, BxProbeResult* out, double timeout_ms);  // 31
// A driver that latched the probe input says it reports the pending probe
// itself (claim true) or no longer will (false); while claimed, the planner
// does not end the probe as "not hit" on its own once the move is done.
BX_API void bx_tp_probe_claim(BxTP* tp, bool claim);

BX_API void bx_tp_history_clear(BxTP* tp);                // 32
BX_API int32_t bx_tp_history_count(BxTP* tp);             // 33
BX_API BxPose bx_tp_history_start_pose(BxTP* tp, int i);  // 34: zero pose outside 0..count-1
BX_API BxPose bx_tp_history_end_pose(BxTP* tp, int i);    // 35
BX_API double bx_tp_history_feed(BxTP* tp, int i);        // 36: units per minute; 0 outside
BX_API int32_t bx_tp_history_kind(BxTP* tp, int i);       // 37: 5 blends, else the motion code; -1 outside
BX_API void bx_tp_trace_enable(BxTP* tp, bool on);        // 38
BX_API int32_t bx_tp_trace_count(BxTP* tp);               // 39
BX_API int32_t bx_tp_trace_read(BxTP* tp, BxPose* poses, int32_t* codes, int32_t* lines, int max);  // 40
BX_API int64_t bx_tp_trace_overflows(BxTP* tp);  // 41
// 92: where program line `line` began (history, planned segments, merged
// lines); false for a line below 1 or a null out.
BX_API bool bx_tp_line_start_pose(BxTP* tp, int line, BxPose* out);
// 100: the executing segment's programmed feed and speed cap (per minute);
// false, nothing written, while nothing is planned.
BX_API bool bx_tp_last_segment_feed(BxTP* tp, double* feed, double* limit);

// 96: starved cycles in total, starved runs, longest run in cycles (zeros for
// a null planner; each out-pointer may be null). 97 clears them.
BX_API void bx_tp_starvation_stats(BxTP* tp, uint64_t* total, uint32_t* episodes, uint32_t* longest);
BX_API void bx_tp_starvation_reset(BxTP* tp);           // 97
BX_API void bx_tp_external_wait(BxTP* tp, bool begin);  // 98
BX_API double bx_tp_cycle_time(BxTP* tp);               // 99

BX_API int32_t bx_tp_spindle_command(BxTP* tp, int spindle, double* rpm, int32_t* direction);  // 108
BX_API void bx_tp_set_spindle_actual_rpm(BxTP* tp, int spindle, double rpm);                   // 109
BX_API void bx_tp_set_spindle_caps(BxTP* tp, int32_t caps);                                    // 110
BX_API int32_t bx_tp_spindle_rpm_range(BxTP* tp, double* max_rpm, double* min_rpm);            // 111

BX_API int32_t bx_tp_tap_take(BxTP* tp, void* buffer);                                    // 112
BX_API void bx_tp_tap_report(BxTP* tp, int32_t ok, int32_t code, const BxPose* pose);     // 113
BX_API int32_t bx_tp_tap_wait(BxTP* tp, BxRigidTapResult* out, double timeout_ms);        // 114
BX_API int32_t bx_tp_thread_take(BxTP* tp, void* buffer);                                 // 115
BX_API void bx_tp_thread_report(BxTP* tp, int32_t ok, int32_t code, const BxPose* pose);  // 116
BX_API int32_t bx_tp_thread_wait(BxTP* tp, BxThreadResult* out, double timeout_ms);       // 117

}  // extern "C"

// ---- The planner family (C++ linkage) ----
//
// A planner is created with bxAPI_tp_create and owned by the caller until
// bxAPI_tp_destroy. Every function accepts a null planner and then does
// nothing and returns its neutral value (0, false, -1 where stated, a zero
// pose or ""); none lets an exception out. Feeds are units per minute. Text
// buffers receive at most len - 1 bytes and a zero; nothing is written for a
// null buffer or a length of 0 or less.

class BxIO;

// Creation, configuration and set-up.
BX_API BxTP* bxAPI_tp_create(const BxTPConfig& config);  // null when it cannot be built
BX_API void bxAPI_tp_destroy(BxTP* tp);
BX_API void bxAPI_tp_update_config(BxTP* tp, const BxTPConfig& config);
BX_API void bxAPI_tp_set_config_path(BxTP* tp, const char* path);  // null stores ""
// The stored path; the text stays valid while the planner lives.
BX_API const char* bxAPI_tp_config_path(BxTP* tp);
BX_API void bxAPI_tp_add_axis_config(BxTP* tp, const BxAxisConfig& axis);
BX_API void bxAPI_tp_add_motor_map(BxTP* tp, const BxMotorMap& entry);  // refused outside motor 0-23, axis 0-8
BX_API void bxAPI_tp_clear_motor_map(BxTP* tp);
BX_API int bxAPI_tp_motor_map_count(BxTP* tp);
BX_API bool bxAPI_tp_motor_map_get(BxTP* tp, int i, BxMotorMap* out);
// 0 not used, 1 coordinated axis, 2 enabled aux motor.
BX_API int bxAPI_tp_motor_role(BxTP* tp, int motor);
BX_API bool bxAPI_tp_motor_drive_params(BxTP* tp, int motor, double* counts_per_unit, double* velocity,
                                        double* acceleration);
BX_API void bxAPI_tp_set_soft_limits_enabled(BxTP* tp, bool on);
BX_API bool bxAPI_tp_soft_limits_enabled(BxTP* tp);
BX_API BxIO* bxAPI_tp_io(BxTP* tp);  // the planner's I/O catalogue (bxcore/io_api.h)

// Motion state and control.
BX_API void bxAPI_tp_abort(BxTP* tp);  // also stops spindle and coolant
// A stop for drives that stay on: the motion comes to rest along its path
// within every axis's limits, then ends as bxAPI_tp_abort ends it. Returns at
// once; bxAPI_tp_is_done stays false until the machine rests. A second call
// changes nothing; bxAPI_tp_abort meanwhile ends it at once.
BX_API void bxAPI_tp_stop_along_path(BxTP* tp);
BX_API void bxAPI_tp_abort_keep_spindle_coolant(BxTP* tp);
BX_API bool bxAPI_tp_is_done(BxTP* tp);
BX_API void bxAPI_tp_mark_done(BxTP* tp);
BX_API void bxAPI_tp_reset_done(BxTP* tp);
BX_API bool bxAPI_tp_motion_pending(BxTP* tp);
BX_API BxPose bxAPI_tp_position(BxTP* tp);
BX_API BxPose bxAPI_tp_work_offset(BxTP* tp);
BX_API double bxAPI_tp_dwell_remaining(BxTP* tp);  // seconds
BX_API double bxAPI_tp_commanded_feed(BxTP* tp);
BX_API double bxAPI_tp_actual_feed(BxTP* tp);
BX_API double bxAPI_tp_rotary_feed(BxTP* tp);
// 1 when the program line produced exactly one straight move.
BX_API int bxAPI_tp_line_is_straight(BxTP* tp, int line);
// 1 when an executed segment of the line (or a later one) lies within 0.05 of
// stop; the non-null outputs then get its program line, that line's start pose
// and whether the line is one straight move. 0, outputs untouched, otherwise.
BX_API int bxAPI_tp_stopped_in_line(BxTP* tp, int line, const BxPose* stop, int* found_line,
                                    BxPose* line_start, int* single_straight);
// The planner's last fault message, "" when none. The calling thread's copy:
// valid until the same thread calls this function again.
BX_API const char* bxAPI_tp_last_fault(BxTP* tp);

// Overrides (factors; negative and NaN become 0), feed hold, jog, hand-wheel.
BX_API void bxAPI_tp_set_fro(BxTP* tp, double factor);
BX_API double bxAPI_tp_get_fro(BxTP* tp);
BX_API void bxAPI_tp_set_rapid_override(BxTP* tp, double factor);
BX_API double bxAPI_tp_get_rapid_override(BxTP* tp);
BX_API void bxAPI_tp_set_rotary_override(BxTP* tp, double factor);
BX_API double bxAPI_tp_get_rotary_override(BxTP* tp);
BX_API void bxAPI_tp_set_spindle_override(BxTP* tp, double factor);
BX_API double bxAPI_tp_get_spindle_override(BxTP* tp);
// Negative: no override (-1); else bit 0 flood, bit 1 mist.
BX_API void bxAPI_tp_coolant_override(BxTP* tp, int bits);
BX_API int bxAPI_tp_coolant_output(BxTP* tp);  // 1 flood, 2 mist
BX_API void bxAPI_tp_set_feedhold(BxTP* tp, bool on);
BX_API bool bxAPI_tp_get_feedhold(BxTP* tp);
BX_API void bxAPI_tp_jog_start(BxTP* tp, int axis, int direction, double fraction);
BX_API void bxAPI_tp_jog_step(BxTP* tp, int axis, double distance, double fraction);
BX_API void bxAPI_tp_jog_stop(BxTP* tp);
BX_API bool bxAPI_tp_is_jogging(BxTP* tp);
BX_API void bxAPI_tp_mpg_counts(BxTP* tp, int axis, int counts, double units_per_count, double fraction);
BX_API double bxAPI_tp_mpg_pending(BxTP* tp, int axis);

// Spindle hold, E-stop, host commands and notices.
BX_API void bxAPI_tp_spindle_coolant_off(BxTP* tp);
BX_API int bxAPI_tp_spindle_hold_stop(BxTP* tp);  // 1 when the hold started
BX_API int bxAPI_tp_spindle_hold_stopped(BxTP* tp);
BX_API void bxAPI_tp_spindle_hold_restart(BxTP* tp, double delay);  // seconds
BX_API void bxAPI_tp_spindle_hold_end_off(BxTP* tp);
BX_API double bxAPI_tp_spindle_actual_rpm(BxTP* tp, int spindle);  // 0 for spindles other than 0
BX_API unsigned bxAPI_tp_spindle_caps(BxTP* tp);
BX_API void bxAPI_tp_request_estop(BxTP* tp, const char* reason, int hold_ms);
// 1 when a request was ever posted. Every non-null output is written, also
// for a null planner: the request count, 1 while the latest hold runs, and
// the latest reason.
BX_API int bxAPI_tp_estop_request(BxTP* tp, unsigned* count, int* holding, char* reason, int reason_len);
BX_API int bxAPI_tp_post_host_cmd(BxTP* tp, int code, const char* text);  // 0 when 16 wait
// 1 and the oldest command (written only then), else 0.
BX_API int bxAPI_tp_take_host_cmd(BxTP* tp, int* code, char* text, int text_len);
// The oldest notice's full length (it may exceed what was copied), -1 when
// none waits (the buffer is then untouched).
BX_API int bxAPI_tp_take_notice(BxTP* tp, char* text, int text_len);
BX_API bool bxAPI_tp_probe_pending(BxTP* tp);
BX_API bool bxAPI_tp_rigid_tap_pending(BxTP* tp);
BX_API bool bxAPI_tp_thread_pending(BxTP* tp);

// Aux motors (at most 4).
BX_API bool bxAPI_tp_add_aux_motor(BxTP* tp, const BxAuxMotor& motor);
BX_API bool bxAPI_tp_clear_aux_motors(BxTP* tp);
BX_API int bxAPI_tp_aux_count(BxTP* tp);
BX_API bool bxAPI_tp_aux_get(BxTP* tp, int i, BxAuxMotor* out);
BX_API void bxAPI_tp_aux_stop_all(BxTP* tp);  // spindle-role motors too
BX_API void bxAPI_tp_aux_sync_pos(BxTP* tp, int motor, double counts);
BX_API void bxAPI_tp_set_aux_armed(BxTP* tp, int on);

// Driver feedback (the motion driver's threads).
BX_API void bxAPI_set_motor_pos(BxTP* tp, int motor, double position);  // motor counts
BX_API void bxAPI_set_motor_vel(BxTP* tp, int motor, double velocity);
BX_API BxPose bxAPI_get_driver_pos(BxTP* tp);
BX_API void bxAPI_set_executing_gcode_line(BxTP* tp, int line);
BX_API int bxAPI_get_executing_gcode_line(BxTP* tp);
BX_API void bxAPI_tp_set_axis_referenced(BxTP* tp, int axis, bool referenced);  // axes 0-8
BX_API bool bxAPI_tp_axis_referenced(BxTP* tp, int axis);                       // true outside 0-8

extern "C" {

// 71: writes 0 to both outputs, then for axis 0-8 the axis's own velocity and
// acceleration when above 0, else the planner's global ones; true when both
// are usable. False for a null planner or another axis.
BX_API bool bx_tp_axis_limits(BxTP* tp, int axis, double* velocity, double* acceleration);
// 72: the result of 71 without the values.
BX_API bool bx_tp_axis_has_limits(BxTP* tp, int axis);

// The calling thread's priority: -1 below normal, 1 above normal, 2 highest,
// 3 time critical, anything else normal. Never fails the caller.
BX_API void bx_set_thread_priority(int level);

}  // extern "C"
