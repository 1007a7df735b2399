/*
 * Checks how the text after a word's letter becomes a number: arithmetic, functions, numbered and
 * named parameters, and the errors for bad input. The helper splits the text into tokens and
 * evaluates them against its own parameter tables, so a test fills the tables first and then asks
 * for a value. Most cases are rows of text and expected result, each run on a new helper so that
 * nothing carries over. The last test calls the condition evaluator directly, to see where it
 * stops in the token list.
 */
#include "interp/expression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Holds the tables and the lexer an evaluation refers to; the context takes pointers to the
// tables, so they must outlive the call.
struct Evaluator {
  std::vector<double> params = std::vector<double>(kBxParamCount, 0.0);
  std::unordered_map<std::string, double> named;
  BxLexer lexer;

  // Evaluates text as a word value (what follows a letter).
  BxResult<double> word(const std::string& text, size_t* stop = nullptr) {
    std::string err;
    // The same line number 7 goes to the lexer error and to the evaluator, so the error tests can
    // expect 7 whichever of them refuses the text.
    if (!lexer.tokenize(text, 7, err)) return bx_error_parse(err, 7);
    BxEvalContext ctx{&params, &named, 0};
    size_t i = 0;
    auto r = eval_word_value(ctx, lexer.tokens, i, 7);
    if (stop != nullptr) *stop = i;
    return r;
  }
};

