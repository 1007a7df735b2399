// The machine commands: enable and disable, feed hold, resume, stop, reset
// and home (the software E-Stop has a file of its own). None of them waits
// for motion: the watcher sees homing, runs and stops finish on its ticks.

#include <cmath>
#include <cstring>

#include "bx_diag_keys.h"
#include "sdk/api_edge.h"
#include "sdk/command_runner.h"
#include "sdk/diagnostics.h"
#include "sdk/threads.h"

namespace bx::sdk {
namespace {

// Counted from each change of enabled, on or off; see the check in set_enabled.
constexpr int64_t kEnableSettleNs = 700'000'000;
// Added to the time of an enable to give arm_deadline, 3.2 s later.
constexpr int64_t kArmDeadlineNs = 3'200'000'000;
constexpr int kHomeGraceTicks = 20;
// Upper bound for the wait in resume, which polls every millisecond and goes on to RUNNING even
// when the time runs out.
constexpr int64_t kResumeTakesEffectNs = 500'000'000;

int refuse_enable_during_estop(BxSdkMachine* m) {
  return set_last_error(m, BX_SDK_E_ESTOP, "Cannot enable: an E-Stop was just given. Try again in a moment.");
}

bool diag_set(BxSdkMachine* m, const char* key) {
  return diag_value(m, key) != 0.0;  // NaN counts as set
}

// Holds motion through the planner alone; the interpreter is not told. Both refusals come before
// the hold is set, so a refused call changes neither planner nor state.
int feed_hold(BxSdkMachine* m, BxSdkEventBatch& batch) {
  if (m->state != BX_SDK_STATE_RUNNING && m->state != BX_SDK_STATE_HOMING) {
    return set_last_error(m, BX_SDK_E_STATE, "Feed hold: nothing is running.");
  }
  if (bxAPI_tp_rigid_tap_pending(m->planner) || bxAPI_tp_thread_pending(m->planner)) {
    return set_last_error(
        m, BX_SDK_E_BUSY,
        "Feed hold is not possible during a rigid tap or a thread pass - it ends in a few seconds. "
        "bx_sdk_stop() ends it where it is.");
  }
  bxAPI_tp_set_feedhold(m->planner, true);
  set_state(m, BX_SDK_STATE_PAUSED, &batch);
  return BX_SDK_OK;
}

// PAUSED can come from the interpreter's own pause or from a feed hold on the planner. The
// interpreter is asked first, and the planner's hold is lifted only when the interpreter is not
// paused.
int resume(BxSdkMachine* m, BxSdkEventBatch& batch) {
  if (m->state != BX_SDK_STATE_PAUSED)
    return set_last_error(m, BX_SDK_E_STATE, "Resume: the machine is not paused.");
  if (bxAPI_interp_paused(m->interp)) {
    bxAPI_interp_resume(m->interp);
    // The worker leaves its pause when it next runs; until then it still
    // reads paused, and a watcher tick would take the machine back to PAUSED.
    const int64_t deadline = m->clock.nowNs() + kResumeTakesEffectNs;
    while (bxAPI_interp_paused(m->interp) && m->clock.nowNs() < deadline) m->clock.sleepMs(1);
  } else {
    bxAPI_tp_set_feedhold(m->planner, false);
  }
  set_state(m, BX_SDK_STATE_RUNNING, &batch);
  return BX_SDK_OK;
}

// Brings planner and interpreter back to a fresh start without touching enabled, so a machine that
// was enabled stays so. Homing does not block it: only RUNNING and PAUSED are refused.
int reset(BxSdkMachine* m, BxSdkEventBatch& batch) {
  if (m->state == BX_SDK_STATE_RUNNING || m->state == BX_SDK_STATE_PAUSED) {
    return set_last_error(m, BX_SDK_E_BUSY, "Reset is not possible while running - stop first.");
  }
  // Motion is aborted and the interpreter stopped before its state is reset; only then does it
  // start again.
  bxAPI_tp_abort(m->planner);
  bxAPI_interp_stop(m->interp);
  bxAPI_reset(m->interp);
  restart_interpreter(m);
  // A hold left over from before the reset would keep the next run from moving.
  bxAPI_tp_set_feedhold(m->planner, false);
  apply_overrides(m);
  bxAPI_set_executing_gcode_line(m->planner, 0);
  m->was_busy = false;
  m->grace_ticks = 0;
  set_state(m, resting_state(m), &batch);
  return BX_SDK_OK;
}

// Only starts the homing: the signal goes to the driver and the call returns with the state at
// HOMING.
int home(BxSdkMachine* m, int axis, BxSdkEventBatch& batch) {
  // This range check also keeps axis a valid index into kAxisLetters below.
  if (axis != BX_SDK_AXIS_ALL && (axis < 0 || axis > 5)) {
    return set_last_error(m, BX_SDK_E_ARG, "bx_sdk_home: axis must be 0-5 (X Y Z A B C) or BX_SDK_AXIS_ALL.");
  }
  if (int rc = check_ready(m, "Home"); rc != BX_SDK_OK) return rc;
  // A driver without a signal entry, or without the homeable-axes value, makes this a successful
  // call with a message. A value that is there but zero is an error instead.
  if (m->driver.on_signal_tp == nullptr || !diag_has(m, bxdiag::kSysHomeableAxes)) {
    post_message(m, &batch, BX_SDK_MSG_INFO, "Homing: this machine has no homing set up - nothing to do.");
    return BX_SDK_OK;
  }
  if (diag_value(m, bxdiag::kSysHomeableAxes) == 0.0) {
    return set_last_error(m, BX_SDK_E_NOT_SET_UP,
                          "No axis is set up to home (homing type and home switch in the config).");
  }
  if (axis != BX_SDK_AXIS_ALL) {
    // Axis 2 gives "axisZ.referenced"; the key being present is what counts, not its value.
    const std::string key = std::string("axis") + kAxisLetters[axis] + ".referenced";
    if (!diag_has(m, key.c_str())) {
      return set_last_error(m, BX_SDK_E_NOT_SET_UP,
                            std::string("Axis ") + kAxisLetters[axis] + " is not set up to home.");
    }
  }
  m->send_driver_signal(kDriverSignalHome, static_cast<uint64_t>(static_cast<int64_t>(axis)));
  m->homing = true;
  m->grace_ticks = kHomeGraceTicks;
  set_state(m, BX_SDK_STATE_HOMING, &batch);
  return BX_SDK_OK;
}

}  // namespace

std::string internal_failure_text(const char* function, const char* what) {
  return std::string(function) + " failed inside the SDK (" + what +
         "); nothing further was done - try again, or close and open the machine.";
}

int resting_state(BxSdkMachine* m) { return is_connected(m) ? BX_SDK_STATE_IDLE : BX_SDK_STATE_DISCONNECTED; }

// Swaps only IDLE and DISCONNECTED. A connection lost in any other state leaves that state alone
// here, and without the connection key nothing changes.
void poll_connection(BxSdkMachine* m, BxSdkEventBatch* batch) {
  if (!diag_has(m, bxdiag::kConnState)) return;
  const bool connected = diag_value(m, bxdiag::kConnState) != 0.0;
  if (!connected && m->state == BX_SDK_STATE_IDLE) set_state(m, BX_SDK_STATE_DISCONNECTED, batch);
  if (connected && m->state == BX_SDK_STATE_DISCONNECTED) set_state(m, BX_SDK_STATE_IDLE, batch);
}

// The new worker may run on another thread, so the old binding is dropped.
void restart_interpreter(BxSdkMachine* m) {
  bxAPI_interp_start(m->interp, m->planner);
  m->bound_thread_id.store(0);
}

// The order decides which error the caller sees: not enabled, then not connected, then busy. An
// enabled machine in PAUSED gets BX_SDK_E_BUSY.
int check_ready(BxSdkMachine* m, const char* what) {
  const std::string w = what;
  if (!m->enabled) return set_last_error(m, BX_SDK_E_STATE, w + ": enable the machine first.");
  if (m->state == BX_SDK_STATE_DISCONNECTED) {
    return set_last_error(m, BX_SDK_E_NOT_CONNECTED, w + ": the controller is not connected.");
  }
  if (m->state != BX_SDK_STATE_IDLE) return set_last_error(m, BX_SDK_E_BUSY, w + ": the machine is busy.");
  return BX_SDK_OK;
}

// Every refusal of an enable comes before the first field is written, up to the late E-Stop check
// after the signal. A disable skips those checks and is never refused.
int set_enabled(BxSdkMachine* m, bool on, BxSdkEventBatch* batch) {
  // A repeated request sends no signal and does not restart the settle time.
  if (on == m->enabled) return BX_SDK_OK;
  const int64_t now = m->clock.nowNs();
  if (on) {
    if (drives_held_off(m)) return refuse_enable_during_estop(m);
    if (diag_set(m, bxdiag::kSysEstop)) {
      return set_last_error(m, BX_SDK_E_ESTOP, "Cannot enable: the E-Stop is active. Release it first.");
    }
    int holding = 0;
    char reason[160] = {};
    bxAPI_tp_estop_request(m->planner, nullptr, &holding, reason, sizeof reason);
    if (holding != 0) {
      return set_last_error(m, BX_SDK_E_ESTOP,
                            std::string("Cannot enable: E-Stop (") + reason + "). Clear it first.");
    }
    if (diag_has(m, bxdiag::kConnState) && diag_value(m, bxdiag::kConnState) == 0.0) {
      return set_last_error(m, BX_SDK_E_NOT_CONNECTED, "Cannot enable: the controller is not connected.");
    }
    // With the armed key seen, a disable at 10.0 s refuses an enable at 10.3 s and lets one
    // through at 10.7 s.
    if (m->armed_key_seen && now < m->enable_settle_until) {
      return set_last_error(m, BX_SDK_E_BUSY, "Enable is still taking effect - try again in a moment.");
    }
  }
  m->enable_settle_until = now + kEnableSettleNs;
  m->enabled = on;
  if (on) {
    // Set before the enable goes out, cleared once a disable has stopped
    // everything: an E-Stop meanwhile stops the drives itself.
    m->drives_enabled.store(true);
    m->arm_deadline = now + kArmDeadlineNs;
    m->armed_since_enable = false;
  }
  m->send_driver_signal(kDriverSignalEnable, on ? 1 : 0);
  if (on && drives_held_off(m)) {
    // An E-Stop came in while the enable went out: whichever reached the
    // driver first, the disable is its last word.
    m->send_driver_signal(kDriverSignalEnable, 0);
    // The settle time set above stays, so a quick retry can still be answered with BX_SDK_E_BUSY.
    m->enabled = false;
    m->drives_enabled.store(false);
    return refuse_enable_during_estop(m);
  }
  // The disable signal is already out when the stop runs, so the drives do not wait for it.
  if (!on) {
    stop_everything(m, BX_SDK_E_STOPPED, batch);
    m->drives_enabled.store(false);
  }
  return BX_SDK_OK;
}

}  // namespace bx::sdk

