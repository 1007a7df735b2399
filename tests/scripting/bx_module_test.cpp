// The bx table and its controller, motion, tool, message and program
// functions.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "bxcore/scripting_api.h"
#include "script_fixture.h"
#include "scripting/macro_engine.h"

namespace {

using bxtest::contains;
using bxtest::ScriptState;
using bxtest::TraceLog;

class BxModuleTest : public ::testing::Test {
 protected:
  // Declared first so that it outlives the two states that point into it.
  bxtest::ScriptMachine machine;
  ScriptState macro{&machine.interp, &machine.tp, BxScriptKind::macro};
  ScriptState plc{&machine.interp, &machine.tp, BxScriptKind::plc};
};

// The function is defined and called in one expression, because value() evaluates an expression.
// Constants in bx are skipped by the type check.
constexpr const char* kCountFunctions =
    "(function() local n = 0 for _, v in pairs(bx) do if type(v) == 'function' then n = n + 1 end end "
    "return n end)()";

TEST_F(BxModuleTest, EachKindOfStateGetsItsFunctionsAndConstants) {
  // Adding or removing a bx function changes these totals, so they must be updated with it.
  EXPECT_EQ(macro.value(kCountFunctions), "49");
  EXPECT_EQ(plc.value(kCountFunctions), "37");
  EXPECT_EQ(macro.value("bx.HOST"), "core");
  EXPECT_EQ(plc.value("bx.HOST"), "plc");
  // The two type names are joined: the macro has exec_line but no on_change, giving "functionnil",
  // and the PLC has the reverse.
  EXPECT_EQ(macro.value("type(bx.exec_line) .. type(bx.on_change)"), "functionnil");
  EXPECT_EQ(plc.value("type(bx.exec_line) .. type(bx.on_change)"), "nilfunction");

  // A signal constant is the signal's index in the canonical list. Starting at -1 makes the test
  // stop below if the name is not found.
  int estop = -1;
  for (int i = 0; i < BxIO::canonical_signal_count(); ++i) {
    if (std::string(BxIO::canonical_signal_id(i)) == "ISIG_ESTOP") estop = i;
  }
  ASSERT_GE(estop, 0);
  EXPECT_EQ(macro.value("bx.ISIG_ESTOP"), std::to_string(estop));
  EXPECT_EQ(macro.value("table.concat({bx.AXIS_X, bx.AXIS_W, bx.SPINDLE_CCW, bx.IO_OUTPUT}, ',')"),
            "0,8,-1,1");
}

TEST_F(BxModuleTest, PositionsToolsAndModesComeFromTheInterpreter) {
  // The state is changed under the interpreter's lock, in one step for all the values read below.
  machine.interp.with_state_locked([&] {
    BxInterpState& s = machine.interp.state();
    s.work_pos.y = 4.5;
    s.machine_pos.z = -7.25;
    s.selected_tool = 12;
    s.current_tool = 3;
    s.spindle_dir = 1;
    s.spindle_speed = 1800;
    s.units = Inches;
    s.distance_mode = 1;
    s.feed_rate = 40;
  });
  for (const ScriptState* state : {&macro, &plc}) {
    EXPECT_EQ(state->value("bx.axis_get_pos(bx.AXIS_Y)"), "4.5");
    EXPECT_EQ(state->value("bx.axis_get_machine_pos(2)"), "-7.25");
    // An axis index outside the range reads as 0 and does not raise, so the sum of the three is
    // 0.0.
    EXPECT_EQ(state->value("bx.axis_get_pos(9) + bx.axis_get_pos(-1) + bx.axis_get_actual_machine_pos(9)"),
              "0.0");
    EXPECT_EQ(state->value("bx.tool_get_selected() .. ',' .. bx.tool_get_current()"), "12,3");
    EXPECT_EQ(state->value("bx.spindle_get_dir() .. bx.spindle_get_rpm()"), "CCW1800.0");
    // Units and distance mode are answered as G-code numbers: 20 for inches here, and 91 for
    // incremental distance below.
    EXPECT_EQ(state->value("bx.units()"), "20");
    EXPECT_EQ(state->value("bx.cntl_get_feed_rate()"), "40.0");
    EXPECT_EQ(state->value("bx.cntl_get_line_nbr()"), "0");
  }
  EXPECT_EQ(macro.value("bx.dist_mode()"), "91");
}

TEST_F(BxModuleTest, ToolSetCurrentTakesOnlyToolNumbers) {
  EXPECT_EQ(macro.run("bx.tool_set_current(7)"), "");
  EXPECT_EQ(machine.interp.state().current_tool, 7);
  const std::string error = macro.run("bx.tool_set_current(-1)");
  EXPECT_TRUE(contains(error, "test:1: tool_set_current: tool number must be >= 0 (got -1)")) << error;
  EXPECT_TRUE(contains(macro.run("bx.tool_set_current('x')"), "bad argument #1 to 'tool_set_current'"));
  // Neither refused call changed the tool, so the 7 set first is still there.
  EXPECT_EQ(machine.interp.state().current_tool, 7);
}

TEST_F(BxModuleTest, OverridesAndAbortReachThePlanner) {
  // The override lives in the planner, so the PLC reads what the macro set. A negative value is
  // stored as 0.
  EXPECT_EQ(macro.run("bx.cntl_set_fro(1.5)"), "");
  EXPECT_EQ(plc.value("bx.cntl_get_fro()"), "1.5");
  EXPECT_EQ(macro.run("bx.cntl_set_fro(-2)"), "");
  EXPECT_EQ(machine.tp.get_fro(), 0.0);
  EXPECT_EQ(macro.run("bx.abort()"), "");
  EXPECT_FALSE(machine.tp.abort_requested()) << "a script abort is not the operator's";
}

TEST_F(BxModuleTest, PrintGoesToTheTraceAsMacroOutput) {
  TraceLog log;
  // Values are joined by tabs, nil is printed as a word and __tostring is honoured. The trace
  // names the source "macro" even though the PLC printed it.
  EXPECT_EQ(plc.run("print('a', 1, nil, setmetatable({}, {__tostring = function() return 'T' end}))"), "");
  EXPECT_EQ(macro.run("bx.print_err('careful')"), "");
  EXPECT_EQ(plc.run("bx.print_err('plc too')"), "");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "macro I a\t1\tnil\tT");
  EXPECT_EQ(lines[1], "macro W careful");
  EXPECT_EQ(lines[2], "macro W plc too");
  // An error inside __tostring comes out of print as the script's own error.
  EXPECT_TRUE(
      contains(plc.run("print(setmetatable({}, {__tostring = function() error('bad') end}))"), "bad"));
}

