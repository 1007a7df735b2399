// G32/G33 thread moves collected into card requests, and the lathe's G76.

#include <gtest/gtest.h>

#include <cmath>

#include "card_cycle_fixture.h"
#include "cycle_trace.h"
#include "interp/threading_cycles.h"

namespace {

using bxtest::CycleTest;
using bxtest::Lines;

class ThreadMoves : public CycleTest {
 protected:
  // Direction 0 and S500 are set directly, so the tests begin with a turning spindle and no
  // recorded M3.
  void SetUp() override {
    state().spindle_dir = 0;
    state().spindle_speed = 500;
  }
};

TEST_F(ThreadMoves, SegmentsWaitForTheFirstBlockThatDoesNotContinueTheThread) {
  ASSERT_FALSE(run("G33 Z-20 K1.5"));
  // Read now because the G0 block moves the counter on, while the request must keep the line of
  // the G33 that began it.
  const int32_t line = interp_.line_counter;
  EXPECT_EQ(sink_.count("thread_cycle"), 0u);
  EXPECT_EQ(state().machine_pos.z, -20) << "the position moves on at once";
  // A rapid does not continue the thread, so it first sends the collected segment and then moves.
  // The turns of the segment are its length over the lead: 20 / 1.5 = 13.33.
  ASSERT_FALSE(run("G0 X5"));
  const auto requests = sink_.thread_cycles();
  ASSERT_EQ(requests.size(), 1u);
  const BxThreadRequest& r = requests[0];
  EXPECT_EQ(r.size, 2592u);
  EXPECT_EQ(r.line, line);
  EXPECT_EQ(r.rpm, 500);
  ASSERT_EQ(r.pass_count, 1);
  EXPECT_EQ(r.passes[0].start.z, 0);
  EXPECT_EQ(r.passes[0].end.z, -20);
  EXPECT_EQ(r.passes[0].lead, 1.5);
  EXPECT_NEAR(r.passes[0].revolutions, 13.3333333, 1e-6);
  EXPECT_EQ(bxtest::actions(sink_), (Lines{"thread_cycle", "G0 X5 Y0 Z-20"}))
      << "the thread runs before the move";
}

TEST_F(ThreadMoves, TheSeventeenthSegmentSendsTheFirstSixteen) {
  // A request holds up to 16 passes, so sixteen joined segments still fit and nothing is sent yet.
  for (int i = 1; i <= 16; ++i) ASSERT_FALSE(run("G33 Z-" + std::to_string(i) + " K1"));
  EXPECT_EQ(sink_.count("thread_cycle"), 0u);
  // A block with Z alone continues G33 with the lead it had. It finds the request full, so the
  // first sixteen go out and this one opens the next request.
  ASSERT_FALSE(run("Z-17"));
  auto requests = sink_.thread_cycles();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].pass_count, 16);
  EXPECT_EQ(requests[0].passes[15].end.z, -16);
  // No block follows that would end the thread, so the test sends the rest itself. The second
  // request starts at Z-16, where the first ended, so no length is lost at the split.
  ASSERT_FALSE(interp_.flush_thread_passes());
  requests = sink_.thread_cycles();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].pass_count, 1);
  EXPECT_EQ(requests[1].passes[0].start.z, -16);
}

