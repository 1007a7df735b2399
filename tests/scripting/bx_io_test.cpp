// bx functions over signals, I/O points, registers, operator buttons and
// E-stop requests.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "bx_diag_keys.h"
#include "bxcore/scripting_api.h"
#include "script_fixture.h"

namespace {

using bxtest::contains;
using bxtest::ScriptState;
using bxtest::TraceLog;

// The planner's mailbox and driver feedback, reached through a member check
// so the suite builds whether or not the planner offers them yet.
template <typename TP>
bool take_command(TP* tp, int* code, std::string* text) {
  // The untaken branch is dropped only because the check depends on the template parameter TP; in
  // an ordinary function a missing take_host_cmd would be a compile error.
  if constexpr (requires { tp->take_host_cmd(code, text); }) {
    return tp->take_host_cmd(code, text);
  } else {
    // An empty mailbox gives false as well, so a caller can read false as "no mailbox" only when
    // it knows a command was posted.
    return false;
  }
}

template <typename TP>
bool report_motor_position(TP* tp, int motor, int axis, double counts) {
  // Only set_motor_position is asked about, so a planner that has it must have add_motor_map too
  // or this branch does not compile.
  if constexpr (requires { tp->set_motor_position(motor, counts); }) {
    BxMotorMap entry;
    entry.motor_idx = motor;
    entry.axis_idx = axis;
    // At 100 counts per unit, a report of 1250 counts reads back as 12.5 units.
    entry.counts_per_unit = 100.0;
    tp->add_motor_map(entry);
    tp->set_motor_position(motor, counts);
    return true;
  } else {
    return false;
  }
}

class BxIoTest : public ::testing::Test {
 protected:
  // The body runs after the members below are built, so the pendant is wired when both script
  // states already exist.
  BxIoTest() { bxtest::wire_pendant(io); }
  // The path must name an existing point, because the result is dereferenced without a check.
  double value(const char* path) { return io.find_point_path(path)->read(); }

