#include "scripting/script_commands.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/shell_command.h"
#include "platform/stoppable_stream.h"
#include "scripting/script_context.h"

namespace {

constexpr const char* kCommandsKey = "_bx_commands";

// A command's pipe as a Lua file: the stream first, as the io library reads it.
struct CommandStream {
  luaL_Stream stream;
  int pid;
};

BxScriptCommands* commands_of(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kCommandsKey);
  auto* commands = static_cast<BxScriptCommands*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return commands;
}

// Asked from inside the waits, where the Lua state must not be touched.
std::function<bool()> stop_check(lua_State* L) {
  if (script_is_plc(L)) return {};
  BxInterp* interp = script_interp(L);
  BxTP* tp = script_tp(L);
  return [interp, tp] { return macro_stop_holds(interp, tp); };
}

// The waited-for command leaves the kept ones before it is reaped.
int wait_command(lua_State* L, int pid, bool* was_stopped) {
  const int status = bx::platform::wait_shell_command(pid, stop_check(L), was_stopped);
  // luaL_execresult reads errno as the cause of a status of -1 only.
  const int saved = status == -1 ? errno : 0;
  if (BxScriptCommands* commands = commands_of(L)) commands->remove(pid);
  errno = saved;
  return status;
}

luaL_Stream* new_file(lua_State* L, size_t size) {
  auto* p = static_cast<luaL_Stream*>(lua_newuserdatauv(L, size, 0));
  p->f = nullptr;
  p->closef = nullptr;  // closed until opened
  luaL_setmetatable(L, LUA_FILEHANDLE);
  return p;
}

int close_file(lua_State* L) {
  auto* p = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  return luaL_fileresult(L, std::fclose(p->f) == 0, nullptr);
}

int close_command(lua_State* L) {
  auto* p = static_cast<CommandStream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  std::fclose(p->stream.f);
  bool was_stopped = false;
  return luaL_execresult(L, wait_command(L, p->pid, &was_stopped));
}

int script_execute(lua_State* L) {
  const char* command = luaL_optstring(L, 1, nullptr);
  if (command == nullptr) {
    lua_pushboolean(L, bx::platform::shell_available());
    return 1;
  }
  bx::platform::ShellCommand started;
  if (!bx::platform::start_shell_command(command, 0, &started)) return luaL_execresult(L, -1);
  if (BxScriptCommands* commands = commands_of(L)) commands->add(started.pid);
  bool was_stopped = false;
  const int status = wait_command(L, started.pid, &was_stopped);
  if (was_stopped) raise_stop_error(L);
  return luaL_execresult(L, status);
}

int script_popen(lua_State* L) {
  const char* command = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
  auto* p = static_cast<CommandStream*>(static_cast<void*>(new_file(L, sizeof(CommandStream))));
  bx::platform::ShellCommand started;
  if (!bx::platform::start_shell_command(command, mode[0], &started)) return luaL_fileresult(L, 0, command);
  if (BxScriptCommands* commands = commands_of(L)) commands->add(started.pid);
  FILE* f = bx::platform::stoppable_stream(started.pipe, mode, stop_check(L), started.pid);
  if (f == nullptr) {
    const int saved = errno;
    bx::platform::end_shell_command(started.pid);
    bool was_stopped = false;
    wait_command(L, started.pid, &was_stopped);
    errno = saved;
    return luaL_fileresult(L, 0, command);
  }
  p->stream.f = f;
  p->stream.closef = close_command;
  p->pid = started.pid;
  return 1;
}

// As the io library checks it: "r", "w" or "a", an optional "+", then any "b".
bool valid_open_mode(const char* mode) {
  if (*mode == '\0' || std::strchr("rwa", *mode++) == nullptr) return false;
  if (*mode == '+') ++mode;
  return std::strspn(mode, "b") == std::strlen(mode);
}

int script_open(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  luaL_argcheck(L, valid_open_mode(mode), 2, "invalid mode");
  luaL_Stream* p = new_file(L, sizeof(luaL_Stream));
  p->f = bx::platform::open_stoppable_file(name, mode, stop_check(L));
  if (p->f == nullptr) return luaL_fileresult(L, 0, name);
  p->closef = close_file;
  return 1;
}

// The io functions that open by name, on the io.open above (its first
// argument); io.lines closes its file at the end, as the library's does.
constexpr const char* kOpenByName = R"(
local open, lines, input, output = ...
local function opened(name, mode)
  local f, err = open(name, mode)
  if not f then error(err, 0) end
  return f
end
io.lines = function(name, ...)
  if name == nil then return lines(nil, ...) end
  local f = opened(name, "r")
  local read = f:lines(...)
  local function pass(first, ...)
    if first == nil then f:close() end
    return first, ...
  end
  return function() return pass(read()) end, nil, nil, f
end
io.input = function(file)
  if type(file) == "string" then file = opened(file, "r") end
  return input(file)
end
io.output = function(file)
  if type(file) == "string" then file = opened(file, "w") end
  return output(file)
end
)";

void replace_standard_input(lua_State* L, int io) {
  FILE* in = bx::platform::stoppable_standard_input(stop_check(L));
  if (in == nullptr) return;
  luaL_Stream* p = new_file(L, sizeof(luaL_Stream));
  p->f = in;
  p->closef = close_file;
  lua_pushvalue(L, -1);
  lua_setfield(L, io, "stdin");
  lua_getfield(L, io, "input");
  lua_insert(L, -2);
  lua_call(L, 1, 0);
}

}  // namespace

void BxScriptCommands::add(int pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  pids_.insert(pid);
}

void BxScriptCommands::remove(int pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  pids_.erase(pid);
}

void BxScriptCommands::end_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int pid : pids_) bx::platform::end_shell_command(pid);
}

void make_script_waits_stoppable(lua_State* L, BxScriptCommands* commands) {
  lua_pushlightuserdata(L, commands);
  lua_setfield(L, LUA_REGISTRYINDEX, kCommandsKey);
  if (lua_getglobal(L, "os") == LUA_TTABLE) {
    lua_pushcfunction(L, script_execute);
    lua_setfield(L, -2, "execute");
  }
  lua_pop(L, 1);
  if (lua_getglobal(L, "io") != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  const int io = lua_gettop(L);
  lua_pushcfunction(L, script_popen);
  lua_setfield(L, io, "popen");
  lua_pushcfunction(L, script_open);
  lua_setfield(L, io, "open");
  if (luaL_loadstring(L, kOpenByName) == LUA_OK) {
    lua_getfield(L, io, "open");
    lua_getfield(L, io, "lines");
    lua_getfield(L, io, "input");
    lua_getfield(L, io, "output");
    lua_call(L, 4, 0);
  } else {
    lua_pop(L, 1);
  }
  replace_standard_input(L, io);
  lua_pop(L, 1);
}
