// M-code scripts called from G-code lines through the interpreter's hooks.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bxcore/scripting_api.h"
#include "script_fixture.h"
#include "scripting/machine_lifetime.h"
#include "support/returns_within.h"

namespace {

class McodeFromGcode : public ::testing::Test {
 protected:
  void SetUp() override {
    bxAPI_init_lua_mcodes(&machine.interp, &machine.tp, folder.macros().c_str(), false);
  }
  void TearDown() override { bx_scripting_forget_machine(&machine.tp, &machine.interp); }

  bxtest::ScriptFolder folder;
  bxtest::ScriptMachine machine;
  bxtest::CycleDriver driver{machine.tp};
};

TEST_F(McodeFromGcode, AScriptGetsTheBlocksWords) {
  const auto result = machine.interp.run_line("M109 P1.5 R3");
  ASSERT_TRUE(result.ok()) << result.error().message;
  BxIO& io = *machine.tp.io();
  EXPECT_EQ(io.find_point_path("test/P")->read(), 1.5);
  EXPECT_EQ(io.find_point_path("test/Q")->read(), 0.0) << "an absent word is 0";
  EXPECT_EQ(io.find_point_path("test/R")->read(), 3.0);
  EXPECT_EQ(io.read_text(io.find_point_path("test/Given")), "PR");
}

TEST_F(McodeFromGcode, AFailingScriptFailsTheBlockWithItsError) {
  const auto result = machine.interp.run_line("M102 P0");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message.rfind("M102 macro failed: ", 0), 0u) << result.error().message;
  EXPECT_TRUE(bxtest::contains(result.error().message, "m102.lua:3: P must be at least 1"));
}

TEST_F(McodeFromGcode, AnMCodeWithoutAScriptIsUnhandled) {
  const auto result = machine.interp.run_line("M150");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(bxtest::contains(result.error().message, "Unhandled M-code M150")) << result.error().message;
}

// The interpreter's stop returns although the program's M code sits in a
// loop at the top level of its script file.
TEST_F(McodeFromGcode, TheInterpretersStopReturns) {
  folder.dir().write("macros/m126.lua",
                     bxtest::lua_mark_started() + "\nwhile true do end\nfunction m126() end\n");
  ASSERT_TRUE(machine.interp.start(&machine.tp));
  machine.interp.submit_line("M126");
  ASSERT_TRUE(bxtest::script_started(machine.tp));
  EXPECT_TRUE(bxtest::returns_within(60, [&] { machine.interp.stop(); }));
  EXPECT_FALSE(machine.interp.is_busy());
}

// A tool change that a stop ends part-way never records the new tool: the
// spindle may hold the old one, none, or the new one not yet clamped.
TEST(ToolChangeStop, AToolChangeStoppedPartWayKeepsTheToolItHad) {
  struct Case {
    const char* what;
    std::string m6;  // the script, empty for the example m6.lua
    // The operator's answer to the script's dialog, given while the stop arrives.
    std::function<bool(bxtest::ScriptMachine&)> answer;
  };
  const auto stop = [](bxtest::ScriptMachine& m) {
    m.interp.request_abort();
    return true;
  };
  const Case cases[] = {
      {"the example's dialog open at the stop, then cancelled", "",
       [](bxtest::ScriptMachine& m) {
         m.interp.request_abort();
         return false;
       }},
      {"a stop during a long library call",
       "function m6()\n  bx.msgbox('go')\n  found = string.rep('a', 200):find('.-.-.-b')\nend\n", stop},
      {"a stop while the script loops", "function m6()\n  bx.msgbox('go')\n  while true do end\nend\n", stop},
      {"the machine disabled while the script loops",
       "function m6()\n  bx.msgbox('go')\n  while true do end\nend\n",
       [](bxtest::ScriptMachine& m) {
         m.tp.abort();
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    const std::filesystem::path macros =
        c.m6.empty() ? bxtest::fixture("../../examples/macros") : dir.path() / "macros";
    if (!c.m6.empty()) dir.write("macros/m6.lua", c.m6);
    bxtest::ScriptMachine machine;
    bxtest::CycleDriver driver(machine.tp);
    bxAPI_init_lua_mcodes(&machine.interp, &machine.tp, macros.c_str(), false);
    machine.interp.with_state_locked([&] { machine.interp.state().current_tool = 2; });
    bxAPI_set_msgbox_handler([&](const std::string&) { return c.answer(machine); });
    // The handler uses this row's machine: it goes with the row, however the row ends.
    struct HandlerReset {
      ~HandlerReset() { bxAPI_set_msgbox_handler(nullptr); }
    } handler_reset;
    ASSERT_TRUE(machine.interp.start(&machine.tp));
    machine.interp.submit_line("T5 M6");
    ASSERT_TRUE(bxtest::returns_within(60, [&] { machine.interp.wait_idle(); }));
    EXPECT_TRUE(machine.interp.has_error()) << "the change did not finish";
    const BxError error = machine.interp.last_error();
    EXPECT_EQ(error.code, -7);
    EXPECT_EQ(error.message,
              "M6 tool change to T5 stopped part-way: T2 stays recorded as the tool in the spindle - check "
              "which tool the spindle holds before going on");
    EXPECT_EQ(machine.interp.state().current_tool, 2);
    machine.interp.stop();
    bx_scripting_forget_machine(&machine.tp, &machine.interp);
  }
}

}  // namespace
