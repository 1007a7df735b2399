// The watcher: 50 ms after each tick it reads what the driver and the core
// published and turns it into the machine's state, messages and events. A tick holds
// the machine lock from first step to last, so it never interleaves with a
// command; its events reach the callbacks after the lock is released.

#include <cmath>
#include <cstdio>

#include "bx_diag_keys.h"
#include "sdk/command_runner.h"
#include "sdk/diagnostics.h"
#include "sdk/run_tracking.h"
#include "sdk/watcher.h"

namespace bx::sdk {
namespace {

constexpr int64_t kErrorFreshnessNs = 10'000'000'000;
constexpr int kLogSlots = 64;
constexpr int kNoticesPerTick = 8;
constexpr int kUnboundNames = 16;  // the catalogue keeps at most this many

std::string log_key(long long slot, const char* field) {
  char key[48];
  std::snprintf(key, sizeof key, "log.%lld.%s", slot, field);
  return key;
}

// The driver's log ring ("log.head" and 64 slots) into the message queue;
// entries the driver overwrote before a tick saw them are lost.
void mirror_controller_log(BxSdkMachine* m, BxSdkEventBatch* batch) {
  const double head_value = diag_value(m, bxdiag::kLogHead);
  if (!(head_value >= 1.0)) return;  // NaN too
  const long long head = head_value < 1e15 ? static_cast<long long>(head_value) : 1000000000000000LL;
  long long first = std::max(head - (kLogSlots - 1), 1LL);
  if (m->log_seq > 0.0) first = std::max(first, static_cast<long long>(m->log_seq) + 1);
  for (long long s = first; s <= head; ++s) {
    const long long slot = s % kLogSlots;
    if (diag_value(m, log_key(slot, "seq").c_str()) != static_cast<double>(s)) continue;
    const std::string text = diag_text(m, log_key(slot, "message").c_str());
    if (text.empty()) continue;
    const double level = diag_value(m, log_key(slot, "level").c_str());
    int sdk_level = BX_SDK_MSG_INFO;
    if (level >= 2.0) {
      sdk_level = BX_SDK_MSG_ERROR;
      m->last_controller_error = text;
      m->last_controller_error_time = m->clock.nowNs();
    } else if (level >= 1.0) {
      sdk_level = BX_SDK_MSG_WARNING;
    }
    post_message(m, batch, sdk_level, text);
  }
  m->log_seq = static_cast<double>(head);
}

// The arm watch. It waits for the controller to arm until the deadline; once
// the arm was seen, a drop is acted on at once. A safety fault drops the arm
// too: a new one is left to the fault watch of this tick, which stops with
// its own code; a fault reported before only keeps the message back, so an
// enable whose arm never comes is undone all the same.
void watch_arm(BxSdkMachine* m, BxSdkEventBatch* batch) {
  if (!m->enabled) return;
  // An E-Stop dropped the arm: its own half disables with its own message.
  if (drives_held_off(m)) return;
  if (!m->armed_key_seen) m->armed_key_seen = diag_has(m, bxdiag::kSysArmed);
  if (!m->armed_key_seen) return;
  const bool fault = diag_value(m, bxdiag::kSysFault) != 0.0;
  if (fault && !m->fault_latched) return;
  if (diag_value(m, bxdiag::kSysArmed) != 0.0) {
    m->armed_since_enable = true;
    return;
  }
  if (!m->armed_since_enable && m->clock.nowNs() <= m->arm_deadline) return;
  if (!fault) {
    std::string text = "Machine disabled - the controller did not arm (or dropped the arm)";
    if (!m->last_controller_error.empty() &&
        m->clock.nowNs() - m->last_controller_error_time < kErrorFreshnessNs) {
      text += ": " + m->last_controller_error;
    } else {
      text += ". See the earlier messages for the cause.";
    }
    post_message(m, batch, BX_SDK_MSG_ERROR, text);
  }
  set_enabled(m, false, batch);
}

void report_notices(BxSdkMachine* m, BxSdkEventBatch* batch) {
  char names[kUnboundNames][64];
  char* buffers[kUnboundNames];
  for (int i = 0; i < kUnboundNames; ++i) buffers[i] = names[i];
  const int n = bxAPI_io_take_unbound(bxAPI_tp_io(m->planner), buffers, kUnboundNames, 64);
  for (int i = 0; i < n; ++i) {
    post_message(
        m, batch, BX_SDK_MSG_WARNING,
        std::string("'") + names[i] +
            "' was switched, but no output is bound to it in the config's \"io\" section - the machine did "
            "nothing.");
  }
  char notice[512];
  for (int i = 0; i < kNoticesPerTick; ++i) {
    if (bxAPI_tp_take_notice(m->planner, notice, sizeof notice) < 0) break;
    post_message(m, batch, BX_SDK_MSG_WARNING, notice);
  }
}

void watch_fault(BxSdkMachine* m, BxSdkEventBatch* batch) {
  if (diag_value(m, bxdiag::kSysFault) == 0.0) {
    m->fault_latched = false;
    return;
  }
  if (m->fault_latched) return;
  m->fault_latched = true;
  const std::string cause = diag_text(m, bxdiag::kSysFaultCause);
  post_message(m, batch, BX_SDK_MSG_ERROR,
               cause.empty() ? "Controller safety fault - motion aborted, drives switched off."
                             : "Controller safety fault: " + cause);
  stop_everything(m, BX_SDK_E_FAULT, batch);
  set_enabled(m, false, batch);
}

void watch_estop(BxSdkMachine* m, BxSdkEventBatch* batch) {
  unsigned counter = 0;
  int hold = 0;
  char reason[160] = {};
  if (bxAPI_tp_estop_request(m->planner, &counter, &hold, reason, sizeof reason) == 0) return;
  if (counter == m->last_estop_id) return;
  m->last_estop_id = counter;
  if (!m->enabled) return;  // consumed without a word
  post_message(m, batch, BX_SDK_MSG_ERROR, std::string("E-Stop: ") + reason);
  stop_everything(m, BX_SDK_E_ESTOP, batch);
  set_enabled(m, false, batch);
}

void watcher_tick(BxSdkMachine* m, BxSdkEventBatch* batch) {
  finish_owed_estops(m, batch);
  // The log first: an error the driver logged just before it dropped the arm
  // is queued before, and named in, the arm message.
  mirror_controller_log(m, batch);
  watch_arm(m, batch);
  report_notices(m, batch);
  watch_fault(m, batch);
  watch_estop(m, batch);
  poll_connection(m, batch);
  track_activity(m, batch);
  report_line_progress(m, batch);
}

// A full period of sleep after each tick: two ticks never come closer than
// that, however late one of them ran.
void watcher_loop(BxSdkMachine* m) {
  while (!m->watcher_stop.load()) {
    run_watcher_tick(m);
    std::unique_lock<std::mutex> sleep(m->watcher_sleep_mutex);
    m->clock.waitUntilNs(m->watcher_wake, sleep, m->clock.nowNs() + kWatcherTickNs,
                         [m] { return m->watcher_stop.load(); });
  }
}

}  // namespace

void run_watcher_tick(BxSdkMachine* m) {
  try {
    BxSdkEventBatch batch;
    BxSdkCallbackSet callbacks;
    {
      std::lock_guard lock(m->machine_mutex);
      if (m->planner != nullptr) watcher_tick(m, &batch);
      callbacks = BxSdkCallbackSet{m->callbacks, m->user};
    }
    dispatch_events(callbacks, batch);
  } catch (...) {
    // Out of memory, or a callback that threw: this tick's events are
    // lost, the next tick tries again.
  }
}

void start_watcher(BxSdkMachine* m) {
  m->watcher = std::thread([m] { watcher_loop(m); });
}

void stop_watcher(BxSdkMachine* m) {
  {
    std::lock_guard<std::mutex> sleep(m->watcher_sleep_mutex);
    m->watcher_stop.exchange(true);
  }
  m->watcher_wake.notify_all();
  if (m->watcher.joinable()) m->watcher.join();
}

}  // namespace bx::sdk
