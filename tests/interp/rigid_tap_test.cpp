// Rigid tapping: the request the card gets, its checks, and the card's
// answers.

#include <gtest/gtest.h>

#include "card_cycle_fixture.h"
#include "cycle_trace.h"

namespace {

using bxtest::CardAnswer;

// The spindle state is written straight into the interpreter instead of running M3 S500: direction
// 0 is M3, 1 is M4 and 2 is stopped. The tests start with a right-hand spindle at 500 rpm above X3
// Y4, at Z20.
class RigidTap : public bxtest::CycleTest {
 protected:
  void SetUp() override {
    setup({"G0 X3 Y4 Z20"});
    state().spindle_dir = 0;
    state().spindle_speed = 500;
  }
};

TEST_F(RigidTap, RequestFromTheRPlaneToTheBottom) {
  // Under G94 the pitch is derived from feed and speed: 300 mm/min over 500 rpm gives 0.6 mm. X
  // and Y are not in the block and come from the set-up position. The travel is signed and counts
  // from the R plane: -10 - 2 = -12.
  ASSERT_FALSE(run("G94 F300 G99 G84.2 R2 Z-10 P0.4"));
  const auto taps = sink_.rigid_taps();
  ASSERT_EQ(taps.size(), 1u);
  const BxRigidTapRequest& r = taps[0];
  EXPECT_EQ(r.size, 216u);
  EXPECT_EQ(r.line, interp_.line_counter);
  EXPECT_EQ(r.axis, 2);
  EXPECT_EQ(r.right_hand, 1);
  EXPECT_EQ(r.start.x, 3);
  EXPECT_EQ(r.start.y, 4);
  EXPECT_EQ(r.start.z, 2);
  EXPECT_EQ(r.bottom.x, 3);
  EXPECT_EQ(r.bottom.z, -10);
  EXPECT_EQ(r.travel, -12);
  EXPECT_EQ(r.start_z, 2);
  EXPECT_DOUBLE_EQ(r.pitch, 0.6);
  EXPECT_EQ(r.rpm, 500);
  EXPECT_DOUBLE_EQ(r.dwell, 0.4);
  EXPECT_DOUBLE_EQ(r.feed, 300);

  state().spindle_speed = 400;
  // R and Z are left out and carry over from the block before. Under G95 F is the pitch itself, so
  // the feed is derived instead: 1.25 mm x 400 rpm = 500 mm/min. P0 must replace the earlier dwell
  // of 0.4.
  ASSERT_FALSE(run("G95 F1.25 G84.2 P0"));
  const BxRigidTapRequest s = sink_.rigid_taps().back();
  EXPECT_DOUBLE_EQ(s.pitch, 1.25);
  EXPECT_DOUBLE_EQ(s.feed, 500);
  EXPECT_EQ(s.dwell, 0);
}

TEST_F(RigidTap, ChecksOfSpindleAndFeedInTheirOrder) {
  struct Case {
    void (*set)(BxInterpState&);
    const char* line;
    const char* message;
  };
  // A row spoils one condition and leaves the rest as the set-up made them. The fourth changes
  // nothing, because the set-up's M3 spindle is already wrong for G84.3. The last has no travel: 2
  // - 2 = 0.
  const Case cases[] = {
      {[](BxInterpState& s) { s.spindle_dir = 2; }, "G84.2 R2 Z-10 F1",
       "Rigid tapping needs the spindle turning: for a right-hand (M3) tap put M3 S__ before the cycle"},
      {[](BxInterpState& s) { s.spindle_speed = 0; }, "G84.3 R2 Z-10 F1",
       "Rigid tapping needs the spindle turning: for a left-hand (M4) tap put M4 S__ before the cycle"},
      {[](BxInterpState& s) { s.spindle_dir = 1; }, "G84.2 R2 Z-10 F1",
       "G84 is a right-hand (M3) tap but the spindle is turning the other way - use M3 before it"},
      {[](BxInterpState&) {}, "G84.3 R2 Z-10 F1",
       "G74 is a left-hand (M4) tap but the spindle is turning the other way - use M4 before it"},
      {[](BxInterpState& s) { s.css_active = 1; }, "G84.2 R2 Z-10 F1",
       "Rigid tapping needs a fixed spindle speed: G97, not G96"},
      {[](BxInterpState& s) { s.feed_rate = 0; }, "G84.2 R2 Z-10",
       "Rigid tapping needs F: the thread pitch with G95, or the feed (pitch x S) with G94"},
      {[](BxInterpState&) {}, "G84.2 R2 Z2 F1", "Rigid tap: Z is the same as R - nothing to tap"},
  };
  for (const Case& c : cases) {
    // The whole state is put back after the row, so that neither the forced fault nor words taken
    // from the refused line reach the next one.
    const BxInterpState saved = state();
    c.set(state());
    sink_.clear();
    const BxError e = error_of(c.line);
    EXPECT_EQ(e.message, c.message) << c.line;
    EXPECT_EQ(e.code, -3);
    EXPECT_EQ(e.line, interp_.line_counter);
    EXPECT_EQ(sink_.rigid_taps().size(), 0u);
    state() = saved;
  }
}

TEST_F(RigidTap, InverseTimeIsRefused) {
  state().feed_mode = 1;
  // The feed is nonzero so that G93 is the cause of the refusal and not a missing F. The direct
  // call skips the block, so the canned code is set by hand.
  state().feed_rate = 1;
  state().canned_code = 84;
  EXPECT_EQ(interp_.run_rigid_tap(true, -5, 9)->message,
            "Rigid tapping cannot use G93 (inverse time): use G94 or G95");
}

TEST_F(RigidTap, TheBottomIsHeldToTheSoftLimits) {
  interp_.soft_limit_axis_enabled[2] = true;
  // The start at Z20 and the R plane at Z2 both lie inside -5 to 100. The bottom alone is outside,
  // so the refusal shows that the bottom is checked.
  interp_.soft_limit_min[2] = -5;
  interp_.soft_limit_max[2] = 100;
  EXPECT_EQ(error_of("G84.2 R2 Z-10 F1").message,
            "Soft travel limit: Z=-10.0000 outside [-5.0000, 100.0000]");
  EXPECT_TRUE(sink_.rigid_taps().empty());
  EXPECT_EQ(state().machine_pos.z, 20) << "refused before the move to the R plane";
}

// ---- the card's answers ----

class RigidTapOnTheCard : public bxtest::CardCycleTest {
 protected:
  void SetUp() override {
    CardCycleTest::SetUp();
    tp_->set_spindle_caps(2 | 8);
    ASSERT_FALSE(run("G0 X0 Y0 Z20\nF1\nG95"));
    // The interpreter works on its own thread here, so its state is changed under the lock.
    interp_->with_state_locked([&] {
      state().spindle_dir = 0;
      state().spindle_speed = 500;
    });
    sink_.clear();
  }
};

TEST_F(RigidTapOnTheCard, TheCardTapsAndTheCycleRetracts) {
  BxPose end;
  end.z = 2.001;
  end.x = 0.3;  // only Z of the card's pose is taken
  // The retract still goes to X1 although the card reports X0.3. G98 then lifts Z from the
  // reported 2.001 to 20, the height before the cycle.
  card_->answer_taps(CardAnswer{true, 0, end});
  ASSERT_FALSE(run("G98 G84.2 X1 R2 Z-10"));
  const auto taps = card_->taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].start.x, 1);
  EXPECT_EQ(taps[0].bottom.z, -10);
  EXPECT_EQ(taps[0].pitch, 1);
  EXPECT_EQ(bxtest::actions(sink_),
            (bxtest::Lines{"G0 X1 Y0 Z20", "G0 X1 Y0 Z2", "rigid_tap", "G0 X1 Y0 Z20"}));
  const auto moves = sink_.calls_of("straight_move");
  EXPECT_EQ(moves.back().pose().z, 20);
  EXPECT_EQ(state().machine_pos.x, 1);
  EXPECT_EQ(state().machine_pos.z, 20);
}

