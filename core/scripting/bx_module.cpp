/*
 * Fills the global table bx of a Lua state from one static list, in which each row ties a script
 * name to a wrapped function and to the kinds of state that get it. Building the table and
 * counting its functions use the same scope test, so the two agree. The global print is replaced
 * too: its arguments are joined into one line, which takes the same output path as bx.print_err. A
 * stop during output travels back as a flag, and the Lua error is raised only when no C++ object
 * is left alive.
 */
#include "scripting/bx_module.h"

#include <string>

#include "io/io_catalogue.h"
#include "scripting/bx_functions.h"
#include "scripting/lua_guard.h"
#include "scripting/script_commands.h"
#include "scripting/script_context.h"
#include "scripting/script_trace.h"

namespace {

enum Scope : int { kMacroOnly = 0, kBoth = 1, kPlcOnly = 2 };

struct Registration {
  const char* name;
  lua_CFunction function;
  int scope;
};

// BX_ROW(units, kBoth) becomes { "units", &bx_lua_function<&bxl_units>, kBoth }, so the script
// name always follows the function's name. Going through the wrapper is what turns kBxRaise and
// C++ exceptions into Lua errors; a bare bxl_ function must not be registered.
#define BX_ROW(fn, scope) \
  { #fn, &bx_lua_function < &bxl_##fn>, scope }

// The order is part of the module's description; a null name ends it.
constexpr Registration kRegistrations[] = {
    BX_ROW(cntl_wait_for_stop, kMacroOnly),
    BX_ROW(cntl_get_fro, kBoth),
    BX_ROW(cntl_set_fro, kMacroOnly),
    BX_ROW(cntl_get_feed_rate, kBoth),
    BX_ROW(cntl_get_line_nbr, kBoth),
    BX_ROW(word_given, kMacroOnly),
    BX_ROW(axis_get_pos, kBoth),
    BX_ROW(axis_get_machine_pos, kBoth),
    BX_ROW(axis_get_actual_machine_pos, kBoth),
    BX_ROW(spindle_get_rpm, kBoth),
    BX_ROW(spindle_get_dir, kBoth),
    BX_ROW(sleep_ms, kMacroOnly),
    BX_ROW(print_err, kBoth),
    BX_ROW(msgbox, kMacroOnly),
    BX_ROW(tool_get_selected, kBoth),
    BX_ROW(tool_get_current, kBoth),
    BX_ROW(tool_set_current, kMacroOnly),
    BX_ROW(exec_line, kMacroOnly),
    BX_ROW(exec_file, kMacroOnly),
    BX_ROW(probe_axis, kMacroOnly),
    BX_ROW(param_get, kMacroOnly),
    BX_ROW(dist_mode, kMacroOnly),
    BX_ROW(units, kBoth),
    BX_ROW(abort, kMacroOnly),
    BX_ROW(estop, kBoth),
    BX_ROW(on_change, kPlcOnly),
    BX_ROW(on_rising, kPlcOnly),
    BX_ROW(on_falling, kPlcOnly),
    BX_ROW(cycle_start, kBoth),
    BX_ROW(feed_hold, kBoth),
    BX_ROW(stop, kBoth),
    BX_ROW(home_all, kBoth),
    BX_ROW(mdi, kBoth),
    BX_ROW(fail, kMacroOnly),
    BX_ROW(controller_online, kBoth),
    BX_ROW(io_has_signal, kBoth),
    BX_ROW(io_get_signal, kBoth),
    BX_ROW(io_set_signal, kBoth),
    BX_ROW(io_wait_signal, kMacroOnly),
    BX_ROW(io_get_analog, kBoth),
    BX_ROW(io_set_analog, kBoth),
    BX_ROW(io_has_pin, kBoth),
    BX_ROW(io_get_pin, kBoth),
    BX_ROW(io_set_pin, kBoth),
    BX_ROW(io_wait_pin, kMacroOnly),
    BX_ROW(reg_find, kBoth),
    BX_ROW(reg_create, kBoth),
    BX_ROW(reg_get, kBoth),
    BX_ROW(reg_set, kBoth),
    BX_ROW(reg_get_text, kBoth),
    BX_ROW(reg_set_text, kBoth),
    BX_ROW(reg_list, kBoth),
    {nullptr, nullptr, 0},
};

#undef BX_ROW

// A PLC state gets all but the kMacroOnly rows, a macro state all but the kPlcOnly rows.
bool registered_in(int scope, bool plc) { return plc ? scope != kMacroOnly : scope != kPlcOnly; }

// Expects the table on top of the stack. The pushed value moves it to -2, and lua_setfield pops
// the value, so the table is on top again afterwards.
void set_integer(lua_State* L, const char* name, lua_Integer value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, name);
}

void add_constants(lua_State* L, bool plc) {
  static constexpr const char* kAxes[] = {"AXIS_X", "AXIS_Y", "AXIS_Z", "AXIS_A", "AXIS_B",
                                          "AXIS_C", "AXIS_U", "AXIS_V", "AXIS_W"};
  // AXIS_X is 0 and AXIS_W is 8, the same order as the letters probe_axis accepts. A changed order
  // would make scripts address the wrong axis.
  for (int i = 0; i < 9; ++i) set_integer(L, kAxes[i], i);
  set_integer(L, "SPINDLE_STOP", 0);
  set_integer(L, "SPINDLE_CW", 1);
  set_integer(L, "SPINDLE_CCW", -1);
  set_integer(L, "IO_INPUT", 0);
  set_integer(L, "IO_OUTPUT", 1);
  const int count = BxIO::canonical_signal_count();
  for (int i = 0; i < count; ++i) {
    const char* id = BxIO::canonical_signal_id(i);
    // The value is the signal's catalogue index. An entry without an id is skipped but keeps its
    // number, so the ones after it do not shift. These names are set after the fixed ones and
    // would replace a constant of the same name.
    if (id != nullptr && id[0] != '\0') set_integer(L, id, i);
  }
  lua_pushstring(L, plc ? "plc" : "core");
  lua_setfield(L, -2, "HOST");
}

}  // namespace

