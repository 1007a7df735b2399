// Axis settings, the motor map, the cycle time and the catalogue-facing sink
// operations.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "io/io_catalogue.h"
#include "planner_fixture.h"

namespace {

using bxtest::PlannerTest;
using bxtest::pose_x;

// 24 and 9 are the first values past each range and -1 lies just below, so the bounds are tested
// at their edges.
TEST_F(PlannerTest, MotorMapRefusesMotorsAndAxesOutOfRange) {
  testing::internal::CaptureStderr();
  tp->add_motor_map(BxMotorMap{24, 0});
  tp->add_motor_map(BxMotorMap{0, 9});
  tp->add_motor_map(BxMotorMap{-1, 0});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(tp->motor_map().empty());
  EXPECT_NE(
      err.find("[bxcore] motor map entry rejected: motor_idx=24 axis_idx=0 (motor must be 0-23, axis 0-8)"),
      std::string::npos)
      << err;
  tp->add_motor_map(BxMotorMap{3, 1});
  tp->add_motor_map(BxMotorMap{3, 1});  // duplicates are accepted
  EXPECT_EQ(tp->motor_map().size(), 2u);
  tp->clear_motor_map();
  EXPECT_TRUE(tp->motor_map().empty());
}

TEST(PlannerAxisLimits, UnsetLimitsComeFromTheSlowestMotorOrTheGlobalLimit) {
  // The start-up order: motor map first, then the axes.
  BxTP tp(bxtest::simple_config());
  BxMotorMap a{0, 0};
  a.velocity = 50;
  a.acceleration = 400;
  BxMotorMap b{1, 0};
  // Its acceleration stays unset and must not count as a limit of zero: the axis gets min(50, 30)
  // = 30 for velocity, but 400, from the other motor, for acceleration.
  b.velocity = 30;
  tp.add_motor_map(a);
  tp.add_motor_map(b);
  BxAxisConfig x;
  x.axis_idx = 0;
  tp.add_axis_config(x);
  EXPECT_EQ(tp.axis_config(0).max_velocity, 30.0);
  EXPECT_EQ(tp.axis_config(0).max_accel, 400.0);
  EXPECT_EQ(tp.axis_config(1).max_velocity, 100.0) << "no motor: the global limit";
  EXPECT_EQ(tp.axis_config(1).max_accel, 1000.0);
  // Filled limits become the axis's own: a motor loaded later does not raise
  // them, even with the slow one gone; a slower one holds the axis to its speed.
  BxMotorMap c{2, 0};
  c.velocity = 40;
  tp.add_motor_map(c);
  EXPECT_EQ(tp.axis_config(0).max_velocity, 30.0);
  BxMotorMap d{3, 0};
  d.velocity = 10;
  tp.add_motor_map(d);
  EXPECT_EQ(tp.axis_config(0).max_velocity, 10.0);
  // With the motor at 10 gone and one at 50 back, the axis returns to its own 30. The 10 was
  // therefore applied on top of the stored limit and did not replace it.
  tp.clear_motor_map();
  tp.add_motor_map(a);
  EXPECT_EQ(tp.axis_config(0).max_velocity, 30.0);
  BxAxisConfig bad;
  bad.axis_idx = 9;
  bad.max_velocity = 5;
  tp.add_axis_config(bad);  // stores nothing
  EXPECT_EQ(tp.axis_config(9).axis_idx, -1);
  EXPECT_TRUE(tp.axis_has_limits(0));
  EXPECT_FALSE(tp.axis_has_limits(9));
  // With a default configuration, no motor and no axis settings, there is no source left to fill a
  // limit from.
  BxTP bare(BxTPConfig{});
  EXPECT_FALSE(bare.axis_has_limits(0)) << "no velocity anywhere";
}

TEST_F(PlannerTest, CycleTimeRefusesZeroNegativeAndNonFinite) {
  EXPECT_EQ(tp->cycle_time(), 0.001);
  // NaN needs its own case because it compares false with everything, so a plain test for zero or
  // less would let it through.
  for (double bad :
       {0.0, -0.001, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(tp->set_cycle_time(bad)) << bad;
    EXPECT_EQ(tp->cycle_time(), 0.001);
  }
  EXPECT_TRUE(tp->set_cycle_time(0.00025));
  EXPECT_EQ(tp->cycle_time(), 0.00025);
}

TEST_F(PlannerTest, MotorOutputsFollowTheMapAndTheLaterEntryWins) {
  BxMotorMap m{4, 0};
  m.scale = 2.0;
  m.offset = 1.0;
  m.counts_per_unit = 100.0;
  m.reverse_direction = true;
  tp->add_motor_map(m);
  BxMotorMap later{4, 1};
  BxMotorMap other{5, 0};
  tp->straight_move(pose_x(1), 6000, false);
  tp->mark_done();
  cycle_until([&] { return tp->is_done(); }, 1000);
  // One more cycle after the end reads the outputs at rest, with X at 1.
  BxMotorOutput out = cycles(1);
  // Scale comes first, then the offset, then the counts, and reversal flips the whole: -((1 * 2 +
  // 1) * 100) = -300. Adding the offset before scaling would give -400.
  EXPECT_DOUBLE_EQ(out.motor[4], -300.0);
  EXPECT_DOUBLE_EQ(out.motor[0], 0.0);
  tp->add_motor_map(other);
  // The first entry for motor 4 is still in the map, so this one must override it. Y stands at 0,
  // hence the 0 below, while motor 5 follows X with default scaling.
  tp->add_motor_map(later);
  out = cycles(1);
  EXPECT_DOUBLE_EQ(out.motor[4], 0.0) << "motor 4 now follows Y";
  EXPECT_DOUBLE_EQ(out.motor[5], 1.0);
}

// Outputs 5 and 40 are bound to the same point, so a test can switch it through either number and
// read the result in one place.
class PlannerWithIo : public PlannerTest {
 protected:
  void SetUp() override {
    BxIO& io = *tp->io();
    const int dev = io.register_device("card", "Card", false);
    input = io.register_point(dev, "in0", "input", kBxIOInput);
    output = io.register_point(dev, "out0", "output", kBxIOOutput);
    io.add_binding("Input 7", "card", "in0", "", 7, true, false, false);
    io.add_binding("Output 5", "card", "out0", "", 5, true, false, false);
    io.add_binding("Output 40", "card", "out0", "", 40, true, false, false);
    io.resolve_bindings();
  }
  BxIOPoint* input = nullptr;
  BxIOPoint* output = nullptr;
};

TEST_F(PlannerWithIo, WaitInputSeesTheStateOrEndsOnAbort) {
  input->write(1.0);
  EXPECT_TRUE(tp->bxAPI_wait_input(7, 1, 0));
  EXPECT_FALSE(tp->bxAPI_wait_input(7, 0, 0.02)) << "times out";
  std::atomic<bool> back{false};
  // Starts true so that the false checked at the end can only come from the wait itself.
  std::atomic<bool> result{true};
  std::thread interp([&] {
    result = tp->bxAPI_wait_input(7, 0, 0);  // no limit
    back = true;
  });
  // Gives the thread time to enter the wait; the input still reads 1, so a wait for 0 must not
  // have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(back.load());
  tp->abort();
  // A failed check here must not leave the test early, because destroying a thread that was not
  // joined ends the whole process.
  EXPECT_TRUE(bxtest::eventually([&] { return back.load(); }));
  interp.join();
  EXPECT_FALSE(result.load());
}

TEST_F(PlannerWithIo, OutputsSwitchNowOrWithTheNextMove) {
  tp->set_output_synced(40, true);
  EXPECT_EQ(output->read(), 1.0) << "40 and above switch at once";
  // Takes effect without a cycle and lowers the point that 40 has just raised, so the synced
  // switch below starts from 0.
  tp->set_output(5, false);
  EXPECT_EQ(output->read(), 0.0);
  tp->set_output(6, true);  // no output under 6: ignored
  tp->set_output_synced(5, true);
  EXPECT_EQ(output->read(), 0.0) << "waits for the next move";
  // Tells the planner that no move will follow, so the held output has nothing left to wait for.
  tp->mark_done();
  cycles(2);  // idle: a synced output with no move after it switches now
  EXPECT_EQ(output->read(), 1.0);
}

}  // namespace
