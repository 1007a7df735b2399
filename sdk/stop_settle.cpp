// Stopping a machine: homing cancelled, the stream closed, jogs and planned
// motion stopped, the interpreter's job ended and the worker restarted. With
// the drives on, the planner brings the machine to rest along its path
// within every axis's limits before it drops the rest; a disabled machine,
// or a second stop while the first still runs down, stops at once. A machine
// that may still be moving stays RUNNING until the planner's stop has ended
// and the driver position has come to rest (or 2 s passed); only then does
// an open run end, with the code of the first stop, at the line the machine
// came to rest in.

#include <cmath>

#include "bx_diag_keys.h"
#include "sdk/commands.h"
#include "sdk/diagnostics.h"
#include "sdk/errors.h"
#include "sdk/machine.h"
#include "sdk/messages.h"

namespace bx::sdk {
namespace {

constexpr int64_t kStopSettleLimitNs = 2'000'000'000;
// How long a stop waits for the line in flight before it aborts again.
constexpr int64_t kLineWaitNs = 2'000'000;

void stop_planner(BxSdkMachine* m, bool along_path) {
  if (along_path) {
    bxAPI_tp_stop_along_path(m->planner);
  } else {
    bxAPI_tp_abort(m->planner);
  }
}

// Frees a feeder that waits inside a streamed line: the planner's stop ends
// a motion wait, the interpreter's stop ends a program pause, a script's
// wait and a full queue. run_mutex is not held across either call. A line
// held up in a script's library call that the stop could not end is left:
// the feeder finishes it once the call returns.
void end_line_in_flight(BxSdkMachine* m, bool along_path) {
  std::unique_lock<std::mutex> run(m->run_mutex);
  while (m->line_in_flight) {
    run.unlock();
    stop_planner(m, along_path);
    const bool ended = bxAPI_interp_stop(m->interp);
    run.lock();
    if (!ended) return;
    m->clock.waitUntilNs(m->line_finished, run, m->clock.nowNs() + kLineWaitNs,
                         [m] { return !m->line_in_flight; });
  }
}

// The line of the last move the card ran: where the machine rests, and
// where a run from a line goes on (0 when the driver named none).
void take_resting_line(BxSdkMachine* m) {
  const int line = bxAPI_get_executing_gcode_line(m->planner);
  std::lock_guard<std::mutex> run(m->run_mutex);
  if (line > 0 && m->run_open && m->run_is_file) m->lines_done = line;
}

}  // namespace

int stop_everything(BxSdkMachine* m, int code, BxSdkEventBatch* batch) {
  const bool along_path = m->enabled && !m->stop_settle_pending;
  if (m->homing) {
    m->send_driver_signal(kDriverSignalCancelHoming, 0);
    m->homing = false;
  }
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    m->feeder_paused = true;
    std::deque<std::string>().swap(m->stream_lines);
    m->stream_open = false;
  }
  bxAPI_tp_jog_stop(m->planner);
  stop_planner(m, along_path);
  end_line_in_flight(m, along_path);

  bxAPI_tp_set_feedhold(m->planner, false);
  bxAPI_interp_stop(m->interp);
  stop_planner(m, along_path);
  if (!m->enabled) {
    bxAPI_tp_spindle_coolant_off(m->planner);
    bxAPI_interp_spindle_coolant_off(m->interp);
  }
  restart_interpreter(m);
  bxAPI_interp_clear_error(m->interp);
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    m->feeder_paused = false;
  }
  m->was_busy = false;
  m->grace_ticks = 0;
  m->jogging = false;
  m->mdi_pending = false;
  m->settling = false;

  const int s = m->state;
  if (s == BX_SDK_STATE_RUNNING || s == BX_SDK_STATE_HOMING || s == BX_SDK_STATE_JOGGING) {
    if (!m->stop_settle_pending) m->stop_code = code;  // the first stop's code wins
    m->stop_settle_pending = true;
    m->stop_rests_at_planner = along_path && !bxAPI_tp_is_done(m->planner);
    m->stop_settle_have_pos = false;
    m->stop_time = m->clock.nowNs();
    set_state(m, BX_SDK_STATE_RUNNING, batch);
  } else {
    take_resting_line(m);
    end_run(m, code, batch);
    set_state(m, resting_state(m), batch);
  }
  return BX_SDK_OK;
}

void settle_after_stop(BxSdkMachine* m, BxSdkEventBatch* batch) {
  const BxPose d = bxAPI_get_driver_pos(m->planner);
  const int64_t now = m->clock.nowNs();
  bool moved = !m->stop_settle_have_pos;
  for (int axis = 0; axis < 6; ++axis) {
    if (!(std::fabs(pose_axis(d, axis) - m->stop_settle_pos[axis]) <= kStillTolerance)) moved = true;
  }
  if (moved) {
    for (int axis = 0; axis < 6; ++axis) m->stop_settle_pos[axis] = pose_axis(d, axis);
    m->stop_still_since = now;
  }
  m->stop_settle_have_pos = true;
  if (!bxAPI_tp_is_done(m->planner)) {
    // The planner still runs the machine down; the 2 s count from its end.
    // One whose driver no longer moves anything (nothing streams its
    // cycles) is stopped at once.
    if (moved) {
      m->stop_time = now;
    } else if (now - m->stop_time >= kStopSettleLimitNs) {
      bxAPI_tp_abort(m->planner);
    }
    return;
  }
  // Where the planner's motion ended the card's FIFO ends too: a driver
  // position that stood still short of it was read late, not at rest.
  bool short_of_planner = false;
  if (m->stop_rests_at_planner) {
    const BxPose p = bxAPI_tp_position(m->planner);
    for (int axis = 0; axis < 6; ++axis) {
      if (!(std::fabs(pose_axis(d, axis) - pose_axis(p, axis)) <= kNearTolerance)) short_of_planner = true;
    }
  }
  // Drives switched off: the card runs nothing more once it reports its drive
  // off, and the statuses up to then name where it stopped.
  const bool drive_still_on =
      !m->enabled && diag_has(m, bxdiag::kSysDriveOn) && diag_value(m, bxdiag::kSysDriveOn) != 0.0;
  const bool resting =
      !moved && !short_of_planner && !drive_still_on && now - m->stop_still_since >= kStillSpanNs;
  if (!resting && now - m->stop_time < kStopSettleLimitNs) return;

  m->stop_settle_pending = false;
  if (!bxAPI_interp_busy(m->interp)) bxAPI_interp_sync_position(m->interp);
  take_resting_line(m);
  end_run(m, m->stop_code, batch);
  set_state(m, resting_state(m), batch);
}

}  // namespace bx::sdk
