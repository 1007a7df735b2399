#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "interp/comp_geometry.h"
#include "interp_fixture.h"
#include "planner/arc_sweep.h"
#include "support/temp_dir.h"

namespace {

// One move the sink received, in the plane's numbers: "L x y" for a straight
// move, "A x y ci cj cw|ccw" for an arc (centre offset I, J), rounded to 1e-6.
std::string text_of(const bxtest::SinkCall& c) {
  auto num = [](double v) {
    const double r = std::round(v * 1e6) / 1e6;
    std::ostringstream s;
    s << (r == 0 ? 0.0 : r);
    return s.str();
  };
  const BxPose p = c.pose();
  if (c.op == "straight_move") {
    return "L " + num(p.x) + " " + num(p.y) + (c.numbers[10] != 0 ? " rapid" : "");
  }
  return "A " + num(p.x) + " " + num(p.y) + " " + num(c.numbers[9]) + " " + num(c.numbers[10]) +
         (c.numbers[12] != 0 ? " ccw" : " cw");
}

BxPose xy(double x, double y, double z = 0.0) {
  BxPose p;
  p.x = x, p.y = y, p.z = z;
  return p;
}

class CutterComp : public bxtest::InterpTest {
 protected:
  CutterComp() {
    state().cutter_comp = 1;
    state().cutter_comp_radius = 1.0;
  }
  std::vector<std::string> moves() const {
    std::vector<std::string> out;
    for (const auto& c : sink_.calls()) {
      if (c.op == "straight_move" || c.op == "arc_move") out.push_back(text_of(c));
    }
    return out;
  }
  void line(BxPose a, BxPose b, double feed = 100, bool rapid = false) {
    auto err = interp_.comp_line(a, b, feed, rapid);
    ASSERT_FALSE(err) << err->message;
  }
  void arc(BxPose a, BxPose b, double i, double j, bool ccw) {
    const double centre[3] = {i, j, 0};
    auto err = interp_.comp_arc(a, b, centre, ccw, 100);
    ASSERT_FALSE(err) << err->message;
  }
  void flush(bool back = false) {
    auto err = interp_.comp_flush(back);
    ASSERT_FALSE(err) << err->message;
  }
  using Moves = std::vector<std::string>;
};

TEST_F(CutterComp, FirstMoveSendsOnlyTheLeadIn) {
  line(xy(0, 0), xy(10, 0));
  EXPECT_EQ(moves(), Moves{"L 0 1"});
  EXPECT_TRUE(interp_.comp_has_pending);
}

struct CornerCase {
  const char* name;
  int side;
  int miter;
  BxPose next;
  std::vector<std::string> expected;  // after the lead-in, up to the flush
};

class CutterCompCorners : public CutterComp, public ::testing::WithParamInterface<CornerCase> {};

TEST_P(CutterCompCorners, SecondMoveClosesTheCorner) {
  const CornerCase& c = GetParam();
  state().cutter_comp = c.side;
  state().miter_corners = c.miter;
  line(xy(0, 0), xy(10, 0));
  line(xy(10, 0), c.next);
  flush();
  Moves got = moves();
  got.erase(got.begin());
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CutterCompCorners,
    ::testing::Values(
        CornerCase{"outside_arc", 1, 0, xy(10, -10), {"L 10 1", "A 11 0 0 -1 cw", "L 11 -10"}},
        CornerCase{"outside_miter", 1, 1, xy(10, -10), {"L 11 1", "L 11 -10"}},
        CornerCase{"inside", 1, 0, xy(10, 10), {"L 9 1", "L 9 10"}},
        CornerCase{"straight_on", 1, 0, xy(20, 0), {"L 10 1", "L 20 1"}},
        CornerCase{"reversal_left", 1, 0, xy(0, 0), {"L 10 1", "A 10 -1 0 -1 cw", "L 0 -1"}},
        CornerCase{"reversal_left_miter", 1, 1, xy(0, 0), {"L 10 1", "A 10 -1 0 -1 cw", "L 0 -1"}},
        CornerCase{"reversal_right", 2, 0, xy(0, 0), {"L 10 -1", "A 10 1 0 1 ccw", "L 0 1"}},
        CornerCase{
            "right_side_left_turn_is_outside", 2, 0, xy(10, 10), {"L 10 -1", "A 11 0 0 1 ccw", "L 11 10"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CutterComp, ArcsGrowOrShrinkByTheRadius) {
  // Under G41 a clockwise arc runs outside (radius 6), a counter-clockwise one inside (4).
  arc(xy(0, 5), xy(5, 0), 0, -5, false);
  flush(true);
  EXPECT_EQ(moves(), (Moves{"L 0 6", "A 6 0 0 -6 cw", "L 5 0"}));

  sink_.clear();
  arc(xy(5, 0), xy(0, 5), -5, 0, true);
  flush();
  EXPECT_EQ(moves(), (Moves{"L 4 0", "A 0 4 -4 0 ccw"}));
}

TEST_F(CutterComp, ArcAroundItsOwnEndIsALine) {
  arc(xy(0, 0), xy(10, 0), 0, 0, true);
  flush();
  EXPECT_EQ(moves(), (Moves{"L 0 1", "L 10 1"}));
}

TEST_F(CutterComp, ArcNoLargerThanTheToolIsAGouge) {
  state().cutter_comp_radius = 5.0;
  const double centre[3] = {-5, 0, 0};
  auto err = interp_.comp_arc(xy(5, 0), xy(0, 5), centre, true, 100);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, -3);
  EXPECT_EQ(
      err->message,
      "Cutter compensation would gouge: the tool radius 5.0000 mm is not smaller than the radius 5.0000 mm "
      "of the arc it runs inside. Use a smaller tool or program a larger arc");
  EXPECT_TRUE(moves().empty());
  EXPECT_FALSE(interp_.comp_has_pending);
}

TEST_F(CutterComp, InsideCornerIntoAnArcIsTrimmedWhereThePathsMeet) {
  // Line along +X, then a clockwise arc about (20, 0) that turns left: an
  // inside corner under G41. A straight move between the untrimmed ends,
  // (10, 1) to (9, 0), would cut into the part.
  line(xy(0, 0), xy(10, 0));
  arc(xy(10, 0), xy(20, 10), 10, 0, false);
  flush();
  const auto calls = sink_.calls();
  ASSERT_EQ(moves().size(), 3u) << ::testing::PrintToString(moves());
  const BxPose line_end = calls[calls.size() - 2].pose();
  // The offset line y = 1 meets the offset circle (centre (20, 0), radius 11).
  EXPECT_NEAR(line_end.y, 1.0, 1e-9);
  EXPECT_NEAR(line_end.x, 20 - std::sqrt(120.0), 1e-9);
  // The arc starts there, still about (20, 0), and ends on its offset end.
  const auto& a = calls.back();
  EXPECT_EQ(a.op, "arc_move");
  EXPECT_NEAR(line_end.x + a.numbers[9], 20.0, 1e-9);
  EXPECT_NEAR(line_end.y + a.numbers[10], 0.0, 1e-9);
  EXPECT_NEAR(a.pose().x, 20, 1e-9);
  EXPECT_NEAR(a.pose().y, 11, 1e-9);
}

// A corner no tool of the radius passes is refused with the gouge error:
// nothing of it reaches the sink and the held move stays held, as with a
// refused soft limit.
TEST_F(CutterComp, ACornerTheToolCannotPassIsRefusedAndSendsNothing) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> moves;  // {x0, y0, x1, y1} lines, {x0, y0, x1, y1, i, j, ccw} arcs
  };
  const Case cases[] = {
      // A slot 1.5 wide for a tool of radius 1: the bottom is shorter than
      // the trim its two inside corners need.
      {"slot", {{0, 10, 0, 0}, {0, 0, 1.5, 0}, {1.5, 0, 1.5, 10}}},
      // An arc turning inside the line's offset, its offset radius 0.5 too
      // small to reach it: the straight join would cut the corner.
      {"small arc inside", {{-10, 0, 0, 0}, {0, 0, -1.5, 1.5, -1.5, 0, 1}}},
      // A clockwise arc of 20 degrees round (0, 0) ending at (10, 0), then a
      // line back up beside it: the arc's offset path (radius 11) lies
      // within the radius of the line all along; the paths would cross only
      // before the arc begins.
      {"short arc back along a line",
       {{9.396926 - 10 * 0.342020, 3.420201 + 10 * 0.939693, 9.396926, 3.420201},
        {9.396926, 3.420201, 10, 0, -9.396926, -3.420201, 0},
        {10, 0, 10, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interp_.comp_clear();
    sink_.clear();
    BxMaybeError err;
    for (const auto& m : c.moves) {
      if (m.size() == 4) {
        err = interp_.comp_line(xy(m[0], m[1]), xy(m[2], m[3]), 100, false);
      } else {
        const double centre[3] = {m[4], m[5], 0};
        err = interp_.comp_arc(xy(m[0], m[1]), xy(m[2], m[3]), centre, m[6] != 0, 100);
      }
      if (err) break;
    }
    if (!err) {
      ADD_FAILURE() << "ran: " << ::testing::PrintToString(moves());
      continue;
    }
    EXPECT_EQ(err->code, -3);
    EXPECT_EQ(
        err->message,
        "Cutter compensation would gouge: the tool radius 1.0000 mm does not fit the corner between this "
        "move and the one before it. Use a smaller tool or change the contour at this corner");
    const size_t sent = moves().size();
    // Nothing beside a wall the refused move brings back went out before it.
    EXPECT_EQ(moves(), Moves{moves().front()}) << "only the move to the first offset start went out";
    ASSERT_TRUE(interp_.comp_has_pending) << "the held move is still held";
    // Moves held before it keep their settled corners.
    size_t settled = 0;
    for (const BxCompReady& m : interp_.comp_ready) settled += 1 + (m.corner ? 1 : 0) + m.axis_moves.size();
    const BxPose held_end = interp_.comp_pending.off_end;
    EXPECT_FALSE(interp_.comp_flush(false));
    EXPECT_EQ(moves().size(), sent + settled + 1) << "a flush sends the held move alone, no corner";
    const BxPose last = sink_.calls().back().pose();
    EXPECT_NEAR(last.x, held_end.x, 1e-12) << "the last move ends where the held move's offset ends";
    EXPECT_NEAR(last.y, held_end.y, 1e-12);
  }
}

TEST_F(CutterComp, AxisOnlyMoves) {
  // The very first compensated move along Z gets no offset, and the next
  // move is reached in a straight line, not by an arc of radius 0.
  line(xy(0, 0, 5), xy(0, 0, 0));
  line(xy(0, 0, 0), xy(10, 0, 0));
  flush();
  EXPECT_EQ(moves(), (Moves{"L 0 0", "L 0 0", "L 0 1", "L 10 1"}));

  // Within a contour a Z move keeps the normal.
  sink_.clear();
  line(xy(10, 0, 0), xy(10, 0, -2));
  flush();
  EXPECT_EQ(moves(), (Moves{"L 10 1", "L 10 1"}));
}

// A move along Z between two sides of a corner takes no part in the corner:
// it is made where the corner of the two sides puts the tool, so the tool
// centre never crosses the offset path of either side.
struct PlungeCase {
  const char* name;
  int miter;
  BxPose next;                        // end of the side after the plunge, at Z-5
  std::vector<std::string> expected;  // after the lead-in: "x y z" of each move, "arc" for an arc
};

class CutterCompPlunge : public CutterComp, public ::testing::WithParamInterface<PlungeCase> {};

TEST_P(CutterCompPlunge, ZMoveGoesToTheCornerPoint) {
  const PlungeCase& c = GetParam();
  state().miter_corners = c.miter;
  line(xy(0, 0), xy(10, 0));
  line(xy(10, 0), xy(10, 0, -5));
  EXPECT_EQ(moves(), Moves{"L 0 1"}) << "the side and the plunge wait for the next side";
  line(xy(10, 0, -5), c.next);
  flush();
  std::vector<std::string> got;
  bool first = true;
  for (const auto& call : sink_.calls()) {
    if (call.op != "straight_move" && call.op != "arc_move") continue;
    if (first) {
      first = false;
      continue;
    }
    const BxPose p = call.pose();
    std::ostringstream t;
    t << (call.op == "arc_move" ? "arc " : "") << std::round(p.x * 1e6) / 1e6 << " "
      << std::round(p.y * 1e6) / 1e6 << " " << p.z;
    got.push_back(t.str());
  }
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Corners, CutterCompPlunge,
    ::testing::Values(
        // Trimmed at the crossing of the offset sides, then down.
        PlungeCase{"inside", 0, xy(10, 10, -5), {"9 1 0", "9 1 -5", "9 10 -5"}},
        // Round the corner at the old height, then down.
        PlungeCase{"outside_arc", 0, xy(10, -10, -5), {"10 1 0", "arc 11 0 0", "11 0 -5", "11 -10 -5"}},
        PlungeCase{"outside_miter", 1, xy(10, -10, -5), {"11 1 0", "11 1 -5", "11 -10 -5"}},
        PlungeCase{"straight_on", 0, xy(20, 0, -5), {"10 1 0", "10 1 -5", "20 1 -5"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CutterComp, HeldZMovesAreSentWithTheSegmentBeforeThemOnAFlush) {
  line(xy(0, 0), xy(10, 0));
  line(xy(10, 0), xy(10, 0, -2));
  line(xy(10, 0, -2), xy(10, 0, 3), 0, true);
  flush(true);
  const auto calls = sink_.calls_of("straight_move");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(moves(), (Moves{"L 0 1", "L 10 1", "L 10 1", "L 10 1 rapid", "L 10 0 rapid"}));
  EXPECT_EQ(calls[2].pose().z, -2);
  EXPECT_EQ(calls[3].pose().z, 3);
  EXPECT_EQ(calls[4].pose().z, 3) << "back onto the path where the last move ended";
  EXPECT_TRUE(interp_.comp_held_axis_moves.empty());
}

TEST_F(CutterComp, ARefusedCornerKeepsTheZMovesHeld) {
  interp_.set_soft_limits(2, -4, 100);
  line(xy(0, 0), xy(10, 0));
  line(xy(10, 0), xy(10, 0, -5));
  auto err = interp_.comp_line(xy(10, 0, -5), xy(10, 10, -5), 100, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Soft travel limit: Z=-5.0000 outside [-4.0000, 100.0000]");
  EXPECT_EQ(moves(), Moves{"L 0 1"}) << "nothing of the corner went out";
  EXPECT_EQ(interp_.comp_held_axis_moves.size(), 1u);
  interp_.comp_clear();
  EXPECT_TRUE(interp_.comp_held_axis_moves.empty());
}

TEST_F(CutterComp, NewSectionDoesNotReuseTheLastNormal) {
  line(xy(0, 0), xy(10, 0));
  flush();  // G40 with a move of its own
  state().cutter_comp = 0;
  flush(true);  // G42 switches on
  state().cutter_comp = 2;
  sink_.clear();
  line(xy(10, 0, 0), xy(10, 0, -3));
  EXPECT_EQ(moves(), Moves{"L 10 0"});

  // G41 straight to G42: the other side's normal is no use either.
  interp_.comp_clear();
  state().cutter_comp = 1;
  line(xy(0, 0), xy(10, 0));
  flush();
  state().cutter_comp = 2;
  sink_.clear();
  line(xy(10, 0, 0), xy(10, 0, -3));
  EXPECT_EQ(moves(), Moves{"L 10 0"});
}

TEST_F(CutterComp, RapidHeldMoveTakesTheCornerFeedFromTheNextMove) {
  line(xy(0, 0), xy(10, 0), 0, true);
  line(xy(10, 0), xy(10, -10), 250);
  flush();
  const auto arcs = sink_.calls_of("arc_move");
  ASSERT_EQ(arcs.size(), 1u);
  EXPECT_EQ(arcs[0].numbers[14], 250);

  sink_.clear();
  interp_.comp_clear();
  line(xy(0, 0), xy(10, 0), 0, true);
  line(xy(10, 0), xy(10, -10), 0, true);
  flush();
  EXPECT_EQ(moves(), (Moves{"L 0 1 rapid", "L 10 1 rapid", "L 11 0 rapid", "L 11 -10 rapid"}));
}

TEST_F(CutterComp, FlushBackToThePath) {
  line(xy(0, 0), xy(10, 0));
  flush(true);
  EXPECT_EQ(moves(), (Moves{"L 0 1", "L 10 1", "L 10 0"}));
  EXPECT_FALSE(interp_.comp_has_pending);
  EXPECT_FALSE(interp_.comp_normal_valid);
}

TEST_F(CutterComp, PlaneZX) {
  state().plane = 1;
  line(xy(0, 0, 0), xy(0, 0, 10));
  line(xy(0, 0, 10), xy(10, 0, 10));
  flush();
  const auto straight = sink_.calls_of("straight_move");
  ASSERT_EQ(straight.size(), 3u);
  EXPECT_NEAR(straight[1].pose().z, 9, 1e-9);
  EXPECT_NEAR(straight[1].pose().x, 1, 1e-9);
}

TEST_F(CutterComp, CompensatedPointsAreHeldToTheSoftLimits) {
  interp_.set_soft_limits(0, -100, 10.5);
  line(xy(0, 0), xy(10, 0));
  auto err = interp_.comp_line(xy(10, 0), xy(10, -10), 100, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Soft travel limit: X=11.0000 outside [-100.0000, 10.5000]");
  // Nothing of the refused corner went out; the held move is still held.
  EXPECT_EQ(moves(), Moves{"L 0 1"});
  EXPECT_TRUE(interp_.comp_has_pending);
}

// A full circle whose end differs from its start only by an addition's
// rounding stays a full circle at its offset radius: the sink gets a closed
// arc, and the soft limits hold it at its offset extremes.
TEST_F(CutterComp, FullCircleRunsAndIsCheckedAtItsOffsetRadius) {
  interp_.set_soft_limits(0, -20.5, 100);
  const double centre[3] = {-10, 0, 0};
  // Under G41 a counter-clockwise circle runs inside (radius 9).
  ASSERT_FALSE(interp_.comp_arc(xy(0, 0.1 + 0.2), xy(0, 0.3), centre, true, 100));
  flush();
  std::vector<bxtest::SinkCall> calls;
  for (const auto& c : sink_.calls()) {
    if (c.op == "straight_move" || c.op == "arc_move") calls.push_back(c);
  }
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].op, "arc_move");
  const BxPose from = calls[0].pose(), to = calls[1].pose();
  const double o1 = calls[1].numbers[9], o2 = calls[1].numbers[10];
  EXPECT_NEAR(std::hypot(o1, o2), 9.0, 1e-12);
  EXPECT_EQ(arc_sweep_between(-o1, -o2, to.x - from.x - o1, to.y - from.y - o2, true), 2 * std::numbers::pi);

  // Clockwise it runs outside (radius 11) and reaches X -21.
  sink_.clear();
  ASSERT_FALSE(interp_.comp_arc(xy(0, 0.1 + 0.2), xy(0, 0.3), centre, false, 100));
  const BxMaybeError err = interp_.comp_flush(false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Soft travel limit: X=-21.0000 outside [-20.5000, 100.0000]");
  EXPECT_EQ(moves(), Moves{"L 1 0.3"});  // only the move to its start
}

TEST_F(CutterComp, NoHeldMoveAfterAnAbort) {
  line(xy(0, 0), xy(10, 0));
  interp_.request_abort();
  flush();
  EXPECT_EQ(moves(), Moves{"L 0 1"});
  EXPECT_FALSE(interp_.comp_has_pending);
}

TEST_F(CutterComp, MovesInPlane) {
  EXPECT_FALSE(interp_.comp_moves_in_plane(xy(1, 2, 0), xy(1, 2, 5)));
  EXPECT_TRUE(interp_.comp_moves_in_plane(xy(1, 2, 0), xy(1, 2.001, 0)));
  state().plane = 2;
  EXPECT_FALSE(interp_.comp_moves_in_plane(xy(1, 2, 0), xy(7, 2, 0)));
}

}  // namespace

namespace {

class CutterCompProgram : public bxtest::InterpTest {
 protected:
  std::vector<std::string> run(const std::string& text) {
    auto r = interp_.run_file(dir_.write("p.ngc", text).string());
    EXPECT_TRUE(r.ok()) << r.error().message;
    std::vector<std::string> out;
    for (const auto& c : sink_.calls()) {
      if (c.op == "straight_move" || c.op == "arc_move") out.push_back(text_of(c));
    }
    return out;
  }
  bxtest::TempDir dir_;
};

TEST_F(CutterCompProgram, PocketCornerEntryAndExit) {
  const auto moves =
      run("G0 X0 Y0\n"
          "G41.1 D1\n"
          "G1 X10 Y0 F100\n"
          "G1 X10 Y10\n"
          "G40 G1 X20 Y20\n");
  EXPECT_EQ(moves, (std::vector<std::string>{"L 0 0 rapid", "L 0 1", "L 9 1", "L 9 10", "L 20 20"}));
}

TEST_F(CutterCompProgram, PlungeBetweenTheSidesOfAnInsideCorner) {
  const auto moves =
      run("G0 X0 Y0 Z0\n"
          "G41.1 D1\n"
          "G1 X10 Y0 F100\n"
          "G0 Z2\n"
          "G1 Z-5\n"
          "G1 X10 Y10\n"
          "G40 G1 X20 Y20\n");
  EXPECT_EQ(moves, (std::vector<std::string>{"L 0 0 rapid", "L 0 1", "L 9 1", "L 9 1 rapid", "L 9 1",
                                             "L 9 10", "L 20 20"}));
}

// G40 alone at the depth of the walls leaves the tool where the last wall
// ends: a move back to the programmed point would cut into that wall.
TEST_F(CutterCompProgram, OutsideCornerAndG40AloneStayAtTheLastWallsEnd) {
  const auto moves =
      run("G0 X0 Y0\n"
          "G42.1 D1\n"
          "G1 X10 Y0 F100\n"
          "G1 X10 Y10\n"
          "G40\n"
          "M30\n");
  EXPECT_EQ(moves,
            (std::vector<std::string>{"L 0 0 rapid", "L 0 -1", "L 10 -1", "A 11 0 0 1 ccw", "L 11 10"}));
}

// The geometry's shortcut for far pieces against its exact measurement.
namespace shortcut {

using bx::interp::comp_geo::distance;
using bx::interp::comp_geo::nearer_than;
using bx::interp::comp_geo::Piece;
using bx::interp::comp_geo::Vec2;

Piece line(Vec2 a, Vec2 b) { return Piece{false, a, b, {}, 0.0}; }
Piece arc(Vec2 c, double radius, double from, double sweep) {
  const Vec2 a{c.u + radius * std::cos(from), c.v + radius * std::sin(from)};
  const Vec2 b{c.u + radius * std::cos(from + sweep), c.v + radius * std::sin(from + sweep)};
  return Piece{true, a, b, c, sweep};
}

// The shortcut must give the exact measurement's answer at every limit,
// also at the measured distance itself and a rounding either side of it.
void expect_same_answers(const Piece& x, const Piece& y, const std::string& what) {
  const double d = distance(x, y);
  for (const double near : {d - 1e-6, std::nextafter(d, -1.0), d, std::nextafter(d, 10.0), d + 1e-12,
                            d + 1e-6, d + 1e-3, d + 1.0, 0.0, 3.0, 2.9995}) {
    EXPECT_EQ(nearer_than(x, y, near), d < near) << what << " near " << near << " distance " << d;
    EXPECT_EQ(nearer_than(y, x, near), d < near) << what << " (swapped) near " << near;
  }
}

TEST(CompGeometry, NearerThanAnswersAsTheExactDistance) {
  const double pi = std::numbers::pi;
  struct Case {
    const char* what;
    Piece x, y;
  };
  const std::vector<Case> cases = {
      {"short offset line a radius beside the next wall", line({0, 3}, {0.0013, 3}),
       line({0.0013, 0}, {0.0026, 0.00001})},
      {"lines crossing in an X", line({-1, -1}, {1, 1}), line({-1, 1}, {1, -1})},
      {"a line ending on another", line({0, 0}, {0, 1}), line({-1, 1}, {1, 1})},
      {"collinear, overlapping", line({0, 0}, {2, 0}), line({1, 0}, {3, 0})},
      {"collinear, apart", line({0, 0}, {1, 0}), line({2, 0}, {3, 0})},
      {"parallel, a rounding apart", line({0, 0}, {1, 0}), line({0, 1e-10}, {1, 1e-10})},
      {"nearly parallel, crossing far away", line({0, 0}, {1, 0}), line({0, 1e-3}, {1, 1.0001e-3})},
      {"a point piece beside a line", line({0.5, 2}, {0.5, 2}), line({0, 0}, {1, 0})},
      {"a point piece on a line", line({0.5, 0}, {0.5, 0}), line({0, 0}, {1, 0})},
      {"a line through an arc", line({-2, 0.5}, {2, 0.5}), arc({0, 0}, 1, 0, pi)},
      {"a line outside an arc", line({-2, 1.5}, {2, 1.5}), arc({0, 0}, 1, 0, pi)},
      {"a line inside a whole circle", line({-0.2, 0}, {0.2, 0}), arc({0, 0}, 1, 0, 2 * pi)},
      {"a line beside the part of a circle an arc leaves out", line({-2, -1.2}, {2, -1.2}),
       arc({0, 0}, 1, 0, pi)},
      {"an arc of more than half a turn beside a line", line({-3, -3}, {3, -3}),
       arc({0, 0}, 2, 0.1, 1.8 * pi)},
      {"two arcs of one circle", arc({0, 0}, 1, 0, 1), arc({0, 0}, 1, 2, 1)},
      {"two concentric arcs", arc({0, 0}, 1, 0, 1), arc({0, 0}, 4, 0.2, -0.5)},
      {"two arcs crossing", arc({0, 0}, 1, 0, pi), arc({1, 0}, 1, pi / 2, pi)},
      {"arcs far apart", arc({0, 0}, 1, 0, pi), arc({10, 0}, 1, 0, pi)},
  };
  for (const Case& c : cases) expect_same_answers(c.x, c.y, c.what);
}

// A CAM post's contour: a curve in short lines, the tool's path a radius
// beside it, each piece against its neighbours and the walls around it.
TEST(CompGeometry, NearerThanAnswersAsTheExactDistanceAlongShortLines) {
  std::mt19937 random(103);
  std::uniform_real_distribution<double> jitter(-1e-6, 1e-6);
  const double r = 3.0;
  std::vector<Piece> walls, path;
  const int n = 400;
  for (int i = 0; i < n; ++i) {
    const double a0 = 0.05 * i / n, a1 = 0.05 * (i + 1) / n;
    const Vec2 p0{30 * std::cos(a0) + jitter(random), 20 * std::sin(a0) + jitter(random)};
    const Vec2 p1{30 * std::cos(a1) + jitter(random), 20 * std::sin(a1) + jitter(random)};
    walls.push_back(line(p0, p1));
    const Vec2 d{p1.u - p0.u, p1.v - p0.v};
    const double len = std::hypot(d.u, d.v);
    const Vec2 off{-d.v / len * r, d.u / len * r};
    path.push_back(line({p0.u + off.u, p0.v + off.v}, {p1.u + off.u, p1.v + off.v}));
  }
  for (int i = 0; i < n; ++i) {
    for (int j = std::max(0, i - 3); j < std::min(n, i + 4); ++j) {
      expect_same_answers(path[i], walls[j], "piece " + std::to_string(i) + " wall " + std::to_string(j));
    }
  }
}

}  // namespace shortcut

}  // namespace