  // The order of these members matters: io and both states refer to the machine, so it is built
  // first and destroyed last.
  bxtest::ScriptMachine machine;
  BxIO& io = *machine.tp.io();
  // Both states share one interpreter and planner, so what one writes the other can read; only the
  // kind of script differs.
  ScriptState macro{&machine.interp, &machine.tp, BxScriptKind::macro};
  ScriptState plc{&machine.interp, &machine.tp, BxScriptKind::plc};
};

TEST_F(BxIoTest, SignalsAreReadAndSwitchedByNameOrConstant) {
  // value() gives an expression's result as text, while run() gives the error message, or an empty
  // string when the chunk succeeded.
  EXPECT_EQ(macro.value("bx.io_has_signal(bx.ISIG_ESTOP)"), "true");
  EXPECT_EQ(macro.value("bx.io_has_signal('Nope')"), "false");
  EXPECT_EQ(macro.run("bx.io_get_signal('Nope')"),
            "test:1: signal 'Nope' is not bound — map it in Config > I/O");
  EXPECT_EQ(macro.run("bx.io_get_signal(100000)"), "test:1: unknown signal constant (100000)");

  // The input is written through the catalogue, since bx itself refuses to switch an input.
  io.find_point_path("pendant/EStopIn")->write(1);
  EXPECT_EQ(plc.value("bx.io_get_signal('E-Stop')"), "true");
  EXPECT_EQ(macro.run("bx.io_set_signal(bx.ISIG_ESTOP, true)"),
            "test:1: signal 'E-Stop' is an input, not an output");

  EXPECT_EQ(macro.run("bx.io_set_signal('Clamp', 1)"), "");
  EXPECT_EQ(value("pendant/ClampOut"), 1.0);
  // The PLC writes 2.5 and the macro reads it back unrounded, so a signal set as on or off a
  // moment ago also carries analog values.
  EXPECT_EQ(plc.run("bx.io_set_analog('Clamp', 2.5)"), "");
  EXPECT_EQ(macro.value("bx.io_get_analog('Clamp')"), "2.5");
  // A left-out value is an argument error and is not taken as "off".
  EXPECT_TRUE(contains(macro.run("bx.io_set_signal('Clamp')"), "bad argument #2"));
}

TEST_F(BxIoTest, AStoppedMacroSwitchesNothingButThePlcStillDoes) {
  // The abort is raised on the planner both states share, yet only the macro's calls are refused.
  machine.tp.abort();
  EXPECT_EQ(macro.run("bx.io_set_signal('Clamp', true)"),
            "test:1: stopped part-way: the program was stopped or the machine disabled");
  EXPECT_EQ(macro.run("bx.io_set_pin('pendant/WorkLamp', true)"),
            "test:1: stopped part-way: the program was stopped or the machine disabled");
  // Still 0 here, so the refused macro call wrote nothing before it raised; the PLC's call then
  // makes it 1.
  EXPECT_EQ(value("pendant/ClampOut"), 0.0);
  EXPECT_EQ(plc.run("bx.io_set_signal('Clamp', true) bx.io_set_pin('pendant/WorkLamp', true)"), "");
  EXPECT_EQ(value("pendant/ClampOut"), 1.0);
  EXPECT_EQ(value("pendant/WorkLamp"), 1.0);
}

TEST_F(BxIoTest, PointsByPath) {
  EXPECT_EQ(macro.value("bx.io_has_pin('pendant/WorkLamp')"), "true");
  // shop/Count is a register, and the pin functions find it too, but writing it as a pin is
  // refused further down.
  EXPECT_EQ(macro.value("bx.io_has_pin('shop/Count')"), "true");
  EXPECT_EQ(macro.value("bx.io_has_pin('nowhere')"), "false");
  EXPECT_EQ(macro.run("bx.io_set_pin('pendant/WorkLamp', true)"), "");
  EXPECT_EQ(value("pendant/WorkLamp"), 1.0);
  // A number is stored as given: 0.25 stays 0.25 and is not turned into 1.
  EXPECT_EQ(macro.run("bx.io_set_pin('pendant/WorkLamp', 0.25)"), "");
  EXPECT_EQ(macro.value("bx.io_get_pin('pendant/WorkLamp')"), "0.25");
  EXPECT_EQ(macro.run("bx.io_set_pin('shop/Count', 1)"), "test:1: 'shop/Count' is an input, not an output");
  EXPECT_EQ(macro.run("bx.io_set_pin('pendant/CycleStart', 1)"),
            "test:1: 'pendant/CycleStart' is an input, not an output");
  EXPECT_TRUE(contains(macro.run("bx.io_set_pin('pendant/WorkLamp', 'on')"), "number expected, got string"));
  // The expected text is taken from the catalogue, so rewording it there does not break this test;
  // the check for an empty message keeps the comparison from passing on the bare prefix.
  std::string catalogue_message;
  io.find_point_path("nodevice", &catalogue_message);
  ASSERT_FALSE(catalogue_message.empty());
  EXPECT_EQ(macro.run("bx.io_get_pin('nodevice')"), "test:1: " + catalogue_message);
  // Without a planner there is no catalogue to search, so reading raises an error while asking
  // whether the pin exists just answers false.
  ScriptState no_planner(nullptr, nullptr, BxScriptKind::macro);
  EXPECT_EQ(no_planner.run("bx.io_get_pin('pendant/WorkLamp')"), "test:1: no such I/O point");
  EXPECT_EQ(no_planner.value("bx.io_has_pin('pendant/WorkLamp')"), "false");
}

TEST_F(BxIoTest, WaitsEndOnTheStateTheTimeOutOrAStop) {
  io.find_point_path("pendant/EStopIn")->write(1);
  // The input is already on, so this wait ends with true; CycleStart stays off below, so that wait
  // runs out its 0.02 and answers false without raising.
  EXPECT_EQ(macro.value("bx.io_wait_signal('E-Stop', true, 5)"), "true");
  EXPECT_EQ(macro.value("bx.io_wait_pin('pendant/CycleStart', true, 0.02)"), "false");
  EXPECT_EQ(macro.run("bx.io_wait_signal('Nope', true)"),
            "test:1: signal 'Nope' is not bound — map it in Config > I/O");

  // The wait blocks its thread, so it runs on another one while this thread changes the input.
  auto waiter = std::async(std::launch::async,
                           [&] { return macro.value("bx.io_wait_pin('pendant/CycleStart', true)"); });
  // The pause lets the wait begin first. If the thread is slower than that, the result is the
  // same, because CycleStart stays on once written.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  io.find_point_path("pendant/CycleStart")->write(1);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "true");

  // A wait without a time limit ends with the stop error when the program stops.
  auto stuck = std::async(std::launch::async, [&] { return macro.run("bx.io_wait_signal('Clamp', true)"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Nothing in this test switches Clamp on, so only the abort can end this wait.
  machine.interp.request_abort();
  ASSERT_EQ(stuck.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(stuck.get(), "test:1: stopped part-way: the program was stopped or the machine disabled");
}

TEST_F(BxIoTest, RegistersByIdAndPath) {
  // A path that names an I/O point gives nil just as an unknown path does.
  EXPECT_EQ(macro.value("bx.reg_find('pendant/CycleStart')"), "nil");
  EXPECT_EQ(macro.value("bx.reg_find('shop/Nothing')"), "nil");
  EXPECT_EQ(macro.run("bx.reg_create('NoGroup')"),
            "test:1: cannot create register 'NoGroup' — a path needs a group, e.g. \"shop/CoolantLitres\"");
  // id is left as a global of the macro state, and the later macro chunks of this test use it.
  EXPECT_EQ(macro.run("id = bx.reg_create('shop/Litres', 'coolant used', true)"), "");
  EXPECT_TRUE(io.find_point_path("shop/Litres")->persist());
  EXPECT_EQ(macro.value("bx.reg_find('shop/Litres') == id"), "true");
  // Creating a path that already exists hands back the same handle instead of failing.
  EXPECT_EQ(macro.value("bx.reg_create('shop/Litres') == id"), "true");
  // The PLC has its own globals, so it looks the handle up again. true is stored as 1, and adding
  // 2 gives the 3 expected below.
  EXPECT_EQ(
      plc.run(
          "local id = bx.reg_find('shop/Litres') bx.reg_set(id, true) bx.reg_set(id, bx.reg_get(id) + 2)"),
      "");
  EXPECT_EQ(value("shop/Litres"), 3.0);

  const std::string long_text(2000, 'x');
  EXPECT_EQ(macro.run("bx.reg_set_text(id, string.rep('x', 2000))"), "");
  EXPECT_EQ(macro.value("bx.reg_get_text(id)"), long_text);

  EXPECT_EQ(macro.run("bx.reg_get(0)"),
            "test:1: register handle 0 is not valid — if the driver reconnected, look the path up again with "
            "bx.reg_find()");
  EXPECT_TRUE(contains(macro.run("bx.reg_set(987654, 1)"), "register handle 987654 is not valid"));
  const uint32_t point_id = io.reg_id(io.find_point_path("pendant/WorkLamp"));
  // An I/O point may have no handle, shown by 0; there is then nothing to pass to reg_get, as 0
  // has its own error above.
  if (point_id != 0) {
    EXPECT_EQ(macro.run("bx.reg_get(" + std::to_string(point_id) + ")"),
              "test:1: handle " + std::to_string(point_id) + " is an I/O point, not a register");
  }
  ScriptState no_planner(nullptr, nullptr, BxScriptKind::plc);
  EXPECT_EQ(no_planner.value("bx.reg_create('shop/X')"), "nil");
  EXPECT_EQ(no_planner.value("bx.reg_find('shop/Litres')"), "nil");
}

TEST_F(BxIoTest, RegListFiltersByPrefixInCatalogueOrder) {
  // shop/Count is there before these three, so it comes first in the lists. The prefix is compared
  // as plain text with case: 'shop/' leaves out Shop/Gamma, and without the slash shopfloor/Beta
  // matches too.
  io.reg_create("shop/Alpha", "", false);
  io.reg_create("shopfloor/Beta", "", false);
  io.reg_create("Shop/Gamma", "", false);
  EXPECT_EQ(macro.value("table.concat(bx.reg_list('shop/'), ',')"), "shop/Count,shop/Alpha");
  EXPECT_EQ(macro.value("table.concat(bx.reg_list('shop'), ',')"), "shop/Count,shop/Alpha,shopfloor/Beta");
  const std::string all = macro.value("table.concat(bx.reg_list(), ',')");
  EXPECT_TRUE(contains(all, "Shop/Gamma"));
  EXPECT_FALSE(contains(all, "pendant/")) << "I/O points are never listed";
  ScriptState no_planner(nullptr, nullptr, BxScriptKind::plc);
  EXPECT_EQ(no_planner.value("#bx.reg_list()"), "0");
}

TEST_F(BxIoTest, ControllerOnlineFollowsTheDriversConnectionState) {
  EXPECT_EQ(plc.value("bx.controller_online()"), "true");
  // State 0 reads as offline and 3 as online; both kinds of script see the same value.
  io.diag_set(bxdiag::kConnState, 0);
  EXPECT_EQ(plc.value("bx.controller_online()"), "false");
  io.diag_set(bxdiag::kConnState, 3);
  EXPECT_EQ(macro.value("bx.controller_online()"), "true");
}

TEST_F(BxIoTest, OperatorButtonsNeverRaise) {
  TraceLog log;
  // This makes 21 presses: 17 cycle starts and four others. With room for 16, the rest are
  // refused, yet the chunk must still end without an error.
  EXPECT_EQ(
      plc.run("for i = 1, 17 do bx.cycle_start() end bx.feed_hold() bx.stop() bx.home_all() bx.mdi('G0 X0')"),
      "");
  // A missing argument is a mistake in the script, not a refused button, so it does raise.
  EXPECT_TRUE(contains(plc.run("bx.mdi()"), "bad argument #1 to 'mdi'"));
  // Whatever the mailbox took, a refusal is reported as the state's own.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line, "plc W operator button ignored: more than 16 waiting for Brennix");
  }
  const size_t from_plc = log.lines().size();
  EXPECT_GE(from_plc, 4u) << "the seventeenth cycle start and the later buttons are refused";
  EXPECT_EQ(macro.run("bx.stop()"), "");
  EXPECT_EQ(log.lines().back(), "macro W operator button ignored: more than 16 waiting for Brennix");
}

TEST_F(BxIoTest, ButtonsReachTheHostInOrder) {
  EXPECT_EQ(plc.run("bx.mdi('G0 X5') bx.cycle_start()"), "");
  int code = 0;
  std::string text;
  // A command was just posted, so false on this first take means the planner has no mailbox and
  // the test is skipped.
  if (!take_command(&machine.tp, &code, &text)) GTEST_SKIP() << "the planner has no host-command mailbox yet";
  // mdi arrives as code 5 with its line as the text, cycle_start as code 1 with empty text.
  EXPECT_EQ(code, 5);
  EXPECT_EQ(text, "G0 X5");
  ASSERT_TRUE(take_command(&machine.tp, &code, &text));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text, "");
  // Taking a command removes it, so the third take finds nothing.
  EXPECT_FALSE(take_command(&machine.tp, &code, &text));
}

TEST_F(BxIoTest, ActualPositionIsTheDriversReport) {
  // Motor 3 is mapped to axis 1, which is Y, and 1250 counts / 100 gives 12.5. No motor reports
  // for X, so it reads 0.0.
  if (!report_motor_position(&machine.tp, 3, 1, 1250.0))
    GTEST_SKIP() << "the planner keeps no driver position yet";
  EXPECT_EQ(plc.value("bx.axis_get_actual_machine_pos(bx.AXIS_Y)"), "12.5");
  EXPECT_EQ(macro.value("bx.axis_get_actual_machine_pos(bx.AXIS_X)"), "0.0");
}

TEST_F(BxIoTest, EstopOnEveryScanIsReportedOnce) {
  TraceLog log;
  // Each scan repeats the same request: the trace gets one line, but the planner still counts all
  // five as pending.
  for (int scan = 0; scan < 5; ++scan) {
    EXPECT_EQ(plc.run("bx.estop('guard door open')"), "");
  }
  EXPECT_EQ(log.count("plc W E-STOP: guard door open"), 1);
  int pending = 0;
  std::string reason;
  EXPECT_TRUE(machine.tp.estop_request(&pending, nullptr, &reason));
  EXPECT_EQ(pending, 5);
  EXPECT_EQ(reason, "guard door open");
}

TEST_F(BxIoTest, AMacroEstopHasNoHoldTime) {
  TraceLog log;
  // Unlike the PLC's repeats, both calls are traced, with the default reason since none is given.
  EXPECT_EQ(macro.run("bx.estop() bx.estop()"), "");
  EXPECT_EQ(log.count("macro W E-STOP: script E-stop"), 2);
}

}  // namespace
