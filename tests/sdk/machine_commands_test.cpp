// The machine commands through the public functions, on the dry-run driver:
// enable and disable with their checks and timing, E-Stop, feed hold,
// resume, stop, reset, home, and the runner every command goes through.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "bx_diag_keys.h"
#include "sdk/machine_fixture.h"

using namespace sdktest;

namespace {

using Signals = std::vector<std::pair<int, uint64_t>>;

class SdkCommands : public SdkMachineTest {};

TEST_F(SdkCommands, TheRunnerRefusesNullAndClosedMachines) {
  BxSdkMachine* none = nullptr;
  bx_sdk_open("", nullptr, &none);  // leaves a known thread sentence
  EXPECT_EQ(bx_sdk_stop(nullptr), BX_SDK_E_ARG);
  EXPECT_EQ(thread_error(), "bx_sdk_stop: the machine handle is NULL - pass the one bx_sdk_open gave.");
  EXPECT_EQ(bx_sdk_enable(nullptr, 1), BX_SDK_E_ARG);
  EXPECT_EQ(thread_error(), "bx_sdk_enable: the machine handle is NULL - pass the one bx_sdk_open gave.");

  std::lock_guard lock(m_->machine_mutex);  // the watcher waits meanwhile
  BxTP* planner = m_->planner;
  m_->planner = nullptr;
  events_.clear();
  EXPECT_EQ(bx_sdk_stop(m_), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "The connection is closed.");
  EXPECT_EQ(bx_sdk_estop(m_), BX_SDK_E_STATE);
  m_->planner = planner;
  EXPECT_TRUE(events_.messages().empty());
}

TEST_F(SdkCommands, EnableAndDisableSendTheSignalOnlyOnAChange) {
  driver_->clear_signals();
  enable();
  EXPECT_TRUE(enabled());
  EXPECT_EQ(bx_sdk_enable(m_, 2), 0);  // any non-zero value enables; no second signal
  EXPECT_EQ(driver_->signals(), (Signals{{1, 1}}));
  EXPECT_EQ(machine_error(m_), "");

  EXPECT_EQ(bx_sdk_enable(m_, 0), 0);
  EXPECT_EQ(bx_sdk_enable(m_, 0), 0);
  EXPECT_FALSE(enabled());
  EXPECT_EQ(driver_->signals(), (Signals{{1, 1}, {1, 0}}));
}

TEST_F(SdkCommands, BeforeTheArmIsSeenAQuickReenableIsAccepted) {
  driver_->withhold_armed(true);
  enable();
  EXPECT_EQ(bx_sdk_enable(m_, 0), 0);
  EXPECT_EQ(bx_sdk_enable(m_, 1), 0);
  driver_->withhold_armed(false);
}

TEST_F(SdkCommands, EnableRefusals) {
  struct Case {
    const char* what;
    std::function<void(BxSdkMachine*)> setup;
    int code;
    const char* sentence;
  };
  auto diag_of = [](BxSdkMachine* m, const char* key, double v) {
    bxAPI_io_diag_set(bxAPI_tp_io(m->planner), key, v);
  };
  const Case cases[] = {
      {"E-Stop input", [&](BxSdkMachine* m) { diag_of(m, bxdiag::kSysEstop, 1); }, BX_SDK_E_ESTOP,
       "Cannot enable: the E-Stop is active. Release it first."},
      {"E-Stop input reads NaN", [&](BxSdkMachine* m) { diag_of(m, bxdiag::kSysEstop, std::nan("")); },
       BX_SDK_E_ESTOP, "Cannot enable: the E-Stop is active. Release it first."},
      {"planner E-Stop held",
       [](BxSdkMachine* m) { bxAPI_tp_request_estop(m->planner, "guard door open", 60000); }, BX_SDK_E_ESTOP,
       "Cannot enable: E-Stop (guard door open). Clear it first."},
      {"not connected", [&](BxSdkMachine* m) { diag_of(m, bxdiag::kConnState, 0); }, BX_SDK_E_NOT_CONNECTED,
       "Cannot enable: the controller is not connected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachineFolder folder;
    BxSdkMachine* m = open_or_fail(folder.config());
    ASSERT_NE(m, nullptr);
    c.setup(m);
    driver_->clear_signals();
    EXPECT_EQ(bx_sdk_enable(m, 1), c.code);
    EXPECT_EQ(machine_error(m), c.sentence);
    {
      std::lock_guard lock(m->machine_mutex);
      EXPECT_FALSE(m->enabled);
    }
    EXPECT_TRUE(driver_->signals().empty());
    bx_sdk_close(m);
  }
}

// Disabled here is what the machine believes: the driver may have a drive on
// of its own (a motor enabled for tuning), so the disable goes out all the same.
TEST_F(SdkCommands, EstopPostsItsWarningEvenWhenDisabled) {
  driver_->clear_signals();
  EXPECT_EQ(bx_sdk_estop(m_), 0);
  auto messages = events_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (std::pair<int, std::string>{BX_SDK_MSG_WARNING,
                                                      "E-Stop: motion stopped and drives switched off."}));
  EXPECT_EQ(driver_->signals(), (Signals{{1, 0}}));
  EXPECT_FALSE(enabled());

  enable();
  const int run = start_long_run();
  EXPECT_EQ(bx_sdk_estop(m_), 0);
  EXPECT_FALSE(enabled());
  EXPECT_EQ(events_.wait_run_done(run), BX_SDK_E_STOPPED);  // a software E-Stop is a stop
}

// An E-Stop never waits behind another command. With a home request stuck in
// the driver (the machine lock held all the while) and X jogging, the E-Stop
// gives the drives their disable signal, stops the planner and returns; its
// warning, the disable and the end of the homing follow once the stuck
// command has let go.
TEST_F(SdkCommands, EstopDoesNotWaitForAStuckCommand) {
  enable();
  diag(bxdiag::kSysHomeableAxes, 1);
  diag("axisX.referenced", 0);
  bxAPI_tp_jog_start(m_->planner, 0, 1, 0.1);  // moving, while the machine reads IDLE
  ASSERT_TRUE(wait_for([&] { return bxAPI_get_driver_pos(m_->planner).x > 0.5; }));
  driver_->clear_signals();
  driver_->hold_signal(2);
  auto home = std::async(std::launch::async, [&] { return bx_sdk_home(m_, 0); });
  ASSERT_TRUE(wait_for([&] { return driver_->signal_held(); }));
  events_.clear();

  auto estop = std::async(std::launch::async, [&] { return bx_sdk_estop(m_); });
  const bool returned = estop.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const bool stopped = wait_for([&] { return !bxAPI_tp_is_jogging(m_->planner); }, std::chrono::seconds(5));
  const Signals sent = driver_->signals();
  const bool still_held = driver_->signal_held();
  driver_->release_signal();
  EXPECT_TRUE(returned) << "bx_sdk_estop waited for the stuck command";
  EXPECT_EQ(estop.get(), 0);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(still_held);
  EXPECT_EQ(sent, (Signals{{2, 0}, {1, 0}}));
  EXPECT_EQ(home.get(), 0);

  EXPECT_TRUE(events_.wait_message("E-Stop: motion stopped and drives switched off."));
  EXPECT_TRUE(wait_for([&] { return !enabled() && state() == BX_SDK_STATE_IDLE; }));
  EXPECT_EQ(driver_->signals(), (Signals{{2, 0}, {1, 0}, {1, 0}, {3, 0}}));  // disabled, homing cancelled
}

// Any thread may E-Stop at any moment, while another closes the machine:
// the E-Stop acts on the machine while its memory lives, also once the close
// has begun (it switches the drives off again and returns 0), never waiting
// for the close's work, and is refused once the close has ended; no call
// reads the handle after it was freed.
TEST_F(SdkCommands, AnEstopMeetingACloseActsOrIsRefusedAtOnce) {
  const std::string refusal =
      "bx_sdk_estop: this machine is not open - it was closed, or its close is under way.";
  auto estop_and_sentence = [](BxSdkMachine* m) {
    const int rc = bx_sdk_estop(m);
    return std::make_pair(rc, rc == BX_SDK_OK ? std::string() : thread_error());
  };

  // A close held in the driver's disable: the E-Stop does not wait for it,
  // and gives its own disable; other calls are refused.
  driver_->clear_signals();
  driver_->hold_signal(1);
  BxSdkMachine* const closed = m_;
  m_ = nullptr;
  auto closing = std::async(std::launch::async, [&] { bx_sdk_close(closed); });
  ASSERT_TRUE(wait_for([&] { return driver_->signal_held(); }));
  auto estop = std::async(std::launch::async, estop_and_sentence, closed);
  const bool returned = estop.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const int stop_while_closing = bx_sdk_stop(closed);
  const Signals sent = driver_->signals();
  driver_->release_signal();
  ASSERT_TRUE(returned) << "bx_sdk_estop waited for the close";
  EXPECT_EQ(estop.get(), std::make_pair(static_cast<int>(BX_SDK_OK), std::string()));
  EXPECT_EQ(sent, (Signals{{1, 0}, {1, 0}}));
  EXPECT_EQ(stop_while_closing, BX_SDK_E_STATE);
  closing.get();

  // Every call on the closed handle is refused without reading it.
  struct Call {
    const char* function;
    std::function<int(BxSdkMachine*)> call;
  };
  BxSdkStatus status{};
  status.size = sizeof status;
  int level = 0;
  const Call calls[] = {
      {"bx_sdk_estop", [](BxSdkMachine* m) { return bx_sdk_estop(m); }},
      {"bx_sdk_stop", [](BxSdkMachine* m) { return bx_sdk_stop(m); }},
      {"bx_sdk_get_status", [&](BxSdkMachine* m) { return bx_sdk_get_status(m, &status); }},
      {"bx_sdk_pop_message", [&](BxSdkMachine* m) { return bx_sdk_pop_message(m, &level, nullptr, 0); }},
      {"bx_sdk_send", [](BxSdkMachine* m) { return bx_sdk_send(m, "G0 X1"); }},
      {"bx_sdk_set_callbacks", [](BxSdkMachine* m) { return bx_sdk_set_callbacks(m, nullptr, nullptr); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(c.call(closed), BX_SDK_E_STATE);
    EXPECT_EQ(
        machine_error(closed),
        std::string(c.function) + ": this machine is not open - it was closed, or its close is under way.");
  }
  bx_sdk_close(closed);  // a second close is ignored

  // E-Stops from another thread while the machine closes, meeting the close
  // at whatever point it has reached: each acts or is refused.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    BxSdkMachine* m = open_or_fail(folder_.config());
    ASSERT_NE(m, nullptr);
    std::atomic<int> acted{0};
    std::pair<int, std::string> last;
    std::thread estops([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      do {
        last = estop_and_sentence(m);
        if (last.first == BX_SDK_OK) acted.fetch_add(1);
      } while (last.first == BX_SDK_OK && std::chrono::steady_clock::now() < give_up);
    });
    // Half the rounds close at once, half once an E-Stop has acted.
    if (round % 2 == 1) {
      EXPECT_TRUE(wait_for([&] { return acted.load() > 0; }));
    }
    bx_sdk_close(m);
    estops.join();
    EXPECT_EQ(last, std::make_pair(static_cast<int>(BX_SDK_E_STATE), refusal));
  }
}

// An enable still on its way to the driver when a close begins: the close
// switches the drives off and waits for it, and the enable, seeing the
// close, takes itself back with a disable of its own and is refused.
TEST_F(SdkCommands, AnEnableMeetingACloseIsTakenBack) {
  driver_->clear_signals();
  driver_->hold_signal(1);
  BxSdkMachine* const m = m_;
  m_ = nullptr;
  auto enabling = std::async(std::launch::async, [m] { return bx_sdk_enable(m, 1); });
  ASSERT_TRUE(wait_for([&] { return driver_->signal_held(); }));
  auto closing = std::async(std::launch::async, [m] { bx_sdk_close(m); });
  ASSERT_TRUE(wait_for([&] { return driver_->signals().size() >= 2; }));  // the close's disable
  driver_->release_signal();
  EXPECT_EQ(enabling.get(), BX_SDK_E_ESTOP);
  closing.get();
  // The enable, the close's disable, the enable's own, the teardown's.
  EXPECT_EQ(driver_->signals(), (Signals{{1, 1}, {1, 0}, {1, 0}, {1, 0}}));
}

TEST_F(SdkCommands, FeedHoldAndResume) {
  EXPECT_EQ(bx_sdk_feed_hold(m_), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "Feed hold: nothing is running.");
  EXPECT_EQ(bx_sdk_resume(m_), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "Resume: the machine is not paused.");

  enable();
  const int run = start_long_run();
  EXPECT_EQ(bx_sdk_resume(m_), BX_SDK_E_STATE);
  EXPECT_EQ(bx_sdk_feed_hold(m_), 0);
  EXPECT_EQ(state(), BX_SDK_STATE_PAUSED);
  EXPECT_TRUE(bxAPI_tp_get_feedhold(m_->planner));
  EXPECT_EQ(bx_sdk_feed_hold(m_), BX_SDK_E_STATE);
  EXPECT_EQ(bx_sdk_reset(m_), BX_SDK_E_BUSY);
  EXPECT_EQ(machine_error(m_), "Reset is not possible while running - stop first.");
  EXPECT_EQ(bx_sdk_resume(m_), 0);
  EXPECT_EQ(state(), BX_SDK_STATE_RUNNING);
  EXPECT_FALSE(bxAPI_tp_get_feedhold(m_->planner));
  EXPECT_EQ(bx_sdk_reset(m_), BX_SDK_E_BUSY);
  EXPECT_EQ(bx_sdk_stop(m_), 0);
  EXPECT_EQ(events_.wait_run_done(run), BX_SDK_E_STOPPED);
}

TEST_F(SdkCommands, StopWhilePausedEndsTheRunAtOnceAndACallbackMayClose) {
  enable();
  const int run = start_long_run();
  ASSERT_EQ(bx_sdk_feed_hold(m_), 0);
  // on_run_done runs on this thread, after the lock: it may close the machine.
  static BxSdkMachine* closing;
  static int closed_run;
  closing = m_;
  closed_run = 0;
  BxSdkCallbacks cb{};
  cb.size = sizeof cb;
  cb.on_run_done = [](void*, int id, int result) {
    closed_run = result == BX_SDK_E_STOPPED ? id : -1;
    bx_sdk_close(closing);
  };
  ASSERT_EQ(bx_sdk_set_callbacks(m_, &cb, nullptr), 0);
  {
    Watchdog watchdog("bx_sdk_stop", std::chrono::seconds(60));
    EXPECT_EQ(bx_sdk_stop(m_), 0);
  }
  EXPECT_EQ(closed_run, run);
  m_ = nullptr;  // closed by the callback
}

TEST_F(SdkCommands, HomeChecksTheAxisAndWhatTheDriverSetUp) {
  EXPECT_EQ(bx_sdk_home(m_, 6), BX_SDK_E_ARG);
  EXPECT_EQ(machine_error(m_), "bx_sdk_home: axis must be 0-5 (X Y Z A B C) or BX_SDK_AXIS_ALL.");
  EXPECT_EQ(bx_sdk_home(m_, -2), BX_SDK_E_ARG);
  EXPECT_EQ(bx_sdk_home(m_, 0), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "Home: enable the machine first.");
  enable();

  // A driver that publishes no homing: nothing to do, said once, state kept.
  events_.clear();
  EXPECT_EQ(bx_sdk_home(m_, 0), 0);
  EXPECT_EQ(state(), BX_SDK_STATE_IDLE);
  auto messages = events_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (std::pair<int, std::string>{
                             BX_SDK_MSG_INFO, "Homing: this machine has no homing set up - nothing to do."}));

  diag(bxdiag::kSysHomeableAxes, 0);
  EXPECT_EQ(bx_sdk_home(m_, BX_SDK_AXIS_ALL), BX_SDK_E_NOT_SET_UP);
  EXPECT_EQ(machine_error(m_), "No axis is set up to home (homing type and home switch in the config).");
  diag(bxdiag::kSysHomeableAxes, 1);
  diag("axisX.referenced", 0);
  EXPECT_EQ(bx_sdk_home(m_, 1), BX_SDK_E_NOT_SET_UP);
  EXPECT_EQ(machine_error(m_), "Axis Y is not set up to home.");

  driver_->clear_signals();
  EXPECT_EQ(bx_sdk_home(m_, BX_SDK_AXIS_ALL), 0);
  EXPECT_EQ(driver_->signals(), (Signals{{2, 0xFFFFFFFFFFFFFFFFull}}));
  EXPECT_EQ(state(), BX_SDK_STATE_HOMING);
  // No "sys.homing" from the driver: the grace ticks run out and HOMING ends.
  EXPECT_TRUE(wait_state(BX_SDK_STATE_IDLE));

  driver_->clear_signals();
  EXPECT_EQ(bx_sdk_home(m_, 0), 0);
  EXPECT_EQ(driver_->signals(), (Signals{{2, 0}}));
  diag(bxdiag::kSysHoming, 1);
  // A stop during homing cancels it (signal 3) before anything else.
  EXPECT_EQ(bx_sdk_stop(m_), 0);
  const Signals after = driver_->signals();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[1], (std::pair<int, uint64_t>{3, 0}));
  EXPECT_TRUE(wait_state(BX_SDK_STATE_IDLE));
}

