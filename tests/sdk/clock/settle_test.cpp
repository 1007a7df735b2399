// When the machine has come to rest, on a clock the test moves: an MDI line
// or a run ends once the driver position has held within 1e-4 for 200 ms
// (and near the planner's), or 3 s after the watcher began to look; a stop
// during motion ends its run once the planner has brought the machine to
// rest and the position held for 200 ms, or 2 s after the stop. Ticks come
// when the test runs them, so each edge is looked at exactly.

#include <gtest/gtest.h>

#include "bx_diag_keys.h"
#include "sdk/clock/stepped_machine.h"

using namespace sdkclock;

namespace {

// A watcher tick at `at` (after the first look), the reported X moved by
// `nudge` mm just before it, and the state it leaves.
struct Look {
  int64_t at;
  double nudge;
  int state;
};

constexpr int kRunning = BX_SDK_STATE_RUNNING;
constexpr int kIdle = BX_SDK_STATE_IDLE;

// Ticks every 50 ms up to and including `until`, X creeping 0.001 mm before
// each, all still RUNNING.
std::vector<Look> creeping_until(int64_t until) {
  std::vector<Look> looks;
  for (int64_t t = ms(50); t <= until; t += ms(50)) looks.push_back({t, 0.001, kRunning});
  return looks;
}

std::vector<Look> with(std::vector<Look> looks, std::initializer_list<Look> more) {
  looks.insert(looks.end(), more);
  return looks;
}

struct Case {
  const char* what;
  double first_nudge;  // before the first look
  std::vector<Look> looks;
};

class SdkSettleClock : public SdkClockTest {
 protected:
  // Runs the looks from `first` on; the first look itself comes at `first`.
  void look(const Case& c, int64_t first) {
    if (c.first_nudge != 0.0) machine().nudge_x(c.first_nudge);
    tick_at(first);
    ASSERT_EQ(machine().state(), kRunning) << "at the first look";
    for (const Look& l : c.looks) {
      if (l.nudge != 0.0) machine().nudge_x(l.nudge);
      tick_at(first + l.at);
      ASSERT_EQ(machine().state(), l.state) << c.what << ", at " << l.at << " ns";
    }
  }
};

TEST_F(SdkSettleClock, AnMdiLineEndsOnceThePositionHeldStillFor200Ms) {
  const Case cases[] = {
      {"at rest", 0.0, {{ms(100), 0, kRunning}, {ms(199), 0, kRunning}, {ms(200), 0, kIdle}}},
      {"a step at 150 ms",
       0.0,
       {{ms(150), 0.001, kRunning}, {ms(349), 0, kRunning}, {ms(350) - 1, 0, kRunning}, {ms(350), 0, kIdle}}},
      {"a step too small to count", 0.0, {{ms(150), 0.00005, kRunning}, {ms(200), 0, kIdle}}},
      {"creeping: 3 s at most", 0.0, with(creeping_until(ms(3000)), {{ms(3000) + 1, 0.001, kIdle}})},
      {"held 0.06 mm from the planner's: 3 s at most",
       0.06,
       {{ms(200), 0, kRunning}, {ms(3000), 0, kRunning}, {ms(3000) + 1, 0, kIdle}}},
  };
  ASSERT_EQ(bx_sdk_enable(m(), 1), 0);
  int64_t t = start_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine().clear_nudges();
    ASSERT_EQ(bx_sdk_mdi(m(), "G91 G1 X0.5 F600"), 0) << sdktest::machine_error(m());
    bxAPI_interp_wait_idle(m()->interp);
    machine().step_until_done();
    t = std::max(t, clock_.nowNs()) + ms(1000);
    look(c, t);
    t += c.looks.back().at;
  }
  EXPECT_TRUE(machine().events().runs_done().empty());  // MDI lines are no runs
}

