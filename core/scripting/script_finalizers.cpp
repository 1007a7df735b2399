// No finalizer in a script state. Lua runs a __gc metamethod with its hooks
// off (whenever the collector frees the object, and at close), so a stop, the
// PLC's late-scan rule and the memory limit could never end one that loops or
// grows. Lua marks an object for finalization only when its metatable holds
// a __gc field at the moment the metatable is set: setmetatable and
// debug.setmetatable refuse such a metatable, and the metatable of files,
// whose handles the io library marks itself, is handed to scripts as a view
// that refuses the field. A field added to a metatable already set marks
// nothing, and values of other types are never finalized: both stay allowed.

#include <cstring>

#include "scripting/script_context.h"

namespace {

constexpr const char* kRefusal =
    "a finalizer (__gc) runs where no stop can end it - release the resource with a <close> variable or an "
    "explicit call instead";

bool has_gc_field(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TTABLE) return false;
  lua_pushstring(L, "__gc");
  const bool has = lua_rawget(L, index) != LUA_TNIL;
  lua_pop(L, 1);
  return has;
}

// The base library's setmetatable, step by step, with the refusal.
int guarded_setmetatable(lua_State* L) {
  const int t = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) {
    return luaL_error(L, "cannot change a protected metatable");
  }
  if (has_gc_field(L, 2)) return luaL_error(L, "setmetatable: the metatable has a __gc field; %s", kRefusal);
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

// The debug library's setmetatable, with the refusal for the two kinds of
// value that can be finalized.
int guarded_debug_setmetatable(lua_State* L) {
  const int t = lua_type(L, 2);
  luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
  const int kind = lua_type(L, 1);
  if ((kind == LUA_TTABLE || kind == LUA_TUSERDATA) && has_gc_field(L, 2)) {
    return luaL_error(L, "debug.setmetatable: the metatable has a __gc field; %s", kRefusal);
  }
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

bool is_key(lua_State* L, int index, const char* name) {
  if (lua_type(L, index) != LUA_TSTRING) return false;
  size_t len = 0;
  const char* key = lua_tolstring(L, index, &len);
  return len == std::strlen(name) && std::memcmp(key, name, len) == 0;
}

// __newindex of the view of the files' metatable (upvalue 1): any field but
// __gc, and __metatable which hides the metatable itself, goes to it.
int file_metatable_newindex(lua_State* L) {
  if (is_key(L, 2, "__gc"))
    return luaL_error(L, "the metatable of files takes no new __gc field; %s", kRefusal);
  if (is_key(L, 2, "__metatable")) {
    return luaL_error(L, "the metatable of files keeps its __metatable field; %s", kRefusal);
  }
  lua_settop(L, 3);
  lua_rawset(L, lua_upvalueindex(1));
  return 0;
}

void guard_file_metatable(lua_State* L) {
  if (luaL_getmetatable(L, LUA_FILEHANDLE) != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  const int real = lua_gettop(L);
  lua_newtable(L);  // the view
  lua_newtable(L);  // its metatable
  lua_pushvalue(L, real);
  lua_setfield(L, -2, "__index");
  lua_pushvalue(L, real);
  lua_pushcclosure(L, file_metatable_newindex, 1);
  lua_setfield(L, -2, "__newindex");
  lua_setmetatable(L, -2);
  lua_setfield(L, real, "__metatable");
  lua_pop(L, 1);
}

}  // namespace

void keep_finalizers_out(lua_State* L) {
  lua_pushcfunction(L, guarded_setmetatable);
  lua_setglobal(L, "setmetatable");
  if (lua_getglobal(L, "debug") == LUA_TTABLE) {
    lua_pushcfunction(L, guarded_debug_setmetatable);
    lua_setfield(L, -2, "setmetatable");
  }
  lua_pop(L, 1);
  guard_file_metatable(L);
}
