/*
 * Checks that two parsed blocks agree, reporting through gtest expectations rather than a return
 * value. Scalar fields are compared first, then the argument list and the word list, where a size
 * mismatch ends the comparison early. The caller passes the source line, which is attached to
 * every failure.
 */
#pragma once
// Two blocks that must be the same, field by field (values bit for bit).

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "interp/block.h"

namespace bxtest {

inline void expect_same_block(const BxBlock& a, const BxBlock& b, const std::string& line) {
  SCOPED_TRACE(line);
  EXPECT_EQ(a.line, b.line);
  EXPECT_EQ(a.percent, b.percent);
  EXPECT_EQ(a.has_n, b.has_n);
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.comment, b.comment);
  EXPECT_EQ(a.o_name, b.o_name);
  EXPECT_EQ(a.o_kind, b.o_kind);
  EXPECT_EQ(a.has_value, b.has_value);
  // Comparing the bits tells 0.0 from -0.0 and lets a NaN equal an identical NaN, neither of which
  // == would do.
  EXPECT_EQ(std::bit_cast<uint64_t>(a.value), std::bit_cast<uint64_t>(b.value));
  // Must be fatal: the loop below indexes b.args by the size of a.args.
  ASSERT_EQ(a.args.size(), b.args.size());
  for (size_t k = 0; k < a.args.size(); ++k) {
    EXPECT_EQ(std::bit_cast<uint64_t>(a.args[k]), std::bit_cast<uint64_t>(b.args[k])) << "argument " << k;
  }
  EXPECT_EQ(a.has_goto, b.has_goto);
  EXPECT_EQ(a.goto_target, b.goto_target);
  EXPECT_EQ(a.goto_if, b.goto_if);
  EXPECT_EQ(a.while_do, b.while_do);
  EXPECT_EQ(a.loop_label, b.loop_label);
  EXPECT_EQ(a.end_loop, b.end_loop);
  EXPECT_EQ(a.m98, b.m98);
  EXPECT_EQ(a.m98_program, b.m98_program);
  EXPECT_EQ(a.m98_repeats, b.m98_repeats);
  EXPECT_EQ(a.m99, b.m99);
  EXPECT_EQ(a.then, b.then);
  EXPECT_EQ(a.else_line, b.else_line);
  EXPECT_EQ(a.endif_line, b.endif_line);
  EXPECT_EQ(a.letter_mask, b.letter_mask);
  EXPECT_EQ(a.g_set.low, b.g_set.low);
  EXPECT_EQ(a.g_set.high, b.g_set.high);
  ASSERT_EQ(a.words.size(), b.words.size());
  for (size_t k = 0; k < a.words.size(); ++k) {
    EXPECT_EQ(a.words[k].letter, b.words[k].letter) << k;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.words[k].value), std::bit_cast<uint64_t>(b.words[k].value)) << k;
    EXPECT_EQ(a.words[k].integer_literal, b.words[k].integer_literal) << k;
  }
}

}  // namespace bxtest
