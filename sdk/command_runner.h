#pragma once
// Every exported function that acts on an open machine runs its body here:
// under the machine lock, after the last error was cleared and the
// connection state refreshed; the events the body collected reach the
// callbacks after the lock is released. Nothing thrown gets out: a failing
// body drops its events and returns -5 with a sentence.

#include <exception>
#include <mutex>

#include "sdk/commands.h"
#include "sdk/errors.h"
#include "sdk/machine.h"
#include "sdk/messages.h"

namespace bx::sdk {

template <typename Body>
int run_command(BxSdkMachine* m, const char* function, Body&& body) noexcept {
  if (m == nullptr) return BX_SDK_E_ARG;
  try {
    BxSdkEventBatch batch;
    BxSdkCallbackSet callbacks;
    int result;
    {
      std::lock_guard<std::recursive_mutex> lock(m->machine_mutex);
      if (m->planner == nullptr) return set_last_error(m, BX_SDK_E_STATE, "The connection is closed.");
      clear_last_error(m);
      try {
        poll_connection(m, &batch);
        result = body(batch);
      } catch (const std::exception& e) {
        return set_last_error(m, BX_SDK_E_CORE, internal_failure_text(function, e.what()));
      } catch (...) {
        return set_last_error(m, BX_SDK_E_CORE, internal_failure_text(function, "unknown exception"));
      }
      callbacks = BxSdkCallbackSet{m->callbacks, m->user};
    }
    dispatch_events(callbacks, batch);
    return result;
  } catch (...) {
    return BX_SDK_E_CORE;
  }
}

}  // namespace bx::sdk
