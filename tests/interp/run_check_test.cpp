// The run check (the preview's cancel and point limit): asked before every
// line a run reads and before each later step of a cycle's loops, so that
// loops which draw nothing, fail, or sit inside one block still end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cycle_trace.h"
#include "support/temp_dir.h"

namespace {

using bxtest::CycleTest;
using bxtest::Lines;

// Builds a configuration with a low iteration limit, so that a loop the check fails to stop still
// ends with an error instead of hanging the test.
BxInterpConfig limited(int32_t iterations) {
  BxInterpConfig c;
  c.max_iterations = iterations;
  return c;
}

struct LoopCase {
  const char* name;
  const char* program;
};

class RunCheckLines : public bxtest::InterpTest, public ::testing::WithParamInterface<LoopCase> {
 protected:
  // With keep_going set, a failing line does not end the run, so the loops with failing lines go
  // round until something else stops them. The limit of 1000 lies well above the 50 asks of the
  // first test, so the check acts first there.
  RunCheckLines() : InterpTest(limited(1000)) { interp_.keep_going = true; }

  BxResult<void> run(const std::string& text) { return interp_.run_file(dir_.write("p.ngc", text).string()); }

  bxtest::TempDir dir_;
};

TEST_P(RunCheckLines, LoopsOfFlowAndFailingLinesEndAtTheCheck) {
  std::vector<bool> asked;
  interp_.run_check = [&](bool looping) {
    asked.push_back(looping);
    // The fiftieth ask answers true. The vector must then hold exactly 50 entries, which shows
    // that nothing is asked after the stop. A stop by the check is no error, so the run still
    // returns ok.
    return asked.size() >= 50;
  };
  const auto r = run(GetParam().program);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message) << " (the iteration limit ended it)";
  EXPECT_EQ(asked, std::vector<bool>(50, false)) << "asked once a line; lines are no loop steps";
  EXPECT_TRUE(interp_.aborting());
}

TEST_P(RunCheckLines, WithoutAStopTheRunEndsAtTheIterationLimitAsBefore) {
  // A check that lets the run go on must not switch off the iteration limit, and keep_going does
  // not turn that limit into a line failure that is passed over.
  interp_.run_check = [](bool) { return false; };
  const auto r = run(GetParam().program);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Max iteration limit reached");
}

// The first two loops run without failing. In FailingBody the X word has no number, and in
// FailingExpression the division by zero fails before the GOTO sends the run back.
INSTANTIATE_TEST_SUITE_P(Loops, RunCheckLines,
                         ::testing::Values(LoopCase{"GotoLoop", "N1 GOTO 1\n"},
                                           LoopCase{"OWordWhile", "o1 while [1]\no1 endwhile\n"},
                                           LoopCase{"FailingBody", "o1 while [1]\nG1 X\no1 endwhile\n"},
                                           LoopCase{"FailingExpression", "N1 #1=[1/0]\nGOTO 1\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CycleCase {
  const char* name;
  const char* line;
  Lines first_step;
};

class RunCheckCycles : public CycleTest, public ::testing::WithParamInterface<CycleCase> {
 protected:
  void SetUp() override { setup({"G0 X0 Y0 Z5", "F100"}); }
};

TEST_P(RunCheckCycles, RepeatsAndPecksStopAfterTheirFirstStep) {
  std::vector<bool> asked;
  interp_.run_check = [&](bool looping) {
    asked.push_back(looping);
    // The block is executed directly, so no line is asked for. The first step runs unasked, the
    // ask before the second answers true, and exactly one entry is left.
    return looping;  // the first step after the first ends the run
  };
  EXPECT_FALSE(run(GetParam().line));
  EXPECT_EQ(bxtest::actions(sink_), GetParam().first_step);
  EXPECT_EQ(asked, std::vector<bool>{true});
  EXPECT_TRUE(interp_.aborting());
}

// A step ends with its retract, so the tool is not left at the bottom. The peck drill would need
// 1e12 pecks of 0.001 without a stop. The chip break backs off 0.5 from Z-3, to Z-2.5.
INSTANTIATE_TEST_SUITE_P(
    Cycles, RunCheckCycles,
    ::testing::Values(CycleCase{"DrillRepeats",
                                "G98 G81 X1 R2 Z-1 L2000000000",
                                {"G0 X1 Y0 Z5", "G0 X1 Y0 Z2", "G1 X1 Y0 Z-1 F100", "G0 X1 Y0 Z5"}},
                      CycleCase{"PeckDrill",
                                "G98 G83 X0 R0 Z-1e9 Q1e-3",
                                {"G0 X0 Y0 Z5", "G0 X0 Y0 Z0", "G1 X0 Y0 Z-0.001 F100", "G0 X0 Y0 Z0"}},
                      CycleCase{"ChipBreak",
                                "G98 G73 X0 R0 Z-10 Q3",
                                {"G0 X0 Y0 Z5", "G0 X0 Y0 Z0", "G1 X0 Y0 Z-3 F100", "G0 X0 Y0 Z-2.5"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCheckMachine, WithoutACheckEveryRepeatRuns) {
  bxtest::RecordingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  // No run_check is set, and the cycle must then run to its end: three repeats of four moves (over
  // the hole, to the R plane, down, back) make the 12 actions.
  ASSERT_FALSE(interp.execute_block(interp.parse_block("G91 G98 G81 X1 R-3 Z-1 L3 F100").value()));
  EXPECT_EQ(bxtest::actions(sink).size(), 12u);
  EXPECT_FALSE(interp.aborting());
}

class RunCheckLathe : public CycleTest {
 protected:
  RunCheckLathe() : CycleTest(bxtest::lathe_config(false)) {}
};

TEST_F(RunCheckLathe, ThreadPassesStopAfterTheFirst) {
  setup({"G0 X10 Z2"});
  state().spindle_dir = 0;
  state().spindle_speed = 400;
  // Answers true at the first loop step, which comes after pass one, so the other twelve passes
  // are not sent.
  interp_.run_check = [](bool looping) { return looping; };
  EXPECT_FALSE(run("G76 X8 Z-20 K1 D0.3 F1.5"));
  EXPECT_EQ(sink_.thread_cycles().size(), 1u) << "one pass of thirteen";
  EXPECT_TRUE(interp_.aborting());
}

TEST(RunCheckFiles, SubprogramFileRepeatsStopAfterTheFirst) {
  bxtest::TempDir dir;
  dir.write("o7.ngc", "G0 X1\nG0 X0\n");
  bxtest::RecordingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  int line_asks = 0, loop_asks = 0;
  // Lines and loop steps are counted apart. The file's two lines are read once; the ask before the
  // second repeat then ends two billion repeats.
  interp.run_check = [&](bool looping) {
    ++(looping ? loop_asks : line_asks);
    return looping;
  };
  const auto r = interp.run_file(dir.write("main.ngc", "M98 P7 L2000000000\n").string());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  EXPECT_EQ(bxtest::actions(sink), (Lines{"G0 X1 Y0 Z0", "G0 X0 Y0 Z0"}));
  EXPECT_EQ(loop_asks, 1);
  EXPECT_EQ(line_asks, 3) << "the M98 line and both lines of the file";
}

}  // namespace
