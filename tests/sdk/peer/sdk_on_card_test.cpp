// The SDK on the card driver against the simulated card: what a program that
// uses libbrennix_sdk.so sees when a real controller link sits underneath:
// connection, arming, motion by MDI, and the card's own safety reactions
// (silence, E-Stop) reaching runs and states.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "sdk/peer/card_machine.h"
#include "support/eventually.h"

namespace sdktest {
namespace {

constexpr double kCountsX = 800;  // the example machine's X motor

using SdkOnCard = CardMachineTest;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The watcher gives the controller 3.2 s after an enable to arm.
constexpr auto kArmDeadline = std::chrono::milliseconds(3200);

TEST_F(SdkOnCard, OpensEnablesAndMovesByMdi) {
  open();
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) {
    return s.state == BX_SDK_STATE_IDLE && s.connected == 1;
  })) << "state "
      << state();
  const auto enabled_at = std::chrono::steady_clock::now();
  enable_and_arm();
  // Seen armed by now: the card armed no later.
  const auto armed_within = std::chrono::steady_clock::now() - enabled_at;

  // An arm before the deadline: the watcher leaves the machine enabled past
  // it. On a computer so busy that the arm came later, the watcher may have
  // undone the enable, as it must for a late arm, and says so; nothing else
  // goes wrong.
  std::this_thread::sleep_until(enabled_at + kArmDeadline + std::chrono::milliseconds(400));
  if (armed_within < kArmDeadline) {
    const BxSdkStatus s = status();
    EXPECT_EQ(s.enabled, 1);
    EXPECT_EQ(s.is_armed, 1);
    for (const auto& [level, text] : events_.messages()) EXPECT_LT(level, 2) << text;
  } else {
    std::printf(
        "note: the card was seen armed %.1f s after the enable on this busy computer, after the "
        "watcher's deadline: its keeping an arm in time is not judged in this run\n",
        std::chrono::duration<double>(armed_within).count());
    for (const auto& [level, text] : events_.messages()) {
      if (level >= 2) {
        EXPECT_EQ(text.rfind("Machine disabled - the controller did not arm", 0), 0u) << text;
      }
    }
    if (status().enabled == 0) {
      ASSERT_NO_FATAL_FAILURE(enable_and_arm());
    }
  }

  events_.clear();
  ASSERT_EQ(bx_sdk_mdi(m_, "G0 X10"), 0) << machine_error(m_);
  ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_IDLE)) << "the MDI line never finished";
  const auto states = events_.states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front().to, BX_SDK_STATE_RUNNING);
  EXPECT_EQ(states.back().to, BX_SDK_STATE_IDLE);
  EXPECT_NEAR(status().machine_pos[0], 10.0, 0.001);
  EXPECT_EQ(card_counts(0), 10 * kCountsX);
  EXPECT_EQ(status().enabled, 1);
  for (const auto& [level, text] : events_.messages()) EXPECT_LT(level, 2) << text;

  BxSdkControllerInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(bx_sdk_get_controller_info(m_, &info), 0);
  EXPECT_EQ(info.connected, 1);
  EXPECT_STREQ(info.device_ip, "127.0.0.1");
}

TEST_F(SdkOnCard, ASilentCardEndsTheRunAndDisconnectsUntilItSpeaksAgain) {
  open();
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
  enable_and_arm();
  const int run = start_long_run();
  ASSERT_TRUE(card_moving());
  events_.clear();
  (void)messages();

  card_->set_muted(true);
  EXPECT_EQ(events_.wait_run_done(run, std::chrono::seconds(30)), BX_SDK_E_STOPPED);
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_DISCONNECTED; }))
      << "state " << state();
  EXPECT_EQ(status().enabled, 0);

  // One arm message; it names the driver's offline text, or points to the
  // earlier messages when the driver's log came after the arm dropped.
  const std::string offline = "controller OFFLINE (";
  int arm_messages = 0;
  for (const auto& [level, text] : events_.messages()) {
    if (text.rfind("Machine disabled - the controller did not arm (or dropped the arm)", 0) != 0) continue;
    ++arm_messages;
    EXPECT_EQ(level, BX_SDK_MSG_ERROR);
    EXPECT_TRUE(contains(text, offline) || contains(text, ". See the earlier messages for the cause."))
        << text;
  }
  EXPECT_EQ(arm_messages, 1);
  // The driver's log reaches the queue on its own thread, after the state
  // may have: it is waited for.
  bool offline_queued = false;
  EXPECT_TRUE(bxtest::eventually([&] {
    for (const Message& msg : messages())
      offline_queued |= msg.level == BX_SDK_MSG_ERROR && contains(msg.text, offline);
    return offline_queued;
  })) << "the driver's offline text is not in the queue";

  card_->set_muted(false);
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; },
                          std::chrono::seconds(30)))
      << "the card spoke again but the machine stayed " << state();
  enable_and_arm();
}