int macro_print(lua_State* L) {
  // Everything is built on the Lua stack first: luaL_tolstring may call a
  // __tostring metamethod that raises, and no C++ object must be alive then.
  const int n = lua_gettop(L);
  luaL_checkstack(L, n + 2, "too many values to print");
  for (int i = 1; i <= n; ++i) {
    luaL_tolstring(L, i, nullptr);
    if (i < n) lua_pushliteral(L, "\t");
  }
  // Three arguments leave three strings and two tabs, five values to join. With no arguments
  // lua_concat pushes an empty string, so print() traces an empty line.
  lua_concat(L, n == 0 ? 0 : 2 * n - 1);
  size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  bool thrown = false;
  bool stopped = false;
  // This function is registered without bx_lua_function, so it must stop C++ exceptions itself
  // before they reach Lua's C frames. The string dies with the block, and only then may the errors
  // below be raised.
  try {
    trace_script_line(L, std::string(text, len), false, &stopped);
  } catch (...) {
    thrown = true;
  }
  if (thrown) return luaL_error(L, "print failed: out of memory");
  if (stopped) raise_stop_error(L);
  return 0;
}

void trace_script_line(lua_State* L, const std::string& text, bool warning, bool* stopped) {
  // A macro's line goes out on its own standard output or error, which a
  // stop ends; the rest as every other message.
  if (print_script_line(L, "macro", text, warning, stopped)) {
    // The line has already gone to the macro's own output, so just the handler is still to be
    // told.
    bx_trace_to_handler("macro", text.c_str(), warning);
  } else {
    bx_trace("macro", text.c_str(), warning);
  }
}

void open_bx_module(lua_State* L, bool plc) {
  lua_newtable(L);
  for (const Registration* row = kRegistrations; row->name != nullptr; ++row) {
    // A function left out here is nil in the script, so calling it fails as a call of a nil value.
    if (!registered_in(row->scope, plc)) continue;
    lua_pushcfunction(L, row->function);
    lua_setfield(L, -2, row->name);
  }
  add_constants(L, plc);
  // Takes the table off the stack, which leaves the stack as it was on entry.
  lua_setglobal(L, "bx");
  lua_pushcfunction(L, macro_print);
  lua_setglobal(L, "print");
}

// Counts functions only; the constants and print are not included.
int bx_function_count(bool plc) {
  int count = 0;
  for (const Registration* row = kRegistrations; row->name != nullptr; ++row) {
    if (registered_in(row->scope, plc)) ++count;
  }
  return count;
}
