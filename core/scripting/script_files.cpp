#include "scripting/script_files.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <lua.hpp>

#include "platform/regular_file.h"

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

namespace {

// The most a script or module file may hold.
constexpr size_t kMaxScriptFileBytes = size_t{16} << 20;

// The text as luaL_loadfilex hands it to the parser: a UTF-8 byte order mark
// and a first line starting with '#' are dropped, the line kept as an empty
// one so that line numbers stay right (not before a precompiled chunk).
std::string_view chunk_text(std::string_view text, std::string& joined) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.empty() || text.front() != '#') return text;
  const size_t line_end = text.find('\n');
  text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
  if (!text.empty() && text.front() == LUA_SIGNATURE[0]) return text;
  joined.reserve(text.size() + 1);
  joined.assign(1, '\n').append(text);
  return joined;
}

// How a file that could not be loaded is worded.
enum class FileErrorWords {
  kScript,   // "cannot open <path>" and why it is no script file, or "cannot read <path>"
  kLibrary,  // as Lua's own loadfile and dofile, which scripts may show or match
};

std::string file_error(const std::string& path, const bx::platform::FileRead& read, FileErrorWords words) {
  using bx::platform::FileRefusal;
  if (words == FileErrorWords::kLibrary) {
    // The step and the system's reason after the path. Lua opens a folder
    // and fails on its first read.
    const auto system = [](int error) { return std::generic_category().message(error); };
    switch (read.refusal) {
      case FileRefusal::kCannotOpen:
        return "cannot open " + path + ": " + system(read.error != 0 ? read.error : ENOENT);
      case FileRefusal::kDirectory:
        return "cannot read " + path + ": " + system(EISDIR);
      case FileRefusal::kReadFailed:
        if (read.error != 0) return "cannot read " + path + ": " + system(read.error);
        break;
      default:
        break;
    }
  }
  const bool opened = read.refusal == FileRefusal::kTooLarge || read.refusal == FileRefusal::kReadFailed;
  std::string message = (opened ? "cannot read " : "cannot open ") + path;
  if (read.refusal != FileRefusal::kReadFailed && !read.why().empty()) message += " (" + read.why() + ")";
  return message;
}

int load_file_mode(lua_State* L, const std::string& path, const char* mode,
                   FileErrorWords words = FileErrorWords::kScript) {
  std::string text;
  // Bounded, not stopped: a stop during the load would make a stopped call
  // a failed one; the stop hook ends the script once it runs.
  const bx::platform::FileRead read = bx::platform::read_regular_file(path, text, kMaxScriptFileBytes);
  if (!read.ok()) {
    const std::string message = file_error(path, read, words);
    lua_pushlstring(L, message.data(), message.size());
    return LUA_ERRFILE;
  }
  std::string joined;
  const std::string_view chunk = chunk_text(text, joined);
  const std::string name = "@" + path;
  return luaL_loadbufferx(L, chunk.data(), chunk.size(), name.c_str(), mode);
}

// The C functions below raise Lua errors, which leave their frames without
// running destructors: they hold no C++ object while one may be raised.

// The library's own function (upvalue 1) with the arguments given: it reads
// standard input when no file is named.
int call_library_function(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// loadfile([filename [, mode [, env]]]) reading through the platform reader.
int loadfile_through_reader(lua_State* L) {
  if (lua_isnoneornil(L, 1)) return call_library_function(L);
  const char* path = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, nullptr);
  const int env = lua_isnone(L, 3) ? 0 : 3;
  if (load_file_mode(L, path, mode, FileErrorWords::kLibrary) != LUA_OK) {
    luaL_pushfail(L);
    lua_insert(L, -2);
    return 2;
  }
  if (env != 0) {
    lua_pushvalue(L, env);
    if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
  }
  return 1;
}

int dofile_results(lua_State* L, int, lua_KContext) { return lua_gettop(L) - 1; }

// dofile([filename]) reading through the platform reader.
int dofile_through_reader(lua_State* L) {
  if (lua_isnoneornil(L, 1)) return call_library_function(L);
  const char* path = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  if (load_file_mode(L, path, nullptr, FileErrorWords::kLibrary) != LUA_OK) return lua_error(L);
  lua_callk(L, 0, LUA_MULTRET, 0, dofile_results);
  return dofile_results(L, 0, 0);
}

// Finds and loads the module name on the search path in package_index: the
// chunk and its file name (2 values), the text of the files tried (1), or
// an error message (-1, one value) for the caller to raise.
int find_lua_module(lua_State* L, const char* name, int package_index) {
  lua_getfield(L, package_index, "path");
  const char* templates = lua_tostring(L, -1);
  if (templates == nullptr) {
    lua_pushliteral(L, "'package.path' must be a string");
    return -1;
  }
  std::string relative = name;
  for (char& c : relative) {
    if (c == '.') c = '/';
  }
  const std::string_view all(templates);
  std::string not_found;
  std::string found;
  for (size_t at = 0; at <= all.size() && found.empty();) {
    size_t end = all.find(';', at);
    if (end == std::string_view::npos) end = all.size();
    std::string candidate(all.substr(at, end - at));
    at = end + 1;
    if (candidate.empty()) continue;
    for (size_t q = candidate.find('?'); q != std::string::npos; q = candidate.find('?', q + relative.size()))
      candidate.replace(q, 1, relative);
    if (bx::platform::check_regular_file(candidate) == bx::platform::FileRefusal::kCannotOpen) {
      not_found += (not_found.empty() ? "no file '" : "\n\tno file '") + candidate + "'";
      continue;
    }
    found = std::move(candidate);
  }
  if (found.empty()) {
    lua_pushlstring(L, not_found.data(), not_found.size());
    return 1;
  }
  if (load_file_mode(L, found, nullptr) != LUA_OK) {
    lua_pushfstring(L, "error loading module '%s' from file '%s':\n\t%s", name, found.c_str(),
                    lua_tostring(L, -1));
    return -1;
  }
  lua_pushlstring(L, found.data(), found.size());
  return 2;
}

// The searcher of Lua modules (package.searchers[2]) on package.path, with
// the files read through the platform reader. A candidate that exists but is
// no regular file ends the search with its reason.
int search_lua_module(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const int results = find_lua_module(L, name, lua_upvalueindex(1));
  return results < 0 ? lua_error(L) : results;
}

void replace_global(lua_State* L, const char* name, lua_CFunction with) {
  lua_getglobal(L, name);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcclosure(L, with, 1);
  lua_setglobal(L, name);
}

}  // namespace

int load_script_file(lua_State* L, const std::string& path) {
  const std::string resolved = resolve_script_path(path);
  if (resolved.empty()) {
    lua_pushfstring(L, "cannot open %s", path.c_str());
    return LUA_ERRFILE;
  }
  // Named "@" + path like luaL_loadfilex; a null mode takes text and
  // precompiled chunks alike.
  return load_file_mode(L, resolved, nullptr);
}

void read_files_through_platform(lua_State* L) {
  replace_global(L, "loadfile", loadfile_through_reader);
  replace_global(L, "dofile", dofile_through_reader);
  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "searchers");
    if (lua_istable(L, -1)) {
      lua_pushvalue(L, -2);
      lua_pushcclosure(L, search_lua_module, 1);
      lua_rawseti(L, -2, 2);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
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
    constexpr size_t kMaxErrorText = 4096;
    size_t keep = len;
    if (keep > kMaxErrorText) {
      keep = kMaxErrorText;
      // Not inside a UTF-8 character.
      while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string text(s, keep);
    if (keep < len) text += "...";
    lua_pop(L, 1);
    return text;
  }
  return fallback;
}
