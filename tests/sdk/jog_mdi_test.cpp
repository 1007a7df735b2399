// Jog, MDI, work zero, signals, parameters and overrides through the public
// functions, on the dry-run driver.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "bx_diag_keys.h"
#include "sdk/machine_fixture.h"

using namespace sdktest;

namespace {

// NaN makes every ordered comparison false, so a check written as v < 0 || v > 200 would let it
// through. The refusal tests below pass it for that reason.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class SdkJogMdi : public SdkMachineTest {
 protected:
  // An MDI line, executed to its end (the watcher takes the machine back to
  // IDLE once the interpreter and the motion are done).
  void mdi(const char* line) {
    // The wait below would succeed at once if the machine were still IDLE when this call returns.
    // The helper therefore depends on bx_sdk_mdi itself taking the machine to RUNNING. A failed
    // ASSERT ends the helper, not the calling test.
    ASSERT_EQ(bx_sdk_mdi(m_, line), 0) << line << ": " << machine_error(m_);
    ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE)) << line;
  }
  double param(int n) {
    // Starts at -1 so that a read that wrote nothing is not mistaken for a parameter that is 0.
    double v = -1.0;
    EXPECT_EQ(bx_sdk_get_param(m_, n, &v), 0) << machine_error(m_);
    return v;
  }
  // The position fed back by the driver thread, not the target. Tests that depend on an arrival
  // may have to wait for it.
  double driver_x() const { return bxAPI_get_driver_pos(m_->planner).x; }
};

TEST_F(SdkJogMdi, WorkZeroTakesTheCurrentPositionOfTheMaskedAxes) {
  enable();
  // Sets the first work offset to X5 Y7, so that a later change to either axis shows. G53 then
  // moves in machine coordinates, so X goes to 12 whatever the offset is.
  mdi("G10 L2 P1 X5 Y7");
  mdi("G53 G0 X12");
  ASSERT_TRUE(wait_for([&] { return std::fabs(driver_x() - 12.0) < 1e-6; }));
  ASSERT_EQ(bx_sdk_enable(m_, 0), 0);

  // Bit 6 is ignored: X only, and no enable needed.
  ASSERT_EQ(bx_sdk_set_work_zero(m_, 65), 0) << machine_error(m_);
  // 65 is 64 + 1, bit 6 and bit 0. The work zero is carried out like a line of G-code: the machine
  // is RUNNING when the call returns, and the parameters may be read once it is IDLE again.
  EXPECT_EQ(state(), BX_SDK_STATE_RUNNING);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE));
  // X takes the machine position 12 in place of 5. Y was not in the mask and keeps its 7.
  EXPECT_DOUBLE_EQ(param(5221), 12.0);
  EXPECT_DOUBLE_EQ(param(5222), 7.0);

  // Without the ignored bit 6 this mask is empty, so it is refused like 0.
  EXPECT_EQ(bx_sdk_set_work_zero(m_, 64), BX_SDK_E_ARG);
  EXPECT_EQ(machine_error(m_), "Work zero: give at least one axis (bit 0 = X ... bit 5 = C).");
  EXPECT_EQ(bx_sdk_set_work_zero(m_, 0), BX_SDK_E_ARG);
}

TEST_F(SdkJogMdi, WorkZeroOfSeveralAxesAndItsRefusalWhileBusy) {
  enable();
  mdi("G53 G0 X3 Y4 Z-2");
  ASSERT_TRUE(wait_for([&] { return std::fabs(driver_x() - 3.0) < 1e-6; }));
  ASSERT_EQ(bx_sdk_set_work_zero(m_, 5), 0);  // X and Z
  ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE));
  EXPECT_DOUBLE_EQ(param(5221), 3.0);
  // Y stands at 4 but is not in the mask, so its offset stays 0.
  EXPECT_DOUBLE_EQ(param(5222), 0.0);
  EXPECT_DOUBLE_EQ(param(5223), -2.0);

  start_long_run();
  EXPECT_EQ(bx_sdk_set_work_zero(m_, 1), BX_SDK_E_BUSY);
  EXPECT_EQ(machine_error(m_), "Work zero: the machine is busy.");
  // The refused call must leave the offset of the earlier one as it was.
  EXPECT_DOUBLE_EQ(param(5221), 3.0);
}

