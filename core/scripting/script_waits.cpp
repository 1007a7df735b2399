/*
 * Blocks a script on the planner with the state lock let go, ending early once a stop is
 * requested.
 */
#include "scripting/script_waits.h"

#include "planner/planner.h"

bool wait_motion_or_stop(lua_State* L, BxTP* tp, double timeout_ms) {
  if (tp == nullptr) return true;
  return without_state_lock(
      L, [&] { return tp->wait_motion(timeout_ms, [L] { return script_stop_requested(L); }); });
}

bool wait_until_or_stop(lua_State* L, BxTP* tp, const std::function<bool()>& done, double timeout_s) {
  if (tp == nullptr) return false;
  bool stopped = false;
  const bool reached = without_state_lock(L, [&] {
    return tp->wait_until(
        [&] {
          if (done()) return true;
          stopped = script_stop_requested(L);
          return stopped;
        },
        timeout_s);
  });
  // A stop also ends the planner's wait with true, so the flag tells it from done().
  return reached && !stopped;
}