TEST(Expression, ValuesAndPrecedence) {
  struct Case {
    const char* text;
    double value;
  };
  // Powers group from the left, so 2**3**2 is 8**2 = 64, and a sign binds tighter than a power, so
  // -2**2 is 4. MOD keeps the sign of the dividend. ROUND takes halves away from zero. BIN reads
  // decimal digits as hex digits, 12 becoming 0x12 = 18, and BCD goes the other way. The outermost
  // closing bracket may be missing at the end of the text.
  const Case cases[] = {
      {"[2 + 3 * 4]", 14},
      {"[1 GT 2 OR 3 LT 4]", 1},
      {"[10 MOD 3]", 1},
      {"[-7 MOD 3]", -1},
      {"[2**3**2]", 64},
      {"[-2**2]", 4},
      {"[1 EQ 2]", 0},
      {"[1GT2]", 0},
      {"[1 NE 2]", 1},
      {"[3 GE 3 AND 2 LE 1]", 0},
      {"[1 XOR 1]", 0},
      {"[0 XOR 5]", 1},
      {"[8 / 4 / 2]", 1},
      {"[10 - 2 - 3]", 5},
      {"[+5]", 5},
      {"--5", 5},
      {"-[2]", -2},
      {"[[1+2]", 3},
      {"[1+2", 3},
      {"ATAN[1][1]", 45},
      {"[ATAN[1][-1]]", 135},
      {"FUP[-1.2]", -2},
      {"FUP[1.2]", 2},
      {"FUP[3]", 3},
      {"FIX[-1.7]", -1},
      {"ROUND[2.5]", 3},
      {"ROUND[-2.5]", -3},
      {"ABS[-4]", 4},
      {"SQRT[16]", 4},
      {"BIN[12]", 18},
      {"BIN[1234]", 4660},
      {"BCD[18]", 12},
      {"BCD[4660]", 1234},
      {"BIN[-3]", 0},
      {"EXP[0]", 1},
      {"LN[1]", 0},
      {"LOG[1000]", 3},
      {"[SIN[90]]", 1},
      {"COS[0]", 1},
      {"ASIN[1]", 90},
      {"ACOS[1]", 0},
      {"TAN[45]", 1},
  };
  for (const Case& c : cases) {
    Evaluator e;
    auto r = e.word(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_NEAR(r.value(), c.value, 1e-12) << c.text;
  }
}

// A NaN is unequal even to itself, and functions outside their domain return NaN or infinity
// instead of an error, unlike a division by zero.
TEST(Expression, NanComparisonsAndNonErrors) {
  Evaluator e;
  e.params[1] = std::nan("");
  EXPECT_EQ(e.word("[#1 EQ #1]").value(), 0.0);
  EXPECT_EQ(e.word("[#1 NE 1]").value(), 1.0);
  EXPECT_EQ(e.word("[#1 LT 1]").value(), 0.0);
  EXPECT_TRUE(std::isnan(e.word("SQRT[-1]").value()));
  EXPECT_TRUE(std::isnan(e.word("ASIN[2]").value()));
  EXPECT_TRUE(std::isinf(e.word("LN[0]").value()));
}

TEST(Expression, ErrorsCarryTheirTextCodeAndLine) {
  struct Case {
    const char* text;
    int code;
    const char* message;
  };
  // Code -2 covers syntax and division errors, -5 a parameter index outside 1 to 5602. An inner
  // bracket must be closed, though the outermost need not be. A huge index is clamped to the
  // largest int before it is refused, and ##1 fails because #1 holds 0, which is no valid index.
  const Case cases[] = {
      {"[1/0]", -2, "Division by zero"},
      {"[1 MOD 0]", -2, "MOD by zero"},
      {"[--1]", -2, "Unexpected token '-' in expression"},
      {"[[1+2", -2, "Expected ']'"},
      {"ATAN[1]/[1]", -2, "ATAN requires two arguments"},
      {"FOO[1]", -2, "Unknown function: FOO"},
      {"[1 +", -2, "Unexpected end of expression"},
      {"[X]", -2, "Unexpected token 'X' in expression"},
      {"[]", -2, "Unexpected token ']' in expression"},
      {"", -2, "Expected word value"},
      {"+1", -2, "Unexpected token '+' in word value"},
      {"X", -2, "Unexpected token 'X' in word value"},
      {"#", -2, "Expected parameter number after #"},
      {"#]", -2, "Expected parameter index after #"},
      {"#0", -5, "Param index 0 out of range"},
      {"#5603", -5, "Param index 5603 out of range"},
      {"#1e20", -5, "Param index 2147483647 out of range"},
      {"##1", -5, "Indirect param index out of range"},
      {"#[0]", -5, "Computed param index out of range"},
      {"#[SQRT[-1]]", -5, "Computed param index out of range"},
      {"#[6000]", -5, "Computed param index out of range"},
  };
  for (const Case& c : cases) {
    Evaluator e;
    auto r = e.word(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, 7) << c.text;
  }
}

TEST(Expression, ParameterReferences) {
  Evaluator e;
  e.params[1] = 3;
  e.params[3] = 42;
  e.params[5602] = 9;
  // The lookup of #<my_var2> finds this key, so letter case and underscores in a name make no
  // difference.
  e.named["MYVAR2"] = 2.5;
  EXPECT_EQ(e.word("#1.9").value(), 3);  // index truncated
  EXPECT_EQ(e.word("##1").value(), 42);
  EXPECT_EQ(e.word("#[1+2]").value(), 42);
  EXPECT_EQ(e.word("#5602").value(), 9);
  EXPECT_EQ(e.word("#<my_var2>").value(), 2.5);
  EXPECT_EQ(e.word("#<undefined>").value(), 0.0);
}

TEST(Expression, ExistsAnswersWhetherTheParameterExists) {
  Evaluator e;
  // The value is 0 on purpose: EXISTS must answer for the presence of the name, since an undefined
  // name also reads as 0.
  e.named["FEED"] = 0.0;
  EXPECT_EQ(e.word("EXISTS[#<feed>]").value(), 1.0);
  EXPECT_EQ(e.word("EXISTS[#<nothing>]").value(), 0.0);
  EXPECT_TRUE(e.named.find("NOTHING") == e.named.end());  // asking creates nothing
  EXPECT_EQ(e.word("EXISTS[#12]").value(), 1.0);
  EXPECT_EQ(e.word("EXISTS[#6000]").value(), 0.0);
  EXPECT_EQ(e.word("EXISTS[5]").value(), 0.0);
}

// Deep nesting is an error, never a stack overflow.
TEST(Expression, NestingIsBounded) {
  // Each of the four texts nests by a different route (brackets, signs, parameter marks, a
  // function's argument), and each route needs the depth limit, or recursion this deep could use
  // up the stack.
  const int n = 100000;
  const std::string brackets = std::string(n, '[') + "1" + std::string(n, ']');
  const std::string signs = std::string(n, '-') + "1";
  std::string hashes(n, '#');
  hashes += "1";
  for (const std::string& text : {brackets, signs, hashes, "SIN" + brackets}) {
    Evaluator e;
    auto r = e.word(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, -2);
    EXPECT_NE(r.error().message.find("nested too deeply"), std::string::npos) << r.error().message;
  }
  Evaluator e;
  // Sixty levels must still evaluate, so the limit cannot be lowered below that.
  const std::string fine = std::string(60, '[') + "1" + std::string(60, ']');
  EXPECT_TRUE(e.word(fine).ok());
}

TEST(Expression, ConditionSkipsItsBrackets) {
  Evaluator e;
  std::string err;
  ASSERT_TRUE(e.lexer.tokenize("[1 LT 2] DO", 1, err));
  BxEvalContext ctx{&e.params, &e.named, 0};
  size_t i = 0;
  auto r = eval_condition(ctx, e.lexer.tokens, i, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 1.0);
  // The index is left on the first token after the closing bracket, so the caller can go on to
  // read DO; the lexer gives its D as a separate token.
  EXPECT_EQ(e.lexer.tokens[i].text, "D");
}

}  // namespace
