#pragma once
// Where scripts and their modules are found, shared by the M-code engine and
// the PLC runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct lua_State;

// The path itself when a file exists under it, else the empty text.
std::string resolve_script_path(const std::string& path);
// The folder "Modules" beside the given one: "C:\cnc\Macros" gives
// "C:\cnc/Modules", a bare "mcodes" gives "./Modules".
std::string modules_dir_for(const std::string& path);
// The part before the last "/" or "\", or "." when there is neither.
std::string folder_of(const std::string& path);
// package.path = each folder + "/?.lua", joined with ";"; package.cpath = ""
// (no C module can be found, the default search paths are gone).
void set_module_paths(lua_State* L, const std::vector<std::string>& folders);
// Loads a file as a chunk named "@" + path; a missing file leaves
// "cannot open <path>" on the stack and returns LUA_ERRFILE, as does a path
// that names no regular file ("cannot open <path> (is not a regular file)").
// At most 16 MiB are read.
int load_script_file(lua_State* L, const std::string& path);
// Makes loadfile, dofile and require read files as load_script_file does,
// so that no script load waits on a pipe or reads a device without end.
// loadfile and dofile word a file they cannot load as Lua's own do, with the
// system's reason after the path ("cannot open <path>: No such file or
// directory", "cannot read <path>: Is a directory").
void read_files_through_platform(lua_State* L);
// Modification time in seconds, or nothing when the status cannot be read.
std::optional<int64_t> file_mtime(const std::string& path);
// The error value on the top of the stack as text (a string or a number),
// or the fallback for any other value; a text longer than 4096 bytes is cut
// there (with "..."), so a runaway message never becomes a runaway copy.
// Leaves the stack unchanged.
std::string lua_error_text(lua_State* L, const char* fallback);