// Z may move 10 mm/s: a tap at S500 with a 1 mm pitch needs 8.3 mm/s, 17 at
// the highest spindle override. It is refused before the moves to its hole
// and its R plane, and the spindle that turned for it stops.
TEST_F(RigidTapOnTheCard, ATapTooFastForItsAxisIsRefusedBeforeItsFirstMove) {
  limit_axis(2, 10, 1000);
  // The card would accept this tap, so the refusal comes from the check made before sending. The
  // suggested S follows from the limit: 10 mm/s x 60 / (1 mm x 2) = 300.
  card_->answer_taps(CardAnswer{true, 0, std::nullopt});
  const BxPose before = state().machine_pos;
  const auto e = run("G98 G84.2 X1 R2 Z-10");
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e->message,
      "Rigid tap refused - too fast for the Z axis: pitch 1 mm x S500 moves Z at 8.33 mm/s, 17 mm/s at the "
      "200% spindle override the machine allows, and Z moves at most 10 mm/s. Lower S to 300 or less. "
      "Nothing was sent.");
  EXPECT_EQ(bxtest::actions(sink_), (bxtest::Lines{"spindle 0 2"}));
  EXPECT_TRUE(card_->taps().empty());
  EXPECT_EQ(state().machine_pos.x, before.x);
  EXPECT_EQ(state().machine_pos.z, before.z);
  EXPECT_EQ(state().spindle_dir, kBxSpindleStopped);
}

