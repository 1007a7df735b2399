// Drilling, boring and tapping cycles expanded into moves, dwells and
// spindle calls.

#include <gtest/gtest.h>

#include <cmath>

#include "cycle_trace.h"

namespace {

using bxtest::CycleTest;
using bxtest::Lines;

// Fixture whose SetUp runs before each test body. A test that calls setup() again builds on this
// state, so setup({"G0 Z10"}) still stands at X0 Y0 with feed 100.
class CannedCycles : public CycleTest {
 protected:
  // Machine and program at X0 Y0 Z50, feed 100.
  void SetUp() override { setup({"G0 X0 Y0 Z50", "F100"}); }
};

// A hole is four moves: across at the current height, rapid to R, feed to the bottom, retract. G98
// retracts to Z50, where the series began, and G99 stops at R, here Z2.
TEST_F(CannedCycles, G81ReturnsToTheStartHeightUnderG98AndToRUnderG99) {
  EXPECT_EQ(actions_of("G98 G81 X10 Y5 R2 Z-10"),
            (Lines{"G0 X10 Y5 Z50", "G0 X10 Y5 Z2", "G1 X10 Y5 Z-10 F100", "G0 X10 Y5 Z50"}));
  EXPECT_EQ(actions_of("G99 X20"),
            (Lines{"G0 X20 Y5 Z50", "G0 X20 Y5 Z2", "G1 X20 Y5 Z-10 F100", "G0 X20 Y5 Z2"}))
      << "R and Z stay modal; the next hole starts from where the last ended";
  EXPECT_EQ(state().canned_code, 81);
}

// Incremental holes of one series keep the levels of the hole before them:
// a block without R or Z does not measure them again from where the last
// retract left the tool.
TEST_F(CannedCycles, IncrementalSeriesKeepsItsRPlaneAndBottom) {
  // Levels are measured from Z10: R-8 puts the R plane at Z2, and Z-5 counts down from that plane
  // to Z-3.
  setup({"G0 Z10"});
  EXPECT_EQ(actions_of("G91 G99 G81 X10 R-8 Z-5"),
            (Lines{"G0 X10 Y0 Z10", "G0 X10 Y0 Z2", "G1 X10 Y0 Z-3 F100", "G0 X10 Y0 Z2"}));
  // The tool already stands on the R plane after the first hole, so the move across and the rapid
  // to R are both at Z2; the second is still sent although it covers no distance.
  for (const char* x : {"20", "30"}) {
    const std::string at = std::string("X") + x + " Y0";
    EXPECT_EQ(actions_of("X10"),
              (Lines{"G0 " + at + " Z2", "G0 " + at + " Z2", "G1 " + at + " Z-3 F100", "G0 " + at + " Z2"}))
        << "every hole of the series to Z-3";
  }
  // A given R is measured from the height the series began at (Z10), and the
  // bottom stays Z below it; a given Z is measured from the kept R plane.
  EXPECT_EQ(actions_of("X10 R3"),
            (Lines{"G0 X30 Y0 Z13", "G0 X40 Y0 Z13", "G0 X40 Y0 Z13", "G1 X40 Y0 Z8 F100", "G0 X40 Y0 Z13"}));
  // The R plane of 13 from the block before is kept, so Z-1 puts the bottom at 12.
  EXPECT_EQ(actions_of("X10 Z-1"),
            (Lines{"G0 X50 Y0 Z13", "G0 X50 Y0 Z13", "G1 X50 Y0 Z12 F100", "G0 X50 Y0 Z13"}));
  // After G80 a new series measures afresh.
  run("G80");
  // The tool stands at Z13 when this series begins, so R-1 gives 12 and Z-1 gives 11.
  EXPECT_EQ(actions_of("G81 X10 R-1 Z-1"),
            (Lines{"G0 X60 Y0 Z13", "G0 X60 Y0 Z12", "G1 X60 Y0 Z11 F100", "G0 X60 Y0 Z12"}));
}

// The second hole of a series from Z-20: whatever words it gives, it is
// drilled from its R plane to Z below that plane, so no rapid goes below the
// plane it feeds from and no hole comes out deeper or shallower than asked.
TEST_F(CannedCycles, IncrementalRepeatsDrillZBelowTheirRPlane) {
  struct Case {
    const char* first;
    const char* second;
    // Absolute heights expected of the second hole: R plane, bottom and the level it retracts to.
    double r, bottom, ret;
  };
  const Case cases[] = {
      // R from the height the series began at (Z-20, under G98 and G99
      // alike), the bottom Z below it.
      {"G91 G98 G81 X5 Y0 R-8 Z-5", "X5 R-12", -32, -37, -20},
      {"G91 G99 G81 X5 Y0 R-8 Z-5", "X5 R-6", -26, -31, -26},
      {"G91 G99 G81 X5 Y0 R-8 Z-5", "X5 R-6 Z-2", -26, -28, -26},
      // Without R the series keeps its R plane.
      {"G91 G99 G81 X5 Y0 R-8 Z-5", "X5 Z-7", -28, -35, -28},
      {"G91 G99 G81 X5 Y0 R-8 Z-5", "X5", -28, -33, -28},
      {"G91 G98 G81 X5 Y0 R-8 Z-5", "X5", -28, -33, -20},
      // A series begun under G90 keeps its absolute levels.
      {"G90 G99 G81 X5 Y0 R-18 Z-25", "G91 X5", -18, -25, -18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    // G80 ends the series of the previous case; without it the next first block would go on with
    // old levels.
    setup({"G80", "G90 G0 X0 Y0 Z-20"});
    ASSERT_FALSE(run(c.first));
    // An R plane above where the first hole left the tool is climbed to first.
    const size_t climb = c.r > state().machine_pos.z ? 1 : 0;
    const Lines hole = actions_of(c.second);
    if (hole.size() != 4u + climb) {
      ADD_FAILURE() << (climb != 0 ? "a climb and " : "") << "4 moves expected, got "
                    << ::testing::PrintToString(hole);
      // Leaves this case before the indexing below could run past the end of a list of the wrong
      // length.
      continue;
    }
    if (climb != 0) {
      EXPECT_EQ(hole[0], "G0 X5 Y0 Z" + bxtest::number_text(c.r)) << "climb to the R plane";
    }
    const std::string at = "G0 X10 Y0 Z";
    // Entry climb is the move across to X10, so the rapid to R is the one after it. The height of
    // the move across is covered by the series test that follows.
    EXPECT_EQ(hole[climb + 1], at + bxtest::number_text(c.r)) << "rapid to the R plane";
    EXPECT_EQ(hole[climb + 2], "G1 X10 Y0 Z" + bxtest::number_text(c.bottom) + " F100")
        << "fed to the bottom";
    EXPECT_EQ(hole[climb + 3], at + bxtest::number_text(c.ret)) << "retract";
  }
}

// Whole series as programs write them, from the height each begins at: every
// hole's R plane, bottom and return level, and the height of the moves
// between holes. The series' first block fixes its initial level; an
// incremental R and a G98 return are measured from it however the holes
// before left the tool.
TEST_F(CannedCycles, SeriesLevelsComeFromTheHeightTheSeriesBeganAt) {
  struct Hole {
    double x, y;
    // The higher of the tool's height and the R plane: with the tool at -28 and R at -26 the move
    // across is made at -26.
    double travel;  // height of the move over the hole (a climb first when above the tool)
    double r, bottom, ret;
  };
  struct Case {
    const char* what;
    double start_z;
    std::vector<std::string> blocks;
    std::vector<Hole> holes;
  };
  // In the first case the series begins at -20, so R-8 gives -28 and Z-5 gives -33, and restating
  // R-8 from -28 must not sink the plane to -36. Where R lies above the start, as with R2 giving
  // -18, a G98 return goes to the R plane and not down to -20.
  const Case cases[] = {
      {"G91 G99 restating R keeps the R plane",
       -20,
       {"G91 G99 G81 X10 Y0 R-8 Z-5 F300", "X10", "X10 R-8", "X10 R-8"},
       {{10, 0, -20, -28, -33, -28},
        {20, 0, -28, -28, -33, -28},
        {30, 0, -28, -28, -33, -28},
        {40, 0, -28, -28, -33, -28}}},
      {"G91 G99 with a new R",
       -20,
       {"G91 G99 G81 X5 Y0 R-8 Z-5 F300", "X5 R-6"},
       {{5, 0, -20, -28, -33, -28}, {10, 0, -26, -26, -31, -26}}},
      {"G91 G98 restating R",
       -20,
       {"G91 G98 G81 X10 Y0 R-8 Z-5 F300", "X10 R-8", "X10 R-6"},
       {{10, 0, -20, -28, -33, -20}, {20, 0, -20, -28, -33, -20}, {30, 0, -20, -26, -31, -20}}},
      {"G91 G98 with R above the start",
       -20,
       {"G91 G98 G81 X10 Y0 R2 Z-5 F300", "X10 R2"},
       {{10, 0, -18, -18, -23, -18}, {20, 0, -18, -18, -23, -18}}},
      {"G91 G99 then G98 climbs back to the start",
       -20,
       {"G91 G99 G81 X10 Y0 R-8 Z-5 F300", "G98 X10", "X10"},
       {{10, 0, -20, -28, -33, -28}, {20, 0, -28, -28, -33, -20}, {30, 0, -20, -28, -33, -20}}},
      {"G90 G99 then G98 climbs back to the start",
       -20,
       {"G90 G99 G81 X10 Y10 R-28 Z-33 F300", "G98 X20", "X30"},
       {{10, 10, -20, -28, -33, -28}, {20, 10, -28, -28, -33, -20}, {30, 10, -20, -28, -33, -20}}},
      {"G90 G99 with new R planes, then G98",
       -20,
       {"G90 G99 G81 X10 Y0 R-28 Z-33 F300", "X20 R-25", "G98 X30 R-28"},
       {{10, 0, -20, -28, -33, -28}, {20, 0, -25, -25, -33, -25}, {30, 0, -25, -28, -33, -20}}},
      {"G90 series continued under G91 with Z keeps its R plane",
       10,
       {"G90 G98 G81 X0 Y0 R2 Z-3 F300", "G91 X5 Z-2"},
       {{0, 0, 10, 2, -3, 10}, {5, 0, 10, 2, 0, 10}}},
  };
  using bxtest::number_text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cancels the previous case's series and returns to G90 before placing the tool, as several
    // cases end under G91.
    setup({"G80", "G90 G0 X0 Y0 Z" + number_text(c.start_z)});
    // Moves of all the blocks are gathered into one list, so a surplus move at the end of any
    // block shows up in the comparison.
    Lines got;
    for (const std::string& block : c.blocks) {
      const Lines a = actions_of(block);
      got.insert(got.end(), a.begin(), a.end());
    }
    Lines want;
    double x = 0, y = 0, z = c.start_z;
    auto at = [](double hx, double hy, double hz) {
      return "X" + number_text(hx) + " Y" + number_text(hy) + " Z" + number_text(hz);
    };
    for (const Hole& h : c.holes) {
      // The climb happens over the previous hole, at the old x and y, before the tool travels
      // across. With the tool at the right height already no such move is expected.
      if (h.travel != z) want.push_back("G0 " + at(x, y, h.travel));
      want.push_back("G0 " + at(h.x, h.y, h.travel));
      want.push_back("G0 " + at(h.x, h.y, h.r));
      want.push_back("G1 " + at(h.x, h.y, h.bottom) + " F300");
      want.push_back("G0 " + at(h.x, h.y, h.ret));
      // The next hole starts where this one retracted to, which decides whether it needs a climb.
      x = h.x;
      y = h.y;
      z = h.ret;
    }
    EXPECT_EQ(got, want);
  }
}

// An R or Z word is read only in the distance mode it was given in: a block
// of a series under the other mode keeps the series' level for the word it
// leaves out, and a block that would begin a series with such a word is
// refused, naming the word to give again. Every move of every hole is held
// to its R plane and bottom.
TEST_F(CannedCycles, LevelsAreNeverReadAgainInTheOtherDistanceMode) {
  struct Hole {
    double x, y, r, bottom, ret;
  };
  struct Step {
    std::string block;
    // Empty for a block that must not move at all, such as G80, and for a refused one.
    std::vector<Hole> holes;  // the holes it drills, in order
    // The exact message expected, or null when the block has to run.
    const char* refusal = nullptr;
    bool checked = true;  // false: a block between series, its moves not held to holes
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;  // from X0 Y0 Z20 under G90
  };
  // The messages name the word, the mode it was given in and the mode now in force, so the cases
  // check that the right word is blamed and not just that the block was refused.
  const char* const kGiveR =
      "Drilling cycle: R was given under G91 (incremental) and is not read again as a level under G90 "
      "(absolute) - give R again on this block";
  const char* const kGiveZ =
      "Drilling cycle: Z was given under G91 (incremental) and is not read again as a level under G90 "
      "(absolute) - give Z again on this block";
  const char* const kGiveRZ =
      "Drilling cycle: R and Z were given under G91 (incremental) and are not read again as levels under "
      "G90 (absolute) - give R and Z again on this block";
  const char* const kGiveRIncremental =
      "Drilling cycle: R was given under G90 (absolute) and is not read again as a level under G91 "
      "(incremental) - give R again on this block";
  // From Z20, R-18 puts the plane at 2 and Z-7 the bottom at -5; a later G90 block must go on
  // using 2 and -5 and not read -18 and -7 as absolute heights. G80 ends the series but the words
  // are remembered with their mode, so a new G90 series that omits one is refused.
  const Case cases[] = {
      {"G91 G99 series continued under G90",
       {{"G91 G99 G81 X10 R-18 Z-7", {{10, 0, 2, -5, 2}}},
        {"G90 X50 Y0", {{50, 0, 2, -5, 2}}},
        {"X60", {{60, 0, 2, -5, 2}}}}},
      {"G91 G98 series continued under G90",
       {{"G91 G98 G81 X10 R-18 Z-7", {{10, 0, 2, -5, 20}}}, {"G90 X50 Y0", {{50, 0, 2, -5, 20}}}}},
      {"G91 G98 series with L continued under G90",
       {{"G91 G98 G82 X10 R-17 Z-5 P0.2 L3", {{10, 0, 3, -2, 20}, {20, 0, 3, -2, 20}, {30, 0, 3, -2, 20}}},
        {"G90 X10 Y20", {{10, 20, 3, -2, 20}}}}},
      {"G90 block with Z alone keeps the R plane",
       {{"G91 G99 G81 X10 R-18 Z-7", {{10, 0, 2, -5, 2}}}, {"G90 X50 Z-9", {{50, 0, 2, -9, 2}}}}},
      {"G90 block with R alone keeps the bottom",
       {{"G91 G99 G81 X10 R-18 Z-7", {{10, 0, 2, -5, 2}}}, {"G90 X50 R5", {{50, 0, 5, -5, 5}}}}},
      {"G90 series continued under G91 with R alone keeps its bottom",
       {{"G90 G98 G81 X0 Y0 R2 Z-3", {{0, 0, 2, -3, 20}}}, {"G91 X5 R-15", {{5, 0, 5, -3, 20}}}}},
      {"G90 series restating its words",
       {{"G90 G99 G81 X10 Y0 R2 Z-5", {{10, 0, 2, -5, 2}}},
        {"X20 R3 Z-6", {{20, 0, 3, -6, 3}}},
        {"X30", {{30, 0, 3, -6, 3}}}}},
      {"G91 series restating its words",
       {{"G91 G99 G81 X10 R-18 Z-7", {{10, 0, 2, -5, 2}}}, {"X10 R-18 Z-7", {{20, 0, 2, -5, 2}}}}},
      {"new G90 series without R after a G91 series",
       {{"G91 G99 G81 X10 R-18 Z-5 L3", {{10, 0, 2, -3, 2}, {20, 0, 2, -3, 2}, {30, 0, 2, -3, 2}}},
        {"G90 G80", {}},
        {"G0 X0 Y20 Z20", {}, nullptr, false},
        {"G99 G81 X10 Y20 Z-5", {}, kGiveR},
        {"G99 G81 X10 Y20 R2 Z-5", {{10, 20, 2, -5, 2}}}}},
      {"new G90 series without Z after a G91 series",
       {{"G91 G99 G81 X10 R-18 Z-5", {{10, 0, 2, -3, 2}}},
        {"G80", {}},
        {"G90 G0 X0 Y20 Z20", {}, nullptr, false},
        {"G81 X10 Y20 R2", {}, kGiveZ}}},
      {"new G90 series with neither word after a G91 series",
       {{"G91 G98 G81 X10 R-18 Z-5", {{10, 0, 2, -3, 20}}},
        {"G90 G0 X0 Y20", {}, nullptr, false},
        {"G81 X10 Y20", {}, kGiveRZ}}},
      {"new G91 series without R after a G90 series",
       {{"G90 G99 G81 X10 R2 Z-5", {{10, 0, 2, -5, 2}}},
        {"G80", {}},
        {"G91 G81 X10 Z-3", {}, kGiveRIncremental}}},
  };
  using bxtest::number_text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setup({"G80", "G90 G0 X0 Y0 Z20"});
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.block);
      // Drops the moves of the steps before, including those of setup(), so the list below holds
      // this block's moves alone.
      sink_.clear();
      const BxMaybeError err = run(step.block);
      if (step.refusal != nullptr) {
        if (!err) {
          ADD_FAILURE() << "a refusal expected, the block ran";
          break;
        }
        EXPECT_EQ(err->code, -3);
        EXPECT_EQ(err->message, step.refusal);
        EXPECT_EQ(err->line, interp_.line_counter);
        EXPECT_TRUE(sink_.calls_of("straight_move").empty()) << "the refused block moved";
        // A refusal does not end the case: the steps after it check that the same cycle runs once
        // the missing word is given.
        continue;
      }
      if (err) {
        ADD_FAILURE() << err->message;
        // Later steps rely on the levels this block should have set, so the case stops here and
        // the next one starts from its own setup.
        break;
      }
      if (!step.checked) continue;
      struct Move {
        double x, y, z;
        bool rapid;
      };
      std::vector<Move> got;
      for (const bxtest::SinkCall& m : sink_.calls_of("straight_move")) {
        // The first three numbers of a straight_move are X, Y and Z, and number 10 is non-zero for
        // a rapid.
        got.push_back({m.numbers[0], m.numbers[1], m.numbers[2], m.numbers[10] != 0.0});
      }
      // Every move against the hole it belongs to: no rapid below its R
      // plane, no feed below its bottom.
      size_t next = 0;
      for (const Hole& h : step.holes) {
        const std::string where = "hole at X" + number_text(h.x) + " Y" + number_text(h.y) + ": ";
        bool fed = false;
        for (; next < got.size(); ++next) {
          const Move& m = got[next];
          if (m.rapid) {
            EXPECT_GE(m.z, h.r - 1e-9) << where << "rapid to Z" << number_text(m.z) << " below the R plane";
          } else {
            EXPECT_GE(m.z, h.bottom - 1e-9) << where << "fed to Z" << number_text(m.z) << " below the bottom";
            EXPECT_NEAR(m.z, h.bottom, 1e-9) << where << "the hole's depth";
            EXPECT_NEAR(m.x, h.x, 1e-9) << where;
            EXPECT_NEAR(m.y, h.y, 1e-9) << where;
            // The check on next keeps got[next - 1] within the list should the very first move be
            // a feed.
            EXPECT_TRUE(next > 0 && got[next - 1].rapid && std::fabs(got[next - 1].z - h.r) < 1e-9)
                << where << "the feed starts from the R plane";
            fed = true;
          }
          // The first rapid after a feed is the retract and closes the hole; rapids before the
          // feed, a climb included, pass with just the check against the R plane.
          if (fed && m.rapid) {
            EXPECT_NEAR(m.z, h.ret, 1e-9) << where << "the return level";
            ++next;
            break;
          }
        }
        EXPECT_TRUE(fed) << where << "not drilled";
      }
      // For a step without holes next is still 0, so this also requires that the block sent no
      // moves.
      EXPECT_EQ(next, got.size()) << "moves after the last hole";
    }
  }
}

