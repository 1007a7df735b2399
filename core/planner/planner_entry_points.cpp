// The planner's entry points exported by number: thin, null-safe, and no
// exception crosses them.

#include <cstdio>
#include <exception>

#include "bxcore/planner_api.h"
#include "io/io_catalogue.h"
#include "planner/planner.h"

namespace {

// Runs f; a thrown exception becomes the fallback value.
template <typename R, typename F>
R guarded(R fallback, F&& f) noexcept {
  try {
    // R is taken from the fallback alone and f's result is converted to it: 0 makes it int, 0.0
    // double, false bool.
    return f();
  } catch (...) {
    return fallback;
  }
}

// An exception is dropped without a sign to the caller; whatever f changed before throwing stays
// changed.
template <typename F>
void guarded_void(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// The probe, tap and thread reports call this inside their guarded lambdas, so a throw from
// position() is swallowed there and the report is not made.
BxPose pose_or_current(BxTP* tp, const BxPose* pose) { return pose ? *pose : tp->position(); }

}  // namespace

void bx_tp_set_process_handler(BxTP* tp, std::function<void(int, bool)> handler) {
  if (!tp) return;  // the handler is consumed either way
  guarded_void([&] { tp->set_process_handler(std::move(handler)); });
}

extern "C" {

bool bx_tp_cycle_update(BxTP* tp, BxMotorOutput* out) {
  // cycle_update takes its output by reference, so a null out has to be turned away before it is
  // dereferenced.
  if (!tp || !out) return false;
  return tp->cycle_update(*out);
}

BxPose bx_tp_tip_pose(BxTP* tp) { return tp ? tp->tip_pose() : BxPose(); }

void bx_tp_sync_motor_position(BxTP* tp, int motor, double position) {
  if (tp) guarded_void([&] { tp->sync_motor_position(motor, position); });
}

void bx_tp_set_kinematics(BxTP* tp, const BxKinematics* kin) {
  if (tp && kin) guarded_void([&] { tp->set_kinematics(*kin); });
}

bool bx_tp_line_start_pose(BxTP* tp, int line, BxPose* out) {
  return tp && out && guarded(false, [&] { return tp->line_start_pose(line, out); });
}

bool bx_tp_last_segment_feed(BxTP* tp, double* feed, double* limit) {
  return tp && tp->last_segment_feed(feed, limit);
}

void bx_tp_set_queue_depth(BxTP* tp, int depth) {
  if (tp) guarded_void([&] { tp->set_queue_depth(depth); });
}

// False also stands for a null planner or an exception, so a caller can't tell those from a wait
// that itself returned false.
bool bx_tp_wait_motion(BxTP* tp, double timeout_ms) {
  return tp && guarded(false, [&] { return tp->wait_motion(timeout_ms); });
}

void bx_tp_set_driver_flags(BxTP* tp, uint32_t flags) {
  if (tp) tp->set_driver_flags(flags);
}

void bx_tp_set_cycle_time(BxTP* tp, double seconds) {
  if (!tp) return;
  // A refusal reaches the caller through stderr alone, as the function returns nothing;
  // cycle_time() is read after the attempt, so the message shows the value still in force.
  if (!tp->set_cycle_time(seconds)) {
    std::fprintf(
        stderr,
        "[bxcore] cycle time %g s refused: it must be a finite number of seconds above 0; keeping %g s\n",
        seconds, tp->cycle_time());
  }
}

// The conversion to the base class may shift the address, so callers need this pointer rather than
// a cast of their own. Null stays null, and ownership does not move.
BxSink* bx_tp_as_sink(BxTP* tp) { return tp; }

void bx_tp_probe_report(BxTP* tp, bool hit, const BxPose* pose) {
  if (tp) guarded_void([&] { tp->report_probe(hit, pose_or_current(tp, pose)); });
}

void bx_tp_probe_claim(BxTP* tp, bool claim) {
  if (tp) guarded_void([&] { tp->claim_probe_report(claim); });
}

void bx_tp_clear_driver_flags(BxTP* tp, uint32_t bits) {
  if (tp) tp->clear_driver_flags(bits);
}

bool bx_tp_probe_wait(BxTP* tp, BxProbeResult* out, double timeout_ms) {
  return tp && guarded(false, [&] { return tp->wait_probe(out, timeout_ms); });
}

void bx_tp_history_clear(BxTP* tp) {
  if (tp) guarded_void([&] { tp->history_clear(); });
}

int32_t bx_tp_history_count(BxTP* tp) {
  return tp ? guarded(0, [&] { return tp->history_count(); }) : 0;
}

BxPose bx_tp_history_start_pose(BxTP* tp, int i) {
  return tp ? guarded(BxPose(), [&] { return tp->history_start_pose(i); }) : BxPose();
}

BxPose bx_tp_history_end_pose(BxTP* tp, int i) {
  return tp ? guarded(BxPose(), [&] { return tp->history_end_pose(i); }) : BxPose();
}

double bx_tp_history_feed(BxTP* tp, int i) {
  return tp ? guarded(0.0, [&] { return tp->history_feed(i); }) : 0.0;
}

// The fallback is -1 because 0 is a real kind, kMotionRapid.
int32_t bx_tp_history_kind(BxTP* tp, int i) {
  return tp ? guarded(-1, [&] { return tp->history_kind(i); }) : -1;
}

void bx_tp_trace_enable(BxTP* tp, bool on) {
  if (tp) guarded_void([&] { tp->trace_enable(on); });
}

int32_t bx_tp_trace_count(BxTP* tp) { return tp ? tp->trace_count() : 0; }

int32_t bx_tp_trace_read(BxTP* tp, BxPose* poses, int32_t* codes, int32_t* lines, int max) {
  return tp ? guarded(0, [&] { return tp->trace_read(poses, codes, lines, max); }) : 0;
}

int64_t bx_tp_trace_overflows(BxTP* tp) { return tp ? tp->trace_overflows() : 0; }

void bx_tp_starvation_stats(BxTP* tp, uint64_t* total, uint32_t* episodes, uint32_t* longest) {
  if (tp) {
    tp->starvation_stats(total, episodes, longest);
    return;
  }
  // Without a planner the counters still get a value, so the caller doesn't read uninitialised
  // variables.
  if (total) *total = 0;
  if (episodes) *episodes = 0;
  if (longest) *longest = 0;
}

void bx_tp_starvation_reset(BxTP* tp) {
  if (tp) tp->starvation_reset();
}

void bx_tp_external_wait(BxTP* tp, bool begin) {
  if (!tp) return;
  if (begin) {
    tp->enter_wait();
  } else {
    tp->leave_wait();
  }
}

double bx_tp_cycle_time(BxTP* tp) { return tp ? tp->cycle_time() : 0.0; }

int32_t bx_tp_spindle_command(BxTP* tp, int spindle, double* rpm, int32_t* direction) {
  if (!tp) return 0;
  // Spindle 0 is the one the planner commands. Another index still returns 1: spindle 1 reads 0.0
  // rpm and kBxSpindleStopped. A null planner returns 0 and leaves both outputs untouched.
  const bool first = spindle == 0;
  if (rpm) *rpm = first ? tp->commanded_spindle_rpm() : 0.0;
  if (direction) *direction = first ? tp->commanded_spindle_dir() : kBxSpindleStopped;
  return 1;
}

void bx_tp_set_spindle_actual_rpm(BxTP* tp, int spindle, double rpm) {
  if (!tp || spindle != 0) return;
  // The planner gets the speed before the I/O point does, so a missing point or a throw during the
  // lookup or write leaves the planner's value in place.
  tp->set_spindle_actual_rpm(rpm);
  guarded_void([&] {
    if (BxIOPoint* p = tp->io()->find_point_path("core/spindle/ActualRPM")) p->write(rpm);
  });
}

void bx_tp_set_spindle_caps(BxTP* tp, int32_t caps) {
  // The cast keeps the bit pattern, so a negative word arrives with its top bit set: -1 becomes
  // 0xFFFFFFFF.
  if (tp) tp->set_spindle_caps(static_cast<uint32_t>(caps));
}

int32_t bx_tp_spindle_rpm_range(BxTP* tp, double* max_rpm, double* min_rpm) {
  if (!tp) return 0;
  return guarded(0, [&] {
    // Both limits come from one copy of the configuration. If making it throws, the result is 0
    // and neither output has been written.
    const BxTPConfig c = tp->config();
    if (max_rpm) *max_rpm = c.max_rpm;
    if (min_rpm) *min_rpm = c.min_rpm;
    return 1;
  });
}

int32_t bx_tp_tap_take(BxTP* tp, void* buffer) {
  // && binds tighter than ?:, so a null planner, an exception and a false from take_rigid_tap each
  // give 0. The buffer is untyped here: its size and layout must be what take_rigid_tap writes.
  return tp && guarded(false, [&] { return tp->take_rigid_tap(buffer); }) ? 1 : 0;
}

void bx_tp_tap_report(BxTP* tp, int32_t ok, int32_t code, const BxPose* pose) {
  // Any nonzero ok counts as success, so -1 reports the same as 1.
  if (tp) guarded_void([&] { tp->report_rigid_tap(ok != 0, code, pose_or_current(tp, pose)); });
}

int32_t bx_tp_tap_wait(BxTP* tp, BxRigidTapResult* out, double timeout_ms) {
  return tp && guarded(false, [&] { return tp->wait_rigid_tap(out, timeout_ms); }) ? 1 : 0;
}

int32_t bx_tp_thread_take(BxTP* tp, void* buffer) {
  // The thread calls mirror the tap calls: take, report and wait, with the same 0 or 1 results.
  return tp && guarded(false, [&] { return tp->take_thread(buffer); }) ? 1 : 0;
}

void bx_tp_thread_report(BxTP* tp, int32_t ok, int32_t code, const BxPose* pose) {
  if (tp) guarded_void([&] { tp->report_thread(ok != 0, code, pose_or_current(tp, pose)); });
}

int32_t bx_tp_thread_wait(BxTP* tp, BxThreadResult* out, double timeout_ms) {
  return tp && guarded(false, [&] { return tp->wait_thread(out, timeout_ms); }) ? 1 : 0;
}

}  // extern "C"
