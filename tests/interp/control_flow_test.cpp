// Whole programs through the flow steps: each program marks the lines it
// runs by switching an output on (M64 P<n>), so the outputs switched are the
// path the run took.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interp_fixture.h"
#include "support/temp_dir.h"

namespace {

using Trace = std::vector<double>;

// Fixture that writes a program's text into a temporary directory, runs it from there as a file,
// and reads the path back from the calls the sink recorded. Subprogram files a test writes through
// dir_ therefore lie beside main.ngc, where M98 finds them by number.
class ControlFlow : public bxtest::InterpTest {
 protected:
  BxResult<void> run(const std::string& text, const std::string& name = "main.ngc") {
    return interp_.run_file(dir_.write(name, text).string());
  }
  // The outputs switched on, in order.
  Trace trace() const {
    // Reads whatever the sink holds, so a test that runs several programs has to clear the sink
    // between them or the traces run together.
    Trace out;
    for (const auto& c : sink_.calls_of("set_output")) out.push_back(c.numbers[0]);
    return out;
  }
  double param(int n) { return state().params[n]; }

  bxtest::TempDir dir_;
};

// ASSERT_TRUE returns from this helper alone: after a failure the calling test goes on to its
// trace check. The error is read only when the result is not ok.
void expect_ok(const BxResult<void>& r) {
  ASSERT_TRUE(r.ok()) << r.error().message << " (line " << r.error().line << ")";
}

// The line is counted from 1 within the file where the error arose, which for a subprogram is that
// file and not the caller.
void expect_error(const BxResult<void>& r, const std::string& message, int line) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -3);
  EXPECT_EQ(r.error().message, message);
  EXPECT_EQ(r.error().line, line);
}

// ---- GOTO, WHILE ... DO / END, IF ... THEN / ELSE / ENDIF ----

TEST_F(ControlFlow, WhileDoRunsItsBodyUntilTheConditionFails) {
  expect_ok(run("#1=0\nWHILE [#1 LT 3] DO 1\nM64 P[#1+10]\n#1=[#1+1]\nEND 1\nM64 P99\n"));
  EXPECT_EQ(trace(), (Trace{10, 11, 12, 99}));
}

TEST_F(ControlFlow, NestedWhileLoopsPairByLabelAndDepth) {
  // Both loops use label 1, so the first END 1 has to close the inner WHILE. #2 is set back to 0
  // on each outer pass, giving 0, 1 for #1=0 and 10, 11 for #1=1.
  expect_ok(
      run("#1=0\nWHILE [#1 LT 2] DO 1\n#2=0\nWHILE [#2 LT 2] DO 1\nM64 P[#1*10+#2]\n#2=[#2+1]\nEND 1\n"
          "#1=[#1+1]\nEND 1\nM64 P99\n"));
  EXPECT_EQ(trace(), (Trace{0, 1, 10, 11, 99}));
}

// The last case nests a whole IF in the taken branch: the inner ELSE belongs to the inner IF (2),
// the run goes on to 4, and the outer ELSE is passed over.
TEST_F(ControlFlow, IfThenElseTakesOneBranch) {
  struct Case {
    const char* program;
    Trace expected;
  } cases[] = {
      {"#1=1\nIF [#1 EQ 1] THEN\nM64 P1\nELSE\nM64 P2\nENDIF\nM64 P3\n", {1, 3}},
      {"#1=0\nIF [#1 EQ 1] THEN\nM64 P1\nELSE\nM64 P2\nENDIF\nM64 P3\n", {2, 3}},
      {"#1=0\nIF [#1 EQ 1] THEN\nM64 P1\nENDIF\nM64 P3\n", {3}},
      {"IF [1] THEN\nIF [0] THEN\nM64 P1\nELSE\nM64 P2\nENDIF\nM64 P4\nELSE\nM64 P5\nENDIF\n", {2, 4}},
  };
  for (const Case& c : cases) {
    sink_.clear();
    expect_ok(run(c.program));
    EXPECT_EQ(trace(), c.expected) << c.program;
  }
}

TEST_F(ControlFlow, GotoGoesToTheLastLineWithTheLabel) {
  expect_ok(run("GOTO 10\nN10 M64 P1\nM64 P2\nN10 M64 P3\n"));
  EXPECT_EQ(trace(), (Trace{3}));
}