TEST_F(SdkSettleClock, AStopDuringMotionEndsItsRunOnceThePositionHeldOrAfter2S) {
  struct Stop {
    const char* what;
    int (*command)(BxSdkMachine*);
  };
  const Stop stops[] = {{"bx_sdk_stop", [](BxSdkMachine* m) { return bx_sdk_stop(m); }},
                        {"a disable", [](BxSdkMachine* m) { return bx_sdk_enable(m, 0); }}};
  const Case cases[] = {
      {"at rest", 0.0, {{ms(199), 0, kRunning}, {ms(200), 0, kIdle}}},
      // Feedback slower than the ticks: still looks between two steps.
      {"a step at 150 ms",
       0.0,
       {{ms(50), 0, kRunning}, {ms(150), 0.001, kRunning}, {ms(349), 0, kRunning}, {ms(350), 0, kIdle}}},
      {"creeping: 2 s at most", 0.0,
       with(creeping_until(ms(1950)), {{ms(2000) - 1, 0.001, kRunning}, {ms(2000), 0.001, kIdle}})},
  };
  int expected_runs = 0;
  for (const Stop& stop : stops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stop.what) + ", " + c.what);
      clock_.advanceMs(1000);
      if (!machine().enabled()) {
        ASSERT_EQ(bx_sdk_enable(m(), 1), 0) << sdktest::machine_error(m());
      }
      const int id = start_long_run();
      ASSERT_EQ(stop.command(m()), 0);
      ASSERT_EQ(machine().state(), kRunning);
      machine().step_until_done();  // the planner brings the machine to rest
      int64_t stopped;
      {
        std::lock_guard lock(m()->machine_mutex);
        stopped = m()->stop_time;
      }
      look(c, stopped);
      ASSERT_EQ(machine().events().runs_done().size(), static_cast<size_t>(++expected_runs));
      EXPECT_EQ(machine().events().runs_done().back().run_id, id);
      EXPECT_EQ(machine().events().runs_done().back().result, BX_SDK_E_STOPPED);
    }
  }
}

// A stop whose planner still runs the machine down waits for it, however
// long the driver position moves; one that nothing moves on (no cycle runs
// the planner) is ended at once 2 s after the position last moved, and its
// run ends on the next look.
TEST_F(SdkSettleClock, AStopThatNothingRunsDownIsEnded2SAfterTheLastMotion) {
  for (const bool creeping : {false, true}) {
    SCOPED_TRACE(creeping ? "the position creeps for 3 s" : "nothing moves");
    clock_.advanceMs(1000);
    if (!machine().enabled()) {
      ASSERT_EQ(bx_sdk_enable(m(), 1), 0) << sdktest::machine_error(m());
    }
    const int id = start_long_run();
    ASSERT_EQ(bx_sdk_stop(m()), 0);
    int64_t t = clock_.nowNs();
    tick_at(t);
    if (creeping) {
      for (int64_t end = t + ms(3000); t < end;) {
        machine().nudge_x(0.001);
        tick_at(t += ms(50));
        ASSERT_EQ(machine().state(), kRunning);
      }
    }
    tick_at(t + ms(1950));
    EXPECT_FALSE(bxAPI_tp_is_done(m()->planner)) << "the planner's stop still runs";
    EXPECT_EQ(machine().state(), kRunning);
    tick_at(t + ms(2000));
    EXPECT_TRUE(bxAPI_tp_is_done(m()->planner)) << "ended at once";
    tick_at(t + ms(2050));
    EXPECT_EQ(machine().state(), kIdle);
    ASSERT_FALSE(machine().events().runs_done().empty());
    EXPECT_EQ(machine().events().runs_done().back().run_id, id);
    EXPECT_EQ(machine().events().runs_done().back().result, BX_SDK_E_STOPPED);
  }
}

