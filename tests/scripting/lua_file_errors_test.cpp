// loadfile and dofile read through the platform's reader, yet a file they
// cannot load is worded as Lua's own functions word it: scripts may show the
// text or match it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <lua.hpp>

#include "scripting/script_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// What loadfile(path) gives as its message and what dofile(path) raises.
struct Messages {
  std::string loaded;
  std::string done;
};

// Runs the code with the path in a global variable, so a path with quotes or backslashes needs no
// escaping inside the Lua source.
std::string run_with_path(lua_State* L, const char* code, const std::string& path) {
  lua_pushlstring(L, path.data(), path.size());
  lua_setglobal(L, "path");
  if (luaL_loadstring(L, code) != LUA_OK) return "(the test's code did not load)";
  // One value is left on the stack either way: the chunk's result or the error. loadfile's
  // returned message and dofile's raised one can therefore be read alike, without looking at the
  // status.
  const int status = lua_pcall(L, 0, 1, 0);
  const char* text = lua_tostring(L, -1);
  // The text is copied before the pop, since Lua owns the string and may free it afterwards.
  std::string result = text != nullptr ? text : "(no message)";
  lua_pop(L, 1);
  (void)status;
  return result;
}

Messages messages(const std::string& path, bool through_platform) {
  // Each call gets a fresh state, so the replaced functions cannot reach the plain run it is
  // compared with.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  // This must follow luaL_openlibs, which would otherwise put the library's own loadfile and
  // dofile back.
  if (through_platform) read_files_through_platform(L);
  Messages m;
  m.loaded = run_with_path(L, "return select(2, loadfile(path))", path);
  m.done = run_with_path(L, "dofile(path)", path);
  lua_close(L);
  return m;
}

// Both functions, ours and the library's own, word the path's failure alike.
void expect_as_plain_lua(const std::string& path, const std::string& expected) {
  // Checking the plain library too tells a change in Lua's own wording apart from a fault in ours.
  const Messages ours = messages(path, true);
  const Messages plain = messages(path, false);
  EXPECT_EQ(plain.loaded, expected) << "the library's own loadfile";
  EXPECT_EQ(ours.loaded, expected) << "loadfile";
  EXPECT_EQ(plain.done, expected) << "the library's own dofile";
  EXPECT_EQ(ours.done, expected) << "dofile";
}

TEST(LuaFileErrors, WordedAsPlainLua) {
  bxtest::TempDir dir;
  const fs::path script = dir.write("ok.lua", "return 1\n");
  fs::create_directories(dir.path() / "folder");
  const std::string base = dir.path().string();
  struct Case {
    const char* what;
    std::string path;
    std::string expected;
  };
  // The folder is worded "cannot read" where the others say "cannot open", because opening it
  // succeeds and only the read fails.
  const Case cases[] = {
      {"a missing file", base + "/missing.lua",
       "cannot open " + base + "/missing.lua: No such file or directory"},
      {"a missing folder on the way", base + "/no/x.lua",
       "cannot open " + base + "/no/x.lua: No such file or directory"},
      {"a file on the way", script.string() + "/x.lua",
       "cannot open " + script.string() + "/x.lua: Not a directory"},
      {"an empty name", "", "cannot open : No such file or directory"},
      {"a folder", base + "/folder", "cannot read " + base + "/folder: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_as_plain_lua(c.path, c.expected);
  }
}

TEST(LuaFileErrors, AnUnreadableFileWordedAsPlainLua) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which reads any file whatever its permissions";
  bxtest::TempDir dir;
  const fs::path script = dir.write("locked.lua", "return 1\n");
  fs::permissions(script, fs::perms::none);
  expect_as_plain_lua(script.string(), "cannot open " + script.string() + ": Permission denied");
}

}  // namespace
