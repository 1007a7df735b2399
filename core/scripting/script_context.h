#pragma once
// What a Lua state knows of its machine: the interpreter, the planner and
// whether it is the PLC's state, kept in the Lua registry when the state is
// made. Every bx function reads them afresh on each call.

#include <lua.hpp>

class BxInterp;
class BxTP;
class BxIO;

enum class BxScriptKind { macro, plc };

void set_script_context(lua_State* L, BxInterp* interp, BxTP* tp, BxScriptKind kind);
BxInterp* script_interp(lua_State* L);
BxTP* script_tp(lua_State* L);
// The planner's catalogue, or null without a planner.
BxIO* script_io(lua_State* L);
bool script_is_plc(lua_State* L);
// "plc" in the PLC's state, else "macro".
const char* script_source(lua_State* L);

// The program was stopped or the machine disabled: the interpreter's abort
// flag or the planner's user-abort flag. Never true in the PLC's state.
bool script_stop_requested(lua_State* L);
// The same for a macro of interp and tp, without the state (either may be null).
bool macro_stop_holds(const BxInterp* interp, const BxTP* tp);
// Count hook of a macro state, installed when the state is made so that
// everything it runs (a file's top level, a module, a coroutine, the m<N>
// call) is under it: raises the stop error when script_stop_requested holds,
// and ends a script past its memory limit. (Scripts run without the
// interpreter's state lock: a script that computes for long holds no reader
// up.)
void script_stop_hook(lua_State* L, lua_Debug* ar);
// Makes pcall and xpcall give up an error that ends the script (a stop, the
// PLC's late-scan rule, the memory limit): they raise it again instead of
// returning false, so a loop that catches every error still ends, and
// xpcall's message handler is not called for it (Lua would call it with the
// hooks off). (A coroutine needs nothing: its count hook runs apart from its
// resumer's.)
void keep_stops_uncaught(lua_State* L);
// Keeps finalizers (__gc) out of the state, since Lua runs them with the
// hooks off: setmetatable and debug.setmetatable refuse a metatable with a
// __gc field, and scripts see the metatable of files through a view that
// refuses one (script_finalizers.cpp).
void keep_finalizers_out(lua_State* L);

// Instructions between two calls of a state's count hook.
inline constexpr int kBxHookInstructions = 1000;
// Raises the stop error (does not return).
[[noreturn]] void raise_stop_error(lua_State* L);
// Raises text from a count hook with the position of the function the hook
// interrupted in front (luaL_error would name its caller).
[[noreturn]] void raise_in_hook(lua_State* L, lua_Debug* ar, const char* text);

inline constexpr const char* kBxStopText =
    "stopped part-way: the program was stopped or the machine disabled";
