#pragma once
// Entry points of the planner exported by number (and by name): the motion
// driver's handshake and card-run cycles, the queue and cycle settings, the
// motion trace and the executed-segment history. The planner is an opaque
// handle here. Every function accepts a null planner and then does nothing
// and returns 0, false or a zero pose; none lets an exception out.

#include <stdbool.h>
#include <stdint.h>

#include "bxcore/cycle_records.h"
#include "bxcore/export.h"
#include "bxcore/types.h"

#include <functional>

class BxTP;
class BxSink;

// 18: installs the handler that process fences call in motion order
// (channels 0 THC, 1 LASER, 2 PLASMA). C++ linkage: it takes a callable.
BX_API void bx_tp_set_process_handler(BxTP* tp, std::function<void(int, bool)> handler);

extern "C" {

BX_API void bx_tp_set_queue_depth(BxTP* tp, int depth);                  // 20: clamped to 8..1024
BX_API bool bx_tp_wait_motion(BxTP* tp, double timeout_ms);              // 24
BX_API void bx_tp_set_driver_flags(BxTP* tp, uint32_t flags);            // 25
BX_API void bx_tp_set_cycle_time(BxTP* tp, double seconds);              // 26: refuses <= 0 and non-finite
BX_API BxSink* bx_tp_as_sink(BxTP* tp);                                  // 27
BX_API void bx_tp_probe_report(BxTP* tp, bool hit, const BxPose* pose);  // 29: null pose = planner pose
BX_API void bx_tp_clear_driver_flags(BxTP* tp, uint32_t bits);           // 30
BX_API bool bx_tp_probe_wait(BxTP* tp, BxProbeResult* out, double timeout_ms);  // 31

BX_API void bx_tp_history_clear(BxTP* tp);                // 32
BX_API int32_t bx_tp_history_count(BxTP* tp);             // 33
BX_API BxPose bx_tp_history_start_pose(BxTP* tp, int i);  // 34: zero pose outside 0..count-1
BX_API BxPose bx_tp_history_end_pose(BxTP* tp, int i);    // 35
BX_API double bx_tp_history_feed(BxTP* tp, int i);        // 36: units per minute; 0 outside
BX_API int32_t bx_tp_history_kind(BxTP* tp, int i);       // 37: 5 blends, else the motion code; -1 outside
BX_API void bx_tp_trace_enable(BxTP* tp, bool on);        // 38
BX_API int32_t bx_tp_trace_count(BxTP* tp);               // 39
BX_API int32_t bx_tp_trace_read(BxTP* tp, BxPose* poses, int32_t* codes, int32_t* lines, int max);  // 40
BX_API int64_t bx_tp_trace_overflows(BxTP* tp);                                                     // 41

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
