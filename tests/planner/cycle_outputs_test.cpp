// Spindle, coolant and the output ratio as the cycle applies them: in motion
// order while moving, from the modal state once idle, and kept running by an
// abort that asks for it.

#include <gtest/gtest.h>

#include "io/io_catalogue.h"
#include "planner_fixture.h"

namespace {

using bxtest::pose_x;

class CycleOutputs : public bxtest::PlannerTest {
 protected:
  void SetUp() override {
    BxIO& io = *tp->io();
    const int dev = io.register_device("card", "Card", false);
    spindle_on = io.register_point(dev, "out0", "", kBxIOOutput);
    flood = io.register_point(dev, "out1", "", kBxIOOutput);
    io.add_binding("Spindle On", "card", "out0", "", -1, true, false, false);
    io.add_binding("Coolant Flood", "card", "out1", "", -1, true, false, false);
    io.resolve_bindings();
  }
  BxIOPoint* spindle_on = nullptr;
  BxIOPoint* flood = nullptr;
};

TEST_F(CycleOutputs, SpindleAndCoolantSwitchWithTheMoveThatCarriesThem) {
  tp->straight_move(pose_x(1), 6000, false);
  tp->set_spindle(0, 1000, kBxSpindleForward);
  tp->set_coolant(true, false);
  tp->straight_move(pose_x(2), 6000, false);
  BxMotorOutput out = cycles(5);
  EXPECT_EQ(spindle_on->read(), 0.0) << "the first move runs with the spindle off";
  EXPECT_EQ(out.output_ratio, 0.0);
  ASSERT_TRUE(cycle_until([&] { return tp->history_count() >= 1; }, 1000)) << "the first move ends";
  out = cycles(1);
  EXPECT_EQ(spindle_on->read(), 1.0);
  EXPECT_EQ(flood->read(), 1.0);
  EXPECT_EQ(out.spindle_state, kBxSpindleForward);
  EXPECT_EQ(out.output_ratio, 1.0);
  // Program end: the interpreter stops spindle and coolant, then marks done.
  tp->set_spindle(0, 0, kBxSpindleStopped);
  tp->set_coolant(false, false);
  tp->mark_done();
  ASSERT_TRUE(cycle_until([&] { return tp->is_done(); }, 1000));
  cycles(2);
  EXPECT_EQ(spindle_on->read(), 0.0);
  EXPECT_EQ(flood->read(), 0.0);
}

TEST_F(CycleOutputs, AbortKeepingSpindleAndCoolantLeavesThemOn) {
  tp->set_spindle(0, 1000, kBxSpindleForward);
  tp->set_coolant(true, false);
  tp->straight_move(pose_x(5), 6000, false);
  cycles(5);
  ASSERT_EQ(spindle_on->read(), 1.0);
  tp->abort_keep_spindle_coolant();
  tp->set_spindle(0, 0, kBxSpindleStopped);  // what the interpreter's stop would say
  cycles(10);
  EXPECT_EQ(spindle_on->read(), 1.0);
  EXPECT_EQ(flood->read(), 1.0);
  tp->spindle_coolant_off();
  cycles(2);
  EXPECT_EQ(spindle_on->read(), 0.0);
  EXPECT_EQ(flood->read(), 0.0);
}

TEST(CycleOutputRatio, LaserPowerFollowsSAndUnderM4ThePathSpeed) {
  BxTPConfig c = bxtest::simple_config();
  c.laser_mode = true;
  c.laser_max_power = 1000;
  c.max_accel = 1e6;  // at the feed from the first cycle
  BxTP tp(c);
  tp.set_spindle(0, 500, kBxSpindleForward);
  tp.straight_move(pose_x(10), 3000, false);  // 50 mm/s
  BxMotorOutput out;
  tp.cycle_update(out);
  EXPECT_DOUBLE_EQ(out.output_ratio, 0.5);
  tp.set_spindle_override(4.0);
  tp.cycle_update(out);
  EXPECT_DOUBLE_EQ(out.output_ratio, 1.0) << "capped at 1";
  tp.set_spindle_override(1.0);
  tp.set_fro(0.5);  // 25 mm/s of the programmed 50
  tp.abort();
  tp.reset_done();
  tp.set_spindle(0, 800, kBxSpindleReverse);
  tp.straight_move(pose_x(20), 3000, false);
  tp.cycle_update(out);
  EXPECT_DOUBLE_EQ(out.output_ratio, 0.4);
  tp.straight_move(pose_x(30), 1, true);
  tp.set_fro(1.0);
  for (int i = 0; i < 1000 && out.motion_code != kMotionRapid; ++i) tp.cycle_update(out);
  EXPECT_EQ(out.output_ratio, 0.0) << "rapids never fire";
}

}  // namespace
