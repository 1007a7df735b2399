#include "scripting/script_files.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <lua.hpp>

std::string resolve_script_path(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) ? path : std::string();
}

std::string folder_of(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

std::string modules_dir_for(const std::string& path) { return folder_of(path) + "/Modules"; }

void set_module_paths(lua_State* L, const std::vector<std::string>& folders) {
  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    std::string search;
    for (const std::string& folder : folders) {
      if (!search.empty()) search += ';';
      search += folder + "/?.lua";
    }
    lua_pushlstring(L, search.data(), search.size());
    lua_setfield(L, -2, "path");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
  }
  lua_pop(L, 1);
}

int load_script_file(lua_State* L, const std::string& path) {
  const std::string resolved = resolve_script_path(path);
  if (resolved.empty()) {
    lua_pushfstring(L, "cannot open %s", path.c_str());
    return LUA_ERRFILE;
  }
  // luaL_loadfilex names the chunk "@" + path; a null mode takes text and
  // precompiled chunks alike.
  return luaL_loadfilex(L, resolved.c_str(), nullptr);
}

std::optional<int64_t> file_mtime(const std::string& path) {
  std::error_code ec;
  const auto stamp = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // Seconds on the file clock: only ever compared with another reading.
  return std::chrono::duration_cast<std::chrono::seconds>(stamp.time_since_epoch()).count();
}

std::string lua_error_text(lua_State* L, const char* fallback) {
  const int type = lua_type(L, -1);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    size_t len = 0;
    // lua_tolstring turns a number on the stack into a string in place; copy
    // it first so the caller's value keeps its type.
    lua_pushvalue(L, -1);
    const char* s = lua_tolstring(L, -1, &len);
    std::string text(s, len);
    lua_pop(L, 1);
    return text;
  }
  return fallback;
}