TEST_F(ThreadMoves, RefusalsNameTheirCause) {
  EXPECT_EQ(error_of("G32 Z-10").message,
            "A thread move needs its lead: F on G32, K on G33 (the travel per spindle revolution)");
  EXPECT_EQ(error_of("G33 A10 K1").message, "A thread move can only move X, Y and Z");
  // The axis is at Z0 already, so the segment has no length. It is accepted without an error but
  // not kept.
  ASSERT_FALSE(run("G33 Z0 K1")) << "no axis change: nothing added";
  EXPECT_FALSE(interp_.thread_passes_pending());

  struct Case {
    void (*set)(BxInterpState&);
    const char* message;
  };
  // A row spoils one precondition on a machine that is otherwise ready. A stopped spindle and a
  // zero speed share one message, since either leaves the axes nothing to follow.
  const Case cases[] = {
      {[](BxInterpState& s) { s.css_active = 1; }, "Threading needs a fixed spindle speed: G97, not G96"},
      {[](BxInterpState& s) { s.spindle_dir = 2; },
       "Threading needs the spindle turning: M3 or M4 with S before the thread"},
      {[](BxInterpState& s) { s.spindle_speed = 0; },
       "Threading needs the spindle turning: M3 or M4 with S before the thread"},
      {[](BxInterpState& s) { s.tcp_active = true; }, "Threading is not allowed while TCP (G43.4) is active"},
      {[](BxInterpState& s) { s.cutter_comp = 1; },
       "Threading is not allowed with cutter compensation on - cancel it with G40 first"},
  };
  for (const Case& c : cases) {
    // Restoring the full state keeps one row's fault out of the next, where it could be found
    // first and give the wrong message.
    const BxInterpState saved = state();
    c.set(state());
    const BxError e = error_of("G32 Z-10");  // no lead yet: the preconditions come first
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, -3);
    EXPECT_EQ(e.line, interp_.line_counter);
    state() = saved;
  }
  // The check is called directly, without a block. This comes last because the feed mode is not
  // put back.
  state().feed_mode = 1;
  EXPECT_EQ(interp_.check_thread_preconditions(7)->message, "Threading cannot run under G93 (inverse time)");
}

TEST_F(ThreadMoves, InchLeadsAreMillimetres) {
  // The lead is converted like the axes: 0.05 inch x 25.4 = 1.27 mm.
  ASSERT_FALSE(run("G20 G33 Z-1 K0.05"));
  ASSERT_FALSE(interp_.flush_thread_passes());
  ASSERT_EQ(sink_.thread_cycles().size(), 1u);
  EXPECT_NEAR(sink_.thread_cycles()[0].passes[0].lead, 1.27, 1e-12);
}

TEST_F(ThreadMoves, WithoutSynchronisationTheSegmentsAreFeedMovesWithOneNoticeUntilAReset) {
  // This planner cannot follow the spindle, so a segment becomes a feed move at lead x speed: 2 mm
  // x 500 rpm = 1000 mm/min.
  attach_planner(0);
  ASSERT_FALSE(run("G33 Z-10 K2"));
  const int32_t line = interp_.line_counter;
  ASSERT_FALSE(run("X3 Z-12"));
  // M5 ends the thread too, and both moves must come out before the spindle stops.
  ASSERT_FALSE(run("M5"));
  EXPECT_EQ(bxtest::actions(sink_), (Lines{"G1 X0 Y0 Z-10 F1000", "G1 X3 Y0 Z-12 F1000", "spindle 0 2"}));
  const Lines notice{
      "Line " + std::to_string(line) +
      ": this machine cannot keep its axes in step with the spindle (it needs an encoder on the "
      "spindle - see the Spindles page). The thread is cut as plain feed moves at lead x S, which "
      "will not make a usable thread."};
  // The notice names the line of the first segment, and the second segment adds none. Reading the
  // notices also has to empty them, since a later check expects an empty list.
  EXPECT_EQ(notices(), notice);
  // M5 left the direction at stopped, which the thread preconditions refuse, so the spindle is
  // marked as turning again before the next thread.
  state().spindle_dir = 0;
  ASSERT_FALSE(run("G33 Z-20 K2"));
  ASSERT_FALSE(run("M30"));
  ASSERT_FALSE(interp_.flush_thread_passes());
  state().spindle_dir = 0;
  ASSERT_FALSE(run("G33 Z-30 K2"));
  ASSERT_FALSE(interp_.flush_thread_passes());
  EXPECT_TRUE(notices().empty()) << "M2/M30 do not clear the threading notice";
  // The reset is what makes the notice due again. Direction and speed are both set anew, so the
  // next thread meets its preconditions whatever the reset cleared.
  ASSERT_TRUE(interp_.reset().ok());
  state().spindle_dir = 0;
  state().spindle_speed = 500;
  ASSERT_FALSE(run("G33 Z-40 K2"));
  ASSERT_FALSE(interp_.flush_thread_passes());
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(ThreadMoves, ACardWithTheSpindleSetUpButNoSynchronisationRefuses) {
  // With this value the thread is refused instead of being cut as feed moves. The refusal surfaces
  // in the G0 block that sends the thread, yet it carries the line of the G33, and the G0 itself
  // must not run.
  attach_planner(8);
  ASSERT_FALSE(run("G33 Z-10 K2"));
  const int32_t line = interp_.line_counter;
  const BxMaybeError err = run("G0 X5");
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err->message,
      "This machine is not set up to cut threads (it needs an encoder on the spindle - see the Spindles "
      "page). The program stops here.");
  EXPECT_EQ(err->line, line);
  EXPECT_TRUE(bxtest::actions(sink_).empty());
  EXPECT_FALSE(interp_.thread_passes_pending()) << "the refused request is not sent later";
}