TEST_F(ControlFlow, ConditionalGotoJumpsOnlyWhenTrue) {
  // The jump back is taken with #1 at 1 and 2 and falls through at 3, so N5 runs three times
  // before P9.
  expect_ok(run("#1=0\nN5 M64 P[#1]\n#1=[#1+1]\nIF [#1 LT 3] GOTO 5\nM64 P9\n"));
  EXPECT_EQ(trace(), (Trace{0, 1, 2, 9}));
}

TEST_F(ControlFlow, MissingGotoTargetsAreNamed) {
  expect_error(run("M64 P1\nGOTO 50\n"), "GOTO target N50 not found", 2);
  expect_error(run("M64 P1\nM64 P2\nIF [1] GOTO 7\n"), "IF-GOTO target N7 not found", 3);
  expect_ok(run("IF [0] GOTO 7\nM64 P1\n"));  // a false condition never looks
}

TEST_F(ControlFlow, FlowLinesDoNotRunTheirWords) {
  expect_ok(run("GOTO 3 M64 P7\nM64 P1\nN3 M64 P2\n"));
  EXPECT_EQ(trace(), (Trace{2}));
}

// ---- O-word subroutines ----

TEST_F(ControlFlow, SubroutineBodyIsSkippedAndCalledWithArguments) {
  // The definition is passed over when first reached; had its body run there, an extra output
  // would come before the 7.
  expect_ok(
      run("O100 SUB\nM64 P[#1]\n#101=[#1*2]\nO100 ENDSUB\n#1=3\nO100 CALL [7]\nM64 P[#1]\nM64 P[#101]\n"));
  EXPECT_EQ(trace(), (Trace{7, 3, 14})) << "#1 is the caller's again after ENDSUB; #101 carries the result";
}

TEST_F(ControlFlow, NestedCallsKeepEachLevelsArguments) {
  expect_ok(
      run("o<inner> sub\nM64 P[#1+#2]\no<inner> endsub\n"
          "o<outer> sub\no<inner> call [#1*10] [5]\nM64 P[#1]\no<outer> return\nM64 P999\no<outer> endsub\n"
          "o<outer> call [2]\nM64 P[#1]\n"));
  // The inner call gets 2*10 and 5, hence 25; the outer then still sees its own 2, RETURN skips
  // P999, and the main program's #1, never set, reads 0.
  EXPECT_EQ(trace(), (Trace{25, 2, 0}));
}

TEST_F(ControlFlow, RecursionWithAnIfChainPerCall) {
  // Factorial: each call's IF chain is its own, though they share a name.
  expect_ok(
      run("o1 sub\no2 if [#1 LE 1]\n#100=1\no2 else\no1 call [#1-1]\n#100=[#100*#1]\no2 endif\n"
          "o1 endsub\no1 call [5]\nM64 P[#100]\n"));
  // The deepest call sets #100 to 1, and on the way back the waiting calls multiply it by their
  // own #1: 2, 3, 4, 5. A #1 shared between levels would spoil the product.
  EXPECT_EQ(trace(), (Trace{120}));
}

TEST_F(ControlFlow, UndefinedSubroutine) {
  expect_error(run("M64 P1\no200 call [1]\n"), "Undefined subroutine: O200", 2);
  // An IF or WHILE of that name is no subroutine.
  expect_error(run("o7 if [1]\no7 endif\no7 call\n"), "Undefined subroutine: O7", 3);
}

TEST_F(ControlFlow, CallReachesItsSubThoughALaterLoopSharesTheName) {
  expect_ok(
      run("o5 sub\nM64 P1\no5 endsub\n#2=0\no5 while [#2 LT 1]\n#2=[#2+1]\no5 call\no5 endwhile\nM64 P9\n"));
  EXPECT_EQ(trace(), (Trace{1, 9}));
}

TEST_F(ControlFlow, EndsubWithoutACallGoesOn) {
  expect_ok(run("M64 P1\no9 endsub\no9 return\nM64 P2\n"));
  EXPECT_EQ(trace(), (Trace{1, 2}));
}

