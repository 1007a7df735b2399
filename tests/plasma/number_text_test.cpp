/*
 * Pins down how text becomes numbers and numbers become text: parsing a leading number, saturating
 * conversion to integers, and formatting with fixed decimals. The parsers read as far as the text
 * forms a number and give 0 when nothing does, so a value like 45A is still usable. The last test
 * switches the process locale to show that neither direction follows it.
 */
#include "plasma/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace {

using namespace bx::plasma;

TEST(NumberText, LeadingDoubleReadsLikeAtofInTheCLocale) {
  struct Case {
    const char* text;
    double value;
  };
  // Reading stops at the first character that no longer fits: 1,5 gives 1 and a bare 0x gives its
  // leading 0. Two signs in a row form no number, and 1e-400 is too small for a double and becomes
  // 0.
  const Case cases[] = {
      {"118.5", 118.5}, {"  2", 2},       {"45A", 45},         {"abc", 0},
      {"", 0},          {"-1.5e2", -150}, {"+3", 3},           {".5", 0.5},
      {"0x10", 16},     {"1e-400", 0},    {"\t\n7.25x", 7.25}, {"+-3", 0},
      {"1,5", 1},       {"--2", 0},       {"5.", 5},           {"0x", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(parse_leading_double(c.text), c.value) << c.text;
  // Too large a value becomes infinity with its sign kept, so a caller that needs a finite number
  // must check for it.
  EXPECT_TRUE(std::isinf(parse_leading_double("1e999")));
  EXPECT_LT(parse_leading_double("-1e999"), 0.0);
}

TEST(NumberText, PrefixReportsWhatItConsumed) {
  double v = 0;
  // The result is the number of characters read, which lets a caller step on to the comma or
  // bracket that follows. 0 means no number, and a lone minus is not one.
  EXPECT_EQ(parse_number_prefix("12.5,", v), 4u);
  EXPECT_DOUBLE_EQ(v, 12.5);
  EXPECT_EQ(parse_number_prefix("-", v), 0u);
  EXPECT_EQ(parse_number_prefix("-x", v), 0u);
  EXPECT_EQ(parse_number_prefix("-3]", v), 2u);
  EXPECT_DOUBLE_EQ(v, -3);
}

TEST(NumberText, LeadingIntSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(parse_leading_int("2"), 2);
  EXPECT_EQ(parse_leading_int(" -17mm"), -17);
  EXPECT_EQ(parse_leading_int("abc"), 0);
  // Reading stops at the point, so 3.9 is cut to 3 and not rounded to 4.
  EXPECT_EQ(parse_leading_int("3.9"), 3);
  EXPECT_EQ(parse_leading_int("99999999999999999999"), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(parse_leading_int("-99999999999999999999"), std::numeric_limits<int32_t>::min());
}

TEST(NumberText, DoubleToIntegerSaturatesAndNanGivesZero) {
  EXPECT_EQ(saturate_to_int32(12.9), 12);
  EXPECT_EQ(saturate_to_int32(-12.9), -12);
  // Casting an out-of-range or NaN double to an integer is undefined in C++, so these cases have
  // to be settled before the cast.
  EXPECT_EQ(saturate_to_int32(1e300), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturate_to_int32(-INFINITY), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(saturate_to_int32(NAN), 0);
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3, unlike the truncation above.
  EXPECT_EQ(round_to_int64(2.5), 3);
  EXPECT_EQ(round_to_int64(-2.5), -3);
  EXPECT_EQ(round_to_int64(NAN), 0);
  EXPECT_EQ(round_to_int64(1e30), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(round_to_int64(-1e30), std::numeric_limits<int64_t>::min());
}

TEST(NumberText, FixedFormatMatchesPrintf) {
  EXPECT_EQ(format_fixed(6.0, 4), "6.0000");
  EXPECT_EQ(format_fixed(1.2 / 25.4, 4), "0.0472");
  EXPECT_EQ(format_fixed(0.05, 2), "0.05");
  EXPECT_EQ(format_fixed(-1.005, 2), "-1.00");  // the binary value lies below the half
  EXPECT_EQ(format_fixed(2500, 4), "2500.0000");
}

// A host may switch the process to a locale with a decimal comma; nothing
// here may follow it. Runs only where such a locale is installed.
TEST(NumberText, IgnoresTheProcessLocale) {
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"};
  const char* chosen = nullptr;
  for (const char* n : names) {
    if (std::setlocale(LC_ALL, n) != nullptr) {
      chosen = n;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
  const double read = parse_leading_double("1.25");
  const std::string written = format_fixed(1.25, 2);
  // Both results were taken under the comma locale; the C locale is put back before the checks so
  // that later tests do not inherit the switch.
  std::setlocale(LC_ALL, "C");
  EXPECT_DOUBLE_EQ(read, 1.25);
  EXPECT_EQ(written, "1.25");
}

}  // namespace