TEST_F(SdkOnCard, TheCardsEStopEndsTheRunAndHoldsTheMachineDisabled) {
  open();
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
  enable_and_arm();
  const int run = start_long_run();
  ASSERT_TRUE(card_moving());

  card_->set_estop(true);
  EXPECT_EQ(events_.wait_run_done(run, std::chrono::seconds(30)), BX_SDK_E_FAULT);
  EXPECT_TRUE(events_.wait_message("Controller safety fault: E-Stop"));
  ASSERT_TRUE(
      wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE && s.enabled == 0; }));
  EXPECT_EQ(status().estop_active, 1);

  // Enabling is refused while the button holds (the settle of the last
  // change may answer first).
  int rc = 0;
  ASSERT_TRUE(wait_for([&] { return (rc = bx_sdk_enable(m_, 1)) != BX_SDK_E_BUSY; }));
  EXPECT_EQ(rc, BX_SDK_E_ESTOP);
  EXPECT_EQ(machine_error(m_), "Cannot enable: the E-Stop is active. Release it first.");

  card_->set_estop(false);
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.estop_active == 0; }));
  enable_and_arm();
}

// A run that a safety fault cuts short never ends as finished. For the fault
// the driver stops the planner and disarms the card; on a lossy link the
// disarm may wait out all its attempts unanswered, and the planner reads as
// done all that time. The run stands at a dwell when the fault comes, so the
// machine is at rest at once: only the fault can tell the run did not end.
TEST_F(SdkOnCard, AFaultOnALossyLinkNeverEndsARunAsFinished) {
  open();
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
  enable_and_arm();
  card_->set_loss(0.1, 0.1, 48);  // seeded: the same datagrams go missing on every run
  bx::simcard::LinkRule unanswered;
  unanswered.kind = bx::simcard::LinkRule::Kind::kLoss;
  unanswered.direction = bx::simcard::Direction::kFromCard;
  unanswered.id = 0xC0D4;  // ENABLE_DRIVE: the card's answers to the disarm
  card_->add_link_rule(unanswered);

  const std::string path = program("dwell.ngc", "G21 G90\nG1 X5 F600\nG4 P30\nG1 X0\n");
  int run = 0;
  ASSERT_EQ(bx_sdk_run_file(m_, path.c_str(), &run), 0) << machine_error(m_);
  ASSERT_TRUE(wait_for([&] { return card_counts(0) == 5 * kCountsX; }));
  card_->set_estop(true);
  EXPECT_EQ(events_.wait_run_done(run, std::chrono::seconds(30)), BX_SDK_E_FAULT)
      << ::testing::PrintToString(events_.messages());
  EXPECT_TRUE(events_.wait_message("Controller safety fault: E-Stop"));

  card_->clear_link_rules();
  card_->set_estop(false);
}

TEST_F(SdkOnCard, HomeAllReferencesXYAndZ) {
  open();
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
  enable_and_arm();
  events_.clear();
  ASSERT_EQ(bx_sdk_home(m_, BX_SDK_AXIS_ALL), 0) << machine_error(m_);
  // The driver's homing set-up is there as soon as the machine shows
  // connected, so homing starts even when asked for right after the arm.
  ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_HOMING))
      << "homing did not start; messages: " << ::testing::PrintToString(events_.messages());
  ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_IDLE, std::chrono::seconds(60)));
  // X, Y and Z homed (the planner may count axes without a motor as referenced).
  EXPECT_EQ(status().referenced_mask & 0x7, 0x7) << ::testing::PrintToString(events_.messages());
  EXPECT_EQ(status().is_homing, 0);
  // An axis the file sets up no homing for.
  EXPECT_EQ(bx_sdk_home(m_, 3), BX_SDK_E_NOT_SET_UP);
  EXPECT_EQ(machine_error(m_), "Axis A is not set up to home.");
}

}  // namespace
}  // namespace sdktest
