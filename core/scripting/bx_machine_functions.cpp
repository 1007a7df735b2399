// bx functions over the interpreter's modal and tool state and the planner's
// overrides, positions and waits.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "interp/interp.h"
#include "io/saturate.h"
#include "planner/planner.h"
#include "scripting/bx_functions.h"
#include "scripting/bx_module.h"
#include "scripting/interp_view.h"
#include "scripting/lua_guard.h"
#include "scripting/machine_access.h"
#include "scripting/script_context.h"
#include "scripting/script_trace.h"
#include "scripting/script_waits.h"
#include "scripting/text_format.h"

namespace {

// An axis outside 0..kBxAxisCount-1 reads 0.0 instead of raising an error. The range is tested on
// the lua_Integer before the cast to int, so a huge index cannot wrap round to a real axis.
int push_axis_value(lua_State* L, lua_Integer axis, const BxPose& pose) {
  lua_pushnumber(L, axis >= 0 && axis < kBxAxisCount ? pose_axis(pose, static_cast<int>(axis)) : 0.0);
  return 1;
}

}  // namespace

// Only pushes the message and yields kBxRaise. The caller has to return that value at once,
// because bx_lua_function raises the error after the body's frame is gone.
int push_stop_error(lua_State* L) { return bx_push_error(L, kBxStopText); }

int bxl_cntl_wait_for_stop(lua_State* L) {
  const double timeout_ms = luaL_optnumber(L, 1, 0.0);
  const bool finished = wait_motion_or_stop(L, script_tp(L), timeout_ms);
  // Asked again after the wait, so a stopped script gets the stop error and not a boolean it could
  // act on.
  if (script_stop_requested(L)) return push_stop_error(L);
  lua_pushboolean(L, finished);
  return 1;
}

int bxl_cntl_get_fro(lua_State* L) {
  BxTP* tp = script_tp(L);
  lua_pushnumber(L, tp != nullptr ? tp->get_fro() : 0.0);
  return 1;
}

int bxl_cntl_set_fro(lua_State* L) {
  const double factor = luaL_checknumber(L, 1);
  // A negative factor becomes 0.0, and so does NaN, for which the comparison is false. No upper
  // limit is applied here: 1.5 is passed on as it is.
  if (BxTP* tp = script_tp(L)) tp->set_fro(factor > 0.0 ? factor : 0.0);
  return 0;
}

int bxl_cntl_get_feed_rate(lua_State* L) {
  lua_pushnumber(L, read_interp(script_interp(L), 0.0, [](const BxInterpState& s) { return s.feed_rate; }));
  return 1;
}

int bxl_cntl_get_line_nbr(lua_State* L) {
  lua_pushinteger(L, 0);
  return 1;
}

int bxl_word_given(lua_State* L) {
  size_t len = 0;
  const char* letter = luaL_checklstring(L, 1, &len);
  // Only the first character counts and its case does not, so "p" and "Px" both ask for P. The
  // cast to unsigned char is needed because toupper is undefined for negative char values. An
  // empty string gives false without asking the interpreter.
  const bool given = len > 0 && bx_macro_block_has_word(
                                    script_interp(L),
                                    static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0]))));
  lua_pushboolean(L, given);
  return 1;
}

int bxl_axis_get_pos(lua_State* L) {
  // Checked before the state lock is taken, since a wrong argument leaves this function by longjmp
  // and would skip the unlocking.
  const lua_Integer axis = luaL_checkinteger(L, 1);
  return push_axis_value(
      L, axis, read_interp(script_interp(L), BxPose(), [](const BxInterpState& s) { return s.work_pos; }));
}

int bxl_axis_get_machine_pos(lua_State* L) {
  const lua_Integer axis = luaL_checkinteger(L, 1);
  return push_axis_value(
      L, axis, read_interp(script_interp(L), BxPose(), [](const BxInterpState& s) { return s.machine_pos; }));
}

int bxl_axis_get_actual_machine_pos(lua_State* L) {
  const lua_Integer axis = luaL_checkinteger(L, 1);
  // Comes from the driver by way of the planner, not from the interpreter's state, so it can
  // differ from what axis_get_machine_pos returns.
  return push_axis_value(L, axis, bx_driver_position(script_tp(L)));
}

int bxl_spindle_get_rpm(lua_State* L) {
  lua_pushnumber(L,
                 read_interp(script_interp(L), 0.0, [](const BxInterpState& s) { return s.spindle_speed; }));
  return 1;
}

int bxl_spindle_get_dir(lua_State* L) {
  // The state holds 0 for CW and 1 for CCW; every other value reads as OFF, including the fallback
  // 2 used without an interpreter. The constants bx.SPINDLE_CW (1) and bx.SPINDLE_CCW (-1) are
  // numbered differently, so do not mix the two.
  const int32_t dir = read_interp(script_interp(L), 2, [](const BxInterpState& s) { return s.spindle_dir; });
  lua_pushstring(L, dir == 0 ? "CW" : dir == 1 ? "CCW" : "OFF");
  return 1;
}