TEST_F(RigidTapOnTheCard, FailuresOfTheCardStopTheCycle) {
  card_->answer_taps(CardAnswer{false, 20011, std::nullopt});
  auto e = run("G98 G84.2 R2 Z-10 L3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "Rigid tap failed (controller error 20011) - see the machine log for why");
  EXPECT_EQ(card_->taps().size(), 1u) << "later repeats skipped";
  EXPECT_EQ(state().machine_pos.z, 2) << "the start pose";
  // A failure with code 0 has no controller error to name, so it gets the text for an interrupted
  // tap.
  card_->answer_taps(CardAnswer{false, 0, std::nullopt});
  e = run("G84.2 R2 Z-10");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "Rigid tap stopped before it finished - the tap may still be in the hole");
}

TEST_F(RigidTapOnTheCard, AnAbortOrAStopEndsTheWaitForAnUnansweredTap) {
  card_->answer_taps(std::nullopt);
  interp_->submit_line("G84.2 R2 Z-10");
  // The abort has to come once the tap is pending; any sooner, it would not test the wait.
  ASSERT_TRUE(bxtest::eventually_true([&] { return tp_->rigid_tap_pending(); }));
  tp_->abort();
  interp_->wait_idle();
  ASSERT_TRUE(interp_->has_error());
  EXPECT_EQ(interp_->last_error().message,
            "Rigid tap stopped before it finished - the tap may still be in the hole");

  // The stop left the spindle stopped with the tap in the hole, and the
  // interpreter's modal state says so.
  EXPECT_EQ(state().spindle_dir, kBxSpindleStopped);

  // The interpreter's own stop ends the wait too, with the planner running on.
  tp_->reset_done();
  ASSERT_FALSE(run("G0 Z20"));
  // The abort marked the spindle as stopped. Without this line the next tap would fail the spindle
  // check and not become pending.
  interp_->with_state_locked([&] { state().spindle_dir = 0; });
  interp_->submit_line("G84.2 R2 Z-10");
  ASSERT_TRUE(bxtest::eventually_true([&] { return tp_->rigid_tap_pending(); }));
  interp_->stop();
  EXPECT_FALSE(interp_->is_running());
  EXPECT_EQ(interp_->last_error().message,
            "Rigid tap stopped before it finished - the tap may still be in the hole");
}

}  // namespace
