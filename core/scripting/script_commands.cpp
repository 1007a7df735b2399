#include "scripting/script_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "platform/shell_command.h"
#include "platform/stoppable_stream.h"
#include "scripting/script_context.h"

namespace {

constexpr const char* kCommandsKey = "_bx_commands";
constexpr const char* kStreamsKey = "_bx_streams";
// Where the io library keeps its default input and output.
constexpr const char* kDefaultInput = "_IO_input";
constexpr const char* kDefaultOutput = "_IO_output";
// The most read formats io.lines takes, as the library checks it.
constexpr int kMaxLineFormats = 250;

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

// Opens name on a new file object pushed on the stack; false with errno set.
bool open_file(lua_State* L, const char* name, const char* mode) {
  luaL_Stream* p = new_file(L, sizeof(luaL_Stream));
  p->f = bx::platform::open_stoppable_file(name, mode, stop_check(L));
  if (p->f == nullptr) return false;
  p->closef = close_file;
  return true;
}

int script_open(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  luaL_argcheck(L, valid_open_mode(mode), 2, "invalid mode");
  if (!open_file(L, name, mode)) return luaL_fileresult(L, 0, name);
  return 1;
}

// The io library's own check of a file opened by name for io.lines,
// io.input and io.output: the file on the stack, or its error at the
// caller's line.
void open_checked(lua_State* L, const char* name, const char* mode) {
  if (open_file(L, name, mode)) return;
  const int error = errno;
  if (error == EINTR && script_stop_requested(L)) raise_stop_error(L);
  luaL_error(L, "cannot open file '%s' (%s)", name, std::strerror(error));
}

// The file at index 1, as the io library checks it.
void check_open_file(lua_State* L) {
  auto* p = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  if (p->closef == nullptr) luaL_error(L, "attempt to use a closed file");
}

// io.lines([name, ...]): the library's own iterator (a file's lines), which
// closes a file it opened at its end.
int script_lines(lua_State* L) {
  if (lua_isnone(L, 1)) lua_pushnil(L);
  const bool opened = !lua_isnil(L, 1);
  if (opened) {
    const char* name = luaL_checkstring(L, 1);
    open_checked(L, name, "r");
  } else {
    lua_getfield(L, LUA_REGISTRYINDEX, kDefaultInput);
  }
  lua_replace(L, 1);
  check_open_file(L);
  const int formats = lua_gettop(L) - 1;
  luaL_argcheck(L, formats <= kMaxLineFormats, kMaxLineFormats + 2, "too many arguments");
  // iterator = file:lines(formats...), the file kept at index 1.
  lua_getfield(L, 1, "lines");
  lua_insert(L, 2);
  lua_pushvalue(L, 1);
  lua_insert(L, 3);
  lua_call(L, formats + 1, 1);
  if (!opened) return 1;
  // Its third upvalue tells it to close the file at the end.
  lua_pushboolean(L, 1);
  lua_setupvalue(L, -2, 3);
  lua_pushnil(L);
  lua_pushnil(L);
  lua_pushvalue(L, 1);
  return 4;
}

// io.input and io.output: a name (or a number, as a name) opens, a file
// replaces the default, and the default is returned.
int default_file(lua_State* L, const char* key, const char* mode) {
  if (!lua_isnoneornil(L, 1)) {
    const char* name = lua_tostring(L, 1);
    if (name != nullptr) {
      open_checked(L, name, mode);
    } else {
      check_open_file(L);
      lua_pushvalue(L, 1);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, key);
  }
  lua_getfield(L, LUA_REGISTRYINDEX, key);
  return 1;
}

int script_input(lua_State* L) { return default_file(L, kDefaultInput, "r"); }

int script_output(lua_State* L) { return default_file(L, kDefaultOutput, "w"); }

// The close of a standard file, refused as the io library refuses it.
int keep_standard_file(lua_State* L) {
  auto* p = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  p->closef = keep_standard_file;
  luaL_pushfail(L);
  lua_pushliteral(L, "cannot close standard file");
  return 2;
}

// Puts f in as io.<name> and, with a key, as that default.
void replace_standard_file(lua_State* L, int io, FILE* f, const char* name, const char* key) {
  if (f == nullptr) return;
  luaL_Stream* p = new_file(L, sizeof(luaL_Stream));
  p->f = f;
  p->closef = keep_standard_file;
  if (key != nullptr) {
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
  }
  lua_setfield(L, io, name);
}

BxScriptStreams* streams_of(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kStreamsKey);
  auto* streams = static_cast<BxScriptStreams*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return streams;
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

BxScriptStreams::~BxScriptStreams() {
  // Whatever a script left in their buffers goes out only where a reader
  // takes it now.
  closing_.store(true);
  for (FILE* f : {in_, out_, err_}) {
    if (f != nullptr) std::fclose(f);
  }
}

void BxScriptStreams::open(lua_State* L) {
  if (in_ != nullptr || out_ != nullptr || err_ != nullptr) return;
  const std::function<bool()> machine = stop_check(L);
  const auto stopped = [this, machine] { return closing_.load() || (machine && machine()); };
  in_ = bx::platform::stoppable_standard_input(stopped);
  out_ = bx::platform::stoppable_standard_output(1, stopped);
  err_ = bx::platform::stoppable_standard_output(2, stopped);
  // As the C library's own: output line by line, errors at once.
  if (out_ != nullptr) std::setvbuf(out_, nullptr, _IOLBF, BUFSIZ);
  if (err_ != nullptr) std::setvbuf(err_, nullptr, _IONBF, 0);
}

bool print_script_line(lua_State* L, const char* source, const std::string& text, bool warning,
                       bool* stopped) {
  *stopped = false;
  BxScriptStreams* streams = streams_of(L);
  FILE* f = streams == nullptr ? nullptr : warning ? streams->err() : streams->out();
  if (f == nullptr) return false;
  const std::string line = "[" + std::string(source) + "] " + text + "\n";
  // The error flag tells: the C library reports a line-buffered write whose
  // flush failed as written.
  std::clearerr(f);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
  *stopped = std::ferror(f) != 0 && script_stop_requested(L);
  return true;
}

void make_script_waits_stoppable(lua_State* L, BxScriptCommands* commands, BxScriptStreams* streams) {
  lua_pushlightuserdata(L, commands);
  lua_setfield(L, LUA_REGISTRYINDEX, kCommandsKey);
  lua_pushlightuserdata(L, streams);
  lua_setfield(L, LUA_REGISTRYINDEX, kStreamsKey);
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
  lua_pushcfunction(L, script_lines);
  lua_setfield(L, io, "lines");
  lua_pushcfunction(L, script_input);
  lua_setfield(L, io, "input");
  lua_pushcfunction(L, script_output);
  lua_setfield(L, io, "output");
  if (streams != nullptr) {
    streams->open(L);
    replace_standard_file(L, io, streams->in(), "stdin", kDefaultInput);
    replace_standard_file(L, io, streams->out(), "stdout", kDefaultOutput);
    replace_standard_file(L, io, streams->err(), "stderr", nullptr);
  }
  lua_pop(L, 1);
}