TEST_F(SdkJogMdi, MdiRefusals) {
  EXPECT_EQ(bx_sdk_mdi(m_, "G0 X1"), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "MDI: enable the machine first.");
  enable();
  EXPECT_EQ(bx_sdk_mdi(m_, nullptr), BX_SDK_E_ARG);
  EXPECT_EQ(machine_error(m_), "MDI: no G-code given.");
  EXPECT_EQ(bx_sdk_mdi(m_, ""), BX_SDK_E_ARG);

  // Between the lines of a stream the machine may look idle; the run is open.
  int run = 0;
  ASSERT_EQ(bx_sdk_stream_begin(m_, &run), 0);
  EXPECT_EQ(bx_sdk_mdi(m_, "G0 X1"), BX_SDK_E_BUSY);
  EXPECT_EQ(machine_error(m_), "MDI: a run is open - send the line with bx_sdk_send.");
  EXPECT_EQ(bx_sdk_stream_end(m_), 0);
  EXPECT_EQ(events_.wait_run_done(run), 0);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE));

  // The dry-run driver does not publish the connection state, so the value written here stays and
  // the machine is seen to lose its controller.
  diag(bxdiag::kConnState, 0);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_DISCONNECTED));
  EXPECT_EQ(bx_sdk_mdi(m_, "G0 X1"), BX_SDK_E_NOT_CONNECTED);
  EXPECT_EQ(machine_error(m_), "MDI: the controller is not connected.");
}

TEST_F(SdkJogMdi, AnMdiLineGoesWholeAndItsErrorIsReportedOnce) {
  enable();
  // Y is the last word of the line, so reaching Y3 shows that the line was not cut short.
  mdi("G53 G0 X2 Y3");
  EXPECT_NEAR(bxAPI_get_driver_pos(m_->planner).y, 3.0, 1e-6);
  // The first line's return to IDLE must be recorded before the clear, or a
  // late callback would answer the wait for the second line's.
  ASSERT_TRUE(wait_for([&] {
    const auto s = events_.states();
    return !s.empty() && s.back().from == BX_SDK_STATE_RUNNING && s.back().to == BX_SDK_STATE_IDLE;
  }));

  events_.clear();
  // The call returns 0 because the line is merely handed over here. The interpreter's refusal
  // comes later, as a message.
  ASSERT_EQ(bx_sdk_mdi(m_, "G5 X2"), 0);
  ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_IDLE));  // the tick's message came before it
  const auto messages = events_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, BX_SDK_MSG_ERROR);
  EXPECT_TRUE(events_.runs_done().empty());  // no run: nothing ends
  mdi("G53 G0 X4");                          // the machine takes the next line
  EXPECT_NEAR(driver_x(), 4.0, 1e-6);
}

// A target the motors cannot be commanded to is the line's error, naming the
// axis and the line, and the machine is IDLE again (it stayed RUNNING on a
// move that never ended).
TEST_F(SdkJogMdi, AnUnreachableTargetIsTheLinesErrorAndTheMachineIsIdleAgain) {
  enable();
  struct Case {
    const char* line;
    const char* text;
  };
  // The two limits differ by a factor of two, so each axis has to be checked against its own
  // figure and not a shared one.
  const Case cases[] = {
      {"G0 X1e200",
       "Move refused: axis X cannot be sent to 1e+200 - its motors can be commanded to at most 9.2e+13 "
       "either "
       "way. Check the program's numbers and units. (line "},
      {"G0 Y1e308",
       "Move refused: axis Y cannot be sent to 1e+308 - its motors can be commanded to at most 4.6e+13 "
       "either "
       "way. Check the program's numbers and units. (line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this the first case's IDLE would answer the second case's wait, and its message
    // would raise the count to 2.
    events_.clear();
    ASSERT_EQ(bx_sdk_mdi(m_, c.line), 0);
    ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_IDLE));
    const auto messages = events_.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, BX_SDK_MSG_ERROR);
    // rfind with position 0 is a test for a prefix. The expected text stops at "(line " and leaves
    // the number after it open.
    EXPECT_EQ(messages[0].second.rfind(c.text, 0), 0u) << messages[0].second;
  }
  // Exactly 0: no part of either refused move may have reached the motors.
  EXPECT_EQ(driver_x(), 0.0);
  mdi("G53 G0 X4");  // the machine takes the next line
  EXPECT_NEAR(driver_x(), 4.0, 1e-6);
}

// One refused jog: the call, the code it must return and the exact sentence it must leave. The
// text in what names the row when a check fails.
struct JogCase {
  const char* what;
  std::function<int(BxSdkMachine*)> call;
  int code;
  const char* sentence;
};

