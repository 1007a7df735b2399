#pragma once
// The memory of one script state. Every Lua state of the scripting host
// counts what it allocates against a limit, so a script that grows a table
// or a text without end fails like any other script error, with its name and
// line, and lets go of what it held, instead of taking the host's memory.
//
// Two bounds: once the state holds more than the limit, its count hook looks
// at the very next instruction and ends the script there (a Lua error with
// the script position in front), unless a full collection shows the memory
// is garbage; a single request that would take the state past twice the
// limit is refused at once (Lua's own memory error, which carries no
// position: the position of the main thread at the refusal is kept for the
// message). Growth by doubling from below the limit meets the first bound.

#include <cstddef>
#include <string>

#include <lua.hpp>

// No macro or PLC script comes near it: a state with the libraries and the
// bx module holds about 100 KB, a large table of points a few megabytes.
inline constexpr size_t kBxScriptMemoryLimit = size_t{256} << 20;

// A state made by luaL_newstate (its panic and warning handlers), counted
// against limit_bytes from then on; null when none can be made. The
// standard libraries are not opened.
lua_State* new_script_state(size_t limit_bytes);
// Closes a state made by new_script_state (null: nothing).
void close_script_state(lua_State* L);

// What the state holds now, in bytes (0 for a state of another kind).
size_t script_memory_used(lua_State* L);

// For the count hook (ar its record): raises the memory error when the state
// holds more than its limit after a full collection. Returns otherwise.
void check_script_memory(lua_State* L, lua_Debug* ar);

// The count hook ended a script of this state past its limit, and the call
// under way has not ended yet.
bool script_memory_exceeded(lua_State* L);
// After a protected call that gave status: true when the call failed because
// the script ran out of memory since the last time this was asked.
bool take_script_memory_failure(lua_State* L, int status);

// "not enough memory: a script may hold at most N MB - ..."
std::string script_memory_text(lua_State* L);

// The message of a failed protected call (the value on the top of the
// stack, left there): for LUA_ERRMEM the script position of the refusal (or
// the script's name) and the memory text, else lua_error_text with the
// fallback.
std::string script_error_text(lua_State* L, int status, const std::string& script, const char* fallback);
