// Plain word lines read straight from the text must give the block the
// lexer and the word parser give, and every other line must be left to them.

#include "interp/plain_words.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "block_compare.h"
#include "interp/interp.h"
#include "support/recording_sink.h"

namespace {

// Random lines of plain words and of everything that must not pass for them:
// both paths on two interpreters agree on the block, the error and the
// parameters.
TEST(PlainWords, AgreeWithTheGeneralPath) {
  // Order matters here: the first sixteen entries, "G1" to "T1", are the plain words that the
  // index `% 16` below picks from. A new plain word belongs among them together with a larger
  // modulus, and anything else goes after "T1".
  const char* pieces[] = {"G1",
                          "g0",
                          "X12.375",
                          "Y-3",
                          "y-.5",
                          "Z 4",
                          "F1200",
                          "N10",
                          "n7.9",
                          "M3",
                          "M98",
                          "P12",
                          "L2",
                          "M99",
                          "S500",
                          "T1",
                          "X1E2",
                          "x1e-2",
                          "X1,5",
                          "1.5",
                          ".",
                          "-",
                          " ",
                          "\t",
                          "X",
                          "X.",
                          "X5.",
                          "X0.000000000000001",
                          "X1234567890123456",
                          "#1=2",
                          "[1+2]",
                          "(c)",
                          ";note",
                          "O100",
                          "IF",
                          "EQ",
                          "*",
                          "+",
                          "GOTO5",
                          "X--1",
                          "N-3",
                          "\r",
                          "$",
                          "G1X2Y3",
                          "X-0",
                          "X#1",
                          "A9.99",
                          "G43.4",
                          "H2",
                          "N",
                          "G92.1",
                          "X1.",
                          "e"};
  // The fixed seed repeats the same lines on each run with the same standard library, so a failing
  // line can be reproduced.
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 7);
  // Three pieces in ten run straight into the next, so "G1" and "Y-3" can also arrive as "G1Y-3".
  std::bernoulli_distribution plain_only(0.5), spaced(0.7);
  bxtest::RecordingSink sink_a, sink_b;
  // Each path gets its own interpreter and sink, so parameters changed by one parse cannot leak
  // into the other.
  BxInterp a(BxInterpConfig(), &sink_a), b(BxInterpConfig(), &sink_b);
  BxBlock block_a, block_b;
  int plain = 0;
  for (int k = 0; k < 6000; ++k) {
    std::string line;
    const bool only = plain_only(rng);
    // A count of zero leaves the line empty, which both paths must also agree on.
    for (int n = count(rng); n > 0; --n) {
      // Half the lines from the first pieces only, which are plain words.
      const char* piece = pieces[only ? pick(rng) % 16 : pick(rng)];
      line += piece;
      if (spaced(rng)) line += ' ';
    }
    bx::interp::BxPlainLine read;
    // The direct read only feeds the tally checked at the end; the comparison itself uses the two
    // parse calls.
    if (bx::interp::read_plain_words(line, read)) ++plain;
    // Both counters advance together because the line stored in an error is compared too.
    ++a.line_counter;
    ++b.line_counter;
    const BxMaybeError err_a = a.parse_block_into(line, block_a);
    const BxMaybeError err_b = b.parse_block_tokens(line, block_b);
    // This must be an ASSERT: the code below dereferences both errors once the first one is set.
    ASSERT_EQ(err_a.has_value(), err_b.has_value()) << line;
    if (err_a) {
      EXPECT_EQ(err_a->code, err_b->code) << line;
      EXPECT_EQ(err_a->message, err_b->message) << line;
      EXPECT_EQ(err_a->line, err_b->line) << line;
      continue;
    }
    bxtest::expect_same_block(block_a, block_b, line);
    const auto& pa = a.state().params;
    const auto& pb = b.state().params;
    ASSERT_EQ(pa.size(), pb.size());
    // Comparing bytes tells -0.0 from 0.0 and lets equal NaNs match, which `==` on doubles would
    // not do.
    ASSERT_EQ(std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(double)), 0) << line;
  }
  // About 3000 of the 6000 lines use only the first sixteen pieces. The floor keeps the test from
  // passing when the direct reader refuses nearly everything.
  EXPECT_GT(plain, 2000);
}

// Five words go in but four are counted, because N goes to its own field with its fraction
// dropped: 12.7 gives 12. Lower-case letters come out as capitals, and the closing carriage return
// does not make the line fail.
TEST(PlainWords, ReadsWordsAndTheLineNumber) {
  bx::interp::BxPlainLine out;
  ASSERT_TRUE(bx::interp::read_plain_words("n12.7 g1 x-1.5 Y2 f100\r", out));
  EXPECT_TRUE(out.has_n);
  EXPECT_EQ(out.n, 12);
  ASSERT_EQ(out.count, 4u);
  EXPECT_EQ(out.words[0].letter, 'G');
  EXPECT_TRUE(out.words[0].integer_literal);
  EXPECT_EQ(out.words[1].letter, 'X');
  EXPECT_EQ(out.words[1].value, -1.5);
  EXPECT_FALSE(out.words[1].integer_literal);
  EXPECT_EQ(out.words[2].value, 2.0);
  EXPECT_TRUE(out.words[2].integer_literal);
}

// Some of these begin like a plain word, such as "GOTO 5" with its G or "X1 2" with a complete X1,
// so the reader has to refuse on what follows. Only the return value is checked, as `out` is
// reused from line to line.
TEST(PlainWords, LeavesEverythingElseToTheGeneralPath) {
  bx::interp::BxPlainLine out;
  for (const char* line : {"G1 X1 (cut)", "X1E2", "X#1", "X[1]", "O100 SUB", "IF [1] THEN", "X-", "X1+2",
                           "N-1", "X1,5", "*G1", "X1 2", "X1234567890123456", "% ", "GOTO 5", "X1 EQ"}) {
    EXPECT_FALSE(bx::interp::read_plain_words(line, out)) << line;
  }
}

}  // namespace