TEST_F(SdkJogMdi, JogRefusalsChangeNothing) {
  enable();
  // Each row has one bad argument, except "dir 2 before a bad axis", which has two and so fixes
  // the order of the checks: direction first, then axis. Speed 0 is refused, while a later test
  // starts a jog at 0.5, so fractions below 1 percent are accepted.
  const JogCase cases[] = {
      {"speed 0", [](BxSdkMachine* m) { return bx_sdk_jog_start(m, 0, 1, 0.0); }, BX_SDK_E_ARG,
       "Jog: speed is 1-100 percent."},
      {"speed 100.5", [](BxSdkMachine* m) { return bx_sdk_jog_start(m, 0, 1, 100.5); }, BX_SDK_E_ARG,
       "Jog: speed is 1-100 percent."},
      {"speed NaN", [](BxSdkMachine* m) { return bx_sdk_jog_step(m, 0, 1.0, kNaN); }, BX_SDK_E_ARG,
       "Jog: speed is 1-100 percent."},
      {"negative speed", [](BxSdkMachine* m) { return bx_sdk_jog_step(m, 0, 1.0, -5.0); }, BX_SDK_E_ARG,
       "Jog: speed is 1-100 percent."},
      {"dir 0", [](BxSdkMachine* m) { return bx_sdk_jog_start(m, 0, 0, 50.0); }, BX_SDK_E_ARG,
       "Jog: dir is +1 or -1."},
      {"dir 2 before a bad axis", [](BxSdkMachine* m) { return bx_sdk_jog_start(m, 9, 2, 50.0); },
       BX_SDK_E_ARG, "Jog: dir is +1 or -1."},
      {"axis 6", [](BxSdkMachine* m) { return bx_sdk_jog_start(m, 6, 1, 50.0); }, BX_SDK_E_ARG,
       "Jog: axis must be 0-5 (X Y Z A B C)."},
      {"axis -1", [](BxSdkMachine* m) { return bx_sdk_jog_step(m, -1, 1.0, 50.0); }, BX_SDK_E_ARG,
       "Jog: axis must be 0-5 (X Y Z A B C)."},
      {"distance 0", [](BxSdkMachine* m) { return bx_sdk_jog_step(m, 0, 0.0, 50.0); }, BX_SDK_E_ARG,
       "Jog: distance must not be 0."},
      {"distance NaN", [](BxSdkMachine* m) { return bx_sdk_jog_step(m, 0, kNaN, 50.0); }, BX_SDK_E_ARG,
       "Jog: distance must not be 0."},
      {"distance infinite", [](BxSdkMachine* m) { return bx_sdk_jog_step(m, 0, kInf, 50.0); }, BX_SDK_E_ARG,
       "Jog: distance must not be 0."},
      {"distance minus infinite", [](BxSdkMachine* m) { return bx_sdk_jog_step(m, 0, -kInf, 50.0); },
       BX_SDK_E_ARG, "Jog: distance must not be 0."},
  };
  for (const JogCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(m_), c.code);
    EXPECT_EQ(machine_error(m_), c.sentence);
    // Both sides are checked: the state the SDK keeps and the planner's own jog flag. A refusal
    // that set either one would leave them out of step.
    EXPECT_EQ(state(), BX_SDK_STATE_IDLE);
    EXPECT_FALSE(bxAPI_tp_is_jogging(m_->planner));
  }
  EXPECT_EQ(driver_x(), 0.0);
}

TEST_F(SdkJogMdi, JogRefusalsOfTheMachineState) {
  EXPECT_EQ(bx_sdk_jog_start(m_, 0, 1, 50.0), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "Jog: enable the machine first.");
  enable();

  const int run = start_long_run();
  // Uses another axis number than 0, but the run blocks the jog as a whole and stays RUNNING
  // afterwards.
  EXPECT_EQ(bx_sdk_jog_start(m_, 1, 1, 50.0), BX_SDK_E_BUSY);
  EXPECT_EQ(machine_error(m_), "Jog: the machine is busy.");
  EXPECT_EQ(state(), BX_SDK_STATE_RUNNING);
  ASSERT_EQ(bx_sdk_stop(m_), 0);
  EXPECT_EQ(events_.wait_run_done(run), BX_SDK_E_STOPPED);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE));

  diag(bxdiag::kConnState, 0);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_DISCONNECTED));
  // The same lost connection that bx_sdk_mdi answers with BX_SDK_E_NOT_CONNECTED is BX_SDK_E_BUSY
  // for a jog.
  EXPECT_EQ(bx_sdk_jog_step(m_, 0, 1.0, 50.0), BX_SDK_E_BUSY);
  EXPECT_EQ(machine_error(m_), "Jog: the machine is busy.");
  EXPECT_EQ(state(), BX_SDK_STATE_DISCONNECTED);
}

