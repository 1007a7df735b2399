#pragma once
// Every exported function that acts on an open machine runs its body here:
// holding the handle (machine_handles.h), under the machine lock, after the
// last error was cleared and the connection state refreshed; the events the
// body collected reach the callbacks after the lock is released. Nothing thrown gets out: a failing
// body drops its events and returns -5 with a sentence.

#include <exception>
#include <mutex>
#include <utility>

#include "sdk/commands.h"
#include "sdk/errors.h"
#include "sdk/machine.h"
#include "sdk/machine_handles.h"
#include "sdk/messages.h"

namespace bx::sdk {

// The runner with the machine lock already taken (the E-Stop takes it with
// a time limit); the lock is released before the callbacks run.
template <typename Body>
int run_locked_command(BxSdkMachine* m, const char* function, std::unique_lock<BxSdkMachineMutex> lock,
                       Body&& body) noexcept {
  try {
    BxSdkEventBatch batch;
    int result;
    if (m->planner == nullptr) return set_last_error(m, BX_SDK_E_STATE, "The connection is closed.");
    clear_last_error(m);
    try {
      // An E-Stop that could not wait for the lock is finished before
      // anything else may act on the machine.
      finish_owed_estops(m, &batch);
      poll_connection(m, &batch);
      result = body(batch);
    } catch (const std::exception& e) {
      return set_last_error(m, BX_SDK_E_CORE, internal_failure_text(function, e.what()));
    } catch (...) {
      return set_last_error(m, BX_SDK_E_CORE, internal_failure_text(function, "unknown exception"));
    }
    const BxSdkCallbackSet callbacks{m->callbacks, m->user};
    lock.unlock();
    dispatch_events(callbacks, batch);
    return result;
  } catch (...) {
    return BX_SDK_E_CORE;
  }
}

template <typename Body>
int run_command(BxSdkMachine* m, const char* function, Body&& body) noexcept {
  try {
    return with_open_machine(m, function, [&] {
      return run_locked_command(m, function, std::unique_lock<BxSdkMachineMutex>(m->machine_mutex),
                                std::forward<Body>(body));
    });
  } catch (...) {
    return BX_SDK_E_CORE;
  }
}

}  // namespace bx::sdk
