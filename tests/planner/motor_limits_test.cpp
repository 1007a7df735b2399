// A motor slower than its axis's own setting: the axis moves no faster and
// accelerates no harder than its slowest motor allows, in whatever order the
// axes and the motor map are loaded. Moves and jogs are checked from outside:
// every cycle's motor commands are differentiated here and held against each
// motor's own velocity and acceleration (the counts the card allows it).
// No threads: the planner is stepped here.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "planner/planner.h"
#include "planner_fixture.h"

namespace {

struct Motor {
  int motor, axis;
  double velocity, accel;
  double scale = 1.0;
  double counts_per_unit = 1.0;
  bool reverse = false;
  bool master = true;
};

BxMotorMap entry(const Motor& m) {
  BxMotorMap e{m.motor, m.axis};
  e.velocity = m.velocity;
  e.acceleration = m.accel;
  e.scale = m.scale;
  e.counts_per_unit = m.counts_per_unit;
  e.reverse_direction = m.reverse;
  e.is_master = m.master;
  return e;
}

BxAxisConfig axis_config(int axis, double velocity, double accel) {
  BxAxisConfig a;
  a.axis_idx = axis;
  a.max_velocity = velocity;
  a.max_accel = accel;
  return a;
}

// Axis 0 with its own limits (0: unset) and its motors; the planner's global
// limits are 100 and 1000.
TEST(MotorLimits, AnAxisTakesTheLowerOfItsOwnLimitsAndWhatItsSlowestMotorAllows) {
  struct Case {
    const char* name;
    double axis_v, axis_a;
    std::vector<Motor> motors;
    double v, a;
  };
  const Case cases[] = {
      {"a motor slower than its axis", 100, 800, {{3, 0, 30, 200}}, 30, 200},
      {"a motor faster than its axis", 100, 800, {{3, 0, 150, 1200}}, 100, 800},
      {"a motor without limits", 100, 800, {{3, 0, 0, 0}}, 100, 800},
      {"a gantry with one slow side",
       250,
       1200,
       {{1, 0, 250, 1200}, {2, 0, 120, 600, 1, 1, true, false}},
       120,
       600},
      {"only the acceleration lower", 100, 800, {{3, 0, 100, 400}}, 100, 400},
      {"a motor that turns twice per unit", 100, 800, {{3, 0, 100, 800, 2.0}}, 50, 400},
      {"a mirrored scale", 100, 800, {{3, 0, 100, 800, -4.0}}, 25, 200},
      {"unset: the slowest motor", 0, 0, {{0, 0, 50, 400}, {1, 0, 30, 0}}, 30, 400},
      {"unset, no motor: the global limits", 0, 0, {}, 100, 1000},
  };
  for (const Case& c : cases) {
    for (const bool motors_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (motors_first ? ", motor map first" : ", axes first"));
      BxTP tp(bxtest::simple_config());
      if (!motors_first) tp.add_axis_config(axis_config(0, c.axis_v, c.axis_a));
      for (const Motor& m : c.motors) tp.add_motor_map(entry(m));
      if (motors_first) tp.add_axis_config(axis_config(0, c.axis_v, c.axis_a));
      EXPECT_DOUBLE_EQ(tp.axis_config(0).max_velocity, c.v);
      EXPECT_DOUBLE_EQ(tp.axis_config(0).max_accel, c.a);
    }
  }
}

// The example machine with X's motor at 100 of the axis's 250 mm/s and Z's at
// 30 of 100 (a hand-edited file): rapids, a fast feed, a move of both, and
// jogs at full speed.
TEST(MotorLimits, MovesAndJogsStepNoMotorBeyondItsSpeed) {
  const Motor motors[] = {
      {0, 0, 100, 1500, 1, 800},
      {1, 1, 250, 1200, 1, 800},
      {2, 1, 250, 1200, 1, 800, true, false},
      {3, 2, 30, 300, 1, 1600},
  };
  BxTPConfig config;
  config.max_velocity = 250;
  config.max_accel = 1500;
  config.junction_deviation = 0.02;
  config.lookahead_segments = 64;
  BxTP tp(config);
  tp.add_axis_config(axis_config(0, 250, 1500));
  tp.add_axis_config(axis_config(1, 250, 1200));
  tp.add_axis_config(axis_config(2, 100, 800));
  for (const Motor& m : motors) tp.add_motor_map(entry(m));
  const double g = 0.001;

  BxMotorOutput out;
  tp.cycle_update(out);
  double last[4], last_v[4] = {}, peak[4] = {};
  for (int i = 0; i < 4; ++i) last[i] = out.motor[i];
  std::string fault;
  long cycle = 0;
  auto step = [&] {
    tp.cycle_update(out);
    ++cycle;
    for (int i = 0; i < 4 && fault.empty(); ++i) {
      const Motor& m = motors[i];
      const double v = (out.motor[i] - last[i]) / g / m.counts_per_unit;
      const double a = (v - last_v[i]) / g;
      char text[160];
      if (std::fabs(v) > m.velocity * (1 + 1e-9)) {
        std::snprintf(text, sizeof text, "cycle %ld: motor %d at %.6g units/s, its velocity %g", cycle,
                      m.motor, std::fabs(v), m.velocity);
        fault = text;
      } else if (std::fabs(a) > 2.0 * m.accel) {
        std::snprintf(text, sizeof text, "cycle %ld: motor %d at %.6g units/s^2, %.3gx its acceleration",
                      cycle, m.motor, std::fabs(a), std::fabs(a) / m.accel);
        fault = text;
      }
      peak[i] = std::max(peak[i], std::fabs(v));
      last[i] = out.motor[i];
      last_v[i] = v;
    }
  };

  BxPose p;
  p.z = -100;
  tp.straight_move(p, 0, true);  // G0 Z-100
  p.x = 400;
  tp.straight_move(p, 15000, false);  // G1 X400 F15000
  tp.straight_move(BxPose(), 0, true);
  p = BxPose();
  p.y = 300;
  tp.straight_move(p, 15000, false);
  tp.mark_done();
  for (int i = 0; i < 60000 && !tp.is_done(); ++i) step();
  ASSERT_TRUE(tp.is_done()) << "the program never ended";
  EXPECT_EQ(fault, "");
  EXPECT_GT(peak[0], 0.99 * 100) << "X never reached its motor's speed";
  EXPECT_GT(peak[3], 0.99 * 30) << "Z never reached its motor's speed";

  tp.reset_done();
  peak[0] = peak[3] = 0;
  ASSERT_TRUE(tp.jog_start(2, -1, 1.0));
  for (int i = 0; i < 2000; ++i) step();
  tp.jog_stop();
  ASSERT_TRUE(tp.jog_step(0, 60, 1.0));
  for (int i = 0; i < 5000 && tp.is_jogging(); ++i) step();
  EXPECT_FALSE(tp.is_jogging());
  EXPECT_EQ(fault, "");
  EXPECT_GT(peak[3], 0.99 * 30) << "the Z jog never reached its motor's speed";
  EXPECT_GT(peak[0], 0.99 * 100) << "the X step never reached its motor's speed";
}

}  // namespace
