// Spindle and coolant state to output signals, constant surface speed and
// the speed of spindle-role aux motors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "planner/output_fixture.h"

namespace {

using bxtest::OutputTest;

// Matches the whole name in the list of signals that were driven without a bound output. The list
// is read afresh on each call, so a test can ask before and after a step.
bool noted(BxIO* io, const std::string& name) {
  const auto names = io->unbound_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(OutputTest, SpeedIsAFractionOfTheSpindleMaximum) {
  bind({{"Spindle Speed"}});
  struct Case {
    double rpm;
    int dir;
    double fraction;
  };
  // Besides plain fractions, the cases cover the limits: 30000 rpm is clamped to 1.0, a negative
  // speed gives 0, and direction 2 gives 0 although the rpm is 3000. Direction 1 still gives a
  // positive fraction, so the sign of rotation is not in this output.
  for (const Case& c : {Case{3000, 0, 0.25}, Case{30000, 0, 1.0}, Case{3000, 2, 0.0}, Case{12000, 1, 0.5},
                        Case{-5, 0, 0.0}}) {
    tp->set_spindle_speed_output(c.rpm, c.dir);
    EXPECT_DOUBLE_EQ(value("Spindle Speed"), c.fraction) << c.rpm << " rpm, direction " << c.dir;
  }
  EXPECT_FALSE(noted(io, "Spindle Speed")) << "the speed output is never noted";
}

TEST_F(OutputTest, DirectionOutputsAndUnboundNotes) {
  bind({{"Spindle Fwd"}, {"Spindle Rev"}});
  tp->set_spindle_outputs(kBxSpindleForward);
  EXPECT_EQ(value("Spindle Fwd"), 1.0);
  EXPECT_EQ(value("Spindle Rev"), 0.0);
  EXPECT_TRUE(io->unbound_names().empty()) << "Fwd and Rev stand in for Spindle On";
  // Reversing has to write both outputs: if only "Spindle Rev" were raised, "Spindle Fwd" would
  // stay high from the call before.
  tp->set_spindle_outputs(kBxSpindleReverse);
  EXPECT_EQ(value("Spindle Fwd"), 0.0);
  EXPECT_EQ(value("Spindle Rev"), 1.0);
}

TEST_F(OutputTest, MissingDirectionOutputIsNoted) {
  bind({{"Spindle Fwd"}});
  tp->set_spindle_outputs(kBxSpindleForward);
  // A missing direction output is noted only once that direction is commanded, so running forward
  // says nothing about the unbound "Spindle Rev".
  EXPECT_TRUE(io->unbound_names().empty());
  tp->set_spindle_outputs(kBxSpindleReverse);
  EXPECT_TRUE(noted(io, "Spindle Rev"));
}

TEST_F(OutputTest, NoSpindleOutputsNotesSpindleOnEvenWhenStopped) {
  // Unlike a single missing direction, having no spindle output at all is noted on the first call,
  // without waiting for a start.
  tp->set_spindle_outputs(kBxSpindleStopped);
  EXPECT_TRUE(noted(io, "Spindle On"));
}

TEST_F(OutputTest, ActiveLowOutputsAreDrivenInverted) {
  bind({{"Spindle On", true}, {"Coolant Flood", true}, {"Coolant Mist"}});
  tp->set_spindle_outputs(kBxSpindleForward);
  // value() reads the electrical level and get_signal() the logical state, so for an active-low
  // output the two are opposite.
  EXPECT_EQ(value("Spindle On"), 0.0) << "an active-low output is low when on";
  EXPECT_TRUE(io->get_signal("Spindle On"));
  tp->set_spindle_outputs(kBxSpindleStopped);
  EXPECT_EQ(value("Spindle On"), 1.0);
  // Bit 0 of the flags is flood and bit 1 is mist, so 3 turns on both: the active-low flood goes
  // to 0 and the plain mist to 1.
  tp->set_coolant_outputs(3);
  EXPECT_EQ(value("Coolant Flood"), 0.0);
  EXPECT_EQ(value("Coolant Mist"), 1.0);
  EXPECT_TRUE(io->get_signal("Coolant Flood"));
}

TEST_F(OutputTest, CoolantWithoutMistOutputNotesIt) {
  bind({{"Coolant Flood"}});
  tp->set_coolant_outputs(1);
  EXPECT_EQ(value("Coolant Flood"), 1.0);
  EXPECT_TRUE(noted(io, "Coolant Mist")) << "noted whatever its bit";
}

TEST_F(OutputTest, ConstantSurfaceSpeedRpm) {
  // The arguments are surface speed, CSS maximum (0 for none), X and work X zero. The rpm is speed
  // / (2 * pi * radius), here 100000 / (2 * pi * 50) = 318.31. In the next line the radius is |-40
  // - 10| = 50 again.
  EXPECT_NEAR(tp->css_rpm(100000, 0, 50, 0), 318.31, 0.01);
  EXPECT_NEAR(tp->css_rpm(100000, 0, -40, 10), 318.31, 0.01) << "distance from the work X zero";
  EXPECT_DOUBLE_EQ(tp->css_rpm(100000, 200, 50, 0), 200) << "capped by the CSS maximum";
  EXPECT_DOUBLE_EQ(tp->css_rpm(1e9, 0, 50, 0), 24000) << "capped by the spindle maximum";
  // On the centre line the radius is 0 and the division has no result, so the highest permitted
  // speed is used: the CSS maximum if there is one, else the spindle maximum. A default
  // configuration gives neither, and the answer is 0.
  EXPECT_DOUBLE_EQ(tp->css_rpm(100000, 1500, 7, 7), 1500);
  EXPECT_DOUBLE_EQ(tp->css_rpm(100000, 0, 7, 7), 24000);
  BxTP uncapped(BxTPConfig{});
  EXPECT_DOUBLE_EQ(uncapped.css_rpm(100000, 0, 7, 7), 0.0);
}

TEST_F(OutputTest, IdleApplicationWritesOnlyOnChangeAndHonoursTheHold) {
  bind({{"Spindle On"}, {"Spindle Speed"}});
  tp->set_spindle(0, 3000, kBxSpindleForward);
  tp->apply_spindle_state();
  EXPECT_EQ(value("Spindle On"), 1.0);
  EXPECT_DOUBLE_EQ(value("Spindle Speed"), 0.25);
  EXPECT_DOUBLE_EQ(tp->commanded_spindle_rpm(), 3000);
  EXPECT_EQ(tp->commanded_spindle_dir(), kBxSpindleForward);

  point("Spindle Speed")->write(0.9);  // a marker: an unchanged state writes nothing
  tp->apply_spindle_state();
  EXPECT_DOUBLE_EQ(value("Spindle Speed"), 0.9);

  // The hold wins over the program, which still commands 3000 rpm forward: the next application
  // writes a stop to both outputs.
  ASSERT_TRUE(tp->spindle_hold_stop());
  tp->apply_spindle_state();
  EXPECT_EQ(value("Spindle On"), 0.0);
  EXPECT_DOUBLE_EQ(value("Spindle Speed"), 0.0);
  EXPECT_EQ(tp->commanded_spindle_dir(), kBxSpindleStopped);

  // The reset ends the hold and also forgets what was last applied. The command itself is kept,
  // which is why the next application restores the speed without another set_spindle.
  tp->reset_applied_spindle_coolant();
  EXPECT_FALSE(tp->spindle_hold_stopped());
  point("Spindle Speed")->write(0.9);
  tp->apply_spindle_state();
  EXPECT_DOUBLE_EQ(value("Spindle Speed"), 0.25) << "after a reset every output is written again";
}

TEST_F(OutputTest, IdleCssUsesThePlannerXAndTheWorkOffset) {
  BxPose offset;
  // The planner stands at X 0, so a work zero at -50 gives a radius of 50. The CSS result replaces
  // the 1000 rpm set below.
  offset.x = -50;
  tp->set_work_offset(offset);
  tp->set_spindle(0, 1000, kBxSpindleForward);
  tp->set_css(100000, 0);
  tp->apply_spindle_state();
  EXPECT_NEAR(tp->commanded_spindle_rpm(), 318.31, 0.01);
}

TEST_F(OutputTest, SegmentCssFollowsXWithADeadband) {
  BxTPSegment seg;
  seg.spindle_dir = kBxSpindleForward;
  seg.spindle_rpm = 1000;
  seg.css_speed = 100000;
  // The planner is still at X 0 here. Taking the end X of 50 gives 318.31 rpm, where the current X
  // would give radius 0 and hence a limit speed.
  seg.rapid = 1;
  seg.end.x = 50;
  tp->apply_segment_spindle_coolant(seg);
  EXPECT_NEAR(tp->commanded_spindle_rpm(), 318.31, 0.01) << "a rapid takes the rpm of its end X";

  seg.rapid = 0;  // the planner stands at X 0: the work offset sets the radius
  // Radius 50.01 gives 318.246 rpm, about 0.064 below the last value and inside the deadband.
  // Radius 50.2 gives 317.04, about 1.27 below, so it is applied exactly.
  seg.work_offset.x = -50.01;
  tp->apply_segment_spindle_coolant(seg);
  EXPECT_NEAR(tp->commanded_spindle_rpm(), 318.31, 0.01) << "a change below 0.1 rpm is not written";
  seg.work_offset.x = -50.2;
  tp->apply_segment_spindle_coolant(seg);
  EXPECT_NEAR(tp->commanded_spindle_rpm(), 100000 / (50.2 * 2 * M_PI), 1e-9);
}

TEST_F(OutputTest, ARepeatedCoolantCommandEndsTheOverride) {
  bind({{"Coolant Flood"}, {"Coolant Mist"}});
  tp->set_coolant(true, false);
  tp->apply_idle_coolant();
  EXPECT_EQ(value("Coolant Flood"), 1.0);
  EXPECT_EQ(tp->coolant_output(), 1);

  // Override 2 is mist alone and replaces the program's flood while it lasts; -1 means that no
  // override is active.
  tp->set_coolant_override(2);
  tp->drive_coolant_flags();
  EXPECT_EQ(value("Coolant Flood"), 0.0);
  EXPECT_EQ(value("Coolant Mist"), 1.0);
  tp->apply_idle_coolant();
  EXPECT_EQ(tp->coolant_override(), 2) << "the same coolant word keeps the override";

  // The flags equal those already in force, yet the call counts as a new command and ends the
  // override. Comparing flood and mist alone would miss it.
  tp->set_coolant(true, false);
  tp->apply_idle_coolant();
  EXPECT_EQ(tp->coolant_override(), -1);
  EXPECT_EQ(value("Coolant Flood"), 1.0);
  EXPECT_EQ(value("Coolant Mist"), 0.0);
  EXPECT_EQ(tp->last_coolant_word() & 3, 1);
}

TEST_F(OutputTest, SpindleRoleAuxMotorsReceiveTheSpeed) {
  BxAuxMotor rotary = bxtest::aux_motor("rot", 10);
  snprintf(rotary.type, sizeof rotary.type, "spindle");
  rotary.rotary = true;
  BxAuxMotor linear = bxtest::aux_motor("lin", 11);
  snprintf(linear.type, sizeof linear.type, "spindle");
  linear.units_per_rev = 5;
  BxAuxMotor conveyor = bxtest::aux_motor("conv", 12);
  ASSERT_TRUE(tp->add_aux_motor(rotary));
  ASSERT_TRUE(tp->add_aux_motor(linear));
  ASSERT_TRUE(tp->add_aux_motor(conveyor));
  // Slots are numbered in the order the motors were added, so 0 to 2 here stand for motors 10 to
  // 12.
  auto cmd = [&](int slot) {
    return io->find_point("core/aux_motor" + std::to_string(slot), "CmdVelocity")->read();
  };
  tp->set_spindle_speed_output(1200, kBxSpindleReverse);
  // A rotary motor takes the rpm as it is, a linear one 1200 * 5 / 60 = 100 units per second.
  // Reverse makes both negative.
  EXPECT_DOUBLE_EQ(cmd(0), -1200);
  EXPECT_DOUBLE_EQ(cmd(1), -100);
  EXPECT_DOUBLE_EQ(cmd(2), 0) << "only spindle-role motors follow the spindle";
  tp->set_spindle_speed_output(1200, kBxSpindleStopped);
  EXPECT_DOUBLE_EQ(cmd(0), 0);

  // The spin-up time is that of the slowest spindle-role motor, not the sum of them.
  tp->set_spindle_speed_output(600, kBxSpindleForward);
  // Rotary: 600 rpm is 10 units/s, 0.01 s at 1000; linear: 50 units/s, 0.05 s.
  EXPECT_DOUBLE_EQ(tp->aux_spindle_spinup_time(), 0.05);
}

}  // namespace
