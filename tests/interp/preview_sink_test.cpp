/*
 * Checks the two sinks that turn interpreter moves into points for drawing: PreviewSink reports x,
 * y, z and a kind, PreviewSinkEx a whole pose with kind and tool, plus line numbers. The tests
 * call the sink methods directly rather than run a program, and callbacks append what they receive
 * to a log passed as the user pointer. An arc starts at the sink's `current` pose, so a test sets
 * that or makes a move first. The later tests follow the state shared by line changes and moves:
 * loop detection, holding back repeated points, and the reasons for stopping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bxcore/preview.h"
#include "interp/interp.h"

namespace {

struct XyzPoint {
  double x, y, z;
  // The tests expect 0 for a rapid move, 1 for a feed move and 2 for a point on an arc.
  int kind;
};

void collect_xyz(double x, double y, double z, int kind, void* user) {
  // The cast is unchecked, so the pointer given to the sink must be a vector of exactly this type.
  static_cast<std::vector<XyzPoint>*>(user)->push_back({x, y, z, kind});
}

struct PosePoint {
  BxPose pose;
  int kind;
  int tool;
};

// Points and lines are logged in separate lists, so the order between a point and a line change is
// not recorded.
struct PoseLog {
  std::vector<PosePoint> points;
  std::vector<int> lines;
};

void collect_pose(const BxPose* p, int kind, int tool, void* user) {
  // The pose is copied, so the log does not depend on the pointer after the callback returns.
  static_cast<PoseLog*>(user)->points.push_back({*p, kind, tool});
}

void collect_line(int line, void* user) { static_cast<PoseLog*>(user)->lines.push_back(line); }

BxPose at(double x, double y, double z = 0.0) {
  BxPose p;
  p.x = x, p.y = y, p.z = z;
  return p;
}

struct ArcCase {
  const char* name;
  BxPose start, end;
  // An offset from the start, not a position: a start at (10, 0) with (-10, 0, 0) circles the
  // origin.
  double centre[3];
  bool ccw;
  int limit;
  size_t points;
};

class PreviewArcs : public ::testing::TestWithParam<ArcCase> {};

// The start itself is not reported, and the last point is the arc's end. Afterwards `current` has
// to stand at that end, since the next move continues from there.
TEST_P(PreviewArcs, PointCountAndEnd) {
  const ArcCase& c = GetParam();
  std::vector<XyzPoint> pts;
  PreviewSink sink(collect_xyz, &pts, c.limit);
  sink.current = c.start;
  sink.arc_move(c.end, c.centre, c.ccw, 0, 100.0);
  ASSERT_EQ(pts.size(), c.points);
  for (const auto& p : pts) EXPECT_EQ(p.kind, 2);
  EXPECT_NEAR(pts.back().x, c.end.x, 1e-9);
  EXPECT_NEAR(pts.back().y, c.end.y, 1e-9);
  EXPECT_DOUBLE_EQ(sink.current.x, c.end.x);
}

// The counts fit a chord error of 0.01: at radius 10 a chord may span 2*acos(1 - 0.001), about
// 0.0895 radians, so a full turn needs 70.2 steps, rounded up to 71, and a quarter 17.6, rounded
// up to 18. The limit caps this at 8, but two points are the minimum, even for a limit of 1. A
// limit of 0 does not cap at zero.
INSTANTIATE_TEST_SUITE_P(
    Counts, PreviewArcs,
    ::testing::Values(ArcCase{"quarter", at(10, 0), at(0, 10), {-10, 0, 0}, true, 0, 18},
                      ArcCase{"full", at(10, 0), at(10, 0), {-10, 0, 0}, true, 256, 71},
                      ArcCase{"tiny", at(0.005, 0), at(0, 0.005), {-0.005, 0, 0}, true, 0, 2},
                      ArcCase{"capped", at(10, 0), at(0, 10), {-10, 0, 0}, true, 8, 8},
                      ArcCase{"limit_below_two", at(10, 0), at(0, 10), {-10, 0, 0}, true, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PreviewSinkTest, StartEqualsEndIsAFullCircleInTheCommandedDirection) {
  for (bool ccw : {true, false}) {
    std::vector<XyzPoint> pts;
    PreviewSink sink(collect_xyz, &pts, 256);
    sink.current = at(10, 0);
    const double centre[3] = {-10, 0, 0};
    sink.arc_move(at(10, 0), centre, ccw, 0, 100.0);
    ASSERT_EQ(pts.size(), 71u);
    // A quarter of the way round: (0, 10) counter-clockwise, (0, -10) clockwise.
    const XyzPoint& q = pts[pts.size() / 4];
    // Index 71 / 4 = 17 is the eighteenth point, 18/71 of a turn or about 91.3 degrees. That puts
    // x near 0.2 in size and y near 9.998, inside both bounds.
    EXPECT_LT(std::fabs(q.x), 1.0);
    EXPECT_GT(ccw ? q.y : -q.y, 9.9);
  }
}

// Full circles at coordinates that do not round, in every plane, both
// directions, in both sinks: drawn round their whole turn to the far side.
TEST(PreviewSinkTest, FullCirclesInEveryPlaneReachTheFarSide) {
  // The axis order sets the sense of rotation: plane 1 runs from Z to X, not from X to Z.
  constexpr int kAxes[3][2] = {{0, 1}, {2, 0}, {1, 2}};  // plane's first, second
  for (int plane = 0; plane < 3; ++plane) {
    for (bool ccw : {true, false}) {
      const int f = kAxes[plane][0], s = kAxes[plane][1];
      BxPose start = at(12.3456789, 98.7654321, 50.0000001);
      double centre[3] = {0, 0, 0};
      // The centre is indexed by x, y, z whatever the plane, so only the two axes of the plane are
      // filled in.
      centre[f] = 10.0 / 3;
      centre[s] = -10.0 / 3;
      BxPose end = start;
      pose_axis(end, s) = pose_axis(start, s) + 1e-15;  // a rounding off the start
      const std::string what = "plane " + std::to_string(plane) + (ccw ? " ccw" : " cw");

      std::vector<XyzPoint> pts;
      PreviewSink sink(collect_xyz, &pts, 256);
      sink.current = start;
      sink.arc_move(end, centre, ccw, plane, 100.0);
      PoseLog log;
      PreviewSinkEx ex(collect_pose, &log, 256, nullptr, nullptr);
      ex.current = start;
      ex.arc_move(end, centre, ccw, plane, 100.0);

      // Points lie on the circle, one of them within the chord error of the far side.
      const double diameter = 2 * std::hypot(centre[f], centre[s]);
      ASSERT_GT(pts.size(), 40u) << what;
      // The radius is about 4.71, so the far side lies about 9.43 away. If the end were taken for
      // a tiny arc instead of a full turn, no point would get far from the start.
      double far = 0;
      for (const XyzPoint& p : pts) {
        const double xyz[3] = {p.x, p.y, p.z};
        far = std::max(far, std::hypot(xyz[f] - pose_axis(start, f), xyz[s] - pose_axis(start, s)));
      }
      EXPECT_NEAR(far, diameter, 0.01) << what;
      ASSERT_FALSE(log.points.empty()) << what;
      double farthest = 0;
      for (const PosePoint& p : log.points) {
        farthest = std::max(farthest, std::hypot(pose_axis(p.pose, f) - pose_axis(start, f),
                                                 pose_axis(p.pose, s) - pose_axis(start, s)));
      }
      EXPECT_NEAR(farthest, diameter, 0.01) << what;
    }
  }
}

// A short arc on a large radius (5e-10 radians: half a nanometre along a
// circle of 1 m, five times what closes a circle) is drawn as the short arc
// the machine runs, not as a whole circle.
TEST(PreviewSinkTest, AShortArcOnALargeRadiusIsNotACircle) {
  std::vector<XyzPoint> pts;
  PreviewSink sink(collect_xyz, &pts, 256);
  sink.current = at(1000, 0);
  const double centre[3] = {-1000, 0, 0};
  sink.arc_move(at(1000 * std::cos(5e-10), 1000 * std::sin(5e-10)), centre, true, 0, 100.0);
  ASSERT_EQ(pts.size(), 2u);
  // A whole circle would also have points near x = -1000.
  for (const XyzPoint& p : pts) EXPECT_NEAR(p.x, 1000, 1e-6);
}

TEST(PreviewSinkTest, HelixAndOtherPlanes) {
  std::vector<XyzPoint> pts;
  PreviewSink sink(collect_xyz, &pts, 4);
  // G18: plane axes (Z, X); Y runs linearly.
  sink.current = at(0, 0, 10);
  const double centre[3] = {0, 0, -10};
  // A quarter turn about the origin from Z to X while Y climbs from 0 to 8. With the limit at 4,
  // each point adds 2 to Y, so the second one is at 4.
  sink.arc_move(at(10, 8, 0), centre, true, 1, 100.0);
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_NEAR(pts[1].y, 4.0, 1e-9);
  EXPECT_NEAR(std::hypot(pts[1].x, pts[1].z), 10.0, 1e-9);
  EXPECT_NEAR(pts[3].x, 10.0, 1e-9);
  EXPECT_NEAR(pts[3].z, 0.0, 1e-9);
}

TEST(PreviewSinkTest, MovesAreEndPointsInWorkCoordinates) {
  std::vector<XyzPoint> pts;
  PreviewSink sink(collect_xyz, &pts, 0);
  // A limit of 0 selects the default of 256 segments.
  EXPECT_EQ(sink.max_arc_segments, 256);
  sink.set_work_offset(at(100, 50, -10));
  sink.straight_move(at(110, 50, 0), 0, true);
  sink.straight_move(at(120, 60, -5), 500, false);
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].kind, 0);
  EXPECT_DOUBLE_EQ(pts[0].x, 10);
  // The offset is subtracted from the target: 0 - (-10) = 10 here, and -5 + 10 = 5 for the second
  // move.
  EXPECT_DOUBLE_EQ(pts[0].z, 10);
  EXPECT_EQ(pts[1].kind, 1);
  EXPECT_DOUBLE_EQ(pts[1].x, 20);
  EXPECT_DOUBLE_EQ(pts[1].y, 10);
  EXPECT_DOUBLE_EQ(pts[1].z, 5);
}

TEST(PreviewSinkTest, ProbeMoveDrawsNothingButMovesTheTool) {
  std::vector<XyzPoint> pts;
  PreviewSink sink(collect_xyz, &pts, 256);
  sink.probe_move(at(10, 0), 50, true, 0);
  EXPECT_TRUE(pts.empty());
  // The arc starts where the probe left the tool.
  const double centre[3] = {-10, 0, 0};
  sink.arc_move(at(0, 10), centre, true, 0, 100);
  // The first of the 18 points of a quarter circle lies 5 degrees, or pi/36, past the start.
  EXPECT_NEAR(pts.front().x, 10 * std::cos(M_PI / 36), 1e-6);
}

// ---- extended sink ----

class PreviewSinkExTest : public ::testing::Test {
 protected:
  PreviewSinkExTest()
      : sink_(collect_pose, &log_, 256, collect_line, &log_), interp_(BxInterpConfig(), &sink_) {
    // The two objects refer to each other. The interpreter takes the sink's address when it is
    // built, so the link back can only be set here. Members are built in the order declared, which
    // is why the log comes before the sink and the sink before the interpreter.
    sink_.interp = &interp_;
  }
  // n points at the same place, one line each.
  void retrace(int first_line, int n) {
    // Moves alternate between x 0 on the first line and x 1 on the line after it. From the third
    // move on, each return to the first line is a backward jump.
    for (int i = 0; i < n; ++i) {
      sink_.set_line_number(first_line + (i % 2));
      sink_.straight_move(at(i % 2, 0), 100, false);
    }
  }
  PoseLog log_;
  PreviewSinkEx sink_;
  BxInterp interp_;
};

// The offset applies to rotary and secondary linear axes too: a is 30 - 10 = 20 and w is 8 - 4 =
// 4, while u has no offset and stays 7.
TEST_F(PreviewSinkExTest, NineAxisPointsMinusTheOffsetWithoutKinematics) {
  BxPose off = at(1, 2, 3);
  off.a = 10, off.w = 4;
  sink_.set_work_offset(off);
  BxPose p = at(5, 5, 5);
  p.a = 30, p.u = 7, p.w = 8;
  sink_.straight_move(p, 0, true);
  ASSERT_EQ(log_.points.size(), 1u);
  const BxPose& q = log_.points[0].pose;
  EXPECT_DOUBLE_EQ(q.x, 4);
  EXPECT_DOUBLE_EQ(q.z, 2);
  EXPECT_DOUBLE_EQ(q.a, 20);
  EXPECT_DOUBLE_EQ(q.u, 7);
  EXPECT_DOUBLE_EQ(q.w, 4);
  EXPECT_EQ(log_.points[0].kind, 0);
}

TEST_F(PreviewSinkExTest, ArcPointsCarryTheEndsOtherAxes) {
  BxPose e = at(0, 10);
  e.a = 90, e.v = 3;
  sink_.current = at(10, 0);
  const double centre[3] = {-10, 0, 0};
  sink_.arc_move(e, centre, true, 0, 100);
  ASSERT_EQ(log_.points.size(), 18u);
  // The rotary axis is spread along the arc: the ninth of 18 points has half of 90 degrees. The V
  // axis is not spread and has its end value from the first point on.
  EXPECT_NEAR(log_.points[8].pose.a, 90.0 * 9 / 18, 1e-9);
  EXPECT_DOUBLE_EQ(log_.points[0].pose.v, 3);
  EXPECT_EQ(log_.points[0].kind, 2);
}

// Selecting a tool only prepares it; points show it after the change. So the first move still has
// tool 0 with 3 selected, and the second has 3 with 4 already selected.
TEST_F(PreviewSinkExTest, PointsCarryTheToolInTheSpindle) {
  sink_.select_tool(3);
  sink_.straight_move(at(1, 0), 100, false);
  sink_.change_tool();
  sink_.select_tool(4);
  sink_.straight_move(at(2, 0), 100, false);
  ASSERT_EQ(log_.points.size(), 2u);
  EXPECT_EQ(log_.points[0].tool, 0);
  EXPECT_EQ(log_.points[1].tool, 3);
}

TEST_F(PreviewSinkExTest, ToolTipThroughTheKinematics) {
  sink_.kinematics.type = kBxKinHeadHead;
  sink_.preview_tool_length = 50;
  BxPose p = at(10, 0, 100);
  p.b = 90;
  // The tool vector points 50 down from the spindle, matching the preview length set above.
  const double v[3] = {0, 0, -50};
  BxPose tip, tip0;
  bx_kin_forward(&tip, &p, v, &sink_.kinematics);
  BxPose p0 = p;
  // The same joints with b and c at zero give the tip before any swing, so tip minus tip0 is what
  // the rotation alone adds.
  p0.b = 0, p0.c = 0;
  bx_kin_forward(&tip0, &p0, v, &sink_.kinematics);

  sink_.straight_move(p, 0, true);
  // The sink looks this flag up through its interpreter link, so the same pose is drawn
  // differently by the second move.
  interp_.state().tcp_active = true;
  sink_.straight_move(p, 0, true);
  ASSERT_EQ(log_.points.size(), 2u);
  // Without TCP: the joints plus the tip's swing; rotaries from the tip.
  EXPECT_NEAR(log_.points[0].pose.x, 10 + tip.x - tip0.x, 1e-9);
  EXPECT_NEAR(log_.points[0].pose.z, 100 + tip.z - tip0.z, 1e-9);
  EXPECT_NEAR(log_.points[0].pose.b, tip.b, 1e-9);
  // With TCP: the tip in the work frame.
  EXPECT_NEAR(log_.points[1].pose.x, tip.x, 1e-9);
  EXPECT_NEAR(log_.points[1].pose.z, tip.z, 1e-9);
  // Makes sure the swing is large enough for the x checks above to mean something.
  EXPECT_GT(std::fabs(tip.x - tip0.x), 1.0);
}

TEST_F(PreviewSinkExTest, NoHoldWithoutABackwardJump) {
  sink_.max_points = 10;
  retrace(1, 2);
  // Line numbers only rise here, so no loop is seen although the moves keep going over the same
  // segment. All 2 + 30000 points are reported, far beyond the limit of 10.
  for (int i = 0; i < 30000; ++i) {
    sink_.set_line_number(3 + i);
    sink_.straight_move(at(i % 2, 0), 100, false);
  }
  EXPECT_EQ(sink_.loop_line, 0);
  EXPECT_FALSE(sink_.holding);
  EXPECT_EQ(sink_.stop_reason, 0);
  EXPECT_EQ(sink_.points_reported, 30002);
}

TEST_F(PreviewSinkExTest, RetracedLoopIsHeldAndReleasedAtANewLine) {
  sink_.set_line_number(5);
  sink_.set_line_number(3);  // backward jump
  EXPECT_EQ(sink_.loop_line, 3);
  sink_.straight_move(at(0, 0), 0, true);
  sink_.straight_move(at(1, 0), 100, false);
  const int64_t before = sink_.points_reported;
  retrace(3, 25000);
  EXPECT_TRUE(sink_.holding);
  // The hold begins with the 20000th repeated point, which is no longer reported. The processed
  // count goes on through the hold: 2 + 25000.
  EXPECT_EQ(sink_.points_reported, before + 19999);
  EXPECT_EQ(sink_.points_processed, 25002);
  EXPECT_EQ(sink_.stop_reason, 0);  // max_points 0: never stopped

  sink_.set_line_number(9);  // never executed before
  EXPECT_FALSE(sink_.holding);
  // Release first sends the last held point as a rapid, so the next feed is drawn from where the
  // tool really is. The last retrace step has an odd index, 24999, which puts it at x 1.
  ASSERT_EQ(log_.points.back().kind, 0);
  EXPECT_DOUBLE_EQ(log_.points.back().pose.x, 1.0);  // the last held point
  sink_.straight_move(at(1, 0), 100, false);
  EXPECT_EQ(log_.points.back().kind, 1);
  EXPECT_EQ(log_.lines.back(), 9);
}

TEST_F(PreviewSinkExTest, EndlessLoopStopsAfterTheIdleLimit) {
  // A limit this high cannot be reached by about 200,000 points, so the stop has to come from the
  // count of repeated ones: not at 199,999, but at 200,000.
  sink_.max_points = 1'000'000'000;
  sink_.set_line_number(2);
  sink_.set_line_number(1);
  sink_.straight_move(at(0, 0), 0, true);
  sink_.straight_move(at(1, 0), 100, false);
  retrace(1, 199'999);
  EXPECT_EQ(sink_.stop_reason, 0);
  EXPECT_FALSE(interp_.aborting());
  retrace(1, 1);
  EXPECT_EQ(sink_.stop_reason, 1);
  EXPECT_TRUE(interp_.aborting());
}

TEST_F(PreviewSinkExTest, PointLimitCountsOnlyAfterALoop) {
  // Ten moves pass a limit of 5 unhindered because no line number has gone back. After the jump
  // from 4 to 2 the very next move stops the run, and it is number 11 because moves before the
  // loop count as well.
  sink_.max_points = 5;
  for (int i = 0; i < 10; ++i) sink_.straight_move(at(i, 0), 100, false);
  EXPECT_EQ(sink_.stop_reason, 0);
  sink_.set_line_number(4);
  sink_.set_line_number(2);
  sink_.straight_move(at(20, 0), 100, false);
  EXPECT_EQ(sink_.stop_reason, 1);
  EXPECT_EQ(sink_.points_processed, 11);
}

TEST_F(PreviewSinkExTest, CancelStopsAtTheNextLineWithoutItsCallback) {
  int cancel = 0;
  sink_.cancel = &cancel;
  sink_.set_line_number(1);
  cancel = 1;
  sink_.set_line_number(2);
  EXPECT_EQ(sink_.stop_reason, 2);
  EXPECT_TRUE(interp_.aborting());
  EXPECT_EQ(log_.lines, std::vector<int>{1});
}

}  // namespace
