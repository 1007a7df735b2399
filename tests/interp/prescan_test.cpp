// The tables the scan builds before a program runs.

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "interp/prescan.h"
#include "interp_fixture.h"

namespace {

class Prescan : public bxtest::InterpTest {
 protected:
  // The program is kept in members so that its strings outlive the call. The result is a reference
  // to the interpreter's own tables, so a second scan in one test would work on the same object.
  const BxFlowTables& scan(std::vector<std::string> lines) {
    lines_ = std::move(lines);
    views_.assign(lines_.begin(), lines_.end());
    interp_.prescan(views_);
    return interp_.flow;
  }
  std::vector<std::string> lines_;
  BxProgramLines views_;
};

TEST_F(Prescan, LabelsAndProgramNumbers) {
  const auto& t = scan({"N10 G0 X1", "O100 (sub)", "N5 O200", "G1 N10", "O300 G1", "o<x> sub", "N7 (x) O9"});
  EXPECT_EQ(t.n_labels.at(10), 3) << "the last line with the label";
  EXPECT_EQ(t.n_labels.at(5), 2);
  EXPECT_EQ(t.program_numbers, (std::vector<std::pair<int32_t, int32_t>>{{1, 100}, {2, 200}}));
}

TEST_F(Prescan, FanucLoopsAndBranchesPair) {
  const auto& t = scan({"WHILE [#1 LT 2] DO 1", "WHILE [1] DO 2", "END 2", "END 1", "END 3", "IF [#1] THEN",
                        "ELSE", "ENDIF", "IF [1] THEN", "ENDIF", "N1 WHILE [1] DO 4", "END 4"});
  // Loop tables hold the index of the matching line itself: the outer WHILE on 0 pairs with END 1
  // on 3, the inner one on 1 with END 2 on 2.
  EXPECT_EQ(t.fanuc_while_end.at(0), 3);
  EXPECT_EQ(t.fanuc_while_end.at(1), 2);
  EXPECT_EQ(t.fanuc_end_while.at(3), 0);
  EXPECT_EQ(t.fanuc_end_while.count(4), 0u) << "END without its WHILE";
  // Branch tables point one line past the match instead. The IF on 5 has its ELSE on 6 and so
  // jumps to 7; the ELSE jumps past the ENDIF on 7 to 8; the IF on 8 has no ELSE and jumps past
  // its ENDIF to 10.
  EXPECT_EQ(t.fanuc_if_jump.at(5), 7);
  EXPECT_EQ(t.fanuc_else_jump.at(6), 8);
  EXPECT_EQ(t.fanuc_if_jump.at(8), 10);
  EXPECT_EQ(t.fanuc_while_end.count(10), 0u) << "a WHILE is read only as the line's first word";
}

TEST_F(Prescan, OWordTables) {
  const auto& t = scan({"o1 sub", "o2 if [#1]", "o2 elseif [#2]", "o2 else", "o2 endif", "o1 endsub",
                        "o<loop> while [1]", "o<loop> break", "o<loop> endwhile", "o1 while [0]",
                        "o1 endwhile", "o3 do", "o3 continue", "o3 while [1]"});
  EXPECT_EQ(t.o_targets.at("1"), 9) << "the last SUB, IF or WHILE";
  EXPECT_EQ(t.o_sub_of.at("1"), 0);
  EXPECT_EQ(t.o_sub_end.at(0), 5);
  // The branches form a chain, IF 1 to ELSEIF 2 to ELSE 3 to ENDIF 4, each entry naming just the
  // next step.
  EXPECT_EQ(t.o_next_branch.at(1), 2);
  EXPECT_EQ(t.o_next_branch.at(2), 3);
  EXPECT_EQ(t.o_next_branch.at(3), 4);
  EXPECT_EQ(t.o_endif_of.at("2"), 4);
  EXPECT_EQ(t.o_while_end.at(6), 8);
  EXPECT_EQ(t.o_end_while.at(8), 6);
  EXPECT_EQ(t.o_jump_of.at(7), 9) << "BREAK: past its ENDWHILE";
  EXPECT_EQ(t.o_do_of.at(13), 11);
  EXPECT_EQ(t.o_jump_of.at(12), 13) << "CONTINUE in a DO loop: its closing WHILE";
  // Names are stored in capitals without their angle brackets.
  EXPECT_EQ(t.o_targets.count("LOOP"), 1u);
}

// Lines the scan passes without tokenizing must be lines no classifier
// matches; random lines of flow words, moves and comments check it.
TEST(PrescanFilter, PassedLinesNeverClassify) {
  // Pieces are joined with no separator, so some carry their own leading space: "O100" and " sub"
  // then make a whole O-word line.
  const char* pieces[] = {"O100",
                          "o<a>",
                          " sub",
                          " while",
                          " WHILE [1] DO 1",
                          "END 1",
                          "end1",
                          "IF [#1] THEN",
                          "else",
                          "ENDIF",
                          "N10",
                          "n5",
                          "G1",
                          "X1.5",
                          "Y-2",
                          "F100",
                          "#1=2",
                          "[",
                          "]",
                          " ",
                          "(c)",
                          ";x",
                          "GOTO 3",
                          "M98 P1",
                          "DO 2",
                          "W3",
                          "I1",
                          "E2",
                          "1e3",
                          "*",
                          "Q",
                          "L2",
                          "<b>",
                          "S500",
                          "T2",
                          "%"};
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 6);
  BxLexer lx;
  std::string error;
  int passed = 0, kept = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string line;
    for (int n = count(rng); n > 0; --n) line += pieces[pick(rng)];
    // Only passed lines are checked. Keeping a line that steers nothing costs just a tokenizing,
    // whereas passing one that does would lose a table entry.
    if (bx::interp::may_steer_flow(line)) {
      ++kept;
      continue;
    }
    ++passed;
    // A line that fails to tokenize has nothing to classify, yet it still counts as passed.
    if (!lx.tokenize(line, 1, error)) continue;
    int32_t label = 0;
    EXPECT_FALSE(bx::interp::classify_oword_line(lx)) << line;
    EXPECT_FALSE(bx::interp::program_number_of(lx)) << line;
    EXPECT_FALSE(bx::interp::n_number_of(lx)) << line;
    EXPECT_EQ(bx::interp::classify_while_line(lx, label), bx::interp::BxLoopLine::None) << line;
    EXPECT_EQ(bx::interp::classify_if_line(lx), bx::interp::BxBranchLine::None) << line;
  }
  // Both floors are needed: a filter that kept every line would never reach the checks above.
  EXPECT_GT(passed, 1000);
  EXPECT_GT(kept, 1000);
}

TEST(PrescanFilter, KeepsEveryFlowLetter) {
  for (const char* line : {"O1", "o1", "N1", "n1", "WHILE", "while", "END 1", "end 1", "IF", "if"}) {
    EXPECT_TRUE(bx::interp::may_steer_flow(line)) << line;
  }
  // This line has none of the letters O, N, W, E or I, not even in its comment.
  EXPECT_FALSE(bx::interp::may_steer_flow("G1 X1.5 Y-2 F100 (cut)"));
}

}  // namespace
