// The per-cycle update must not allocate in the steady state: converting
// commands, executing and finishing segments, completing fences, writing the
// history and the trace. Counted per thread, around the cycle calls only.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "bxcore/kinematics.h"
#include "planner_fixture.h"
#include "support/alloc_counter.h"

namespace {

TEST(CycleAllocation, SteadyStateCyclesDoNotAllocate) {
  BxTPConfig config = bxtest::simple_config(64);
  config.max_accel = 1e6;  // each block of moves runs within its 40 cycles
  BxTP tp(config);
  tp.trace_enable(true);
  BxMotorMap m{0, 0};
  tp.add_motor_map(m);
  BxMotorOutput out;
  long during_cycles = 0;
  auto run = [&](int n) {
    const long before = bxtest::threadAllocations();
    for (int i = 0; i < n; ++i) tp.cycle_update(out);
    during_cycles += bxtest::threadAllocations() - before;
  };
  for (int block = 0; block < 50; ++block) {
    for (int i = 1; i <= 20; ++i) {
      tp.set_output_synced(i % 8, (i & 1) != 0);
      tp.straight_move(bxtest::pose_x(block * 2.0 + 0.1 * i), 6000, false);
    }
    tp.dwell(0.002);
    tp.push_fence([] {});
    run(40);
  }
  tp.mark_done();
  run(100);
  EXPECT_TRUE(tp.is_done());
  EXPECT_EQ(tp.history_count(), 50 * 21);
  EXPECT_EQ(during_cycles, 0);
}

}  // namespace

namespace {

// Look-ahead with merges, fillets, overlap blends on arcs, re-plans on every
// override change and a feed hold: a producer thread streams the path while
// this thread runs the cycles, counting its own allocations after warm-up.
TEST(CycleAllocation, LookAheadBlendsAndReplansDoNotAllocate) {
  BxTPConfig config = bxtest::simple_config(256);
  BxTP tp(config);
  tp.trace_enable(true);
  tp.add_motor_map(BxMotorMap{0, 0});
  std::thread producer([&] {
    double x = 0.0, y = 0.0;
    for (int i = 0; i < 600; ++i) {
      tp.set_line_number(i + 1);
      tp.set_path_mode(false, 0.02);
      // Zig-zag turning 30 degrees, a run of tiny collinear lines, an arc.
      x += 1.0;
      y += (i % 2 ? 1.0 : -1.0) * std::tan(15.0 * 3.14159265358979 / 180.0);
      tp.straight_move(BxPose(x, y, 0, 0, 0, 0, 0, 0, 0), 6000, false);
      for (int k = 0; k < 4; ++k) {
        x += 0.01;
        tp.straight_move(BxPose(x, y, 0, 0, 0, 0, 0, 0, 0), 6000, false);
      }
      const double centre[3] = {0.0, 1.0, 0.0};
      tp.arc_move(BxPose(x + 1.0, y + 1.0, 0, 0, 0, 0, 0, 0, 0), centre, true, 0, 6000);
      x += 1.0;
      y += 1.0;
    }
    tp.mark_done();
  });
  BxMotorOutput out;
  long counted = 0;
  for (int cycle = 0; cycle < 400000 && !tp.is_done(); ++cycle) {
    tp.set_fro(cycle % 7 == 0 ? 1.5 : 0.8);
    tp.set_feedhold(cycle % 5000 > 4900);
    const long before = bxtest::threadAllocations();
    tp.cycle_update(out);
    if (cycle > 2000) counted += bxtest::threadAllocations() - before;
  }
  producer.join();
  EXPECT_TRUE(tp.is_done());
  EXPECT_EQ(counted, 0);
}

}  // namespace

namespace {

// Under TCP the cycle also plans with the joints' shares and governs the path
// speed through the kinematics: after the first blocks have sized the stores,
// blocks of turning moves (the governor holding a slow Z) allocate nothing.
TEST(CycleAllocation, ToolCentrePointCyclesDoNotAllocate) {
  BxTPConfig config = bxtest::simple_config(64);
  BxTP tp(config);
  const double limits[6][2] = {{250, 1500}, {250, 1500}, {10, 80}, {180, 720}, {180, 720}, {180, 720}};
  for (int i = 0; i < 6; ++i) {
    BxAxisConfig a;
    a.axis_idx = i;
    a.max_velocity = limits[i][0];
    a.max_accel = limits[i][1];
    tp.add_axis_config(a);
    tp.add_motor_map(BxMotorMap{i, i});
  }
  BxKinematics kin;
  kin.type = kBxKinTableTable;
  kin.rot1_axis = 'A';
  kin.rot1_dir[0] = 1.0;
  kin.rot1_dir[1] = 0.0;
  kin.table_pivot[2] = -40.0;
  tp.set_kinematics(kin);
  const double tool[3] = {0.0, 0.0, -80.0};
  tp.set_tcp(true, tool);
  BxMotorOutput out;
  long counted = 0, cycles = 0;
  for (int block = 0; block < 6; ++block) {
    for (int i = 1; i <= 5; ++i) {
      const double t = block * 5 + i;
      tp.straight_move(BxPose(30 * std::cos(t), 30 * std::sin(t), -2.0 * i, 10.0 * i, 0, 40.0 * t, 0, 0, 0),
                       6000, false);
    }
    tp.dwell(0.002);
    const long before = bxtest::threadAllocations();
    for (int k = 0; k < 100000 && (k == 0 || tp.motion_pending()); ++k, ++cycles) tp.cycle_update(out);
    if (block >= 2) counted += bxtest::threadAllocations() - before;
  }
  EXPECT_FALSE(tp.motion_pending());
  EXPECT_GT(cycles, 1000);
  EXPECT_EQ(counted, 0);
}

}  // namespace
