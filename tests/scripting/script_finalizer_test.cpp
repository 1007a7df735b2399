// Lua runs a finalizer (__gc) with its hooks off, so no stop, no late-scan
// rule and no memory limit could end one that loops or grows: a machine
// script cannot give a table or a file a finalizer, by any way the standard
// libraries offer. Finalizers that can never run (a field added to a
// metatable already set, the metatable of strings) stay allowed.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "bxcore/scripting_api.h"
#include "plc_fixture.h"
#include "scripting/macro_engine.h"

namespace {

using bxtest::contains;
using bxtest::PlcTest;

const std::string kLoops = "function() while true do end end";

struct Way {
  const char* what;
  std::string body;  // lines 2 on of the function m<N>
  bool debug;        // the engine allows the debug library
  int refused_at;    // the line of the refusal; 0: the script runs to its end
};

const std::vector<Way>& ways() {
  static const std::vector<Way> rows = {
      {"a metatable with a __gc field", "setmetatable({}, {__gc = " + kLoops + "})\ncollectgarbage()\n",
       false, 2},
      {"a __gc field filled in after setmetatable",
       "local mt = {__gc = true}\nsetmetatable({}, mt)\nmt.__gc = " + kLoops + "\ncollectgarbage()\n", false,
       3},
      {"a finalizer that fills memory",
       "setmetatable({}, {__gc = function() local t = {} while true do t[#t + 1] = {} end end})\n"
       "collectgarbage()\n",
       false, 2},
      {"__gc assigned in the metatable of files",
       "getmetatable(io.stdout).__gc = " + kLoops + "\nio.tmpfile()\ncollectgarbage()\n", false, 2},
      {"__gc rawset into the metatable of files",
       "rawset(getmetatable(io.stdout), '__gc', " + kLoops + ")\nio.tmpfile()\ncollectgarbage()\n", false, 0},
      {"a __gc field added to a metatable set without one",
       "local mt = {}\nsetmetatable({}, mt)\nmt.__gc = " + kLoops + "\ncollectgarbage()\n", false, 0},
      {"__gc in the metatable of strings",
       "getmetatable('').__gc = " + kLoops +
           "\nlocal s = ('x'):rep(100)\ns = nil\ncollectgarbage()\ngetmetatable('').__gc = nil\n",
       false, 0},
      {"debug.setmetatable on a table", "debug.setmetatable({}, {__gc = " + kLoops + "})\ncollectgarbage()\n",
       true, 2},
      {"debug.setmetatable on a file",
       "debug.setmetatable(io.tmpfile(), {__gc = " + kLoops + "})\ncollectgarbage()\n", true, 2},
  };
  return rows;
}

TEST(ScriptFinalizers, AMacroCannotGiveATableOrAFileAFinalizer) {
  int m = 160;
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.what);
    bxtest::ScriptFolder folder;
    bxtest::ScriptMachine machine;
    bxtest::CycleDriver driver(machine.tp);
    // Small, so that a finalizer that fills memory would end soon even where
    // nothing else ends it.
    auto engine = BxMacroEngine::create(&machine.interp, &machine.tp, folder.macros().c_str(), way.debug,
                                        size_t{8} << 20);
    const std::string name = "m" + std::to_string(m);
    folder.dir().write("macros/" + name + ".lua", "function " + name + "()\n" + way.body + "end\n");
    bool ok = false;
    std::string error;
    ASSERT_TRUE(bxtest::returns_within(20, [&] {
      ok = engine->run_mcode(m, 0, 0, 0, 0);
      error = bxAPI_last_macro_error();
    }));
    if (way.refused_at == 0) {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(contains(error, name + ".lua:" + std::to_string(way.refused_at) + ": ")) << error;
      EXPECT_TRUE(contains(error, "a finalizer (__gc) runs where no stop can end it")) << error;
    }
    // The engine goes on, and so does a collection.
    EXPECT_TRUE(bxtest::returns_within(20, [&] { ok = engine->run_mcode(100, 0, 0, 0, 0); }));
    EXPECT_TRUE(ok) << bxAPI_last_macro_error();
    EXPECT_EQ(bxtest::lua_run(engine->lua(), "collectgarbage()"), "");
    ++m;
  }
}

TEST_F(PlcTest, APlcScriptCannotGiveATableAFinalizer) {
  const std::string script = "-- a finalizer\nsetmetatable({}, {__gc = " + kLoops +
                             "})\ncollectgarbage()\nfunction PLC_Script_Scan() end\n";
  int loaded = -1;
  ASSERT_TRUE(bxtest::returns_within(20, [&] { loaded = load(script); }));
  EXPECT_EQ(loaded, 0);
  const std::string error = bx_plc_last_error();
  EXPECT_TRUE(contains(error, "cell.lua:2: setmetatable: ")) << error;
  EXPECT_TRUE(contains(error, "a finalizer (__gc) runs where no stop can end it")) << error;
}

}  // namespace
