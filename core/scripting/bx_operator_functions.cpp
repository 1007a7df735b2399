// bx functions that press the operator's buttons (host commands the host
// application carries out) and request an E-stop.

#include <string>

#include "planner/planner.h"
#include "scripting/bx_functions.h"
#include "scripting/lua_guard.h"
#include "scripting/machine_access.h"
#include "scripting/plc_runtime.h"
#include "scripting/script_context.h"
#include "scripting/script_trace.h"

namespace {

enum HostCommand : int { kCycleStart = 1, kFeedHold = 2, kStop = 3, kHomeAll = 4, kMdi = 5 };

// The script is not told when the mailbox is full; the operator is.
int post_operator_button(lua_State* L, int code, const std::string& text) {
  if (!bx_post_host_command(script_tp(L), code, text)) {
    bx_trace(script_source(L), "operator button ignored: more than 16 waiting for Brennix", true);
  }
  return 0;
}

}  // namespace

int bxl_cycle_start(lua_State* L) { return post_operator_button(L, kCycleStart, {}); }
int bxl_feed_hold(lua_State* L) { return post_operator_button(L, kFeedHold, {}); }
int bxl_stop(lua_State* L) { return post_operator_button(L, kStop, {}); }
int bxl_home_all(lua_State* L) { return post_operator_button(L, kHomeAll, {}); }

int bxl_mdi(lua_State* L) {
  size_t len = 0;
  const char* line = luaL_checklstring(L, 1, &len);
  return post_operator_button(L, kMdi, std::string(line, len));
}

int bxl_estop(lua_State* L) {
  size_t len = 0;
  const char* reason_text = luaL_optlstring(L, 1, "script E-stop", &len);
  const std::string reason(reason_text, len);
  BxTP* tp = script_tp(L);
  if (tp == nullptr) return 0;
  // In the PLC the hold outlasts three scans, so a script that asks on every
  // scan keeps one request running (and reported once).
  const int hold_ms = script_is_plc(L) ? 3 * bx_plc_period_ms() + 50 : 0;
  bool holding = false;
  tp->estop_request(nullptr, &holding, nullptr);
  tp->request_estop(reason.c_str(), hold_ms);
  if (!holding)
    bx_trace(script_source(L),
             ("E-STOP: " + (reason.empty() ? std::string("script E-stop") : reason)).c_str(), true);
  return 0;
}