using namespace bx::sdk;

extern "C" {

// Any non-zero value enables.
BX_SDK_API int bx_sdk_enable(BxSdkMachine* m, int on) {
  return run_command(m, "bx_sdk_enable", [&](BxSdkEventBatch& b) { return set_enabled(m, on != 0, &b); });
}

BX_SDK_API int bx_sdk_feed_hold(BxSdkMachine* m) {
  return run_command(m, "bx_sdk_feed_hold", [&](BxSdkEventBatch& b) { return feed_hold(m, b); });
}

BX_SDK_API int bx_sdk_resume(BxSdkMachine* m) {
  return run_command(m, "bx_sdk_resume", [&](BxSdkEventBatch& b) { return resume(m, b); });
}

BX_SDK_API int bx_sdk_stop(BxSdkMachine* m) {
  // The same stop, with the same code, that a disable runs, but enabled is not changed here.
  return run_command(m, "bx_sdk_stop",
                     [&](BxSdkEventBatch& b) { return stop_everything(m, BX_SDK_E_STOPPED, &b); });
}

BX_SDK_API int bx_sdk_reset(BxSdkMachine* m) {
  return run_command(m, "bx_sdk_reset", [&](BxSdkEventBatch& b) { return reset(m, b); });
}

BX_SDK_API int bx_sdk_home(BxSdkMachine* m, int axis) {
  return run_command(m, "bx_sdk_home", [&](BxSdkEventBatch& b) { return home(m, axis, b); });
}

}  // extern "C"
