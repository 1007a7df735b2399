/*
 * Checks the helpers that turn G and M words into integer codes and find the first wanted code in
 * a block. A G code is ten times the written number, so G38.2 is 382, while M codes drop the
 * fraction. Blocks come from literal words through block_of or from a seeded random generator,
 * whose search results are compared with a plain word-by-word loop.
 */
#include "interp/handler_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <random>

namespace {

BxBlock block_of(std::initializer_list<BxWord> words) {
  BxBlock b;
  b.line = 12;
  for (const BxWord& w : words) b.add_word(w);
  return b;
}

TEST(HandlerSupport, CodeTexts) {
  using bx::interp::g_code_text;
  EXPECT_EQ(g_code_text(0), "G0");
  EXPECT_EQ(g_code_text(382), "G38.2");
  EXPECT_EQ(g_code_text(700), "G70");
  EXPECT_EQ(g_code_text(52), "G5.2");
}

TEST(HandlerSupport, FirstCodeOfTheBlockInWordOrder) {
  const BxBlock b = block_of({{'G', 18, true}, {'M', 3.4, false}, {'G', 38.2, false}, {'M', 8, true}});
  // G18 stands before G38.2 in the block, so 180 wins although 382 comes first in the list.
  EXPECT_EQ(bx::interp::first_g_of(b, {382, 180}), 180);
  EXPECT_EQ(bx::interp::first_g_of(b, {382}), 382);
  EXPECT_EQ(bx::interp::first_g_of(b, {10}), -1);
  EXPECT_EQ(bx::interp::first_m_of(b, {8, 3}), 3);  // 3.4 reads as M3
  EXPECT_EQ(bx::interp::first_m_of(b, {9}), -1);
  EXPECT_EQ(bx::interp::first_m_of(block_of({{'G', 1, true}}), {3}), -1);
}

TEST(HandlerSupport, RefusalNamesTheCodeAndTheLine) {
  const BxError e = bx::interp::not_available(block_of({}), "G7.1", "lathe cycle handler");
  EXPECT_EQ(e.code, -3);
  EXPECT_EQ(e.line, 12);
  EXPECT_EQ(
      e.message,
      "G7.1 cannot be executed: this interpreter has no lathe cycle handler yet. Remove it from the program "
      "or run it on a control that supports it.");
}

}  // namespace

namespace {

// The G set only lets a handler pass over a block: it must never hide a code
// the word-by-word search finds.
int32_t first_g_by_words(const BxBlock& b, std::initializer_list<int32_t> codes) {
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    for (int32_t k : codes) {
      if (bx::interp::g_code_of(w.value) == k) return k;
    }
  }
  return -1;
}

TEST(HandlerSupport, GSetAgreesWithTheWords) {
  // The values sit on the edges of the code range: 127.9 gives 1279 and 128 gives 1280, and both
  // are searched for below, as is -10. Huge values and NaN must neither match by accident nor
  // upset the conversion.
  const double values[] = {0,    1,     2,   3,    4,     9,  17,   18.4,  20,          21,
                           28,   38.2,  40,  41.1, 43.4,  49, 54.1, 59.3,  61,          64,
                           68.2, 80,    81,  90,   90.1,  91, 92.3, 93,    96,          98,
                           99,   127.9, 128, 0.95, -0.04, -1, 1e12, -1e12, std::nan("")};
  const std::initializer_list<int32_t> code_lists[] = {
      {0}, {10}, {40}, {170, 180, 190}, {382, 184}, {434, 430}, {541}, {1279}, {1280}, {-10}, {920, 923}};
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<size_t> pick(0, std::size(values) - 1);
  std::uniform_int_distribution<int> count(0, 4);
  for (int k = 0; k < 5000; ++k) {
    BxBlock b;
    // Counting down from 4 gives X, G, X, G, so X words carry values that would match if the
    // letter were ignored. A count of 0 tests the empty block.
    for (int n = count(rng); n > 0; --n) b.add_word(BxWord{n % 2 ? 'G' : 'X', values[pick(rng)], false});
    for (const auto& codes : code_lists) {
      ASSERT_EQ(bx::interp::first_g_of(b, codes), first_g_by_words(b, codes));
    }
    for (const BxWord& w : b.words) {
      if (w.letter != 'G') continue;
      const int32_t c = bx::interp::g_code_of(w.value);
      // The set is asked by whole G number, so 382 is looked up as 38; codes outside 0 to 1279
      // have no such number in 0 to 127.
      if (c >= 0 && c < 1280) {
        ASSERT_TRUE(b.may_have_g(BxGSet::of({c / 10}))) << w.value;
      }
    }
  }
  EXPECT_FALSE(block_of({{'G', 1, true}, {'X', 2, true}}).may_have_g(BxGSet::of({17, 18, 19})));
  // G18.1 counts as 18 in the set though its code is 181, so a true answer only means that the
  // words must be searched.
  EXPECT_TRUE(block_of({{'G', 18.1, false}}).may_have_g(BxGSet::of({18})));
}

}  // namespace
