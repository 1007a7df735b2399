// Probing moves run by the card: the reported stop becomes the machine
// position and #5061-#5070.

#include <gtest/gtest.h>

#include "card_cycle_fixture.h"
#include "cycle_trace.h"

namespace {

using bxtest::CardAnswer;

// A stop pose that differs from a default pose in Z alone, which is enough here because the probes
// move in Z only.
BxPose at_z(double z) {
  BxPose p;
  p.z = z;
  return p;
}

class Probing : public bxtest::CardCycleTest {
 protected:
  // Binds the input and leaves F100 modal, because a probe is refused when either is lacking. The
  // move to zero gives each test the same start, from which the stop distances below are measured.
  void SetUp() override {
    CardCycleTest::SetUp();
    bind_input("Probe");
    ASSERT_FALSE(run("G0 X0 Y0 Z0\nF100"));
  }
  // The # number is the index itself, so #5063 is params[5063]. The read is made under the
  // interpreter's state lock.
  double param(int n) {
    return interp_->with_state_locked([&] { return state().params[static_cast<size_t>(n)]; });
  }
};

TEST_F(Probing, ContactBecomesThePositionAndTheProbeParameters) {
  state().wcs_offsets[0].z = -20;  // program Z = machine Z + 20
  card_->answer_probes(CardAnswer{true, 0, at_z(-12.3)});
  ASSERT_FALSE(run("G54 G38.2 Z-30"));
  const auto probes = sink_.calls_of("probe_move");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].pose().z, -50) << "target in machine coordinates";
  EXPECT_EQ(probes[0].numbers[9], 100) << "feed";
  EXPECT_EQ(probes[0].numbers[10], 1) << "toward";
  EXPECT_EQ(probes[0].numbers[11], 0) << "input";
  // Each pair holds the contact state the card waits for and the input's number: 1 for a move
  // toward contact, on input 0.
  EXPECT_EQ(card_->probes(), (std::vector<std::pair<int, int>>{{1, 0}}));
  // The stop is kept in two frames. The machine position is the card's -12.3 as reported, while
  // #5063 holds the program value, -12.3 + 20 = 7.7. The target goes the other way: program Z-30
  // becomes -30 - 20 = -50.
  EXPECT_DOUBLE_EQ(state().machine_pos.z, -12.3);
  EXPECT_DOUBLE_EQ(param(5063), 7.7);
  EXPECT_EQ(param(5070), 1);
}

TEST_F(Probing, NoContactIsAnErrorOnlyForTheMustTripKinds) {
  // G38.3 accepts a move without contact and shows it by 0 in #5070. G38.2 turns the same answer
  // into an error, but the stop is stored first, so the position stays true after the failure.
  card_->answer_probes(CardAnswer{false, 0, at_z(-10)});
  ASSERT_FALSE(run("G38.3 Z-10"));
  EXPECT_EQ(param(5070), 0);
  EXPECT_EQ(param(5063), -10);
  EXPECT_EQ(state().machine_pos.z, -10);

  card_->answer_probes(CardAnswer{false, 0, at_z(-15)});
  const auto e = run("G38.2 Z-15");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "Probe did not trip");
  EXPECT_EQ(param(5063), -15) << "written before the error";
  EXPECT_EQ(param(5070), 0);
}

TEST_F(Probing, AwayFromContactAndAnotherProbeInput) {
  bind_input("Probe 2");
  card_->answer_probes(CardAnswer{true, 0, at_z(3)});
  ASSERT_FALSE(run("G38.4 Z10"));
  card_->answer_probes(CardAnswer{true, 0, at_z(-1)});
  ASSERT_FALSE(run("G31.2 Z-10"));
  // G38.4 waits for the contact to open, hence 0 in the first pair. G31.2 waits for it to close,
  // on input 2.
  EXPECT_EQ(card_->probes(), (std::vector<std::pair<int, int>>{{0, 0}, {1, 2}}));
}