TEST_F(BxModuleTest, MessageBoxAsksTheHandlerOrAnswersOk) {
  bxAPI_set_msgbox_handler(nullptr);
  EXPECT_EQ(macro.value("bx.msgbox('Insert tool 4')"), "true");
  std::string asked;
  // The handler writes to a local variable by reference, so it must be removed before the test
  // returns.
  bxAPI_set_msgbox_handler([&](const std::string& text) {
    asked = text;
    return false;
  });
  EXPECT_EQ(macro.value("bx.msgbox('Insert tool 5')"), "false");
  EXPECT_EQ(asked, "Insert tool 5");
  bxAPI_set_msgbox_handler(nullptr);
}

TEST_F(BxModuleTest, FailAbortsAndRaisesTheReason) {
  TraceLog log;
  // With no reason given, a default text is raised.
  EXPECT_EQ(macro.run("bx.fail()"), "test:1: macro reported a fault");
  EXPECT_EQ(macro.run("bx.fail('no tool')"), "test:1: no tool");
  EXPECT_TRUE(log.has("macro W FAIL: no tool"));
}

TEST_F(BxModuleTest, SleepEndsAtOnceForZeroAndWithTheStopErrorOnAStop) {
  EXPECT_EQ(macro.run("bx.sleep_ms(0) bx.sleep_ms(-5) bx.sleep_ms(2)"), "");
  // Ten minutes is far beyond the 60 second limit below, so only the abort can end this sleep in
  // time.
  auto sleeper = std::async(std::launch::async, [&] { return macro.run("bx.sleep_ms(600000)"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  machine.interp.request_abort();
  ASSERT_EQ(sleeper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(sleeper.get(), "test:1: stopped part-way: the program was stopped or the machine disabled");
  // The PLC never stops this way.
  EXPECT_EQ(plc.run("bx.io_has_signal('E-Stop')"), "");
}

TEST_F(BxModuleTest, ExecLineAndExecFileCheckTheStopFirstAndNameTheirFailure) {
  const std::string error = macro.run("bx.exec_line('G1 X[1')");
  // rfind with position 0 finds the text only at the very start, so this checks the prefix and
  // leaves the interpreter's own wording open.
  EXPECT_EQ(error.rfind("test:1: exec_line: ", 0), 0u) << error;
  EXPECT_TRUE(contains(macro.run("bx.exec_file('/no/such/file.ngc')"),
                       "exec_file: Cannot open file: /no/such/file.ngc"));
  // The same missing file gave an open error before the abort. Now the stop error comes instead,
  // which shows that the stop is checked before the file is opened.
  machine.tp.abort();
  EXPECT_EQ(macro.run("bx.exec_line('G4 P0')"),
            "test:1: stopped part-way: the program was stopped or the machine disabled");
  EXPECT_EQ(macro.run("bx.exec_file('/no/such/file.ngc')"),
            "test:1: stopped part-way: the program was stopped or the machine disabled");
  EXPECT_EQ(macro.run("bx.cntl_wait_for_stop(5)"),
            "test:1: stopped part-way: the program was stopped or the machine disabled");
}

TEST_F(BxModuleTest, ProbeAxisRefusesBadArguments) {
  struct Case {
    const char* call;
    const char* error;
  };
  // Each call goes wrong in one place: a left-out distance or feed comes from the core/probe
  // settings, which are 0 here, so z with only a direction fails on distance, and with 10 added it
  // fails on feed.
  const Case cases[] = {
      {"bx.probe_axis('XY', 1)", "probe_axis: 'XY' is not an axis letter"},
      {"bx.probe_axis('', 1)", "probe_axis: '' is not an axis letter"},
      {"bx.probe_axis(9, 1)", "probe_axis: axis index 9 is outside 0..8"},
      {"bx.probe_axis(-1, 1)", "probe_axis: axis index -1 is outside 0..8"},
      {"bx.probe_axis(2, 0)", "probe_axis: direction must be nonzero (-1 or +1)"},
      {"bx.probe_axis('z', -1)", "probe_axis: probe distance is 0 — set core/probe/Distance"},
      {"bx.probe_axis('z', -1, 10)", "probe_axis: probe feed is 0 — set core/probe/Feed"},
      {"bx.probe_axis('z', -1, 10, -0.5)", "probe_axis: probe feed is -0.5 — set core/probe/Feed"},
      {"bx.probe_axis('z', -1, 1e200, 100)", "probe_axis: probe distance or feed is too large"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(contains(macro.run(c.call), c.error)) << c.call << " gave " << macro.run(c.call);
  }
  // The interpreter is present but the planner is not, and the catalogue is reached through the
  // planner.
  ScriptState no_planner(&machine.interp, nullptr, BxScriptKind::macro);
  EXPECT_EQ(no_planner.run("bx.probe_axis('x', 1)"), "test:1: probe_axis: no I/O catalogue");
}

TEST_F(BxModuleTest, ParamGetReadsNumberedParameters) {
  machine.interp.with_state_locked([&] { machine.interp.state().params[100] = 2.5; });
  EXPECT_EQ(macro.value("bx.param_get(100)"), "2.5");
  EXPECT_EQ(macro.value("bx.param_get(5220)"), "1.0");  // G54 active
  // A negative parameter number reads as 0 and raises nothing.
  EXPECT_EQ(macro.value("bx.param_get(-3)"), "0.0");
}

TEST_F(BxModuleTest, AStateWithoutInterpreterOrPlannerAnswersNeutrally) {
  ScriptState bare(nullptr, nullptr, BxScriptKind::macro);
  EXPECT_EQ(bare.value("bx.axis_get_pos(0) + bx.cntl_get_fro() + bx.tool_get_current()"), "0.0");
  // The text is three answers joined: 21 for millimetres, 90 for absolute distance and OFF for the
  // spindle.
  EXPECT_EQ(bare.value("bx.units() .. bx.dist_mode() .. bx.spindle_get_dir()"), "2190OFF");
  EXPECT_EQ(bare.value("bx.cntl_wait_for_stop()"), "true");
  EXPECT_EQ(bare.value("bx.word_given('p')"), "false");
  // Running a line has no neutral answer, so this call raises while the reading functions do not.
  EXPECT_TRUE(contains(bare.run("bx.exec_line('G0')"), "exec_line: this script has no interpreter"));
}

}  // namespace