TEST_F(ControlFlow, RunawayRecursionIsRefused) {
  auto r = run("o1 sub\no1 call\no1 endsub\no1 call\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().line, 2);
  EXPECT_EQ(r.error().message,
            "O1 CALL: subroutine calls are nested more than 200 deep; a subroutine that calls itself needs a "
            "condition that ends the recursion");
}

// ---- O-word IF chains and loops ----

TEST_F(ControlFlow, IfChainRunsOneBranch) {
  struct Case {
    const char* conditions;  // IF, ELSEIF
    double expected;
  } cases[] = {{"[1] [1]", 1}, {"[0] [1]", 2}, {"[0] [0]", 3}, {"[] []", 3}};
  for (const Case& c : cases) {
    sink_.clear();
    const std::string cond(c.conditions);
    // Splits at the first space, so a condition in the table must not contain one.
    const std::string a = cond.substr(0, cond.find(' ')), b = cond.substr(cond.find(' ') + 1);
    // "[]" stands for a line written with no condition at all; the last case expects such IF and
    // ELSEIF lines to count as false and ELSE to run.
    const std::string if_line = a == "[]" ? "o5 if" : "o5 if " + a;
    const std::string elseif_line = b == "[]" ? "o5 elseif" : "o5 elseif " + b;
    expect_ok(run(if_line + "\nM64 P1\n" + elseif_line + "\nM64 P2\no5 else\nM64 P3\no5 endif\nM64 P9\n"));
    EXPECT_EQ(trace(), (Trace{c.expected, 9})) << c.conditions;
  }
}

TEST_F(ControlFlow, IfInsideWhileTakesTheElseOnALaterPass) {
  expect_ok(
      run("#1=0\no1 while [#1 LT 2]\no2 if [#1 EQ 0]\nM64 P10\no2 else\nM64 P20\no2 endif\n#1=[#1+1]\n"
          "o1 endwhile\n"));
  EXPECT_EQ(trace(), (Trace{10, 20}));
}

TEST_F(ControlFlow, ContinueOutOfATakenBranchLeavesTheChainOpenForLaterPasses) {
  expect_ok(run(
      "#1=0\no1 while [#1 LT 3]\n#1=[#1+1]\no2 if [#1 EQ 1]\nM64 P10\no1 continue\no2 else\nM64 P[20+#1]\n"
      "o2 endif\no1 endwhile\nM64 P99\n"));
  // Pass 1 leaves by CONTINUE before reaching ENDIF. If the chain still counted as taken, passes 2
  // and 3 would skip ELSE and lose 22 and 23.
  EXPECT_EQ(trace(), (Trace{10, 22, 23, 99}));
}

TEST_F(ControlFlow, BreakOutOfATakenBranchLeavesTheChainOpenForLaterRuns) {
  expect_ok(
      run("o9 sub\no1 while [1]\no2 if [#1]\nM64 P10\no1 break\no2 else\nM64 P20\no2 endif\no1 break\n"
          "o1 endwhile\no9 endsub\no9 call [1]\no9 call [0]\n"));
  // WHILE [1] ends only by a BREAK: the first call leaves from inside the IF, the second after
  // ENDIF. The second must judge its IF afresh to reach P20.
  EXPECT_EQ(trace(), (Trace{10, 20}));
}

TEST_F(ControlFlow, ReturnOutOfATakenBranchLeavesTheChainOpenForLaterCalls) {
  expect_ok(
      run("o1 sub\no2 if [#1]\nM64 P10\no1 return\no2 else\nM64 P20\no2 endif\no1 endsub\n"
          "o1 call [1]\no1 call [0]\nM64 P99\n"));
  EXPECT_EQ(trace(), (Trace{10, 20, 99}));
}

TEST_F(ControlFlow, BreakAndContinueReachTheirOwnLoop) {
  // The inner BREAK ends only the inner loop; the outer loop's CONTINUE
  // skips its F.
  expect_ok(
      run("#1=0\no1 while [#1 LT 2]\n#1=[#1+1]\no2 while [1]\nM64 P[#1]\no2 break\nM64 P50\no2 endwhile\n"
          "o3 if [#1 EQ 1]\no1 continue\no3 endif\nM64 P[#1*10]\no1 endwhile\nM64 P99\n"));
  // Pass 1 gives 1, then CONTINUE skips P10; pass 2 gives 2, finds o3 false and goes on to 2*10 =
  // 20.
  EXPECT_EQ(trace(), (Trace{1, 2, 20, 99}));
}

TEST_F(ControlFlow, BreakReachesItsLoopThoughALaterSubSharesTheName) {
  expect_ok(run("o1 while [1]\nM64 P1\no1 break\no1 endwhile\no1 sub\nM64 P7\no1 endsub\nM64 P2\n"));
  EXPECT_EQ(trace(), (Trace{1, 2}));
}

TEST_F(ControlFlow, DoWhileRepeatsWhileTheConditionHolds) {
  expect_ok(run("#1=0\no1 do\nM64 P[#1]\n#1=[#1+1]\no1 while [#1 LT 3]\nM64 P99\n"));
  EXPECT_EQ(trace(), (Trace{0, 1, 2, 99}));
}

// ---- M98 / M99 ----

TEST_F(ControlFlow, M98RunsASubprogramOfTheSameFileWithRepeats) {
  // M30 keeps the main program from running on into O1000, which would switch output 5 a third
  // time.
  expect_ok(run("M98 P1000 L2\nM64 P1\nM30\nO1000\nM64 P5\nM99\n"));
  EXPECT_EQ(trace(), (Trace{5, 5, 1}));
}

TEST_F(ControlFlow, M98WithoutRepeatsRunsOnceAndNests) {
  expect_ok(run("M98 P1\nM64 P9\nM30\nO1\nM64 P1\nM98 P2\nM64 P3\nM99\nO2 (second)\nM64 P2\nM99\n"));
  EXPECT_EQ(trace(), (Trace{1, 2, 3, 9}));
}

TEST_F(ControlFlow, M99InTheMainProgramEndsTheRun) {
  expect_ok(run("M64 P1\nM99\nM64 P2\n"));
  EXPECT_EQ(trace(), (Trace{1}));
}

TEST_F(ControlFlow, M98RunsASubprogramFileInsideTheProgram) {
  // #7 is shared with the caller and kept between repeats, so the two passes give 5+0 and 5+1.
  // GOTO 20 is looked up among this file's own labels.
  dir_.write("o1000.ngc", "M64 P[5+#7]\n#7=[#7+1]\nGOTO 20\nM64 P66\nN20 M99\n");
  expect_ok(run("#7=0\nM98 P1000 L2\nGOTO 30\nM64 P77\nN30 M64 P1\n"));
  EXPECT_EQ(trace(), (Trace{5, 6, 1})) << "the caller's labels are back after the file";
  EXPECT_EQ(sink_.count("program_start"), 1u) << "a subprogram file does not restart the program";
}

TEST_F(ControlFlow, SubprogramFileWithAnUpperCaseName) {
  // The file has no M99: reaching its end returns to the caller as well.
  dir_.write("O12.ngc", "M64 P12\n");
  expect_ok(run("M98 P12\nM64 P1\n"));
  EXPECT_EQ(trace(), (Trace{12, 1}));
}

TEST_F(ControlFlow, MissingSubprogram) {
  expect_error(run("M64 P1\nM98 P1234\n"), "M98: sub file not found for P1234", 2);
}

TEST_F(ControlFlow, ErrorInASubprogramFileEndsTheRun) {
  dir_.write("o3.ngc", "M64 P3\nGOTO 8\n");
  expect_error(run("M98 P3\nM64 P1\n"), "GOTO target N8 not found", 2);
  EXPECT_EQ(trace(), (Trace{3}));
}

TEST_F(ControlFlow, SubprogramFileCallingItselfIsBounded) {
  dir_.write("o7.ngc", "M98 P7\n");
  auto r = run("M98 P7\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message,
      "M98 P7: subprogram files are nested more than 16 deep; a subprogram file that calls itself needs "
      "a condition that ends the recursion");
}

TEST_F(ControlFlow, SkippedLinesCountOnThroughASubprogramFile) {
  dir_.write("o4.ngc", "M64 P4\nGOTO 1\n");
  interp_.keep_going = true;
  expect_ok(run("GOTO 2\nM98 P4\nM64 P1\n"));
  EXPECT_EQ(interp_.skipped_lines, 2);
  // Entering the subprogram file must not restart the tally: the first skipped line stays the main
  // program's 1, not the 2 from o4.ngc.
  EXPECT_EQ(interp_.first_skipped_line, 1);
  EXPECT_EQ(trace(), (Trace{4, 1}));
}

}  // namespace