TEST_F(CannedCycles, IncrementalSeriesUnderG98ReturnsToTheStartHeight) {
  setup({"G0 Z10"});
  for (const char* x : {"10", "20", "30"}) {
    const std::string at = std::string("X") + x + " Y0";
    // The first block sets up the series and the other two give just X10. R stays at 10 - 8 = 2
    // and the bottom at -3 for every hole, and each retract returns to Z10.
    EXPECT_EQ(
        actions_of(x == std::string("10") ? "G91 G98 G81 X10 R-8 Z-5" : "X10"),
        (Lines{"G0 " + at + " Z10", "G0 " + at + " Z2", "G1 " + at + " Z-3 F100", "G0 " + at + " Z10"}));
  }
}

TEST_F(CannedCycles, StartingBelowTheRPlaneClimbsToItFirst) {
  setup({"G0 Z0"});
  // Travelling at Z0 would cross the work below the R plane, so the tool rises to Z5 at X0 first.
  // The G98 return also stops at 5, as the starting height is lower than R.
  EXPECT_EQ(actions_of("G98 G81 X1 R5 Z-3"),
            (Lines{"G0 X0 Y0 Z5", "G0 X1 Y0 Z5", "G0 X1 Y0 Z5", "G1 X1 Y0 Z-3 F100", "G0 X1 Y0 Z5"}));
}

