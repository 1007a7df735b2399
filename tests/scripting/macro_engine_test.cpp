// The M-code script engine: finding, loading and reloading scripts, calling
// m<N>(p, q, r, l), its failure texts, the stop hook and the modal restore.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "bxcore/scripting_api.h"
#include "script_fixture.h"
#include "scripting/macro_engine.h"
#include "support/returns_within.h"

namespace {

using bxtest::lua_number;
using bxtest::lua_value;

using bxtest::TraceLog;

class MacroEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<BxMacroEngine> make(bool allow_debug = false) {
    return BxMacroEngine::create(&machine.interp, &machine.tp, folder.macros().c_str(), allow_debug);
  }

  bxtest::ScriptFolder folder;
  bxtest::ScriptMachine machine;
  // A call first waits for queued motion, which only a running cycle ends.
  bxtest::CycleDriver driver{machine.tp};
};

TEST_F(MacroEngineTest, FindsOnlyPositiveNumbersWithAScriptFile) {
  auto engine = make();
  EXPECT_TRUE(engine->has_mcode(100));
  EXPECT_FALSE(engine->has_mcode(199));
  for (int m : {0, -100}) {
    EXPECT_FALSE(engine->has_mcode(m)) << m;
    EXPECT_FALSE(engine->run_mcode(m, 0, 0, 0, 0)) << m;
    EXPECT_STREQ(bxAPI_last_macro_error(), "");
  }
  // A missing script is no failure text: the interpreter reports it as unhandled.
  EXPECT_FALSE(engine->run_mcode(199, 0, 0, 0, 0));
  EXPECT_STREQ(bxAPI_last_macro_error(), "");
}

TEST_F(MacroEngineTest, DefaultFolderAndModulesFolderBesideIt) {
  auto engine = BxMacroEngine::create(&machine.interp, &machine.tp, nullptr, false);
  EXPECT_EQ(engine->macro_folder(), "mcodes");
  EXPECT_EQ(lua_value(engine->lua(), "package.path"), "mcodes/?.lua;./Modules/?.lua");
  EXPECT_EQ(lua_value(engine->lua(), "package.cpath"), "");
}

TEST_F(MacroEngineTest, PassesTheWordsAndRunsTopLevelCodeOnce) {
  auto engine = make();
  ASSERT_TRUE(engine->run_mcode(100, 1.5, -2, 3, 4));
  ASSERT_TRUE(engine->run_mcode(100, 5, 6, 7, 8));
  lua_State* L = engine->lua();
  EXPECT_EQ(lua_value(L, "table.concat(last_words, ',')"), "5.0,6.0,7.0,8.0");
  EXPECT_EQ(lua_number(L, "calls_m100"), 2);
  EXPECT_EQ(lua_number(L, "loads_m100"), 1) << "an unchanged script is not loaded again";
}

TEST_F(MacroEngineTest, ReloadsAScriptWhoseFileChanged) {
  auto engine = make();
  ASSERT_TRUE(engine->run_mcode(100, 0, 0, 0, 0));
  const auto file = folder.macros() / "m100.lua";
  {
    std::ofstream out(file, std::ios::app);
    out << "\nedited = true\n";
  }
  bxtest::touch_later(file);
  ASSERT_TRUE(engine->run_mcode(100, 0, 0, 0, 0));
  EXPECT_EQ(lua_number(engine->lua(), "loads_m100"), 2);
  EXPECT_EQ(lua_value(engine->lua(), "edited"), "true");
}

