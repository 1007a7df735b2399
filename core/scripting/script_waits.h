#pragma once
// Waits of script functions. They end early when the script's stop
// condition holds, so a stop never waits on motion that will not come, and
// they let go of the interpreter's state lock while they block.

#include <functional>
#include <utility>

#include <lua.hpp>

#include "interp/interp.h"
#include "scripting/script_context.h"

class BxTP;

// Until everything queued so far has executed: true; false when timeout_ms
// (> 0) ran out or the stop condition holds.
bool wait_motion_or_stop(lua_State* L, BxTP* tp, double timeout_ms);
// Polls done every millisecond: true when it holds; false when timeout_s
// (> 0) ran out, the planner aborted, or the stop condition holds.
bool wait_until_or_stop(lua_State* L, BxTP* tp, const std::function<bool()>& done, double timeout_s);

// f() with the interpreter's state lock let go.
template <typename F>
auto without_state_lock(lua_State* L, F&& f) {
  BxInterp* interp = script_interp(L);
  if (interp == nullptr) return f();
  BxStateUnlocked unlocked(interp->state_lock());
  return f();
}