TEST_F(CannedCycles, IncrementalRepeatsStepAgainForEveryHole) {
  setup({"G0 Z10"});
  // L3 applies the X10 step three times, giving holes at 10, 20 and 30, while R8 and the bottom at
  // 3 are worked out once from Z10 and do not sink from hole to hole.
  EXPECT_EQ(actions_of("G91 G98 G81 X10 R-2 Z-5 L3"),
            (Lines{"G0 X10 Y0 Z10", "G0 X10 Y0 Z8", "G1 X10 Y0 Z3 F100", "G0 X10 Y0 Z10",  //
                   "G0 X20 Y0 Z10", "G0 X20 Y0 Z8", "G1 X20 Y0 Z3 F100", "G0 X20 Y0 Z10",  //
                   "G0 X30 Y0 Z10", "G0 X30 Y0 Z8", "G1 X30 Y0 Z3 F100", "G0 X30 Y0 Z10"}));
}

TEST_F(CannedCycles, LevelsTakeTheWorkOffsetButNotTheScaling) {
  state().wcs_offsets[0].z = -100;  // G54 Z-100
  setup({"G54", "G0 X0 Y0 Z50"});   // machine Z-50
  // The moves are in machine coordinates: program Z50 is machine -50, R1 becomes -99 and Z-4
  // becomes -104.
  EXPECT_EQ(actions_of("G99 G81 X2 R1 Z-4"),
            (Lines{"G0 X2 Y0 Z-50", "G0 X2 Y0 Z-99", "G1 X2 Y0 Z-104 F100", "G0 X2 Y0 Z-99"}));
}