// Opens its own machine, because the limits have to be edited before the config is read.
TEST(SdkJogSetUp, AnAxisWithoutLimitsHasNoMotor) {
  // No global limits: only the axes with their own velocity and acceleration
  // can move.
  MachineFolder folder([](std::string& text) {
    replace_once(text, "\"max_velocity\": 200,\n    \"max_accel\": 2000,",
                 "\"max_velocity\": 0,\n    \"max_accel\": 0,");
  });
  BxSdkMachine* m = open_or_fail(folder.config());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(bx_sdk_enable(m, 1), 0);
  // Axis numbers count from X = 0, so 5 is C and 3 is A. Neither has limits left once the global
  // ones are 0, and both kinds of jog must notice it.
  EXPECT_EQ(bx_sdk_jog_start(m, 5, 1, 50.0), BX_SDK_E_NOT_SET_UP);
  EXPECT_EQ(machine_error(m), "Jog: axis C has no motor set up.");
  EXPECT_EQ(bx_sdk_jog_step(m, 3, 1.0, 50.0), BX_SDK_E_NOT_SET_UP);
  EXPECT_EQ(machine_error(m), "Jog: axis A has no motor set up.");
  {
    // The machine's watcher changes the state from another thread, so it is read under the mutex.
    std::lock_guard lock(m->machine_mutex);
    EXPECT_EQ(m->state, BX_SDK_STATE_IDLE);
  }
  // Besides Z's own limits, this shows that the two refusals left the machine ready to jog.
  EXPECT_EQ(bx_sdk_jog_step(m, 2, -1.0, 50.0), 0);  // Z has its own
  bx_sdk_close(m);
}

TEST_F(SdkJogMdi, StepsAddUpAndTheSignGivesTheDirection) {
  enable();
  // Slow enough that the second step comes while the first still moves.
  ASSERT_EQ(bx_sdk_jog_step(m_, 0, 1.0, 1.0), 0) << machine_error(m_);
  EXPECT_EQ(state(), BX_SDK_STATE_JOGGING);
  // The second step must extend the first one's target: 1 + 1 = 2. Counted from wherever X is at
  // this moment, it would end short of 2.
  ASSERT_EQ(bx_sdk_jog_step(m_, 0, 1.0, 1.0), 0);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE));
  EXPECT_NEAR(driver_x(), 2.0, 1e-6);

  // The distance carries the direction: 2.0 - 0.5 = 1.5. Speed 100 is the top of the range and
  // still allowed.
  ASSERT_EQ(bx_sdk_jog_step(m_, 0, -0.5, 100.0), 0);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE));
  EXPECT_NEAR(driver_x(), 1.5, 1e-6);
  // The interpreter knows where the jog left the machine.
  mdi("G91 G0 X1");
  // G91 makes the move relative: 1.5 + 1 = 2.5. An interpreter that still believed X to be at its
  // position before the jogs would send it somewhere else.
  EXPECT_NEAR(driver_x(), 2.5, 1e-6);
}

TEST_F(SdkJogMdi, AContinuousJogRunsUntilStopped) {
  EXPECT_EQ(bx_sdk_jog_stop(m_), 0);  // no precondition, no state change
  EXPECT_EQ(state(), BX_SDK_STATE_IDLE);
  enable();
  ASSERT_EQ(bx_sdk_jog_start(m_, 0, 1, 0.5), 0) << machine_error(m_);  // a fraction of a percent is fine
  EXPECT_EQ(state(), BX_SDK_STATE_JOGGING);
  // Waits for a position and not for a time, so the test does not depend on how fast the machine
  // runs. X must first be past 0.01, so that dropping below -0.01 proves the reversal.
  ASSERT_TRUE(wait_for([&] { return driver_x() > 0.01; }));
  ASSERT_EQ(bx_sdk_jog_start(m_, 0, -1, 20.0), 0) << machine_error(m_);  // a new velocity while jogging
  ASSERT_TRUE(wait_for([&] { return driver_x() < -0.01; }));
  // The change of direction happens within one jog, with no stop call in between, so the state has
  // to be JOGGING still.
  EXPECT_EQ(state(), BX_SDK_STATE_JOGGING);
  ASSERT_EQ(bx_sdk_jog_stop(m_), 0);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE));
  EXPECT_FALSE(bxAPI_tp_is_jogging(m_->planner));
}

