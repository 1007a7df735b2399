#include "interp/handler_support.h"

#include <gtest/gtest.h>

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