TEST_F(Probing, AProbeThatStopsAtItsStartWasAlreadyInTheEndState) {
  // A stop 0.0005 from the start counts as no travel, so the reported contact is refused and #5070
  // stays 0. The machine position still takes the stop.
  card_->answer_probes(CardAnswer{true, 0, at_z(-0.0005)});
  auto e = run("G38.2 Z-10");
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e->message,
      "Probe already made: the Probe input was on before the probe move started - the probe is touching, or "
      "its input is stuck or wired the wrong way round (check Active Low). Move clear and probe again.");
  EXPECT_EQ(param(5070), 0) << "no parameters written";
  EXPECT_EQ(state().machine_pos.z, -0.0005);

  ASSERT_FALSE(run("G0 Z0"));
  card_->answer_probes(CardAnswer{true, 0, at_z(0.0005)});
  e = run("G38.4 Z10");
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e->message,
      "Probe contact already broken: the Probe input was off before the probe-away move started. Bring the "
      "probe into contact first.");

  ASSERT_FALSE(run("G0 Z0"));
  // 0.002 of travel is enough for a real contact, so the limit lies between 0.0005 and 0.002.
  card_->answer_probes(CardAnswer{true, 0, at_z(-0.002)});
  ASSERT_FALSE(run("G38.2 Z-10"));
  EXPECT_EQ(param(5070), 1);
}

TEST_F(Probing, RefusalsBeforeTheMove) {
  struct Case {
    const char* line;
    const char* message;
  };
  // The last case has a feed word, but per revolution: F1 at S0 still gives a feed of 0.
  const Case cases[] = {
      {"G31.1 Z-10",
       "Probing refused: no Probe 1 input is bound. Bind one on Config > Inputs (signal \"Probe 1\") before "
       "probing - without it the tool would travel the full commanded distance and report no contact."},
      {"G38.2 Z-10 F0",
       "Probing refused: no feed rate. A probe needs an F word (or an F still modal from an earlier line) - "
       "at "
       "feed 0 the move never completes and the queue stalls."},
      {"G95 G38.2 Z-10 F1 S0",
       "Probing refused: no feed rate. A probe needs an F word (or an F still modal from an earlier line) - "
       "at "
       "feed 0 the move never completes and the queue stalls."},
  };
  for (const Case& c : cases) {
    sink_.clear();
    const auto e = run(c.line);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->code, -3);
    EXPECT_EQ(sink_.count("probe_move"), 0u) << c.line;
  }
  // Gives back a usable feed, so that the next refusal can come from the compensation alone.
  ASSERT_FALSE(run("G94 F100"));
  interp_->with_state_locked([&] { state().cutter_comp = 1; });
  const auto e = run("G38.2 Z-10");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message,
            "Cannot probe (G38.x/G31) while cutter compensation is active - cancel with G40 first");
}

TEST_F(Probing, TheProbeTargetIsHeldToTheSoftLimits) {
  interp_->with_state_locked([&] {
    interp_->soft_limit_axis_enabled[2] = true;
    interp_->soft_limit_min[2] = -20;
    interp_->soft_limit_max[2] = 10;
  });
  const auto e = run("G38.2 Z-25");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "Soft travel limit: Z=-25.0000 outside [-20.0000, 10.0000]");
  EXPECT_EQ(sink_.count("probe_move"), 0u);
}

TEST_F(Probing, AnAbortEndsTheWaitWithNoContact) {
  // With no answer from the card the probe stays pending. The line is submitted without waiting
  // for its end, and the abort comes only once the probe is seen pending, so it ends a wait that
  // has really begun.
  card_->answer_probes(std::nullopt);
  interp_->submit_line("G38.2 Z-10");
  ASSERT_TRUE(bxtest::eventually_true([&] { return tp_->probe_pending(); }));
  tp_->abort();
  interp_->wait_idle();
  ASSERT_TRUE(interp_->has_error());
  EXPECT_EQ(interp_->last_error().message, "Probe did not trip");
}

// Without a planner the probe counts as made at its target.
class ProbingWithoutAPlanner : public bxtest::CycleTest {};

TEST_F(ProbingWithoutAPlanner, TheTargetIsTheContact) {
  setup({"G0 Z5", "F50"});
  ASSERT_FALSE(run("G38.2 Z-4"));
  EXPECT_EQ(bxtest::actions(sink_), (bxtest::Lines{"probe"}));
  EXPECT_EQ(state().machine_pos.z, -4);
  EXPECT_EQ(state().params[5063], -4);
  EXPECT_EQ(state().params[5070], 1);
}

}  // namespace