TEST_F(CannedCycles, InchWordsBecomeMillimetresButTheDwellStaysSeconds) {
  setup({"G20"});
  // R0.1 becomes 2.54 mm, Z-0.5 becomes -12.7, and the F100 from SetUp is now read as inches and
  // sent as 2540. P2 is a time and must escape the factor of 25.4.
  EXPECT_EQ(actions_of("G99 G82 X1 R0.1 Z-0.5 P2"),
            (Lines{"G0 X25.4 Y0 Z50", "G0 X25.4 Y0 Z2.54", "G1 X25.4 Y0 Z-12.7 F2540", "dwell 2",
                   "G0 X25.4 Y0 Z2.54"}));
}

TEST_F(CannedCycles, RotatedHolesStepAlongTheRotatedAxis) {
  state().rotation_active = true;
  state().rotation_angle = 90;
  // The programmed X step of 10 turns into a Y step of 10 under a 90 degree rotation, and the L
  // repeats must step in the rotated direction as well. Z is not touched by the rotation: 50 - 48
  // gives 2, and 1 below that gives 1.
  EXPECT_EQ(actions_of("G91 G99 G81 X10 R-48 Z-1 L3"),
            (Lines{"G0 X0 Y10 Z50", "G0 X0 Y10 Z2", "G1 X0 Y10 Z1 F100", "G0 X0 Y10 Z2",  //
                   "G0 X0 Y20 Z2", "G0 X0 Y20 Z2", "G1 X0 Y20 Z1 F100", "G0 X0 Y20 Z2",   //
                   "G0 X0 Y30 Z2", "G0 X0 Y30 Z2", "G1 X0 Y30 Z1 F100", "G0 X0 Y30 Z2"}));
  EXPECT_EQ(actions_of("G90 X5")[0], "G0 X0 Y5 Z2") << "programmed X5 Y0, turned a quarter";
}

