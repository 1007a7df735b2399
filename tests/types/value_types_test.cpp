/*
 * Checks the plain value types and the rotation helper of bxcore/types.h. The tests share no
 * state; the two rotation tests compare through expect_vec. A BxResult holds either a value or an
 * error, and the tests pin that asking for the absent one throws instead of returning a default.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <variant>

#include "bxcore/types.h"

namespace {

TEST(BxPoseTest, ConstructsZeroAndInAxisOrder) {
  BxPose zero;
  for (int i = 0; i < kBxAxisCount; ++i) EXPECT_EQ(pose_axis(zero, i), 0.0);

  BxPose p(1, 2, 3, 4, 5, 6, 7, 8, 9);
  for (int i = 0; i < kBxAxisCount; ++i) EXPECT_EQ(pose_axis(p, i), i + 1.0) << "axis " << i;
  // pose_axis gives write access too: index 5 lands in c and index 8 in w, matching the
  // constructor's argument order.
  pose_axis(p, 5) = 42.0;
  EXPECT_EQ(p.c, 42.0);
  pose_axis(p, 8) = -1.0;
  EXPECT_EQ(p.w, -1.0);
}

TEST(BxErrorTest, DefaultIsMisuseWithoutLine) {
  BxError e;
  EXPECT_EQ(e.code, -1);
  EXPECT_TRUE(e.message.empty());
  EXPECT_EQ(e.line, 0);
}

TEST(BxErrorTest, BuildersFillTheirCodes) {
  // bx_error takes its code from the caller, while the other builders set their own. The check
  // after the loop picks the range error by its index, 3, so keep the order.
  struct Case {
    BxError e;
    int code;
  } cases[] = {
      {bx_error(-1, "Cannot open file: x", 0), -1},
      {bx_error_parse("bad", 3), -2},
      {bx_error_gcode("bad", 4), -3},
      {bx_error_range("bad", 5), -5},
      {bx_error_macro("bad", 6), -7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code, c.code);
    EXPECT_FALSE(c.e.message.empty());
  }
  EXPECT_EQ(cases[3].e.line, 5);
}

TEST(BxResultTest, VoidSuccessAndError) {
  BxResult<void> ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_THROW(ok.error(), std::bad_variant_access);

  BxResult<void> bad(BxError{-5, "Pocket index out of range", 0});
  // Stops here on failure, because error() on a success would throw.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, -5);
  EXPECT_EQ(bad.error().message, "Pocket index out of range");
  EXPECT_EQ(bad.error().line, 0);
}

TEST(BxResultTest, ValueAndErrorAlternatives) {
  BxResult<double> v(2.5);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), 2.5);
  EXPECT_THROW(v.error(), std::bad_variant_access);

  BxResult<std::string> e(bx_error_parse("Unknown word", 12));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().line, 12);
  EXPECT_THROW(e.value(), std::bad_variant_access);

  BxResult<std::string> moved(std::string("text"));
  // Takes the string out of an expiring result; moved is not read again.
  std::string taken = std::move(moved).value();
  EXPECT_EQ(taken, "text");
}

TEST(BxToolTest, DefaultsAreZero) {
  BxTool t;
  EXPECT_EQ(t.number, 0);
  EXPECT_EQ(t.pocket, 0);
  EXPECT_EQ(t.diameter, 0.0);
  EXPECT_EQ(t.orientation, 0);
  EXPECT_EQ(t.offset.z, 0.0);
}

TEST(BxResumeAtTest, CopyIsDeep) {
  BxResumeAt a;
  a.lines = {"G0 X1", "G1 Y2"};
  a.pierce = true;
  a.pierce_point.x = 3.0;
  BxResumeAt b = a;
  // The source changes after the copy, so a copy sharing its lines would show "changed" below.
  a.lines[0] = "changed";
  EXPECT_EQ(b.lines[0], "G0 X1");
  EXPECT_TRUE(b.pierce);
  EXPECT_EQ(b.pierce_point.x, 3.0);
}

TEST(BxUnitsTest, Values) {
  // The numbers are pinned, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Millimetres), 0);
  EXPECT_EQ(static_cast<int>(Inches), 1);
  EXPECT_EQ(sizeof(BxUnits), sizeof(int));
}

// Compares with a tolerance because the cosine of 90 degrees comes out near 6e-17 in doubles, not
// exactly zero.
void expect_vec(const BxVec3& got, const BxVec3& want) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "component " << i;
}

TEST(RotateAboutAxisTest, KnownRotations) {
  // Arguments are axis, angle in degrees, vector. Positive angles follow the right-hand rule: X
  // turned 90 about Z gives Y.
  expect_vec(rotate_about_axis({0, 0, 1}, 90, {1, 0, 0}), {0, 1, 0});
  expect_vec(rotate_about_axis({0, 0, 1}, 0, {1, 2, 3}), {1, 2, 3});
  expect_vec(rotate_about_axis({1, 0, 0}, 90, {0, 1, 0}), {0, 0, 1});
  expect_vec(rotate_about_axis({0, 1, 0}, 180, {1, 0, 0}), {-1, 0, 0});
  // A vector along the axis does not move.
  expect_vec(rotate_about_axis({0, 0, 1}, 37, {0, 0, 5}), {0, 0, 5});
}

TEST(RotateAboutAxisTest, KeepsLengthAndInverts) {
  // Gives the diagonal axis unit length: three squares of 1/3 add up to 1.
  const double s = 1.0 / std::sqrt(3.0);
  const BxVec3 k{s, s, s};
  const BxVec3 v{0.3, -1.2, 2.5};
  for (double angle : {-270.0, -45.0, 13.0, 120.0, 359.0}) {
    const BxVec3 r = rotate_about_axis(k, angle, v);
    const double len_v = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const double len_r = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    EXPECT_NEAR(len_r, len_v, 1e-12) << "angle " << angle;
    // Turning the result back by the opposite angle must return v, which a check of length alone
    // would not show.
    expect_vec(rotate_about_axis(k, -angle, r), v);
  }
  // A full turn about the diagonal cycles X -> Y -> Z in thirds.
  expect_vec(rotate_about_axis(k, 120, {1, 0, 0}), {0, 1, 0});
}

}  // namespace
