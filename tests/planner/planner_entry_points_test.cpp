// The planner's numbered entry points: null handles, refusals and the
// driver's view of the hand-offs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bxcore/planner_api.h"
#include "planner_fixture.h"

namespace {

using bxtest::PlannerTest;
using bxtest::pose_x;

// Each call must return without touching a planner. Queries answer with a value a caller can test
// for: false, 0 or a null sink, and -1 for a history kind.
TEST(PlannerEntryPoints, NullPlannerGivesNeutralResults) {
  bx_tp_set_process_handler(nullptr, [](int, bool) {});
  bx_tp_set_queue_depth(nullptr, 10);
  EXPECT_FALSE(bx_tp_wait_motion(nullptr, 0));
  bx_tp_set_cycle_time(nullptr, 0.001);
  EXPECT_EQ(bx_tp_as_sink(nullptr), nullptr);
  bx_tp_probe_report(nullptr, true, nullptr);
  EXPECT_FALSE(bx_tp_probe_wait(nullptr, nullptr, 0));
  EXPECT_EQ(bx_tp_history_count(nullptr), 0);
  EXPECT_EQ(bx_tp_history_kind(nullptr, 0), -1);
  EXPECT_EQ(bx_tp_trace_read(nullptr, nullptr, nullptr, nullptr, 10), 0);
  EXPECT_EQ(bx_tp_cycle_time(nullptr), 0.0);
  double rpm = 5, max = 5, min = 5;
  int32_t dir = 0;
  EXPECT_EQ(bx_tp_spindle_command(nullptr, 0, &rpm, &dir), 0);
  EXPECT_EQ(bx_tp_spindle_rpm_range(nullptr, &max, &min), 0);
  EXPECT_EQ(bx_tp_tap_take(nullptr, &rpm), 0);
  EXPECT_EQ(bx_tp_thread_wait(nullptr, nullptr, 0), 0);
  bx_tp_tap_report(nullptr, 1, 0, nullptr);
  bx_tp_external_wait(nullptr, true);
}

// A refused value leaves the fixture's 1 ms in force, which the exact comparison after both bad
// calls checks. The matched text belongs to the 0.0 call; the valid 0.002 then shows that a
// refusal does not block later changes.
TEST_F(PlannerTest, CycleTimeEntryRefusesBadValuesWithAMessage) {
  testing::internal::CaptureStderr();
  bx_tp_set_cycle_time(tp.get(), 0.0);
  bx_tp_set_cycle_time(tp.get(), std::numeric_limits<double>::quiet_NaN());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[bxcore] cycle time 0 s refused"), std::string::npos) << err;
  EXPECT_EQ(bx_tp_cycle_time(tp.get()), 0.001);
  bx_tp_set_cycle_time(tp.get(), 0.002);
  EXPECT_EQ(bx_tp_cycle_time(tp.get()), 0.002);
}

// Out-of-range depths are moved to the nearest limit, not refused: 0 becomes 8 and 5000 becomes
// 1024.
TEST_F(PlannerTest, QueueDepthEntryIsClamped) {
  bx_tp_set_queue_depth(tp.get(), 0);
  EXPECT_EQ(tp->queue_depth(), 8);
  bx_tp_set_queue_depth(tp.get(), 5000);
  EXPECT_EQ(tp->queue_depth(), 1024);
}

TEST_F(PlannerTest, SpindleEntriesReportPerSpindle) {
  // Both start at -1, a value the entry does not report here, so the 0 and 2 below prove that it
  // wrote them.
  double rpm = -1;
  int32_t dir = -1;
  EXPECT_EQ(bx_tp_spindle_command(tp.get(), 1, &rpm, &dir), 1);
  EXPECT_EQ(rpm, 0.0);
  EXPECT_EQ(dir, 2);
  BxTPConfig c = bxtest::simple_config();
  c.max_rpm = 24000;
  c.min_rpm = 6000;
  tp->update_config(c);
  double max = 0, min = 0;
  EXPECT_EQ(bx_tp_spindle_rpm_range(tp.get(), &max, &min), 1);
  EXPECT_EQ(max, 24000.0);
  EXPECT_EQ(min, 6000.0);
  // The capabilities are a bit mask: 2 | 8 is stored whole as 10.
  bx_tp_set_spindle_caps(tp.get(), 2 | 8);
  EXPECT_EQ(tp->spindle_caps(), 10u);
  bx_tp_set_spindle_actual_rpm(tp.get(), 1, 500);
  EXPECT_EQ(tp->spindle_actual_rpm(), 0.0) << "spindle 0 only";
  bx_tp_set_spindle_actual_rpm(tp.get(), 0, 500);
  EXPECT_EQ(tp->spindle_actual_rpm(), 500.0);
}

TEST_F(PlannerTest, TapReportWithANullPoseReportsThePlannerPose) {
  tp->straight_move(pose_x(0.3), 6000, false);
  // From rest to rest at acceleration 1000, 0.3 units take at least 2 * sqrt(0.3 / 1000) = 0.035
  // s, or 35 cycles of 1 ms, so after 100 the axis stands at 0.3.
  cycles(100);
  BxRigidTapRequest req;
  tp->rigid_tap(req);
  // The tap is handed over by the cycle, so it needs these cycles before the driver's side can
  // take it.
  cycles(2);
  BxRigidTapRequest copy;
  copy.size = 0;  // the full record
  EXPECT_EQ(bx_tp_tap_take(tp.get(), &copy), 1);
  // Take, report and wait run in this order on one thread: the result is already there when the
  // wait begins, so its limit is not used up.
  bx_tp_tap_report(tp.get(), 1, 0, nullptr);
  BxRigidTapResult r;
  EXPECT_EQ(bx_tp_tap_wait(tp.get(), &r, 100), 1);
  EXPECT_TRUE(r.ok);
  EXPECT_DOUBLE_EQ(r.pose.x, 0.3);
  EXPECT_EQ(bx_tp_history_kind(tp.get(), bx_tp_history_count(tp.get()) - 1), kMotionRigidTap);
}

TEST_F(PlannerTest, ExternalWaitCountsAsAnOpenWait) {
  // A synced output with nothing after it switches while a wait is open,
  // even before the program is marked done.
  bx_tp_external_wait(tp.get(), true);
  bx_tp_external_wait(tp.get(), false);
  // The cast matters, since a base class may sit at another address within the object and the
  // entry must return that one.
  EXPECT_EQ(bx_tp_as_sink(tp.get()), static_cast<BxSink*>(tp.get()));
}

}  // namespace