TEST_F(CannedCycles, PeckDrillingG83ReturnsToRAfterEveryPeck) {
  setup({"G0 Z5"});
  // Q3 gives depths of -3, -6 and -9, and the last peck is cut short at -10 rather than going on
  // to -12. After every peck the tool leaves the hole to R, and the next feed starts from there.
  // The rapid to Z5 is the separate G98 return.
  EXPECT_EQ(actions_of("G98 G83 R0 Z-10 Q3"),
            (Lines{"G0 X0 Y0 Z5", "G0 X0 Y0 Z0", "G1 X0 Y0 Z-3 F100", "G0 X0 Y0 Z0", "G1 X0 Y0 Z-6 F100",
                   "G0 X0 Y0 Z0", "G1 X0 Y0 Z-9 F100", "G0 X0 Y0 Z0", "G1 X0 Y0 Z-10 F100", "G0 X0 Y0 Z0",
                   "G0 X0 Y0 Z5"}));
  EXPECT_EQ(actions_of("G83 R0 Z-10 Q0"),
            (Lines{"G0 X0 Y0 Z5", "G0 X0 Y0 Z0", "G1 X0 Y0 Z-10 F100", "G0 X0 Y0 Z0", "G0 X0 Y0 Z5"}))
      << "Q0 drills in one feed";
}

