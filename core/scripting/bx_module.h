#pragma once
// The global table bx that every script state gets: the machine functions of
// its kind of state (macro or PLC), the constants, and print routed to the
// trace function.

#include <string>

#include <lua.hpp>

// Builds bx (PLC functions when plc is true, macro functions otherwise) and
// replaces print with macro_print.
void open_bx_module(lua_State* L, bool plc);
// print(...): the arguments through luaL_tolstring, joined by TAB, traced
// with the source "macro" as information.
int macro_print(lua_State* L);
// A line of print (warning false) or bx.print_err (true) of the script in L.
// *stopped when a stop cut it short (the caller raises the stop error).
void trace_script_line(lua_State* L, const std::string& text, bool warning, bool* stopped);

// Number of functions registered for each kind of state.
int bx_function_count(bool plc);
