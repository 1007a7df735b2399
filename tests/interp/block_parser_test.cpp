/*
 * Parses single lines and checks the resulting block: words, comments, O-words, flow words,
 * subprogram calls and refusals. Parsing is not free of side effects, since parameter references
 * are evaluated and assignments carried out as the line is read, so many tests preset or inspect
 * the interpreter's state around parse(). The last tests cover the letter mask and the first-word
 * index, which are shortcuts that must agree with a plain search through the words.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "interp_fixture.h"

namespace {

using bxtest::InterpTest;

class BlockParser : public InterpTest {};

TEST_F(BlockParser, WordsNumberAndComment) {
  const BxBlock b = parse("N10 G1 X1.5 F100 (cut)");
  EXPECT_TRUE(b.has_n);
  EXPECT_EQ(b.n, 10);
  ASSERT_EQ(b.words.size(), 3u);
  EXPECT_EQ(b.words[0].letter, 'G');
  EXPECT_EQ(b.words[0].value, 1);
  EXPECT_EQ(b.words[1].letter, 'X');
  EXPECT_EQ(b.words[1].value, 1.5);
  EXPECT_EQ(b.words[2].letter, 'F');
  EXPECT_EQ(b.comment, "cut");
  EXPECT_EQ(b.line, interp_.line_counter);
}

TEST_F(BlockParser, FirstNonEmptyCommentIsKept) {
  EXPECT_EQ(parse("(first) (second)").comment, "first");
  // An empty comment does not take the place of a later one with text.
  EXPECT_EQ(parse("() (second)").comment, "second");
}

TEST_F(BlockParser, PercentLine) {
  const BxBlock b = parse("%");
  EXPECT_TRUE(b.percent);
  EXPECT_TRUE(b.words.empty());
}

TEST_F(BlockParser, IntegerLiteralFlag) {
  // The flag depends on how the number was written, not on its value: P1000 and P1000. are equal,
  // yet only the first is an integer literal, and a parameter reference never counts as one.
  EXPECT_TRUE(parse("G4 P1000").first('P')->integer_literal);
  EXPECT_FALSE(parse("G4 P1000.").first('P')->integer_literal);
  EXPECT_FALSE(parse("G4 P#1").first('P')->integer_literal);
}

TEST_F(BlockParser, BlockQueries) {
  const BxBlock b = parse("G38.2 G1 X1 X2 M3.4");
  // G codes are matched with their tenths digit, so 38.2 and 38.3 differ, while has_m(3) accepts
  // M3.4. With a letter repeated, value_or gives the first value.
  EXPECT_TRUE(b.has_g(38.2));
  EXPECT_TRUE(b.has_g(1.0));
  EXPECT_FALSE(b.has_g(38.3));
  EXPECT_EQ(b.words_of('X'), (std::vector<double>{1, 2}));
  EXPECT_EQ(b.value_or('X', 0), 1);
  EXPECT_EQ(b.value_or('Y', -4), -4);
  EXPECT_TRUE(b.has_m(3));
}

TEST_F(BlockParser, OWords) {
  state().params[5] = 8;
  BxBlock call = parse("o100 call [1] [2+3] [#5]");
  EXPECT_EQ(call.o_name, "100");
  EXPECT_EQ(call.o_kind, BxOKind::Call);
  // Arguments are evaluated while parsing: [2+3] is stored as 5 and [#5] as the 8 set above.
  EXPECT_EQ(call.args, (std::vector<double>{1, 5, 8}));

  BxBlock loop = parse("o<loop> while [#1 LT 10]");
  EXPECT_EQ(loop.o_name, "LOOP");
  EXPECT_EQ(loop.o_kind, BxOKind::While);
  EXPECT_TRUE(loop.has_value);
  // The condition is already reduced to a number: #1 is 0, which is less than 10, so the value is
  // 1.
  EXPECT_EQ(loop.value, 1);

  BxBlock bare_if = parse("o100 if");
  EXPECT_EQ(bare_if.o_kind, BxOKind::If);
  // has_value keeps an O-word without a condition apart from one whose condition reads 0.
  EXPECT_FALSE(bare_if.has_value);

  // Names are folded to upper case and lose underscores, but a numeric name keeps its leading
  // zero, so o0100 and o100 are different names.
  EXPECT_EQ(parse("o<My_Sub> sub").o_name, "MYSUB");
  EXPECT_EQ(parse("O0100 endsub").o_name, "0100");
  EXPECT_EQ(parse("o1 frobnicate").o_kind, BxOKind::None);
}

TEST_F(BlockParser, FanucFlowWords) {
  state().params[1] = 1;
  BxBlock ifgoto = parse("IF [#1 GT 0] GOTO 20");
  EXPECT_TRUE(ifgoto.has_goto);
  EXPECT_TRUE(ifgoto.goto_if);
  EXPECT_EQ(ifgoto.goto_target, 20);
  // A conditional GOTO is reported with its target and its condition's value; the parser leaves
  // the jump to whoever runs the block.
  EXPECT_EQ(ifgoto.value, 1);

  BxBlock go = parse("GOTO 5");
  EXPECT_TRUE(go.has_goto);
  EXPECT_FALSE(go.goto_if);
  EXPECT_EQ(go.goto_target, 5);

  BxBlock wd = parse("WHILE [#2 LT 3] DO 1");
  EXPECT_TRUE(wd.while_do);
  EXPECT_EQ(wd.loop_label, 1);
  BxBlock end = parse("END 1");
  EXPECT_TRUE(end.end_loop);
  EXPECT_EQ(end.loop_label, 1);
  EXPECT_TRUE(parse("ENDIF").endif_line);
  EXPECT_TRUE(parse("ELSE").else_line);
  EXPECT_TRUE(parse("IF [1] THEN").then);
}

TEST_F(BlockParser, M98AndM99) {
  BxBlock call = parse("M98 P1000 L3");
  EXPECT_TRUE(call.m98);
  EXPECT_EQ(call.m98_program, 1000);
  EXPECT_EQ(call.m98_repeats, 3);
  // A fractional program number is rounded, not cut: 12.6 gives 13.
  EXPECT_EQ(parse("M98 P12.6").m98_program, 13);
  BxBlock bare = parse("M98");
  // -1 marks a missing P word, while a missing L means one run.
  EXPECT_EQ(bare.m98_program, -1);
  EXPECT_EQ(bare.m98_repeats, 1);
  EXPECT_TRUE(parse("M99").m99);
}

TEST_F(BlockParser, AssignmentsHappenInLineOrder) {
  // X reads the 7 stored earlier on the same line, so assignments cannot be put off until the
  // whole line is parsed.
  BxBlock b = parse("#1 = 7 X#1");
  EXPECT_EQ(b.value_or('X', 0), 7);
  parse("#<feed> = 250");
  EXPECT_EQ(state().named_params.at("FEED"), 250);
  parse("#1=[2+3]");
  EXPECT_EQ(state().params[1], 5);
}

TEST_F(BlockParser, IndirectAndComputedAssignments) {
  state().params[1] = 4;
  parse("#[1+2]=5");
  EXPECT_EQ(state().params[3], 5);
  // The inner #1 is read first and gives 4, so the 9 goes into parameter 4 and not into parameter
  // 1.
  parse("##1=9");
  EXPECT_EQ(state().params[4], 9);
}

TEST_F(BlockParser, RefusedAssignments) {
  struct Case {
    const char* text;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"#6000=1", -5, "Param index 6000 out of range"},
      {"#0=1", -5, "Param index 0 out of range"},
      {"#[6000]=1", -5, "Computed param index out of range"},
      {"#1 = 2 + 3", -2,
       "Operator '+' after the value of #1: put the expression in brackets, as in #1=[2+3]"},
      {"G1 X1+2", -2, "Operator '+' after the value of X: put the expression in brackets, as in X[1+2]"},
      {"G1 X1,5", -2, "Decimal comma in number at col 4: write a decimal point (1.5, not 1,5)"},
      {"X", -2, "Expected word value"},
      {"G1 X[SQRT[-1]]", -2, "X word value is not a finite number"},
      {"G[1e308*10]", -2, "G word value is not a finite number"},
      {"ELSEX", -2, "Unexpected token 'L' in word value"},
  };
  // The message is compared as well as the code, because several different mistakes share code -2.
  // ELSEX, for example, is not taken as ELSE: E is read as a word letter and L is then no value
  // for it.
  for (const Case& c : cases) {
    const BxError e = parse_error(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, interp_.line_counter) << c.text;
  }
  EXPECT_EQ(state().params[1], 0.0);  // "#1 = 2 + 3" stored nothing
}

// An assignment after a condition that reads false belongs to the branch that
// is not taken.
TEST_F(BlockParser, AssignmentsOnUntakenBranchesDoNotHappen) {
  state().params[1] = 0;
  // The condition is false with #1 at 0, so the value after THEN must not be stored even though
  // the line itself parses.
  parse("IF [#1 EQ 1] THEN #2=5");
  EXPECT_EQ(state().params[2], 0);
  parse("IF [#1 NE 0] THEN #2=[10/#1]");  // the guard keeps the division from running
  EXPECT_EQ(state().params[2], 0);
  parse("#3=1 IF [#1 EQ 1] THEN #4=1");  // before the condition: done
  EXPECT_EQ(state().params[3], 1);
  EXPECT_EQ(state().params[4], 0);
  state().params[1] = 1;
  parse("IF [#1 EQ 1] THEN #2=5");
  EXPECT_EQ(state().params[2], 5);
  // The same rule holds for an O-word if and for WHILE, not just for IF ... THEN.
  parse("o7 if [0] #6=1");
  EXPECT_EQ(state().params[6], 0);
  BxBlock w = parse("WHILE [0] DO 2 #7=1");
  EXPECT_TRUE(w.while_do);
  EXPECT_EQ(state().params[7], 0);
}

TEST_F(BlockParser, ValuesBecomeSaturatedIntegers) {
  BxBlock b = parse("N1e30 GOTO 99999999999");
  // Values beyond the int range stop at its limits instead of being converted out of range, which
  // would be undefined behaviour in C++.
  EXPECT_EQ(b.n, 2147483647);
  EXPECT_EQ(b.goto_target, 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int before the minus sign is
  // applied.
  EXPECT_EQ(parse("M98 P-1e20").m98_program, -2147483647 - 1);
}

TEST_F(BlockParser, FixtureParametersFollowTheOffsetTable) {
  state().units = Inches;
  state().wcs_offsets[1].x = 25.4;
  state().wcs_offsets[1].a = 90;
  state().active_wcs = 1;
  parse("G0");
  // Parameter 5220 counts fixtures from 1, so active index 1 reads as 2. The fixtures' values lie
  // 20 apart from 5221, so 5241 is X of the second one: 25.4 mm shown as 1 inch.
  EXPECT_EQ(state().params[5220], 2);
  EXPECT_DOUBLE_EQ(state().params[5241], 1.0);
  EXPECT_DOUBLE_EQ(state().params[5244], 90.0);  // rotary: never scaled
  double v = 0;
  EXPECT_TRUE(interp_.fixture_param_get(5241, v));
  EXPECT_DOUBLE_EQ(v, 1.0);
  EXPECT_FALSE(interp_.fixture_param_get(5230, v));  // 5221 + 9
  // 5401 is 5221 + 9 * 20, just past the ninth fixture; 5230 above falls in the gap after the nine
  // axes of the first.
  EXPECT_FALSE(interp_.fixture_param_get(5401, v));

  sink_.clear();
  parse("#5241=2");
  // Writing works in the other direction: 2 inches are stored as 50.8 mm, and as this fixture is
  // the active one the sink is told at once.
  EXPECT_DOUBLE_EQ(state().wcs_offsets[1].x, 50.8);
  ASSERT_EQ(sink_.count("set_work_offset"), 1u);
  EXPECT_DOUBLE_EQ(sink_.calls_of("set_work_offset")[0].numbers[0], -(-50.8));
}

TEST_F(BlockParser, PlainMoves) {
  struct Case {
    int motion_mode;
    const char* text;
    bool plain;
  };
  const Case cases[] = {
      {1, "X1", true},     {2, "Y1", true},      {3, "X1", false},        {3, "G1 X1", true},
      {1, "G2 X1", false}, {1, "G92 X1", false}, {1, "G10 L2 X1", false}, {1, "G43.1 Z1", false},
      {1, "G0", false},    {0, "G0 W1", true},   {1, "G81 X1", false},    {1, "G17 X1", true},
  };
  // The answer depends on the mode in force as well as the words. A bare X1 is plain in modes 1
  // and 2 but not in 3, where the block needs its own G1. G0 with no axis word is no move, and
  // G92, G10 or G43.1 use axis words for something else.
  for (const Case& c : cases) {
    state().motion_mode = c.motion_mode;
    EXPECT_EQ(interp_.is_plain_move(parse(c.text)), c.plain) << c.text;
  }
}

}  // namespace

namespace {

TEST_F(BlockParser, LetterMaskFollowsTheWords) {
  BxBlock b = parse("G1 X1 F5");
  EXPECT_TRUE(b.may_have(BxBlock::letter_bit('G')));
  // With several bits the question is whether any of the letters may be present: X is, although M
  // is not.
  EXPECT_TRUE(b.may_have(BxBlock::letter_bit('X') | BxBlock::letter_bit('M')));
  EXPECT_FALSE(b.may_have(BxBlock::letter_bit('M')));
  b.clear();
  // Asking for every letter at once shows that clear() empties the mask together with the words.
  EXPECT_FALSE(b.may_have(~0u));
  // Words pushed without add_word: the mask cannot tell, so it says maybe.
  b.words.push_back(BxWord{'M', 3, true});
  EXPECT_TRUE(b.may_have(BxBlock::letter_bit('M')));
}

}  // namespace

namespace {

// The letter index of add_word must answer as the word-by-word search does.
TEST(BlockWords, FirstAgreesWithTheSearch) {
  const char letters[] = {'G', 'X', 'Y', 'M', 'F', 'N', 'A', 'Z', 'a', '#'};
  // A fixed seed gives the same blocks on every run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<size_t> pick(0, std::size(letters) - 1);
  std::uniform_int_distribution<int> count(0, 8);
  BxBlock b;
  for (int k = 0; k < 3000; ++k) {
    b.clear();
    // Up to eight words drawn from ten letters often repeat a letter, and a block may also stay
    // empty; the lower-case 'a' and '#' test letters outside A to Z.
    for (int n = count(rng); n > 0; --n) b.add_word(BxWord{letters[pick(rng)], double(n), true});
    // Now and then a word goes in without add_word: the index must not answer.
    if (k % 7 == 0) b.words.push_back(BxWord{letters[pick(rng)], -1.0, false});
    for (char letter : letters) {
      const BxWord* expected = nullptr;
      for (const BxWord& w : b.words) {
        if (w.letter == letter) {
          expected = &w;
          break;
        }
      }
      // Pointers are compared, not values, so for a repeated letter the answer must be the very
      // first word, and for an absent one it must be null.
      ASSERT_EQ(b.first(letter), expected) << letter;
    }
  }
}

}  // namespace
