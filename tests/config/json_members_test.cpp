/*
 * Reads typed members out of one shared sample object and checks the rule the readers have in
 * common: the result says whether a usable value was found, and a target keeps its old content
 * when none was. Targets are therefore preset to recognisable values before a call. The last test
 * covers the truncation to integers on its own, including infinity and NaN.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "config/json_value.h"

namespace {

// If the sample fails to parse, the result is a null value rather than an access to an empty
// optional, and the tests then fail on their own checks.
JsonValue doc() {
  auto d = json_parse_document(R"({
    "n": 2.9, "neg": -2.9, "big": 1e30, "huge": -1e300, "t": true, "one": 1, "s": "abcdef", "axis": "x", "empty": "",
    "xyz": {"x": 1, "z": 3, "y": "no"}, "v3": [4, "no", 6], "v2": [1, 2], "nul": null
  })");
  return d ? *d : JsonValue();
}

TEST(JsonMembers, NumbersAndIntegers) {
  const JsonValue d = doc();
  double x = -1;
  EXPECT_TRUE(json_member_number(d, "n", x));
  EXPECT_EQ(x, 2.9);
  EXPECT_FALSE(json_member_number(d, "t", x)) << "a bool is no number";
  EXPECT_EQ(x, 2.9);
  int32_t i = 7;
  EXPECT_TRUE(json_member_number(d, "neg", i));
  // Truncation goes towards zero; rounding down would give -3.
  EXPECT_EQ(i, -2);
  EXPECT_TRUE(json_member_number(d, "big", i));
  EXPECT_EQ(i, std::numeric_limits<int32_t>::max()) << "saturates";
  float f = 0;
  EXPECT_TRUE(json_member_number(d, "huge", f));
  // A double beyond the float range is held at the largest finite float, not turned into infinity.
  EXPECT_EQ(f, -std::numeric_limits<float>::max());
  int64_t l = 0;
  EXPECT_TRUE(json_member_number(d, "big", l));
  EXPECT_EQ(l, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(json_member_number(d, "missing", i));

  bool found = true;
  EXPECT_EQ(json_member_number_or(d, "missing", 4.5, &found), 4.5);
  EXPECT_FALSE(found);
  EXPECT_EQ(json_member_int_or(d, "n", 0, &found), 2);
  EXPECT_TRUE(found);
}

TEST(JsonMembers, BoolsStringsAndTexts) {
  const JsonValue d = doc();
  bool b = false;
  EXPECT_FALSE(json_member_bool(d, "one", b)) << "a number is not taken as a bool";
  EXPECT_TRUE(json_member_bool(d, "t", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(json_member_bool_or(d, "missing", true));

  std::string s = "keep";
  EXPECT_FALSE(json_member_string(d, "n", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(json_member_string(d, "s", s));
  EXPECT_EQ(s, "abcdef");
  // The member exists but is null, which counts for the default just as a missing one does.
  EXPECT_EQ(json_member_string_or(d, "nul", "def"), "def");

  // Filled with 'z' so that the terminator must come from the reader: four bytes take "abc" and
  // the zero.
  char buf[4] = {'z', 'z', 'z', 'z'};
  EXPECT_TRUE(json_member_text(d, "s", buf, sizeof buf));
  EXPECT_STREQ(buf, "abc");
  // Room for the terminator alone; a cut text still counts as found.
  char one[1] = {'z'};
  EXPECT_TRUE(json_member_text(d, "s", one, 1));
  EXPECT_EQ(one[0], '\0');
}

TEST(JsonMembers, AxisLetterAndVectors) {
  const JsonValue d = doc();
  char c = '?';
  EXPECT_FALSE(json_member_axis_letter(d, "empty", c));
  EXPECT_TRUE(json_member_axis_letter(d, "axis", c));
  EXPECT_EQ(c, 'X');

  std::array<double, 3> v{9, 9, 9};
  EXPECT_TRUE(json_member_xyz(d, "xyz", v));
  // The text under "y" is passed over and its slot keeps 9, yet the call succeeds because x and z
  // were numbers.
  EXPECT_EQ(v, (std::array<double, 3>{1, 9, 3}));
  v = {9, 9, 9};
  EXPECT_TRUE(json_member_vec3(d, "v3", v));
  EXPECT_EQ(v, (std::array<double, 3>{4, 9, 6}));
  v = {9, 9, 9};
  EXPECT_FALSE(json_member_vec3(d, "v2", v)) << "any other length leaves the target";
  EXPECT_EQ(v, (std::array<double, 3>{9, 9, 9}));
  EXPECT_FALSE(json_member_xyz(d, "v3", v));
}

TEST(JsonMembers, ReadersOfANonObjectFindNothing) {
  const JsonValue arr = JsonValue::array();
  double x = 1;
  EXPECT_FALSE(json_member_number(arr, "n", x));
  EXPECT_EQ(json_member(JsonValue::num(3), "n"), nullptr);
}

TEST(JsonTruncate, SaturatesAndNeverLetsNaNThrough) {
  EXPECT_EQ(json_truncate_int(-2.9), -2);
  EXPECT_EQ(json_truncate_int(1e300), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(json_truncate_int(-1e300), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(json_truncate_int(std::numeric_limits<double>::quiet_NaN()), 0);
  // Half above the largest int32, so the fraction must not push the result past the range.
  EXPECT_EQ(json_truncate_int(2147483647.5), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(json_truncate_int64(-std::numeric_limits<double>::infinity()),
            std::numeric_limits<int64_t>::min());
}

}  // namespace
