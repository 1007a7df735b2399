#pragma once
// The edge between Lua (built as C: errors unwind with longjmp) and the C++
// bodies of the bx functions. A body never raises a Lua error while a C++
// object with a destructor is alive: it pushes the message and returns
// kBxRaise, and the wrapper raises once the body's frame is gone. C++
// exceptions never cross into Lua. Argument checks (luaL_check*) run first
// in a body, before any such object exists.

#include <exception>
#include <string>

#include <lua.hpp>

inline constexpr int kBxRaise = -1;

// Pushes the caller's script position followed by the text; returns kBxRaise.
inline int bx_push_error(lua_State* L, const std::string& text) {
  luaL_where(L, 1);
  lua_pushlstring(L, text.data(), text.size());
  lua_concat(L, 2);
  return kBxRaise;
}

using BxLuaBody = int (*)(lua_State*);

template <BxLuaBody Body>
int bx_lua_function(lua_State* L) {
  int results = 0;
  bool thrown = false;
  try {
    results = Body(L);
  } catch (...) {
    thrown = true;
  }
  if (thrown) results = bx_push_error(L, "internal error in a bx function");
  if (results == kBxRaise) return lua_error(L);
  return results;
}