TEST_F(MacroEngineTest, ModulesResolveByDottedNameAndReloadAfterAnEdit) {
  auto engine = make();
  ASSERT_TRUE(engine->run_mcode(107, 21, 0, 0, 0)) << bxAPI_last_macro_error();
  lua_State* L = engine->lua();
  EXPECT_EQ(lua_number(L, "result_m107"), 42);
  ASSERT_TRUE(engine->run_mcode(107, 1, 0, 0, 0));
  EXPECT_EQ(lua_number(L, "module_loads"), 1);

  // An edit of the module unloads it and reloads the script that required it.
  const auto module = folder.path() / "Modules" / "util" / "math.lua";
  bxtest::touch_later(module);
  ASSERT_TRUE(engine->run_mcode(107, 1, 0, 0, 0));
  EXPECT_EQ(lua_number(L, "module_loads"), 2);

  // A module in the macro folder wins over the Modules folder.
  folder.dir().write("macros/util/math.lua", "local M = {} function M.twice(x) return -x end return M\n");
  bxtest::touch_later(module, 10);
  ASSERT_TRUE(engine->run_mcode(107, 3, 0, 0, 0));
  EXPECT_EQ(lua_number(L, "result_m107"), -3);
}

// A module the file's top level required stays loaded when the top level
// fails or is stopped after it; an edit of it must still be seen once the
// macro is mended.
TEST_F(MacroEngineTest, AModuleLoadedByATopLevelThatDidNotFinishIsReloadedAfterItsEdit) {
  struct Case {
    const char* how;
    int m;
    std::string rest_of_top_level;
    bool stopped;
  };
  const Case cases[] = {
      {"failed", 140, "error('bug')\n", false},
      {"stopped", 141, bxtest::lua_mark_started() + "\nwhile true do end\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string name = "m" + std::to_string(c.m);
    const std::string module = "Modules/edited" + std::to_string(c.m) + ".lua";
    const std::string head = "local u = require('edited" + std::to_string(c.m) + "')\nvalue = u.v\n";
    folder.dir().write(module, "return {v = 1}\n");
    const auto macro = folder.dir().write("macros/" + name + ".lua", head + c.rest_of_top_level);
    auto engine = make();
    if (c.stopped) {
      auto run = std::async(std::launch::async, [&] { return engine->run_mcode(c.m, 0, 0, 0, 0); });
      ASSERT_TRUE(bxtest::script_started(machine.tp));
      machine.interp.request_abort();
      EXPECT_TRUE(bxtest::finished(run));
      machine.interp.stop();  // lets the abort go
      machine.tp.reset_done();
    } else {
      EXPECT_FALSE(engine->run_mcode(c.m, 0, 0, 0, 0));
    }
    // The integrator edits the module and mends the macro.
    folder.dir().write(module, "return {v = 2}\n");
    bxtest::touch_later(folder.path() / module);
    folder.dir().write("macros/" + name + ".lua", head + "function " + name + "() end\n");
    bxtest::touch_later(macro, 10);
    ASSERT_TRUE(engine->run_mcode(c.m, 0, 0, 0, 0)) << bxAPI_last_macro_error();
    EXPECT_EQ(lua_number(engine->lua(), "value"), 2) << "the edited module is used";
  }
}

// A script, a module or a file loaded by a script that is no regular file is
// refused at once with its path and why: opening a pipe would hold the
// interpreter, and a stop waiting for it, until a writer came; a device would
// be read without end; a folder has no text.
TEST_F(MacroEngineTest, ScriptFilesAreReadOnlyFromRegularFiles) {
  namespace fs = std::filesystem;
  auto engine = make();
  lua_State* L = engine->lua();
  struct Case {
    const char* what;
    const char* why;
    // How loadfile and dofile word it, as Lua's own do where they fail too.
    const char* by_loadfile;
  };
  int m = 60;
  for (const Case& c : {Case{"pipe", "is not a regular file", "cannot open %s (is not a regular file)"},
                        Case{"device", "is not a regular file", "cannot open %s (is not a regular file)"},
                        Case{"folder", "is a directory", "cannot read %s: Is a directory"}}) {
    SCOPED_TRACE(c.what);
    ++m;
    const fs::path script = folder.macros() / ("m" + std::to_string(m) + ".lua");
    const std::string module = "bad" + std::to_string(m);
    const fs::path module_path = folder.macros() / (module + ".lua");
    ASSERT_TRUE(bxtest::make_refused_file(c.what, script));
    ASSERT_TRUE(bxtest::make_refused_file(c.what, module_path));
    EXPECT_TRUE(engine->has_mcode(m));

    bool ran = true;
    std::string error;
    EXPECT_TRUE(bxtest::returns_within(
        10,
        [&] {
          ran = engine->run_mcode(m, 0, 0, 0, 0);
          error = bxAPI_last_macro_error();
        },
        bxtest::free_reader_of(script)));
    EXPECT_FALSE(ran);
    EXPECT_EQ(error, "cannot open " + script.string() + " (" + c.why + ")");

    const std::string refused = "cannot open " + module_path.string() + " (" + c.why + ")";
    std::string required, loaded, done;
    EXPECT_TRUE(bxtest::returns_within(
        10,
        [&] {
          required = bxtest::lua_run(L, "require('" + module + "')");
          loaded = lua_value(L, "select(2, loadfile('" + module_path.string() + "'))");
          done = bxtest::lua_run(L, "dofile('" + module_path.string() + "')");
        },
        bxtest::free_reader_of(module_path)));
    EXPECT_NE(required.find(refused), std::string::npos) << required;
    std::string by_loadfile = c.by_loadfile;
    by_loadfile.replace(by_loadfile.find("%s"), 2, module_path.string());
    EXPECT_EQ(loaded, by_loadfile);
    EXPECT_EQ(done, by_loadfile);
  }
}

TEST_F(MacroEngineTest, NoCModuleAndNoDebugLibraryUnlessAllowed) {
  auto engine = make();
  lua_State* L = engine->lua();
  EXPECT_EQ(lua_value(L, "debug"), "nil");
  EXPECT_EQ(lua_value(L, "type(io) .. type(os)"), "tabletable");
  EXPECT_NE(bxtest::lua_run(L, "require('socket.core')"), "");
  EXPECT_EQ(lua_value(make(true)->lua(), "type(debug)"), "table");
}

struct FailureCase {
  int m;
  double p;
  std::string last_error;  // "" = exact text not checked, see contains
  std::string contains;
  std::string trace;
};

TEST_F(MacroEngineTest, FailuresLeaveTheirTextAndAWarning) {
  const std::vector<FailureCase> cases = {
      {102, 0, "", "m102.lua:3: P must be at least 1", "macro W m102 failed: "},
      {104, 0, "m104.lua defines no function m104(p, q, r, l)", "",
       "macro W m104.lua defines no function m104(p, q, r, l)"},
      {105, 0, "", "m105.lua:2:", "macro W "},
      {108, 0, "", "m108 cannot start here", "macro W "},
  };
  auto engine = make();
  for (const auto& c : cases) {
    TraceLog log;
    EXPECT_FALSE(engine->run_mcode(c.m, c.p, 0, 0, 0)) << c.m;
    const std::string error = bxAPI_last_macro_error();
    if (!c.last_error.empty()) {
      EXPECT_EQ(error, c.last_error);
    }
    if (!c.contains.empty()) {
      EXPECT_NE(error.find(c.contains), std::string::npos) << error;
    }
    ASSERT_FALSE(log.lines().empty()) << c.m;
    EXPECT_EQ(log.lines().back().rfind(c.trace, 0), 0u) << log.lines().back();
  }
  // bx.fail aborts the planner's motion without raising the user abort.
  EXPECT_FALSE(machine.tp.abort_requested());
  // The state survives failures: a good script still runs afterwards.
  EXPECT_TRUE(engine->run_mcode(102, 2, 0, 0, 0));
  EXPECT_STREQ(bxAPI_last_macro_error(), "");
}

TEST_F(MacroEngineTest, ALoadErrorIsTriedAgainOnTheNextCall) {
  auto engine = make();
  EXPECT_FALSE(engine->run_mcode(105, 0, 0, 0, 0));
  EXPECT_NE(engine->error_text().find("m105.lua"), std::string::npos);
  folder.dir().write("macros/m105.lua", "function m105() fixed = true end\n");
  EXPECT_TRUE(engine->run_mcode(105, 0, 0, 0, 0)) << bxAPI_last_macro_error();
  EXPECT_EQ(lua_value(engine->lua(), "fixed"), "true");
}

// set_modes(): switches every modal value a script call must give back.
int set_modes(lua_State* L) {
  auto* interp = static_cast<BxInterp*>(lua_touserdata(L, lua_upvalueindex(1)));
  interp->with_state_locked([&] {
    BxInterpState& s = interp->state();
    s.distance_mode = 1;
    s.arc_distance_mode = 1;
    s.units = Inches;
    s.plane = 1;
    s.feed_mode = 1;
    s.feed_rate = 12.5;
  });
  return 0;
}

TEST_F(MacroEngineTest, GivesTheModalStateBack) {
  auto engine = make();
  lua_pushlightuserdata(engine->lua(), &machine.interp);
  lua_pushcclosure(engine->lua(), set_modes, 1);
  lua_setglobal(engine->lua(), "set_modes");
  machine.interp.with_state_locked([&] { machine.interp.state().feed_rate = 250.0; });
  ASSERT_TRUE(engine->run_mcode(106, 0, 0, 0, 0)) << bxAPI_last_macro_error();
  EXPECT_EQ(lua_value(engine->lua(), "table.concat(modes_inside, ',')"), "91,20");
  const BxInterpState& s = machine.interp.state();
  EXPECT_EQ(s.distance_mode, 0);
  EXPECT_EQ(s.arc_distance_mode, 0);
  EXPECT_EQ(s.units, Millimetres);
  EXPECT_EQ(s.plane, 0);
  EXPECT_EQ(s.feed_mode, 0);
  EXPECT_EQ(s.feed_rate, 250.0);
  // Also when the call fails after switching.
  ASSERT_EQ(bxtest::lua_run(engine->lua(), "function m106() set_modes() error('late') end"), "");
  EXPECT_FALSE(engine->run_mcode(106, 0, 0, 0, 0));
  EXPECT_EQ(s.units, Millimetres);
  EXPECT_EQ(s.feed_rate, 250.0);
}

TEST_F(MacroEngineTest, MovesTheMachineThroughBx) {
  if (!machine.interp.run_line("G1 X0 F100").ok()) GTEST_SKIP() << "the interpreter runs no motion yet";
  auto engine = make();
  ASSERT_TRUE(engine->run_mcode(101, 12.5, 3000, 0, 0)) << bxAPI_last_macro_error();
  EXPECT_NEAR(machine.tp.position().x, 12.5, 1e-6);
  EXPECT_NEAR(lua_number(engine->lua(), "moved_to"), 12.5, 1e-6);
}

TEST_F(MacroEngineTest, AStopEndsAScriptThatNeverYields) {
  auto engine = make();
  TraceLog log;
  // The error text belongs to the thread that ran the script.
  auto run = std::async(std::launch::async, [&] {
    const bool ok = engine->run_mcode(103, 0, 0, 0, 0);
    return std::make_pair(ok, std::string(bxAPI_last_macro_error()));
  });
  ASSERT_TRUE(bxtest::script_started(machine.tp));
  machine.interp.request_abort();
  const auto [ok, error] = bxtest::finished(run);
  EXPECT_TRUE(ok) << "a stopped script counts as ended";
  EXPECT_EQ(error, "");
  EXPECT_EQ(lua_value(engine->lua(), "m103_started"), "true");
  EXPECT_TRUE(log.has(
      "macro W m103 stopped part-way: the program was stopped or the machine disabled - check the machine "
      "before continuing"));
}

TEST_F(MacroEngineTest, AUserAbortOfThePlannerAlsoStopsIt) {
  auto engine = make();
  auto run = std::async(std::launch::async, [&] { return engine->run_mcode(103, 0, 0, 0, 0); });
  ASSERT_TRUE(bxtest::script_started(machine.tp));
  machine.tp.abort();
  EXPECT_TRUE(bxtest::finished(run));
}

}  // namespace
