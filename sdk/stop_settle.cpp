// Stopping a machine: homing cancelled, the stream closed, jogs and planned
// motion dropped, the interpreter's job ended and the worker restarted. A
// machine that may still be moving stays RUNNING until its driver position
// has come to rest (or 2 s passed); only then does an open run end, with the
// code of the first stop.

#include <cmath>

#include "sdk/commands.h"
#include "sdk/errors.h"
#include "sdk/machine.h"
#include "sdk/messages.h"

namespace bx::sdk {
namespace {

constexpr int64_t kStopSettleLimitNs = 2'000'000'000;
// How long a stop waits for the line in flight before it aborts again.
constexpr int64_t kLineWaitNs = 2'000'000;

// Frees a feeder that waits inside a streamed line: the planner's abort ends
// a motion wait, the interpreter's stop ends a program pause, a script's
// wait and a full queue. run_mutex is not held across either call. A line
// held up in a script's library call that the stop could not end is left:
// the feeder finishes it once the call returns.
void end_line_in_flight(BxSdkMachine* m) {
  std::unique_lock<std::mutex> run(m->run_mutex);
  while (m->line_in_flight) {
    run.unlock();
    bxAPI_tp_abort(m->planner);
    const bool ended = bxAPI_interp_stop(m->interp);
    run.lock();
    if (!ended) return;
    m->clock.waitUntilNs(m->line_finished, run, m->clock.nowNs() + kLineWaitNs,
                         [m] { return !m->line_in_flight; });
  }
}

}  // namespace

int stop_everything(BxSdkMachine* m, int code, BxSdkEventBatch* batch) {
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
  bxAPI_tp_abort(m->planner);
  end_line_in_flight(m);

  bxAPI_tp_set_feedhold(m->planner, false);
  bxAPI_interp_stop(m->interp);
  bxAPI_tp_abort(m->planner);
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
    m->stop_settle_have_pos = false;
    m->stop_time = m->clock.nowNs();
    set_state(m, BX_SDK_STATE_RUNNING, batch);
  } else {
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
  const bool resting = !moved && now - m->stop_still_since >= kStillSpanNs;
  if (!resting && now - m->stop_time < kStopSettleLimitNs) return;

  m->stop_settle_pending = false;
  if (!bxAPI_interp_busy(m->interp)) bxAPI_interp_sync_position(m->interp);
  end_run(m, m->stop_code, batch);
  set_state(m, resting_state(m), batch);
}

}  // namespace bx::sdk