TEST_F(SdkJogMdi, OverridesAreCheckedKeptAndPushedAgain) {
  // Pairs each setter with the planner value it must change. Setters take percent and the planner
  // holds factors, so 200 becomes 2.0.
  const struct {
    int (*set)(BxSdkMachine*, double);
    double (*get)(BxTP*);
  } setters[] = {{bx_sdk_set_feed_override, bxAPI_tp_get_fro},
                 {bx_sdk_set_rapid_override, bxAPI_tp_get_rapid_override},
                 {bx_sdk_set_power_override, bxAPI_tp_get_spindle_override}};
  for (const auto& s : setters) {
    EXPECT_EQ(s.set(m_, 200.0), 0);
    EXPECT_DOUBLE_EQ(s.get(m_->planner), 2.0);
    // Two values just outside the range, then NaN and infinity. Both ends of the range, 0 and 200,
    // are accepted.
    for (double bad : {200.01, -0.01, kNaN, kInf}) {
      bxAPI_tp_set_fro(m_->planner, 2.0);  // a refusal pushes nothing, not even the old factors
      bxAPI_tp_set_rapid_override(m_->planner, 2.0);
      bxAPI_tp_set_spindle_override(m_->planner, 2.0);
      EXPECT_EQ(s.set(m_, bad), BX_SDK_E_ARG) << bad;
      EXPECT_EQ(machine_error(m_), "Overrides are 0-200 percent.");
      EXPECT_DOUBLE_EQ(s.get(m_->planner), 2.0);
    }
    EXPECT_EQ(s.set(m_, 0.0), 0);
    EXPECT_DOUBLE_EQ(s.get(m_->planner), 0.0);
  }

  // 37.5 / 100 = 0.375, so fractions of a percent are kept. The rotary factor follows the feed
  // override and has no setter in the table above.
  ASSERT_EQ(bx_sdk_set_feed_override(m_, 37.5), 0);
  EXPECT_DOUBLE_EQ(bxAPI_tp_get_fro(m_->planner), 0.375);
  EXPECT_DOUBLE_EQ(bxAPI_tp_get_rotary_override(m_->planner), 0.375);
  ASSERT_EQ(bx_sdk_set_rapid_override(m_, 50.0), 0);
  ASSERT_EQ(bx_sdk_set_power_override(m_, 150.0), 0);
  EXPECT_DOUBLE_EQ(bxAPI_tp_get_rotary_override(m_->planner), 0.375);  // only the feed factor moves it

  // The factors survive a reset and a run start, which start the planner afresh.
  bxAPI_tp_set_fro(m_->planner, 1.0);
  // The planner's factor was just set to 1.0 behind the SDK's back, so reading 0.375 after the
  // reset means that the SDK kept the value and pushed it again.
  ASSERT_EQ(bx_sdk_reset(m_), 0);
  EXPECT_DOUBLE_EQ(bxAPI_tp_get_fro(m_->planner), 0.375);
  // The same for a run start: both factors are spoiled by hand and must come back as 50 / 100 =
  // 0.5 and 150 / 100 = 1.5.
  bxAPI_tp_set_rapid_override(m_->planner, 1.0);
  bxAPI_tp_set_spindle_override(m_->planner, 1.0);
  enable();
  int run = 0;
  ASSERT_EQ(bx_sdk_stream_begin(m_, &run), 0);
  EXPECT_DOUBLE_EQ(bxAPI_tp_get_rapid_override(m_->planner), 0.5);
  EXPECT_DOUBLE_EQ(bxAPI_tp_get_spindle_override(m_->planner), 1.5);
  // Overrides change during a run too.
  EXPECT_EQ(bx_sdk_set_feed_override(m_, 120.0), 0);
  EXPECT_DOUBLE_EQ(bxAPI_tp_get_fro(m_->planner), 1.2);
  EXPECT_EQ(bx_sdk_stream_end(m_), 0);
  EXPECT_EQ(events_.wait_run_done(run), 0);
}