TEST_F(CannedCycles, ChipBreakingG73BacksOffHalfAMillimetre) {
  setup({"G0 Z5"});
  // Each peck is followed by a rise of 0.5 mm, from -3 to -2.5 for example, which keeps the tool
  // in the hole. The last one at -10 has no such rise and goes directly to the return level.
  EXPECT_EQ(
      actions_of("G98 G73 R0 Z-10 Q3"),
      (Lines{"G0 X0 Y0 Z5", "G0 X0 Y0 Z0", "G1 X0 Y0 Z-3 F100", "G0 X0 Y0 Z-2.5", "G1 X0 Y0 Z-6 F100",
             "G0 X0 Y0 Z-5.5", "G1 X0 Y0 Z-9 F100", "G0 X0 Y0 Z-8.5", "G1 X0 Y0 Z-10 F100", "G0 X0 Y0 Z5"}));
}

TEST_F(CannedCycles, PeckingWithTheBottomAtRGoesStraightToTheRetract) {
  setup({"G0 Z5"});
  // With R and Z equal there is no depth to divide into pecks, so no feed move may appear.
  EXPECT_EQ(actions_of("G98 G83 R0 Z0 Q1"), (Lines{"G0 X0 Y0 Z5", "G0 X0 Y0 Z0", "G0 X0 Y0 Z5"}));
  EXPECT_EQ(actions_of("G73 R0 Z0 Q1"), (Lines{"G0 X0 Y0 Z5", "G0 X0 Y0 Z0", "G0 X0 Y0 Z5"}));
}

TEST_F(CannedCycles, FloatingTapReversesTheSpindleAtTheBottom) {
  state().spindle_dir = 0;
  state().spindle_speed = 500;
  // Direction 0 is reversed to 1 at the bottom, before the tool is fed out, and set back to 0 once
  // it is clear. The way out is a feed and not a rapid because the tap is still in the thread;
  // under G98 it runs up to Z50.
  EXPECT_EQ(actions_of("G98 G84 R2 Z-10 P0.2"),
            (Lines{"G0 X0 Y0 Z50", "G0 X0 Y0 Z2", "G1 X0 Y0 Z-10 F100", "dwell 0.2", "spindle 500 1",
                   "G1 X0 Y0 Z50 F100", "spindle 500 0"}));
  state().spindle_dir = 1;
  // The left-hand cycle starts from direction 1 and mirrors the calls. P0 gives no dwell here,
  // unlike in G82.
  EXPECT_EQ(actions_of("G99 G74 R2 Z-10 P0"), (Lines{"G0 X0 Y0 Z50", "G0 X0 Y0 Z2", "G1 X0 Y0 Z-10 F100",
                                                     "spindle 500 0", "G1 X0 Y0 Z2 F100", "spindle 500 1"}));
  state().spindle_dir = 2;
  EXPECT_EQ(actions_of("G84 R2 Z-10"),
            (Lines{"G0 X0 Y0 Z2", "G0 X0 Y0 Z2", "G1 X0 Y0 Z-10 F100", "G1 X0 Y0 Z2 F100"}))
      << "a stopped spindle gets no spindle calls";
}

