#include "scripting/script_context.h"

#include "interp/interp.h"
#include "planner/planner.h"
#include "scripting/plc_runtime.h"
#include "scripting/script_memory.h"

namespace {

constexpr const char* kInterpKey = "_bx_interp";
constexpr const char* kTpKey = "_bx_tp";
constexpr const char* kPlcKey = "_bx_is_plc";

void* registry_pointer(lua_State* L, const char* key) {
  lua_getfield(L, LUA_REGISTRYINDEX, key);
  void* p = lua_touserdata(L, -1);
  lua_pop(L, 1);
  return p;
}

}  // namespace

void set_script_context(lua_State* L, BxInterp* interp, BxTP* tp, BxScriptKind kind) {
  lua_pushlightuserdata(L, interp);
  lua_setfield(L, LUA_REGISTRYINDEX, kInterpKey);
  lua_pushlightuserdata(L, tp);
  lua_setfield(L, LUA_REGISTRYINDEX, kTpKey);
  if (kind == BxScriptKind::plc) {
    lua_pushboolean(L, 1);
    lua_setfield(L, LUA_REGISTRYINDEX, kPlcKey);
  }
}

BxInterp* script_interp(lua_State* L) { return static_cast<BxInterp*>(registry_pointer(L, kInterpKey)); }

BxTP* script_tp(lua_State* L) { return static_cast<BxTP*>(registry_pointer(L, kTpKey)); }

BxIO* script_io(lua_State* L) {
  BxTP* tp = script_tp(L);
  return tp != nullptr ? tp->io() : nullptr;
}

bool script_is_plc(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kPlcKey);
  const bool plc = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return plc;
}

const char* script_source(lua_State* L) { return script_is_plc(L) ? "plc" : "macro"; }

bool script_stop_requested(lua_State* L) {
  return !script_is_plc(L) && macro_stop_holds(script_interp(L), script_tp(L));
}

bool macro_stop_holds(const BxInterp* interp, const BxTP* tp) {
  return (interp != nullptr && interp->aborting()) || (tp != nullptr && tp->abort_requested());
}

void raise_stop_error(lua_State* L) {
  luaL_error(L, "%s", kBxStopText);
  __builtin_unreachable();
}

namespace {

// The script on this thread is being ended, whatever it catches.
bool script_must_end(lua_State* L) {
  if (script_memory_exceeded(L)) return true;
  return script_is_plc(L) ? BxPlcRuntime::instance().script_must_end() : script_stop_requested(L);
}

// After the library's pcall or xpcall: its results alone are on the stack.
int after_protected_call(lua_State* L, int, lua_KContext) {
  if (lua_gettop(L) >= 2 && lua_type(L, 1) == LUA_TBOOLEAN && lua_toboolean(L, 1) == 0 &&
      script_must_end(L)) {
    lua_settop(L, 2);
    return lua_error(L);
  }
  return lua_gettop(L);
}

// The message handler of an xpcall, the script's handler being upvalue 1.
// An error that ends the script is raised by a count hook, and Lua calls the
// handler for it from inside the hook, where hooks are off: the script's
// handler would run where nothing can end it. Such an error passes as it is.
int guarded_message_handler(lua_State* L) {
  if (script_must_end(L)) {
    lua_settop(L, 1);
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// The library's function (upvalue 1) with the arguments given; upvalue 2
// is true for xpcall. The arguments are checked here, so that a refusal
// names the function the script called.
int protected_call(lua_State* L) {
  if (lua_toboolean(L, lua_upvalueindex(2)) != 0) {
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, guarded_message_handler, 1);
    lua_replace(L, 2);
  } else {
    luaL_checkany(L, 1);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_callk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, after_protected_call);
  return after_protected_call(L, LUA_OK, 0);
}

void wrap_field(lua_State* L, int table, const char* name, bool with_handler) {
  lua_getfield(L, table, name);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushboolean(L, with_handler ? 1 : 0);
  lua_pushcclosure(L, protected_call, 2);
  lua_setfield(L, table, name);
}

}  // namespace

void keep_stops_uncaught(lua_State* L) {
  lua_pushglobaltable(L);
  const int globals = lua_gettop(L);
  wrap_field(L, globals, "pcall", false);
  wrap_field(L, globals, "xpcall", true);
  lua_pop(L, 1);
}

void raise_in_hook(lua_State* L, lua_Debug* ar, const char* text) {
  if (ar != nullptr && lua_getinfo(L, "Sl", ar) != 0 && ar->currentline > 0) {
    lua_pushfstring(L, "%s:%d: %s", ar->short_src, ar->currentline, text);
  } else {
    lua_pushstring(L, text);
  }
  lua_error(L);
  __builtin_unreachable();
}

void script_stop_hook(lua_State* L, lua_Debug* ar) {
  if (script_stop_requested(L)) raise_in_hook(L, ar, kBxStopText);
  check_script_memory(L, ar);
}
