// bx functions over the catalogue's registers, addressed by register id.

#include <string>
#include <vector>

#include "io/io_catalogue.h"
#include "scripting/bx_functions.h"
#include "scripting/lua_guard.h"
#include "scripting/script_context.h"

namespace {

// Argument i as a register id resolved to its point.
bool check_register_arg(lua_State* L, int i, BxIOPoint** point) {
  // Does not raise for a wrong type, so callers run luaL_checkinteger first. The range test that
  // follows keeps a larger id from wrapping, as 4294967297 would become handle 1.
  const lua_Integer id = lua_tointeger(L, i);
  BxIO* io = script_io(L);
  BxIOPoint* found =
      io != nullptr && id > 0 && id <= UINT32_MAX ? io->reg_by_id(static_cast<uint32_t>(id)) : nullptr;
  if (found != nullptr && found->kind() == kBxIORegister) {
    *point = found;
    return true;
  }
  // Tells a handle of the wrong kind from one that no longer resolves, because the script has to
  // react differently.
  if (found != nullptr) {
    bx_push_error(L, "handle " + std::to_string(id) + " is an I/O point, not a register");
  } else {
    bx_push_error(L,
                  "register handle " + std::to_string(id) +
                      " is not valid — if the driver reconnected, look the path up again with bx.reg_find()");
  }
  // The error text is on top of the stack now; the caller must return kBxRaise without pushing
  // anything else.
  return false;
}

}  // namespace

int bxl_reg_find(lua_State* L) {
  size_t len = 0;
  const char* path = luaL_checklstring(L, 1, &len);
  BxIO* io = script_io(L);
  BxIOPoint* point = io != nullptr ? io->find_point_path(std::string_view(path, len)) : nullptr;
  // An I/O point under this path counts as not found. A non-null point implies a catalogue, so io
  // can be used here without another test.
  const uint32_t id = point != nullptr && point->kind() == kBxIORegister ? io->reg_id(point) : 0;
  if (id == 0) {
    // An unknown path is nil and no error, so a script can test for it and then call
    // bx.reg_create.
    lua_pushnil(L);
  } else {
    lua_pushinteger(L, id);
  }
  return 1;
}

int bxl_reg_create(lua_State* L) {
  size_t len = 0;
  const char* path = luaL_checklstring(L, 1, &len);
  size_t description_len = 0;
  const char* description = luaL_optlstring(L, 2, "", &description_len);
  // Follows Lua's truth rule: absent, nil and false mean no, while everything else, even 0, means
  // yes.
  const bool persist = lua_toboolean(L, 3) != 0;
  BxIO* io = script_io(L);
  if (io == nullptr) {
    // No catalogue gives nil, whereas a path the catalogue refuses raises an error below.
    lua_pushnil(L);
    return 1;
  }
  const uint32_t id =
      io->reg_create(std::string_view(path, len), std::string_view(description, description_len), persist);
  if (id == 0) {
    return bx_push_error(L, "cannot create register '" + std::string(path, len) +
                                "' — a path needs a group, e.g. \"shop/CoolantLitres\"");
  }
  lua_pushinteger(L, id);
  return 1;
}

int bxl_reg_get(lua_State* L) {
  luaL_checkinteger(L, 1);
  BxIOPoint* point = nullptr;
  if (!check_register_arg(L, 1, &point)) return kBxRaise;
  lua_pushnumber(L, point->read());
  return 1;
}

int bxl_reg_set(lua_State* L) {
  luaL_checkinteger(L, 1);
  const bool is_boolean = lua_type(L, 2) == LUA_TBOOLEAN;
  // true is stored as 1.0 and false as 0.0; other values must be numbers or strings Lua can
  // convert. This runs before the handle is resolved, so a wrong value is reported first.
  const double value = is_boolean ? (lua_toboolean(L, 2) ? 1.0 : 0.0) : luaL_checknumber(L, 2);
  BxIOPoint* point = nullptr;
  if (!check_register_arg(L, 1, &point)) return kBxRaise;
  point->write(value);
  return 0;
}

int bxl_reg_get_text(lua_State* L) {
  luaL_checkinteger(L, 1);
  BxIOPoint* point = nullptr;
  if (!check_register_arg(L, 1, &point)) return kBxRaise;
  // The catalogue cannot be null here, because check_register_arg found the point through it.
  const std::string text = script_io(L)->read_text(point);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int bxl_reg_set_text(lua_State* L) {
  luaL_checkinteger(L, 1);
  // Checked before the handle is resolved, so a wrong text argument is reported ahead of a stale
  // handle.
  size_t len = 0;
  const char* text = luaL_checklstring(L, 2, &len);
  BxIOPoint* point = nullptr;
  if (!check_register_arg(L, 1, &point)) return kBxRaise;
  script_io(L)->write_text(point, std::string_view(text, len));
  return 0;
}

int bxl_reg_list(lua_State* L) {
  size_t prefix_len = 0;
  const char* prefix_text = luaL_optlstring(L, 1, "", &prefix_len);
  const std::string_view prefix(prefix_text, prefix_len);
  std::vector<std::string> paths;
  if (BxIO* io = script_io(L)) {
    const int count = io->available_count();
    for (int i = 0; i < count; ++i) {
      if (io->available_type(i) != kBxIORegister) continue;
      std::string path = std::string(io->available_device(i)) + "/" + io->available_pin(i);
      // A plain, case-sensitive comparison of the start: "core/probe/" keeps "core/probe/Feed". A
      // path shorter than the prefix does not match, and an empty prefix keeps all registers.
      if (path.compare(0, prefix.size(), prefix) == 0) paths.push_back(std::move(path));
    }
  }
  // Made even when nothing matched or there is no catalogue, so the script always gets a table it
  // can loop over.
  lua_createtable(L, static_cast<int>(paths.size()), 0);
  // Lua sequences start at 1. lua_rawseti pops each string, which leaves the table on top as the
  // result.
  lua_Integer index = 1;
  for (const std::string& path : paths) {
    lua_pushlstring(L, path.data(), path.size());
    lua_rawseti(L, -2, index++);
  }
  return 1;
}