// A disable during motion, on a driver that reports its drive: the stop
// settles only once the drive is reported off (the card may run its queue
// until then), or 2 s after the stop.
TEST_F(SdkSettleClock, ADisableSettlesOnceTheDriveIsReportedOff) {
  for (const bool goes_off : {true, false}) {
    SCOPED_TRACE(goes_off ? "the drive goes off at 300 ms" : "the drive never goes off");
    clock_.advanceMs(1000);
    ASSERT_EQ(bx_sdk_enable(m(), 1), 0) << sdktest::machine_error(m());
    machine().diag(bxdiag::kSysDriveOn, 1);
    const int id = start_long_run();
    ASSERT_EQ(bx_sdk_enable(m(), 0), 0);
    machine().step_until_done();
    const int64_t t = clock_.nowNs();
    tick_at(t);
    tick_at(t + ms(250));
    EXPECT_EQ(machine().state(), kRunning) << "the drive is still on";
    if (goes_off) machine().diag(bxdiag::kSysDriveOn, 0);
    tick_at(t + ms(300));
    EXPECT_EQ(machine().state(), goes_off ? kIdle : kRunning);
    tick_at(t + ms(2000));
    EXPECT_EQ(machine().state(), kIdle);
    ASSERT_FALSE(machine().events().runs_done().empty());
    EXPECT_EQ(machine().events().runs_done().back().run_id, id);
    machine().diag(bxdiag::kSysDriveOn, 0);
  }
}

// A stream completes once it was ended, its lines ran and the position held
// for 200 ms; until then the run stays open.
TEST_F(SdkSettleClock, AnEndedStreamCompletesOnceThePositionHeldStillFor200Ms) {
  ASSERT_EQ(bx_sdk_enable(m(), 1), 0);
  int id = 0;
  ASSERT_EQ(bx_sdk_stream_begin(m(), &id), 0);
  ASSERT_EQ(bx_sdk_send(m(), "G91 G1 X0.5 F600\n"), 1);
  ASSERT_TRUE(sdktest::wait_for([&] {
    std::lock_guard<std::mutex> run(m()->run_mutex);
    return m()->lines_finished == 1;
  }));
  machine().step_until_done();
  const int64_t first = clock_.nowNs() + ms(1000);
  tick_at(first);
  tick_at(first + ms(500));  // still open for lines: not complete, however long it rests
  EXPECT_EQ(machine().state(), kRunning);
  ASSERT_EQ(bx_sdk_stream_end(m()), 0);
  const Case c{"ended", 0.0, {{ms(100), 0, kRunning}, {ms(199), 0, kRunning}, {ms(200), 0, kIdle}}};
  look(c, first + ms(550));
  ASSERT_EQ(machine().events().runs_done().size(), 1u);
  EXPECT_EQ(machine().events().runs_done()[0].run_id, id);
  EXPECT_EQ(machine().events().runs_done()[0].result, 0);
  EXPECT_EQ(machine().events().lines().back(), (std::pair<int, int>{id, 1}));
}

// Homing that the driver says nothing about ends on the first tick after
// twenty; while "sys.homing" reads 1 it goes on.
TEST_F(SdkSettleClock, HomingEndsAfterTwentyTicksOrWhenTheDriverSaysSo) {
  ASSERT_EQ(bx_sdk_enable(m(), 1), 0);
  machine().diag(bxdiag::kSysHomeableAxes, 7);
  ASSERT_EQ(bx_sdk_home(m(), BX_SDK_AXIS_ALL), 0) << sdktest::machine_error(m());
  int64_t t = start_;
  for (int tick = 1; tick <= 20; ++tick) {
    tick_at(t += ms(50));
    ASSERT_EQ(machine().state(), BX_SDK_STATE_HOMING) << "tick " << tick;
  }
  tick_at(t += ms(50));
  EXPECT_EQ(machine().state(), kIdle);

  ASSERT_EQ(bx_sdk_home(m(), BX_SDK_AXIS_ALL), 0);
  machine().diag(bxdiag::kSysHoming, 1);
  for (int tick = 1; tick <= 40; ++tick) tick_at(t += ms(50));
  EXPECT_EQ(machine().state(), BX_SDK_STATE_HOMING);
  machine().diag(bxdiag::kSysHoming, 0);
  tick_at(t += ms(50));
  EXPECT_EQ(machine().state(), kIdle);
}

}  // namespace
