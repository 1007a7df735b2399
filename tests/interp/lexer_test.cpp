/*
 * Feeds single lines to the lexer and checks the kind, text, value and column of the tokens it
 * leaves, the last of which is End. Letters come out in upper case, while number text stays as
 * written. The helpers lex and expect_tokens compare kinds and texts; tests that need values,
 * columns or error messages call tokenize themselves. A seeded run at the end compares number
 * values with std::from_chars.
 */
#include "interp/lexer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cstdint>

namespace {

using K = BxTokenKind;

struct Tok {
  K kind;
  std::string text;
};

// Takes the lexer from the caller so that a test can pass several lines through the same one and
// see what carries over. EXPECT is used because ASSERT does not compile in a function that returns
// a value.
std::vector<Tok> lex(const std::string& line, BxLexer& lexer) {
  std::string err;
  EXPECT_TRUE(lexer.tokenize(line, 1, err)) << line << ": " << err;
  std::vector<Tok> out;
  for (const BxToken& t : lexer.tokens) out.push_back({t.kind, t.text});
  return out;
}

std::vector<Tok> lex(const std::string& line) {
  BxLexer lexer;
  return lex(line, lexer);
}

void expect_tokens(const std::string& line, const std::vector<Tok>& want) {
  const auto got = lex(line);
  // The sizes must match before the loop indexes both lists. ASSERT leaves only this helper, so
  // the calling test goes on with its next line.
  ASSERT_EQ(got.size(), want.size()) << line;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << line << " token " << i;
    EXPECT_EQ(got[i].text, want[i].text) << line << " token " << i;
  }
}

TEST(Lexer, WordsNumbersAndComment) {
  expect_tokens("G1 X1.5 (move) Y2", {{K::Letter, "G"},
                                      {K::Number, "1"},
                                      {K::Letter, "X"},
                                      {K::Number, "1.5"},
                                      {K::Comment, "move"},
                                      {K::Letter, "Y"},
                                      {K::Number, "2"},
                                      {K::End, ""}});
}

TEST(Lexer, TokenKindsKeepTheirNumbers) {
  // A kind inserted or moved between these three shifts the later numbers and fails here.
  EXPECT_EQ(static_cast<int>(K::Letter), 0);
  EXPECT_EQ(static_cast<int>(K::Operator), 8);
  EXPECT_EQ(static_cast<int>(K::End), 11);
}

TEST(Lexer, NestedCommentIsOneToken) { expect_tokens("(a (b) c)", {{K::Comment, "a (b) c"}, {K::End, ""}}); }

// An unclosed comment ends with its line: the next line is code again.
TEST(Lexer, UnclosedCommentEndsWithItsLine) {
  BxLexer lexer;
  auto first = lex("G0 (unclosed", lexer);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[2].kind, K::Comment);
  EXPECT_EQ(first[2].text, "unclosed");
  EXPECT_EQ(lexer.comment_depth, 0);
  // The same lexer reads on, so a comment still open would give a Comment token here instead of
  // the letter S.
  auto second = lex("still) G0", lexer);
  EXPECT_EQ(second[0].kind, K::Letter);
  EXPECT_EQ(second[0].text, "S");
}

TEST(Lexer, StarLineAndSemicolonAreComments) {
  // Only blanks stand before this star, which makes the whole line a comment; between two numbers,
  // as in 2**3 below, stars form an operator.
  expect_tokens("  * whole line G0", {{K::Comment, " whole line G0"}, {K::End, ""}});
  expect_tokens("G0 ; rest X1", {{K::Letter, "G"}, {K::Number, "0"}, {K::Comment, " rest X1"}, {K::End, ""}});
}

TEST(Lexer, KeywordOperatorsStandApartFromLetters) {
  expect_tokens("[1 EQ 2]", {{K::LBracket, "["},
                             {K::Number, "1"},
                             {K::Operator, "EQ"},
                             {K::Number, "2"},
                             {K::RBracket, "]"},
                             {K::End, ""}});
  // 1E is an exponent, so Q stays a letter.
  expect_tokens("[1EQ2]", {{K::LBracket, "["},
                           {K::Number, "1E"},
                           {K::Letter, "Q"},
                           {K::Number, "2"},
                           {K::RBracket, "]"},
                           {K::End, ""}});
  // A g cannot continue a number, so the keyword is found directly after the digit; its text is
  // put in upper case.
  expect_tokens("[1gt2]", {{K::LBracket, "["},
                           {K::Number, "1"},
                           {K::Operator, "GT"},
                           {K::Number, "2"},
                           {K::RBracket, "]"},
                           {K::End, ""}});
  // MODE and SIN are letter runs.
  const auto mode = lex("MODE");
  // Four letters and End: MOD is not taken as an operator when another letter follows it.
  EXPECT_EQ(mode.size(), 5u);
  EXPECT_EQ(mode[0].kind, K::Letter);
  expect_tokens("2**3", {{K::Number, "2"}, {K::Operator, "**"}, {K::Number, "3"}, {K::End, ""}});
}

