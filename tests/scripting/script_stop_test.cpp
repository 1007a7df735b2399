// A stop ends every script wherever it runs: a macro file's top level, a
// module it requires, a coroutine, a long library call; a PLC script looping
// at load or in PLC_Script_Init never holds the host's stop, unload, reload
// or the closing of its machine; a scan that never ends is counted late while
// it runs and disabled by the late-scan rule.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bxcore/scripting_api.h"
#include "plc_fixture.h"
#include "scripting/machine_lifetime.h"
#include "scripting/macro_engine.h"
#include "scripting/plc_runtime.h"
#include "support/fifo.h"
#include "support/returns_within.h"

namespace {

using bxtest::contains;
using bxtest::eventually;
using bxtest::lua_mark_started;
using bxtest::PlcTest;
using bxtest::TraceLog;

const std::string kStoppedTrace =
    " stopped part-way: the program was stopped or the machine disabled - check the machine before "
    "continuing";

struct LoopCase {
  const char* where;
  int m;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, text
  bool machine_disabled;                                   // planner abort instead of a program stop
};

TEST(MacroStop, AStopEndsAScriptWhereverItLoops) {
  const std::string loop = lua_mark_started() + "\nwhile true do end\n";
  const std::vector<LoopCase> cases = {
      {"the file's top level", 120, {{"macros/m120.lua", loop + "function m120() end\n"}}, false},
      {"a module the file requires",
       121,
       {{"macros/m121.lua", "local spin = require('spin')\nfunction m121() end\n"},
        {"Modules/spin.lua", loop + "return {}\n"}},
       false},
      {"a module required in the call",
       122,
       {{"macros/m122.lua", "function m122() require('spin') end\n"}, {"Modules/spin.lua", loop}},
       false},
      {"a coroutine made at the top level",
       123,
       {{"macros/m123.lua",
         "local co = coroutine.wrap(function()\n" + loop + "end)\nfunction m123() co() end\n"}},
       false},
      {"a loop that catches every error with pcall",
       127,
       {{"macros/m127.lua", "function m127()\n" + lua_mark_started() +
                                "\nwhile true do pcall(function() for i = 1, 100 do end end) end\nend\n"}},
       false},
      {"the file's top level, the machine disabled",
       124,
       {{"macros/m124.lua", loop + "function m124() end\n"}},
       true},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.where);
    bxtest::TempDir dir;
    for (const auto& [name, text] : c.files) dir.write(name, text);
    bxtest::ScriptMachine machine;
    bxtest::CycleDriver driver(machine.tp);
    auto engine = BxMacroEngine::create(&machine.interp, &machine.tp, (dir.path() / "macros").c_str(), false);
    TraceLog log;
    auto run = std::async(std::launch::async, [&] {
      const bool ok = engine->run_mcode(c.m, 0, 0, 0, 0);
      return std::make_pair(ok, std::string(bxAPI_last_macro_error()));
    });
    ASSERT_TRUE(bxtest::script_started(machine.tp));
    if (c.machine_disabled) {
      machine.tp.abort();
    } else {
      machine.interp.request_abort();
    }
    const auto [ok, error] = bxtest::finished(run);
    EXPECT_TRUE(ok) << "a stopped script counts as ended";
    EXPECT_EQ(error, "");
    EXPECT_TRUE(log.has("macro W m" + std::to_string(c.m) + kStoppedTrace));
  }
}

// stop_now(): the program is stopped at this point of the script, as a stop
// from the operator would arrive.
int stop_now(lua_State* L) {
  static_cast<BxInterp*>(lua_touserdata(L, lua_upvalueindex(1)))->request_abort();
  return 0;
}

// The count hook cannot look in during one library call; a stop that arrived
// meanwhile must still end the script as stopped, not as finished.
TEST(MacroStop, AStopDuringALongLibraryCallEndsTheScriptAsStopped) {
  bxtest::TempDir dir;
  dir.write("macros/m125.lua",
            "function m125()\n"
            "  stop_now()\n"
            "  found = string.rep('a', 200):find('.-.-.-b')\n"
            "end\n");
  bxtest::ScriptMachine machine;
  bxtest::CycleDriver driver(machine.tp);
  auto engine = BxMacroEngine::create(&machine.interp, &machine.tp, (dir.path() / "macros").c_str(), false);
  lua_pushlightuserdata(engine->lua(), &machine.interp);
  lua_pushcclosure(engine->lua(), stop_now, 1);
  lua_setglobal(engine->lua(), "stop_now");
  TraceLog log;
  EXPECT_TRUE(engine->run_mcode(125, 0, 0, 0, 0));
  EXPECT_STREQ(bxAPI_last_macro_error(), "");
  EXPECT_TRUE(log.has("macro W m125" + kStoppedTrace));
  EXPECT_TRUE(machine.tp.is_aborting()) << "a stopped script aborts the planner";
}