TEST_F(SdkCommands, ResetRestartsTheInterpreterAndKeepsTheOverrides) {
  m_->feed_override = 1.5;  // what the override command sets
  EXPECT_EQ(bx_sdk_reset(m_), 0);
  EXPECT_DOUBLE_EQ(bxAPI_tp_get_fro(m_->planner), 1.5);
  EXPECT_DOUBLE_EQ(bxAPI_tp_get_rotary_override(m_->planner), 1.5);
  bxAPI_submit_line(m_->interp, "G0 X1");
  bxAPI_interp_wait_idle(m_->interp);
  EXPECT_FALSE(bxAPI_interp_has_error(m_->interp));
}

TEST_F(SdkCommands, AMacroTextGoesToItsOwnMachineAfterARestartWhileAnotherIsBusy) {
  MachineFolder other_folder;
  BxSdkMachine* other = open_or_fail(other_folder.config());
  ASSERT_NE(other, nullptr);
  // Both workers become bound to their machines.
  bxAPI_submit_line(m_->interp, "M100 P1");
  bxAPI_interp_wait_idle(m_->interp);
  bxAPI_submit_line(other->interp, "M100 P2");
  bxAPI_interp_wait_idle(other->interp);
  drain_messages(m_);
  drain_messages(other);

  ASSERT_EQ(bx_sdk_reset(m_), 0);  // a new worker thread for this machine
  // The other machine is busy (its script waits for the door) while this
  // machine's new worker reports for the first time.
  bxAPI_submit_line(other->interp, "M104");
  ASSERT_TRUE(wait_for([&] { return bxAPI_interp_busy(other->interp); }));
  bxAPI_submit_line(m_->interp, "M100 P3");
  bxAPI_interp_wait_idle(m_->interp);
  const auto mine = drain_messages(m_);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].text, "macro: m100 ran with P3");
  EXPECT_TRUE(drain_messages(other).empty());
  Watchdog watchdog("bx_sdk_close", std::chrono::seconds(60));
  bx_sdk_close(other);
}

}  // namespace
