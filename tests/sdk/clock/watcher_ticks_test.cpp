// What the watcher does once, and what it leaves alone, over ticks the test
// runs: a safety fault and an E-Stop request each end a run with their own
// code after the settle and say so once; a dropped arm ends a run at once; a
// request while disabled is consumed without a word; every unbound output is
// reported once.

#include <gtest/gtest.h>

#include "bx_diag_keys.h"
#include "sdk/clock/stepped_machine.h"

using namespace sdkclock;

namespace {

class SdkWatcherTicks : public SdkClockTest {
 protected:
  void SetUp() override {
    SdkClockTest::SetUp();
    ASSERT_EQ(bx_sdk_enable(m(), 1), 0) << sdktest::machine_error(m());
  }
  std::vector<sdktest::MachineEvents::Done> runs_done() { return machine().events().runs_done(); }
  static bool same(const std::vector<sdktest::MachineEvents::Done>& done, int run, int result) {
    return done.size() == 1 && done[0].run_id == run && done[0].result == result;
  }
};

TEST_F(SdkWatcherTicks, AFaultOrAnEstopRequestEndsTheRunWithItsCodeAfterTheSettle) {
  machine().diag(bxdiag::kSysArmed, 1);
  ticks(1);
  int run = start_long_run();
  // As the driver raises a fault: the arm drops with it.
  machine().diag(bxdiag::kSysArmed, 0);
  machine().diag_text(bxdiag::kSysFaultCause, "X limit switch");
  machine().diag(bxdiag::kSysFault, 1);
  ticks(1);
  EXPECT_FALSE(machine().enabled());
  EXPECT_EQ(machine().state(), BX_SDK_STATE_RUNNING);  // until the position held
  EXPECT_TRUE(runs_done().empty());
  ticks(5);
  EXPECT_TRUE(same(runs_done(), run, BX_SDK_E_FAULT));
  EXPECT_EQ(machine().state(), BX_SDK_STATE_IDLE);
  ticks(20);  // once per fault
  EXPECT_EQ(machine().message_texts(), std::vector<std::string>{"Controller safety fault: X limit switch"});

  // Cleared and enabled again: an E-Stop request of the planner ends the next run.
  machine().diag(bxdiag::kSysFault, 0);
  ticks(1);
  ASSERT_EQ(bx_sdk_enable(m(), 1), 0) << sdktest::machine_error(m());
  machine().diag(bxdiag::kSysArmed, 1);
  machine().events().clear();
  run = start_long_run();
  bxAPI_tp_request_estop(m()->planner, "script asked for it", 0);
  ticks(1);
  EXPECT_FALSE(machine().enabled());
  EXPECT_EQ(machine().message_texts(), std::vector<std::string>{"E-Stop: script asked for it"});
  ticks(5);
  EXPECT_TRUE(same(runs_done(), run, BX_SDK_E_ESTOP));
}

// Long before the arm deadline: only the drop can end the run.
TEST_F(SdkWatcherTicks, ADroppedArmEndsARunAtOnceAndNamesTheLoggedCause) {
  machine().diag(bxdiag::kSysArmed, 1);
  ticks(1);
  const int run = start_long_run();
  // The driver logs why and drops the arm before the same tick.
  machine().log_entry(1, 2, "Drive Y: following error");
  machine().diag(bxdiag::kSysArmed, 0);
  ticks(1);
  EXPECT_FALSE(machine().enabled());
  ticks(5);
  EXPECT_TRUE(same(runs_done(), run, BX_SDK_E_STOPPED));
  EXPECT_EQ(
      machine().message_texts(),
      (std::vector<std::string>{
          "Drive Y: following error",
          "Machine disabled - the controller did not arm (or dropped the arm): Drive Y: following error"}));
}

TEST(SdkWatcherTicksDisabled, AnEstopRequestWhileDisabledIsConsumedSilently) {
  bxtest::ManualClock clock;
  SteppedMachine machine(clock);
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock.advanceMs(50);
      bx::sdk::run_watcher_tick(machine.get());
    }
  };
  bxAPI_tp_request_estop(machine.get()->planner, "while disabled", 0);
  ticks(1);
  ASSERT_EQ(bx_sdk_enable(machine.get(), 1), 0) << sdktest::machine_error(machine.get());
  ticks(4);
  EXPECT_TRUE(machine.enabled());
  EXPECT_TRUE(machine.events().messages().empty());
}

TEST_F(SdkWatcherTicks, EveryUnboundOutputIsReportedOnce) {
  BxIO* io = bxAPI_tp_io(m()->planner);
  for (int i = 1; i <= 5; ++i) bxAPI_io_set_signal(io, ("Nothing " + std::to_string(i)).c_str(), true);
  ticks(4);
  const auto texts = machine().message_texts();
  ASSERT_EQ(texts.size(), 5u);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(texts[i - 1],
              "'Nothing " + std::to_string(i) +
                  "' was switched, but no output is bound to it in the config's \"io\" section - the "
                  "machine did nothing.");
  }
}

}  // namespace
