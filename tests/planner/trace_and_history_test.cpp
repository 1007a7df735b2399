// The motion trace ring and the executed-segment history keep their bounds
// and their order.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "planner_fixture.h"

namespace {

using bxtest::PlannerTest;
using bxtest::pose_x;

TEST(TraceRing, KeepsTheOldestUnreadRecordsAndCountsTheRest) {
  BxTraceRing ring;
  ring.enable(true);
  for (int i = 1; i <= 5000; ++i) {
    BxTraceRecord r;
    r.pose.x = i;
    r.line = i;
    ring.write(r);
  }
  EXPECT_EQ(ring.count(), 4096);
  EXPECT_EQ(ring.overflows(), 904);
  std::vector<BxPose> poses(5000);
  std::vector<int32_t> lines(5000);
  // The request for 5000 is cut to the 4096 held, and the null array leaves that column out.
  // Reading also consumes, hence the count of 0 below.
  ASSERT_EQ(ring.read(poses.data(), nullptr, lines.data(), 5000), 4096);
  EXPECT_EQ(poses[0].x, 1.0);
  EXPECT_EQ(lines[4095], 4096);
  EXPECT_EQ(ring.count(), 0);
}

TEST(TraceRing, NullArraysStillConsumeAndDisablingEmpties) {
  BxTraceRing ring;
  ring.enable(true);
  for (int i = 0; i < 10; ++i) ring.write(BxTraceRecord{});
  // Records leave the ring even when no array takes them, so 10 - 4 = 6 remain. A maximum of zero
  // or less returns 0.
  EXPECT_EQ(ring.read(nullptr, nullptr, nullptr, 4), 4);
  EXPECT_EQ(ring.count(), 6);
  EXPECT_EQ(ring.read(nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(ring.read(nullptr, nullptr, nullptr, -1), 0);
  ring.enable(false);
  ring.enable(true);
  EXPECT_EQ(ring.count(), 0);
  EXPECT_EQ(ring.overflows(), 0);
}

TEST_F(PlannerTest, TraceRecordsOnlyExecutedCyclesWhenEnabled) {
  fast_machine();
  tp->straight_move(pose_x(1), 6000, false);
  cycles(3);
  EXPECT_EQ(tp->trace_count(), 0) << "off at creation";
  tp->trace_enable(true);
  cycles(4);
  ASSERT_EQ(tp->trace_count(), 4);
  BxPose poses[4];
  int32_t codes[4];
  int32_t lines[4];
  ASSERT_EQ(tp->trace_read(poses, codes, lines, 4), 4);
  for (int i = 0; i < 4; ++i) {
    // At 6000 mm/min and 1 ms per cycle the axis moves 0.1 mm a cycle. Three cycles ran before
    // tracing began, so the first record holds the pose after the fourth, 0.4 mm, and the last one
    // 0.7 mm.
    EXPECT_NEAR(poses[i].x, 0.1 * (4 + i), 1e-9) << i;
    EXPECT_EQ(codes[i], kMotionFeed);
    EXPECT_EQ(lines[i], 1);
  }
  tp->mark_done();
  cycle_until([&] { return tp->is_done(); }, 100);
  const int32_t executed = tp->trace_count();
  cycles(50);
  EXPECT_EQ(tp->trace_count(), executed) << "idle cycles are not traced";
}

TEST_F(PlannerTest, HistoryKeepsTheLast2000Segments) {
  // 0.1 mm at 100 mm/s: one segment per cycle.
  fast_machine();
  for (int i = 1; i <= 2500; ++i) {
    tp->set_line_number(i);
    tp->straight_move(pose_x(0.1 * i), 6000, false);
    cycles(1);
  }
  EXPECT_EQ(tp->history_count(), 2000);
  tp->history().with_entries([](const auto& h) {
    EXPECT_EQ(h[0].line, 501);
    EXPECT_EQ(h[1999].line, 2500);
    return 0;
  });
  // The 500 oldest entries are gone, so index 0 is segment 501. It starts where segment 500 ended,
  // at 0.1 * 500 = 50 mm; the last entry ends at 0.1 * 2500 = 250 mm.
  EXPECT_NEAR(tp->history_start_pose(0).x, 50.0, 1e-9);
  EXPECT_NEAR(tp->history_end_pose(1999).x, 250.0, 1e-9);
  EXPECT_EQ(tp->history_kind(2000), -1) << "outside the range";
  EXPECT_EQ(tp->history_feed(-1), 0.0);
  tp->history_clear();
  EXPECT_EQ(tp->history_count(), 0);
}

TEST_F(PlannerTest, DwellAndArcEnterTheHistoryWithTheirKinds) {
  tp->set_spindle(0, 100, kBxSpindleForward);
  tp->dwell(0.05);
  const double centre[3] = {1, 0, 0};
  tp->arc_move(pose_x(2), centre, true, kBxPlaneXY, 6000);
  tp->mark_done();
  BxMotorOutput out = cycles(10);
  EXPECT_EQ(out.motion_code, kMotionDwell);
  ASSERT_TRUE(cycle_until([&] { return tp->is_done(); }, 10000));
  ASSERT_EQ(tp->history_count(), 2);
  EXPECT_EQ(tp->history_kind(0), kMotionDwell);
  EXPECT_EQ(tp->history_kind(1), kMotionArc);
  EXPECT_NEAR(tp->position().x, 2.0, 1e-9);
  EXPECT_NEAR(tp->position().y, 0.0, 1e-9);
}

TEST_F(PlannerTest, DwellRemainingAndWorkOffsetFollowTheExecutingSegment) {
  BxPose first = pose_x(5);
  tp->set_work_offset(first);
  tp->dwell(0.05);
  BxPose second = pose_x(7);
  tp->set_work_offset(second);
  EXPECT_DOUBLE_EQ(tp->work_offset().x, 7.0) << "nothing planned: the announced offset";
  // A queued segment keeps the offset that was set when it was queued, so the dwell reports 5
  // although 7 was announced later. Twenty cycles of 1 ms leave 0.05 - 0.02 = 0.03 s; 40 more
  // outlast the dwell, and 7 applies again.
  cycles(20);
  EXPECT_NEAR(tp->dwell_remaining(), 0.03, 1e-9);
  EXPECT_DOUBLE_EQ(tp->work_offset().x, 5.0) << "the executing segment's offset";
  cycles(40);
  EXPECT_EQ(tp->dwell_remaining(), 0.0);
  EXPECT_DOUBLE_EQ(tp->work_offset().x, 7.0);
}

TEST_F(PlannerTest, StarvationCountsIdleRunsOfARunningProgramExceptWaits) {
  uint64_t total = 9;
  uint32_t episodes = 9, longest = 9;
  fast_machine();
  cycles(50);  // no program under way yet
  tp->starvation_stats(&total, &episodes, &longest);
  EXPECT_EQ(total, 0u);
  tp->straight_move(pose_x(0.1), 6000, false);
  cycles(1);
  cycles(30);  // the interpreter fell behind
  tp->straight_move(pose_x(0.2), 6000, false);
  cycles(1);
  tp->enter_wait();  // the operator at a program stop: not starvation
  cycles(40);
  tp->leave_wait();
  tp->straight_move(pose_x(0.3), 6000, false);
  cycles(1);
  cycles(20);
  tp->straight_move(pose_x(0.4), 6000, false);
  cycles(1);
  // Two idle runs count, 30 and 20 cycles: 50 in two episodes, the longest 30. The 50 cycles
  // before the first move and the 40 inside the wait are left out.
  tp->starvation_stats(&total, &episodes, &longest);
  EXPECT_EQ(total, 50u);
  EXPECT_EQ(episodes, 2u);
  EXPECT_EQ(longest, 30u);
  tp->mark_done();
  cycles(100);  // done: nothing more counts
  tp->starvation_stats(&total, nullptr, nullptr);
  EXPECT_EQ(total, 50u);
  tp->starvation_reset();
  tp->starvation_stats(&total, &episodes, &longest);
  EXPECT_EQ(total + episodes + longest, 0u);
}

// The segment kind decides first: an overlap or fillet gives 5 even with the feed motion code,
// while the arc reports its motion code.
TEST(SegmentHistory, BlendEntriesReportKindFive) {
  BxTPHistoryEntry e;
  e.kind = kSegOverlap;
  e.motion_code = kMotionFeed;
  EXPECT_EQ(e.history_kind(), 5);
  e.kind = kSegFillet;
  EXPECT_EQ(e.history_kind(), 5);
  e.kind = kSegArc;
  e.motion_code = kMotionArc;
  EXPECT_EQ(e.history_kind(), kMotionArc);
}

TEST(SegmentHistory, EntriesStagedWhileAReaderHoldsTheLockArriveInOrder) {
  BxSegmentHistory h;
  h.with_entries([&](const auto&) {
    std::thread writer([&] {
      for (int i = 1; i <= 10; ++i) {
        BxTPHistoryEntry e;
        e.line = i;
        h.append(e);  // never waits for the reader
      }
    });
    // The join runs while the reader still holds the lock. Were append to wait for that lock,
    // neither thread could go on and the test would hang.
    writer.join();
    return 0;
  });
  EXPECT_EQ(h.count(), 0);
  // Staged entries do not show in count until this call moves them in.
  h.flush_pending();
  ASSERT_EQ(h.count(), 10);
  BxTPHistoryEntry e;
  ASSERT_TRUE(h.entry(9, &e));
  EXPECT_EQ(e.line, 10);
}

TEST(SegmentHistory, AHostClearKeepsWhatIsAppendedAfterIt) {
  BxSegmentHistory h;
  BxTPHistoryEntry e;
  e.line = 1;
  h.append(e);
  h.clear();
  e.line = 2;
  h.append(e);
  ASSERT_EQ(h.count(), 1);
  ASSERT_TRUE(h.entry(0, &e));
  EXPECT_EQ(e.line, 2);
}

TEST(SegmentGeometry, FullCircleSweepsTwoPi) {
  BxPose start = pose_x(1);
  // The offset puts the centre at the origin, with radius 1. Equal start and end mean a whole
  // turn, not an empty arc: 2 pi, signed by direction, and half of it ends at x = -1.
  const BxVec3 centre{-1, 0, 0};
  EXPECT_NEAR(arc_sweep(start, start, centre, true, 0), 6.283185307179586, 1e-12);
  EXPECT_NEAR(arc_sweep(start, start, centre, false, 0), -6.283185307179586, 1e-12);
  BxTPHistoryEntry arc;
  arc.kind = kSegArc;
  arc.start = start;
  arc.end = start;
  arc.centre_offset = centre;
  arc.ccw = 1;
  arc.compute_length();
  EXPECT_NEAR(arc.length, 6.283185307179586, 1e-12);
  const BxPose half = arc_point(start, start, centre, true, 0, 0.5);
  EXPECT_NEAR(half.x, -1.0, 1e-12);
  EXPECT_NEAR(half.y, 0.0, 1e-12);
}

}  // namespace
