// Spindle, coolant and aux motors through the per-cycle update: the state
// set before a move switches with that move, and the idle planner applies
// what the program commanded last.

#include <gtest/gtest.h>

#include "planner/output_fixture.h"

namespace {

class SpindleCycleTest : public bxtest::OutputTest {
 protected:
  // The return value of cycle_update is ignored, so exactly n updates run even once the planner is
  // idle. The record out_ is shared: it keeps its contents between calls, and the tests also pass
  // it to cycle_update directly.
  BxMotorOutput cycles(int n) {
    for (int i = 0; i < n; ++i) tp->cycle_update(out_);
    return out_;
  }
  BxMotorOutput out_{};
};

TEST_F(SpindleCycleTest, OutputsSwitchWithTheMoveThatCarriesThem) {
  bind({{"Spindle On", true}, {"Spindle Speed"}, {"Coolant Flood"}, {"Coolant Mist"}});
  tp->set_spindle(0, 12000, kBxSpindleForward);
  tp->set_coolant(true, false);
  BxPose target;
  target.x = 5;
  tp->straight_move(target, 600, false);
  tp->mark_done();
  cycles(2);
  EXPECT_TRUE(io->get_signal("Spindle On"));
  EXPECT_EQ(value("Spindle On"), 0.0) << "active-low: on is a low output";
  EXPECT_DOUBLE_EQ(value("Spindle Speed"), 0.5);
  EXPECT_EQ(value("Coolant Flood"), 1.0);
  EXPECT_EQ(out_.spindle_state, kBxSpindleForward);
  EXPECT_EQ(tp->coolant_output(), 1);

  // Runs the queued move to its end. The bound makes a planner that never goes idle fail the later
  // checks instead of hanging the test.
  for (int i = 0; i < 100000 && tp->cycle_update(out_); ++i) {
  }
  tp->reset_done();
  // No move follows these commands, so nothing in the queue can carry them to the outputs; only
  // the idle update can.
  tp->set_spindle(0, 0, kBxSpindleStopped);
  tp->set_coolant(false, true);
  tp->mark_done();
  cycles(3);
  EXPECT_FALSE(io->get_signal("Spindle On")) << "the idle planner applies the commanded stop";
  EXPECT_EQ(value("Spindle On"), 1.0);
  EXPECT_EQ(value("Coolant Flood"), 0.0);
  EXPECT_EQ(value("Coolant Mist"), 1.0);
}

TEST_F(SpindleCycleTest, SpindleCoolantOffStaysOffOnActiveLowWiring) {
  bind({{"Spindle On", true}, {"Coolant Flood", true}});
  tp->set_spindle(0, 3000, kBxSpindleForward);
  tp->set_coolant(true, false);
  tp->mark_done();
  cycles(3);
  ASSERT_TRUE(io->get_signal("Spindle On"));
  ASSERT_TRUE(io->get_signal("Coolant Flood"));
  tp->spindle_coolant_off();
  // The off state is checked after further idle cycles because the idle planner applies the last
  // command. Had the earlier "on" survived, these cycles would switch the outputs on again.
  cycles(3);
  EXPECT_FALSE(io->get_signal("Spindle On"));
  EXPECT_FALSE(io->get_signal("Coolant Flood"));
  EXPECT_EQ(value("Spindle On"), 1.0);
}

TEST_F(SpindleCycleTest, AuxMotorsWriteTheirCountsIntoTheCycleRecord) {
  BxMotorMap x;
  x.motor_idx = 0;
  x.counts_per_unit = 100;
  tp->add_motor_map(x);
  BxAuxMotor conveyor = bxtest::aux_motor("conveyor", 7, 50, 1000);
  conveyor.counts_per_unit = 10;
  ASSERT_TRUE(tp->add_aux_motor(conveyor));
  tp->set_aux_armed(true);
  io->find_point("core/aux_motor0", "CmdVelocity")->write(20);
  tp->mark_done();
  cycles(1000);
  EXPECT_EQ(out_.motor[0], 0.0) << "the coordinated axis stands still";
  EXPECT_GT(out_.motor[7], 0.0);
  EXPECT_NEAR(io->find_point("core/aux_motor0", "Velocity")->read(), 20, 1e-9);
  // The aux motor sits in slot 0 but writes to record entry 7, its motor index. Its position is
  // scaled by its own 10 counts per unit, not by the axis's 100.
  EXPECT_NEAR(out_.motor[7], 10 * io->find_point("core/aux_motor0", "Position")->read(), 1e-9);
}

}  // namespace