// The worker holds the interpreter's state while its program runs a script;
// a script that loops lets readers in at its count checks, so neither the
// PLC (whose stop waits for its scan) nor a host reading the state waits on it.
TEST_F(PlcTest, AMacroThatLoopsHoldsUpNeitherThePlcNorAHostReader) {
  bxtest::TempDir dir;
  dir.write("macros/m129.lua", "function m129()\n" + lua_mark_started() + "\nwhile true do end\nend\n");
  bxAPI_init_lua_mcodes(&machine.interp, &machine.tp, (dir.path() / "macros").c_str(), false);
  bxtest::CycleDriver driver(machine.tp);
  ASSERT_TRUE(machine.interp.start(&machine.tp));
  machine.interp.submit_line("M129");
  ASSERT_TRUE(bxtest::script_started(machine.tp));
  ASSERT_EQ(load(R"(
local seen = bx.reg_create("test/Seen")
function PLC_Script_Scan() bx.reg_set(seen, bx.reg_get(seen) + 1 + 0 * bx.tool_get_current()) end
)"),
            1);
  ASSERT_EQ(bx_plc_start(), 1);
  EXPECT_TRUE(reg_reaches("test/Seen", 3)) << "the PLC reads the interpreter while the macro loops";
  EXPECT_TRUE(bxtest::returns_within(60, [] { bx_plc_stop(); }));
  int tool = -1;
  EXPECT_TRUE(bxtest::returns_within(60, [&] {
    tool = machine.interp.with_state_locked([&] { return machine.interp.state().current_tool; });
  }));
  EXPECT_EQ(tool, 0);
  EXPECT_TRUE(bxtest::returns_within(60, [&] { machine.interp.stop(); }));
}

// A scan that waits in a bx call (here for the interpreter, which a host
// holds for well over fifty periods) is one late scan, not one per period it
// waited: the PLC goes on scanning. (A macro no longer holds the interpreter
// while it runs: a scan never waits on one.)
TEST_F(PlcTest, AScanThatWaitedOnTheInterpreterIsOneLateScan) {
  ASSERT_EQ(load(R"(
local seen = bx.reg_create("test/Seen")
function PLC_Script_Scan() bx.reg_set(seen, bx.reg_get(seen) + 1 + 0 * bx.tool_get_current()) end
)",
                 10),
            1);
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(reg_reaches("test/Seen", 3));
  auto host = std::async(std::launch::async, [&] {
    return machine.interp.with_state_locked([&] {
      // Held until the scan waits for it, then for sixty periods more.
      if (!eventually([&] { return machine.interp.state_lock().has_waiters(); })) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      return true;
    });
  });
  EXPECT_TRUE(bxtest::finished(host)) << "the scan waited for the interpreter";
  // Three scans more: the one that waited has been counted.
  const double seen = reg("test/Seen");
  EXPECT_TRUE(reg_reaches("test/Seen", seen + 3)) << "the PLC scans on";
  EXPECT_EQ(bx_plc_running(), 1) << bx_plc_last_error();
  EXPECT_STREQ(bx_plc_last_error(), "");
  EXPECT_GE(bx_plc_overrun_count(), 1) << "the scan that waited was late";
}

// ---- the PLC ----

const std::string kGoodPlc = R"(
local scans = bx.reg_create("test/Scans")
function PLC_Script_Scan() bx.reg_set(scans, bx.reg_get(scans) + 1) end
)";

void overwrite(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::trunc) << text;
}

