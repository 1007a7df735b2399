// The software E-Stop. Its first half reaches the driver and the planner
// without the machine lock, so it never waits behind a command that holds
// the lock, however long that command takes: the drives get their disable
// signal and the planner drops its motion at once. The second half (the
// warning, the disable and the stop of an open run) needs the lock; when the
// lock does not come free within a short wait, the next holder of the lock
// finishes it (a command, or the watcher's next tick) and the E-Stop
// returns all the same. The same holds for the interpreter's stop, which
// waits for a script as long as the script sits in one long library call:
// the E-Stop runs it beside itself and waits for it only a moment. On a
// machine whose close is under way only the first half runs: the close stops
// and disables the machine itself, and nobody listens for the warning any
// more.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "sdk/api_edge.h"
#include "sdk/command_runner.h"
#include "sdk/machine_handles.h"

namespace bx::sdk {
namespace {

// Commands and watcher ticks hold the lock far shorter than this.
constexpr int64_t kLockWaitMs = 200;
// The interpreter stops far sooner than this unless a script holds it up.
constexpr int64_t kInterpreterStopWaitMs = 200;

void stop_drives_now(BxSdkMachine* m) {
  std::lock_guard<std::mutex> path(m->estop_mutex);
  if (m->estop_path_open && m->planner != nullptr) switch_drives_off(m);
}

int finish_estops(BxSdkMachine* m, int count, BxSdkEventBatch* batch) {
  // A stop of the interpreter left running beside an E-Stop ends first. It
  // may have stopped a worker that another stop had started again meanwhile
  // (a disable, say), and a disabled machine's disable stops nothing: the
  // interpreter is started again here (nothing when it runs).
  const bool stopped_beside = join_interpreter_stopper(m);
  m->estops_pending.fetch_sub(count);
  for (int i = 0; i < count; ++i) {
    post_message(m, batch, BX_SDK_MSG_WARNING, "E-Stop: motion stopped and drives switched off.");
  }
  const int rc = set_enabled(m, false, batch);
  if (stopped_beside) restart_interpreter(m);
  return rc;
}

// Tried, not waited for: a lock that does not come free in time is left to
// its holder. (Polled: a timed lock of the standard library is invisible to
// the thread checker the threaded tests run under.)
bool lock_within(BxSdkMachineMutex& mutex, bx::platform::Clock& clock, int64_t wait_ms) {
  const int64_t deadline = clock.nowNs() + wait_ms * 1'000'000;
  while (!mutex.try_lock()) {
    if (clock.nowNs() >= deadline) return false;
    clock.sleepMs(1);
  }
  return true;
}

// Stops a busy interpreter on a thread beside the caller; true when it
// stopped within the wait (the second half then finds it stopped), or had
// nothing to stop. A disabled machine's second half leaves the interpreter
// alone.
bool interpreter_stopped_within(BxSdkMachine* m, int64_t wait_ms) {
  if (!m->drives_enabled.load() || !bxAPI_interp_busy(m->interp)) return true;
  std::shared_ptr<std::atomic<bool>> done;
  {
    std::lock_guard<std::mutex> stopper(m->interp_stopper_mutex);
    if (m->interp_stopper.joinable()) {
      if (!m->interp_stopper_done->load()) return false;  // an earlier E-Stop's is still held up
      m->interp_stopper.join();
    }
    try {
      done = std::make_shared<std::atomic<bool>>(false);
      m->interp_stopper = std::thread([m, done] {
        bxAPI_interp_stop(m->interp);
        done->store(true);
      });
    } catch (const std::exception&) {
      return true;  // no thread: the locked half stops it
    }
    m->interp_stopper_done = done;
  }
  const int64_t deadline = m->clock.nowNs() + wait_ms * 1'000'000;
  while (!done->load()) {
    if (m->clock.nowNs() >= deadline) return false;
    m->clock.sleepMs(1);
  }
  return true;
}

int estop(BxSdkMachine* m, bool machine_closing) {
  if (machine_closing) {
    stop_drives_now(m);
    return BX_SDK_OK;
  }
  m->estops_pending.fetch_add(1);
  stop_drives_now(m);
  if (!interpreter_stopped_within(m, kInterpreterStopWaitMs) ||
      !lock_within(m->machine_mutex, m->clock, kLockWaitMs)) {
    m->estops_owed.fetch_add(1);
    return BX_SDK_OK;
  }
  std::unique_lock<BxSdkMachineMutex> lock(m->machine_mutex, std::adopt_lock);
  bool finished = false;
  const int rc = run_locked_command(m, "bx_sdk_estop", std::move(lock), [&](BxSdkEventBatch& b) {
    finished = true;
    return finish_estops(m, 1, &b);
  });
  // A closed machine ran no body; its count goes all the same.
  if (!finished) m->estops_pending.fetch_sub(1);
  return rc;
}

}  // namespace

void switch_drives_off(BxSdkMachine* m) {
  m->send_driver_signal(kDriverSignalEnable, 0);
  // A disabled machine is not moving: nothing is stopped, as under the lock.
  if (!m->drives_enabled.load()) return;
  bxAPI_tp_jog_stop(m->planner);
  bxAPI_tp_abort(m->planner);
}

bool drives_held_off(const BxSdkMachine* m) {
  return m->estops_pending.load() > 0 || m->closing_drives_off.load();
}

void finish_owed_estops(BxSdkMachine* m, BxSdkEventBatch* batch) {
  const int owed = m->estops_owed.exchange(0);
  if (owed > 0) finish_estops(m, owed, batch);
}

bool join_interpreter_stopper(BxSdkMachine* m) {
  std::thread stopper;
  {
    // Not held while joining: an E-Stop's first half never waits for it.
    std::lock_guard<std::mutex> lock(m->interp_stopper_mutex);
    stopper = std::move(m->interp_stopper);
  }
  if (!stopper.joinable()) return false;
  stopper.join();
  return true;
}

}  // namespace bx::sdk

using namespace bx::sdk;

extern "C" {

BX_SDK_API int bx_sdk_estop(BxSdkMachine* m) {
  return api_edge<int>(BX_SDK_E_CORE, [&] {
    if (m == nullptr) return refuse_null_machine("bx_sdk_estop");
    // Also while a close waits for other calls: the handle lives until it
    // has freed it.
    const MachineUse use(m, MachineUse::kEvenWhileClosing);
    if (!use.held()) return refuse_handle_not_open("bx_sdk_estop");
    return estop(m, use.machine_closing());
  });
}

}  // extern "C"
