/*
 * Checks how a stop position and the line number reported with it are turned into the program line
 * the tool is on and the pose where that line began. The tests build a history of moves and blends
 * by hand and pass it with the index of the running entry, which limits how far the search may
 * look. The answer can be a later line than the one reported, since a blend carries the number of
 * the move before it. When no entry fits, the call returns false and leaves the result untouched.
 */
#include "planner/stopped_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "path_builders.h"

namespace {

using bxtest::at;

BxTPHistoryEntry move(int line, const BxPose& from, const BxPose& to, int kind = kSegLine) {
  BxTPHistoryEntry e = bxtest::line(from, to);
  e.kind = kind;
  e.line = line;
  return e;
}

// A quarter-circle fillet of radius 1 turning from +X to +Y at from; line as
// the planner stamps it (the incoming move's).
BxTPHistoryEntry fillet(int line, const BxPose& from) {
  // The fields must describe one and the same arc. From (19, 0) the centre is (19, 1), the radial
  // points from there back to the start, and a quarter turn about +Z ends at (20, 1), where the
  // next move begins.
  BxTPHistoryEntry e = move(line, from, at(from.x + 1, from.y + 1, from.z));
  e.kind = kSegFillet;
  e.fillet_centre = {from.x, from.y + 1, from.z};
  e.fillet_radial = {0, -1, 0};
  e.fillet_normal = {0, 0, 1};
  e.fillet_radius = 1;
  e.fillet_sweep = 3.14159265358979323846 / 2;
  return e;
}

// Line 11 along X, line 12 along X then Y with a fillet between its two
// moves, an overlap blend into line 13 along Y, then line 14.
std::vector<BxTPHistoryEntry> program() {
  std::vector<BxTPHistoryEntry> e;
  e.push_back(move(11, at(0, 0, 0), at(10, 0, 0)));
  e.push_back(move(12, at(10, 0, 0), at(19, 0, 0)));
  e.push_back(fillet(12, at(19, 0, 0)));
  e.push_back(move(12, at(20, 1, 0), at(20, 9, 0)));
  BxTPHistoryEntry overlap = move(12, at(20, 9, 0), at(20, 11, 0));
  overlap.kind = kSegOverlap;
  overlap.overlap_in.start = at(20, 9, 0);
  overlap.overlap_in.end = at(20, 10, 0);
  overlap.overlap_out.start = at(20, 10, 0);
  overlap.overlap_out.end = at(20, 11, 0);
  e.push_back(overlap);
  e.push_back(move(13, at(20, 11, 0), at(20, 30, 0)));
  // The blend has used up the first unit of this move, so the entry starts at Y 11 while the
  // programmed line starts at the corner, Y 10. The search has to report the corner.
  e.back().line_start = at(20, 10, 0);
  e.push_back(move(14, at(20, 30, 0), at(0, 30, 0)));
  return e;
}

TEST(StoppedLine, FindsTheLineAndWhereItStarted) {
  const auto e = program();
  struct Case {
    const char* what;
    int line;
    size_t executed;
    BxPose stop;
    int found;
    BxPose start;
    bool single;
  } cases[] = {
      {"in a single straight move", 11, 0, at(4, 0.01, 0), 11, at(0, 0, 0), true},
      {"in a line of two moves and a fillet", 12, 3, at(20, 5, 0), 12, at(10, 0, 0), false},
      {"on the fillet inside the line", 12, 3, at(19 + std::sqrt(0.5), 1 - std::sqrt(0.5), 0), 12,
       at(10, 0, 0), false},
      {"in the overlap after the line", 12, 4, at(20, 10, 0), 13, at(20, 10, 0), true},
      {"running entry beyond the history", 13, 5, at(20, 20, 0), 13, at(20, 10, 0), true},
  };
  for (const auto& c : cases) {
    BxStoppedLine out;
    ASSERT_TRUE(find_stopped_line(e, c.executed, c.line, c.stop, out)) << c.what;
    EXPECT_EQ(out.line, c.found) << c.what;
    bxtest::expect_pose_eq(out.line_start, c.start, 1e-12, c.what);
    EXPECT_EQ(out.single_straight, c.single) << c.what;
  }
}

TEST(StoppedLine, RefusesWhatItCannotPlace) {
  const auto e = program();
  struct Case {
    const char* what;
    std::vector<BxTPHistoryEntry> entries;
    size_t executed;
    int line;
    BxPose stop;
  } cases[] = {
      {"empty snapshot", {}, 0, 11, at(0, 0, 0)},
      {"line 0", e, 6, 0, at(0, 0, 0)},
      {"negative line", e, 6, -3, at(0, 0, 0)},
      {"0.2 away from every entry of the line", e, 6, 11, at(5, 0.2, 0)},
      {"line not executed yet", e, 1, 14, at(10, 30, 0)},
      {"line not in the program", e, 6, 99, at(0, 0, 0)},
  };
  for (const auto& c : cases) {
    BxStoppedLine out;
    out.line = -7;
    EXPECT_FALSE(find_stopped_line(c.entries, c.executed, c.line, c.stop, out)) << c.what;
    EXPECT_EQ(out.line, -7) << c.what;
  }
}

// A blend at the very end of the snapshot falls back to the move before it.
TEST(StoppedLine, TrailingBlendFallsBackToThePreviousMove) {
  std::vector<BxTPHistoryEntry> e;
  e.push_back(move(5, at(0, 0, 0), at(10, 0, 0)));
  e.push_back(fillet(5, at(10, 0, 0)));
  BxStoppedLine out;
  ASSERT_TRUE(find_stopped_line(e, 1, 5, at(11, 1, 0), out));
  EXPECT_EQ(out.line, 5);
  bxtest::expect_pose_eq(out.line_start, at(0, 0, 0), 0, "start");
  EXPECT_TRUE(out.single_straight);
}

// Where two entries lie within reach, the nearer one wins, the later on ties.
TEST(StoppedLine, NearestEntryOfTheNearRun) {
  std::vector<BxTPHistoryEntry> e;
  e.push_back(move(7, at(0, 0, 0), at(10, 0, 0)));
  e.push_back(move(8, at(10, 0, 0), at(10, 10, 0)));
  e.back().line_start = at(10, 0, 0);
  e.push_back(move(9, at(10, 10, 0), at(0, 10, 0)));
  BxStoppedLine out;
  ASSERT_TRUE(find_stopped_line(e, 2, 7, at(10, 0, 0), out));  // on both 7 and 8: the later
  EXPECT_EQ(out.line, 8);
  ASSERT_TRUE(find_stopped_line(e, 2, 7, at(10, 5, 0), out)) << "the machine moved on into line 8";
  EXPECT_EQ(out.line, 8);
  ASSERT_TRUE(find_stopped_line(e, 2, 7, at(9, 0.02, 0), out));
  EXPECT_EQ(out.line, 7);
}

}  // namespace