TEST_F(CannedCycles, DwellsAndSpindleStopsOfTheBoringCycles) {
  state().spindle_dir = 0;
  state().spindle_speed = 800;
  EXPECT_EQ(actions_of("G99 G82 R2 Z-5 P0"),
            (Lines{"G0 X0 Y0 Z50", "G0 X0 Y0 Z2", "G1 X0 Y0 Z-5 F100", "dwell 0", "G0 X0 Y0 Z2"}))
      << "P0 still dwells";
  // G85 and G89 leave the hole at feed rate, with G89 dwelling first; G86 and G88 stop the spindle
  // at the bottom, leave by rapid and restart it with the speed and direction it had.
  EXPECT_EQ(actions_of("G85 R2 Z-5"),
            (Lines{"G0 X0 Y0 Z2", "G0 X0 Y0 Z2", "G1 X0 Y0 Z-5 F100", "G1 X0 Y0 Z2 F100"}));
  EXPECT_EQ(actions_of("G89 R2 Z-5 P1.5"),
            (Lines{"G0 X0 Y0 Z2", "G0 X0 Y0 Z2", "G1 X0 Y0 Z-5 F100", "dwell 1.5", "G1 X0 Y0 Z2 F100"}));
  EXPECT_EQ(actions_of("G86 R2 Z-5"), (Lines{"G0 X0 Y0 Z2", "G0 X0 Y0 Z2", "G1 X0 Y0 Z-5 F100", "spindle 0 2",
                                             "G0 X0 Y0 Z2", "spindle 800 0"}));
  EXPECT_EQ(actions_of("G88 R2 Z-5 P0.5"),
            (Lines{"G0 X0 Y0 Z2", "G0 X0 Y0 Z2", "G1 X0 Y0 Z-5 F100", "dwell 0.5", "spindle 0 2",
                   "G0 X0 Y0 Z2", "spindle 800 0"}));
  EXPECT_EQ(actions_of("G87 R2 Z-5"),
            (Lines{"G0 X0 Y0 Z2", "G0 X0 Y0 Z2", "G1 X0 Y0 Z-5 F100", "G0 X0 Y0 Z2"}));
  EXPECT_EQ(actions_of("G81.5 R2 Z-5"),
            (Lines{"G0 X0 Y0 Z2", "G0 X0 Y0 Z2", "G1 X0 Y0 Z-5 F100", "G0 X0 Y0 Z2"}))
      << "the tenths digit matters only to G84";
}

TEST_F(CannedCycles, FineBoringShiftsOffTheWallAndBack) {
  // The order protects the bore wall: the spindle is oriented before the tool moves 0.2 sideways,
  // from X5 to X4.8, the rise is made at the shifted X, and the tool moves back over the hole only
  // at the top.
  EXPECT_EQ(actions_of("G98 G76 X5 R2 Z-5 P0.3 Q0.2"),
            (Lines{"G0 X5 Y0 Z50", "G0 X5 Y0 Z2", "G1 X5 Y0 Z-5 F100", "dwell 0.3", "orient",
                   "G0 X4.8 Y0 Z-5", "G0 X4.8 Y0 Z50", "G0 X5 Y0 Z50"}));
}

TEST_F(CannedCycles, LZeroRunsOnceAndLIsNotModal) {
  // Four moves are one hole, so L0 counts as one run although the state records the 0 as written.
  // The next block has no L and goes back to 1, not to the value before it.
  EXPECT_EQ(actions_of("G91 G99 G81 X1 R-10 Z-1 L0").size(), 4u);
  EXPECT_EQ(state().canned_l, 0);
  EXPECT_EQ(actions_of("X1").size(), 4u);
  EXPECT_EQ(state().canned_l, 1);
}

TEST_F(CannedCycles, RefusedUnderTcp) {
  state().tcp_active = true;
  const BxMaybeError err = run("G81 R2 Z-5");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, -3);
  EXPECT_EQ(err->message, "Canned cycles (G81-G89) are not allowed while TCP (G43.4) is active");
  EXPECT_EQ(err->line, interp_.line_counter);
  // The refusal comes before the first rapid, so the tool has not been brought over the hole.
  EXPECT_TRUE(bxtest::actions(sink_).empty());
}

TEST_F(CannedCycles, AFailingMoveEndsTheCycleWhereItIs) {
  interp_.soft_limit_axis_enabled[2] = true;
  interp_.soft_limit_min[2] = -7;
  interp_.soft_limit_max[2] = 100;
  // R-48 from Z50 puts the plane at 2 and Z-10 the bottom at -8, just outside the limit of -7. The
  // two rapids have been sent by then; the feed is refused, and neither a retract nor the other
  // two repeats may follow.
  const BxMaybeError err = run("G91 G98 G81 X10 R-48 Z-10 L3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Soft travel limit: Z=-8.0000 outside [-7.0000, 100.0000]");
  EXPECT_EQ(bxtest::actions(sink_), (Lines{"G0 X10 Y0 Z50", "G0 X10 Y0 Z2"})) << "no later hole";
  // The state has to match the last move sent, not the one refused.
  EXPECT_EQ(state().machine_pos.z, 2);
}