// ---- G76 depths ----

TEST(G76Depths, OneLineExampleCutsThirteenPasses) {
  // Depth n is the first cut times the square root of n, which keeps the area cut by a V tool
  // about equal: 0.3 x sqrt(2) = 0.4243 and 0.3 x sqrt(11) = 0.995. The twelfth would be 1.039,
  // past the height, so roughing ends after eleven depths and the two finish passes at 1.0 make
  // thirteen.
  bx::interp::BxG76Plan plan;
  plan.height = 1.0;
  plan.first_cut = 0.3;
  plan.finish_passes = 2;
  const std::vector<double> d = bx::interp::g76_depths(plan);
  const std::vector<double> expected{0.3,    0.4243, 0.5196, 0.6,   0.6708, 0.7348, 0.7937,
                                     0.8485, 0.9,    0.9487, 0.995, 1.0,    1.0};
  ASSERT_EQ(d.size(), expected.size());
  for (size_t i = 0; i < d.size(); ++i) EXPECT_NEAR(d[i], expected[i], 5e-5) << i;
}

TEST(G76Depths, AllowanceMinimumCutAndConstantDepth) {
  bx::interp::BxG76Plan plan;
  plan.height = 1.0;
  plan.first_cut = 0.3;
  // The allowance holds roughing back to 1.0 - 0.1 = 0.9. That depth is cut on its own before the
  // two finish passes take the full height.
  plan.allowance = 0.1;
  plan.min_cut = 0.2;
  plan.finish_passes = 2;
  plan.constant_depth = false;
  // 0.3; sqrt(2) 0.3 = 0.424 steps less than 0.2: 0.5; then 0.7; 0.9 reaches 0.9 - 1e-9.
  EXPECT_EQ(bx::interp::g76_depths(plan), (std::vector<double>{0.3, 0.5, 0.7, 0.9, 1.0, 1.0}));
  plan.min_cut = 0.0;
  plan.allowance = 0.0;
  // Constant depth makes the steps equal. Without an allowance the full height is not roughed
  // separately, so three roughing depths are followed by the one finish pass at 1.0.
  plan.constant_depth = true;
  plan.first_cut = 0.25;
  plan.finish_passes = 1;
  EXPECT_EQ(bx::interp::g76_depths(plan), (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
}

TEST(G76Depths, MoreThanFourHundredRoughingDepthsIsRefused) {
  bx::interp::BxG76Plan plan;
  plan.height = 1.0;
  // The 400th step would land on the height itself, so it is left to the finish pass and 399
  // roughing depths remain.
  plan.first_cut = 1.0 / 400.0;
  plan.constant_depth = true;
  EXPECT_EQ(bx::interp::g76_depths(plan).size(), 400u) << "399 roughing depths, then the height";
  // This first cut needs 401 roughing depths. An empty list is how the function reports that there
  // are too many, so a caller has to test for it.
  plan.first_cut = 1.0 / 402.0;
  EXPECT_TRUE(bx::interp::g76_depths(plan).empty());
}

TEST(G76Depths, FlankShiftOfThePassStart) {
  bx::interp::BxG76Plan plan;
  // Half the tool angle gives the slope of the infeed: at depth 0.5 the start moves 0.5 x tan 30 =
  // 0.289 toward the end, from 2.0 to 1.711.
  plan.tool_angle = 60.0;
  EXPECT_NEAR(bx::interp::g76_pass_start_z(plan, 2.0, -1.0, 0.5), 2.0 - 0.5 * std::tan(M_PI / 6), 1e-12);
  // A straight infeed leaves out the flank shift, and the given shift is taken off instead: 2.0 -
  // 0.75 = 1.25.
  plan.straight_in = true;
  plan.shift = 0.75;
  EXPECT_DOUBLE_EQ(bx::interp::g76_pass_start_z(plan, 2.0, -1.0, 0.5), 1.25);
}

// ---- G76 on a lathe ----

class LatheG76 : public CycleTest {
 protected:
  LatheG76() : CycleTest(bxtest::lathe_config(false)) {}
  void SetUp() override {
    // X10 is the clear position the passes go out from and come back to, and Z2 lies before the
    // start of the thread. The expected positions below follow from these two.
    setup({"G0 X10 Z2"});
    state().spindle_dir = 0;
    state().spindle_speed = 400;
  }
};

TEST_F(LatheG76, OneLineFormCutsEveryPassOnTheCardAndReturns) {
  ASSERT_FALSE(run("G76 X8 Z-20 K1 D0.3 F1.5"));
  const auto requests = sink_.thread_cycles();
  ASSERT_EQ(requests.size(), 13u) << "one card cycle per pass";
  // These are the depths of passes 1, 2 and 13, and index 12 is mapped to the last entry below.
  // The root at X8 plus the height of 1 puts the crest at X9, so the first pass runs at 9 - 0.3 =
  // 8.7.
  const double first[] = {0.3, 0.4243, 1.0};
  for (int i : {0, 1, 12}) {
    const BxThreadRequest& r = requests[static_cast<size_t>(i)];
    ASSERT_EQ(r.pass_count, 1);
    EXPECT_EQ(r.rpm, 400);
    EXPECT_EQ(r.passes[0].lead, 1.5);
    EXPECT_EQ(r.passes[0].start.z, 2) << "angle 0: no flank shift";
    EXPECT_EQ(r.passes[0].end.z, -20);
    const double depth = first[i == 12 ? 2 : i];
    EXPECT_NEAR(r.passes[0].end.x, 9.0 - depth, 5e-5) << "crest at X9";
    EXPECT_NEAR(r.passes[0].revolutions, 22.0 / 1.5, 1e-9);
  }
  const Lines a = bxtest::actions(sink_);
  ASSERT_GE(a.size(), 5u);
  // A pass is a rapid to its depth, the thread, and a rapid out in X at the far end, so that the
  // way back to Z2 runs clear of the thread.
  EXPECT_EQ(Lines(a.begin(), a.begin() + 4),
            (Lines{"G0 X10 Y0 Z2", "G0 X8.7 Y0 Z2", "thread_cycle", "G0 X10 Y0 Z-20"}));
  EXPECT_EQ(a.back(), "G0 X10 Y0 Z2") << "back where the cycle started";
  EXPECT_EQ(state().machine_pos.x, 10);
  EXPECT_EQ(state().machine_pos.z, 2);
}

TEST_F(LatheG76, TwoLineFormReadsThousandthsAndTheFirstLine) {
  // P packs three pairs of digits: 02 finish passes, a chamfer of 10 tenths of the lead, and a
  // tool of 60 degrees. Q100 has no decimal point and counts thousandths, so it is 0.1 mm, while R
  // is in plain millimetres. The values stay in the state for the second line.
  ASSERT_FALSE(run("G76 P021060 Q100 R0.02"));
  EXPECT_EQ(state().g76_finish_passes, 2);
  EXPECT_DOUBLE_EQ(state().g76_chamfer_factor, 1.0);
  EXPECT_EQ(state().g76_tool_angle, 60);
  EXPECT_DOUBLE_EQ(state().g76_min_cut, 0.1);
  EXPECT_DOUBLE_EQ(state().g76_finish_allowance, 0.02);
  EXPECT_TRUE(bxtest::actions(sink_).empty()) << "the first line moves nothing";

  ASSERT_FALSE(run("G76 X8 Z-20 P1000 Q400 F1.5"));  // height 1, first cut 0.4
  const auto requests = sink_.thread_cycles();
  ASSERT_FALSE(requests.empty());
  // First pass at depth 0.4: the start shifts by 0.4 tan 30 toward the end,
  // and the 1.5 mm chamfer pulls out toward X10 over the last 1.5 mm.
  const BxThreadRequest& r = requests[0];
  // The pull-out is a second pass in the same request, so the thread and its chamfer reach the
  // card together. The first part ends at -20 + 1.5 = -18.5, at X 9 - 0.4 = 8.6.
  ASSERT_EQ(r.pass_count, 2);
  EXPECT_NEAR(r.passes[0].start.z, 2 - 0.4 * std::tan(M_PI / 6), 1e-9);
  EXPECT_NEAR(r.passes[0].end.z, -18.5, 1e-9);
  EXPECT_NEAR(r.passes[0].end.x, 8.6, 1e-9);
  EXPECT_NEAR(r.passes[1].end.x, 10.0, 1e-9) << "the pull-out stops at the start X";
  EXPECT_NEAR(r.passes[1].end.z, -20, 1e-9);
  // Depths: 0.4, 0.566, 0.693, 0.8, 0.894, 0.98 (= 1 - 0.02), then 2 finish passes at 1.
  EXPECT_EQ(requests.size(), 8u);
}

TEST_F(LatheG76, RefusalsBeforeAnyMotion) {
  struct Case {
    const char* line;
    const char* message;
  };
  // The geometry rows are measured from the start at X10. A root at X10 leaves no infeed, and a
  // root at X9.5 with height 1 puts the crest at X10.5, beyond the start. The last row uses
  // constant depth (P3), where steps of 0.0001 through 1 mm would take about 10000 passes.
  const Case cases[] = {
      {"G76 X8 Z-20 K1 D0.3", "G76 needs F: the thread lead"},
      {"G76 X8 Z-20 K1 D0.3 F0", "G76 needs F: the thread lead"},
      {"G76 X8 Z-20 K1 F1.5", "G76 (one-line form) needs K, the thread height, and D, the first cut depth"},
      {"G76 X8 Z-20 K1 D0.3 P5 F1.5",
       "G76 P must be 1 to 4: constant amount on one flank (1) or both (2), constant depth on one flank (3) "
       "or both "
       "(4)"},
      {"G76 X8 Z-20 P1000 F1.5",
       "G76 needs P, the thread height, and Q, the first cut depth (Fanuc second line) - or K and D "
       "(one-line form)"},
      {"G76 X8 Z-20 K0 D0.3 F1.5", "G76: the thread height and the first cut must both be above zero"},
      {"G76 X8 Z-20 K1 D0.3 A130 F1.5", "G76: the tool angle must be 0 to 120 degrees"},
      {"G76 X10 Z-20 K1 D0.3 F1.5",
       "G76: start the cycle clear of the thread in X and before its start in Z"},
      {"G76 X9.5 Z-20 K1 D0.3 F1.5",
       "G76: the start X is inside the thread - start clear of its outside (its inside, for an internal "
       "thread)"},
      {"G76 X8 Z-20 K1 D0.0001 P3 F1.5",
       "G76: more than 400 passes - the first cut is far too small for this thread"},
  };
  for (const Case& c : cases) {
    sink_.clear();
    const BxError e = error_of(c.line);
    EXPECT_EQ(e.message, c.message) << c.line;
    EXPECT_EQ(e.code, -3);
    EXPECT_TRUE(bxtest::actions(sink_).empty()) << c.line;
  }
  // The first line is valid alone and stores the allowance; the conflict shows once a two-line
  // cycle of height 1 uses it. P1.0 and Q0.3 have a decimal point and are read as millimetres, not
  // thousandths.
  ASSERT_FALSE(run("G76 R1.5"));  // allowance 1.5, deeper than K1
  EXPECT_EQ(error_of("G76 X8 Z-20 P1.0 Q0.3 F1.5").message,
            "G76: the finishing allowance is as deep as the thread");
  state().css_active = 1;
  EXPECT_EQ(error_of("G76 X8 Z-20 K1 D0.3 F1.5").message,
            "Threading needs a fixed spindle speed: G97, not G96")
      << "the one-line form leaves no allowance";
}

// ---- the card's answers ----

class ThreadsOnTheCard : public bxtest::CardCycleTest {
 protected:
  void SetUp() override {
    CardCycleTest::SetUp();
    tp_->set_spindle_caps(4 | 8);
    ASSERT_FALSE(run("F100\nG0 X0 Y0 Z0"));
    // The state is shared with the interpreter's thread, so the spindle is marked as turning under
    // the lock.
    interp_->with_state_locked([&] {
      state().spindle_dir = 0;
      state().spindle_speed = 600;
    });
  }
};

TEST_F(ThreadsOnTheCard, TheCardsEndPoseBecomesTheMachinePosition) {
  // This pose differs from the programmed end at X0.5 Z-12 in both axes, so the checks below can
  // tell which of the two the interpreter keeps.
  BxPose end;
  end.x = 0.25;
  end.z = -9.5;
  card_->answer_threads(bxtest::CardAnswer{true, 0, end});
  // Both lines belong to one thread and no later block ends it, so the end of the program has to
  // send the request and wait for the answer.
  ASSERT_FALSE(run("G33 Z-10 K1\nX0.5 Z-12"));
  const auto taken = card_->threads();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].pass_count, 2);
  EXPECT_EQ(taken[0].rpm, 600);
  EXPECT_EQ(taken[0].line, interp_->last_line() - 1) << "the line of the first segment";
  EXPECT_EQ(state().machine_pos.x, 0.25);
  EXPECT_EQ(state().machine_pos.z, -9.5);
}