TEST_F(SdkJogMdi, SignalsByBindingNameOnADisabledMachine) {
  BxIO* catalogue = io();
  // The points are looked up by device and pin, so the test sees the hardware side while the calls
  // below use the binding names.
  void* flood = bxAPI_io_find_point(catalogue, "DRYRUN", "DO.00");
  void* door = bxAPI_io_find_point(catalogue, "DRYRUN", "DI.01");
  ASSERT_NE(flood, nullptr);
  ASSERT_NE(door, nullptr);

  // Anything other than 0 switches the output on: 7 arrives at the point as 1.0.
  EXPECT_EQ(bx_sdk_set_output(m_, "Coolant Flood", 7), 0) << machine_error(m_);
  EXPECT_EQ(bxAPI_io_read(flood), 1.0);
  EXPECT_EQ(bx_sdk_set_output(m_, "Coolant Flood", 0), 0);
  EXPECT_EQ(bxAPI_io_read(flood), 0.0);

  // Starts at -1, which differs from both answers, so a call that writes nothing is caught.
  int value = -1;
  // The test plays the part of the card here by writing the input point itself.
  bxAPI_io_write(door, 1.0);
  EXPECT_EQ(bx_sdk_get_input(m_, "Door Closed", &value), 0);
  EXPECT_EQ(value, 1);
  bxAPI_io_write(door, 0.0);
  EXPECT_EQ(bx_sdk_get_input(m_, "Door Closed", &value), 0);
  EXPECT_EQ(value, 0);

  // Two kinds of refusal: a name that no binding has is BX_SDK_E_NOT_SET_UP, while an absent name
  // or result pointer is BX_SDK_E_ARG.
  const struct {
    std::function<int()> call;
    int code;
    const char* sentence;
  } refusals[] = {
      {[&] { return bx_sdk_set_output(m_, "Spindle CW", 1); }, BX_SDK_E_NOT_SET_UP,
       "No output named 'Spindle CW' is bound in the config's \"io\" section."},
      {[&] { return bx_sdk_set_output(m_, "", 1); }, BX_SDK_E_ARG, "bx_sdk_set_output: no signal name."},
      {[&] { return bx_sdk_set_output(m_, nullptr, 1); }, BX_SDK_E_ARG, "bx_sdk_set_output: no signal name."},
      {[&] { return bx_sdk_get_input(m_, "Limit X+", &value); }, BX_SDK_E_NOT_SET_UP,
       "No input named 'Limit X+' is bound in the config's \"io\" section."},
      {[&] { return bx_sdk_get_input(m_, "Door Closed", nullptr); }, BX_SDK_E_ARG,
       "bx_sdk_get_input: no signal name or NULL result."},
      {[&] { return bx_sdk_get_input(m_, nullptr, &value); }, BX_SDK_E_ARG,
       "bx_sdk_get_input: no signal name or NULL result."},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.call(), r.code);
    EXPECT_EQ(machine_error(m_), r.sentence);
  }
  // With no machine there is no machine error to read, so just the code is checked.
  EXPECT_EQ(bx_sdk_set_output(nullptr, "Coolant Flood", 1), BX_SDK_E_ARG);
}

TEST_F(SdkJogMdi, ParametersHaveNoUpperBound) {
  double v = -1.0;
  // Parameter numbers start at 1, so 0 is the first one refused.
  EXPECT_EQ(bx_sdk_get_param(m_, 0, &v), BX_SDK_E_ARG);
  EXPECT_EQ(machine_error(m_), "bx_sdk_get_param: bad number or NULL value.");
  EXPECT_EQ(bx_sdk_get_param(m_, -3, &v), BX_SDK_E_ARG);
  EXPECT_EQ(bx_sdk_get_param(m_, 1, nullptr), BX_SDK_E_ARG);
  // None of the refused reads may have touched the result.
  EXPECT_EQ(v, -1.0);
  // Close to the largest 32-bit int, 2147483647. A parameter that was never set reads as 0 and is
  // no error.
  EXPECT_EQ(bx_sdk_get_param(m_, 2000000000, &v), 0);
  EXPECT_EQ(v, 0.0);

  enable();
  // An assignment without motion, sent as an MDI line. Reading it back shows that the call sees
  // what the interpreter has just stored.
  mdi("#100 = 42.5");
  EXPECT_DOUBLE_EQ(param(100), 42.5);
}

}  // namespace