// Rigid tapping without a card: the request goes to the sink.
TEST_F(CannedCycles, RigidTappingByCodeByM29OrAlways) {
  state().spindle_dir = 0;
  state().spindle_speed = 500;
  // The rigid tap stands in for feed, reversal and way out, and ends at the R plane: G98 needs one
  // more rapid to Z50, while the G99 tap below needs none.
  EXPECT_EQ(actions_of("G98 G84.2 R2 Z-10"),
            (Lines{"G0 X0 Y0 Z50", "G0 X0 Y0 Z2", "rigid_tap", "G0 X0 Y0 Z50"}));
  EXPECT_EQ(sink_.rigid_taps().back().right_hand, 1);
  state().spindle_dir = 1;
  EXPECT_EQ(actions_of("G99 G84.3 R2 Z-10"), (Lines{"G0 X0 Y0 Z50", "G0 X0 Y0 Z2", "rigid_tap"}));
  EXPECT_EQ(sink_.rigid_taps().back().right_hand, 0);
  state().m29_active = true;
  EXPECT_EQ(actions_of("G74 R2 Z-10"), (Lines{"G0 X0 Y0 Z2", "G0 X0 Y0 Z2", "rigid_tap"}));
  EXPECT_EQ(sink_.rigid_taps().back().right_hand, 0) << "M29 then G74: a left-hand rigid tap";
  state().m29_active = false;
  // Six actions are the floating sequence: two rapids, feed in, reverse, feed out, restore the
  // direction.
  EXPECT_EQ(actions_of("G74.2 R2 Z-10").size(), 6u) << "G74.2 is no rigid code: floating tap";
}

class RigidAlways : public CycleTest {
 protected:
  // Static because it is called to build the base class argument, before this object's own part
  // exists.
  static BxInterpConfig always() {
    BxInterpConfig c;
    c.rigid_tap_always = true;
    return c;
  }
  RigidAlways() : CycleTest(always()) {}
};

TEST_F(RigidAlways, PlainG84TapsRigidly) {
  setup({"G0 Z10", "F1"});
  state().spindle_dir = 0;
  state().spindle_speed = 100;
  // A plain G84, which taps with a feed by default, must give the same three actions as G84.2 once
  // the setting is on.
  EXPECT_EQ(actions_of("G95 G99 G84 R2 Z-10"), (Lines{"G0 X0 Y0 Z10", "G0 X0 Y0 Z2", "rigid_tap"}));
}

// Adds nothing but a name of its own for the tests that attach a planner to the interpreter.
class CannedCyclesOnAPlanner : public CannedCycles {};

TEST_F(CannedCyclesOnAPlanner, RigidTapRefusedBeforeAnyMotionWhenTheCardHasNoEncoder) {
  attach_planner(8);
  state().spindle_dir = 0;
  state().spindle_speed = 500;
  const BxMaybeError err = run("G84.2 R2 Z-10");
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err->message,
      "This machine is not set up to rigid tap (it needs an encoder on the spindle - see the Spindles page). "
      "The program stops here.");
  EXPECT_EQ(err->line, interp_.line_counter);
  // Nothing has moved, so the check for the encoder has to come before the approach to the hole
  // and not at the tap itself.
  EXPECT_TRUE(bxtest::actions(sink_).empty());
}

TEST_F(CannedCyclesOnAPlanner, AnAbortedPlannerEndsRepeatsAndPecks) {
  attach_planner(0).abort();
  // A million holes of a million pecks each: nothing of it runs once the
  // planner has been aborted.
  ASSERT_FALSE(run("G91 G83 X1 R-50 Z-1000 Q0.001 L1000000"));
  // Stopping this way is no error for the block. Both loops, over the holes and over the pecks,
  // have to notice the abort themselves, since running them out would take a million times a
  // million steps.
  EXPECT_TRUE(bxtest::actions(sink_).empty());
}

TEST_F(CannedCyclesOnAPlanner, WithoutTheCardTheTapIsFedWithANoticeOncePerProgram) {
  attach_planner(0);
  state().spindle_dir = 0;
  state().spindle_speed = 500;
  // The rigid code falls back to the floating sequence, with the spindle reversed at the bottom
  // and set back at R.
  EXPECT_EQ(actions_of("G99 G84.2 R2 Z-10"), (Lines{"G0 X0 Y0 Z50", "G0 X0 Y0 Z2", "G1 X0 Y0 Z-10 F100",
                                                    "spindle 500 1", "G1 X0 Y0 Z2 F100", "spindle 500 0"}));
  // Remembered before the second hole is run, because the notice must carry the line of the first
  // tap. X5 taps again through the same fallback and must not add a second notice.
  const int32_t line = interp_.line_counter;
  ASSERT_FALSE(run("X5"));
  EXPECT_EQ(notices(),
            (Lines{"Line " + std::to_string(line) +
                   ": rigid tapping was asked for, but this machine cannot do it (it needs an encoder on "
                   "the spindle - see the Spindles page). Tapping feed-based, which needs a floating tap "
                   "holder."}));
}

}  // namespace