int bxl_sleep_ms(lua_State* L) {
  const double ms = luaL_checknumber(L, 1);
  // Written as a negation so that NaN returns at once as well, along with zero and negative times.
  if (!(ms > 0.0)) return 0;
  using Clock = std::chrono::steady_clock;
  // Whole microseconds, saturated: a huge value sleeps "for ever" until a stop.
  const double us = std::min(ms * 1000.0, 1e15);
  // The cap of 1e15 microseconds is 1e18 nanoseconds, which still fits a signed 64-bit nanosecond
  // count (about 9.2e18), so neither the cast nor the addition overflows. A time of 2.5 ms gives
  // 2500 microseconds.
  const auto deadline = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(us));
  // The loop only reports whether a stop ended it; the error text is pushed after
  // without_state_lock has returned.
  const bool stopped = without_state_lock(L, [&] {
    while (!script_stop_requested(L)) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // Sleeps in slices of at most 10 ms so that a stop is noticed soon: 25 ms left becomes 10,
      // 10 and 5.
      std::this_thread::sleep_until(std::min(deadline, now + std::chrono::milliseconds(10)));
    }
    return true;
  });
  if (stopped) return push_stop_error(L);
  return 0;
}

int bxl_print_err(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  bool stopped = false;
  // The length is not taken along, so text with an embedded zero byte ends there.
  trace_script_line(L, text, true, &stopped);
  if (stopped) return push_stop_error(L);
  return 0;
}

int bxl_msgbox(lua_State* L) {
  size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  // Built with its length, so embedded zero bytes stay in the text.
  const bool answer = without_state_lock(L, [&] { return bx_ask_msgbox(std::string(text, len)); });
  lua_pushboolean(L, answer);
  return 1;
}

int bxl_tool_get_selected(lua_State* L) {
  lua_pushinteger(L,
                  read_interp(script_interp(L), 0, [](const BxInterpState& s) { return s.selected_tool; }));
  return 1;
}

int bxl_tool_get_current(lua_State* L) {
  lua_pushinteger(L, read_interp(script_interp(L), 0, [](const BxInterpState& s) { return s.current_tool; }));
  return 1;
}

int bxl_tool_set_current(lua_State* L) {
  const lua_Integer tool = luaL_checkinteger(L, 1);
  if (tool < 0) {
    return bx_push_error(L, "tool_set_current: tool number must be >= 0 (got " + std::to_string(tool) + ")");
  }
  if (BxInterp* interp = script_interp(L)) {
    // Converted before the lock is taken, which then covers just the store. Without an interpreter
    // the call does nothing and reports nothing.
    const int32_t value = bx_saturate_i32(static_cast<double>(tool));
    interp->with_state_locked([&] { interp->state().current_tool = value; });
  }
  return 0;
}

int bxl_param_get(lua_State* L) {
  const lua_Integer number = luaL_checkinteger(L, 1);
  double value = 0.0;
  if (BxInterp* interp = script_interp(L)) {
    // Both lookups run under one hold of the lock. The fixture parameters are asked first and the
    // plain parameter array only if they do not know the number; a number neither has reads 0.0.
    value = interp->with_state_locked([&] {
      double v = 0.0;
      // Keeps the cast below from wrapping: 4294967297 would otherwise be looked up as parameter
      // 1.
      if (number >= INT32_MIN && number <= INT32_MAX &&
          interp->fixture_param_get(static_cast<int32_t>(number), v)) {
        return v;
      }
      const auto& params = interp->state().params;
      return number >= 0 && static_cast<uint64_t>(number) < params.size()
                 ? params[static_cast<size_t>(number)]
                 : 0.0;
    });
  }
  lua_pushnumber(L, value);
  return 1;
}

int bxl_dist_mode(lua_State* L) {
  const int32_t mode =
      read_interp(script_interp(L), 0, [](const BxInterpState& s) { return s.distance_mode; });
  // Zero means absolute (90) and anything else incremental (91). Without an interpreter the answer
  // is 90.
  lua_pushinteger(L, mode != 0 ? 91 : 90);
  return 1;
}

int bxl_units(lua_State* L) {
  const int32_t units = read_interp(script_interp(L), 0, [](const BxInterpState& s) { return s.units; });
  lua_pushinteger(L, units == Inches ? 20 : 21);
  return 1;
}

int bxl_abort(lua_State* L) {
  // The script itself runs on after this call; bxl_fail is the one that also ends it with an
  // error.
  if (BxTP* tp = script_tp(L)) tp->abort_from_script();
  return 0;
}

int bxl_fail(lua_State* L) {
  size_t len = 0;
  const char* reason = luaL_optlstring(L, 1, "macro reported a fault", &len);
  // The abort goes out before the text is copied, so running out of memory for the message cannot
  // hold it back.
  if (BxTP* tp = script_tp(L)) tp->abort_from_script();
  const std::string text(reason, len);
  bx_trace("macro", ("FAIL: " + text).c_str(), true);
  return bx_push_error(L, text);
}