TEST_F(ThreadsOnTheCard, FailuresOfTheCardStopTheProgram) {
  // A failure with an error number is reported with that number. The second failure has number 0
  // and is reported as an interrupted thread.
  card_->answer_threads(bxtest::CardAnswer{false, 20105, std::nullopt});
  std::optional<BxError> e = run("G33 Z-10 K1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "Threading failed (controller error 20105) - see the machine log for why");
  EXPECT_EQ(e->line, interp_->last_line());
  card_->answer_threads(bxtest::CardAnswer{false, 0, std::nullopt});
  e = run("G33 Z-20 K1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "Threading stopped before it finished - the tool may still be in the thread");
}

TEST_F(ThreadsOnTheCard, AnAbortEndsTheWaitForAnUnansweredThread) {
  card_->answer_threads(std::nullopt);
  interp_->submit_line("G33 Z-10 K1");
  // Waiting for the pending thread makes sure that the abort meets an interpreter already held up
  // by the card.
  ASSERT_TRUE(bxtest::eventually_true([&] { return tp_->thread_pending(); }));
  tp_->abort();
  interp_->wait_idle();
  ASSERT_TRUE(interp_->has_error());
  EXPECT_EQ(interp_->last_error().message,
            "Threading stopped before it finished - the tool may still be in the thread");
}

// The card gears the axes to the spindle and is told no axis limit: a pass
// whose lead times S (times the highest spindle override, 200 % or the
// planner's when higher) is faster than an axis is refused before anything is
// sent. X may move 20 mm/s, Z 10 mm/s; S600.
TEST_F(ThreadsOnTheCard, APassFasterThanAnAxisIsRefusedBeforeItIsSent) {
  card_.reset();  // axis settings are set up while no cycle runs
  for (const int axis : {0, 2}) {
    BxAxisConfig c;
    c.axis_idx = axis;
    c.max_velocity = axis == 0 ? 20.0 : 10.0;
    c.max_accel = 1000.0;
    c.min_limit = -1000.0;
    c.max_limit = 1000.0;
    tp_->add_axis_config(c);
  }
  // The new card works with the limits in place, and it is the one whose threads are counted
  // below.
  card_ = std::make_unique<bxtest::FakeCard>(*tp_);
  struct Case {
    const char* program;
    double spindle_override;
    const char* refusal;  // empty: the card gets the pass
  };
  // The lead belongs to the axis with the longest travel, and the other moves in proportion. Its
  // speed is lead x S / 60: K1.2 moves X at 12 mm/s, 24 at 200 %, above its 20. The suggested S is
  // limit x 60 / (lead x override): 20 x 60 / (1.2 x 2) = 500. An override of 1.0 still counts as
  // 200 %, while 2.4 raises it to 240 %.
  const Case cases[] = {
      {"G33 Z-10 K0.5", 1.0, ""},   // Z 5 mm/s, 10 at 200 %: at its limit
      {"G33 X10 Z-5 K1", 1.0, ""},  // X 10 (20), Z 5 (10): each at its own limit
      {"G33 X5 Z-10 K0.6", 1.0,
       "Thread refused - too fast for the Z axis: lead 0.6 mm x S600 moves Z at 6.00 mm/s, 12 mm/s at the "
       "200% "
       "spindle override the machine allows, and Z moves at most 10 mm/s. Lower S to 500 or less. Nothing "
       "was sent."},
      {"G33 X10 Z-1 K1.2", 1.0,
       "Thread refused - too fast for the X axis: lead 1.2 mm x S600 moves X at 12 mm/s, 24 mm/s at the 200% "
       "spindle override the machine allows, and X moves at most 20 mm/s. Lower S to 500 or less. Nothing "
       "was sent."},
      {"G33 Z-10 K0.5", 2.4,
       "Thread refused - too fast for the Z axis: lead 0.5 mm x S600 moves Z at 5.00 mm/s, 12 mm/s at the "
       "240% "
       "spindle override the machine allows, and Z moves at most 10 mm/s. Lower S to 500 or less. Nothing "
       "was sent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    tp_->set_spindle_override(c.spindle_override);
    // The machine has X and Z only; a refusal stops the spindle.
    ASSERT_FALSE(run("G0 X0 Z0\nM3 S600"));
    // The card's list grows from row to row, so a row compares with the count taken before it.
    const size_t before = card_->threads().size();
    // Despite its name this is the position before the thread, the one a refused pass must leave
    // unchanged in Z.
    BxPose end = state().machine_pos;
    card_->answer_threads(bxtest::CardAnswer{true, 0, std::nullopt});
    const std::optional<BxError> e = run(c.program);
    // Reaching a limit exactly is accepted: in the first row Z needs 0.5 x 10 x 2 = 10 mm/s, just
    // what it may do.
    if (c.refusal[0] == '\0') {
      EXPECT_FALSE(e) << e->message;
      EXPECT_EQ(card_->threads().size(), before + 1);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, c.refusal);
    EXPECT_EQ(e->line, interp_->last_line());
    EXPECT_EQ(card_->threads().size(), before) << "the card was handed the pass";
    EXPECT_EQ(state().machine_pos.z, end.z) << "the pass was taken as done";
    EXPECT_EQ(state().spindle_dir, kBxSpindleStopped) << "the spindle still turns for the refused thread";
  }
  // A card that cannot follow the spindle gets feed moves, which the planner
  // holds to the axes' speed itself.
  tp_->set_spindle_override(1.0);
  tp_->set_spindle_caps(0);
  // The last row was a refusal and stopped the spindle, so it has to be started again.
  ASSERT_FALSE(run("G0 X0 Z0\nM3 S600"));
  // A lead of 5 mm at S600 asks for 50 mm/s on Z, five times its limit, and still is not refused,
  // because the speed check concerns passes that the card gears to the spindle.
  EXPECT_FALSE(run("G33 Z-10 K5"));
}

}  // namespace

namespace {

class G76OnTheCard : public bxtest::CardCycleTest {
 protected:
  G76OnTheCard() : CardCycleTest(bxtest::lathe_config(false)) {}
  // The spindle is started with a real M3 block, so a test can later change its speed the same
  // way.
  void SetUp() override {
    CardCycleTest::SetUp();
    tp_->set_spindle_caps(4 | 8);
    ASSERT_FALSE(run("G0 X10 Z2\nM3 S300"));
  }
};

TEST_F(G76OnTheCard, EveryPassWaitsForTheCardBeforeTheNextRapid) {
  // The depths are 0.5 x sqrt(n). The fourth, 0.5 x 2, already equals the height, so the two
  // finish passes take over there. With the crest at X9 the first pass runs at X8.5 and the last
  // at X8.
  ASSERT_FALSE(run("G76 X8 Z-20 K1 D0.5 A60 F1.5"));
  const auto taken = card_->threads();
  ASSERT_EQ(taken.size(), 5u) << "depths 0.5, 0.707, 0.866, 1 and one finish pass at 1";
  for (const BxThreadRequest& r : taken) {
    ASSERT_EQ(r.pass_count, 1);
    EXPECT_EQ(r.rpm, 300);
    EXPECT_DOUBLE_EQ(r.passes[0].start.x, r.passes[0].end.x) << "no taper";
    EXPECT_EQ(r.passes[0].end.z, -20);
  }
  EXPECT_NEAR(taken[0].passes[0].end.x, 8.5, 1e-9);
  EXPECT_NEAR(taken[4].passes[0].end.x, 8.0, 1e-9);
  EXPECT_NEAR(taken[0].passes[0].start.z, 2 - 0.5 * std::tan(M_PI / 6), 1e-9) << "flank infeed at 60 degrees";
  EXPECT_EQ(state().machine_pos.x, 10);
  EXPECT_EQ(state().machine_pos.z, 2);
}

// X may move 10.52 mm/s: a tapered G76 (I-3) whose flank infeed (A120)
// shortens each pass, until the eighth would need X at 10.56 mm/s at the
// highest spindle override (S600). Every pass is known from the block: the
// cycle is refused before its first move, and the spindle stops.
TEST_F(G76OnTheCard, APassTooFastAnywhereRefusesTheCycleBeforeItsFirstMove) {
  limit_axis(0, 10.52, 1000);
  // The card would accept the passes, so the refusal comes from the interpreter's own check.
  card_->answer_threads(bxtest::CardAnswer{true, 0, std::nullopt});
  // The speed matters: at the set-up's S300 the eighth pass would need 5.28 mm/s at 200 % and be
  // accepted. The clear after it drops this M3 from the recorded actions.
  ASSERT_FALSE(run("M3 S600"));
  sink_.clear();
  const BxPose before = state().machine_pos;
  // The eighth depth is 0.2 x sqrt(8) = 0.566, and its flank shift of 0.566 x tan 60 = 0.98 leaves
  // 9.5 - 0.98 = 8.52 mm of Z for 3 mm of taper. Z runs at 1.5 x 600 / 60 = 15 mm/s, so X needs 15
  // x 3 / 8.52 = 5.28. The seventh pass has 8.58 mm of Z and reaches 10.49 with the override,
  // still under the limit.
  const std::optional<BxError> e = run("G76 X8 Z-7.5 K1 D0.2 I-3 A120 F1.5");
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e->message,
      "Thread refused - too fast for the X axis: lead 1.5 mm x S600 moves X at 5.28 mm/s, 10.56 mm/s at "
      "the 200% spindle override the machine allows, and X moves at most 10.52 mm/s. Lower S to 597 or "
      "less. Nothing was sent.");
  EXPECT_EQ(e->line, interp_->last_line());
  // The stop of the spindle is the one action left, so not even the approach to the first pass was
  // made.
  EXPECT_EQ(bxtest::actions(sink_), (bxtest::Lines{"spindle 0 2"}));
  EXPECT_TRUE(card_->threads().empty()) << card_->threads().size() << " passes were cut";
  EXPECT_EQ(state().machine_pos.x, before.x);
  EXPECT_EQ(state().machine_pos.z, before.z);
  EXPECT_EQ(state().spindle_dir, kBxSpindleStopped);
}

}  // namespace