TEST(Lexer, NumberForms) {
  BxLexer lexer;
  std::string err;
  ASSERT_TRUE(lexer.tokenize("x1e", 1, err));
  EXPECT_EQ(lexer.tokens[0].text, "X");
  EXPECT_EQ(lexer.tokens[1].text, "1e");
  // An exponent letter without digits belongs to the number's text but leaves its value alone, so
  // 1e is 1.
  EXPECT_EQ(lexer.tokens[1].value, 1.0);
  ASSERT_TRUE(lexer.tokenize("X.5 Y-2.25e1", 1, err));
  EXPECT_EQ(lexer.tokens[1].value, 0.5);
  // The minus is token 3 on its own, so the number after it is positive: 2.25e1 is 22.5.
  EXPECT_EQ(lexer.tokens[4].value, 22.5);
  EXPECT_EQ(lexer.tokens[1].column, 1);
}

TEST(Lexer, BadNumbersFailWithTheirColumn) {
  struct Case {
    const char* line;
    const char* message;
  };
  // Columns count from 0 and name the start of the number: in G1 X1e999 the X is at 3 and the
  // number at 4. The first case has no digit at all, and the second is too large for a double.
  const Case cases[] = {
      {"X.", "Bad number at col 1"},
      {"G1 X1e999", "Bad number at col 4"},
      {"G1 X1,5", "Decimal comma in number at col 4: write a decimal point (1.5, not 1,5)"},
  };
  for (const Case& c : cases) {
    BxLexer lexer;
    std::string err;
    EXPECT_FALSE(lexer.tokenize(c.line, 1, err)) << c.line;
    EXPECT_EQ(err, c.message) << c.line;
  }
}

TEST(Lexer, CommaBetweenAssignmentsIsDropped) {
  // Here the comma leaves no token, while in X1,5 above, where a digit follows, it is an error.
  expect_tokens("#1=5,#2=6", {{K::Hash, "#"},
                              {K::Number, "1"},
                              {K::Operator, "="},
                              {K::Number, "5"},
                              {K::Hash, "#"},
                              {K::Number, "2"},
                              {K::Operator, "="},
                              {K::Number, "6"},
                              {K::End, ""}});
}

TEST(Lexer, TrailingBlanksAreCutBeforeTheEndColumn) {
  BxLexer lexer;
  std::string err;
  ASSERT_TRUE(lexer.tokenize("G0  \r\n", 1, err));
  EXPECT_EQ(lexer.tokens.back().kind, K::End);
  EXPECT_EQ(lexer.tokens.back().column, 2);
}

// A host that switches to a locale with a decimal comma must not change how
// numbers read.
TEST(Lexer, NumbersIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later setlocale call may overwrite the string it returned.
  const std::string saved = previous != nullptr ? previous : "C";
  // A failed call leaves the locale as it was, so on a machine with neither locale the test still
  // runs, but under the current one.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  BxLexer lexer;
  std::string err;
  ASSERT_TRUE(lexer.tokenize("X1.25", 1, err));
  EXPECT_EQ(lexer.tokens[1].value, 1.25);
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Lexer, WordAtAndCursor) {
  BxLexer lexer;
  std::string err;
  ASSERT_TRUE(lexer.tokenize("WHILE [1] DO 2", 1, err));
  size_t next = 0;
  // Letters are separate tokens: WHILE takes tokens 0 to 4, so next is 5, the bracket. The second
  // argument limits the letters read, so 3 gives WHI.
  EXPECT_EQ(lexer.word_at(0, 8, next), "WHILE");
  EXPECT_EQ(next, 5u);
  EXPECT_EQ(lexer.word_at(0, 3), "WHI");
  EXPECT_EQ(lexer.word_at(5, 8), "");
  EXPECT_TRUE(lexer.at_end(lexer.tokens.size() - 1));
  // An index past the last token counts as the end and token_at gives End for it, so a caller may
  // look ahead without a bounds check.
  EXPECT_TRUE(lexer.at_end(1000));
  EXPECT_EQ(lexer.token_at(1000).kind, K::End);
}

}  // namespace

namespace {

// The lexer's short-decimal path must read every number exactly as
// std::from_chars does.
TEST(Lexer, NumbersReadExactlyAsFromChars) {
  uint64_t seed = 12345;
  auto next = [&seed] {
    // A linear congruential generator on wrapping 64-bit arithmetic. The shift drops the low bits,
    // which repeat soonest, and leaves 31. The fixed seed makes a failure repeatable.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  BxLexer lexer;
  std::string err;
  for (int n = 0; n < 20000; ++n) {
    std::string text = std::to_string(next() % 100000000);
    // The point may fall anywhere from before the first digit to after the last, so forms such as
    // .123 and 123. occur too.
    const size_t point = next() % (text.size() + 1);
    text.insert(point, ".");
    // One number in three gets up to seven more digits, for at most 15 in all.
    if (next() % 3 == 0) text += std::to_string(next() % 10000000);
    ASSERT_TRUE(lexer.tokenize("X" + text, 1, err)) << text << " seed " << 12345;
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    // The comparison is exact: a difference in the last bit fails.
    ASSERT_EQ(lexer.tokens[1].value, want) << text;
  }
}

}  // namespace
