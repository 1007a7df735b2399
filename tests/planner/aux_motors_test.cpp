// Aux motors: refusals, registers, velocity and position modes, analog
// command, limits, faults, stop-all and the questions the driver asks.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "planner/output_fixture.h"

namespace {

using bxtest::aux_motor;

// Drives the aux motors through their io registers, as a host would. A slot is the order in which
// motors were added, not the motor index: the first motor added is slot 0 even when it drives
// motor 6, while out_.motor is indexed by the motor itself.
class AuxMotorTest : public bxtest::OutputTest {
 protected:
  BxIOPoint* reg(int slot, const char* name) {
    return io->find_point("core/aux_motor" + std::to_string(slot), name);
  }
  // A missing register reads as NAN, which fails every equality, near and ordering check, so the
  // test reports a failure instead of dereferencing null. Direct reg(...)->write calls have no
  // such guard and need the motor added first.
  double value(int slot, const char* name) {
    BxIOPoint* p = reg(slot, name);
    return p != nullptr ? p->read() : NAN;
  }
  // Steps the aux motors n cycles of dt; the last output record.
  BxMotorOutput step(int n, double dt = 0.001) {
    for (int i = 0; i < n; ++i) tp->run_aux_motors(out_, dt);
    return out_;
  }
  // Kept between step calls, so a test can look at the motor counts left by the last cycle.
  BxMotorOutput out_{};
};

TEST_F(AuxMotorTest, RefusalsNameTheCause) {
  tp->add_motor_map(BxMotorMap{});  // motor 0 drives X
  ASSERT_TRUE(tp->add_aux_motor(aux_motor("feeder", 5)));
  // Motors 6 and 7 are free and in range, so only the configuration itself can get these two
  // refused.
  BxAuxMotor rotary_limits = aux_motor("table", 6);
  rotary_limits.rotary = true;
  rotary_limits.max_limit = 360;
  BxAuxMotor analog_position = aux_motor("pump", 7);
  analog_position.mode = 1;
  analog_position.source = 1;
  struct Case {
    BxAuxMotor motor;
    const char* line;
  };
  const Case cases[] = {
      {aux_motor("a", 24), "[bxcore] aux motor 'a' rejected: motor_idx=24 (must be 0-23)\n"},
      {aux_motor("b", -1), "[bxcore] aux motor 'b' rejected: motor_idx=-1 (must be 0-23)\n"},
      {aux_motor("c", 0), "[bxcore] aux motor 'c' rejected: motor 0 is mapped to a coordinated axis\n"},
      {aux_motor("d", 5), "[bxcore] aux motor 'd' rejected: motor 5 already auxiliary\n"},
      {rotary_limits, "[bxcore] aux motor 'table' rejected: rotary with soft limits\n"},
      {analog_position,
       "[bxcore] aux motor 'pump' rejected: position mode from an analog input (use the CmdPosition "
       "register, "
       "or command velocity)\n"},
  };
  for (const Case& c : cases) {
    // Capture surrounds the one call, so the comparison covers the whole output: exactly one line,
    // with nothing before or after it.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tp->add_aux_motor(c.motor));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  // Only the feeder counts: a refused motor must not take up a slot.
  EXPECT_EQ(tp->aux_count(), 1);

  BxAuxMotor rotary = aux_motor("spin", 8);
  rotary.rotary = true;
  ASSERT_TRUE(tp->add_aux_motor(rotary)) << "a rotary motor without limits is fine";
  ASSERT_TRUE(tp->add_aux_motor(aux_motor("x", 9)));
  ASSERT_TRUE(tp->add_aux_motor(aux_motor("y", 10)));
  testing::internal::CaptureStderr();
  // The feeder, spin, x and y fill the four slots. Motor 11 is valid and unused, so the count
  // alone refuses it.
  EXPECT_FALSE(tp->add_aux_motor(aux_motor("z", 11)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[bxcore] aux motor add refused: at most 4 aux motors\n");

  tp->set_aux_armed(true);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tp->clear_aux_motors());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[bxcore] aux motor clear refused: machine not idle/disarmed\n");
  tp->set_aux_armed(false);
  EXPECT_TRUE(tp->clear_aux_motors());
  EXPECT_EQ(tp->aux_count(), 0);
  EXPECT_NE(reg(0, "CmdVelocity"), nullptr) << "registers stay in the catalogue";
}

TEST_F(AuxMotorTest, PublishingCreatesTheRegisters) {
  BxAuxMotor m = aux_motor("conveyor", 6);
  snprintf(m.type, sizeof m.type, "conveyor");
  ASSERT_TRUE(tp->add_aux_motor(m));
  for (const char* name : {"CmdVelocity", "CmdPosition", "InPosition", "Enable", "Position", "PositionMod",
                           "Velocity", "RPM", "AtLimit", "Fault", "Volts", "Name", "Role", "CmdSource"}) {
    EXPECT_NE(reg(0, name), nullptr) << name;
  }
  EXPECT_EQ(io->read_text(reg(0, "Name")), "conveyor");
  EXPECT_EQ(io->read_text(reg(0, "Role")), "conveyor");
  // Enable starts at 1, which is why the other tests can command motion without writing it.
  EXPECT_EQ(value(0, "Enable"), 1.0);
  EXPECT_EQ(io->point_description(reg(0, "Fault")), "Aux fault (0/1) \u2014 see text");
}

TEST_F(AuxMotorTest, VelocityModeRampsAtItsAcceleration) {
  BxAuxMotor m = aux_motor("conveyor", 6, 50, 100);
  m.counts_per_unit = 200;
  m.reverse_direction = true;
  ASSERT_TRUE(tp->add_aux_motor(m));
  tp->set_aux_armed(true);
  reg(0, "CmdVelocity")->write(10);
  // The speed grows by 100 x 0.001 = 0.1 a cycle, so 99 cycles reach 9.9 and the hundredth reaches
  // 10.
  step(99);
  EXPECT_LT(value(0, "Velocity"), 10);
  step(1);
  EXPECT_NEAR(value(0, "Velocity"), 10, 1e-9);
  const double position = value(0, "Position");
  EXPECT_NEAR(out_.motor[6], -200 * position, 1e-9) << "counts, negated for a reversed motor";
  // Role 2 is an auxiliary motor; further down, 1 is a motor mapped to an axis and 0 one that
  // nothing uses.
  EXPECT_EQ(tp->motor_role(6), 2);
}

TEST_F(AuxMotorTest, RotaryMotorTakesRevolutionsPerMinute) {
  BxAuxMotor m = aux_motor("indexer", 6, 1000, 100000);
  m.rotary = true;
  m.units_per_rev = 360;
  ASSERT_TRUE(tp->add_aux_motor(m));
  tp->set_aux_armed(true);
  // For a rotary motor the command is in turns a minute: 60 / 60 x 360 units a turn = 360 units/s.
  // At 100 units/s more each cycle, that takes four cycles.
  reg(0, "CmdVelocity")->write(60);
  step(20);
  EXPECT_NEAR(value(0, "Velocity"), 360, 1e-9);
  EXPECT_NEAR(value(0, "RPM"), 60, 1e-9);
  // Another second at 360 units/s carries the position past one whole turn, to about 366, so the
  // modulo has to wrap.
  step(1000);
  EXPECT_GE(value(0, "PositionMod"), 0);
  EXPECT_LT(value(0, "PositionMod"), 360);
}

TEST_F(AuxMotorTest, PositionModeLandsOnTheTarget) {
  BxAuxMotor m = aux_motor("gate", 6, 100, 500);
  m.mode = 1;
  m.counts_per_unit = 1000;
  ASSERT_TRUE(tp->add_aux_motor(m));
  tp->set_aux_armed(true);
  reg(0, "CmdPosition")->write(12.345);
  // The move peaks near 79 units/s and takes about a third of a second; the rest of the 5 s shows
  // that the motor settles on the target itself without hunting around it.
  step(5000);
  EXPECT_DOUBLE_EQ(value(0, "Position"), 12.345);
  EXPECT_EQ(value(0, "InPosition"), 1.0);
  EXPECT_DOUBLE_EQ(out_.motor[6], 12345.0);
}

TEST_F(AuxMotorTest, AnalogInputCentredWithDeadbandAndClamp) {
  const int dev = io->register_device("ai", "", false);
  BxIOPoint* input = io->register_point(dev, "AI.00", "", kBxIOInput);
  BxAuxMotor m = aux_motor("pot", 6, 1000, 1e6);
  m.source = 1;
  snprintf(m.path, sizeof m.path, "ai/AI.00");
  m.centre_volts = 5;
  m.units_per_volt = 10;
  ASSERT_TRUE(tp->add_aux_motor(m));
  tp->set_aux_armed(true);
  // Volts holds the input less the 5 V centre: 5.1 leaves 0.1, inside the deadband, so 0; 20
  // leaves 15, clamped to 10; 1 leaves -4. The high acceleration allows 1000 units/s a cycle, so
  // the speed follows within the two cycles.
  for (auto [volts, centred] : {std::pair{5.1, 0.0}, {7.0, 2.0}, {20.0, 10.0}, {1.0, -4.0}}) {
    input->write(volts);
    step(2);
    EXPECT_DOUBLE_EQ(value(0, "Volts"), centred) << volts << " V";
    EXPECT_DOUBLE_EQ(value(0, "Velocity"), centred * 10) << volts << " V";
  }
}

TEST_F(AuxMotorTest, MissingAnalogInputFaultsUntilFound) {
  BxAuxMotor m = aux_motor("pot", 6);
  m.source = 1;
  snprintf(m.path, sizeof m.path, "late/AI.03");
  // An unresolved path does not refuse the motor; the fault appears once the cycle looks for the
  // input.
  ASSERT_TRUE(tp->add_aux_motor(m));
  tp->set_aux_armed(true);
  step(1);
  EXPECT_EQ(value(0, "Fault"), 1.0);
  EXPECT_EQ(io->read_text(reg(0, "Fault")), "analog input not found");
  io->register_point(io->register_device("late", "", false), "AI.03", "", kBxIOInput);
  step(250);  // retried every quarter second at 1 ms
  EXPECT_EQ(value(0, "Fault"), 0.0);
  EXPECT_EQ(io->read_text(reg(0, "Fault")), "");
}

TEST_F(AuxMotorTest, ReArmingStartsFromRest) {
  ASSERT_TRUE(tp->add_aux_motor(aux_motor("conveyor", 6, 50, 100)));
  reg(0, "CmdVelocity")->write(10);
  step(10);
  EXPECT_EQ(value(0, "Velocity"), 0.0) << "disarmed motors stay still";
  tp->set_aux_armed(true);
  step(200);
  EXPECT_NEAR(value(0, "Velocity"), 10, 1e-9);
  tp->set_aux_armed(false);
  step(1);
  EXPECT_EQ(value(0, "Velocity"), 0.0);
  // The command register still holds 10 from before the disarm, so the motor starts again without
  // a new write.
  tp->set_aux_armed(true);
  step(1);
  EXPECT_NEAR(value(0, "Velocity"), 0.1, 1e-9) << "the rising edge ramps from 0";
}

TEST_F(AuxMotorTest, StopAllAimsAheadByTheStoppingDistance) {
  BxAuxMotor m = aux_motor("gate", 6, 20, 100);
  m.mode = 1;
  ASSERT_TRUE(tp->add_aux_motor(m));
  tp->set_aux_armed(true);
  reg(0, "CmdPosition")->write(1000);
  // Full speed takes 0.2 s and the target is far off, so after 0.5 s the motor is cruising at 20.
  step(500);
  const double v = value(0, "Velocity");
  ASSERT_NEAR(v, 20, 1e-9);
  const double position = value(0, "Position");
  tp->aux_stop_all(false);
  // v * v / 200 is v² / (2 x acceleration 100): 400 / 200 = 2 units ahead. The register changes at
  // once, before another cycle runs.
  EXPECT_NEAR(value(0, "CmdPosition"), position + v * v / 200, 1e-9);
  step(2000);
  EXPECT_NEAR(value(0, "Position"), position + v * v / 200, 1e-6);
}

TEST_F(AuxMotorTest, StopAllKeepsArmedSpindlesOnAbort) {
  BxAuxMotor spindle = aux_motor("spindle", 6);
  snprintf(spindle.type, sizeof spindle.type, "spindle");
  ASSERT_TRUE(tp->add_aux_motor(spindle));
  ASSERT_TRUE(tp->add_aux_motor(aux_motor("conveyor", 7)));
  tp->set_aux_armed(true);
  reg(0, "CmdVelocity")->write(5);
  reg(1, "CmdVelocity")->write(5);
  // True is the abort case, which spares an armed motor of type spindle; false, below, stops it as
  // well.
  tp->aux_stop_all(true);
  EXPECT_EQ(value(0, "CmdVelocity"), 5.0);
  EXPECT_EQ(value(1, "CmdVelocity"), 0.0);
  tp->aux_stop_all(false);
  EXPECT_EQ(value(0, "CmdVelocity"), 0.0);
}

TEST_F(AuxMotorTest, SoftLimitsClampAndCountRailFaults) {
  BxAuxMotor limited = aux_motor("slide", 6, 100, 1e6);
  limited.min_limit = 0;
  limited.max_limit = 1;
  BxAuxMotor railed = aux_motor("belt", 7, 100, 1e6);
  railed.counts_per_unit = 100;
  railed.count_rail = 150;
  ASSERT_TRUE(tp->add_aux_motor(limited));
  ASSERT_TRUE(tp->add_aux_motor(railed));
  tp->set_aux_armed(true);
  reg(0, "CmdVelocity")->write(10);
  reg(1, "CmdVelocity")->write(10);
  step(200);  // 2 units: the belt passes its rail of 150 counts at 1.5
  EXPECT_DOUBLE_EQ(value(0, "Position"), 1.0);
  EXPECT_EQ(value(0, "CmdVelocity"), 0.0) << "the limit zeroes the command";
  EXPECT_EQ(value(1, "Fault"), 1.0);
  EXPECT_EQ(io->read_text(reg(1, "Fault")), "position count rail reached \u2014 re-reference the motor");
  const double stopped = value(1, "Position");
  // The belt's command is still 10, so it is the fault that holds it still, not a zeroed command.
  step(100);
  EXPECT_EQ(value(1, "Position"), stopped) << "a faulted motor stays still";
}

TEST_F(AuxMotorTest, DriveParametersRolesAndPositionSync) {
  BxMotorMap x;
  x.motor_idx = 0;
  // With no scale given, the query below reports 1000 counts per unit instead of 0.
  x.counts_per_unit = 0;
  tp->add_motor_map(x);
  double c = 0, v = 0, a = 0;
  ASSERT_TRUE(tp->motor_drive_params(0, &c, &v, &a)) << "axis limits fall back to the planner's";
  EXPECT_EQ(c, 1000);
  EXPECT_EQ(v, 100);
  EXPECT_EQ(a, 1000);
  EXPECT_EQ(tp->motor_role(0), 1);

  BxAuxMotor m = aux_motor("feeder", 4, 30, 300);
  m.counts_per_unit = 50;
  m.reverse_direction = true;
  ASSERT_TRUE(tp->add_aux_motor(m));
  // A null pointer skips that value, so a caller may ask for only some of them.
  ASSERT_TRUE(tp->motor_drive_params(4, &c, nullptr, &a));
  EXPECT_EQ(c, 50);
  EXPECT_EQ(a, 300);
  EXPECT_FALSE(tp->motor_drive_params(9, &c, &v, &a));
  EXPECT_EQ(tp->motor_role(9), 0);

  // Addressed by motor index, in raw counts: 500 / 50 = 10 units, negated for the reversed motor.
  // The next cycle sends 500 again, so taking over a position does not make the motor jump.
  tp->aux_sync_pos(4, 500);
  step(1);
  EXPECT_DOUBLE_EQ(value(0, "Position"), -10);
  EXPECT_DOUBLE_EQ(out_.motor[4], 500);
}

// The cycle steps the motors while a host thread stops, syncs and asks
// about them: the cycle never waits, and the bank lock keeps them apart.
TEST_F(AuxMotorTest, HostCallsBesideTheCycle) {
  BxAuxMotor spindle = aux_motor("spindle", 6);
  snprintf(spindle.type, sizeof spindle.type, "spindle");
  ASSERT_TRUE(tp->add_aux_motor(spindle));
  ASSERT_TRUE(tp->add_aux_motor(aux_motor("conveyor", 7)));
  tp->set_aux_armed(true);
  std::atomic<bool> stop{false};
  std::thread host([&] {
    while (!stop.load()) {
      // The abort form leaves the spindle's command alone; the plain form would zero it and upset
      // the final check.
      tp->aux_stop_all(true);
      tp->aux_sync_pos(7, 0);
      double c = 0;
      tp->motor_drive_params(6, &c, nullptr, nullptr);
      tp->motor_role(7);
      reg(1, "CmdVelocity")->write(3);
    }
  });
  BxMotorOutput out{};
  for (int i = 0; i < 20000; ++i) {
    tp->set_spindle_speed_output(i % 2 ? 600 : 1200, kBxSpindleForward);
    tp->run_aux_motors(out, 0.001);
    ASSERT_TRUE(std::isfinite(out.motor[6]));
  }
  stop.store(true);
  host.join();
  // The host has been joined, so nothing competes for the bank in this cycle. The loop's last i,
  // 19999, is odd and asked for 600, which arrives as 600 / 60 = 10.
  tp->run_aux_motors(out, 0.001);
  EXPECT_DOUBLE_EQ(value(0, "CmdVelocity"), 10) << "the last speed reaches the motor even after a busy cycle";
}

}  // namespace