TEST_F(PlcTest, ClosingCallsEndAScriptLoopingAtLoadOrInInit) {
  struct ClosingCall {
    const char* name;
    // Ends the looping call; plc is the script file, which it may rewrite first.
    std::function<void(const std::filesystem::path& plc)> close;
    bool loads_again;  // the call loads a script of its own afterwards
  };
  const std::vector<ClosingCall> calls = {
      {"bx_plc_stop", [](const std::filesystem::path&) { bx_plc_stop(); }, false},
      {"bx_plc_unload", [](const std::filesystem::path&) { bx_plc_unload(); }, false},
      {"bx_plc_load_source",
       [this](const std::filesystem::path&) {
         EXPECT_EQ(load(kGoodPlc), 1) << bx_plc_last_error();
         EXPECT_EQ(bx_plc_start(), 1) << bx_plc_last_error();
       },
       true},
      {"bx_plc_reload",
       [](const std::filesystem::path& plc) {
         overwrite(plc, kGoodPlc);
         EXPECT_EQ(bx_plc_reload(), 1) << bx_plc_last_error();
       },
       true},
      {"closing the machine",
       [this](const std::filesystem::path&) { bx_scripting_forget_machine(&machine.tp, &machine.interp); },
       false},
  };
  // Both loop on line 3 of the file.
  const std::string loop = lua_mark_started() + "\nwhile true do end\n";
  struct Where {
    const char* name;
    std::string script;
    bool in_init;
  };
  const Where wheres[] = {
      {"the top level", "-- loops as it loads\n" + loop + "function PLC_Script_Scan() end\n", false},
      {"PLC_Script_Init", "function PLC_Script_Init()\n" + loop + "end\nfunction PLC_Script_Scan() end\n",
       true},
      {"PLC_Script_Init, catching every error",
       "function PLC_Script_Init()\n" + lua_mark_started() +
           "\nwhile true do pcall(function() for i = 1, 100 do end end) end\nend\n"
           "function PLC_Script_Scan() end\n",
       true},
  };
  for (const Where& where : wheres) {
    for (const ClosingCall& call : calls) {
      SCOPED_TRACE(std::string(call.name) + " while the script loops in " + where.name);
      bxtest::TempDir dir;
      const auto plc = dir.write("plc.lua", where.script);
      // Both registers outlive the row's script: the checks must see this row's writes.
      for (const char* path : {"test/Started", "test/Scans"}) {
        if (BxIOPoint* point = machine.tp.io()->find_point_path(path)) point->write(0);
      }
      if (where.in_init) {
        ASSERT_EQ(bx_plc_load_file(&machine.interp, &machine.tp, plc.c_str(), 5), 1);
      }
      auto host = std::async(std::launch::async, [&] {
        return where.in_init ? bx_plc_start()
                             : bx_plc_load_file(&machine.interp, &machine.tp, plc.c_str(), 5);
      });
      ASSERT_TRUE(bxtest::script_started(machine.tp));
      EXPECT_EQ(bx_plc_running(), 0) << "no scan runs while the script loads or starts";
      EXPECT_TRUE(bxtest::returns_within(60, [&] { call.close(plc); }));
      EXPECT_EQ(bxtest::finished(host), 0) << "the looping call was ended";
      if (call.loads_again) {
        EXPECT_TRUE(reg_reaches("test/Scans", 2)) << "the new script runs";
      } else {
        EXPECT_EQ(bx_plc_running(), 0);
        const std::string error = bx_plc_last_error();
        EXPECT_TRUE(
            contains(error, "plc.lua:3: stopped part-way: the PLC was stopped, unloaded or loaded again"))
            << error;
      }
      bx_plc_unload();
    }
  }
}

// The count hook cannot look in while the script waits in one library call
// (here a read of a pipe the test holds); a stop that arrived meanwhile must
// still end the load or the start as stopped, not as finished.
TEST_F(PlcTest, AStopDuringALongLibraryCallEndsTheScriptAsStopped) {
  struct Where {
    const char* name;
    bool in_init;
  };
  const Where wheres[] = {{"the top level", false}, {"PLC_Script_Init", true}};
  for (const Where& where : wheres) {
    SCOPED_TRACE(where.name);
    bxtest::TempDir dir;
    const auto fifo = dir.path() / "slow";
    ASSERT_TRUE(bxtest::make_fifo(fifo));
    const std::string read = "got = io.open([[" + fifo.string() + "]]):read('a')\n";
    const std::string script =
        where.in_init ? "function PLC_Script_Init()\n" + read + "end\nfunction PLC_Script_Scan() end\n"
                      : read + "function PLC_Script_Scan() end\n";
    if (where.in_init) {
      ASSERT_EQ(load(script), 1) << bx_plc_last_error();
    }
    auto host = std::async(std::launch::async, [&] { return where.in_init ? bx_plc_start() : load(script); });
    bxtest::FifoWriter writer;
    ASSERT_TRUE(writer.open_when_read(fifo, 60)) << "the script reads the pipe";
    auto stop = std::async(std::launch::async, [] { bx_plc_stop(); });
    ASSERT_TRUE(
        eventually([] { return BxPlcRuntime::instance().script_must_end(); }, std::chrono::seconds(60)))
        << "the stop waits for the script";
    writer.close();  // the read returns, and the script with it
    EXPECT_EQ(bxtest::finished(host), 0) << "the stopped call did not finish";
    bxtest::finished(stop);
    EXPECT_EQ(bx_plc_running(), 0);
    const std::string error = bx_plc_last_error();
    EXPECT_EQ(error, "cell.lua: stopped part-way: the PLC was stopped, unloaded or loaded again");
    bx_plc_unload();
  }
}

TEST_F(PlcTest, AScanThatNeverEndsCountsAsLateWhileItRunsAndIsDisabled) {
  TraceLog log;
  ASSERT_EQ(load("function PLC_Script_Scan() while true do end end", 5), 1);
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(eventually([] { return bx_plc_running() == 0; }));
  EXPECT_EQ(bx_plc_overrun_count(), 50);
  EXPECT_EQ(reg("core/plc/Overruns"), 50.0);
  EXPECT_EQ(reg("core/plc/Running"), 0.0);
  EXPECT_EQ(bx_plc_error_count(), 0) << "a late scan is no failed scan";
  const std::string error = bx_plc_last_error();
  EXPECT_EQ(error.rfind("disabled — 50 consecutive scans overran the 5 ms period (last ", 0), 0u) << error;
  EXPECT_TRUE(log.has("plc W " + error));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_TRUE(contains(log.lines().front(), " ms budget (1 in a row). The PLC is now running slower"))
      << log.lines().front();
  // Stopped and started again, it is counted afresh.
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(eventually([] { return bx_plc_running() == 0; }));
  EXPECT_EQ(bx_plc_overrun_count(), 100);
}

}  // namespace
