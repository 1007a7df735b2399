// When is a command's work done? The interpreter and the planner say when
// they are idle; the driver's position says when the machine has come to
// rest. A run, an MDI line or a stop ends only when both agree, so a program
// never reports done while the axes still move.

#include <algorithm>
#include <cmath>

#include "bx_diag_keys.h"
#include "sdk/commands.h"
#include "sdk/diagnostics.h"
#include "sdk/errors.h"
#include "sdk/machine.h"
#include "sdk/messages.h"
#include "sdk/run_tracking.h"

namespace bx::sdk {
namespace {

constexpr int64_t kSettleLimitNs = 3'000'000'000;

// Pauses are seen in every tick, whatever runs: a program pause inside a
// stream must make the machine PAUSED, or it could not be resumed.
void detect_pause(BxSdkMachine* m, BxSdkEventBatch* batch) {
  if ((m->state == BX_SDK_STATE_RUNNING || m->state == BX_SDK_STATE_HOMING) &&
      bxAPI_interp_paused(m->interp)) {
    set_state(m, BX_SDK_STATE_PAUSED, batch);
  }
}

// The interpreter's stored error as the run's result: -11 with its sentence
// posted and kept, or 0.
int take_interpreter_error(BxSdkMachine* m, BxSdkEventBatch* batch) {
  if (!bxAPI_interp_has_error(m->interp)) return BX_SDK_OK;
  const BxError error = bxAPI_interp_last_error(m->interp);
  bxAPI_interp_clear_error(m->interp);
  std::string text = error.message;
  if (error.line > 0) text += " (line " + std::to_string(error.line) + ")";
  post_message(m, batch, BX_SDK_MSG_ERROR, text);
  return set_last_error(m, BX_SDK_E_GCODE, text);
}

// Activity of file runs, MDI lines and homing, and the end of each.
void track_run(BxSdkMachine* m, BxSdkEventBatch* batch) {
  bool active;
  if (bxAPI_interp_busy(m->interp)) {
    m->was_busy = true;
    m->grace_ticks = 0;
    active = true;
  } else {
    active = (m->was_busy && !bxAPI_tp_is_done(m->planner)) || m->grace_ticks > 0;
  }
  if (m->grace_ticks > 0) --m->grace_ticks;
  if (!active) m->was_busy = false;

  if (m->homing) {
    if (diag_value(m, bxdiag::kSysHoming) != 1.0 && m->grace_ticks == 0) {
      m->homing = false;
    } else {
      active = true;
    }
  }
  if (active) {
    m->settling = false;
    return;
  }
  if (m->state == BX_SDK_STATE_RUNNING) {
    if (!motion_settled(m)) return;
  } else if (m->state != BX_SDK_STATE_HOMING) {
    m->settling = false;
    return;
  }

  const int result = take_interpreter_error(m, batch);
  const int last_line = bxAPI_interp_last_line(m->interp);
  bool file_run;
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    file_run = m->run_open && m->run_is_file;
    if (file_run && result == BX_SDK_OK) m->lines_done = std::max(m->lines_done, last_line);
  }
  if (file_run) end_run(m, result, batch);
  m->mdi_pending = false;
  set_state(m, BX_SDK_STATE_IDLE, batch);
}

void complete_stream(BxSdkMachine* m, BxSdkEventBatch* batch) {
  const int executing = bxAPI_get_executing_gcode_line(m->planner);
  bool waiting;
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    if (m->lines_done < executing) m->lines_done = std::min(executing, m->lines_finished);
    waiting = m->stream_open || !m->stream_lines.empty() || m->line_in_flight;
  }
  if (waiting || bxAPI_interp_busy(m->interp) || !bxAPI_tp_is_done(m->planner)) {
    m->settling = false;
    return;
  }
  if (!motion_settled(m)) return;
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    if (m->run_result == 0) m->lines_done = m->lines_sent;
  }
  end_run(m, BX_SDK_OK, batch);  // a recorded G-code error stays the result
  bxAPI_tp_set_feedhold(m->planner, false);
  set_state(m, BX_SDK_STATE_IDLE, batch);
}

}  // namespace

bool motion_settled(BxSdkMachine* m) {
  const BxPose d = bxAPI_get_driver_pos(m->planner);
  const BxPose t = bxAPI_tp_position(m->planner);
  const int64_t now = m->clock.nowNs();
  if (!m->settling) {
    m->settling = true;
    m->settle_start = now;
    m->settle_still_since = now;
    for (int axis = 0; axis < 6; ++axis) m->settle_pos[axis] = pose_axis(d, axis);
    return false;
  }
  bool moved = false, apart = false;
  for (int axis = 0; axis < 6; ++axis) {
    const double v = pose_axis(d, axis);
    if (!(std::fabs(v - m->settle_pos[axis]) <= kStillTolerance)) moved = true;
    if (!(std::fabs(v - pose_axis(t, axis)) <= kNearTolerance)) apart = true;
  }
  if (moved) {
    for (int axis = 0; axis < 6; ++axis) m->settle_pos[axis] = pose_axis(d, axis);
    m->settle_still_since = now;
  }
  const bool resting = !moved && now - m->settle_still_since >= kStillSpanNs;
  if ((!resting || apart) && now - m->settle_start <= kSettleLimitNs) return false;
  m->settling = false;
  return true;
}

void track_activity(BxSdkMachine* m, BxSdkEventBatch* batch) {
  if (m->stop_settle_pending) {
    settle_after_stop(m, batch);
    return;
  }
  bool stream_run;
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    stream_run = m->run_open && !m->run_is_file;
  }
  detect_pause(m, batch);
  if (stream_run) {
    complete_stream(m, batch);
  } else {
    track_run(m, batch);
  }
  if (m->state == BX_SDK_STATE_JOGGING && !bxAPI_tp_is_jogging(m->planner)) {
    m->jogging = false;
    if (!bxAPI_interp_busy(m->interp)) bxAPI_interp_sync_position(m->interp);
    set_state(m, BX_SDK_STATE_IDLE, batch);
  }
}

void report_line_progress(BxSdkMachine* m, BxSdkEventBatch* batch) {
  const int executing = bxAPI_get_executing_gcode_line(m->planner);
  int done, id;
  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    if (m->run_open && m->run_is_file) m->lines_done = std::max(m->lines_done, executing);
    done = m->lines_done;
    id = m->run_id;
  }
  if (done == m->last_line_reported) return;
  m->last_line_reported = done;
  batch->line_changed = true;
  batch->line_run_id = id;
  batch->line = done;
}

}  // namespace bx::sdk
