/*
 * Checks the forward and inverse pose transforms and the solver that turns a tool direction into
 * two rotary angles. Small builders set up a machine layout and random inputs, and thin wrappers
 * return each transform's result by value. The transforms are held to hand-worked poses first and
 * then to round trips, while the solver's angles are fed back through the forward transform and
 * must give the requested direction again. Refused or degenerate input is tested too, with marker
 * values in the outputs that show whether they were written. Random cases reseed their generator
 * per seed, and the failure message carries that seed.
 */
#include "planner/kinematics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "bxcore/kinematics.h"

namespace {

// The tolerance is absolute and the same for linear and rotary axes; 0.0 demands equal values.
// EXPECT rather than ASSERT lets one call report all the axes that differ.
void expect_pose_near(const BxPose& a, const BxPose& b, double tol, const std::string& what) {
  for (int i = 0; i < kBxAxisCount; ++i) {
    EXPECT_NEAR(pose_axis(a, i), pose_axis(b, i), tol) << what << " axis " << i;
  }
}

BxPose forward(const BxPose& j, const BxVec3& v, const BxKinematics& k) {
  BxPose out;
  bx_kin_forward(&out, &j, v.data(), &k);
  return out;
}

BxPose inverse(const BxPose& t, const BxVec3& v, const BxKinematics& k) {
  BxPose out;
  bx_kin_inverse(&out, &t, v.data(), &k);
  return out;
}

// Tool direction in work coordinates as the forward transform sees it.
BxVec3 direction_of(const BxKinematics& k, double a1, double a2) {
  BxPose j;
  // Both letters must name an axis, because kin_axis_index gives -1 for others and that is used
  // here as an index.
  pose_axis(j, kin_axis_index(k.rot1_axis)) = a1;
  pose_axis(j, kin_axis_index(k.rot2_axis)) = a2;
  // The same joints are transformed with a unit tool pointing down and with no tool. Subtracting
  // cancels whatever pivots and offsets add to both points and leaves just the rotated tool
  // vector.
  const BxPose tip = forward(j, {0, 0, -1}, k);
  const BxPose spindle = forward(j, {0, 0, 0}, k);
  return {tip.x - spindle.x, tip.y - spindle.y, tip.z - spindle.z};
}

// Pivots and offsets keep their defaults, and directions are stored as given, without normalizing.
// head_rotary says which rotary sits on the head in a head-table layout: 1 for the first, 2 for
// the second.
BxKinematics layout(int type, char r1, BxVec3 d1, char r2, BxVec3 d2, int head_rotary = 1) {
  BxKinematics k;
  k.type = type;
  k.rot1_axis = r1;
  k.rot2_axis = r2;
  for (int i = 0; i < 3; ++i) {
    k.rot1_dir[i] = d1[i];
    k.rot2_dir[i] = d2[i];
  }
  k.head_rotary = head_rotary;
  return k;
}

BxVec3 random_unit(std::mt19937_64& rng) {
  // Three independent normal draws favour no direction, so the result is spread evenly over the
  // sphere; uniform draws from a cube would crowd towards its corners.
  std::normal_distribution<double> g(0.0, 1.0);
  for (;;) {
    BxVec3 v{g(rng), g(rng), g(rng)};
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Very short draws are thrown away and repeated, which keeps the division away from zero.
    if (n > 1e-3) return {v[0] / n, v[1] / n, v[2] / n};
  }
}

BxPose random_pose(std::mt19937_64& rng) {
  // Rotary axes get the same range as linear ones, so angles beyond a full turn either way are
  // covered.
  std::uniform_real_distribution<double> u(-400.0, 400.0);
  BxPose p;
  for (int i = 0; i < kBxAxisCount; ++i) pose_axis(p, i) = u(rng);
  return p;
}

TEST(Kinematics, AxisLetters) {
  const std::string letters = "XYZABCUVW";
  for (int i = 0; i < 9; ++i) EXPECT_EQ(kin_axis_index(letters[i]), i);
  for (char c : {' ', 'x', 'b', 'D', '\0'}) EXPECT_EQ(kin_axis_index(c), -1) << int(c);
}

TEST(Kinematics, CopiesInputWithoutUsableLayout) {
  BxKinematics none;
  BxKinematics blank = layout(kBxKinHeadHead, ' ', {0, 1, 0}, 'C', {0, 0, 1});
  const BxKinematics* cases[] = {&none, &blank, nullptr};
  const BxPose in(1, 2, 3, 40, 50, 60, 7, 8, 9);
  const double v[3] = {0, 0, -100};
  for (const BxKinematics* k : cases) {
    // The nines differ from the input on all axes but the last, so an output left unwritten fails
    // the comparison.
    BxPose out(9, 9, 9, 9, 9, 9, 9, 9, 9);
    EXPECT_EQ(bx_kin_forward(&out, &in, v, k), &out);
    expect_pose_near(out, in, 0.0, "forward");
    out = BxPose(9, 9, 9, 9, 9, 9, 9, 9, 9);
    EXPECT_EQ(bx_kin_inverse(&out, &in, v, k), &out);
    expect_pose_near(out, in, 0.0, "inverse");
  }
  EXPECT_EQ(bx_kin_forward(nullptr, &in, v, &none), nullptr);
}

TEST(Kinematics, KnownPoses) {
  // Fixed poses pin down the rotation sense: a round trip alone would still pass if both
  // transforms turned the wrong way.
  const BxVec3 down100{0, 0, -100};
  BxKinematics hh = layout(kBxKinHeadHead, 'B', {0, 1, 0}, 'C', {0, 0, 1});
  // With both rotaries at zero the tool vector is simply added: Z = 3 + (-100) = -97.
  expect_pose_near(forward(BxPose(1, 2, 3, 0, 0, 0, 0, 0, 0), down100, hh),
                   BxPose(1, 2, -97, 0, 0, 0, 0, 0, 0), 1e-12, "head-head at zero");
  // R_Y(90) turns (0, 0, -100) into (-100, 0, 0).
  expect_pose_near(forward(BxPose(1, 2, 3, 0, 90, 0, 0, 0, 0), down100, hh),
                   BxPose(-99, 2, 3, 0, 90, 0, 0, 0, 0), 1e-9, "head-head B90");

  BxKinematics tt = layout(kBxKinTableTable, 'A', {1, 0, 0}, 'C', {0, 0, 1});
  // A table carries the part round with it, so the inverse turns the tip by +90 about Z and (10,
  // 0) becomes (0, 10); the forward transform turns it back.
  const BxPose tip(10, 0, 0, 0, 0, 90, 0, 0, 0);
  const BxPose joints = inverse(tip, {0, 0, 0}, tt);
  expect_pose_near(joints, BxPose(0, 10, 0, 0, 0, 90, 0, 0, 0), 1e-9, "table-table inverse");
  expect_pose_near(forward(joints, {0, 0, 0}, tt), tip, 1e-9, "table-table forward");
}

// Forward and inverse undo each other for every layout, any unit directions,
// offsets, pivots and angles; the axes off X, Y, Z pass through.
TEST(Kinematics, ForwardAndInverseRoundTrip) {
  std::uniform_real_distribution<double> off(-200.0, 200.0);
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    std::mt19937_64 rng(seed);
    const char letters[] = "ABC";
    const int i1 = int(rng() % 3);
    // Adds 1 or 2 modulo 3, so the second letter always differs from the first: i1 = 2 with a draw
    // of 1 gives (2 + 1 + 1) % 3 = 1.
    const int i2 = (i1 + 1 + int(rng() % 2)) % 3;
    BxKinematics k = layout(1 + int(rng() % 3), letters[i1], random_unit(rng), letters[i2], random_unit(rng),
                            1 + int(rng() % 2));
    for (int i = 0; i < 3; ++i) {
      k.pivot1_offset[i] = off(rng);
      k.pivot2_offset[i] = off(rng);
      k.table_pivot[i] = off(rng);
    }
    const BxVec3 v{off(rng), off(rng), off(rng)};
    const BxPose j = random_pose(rng);
    const std::string what = "seed " + std::to_string(seed) + " type " + std::to_string(k.type);
    const BxPose t = forward(j, v, k);
    // Compared exactly, so an angle such as 370 must come through as 370 and not be wrapped to 10.
    for (int i = 3; i < kBxAxisCount; ++i) EXPECT_EQ(pose_axis(t, i), pose_axis(j, i)) << what;
    expect_pose_near(inverse(t, v, k), j, 1e-8, what + " inverse(forward)");
    expect_pose_near(forward(inverse(j, v, k), v, k), j, 1e-8, what + " forward(inverse)");
  }
}

TEST(Kinematics, InverseCopyAllowsToolVectorInsideOutput) {
  BxKinematics hh = layout(kBxKinHeadHead, 'C', {0, 0, 1}, 'B', {0, 1, 0});
  const BxPose tip(5, 6, 7, 0, 30, 45, 0, 0, 0);
  const BxVec3 v{0, 0, -50};
  const BxPose expected = inverse(tip, v, hh);
  BxPose out = tip;
  // The tool vector sits in the output's own x, y and z, and &out.x is passed as a pointer to
  // three values. The call must therefore read the vector before it writes the output.
  out.x = v[0];
  out.y = v[1];
  out.z = v[2];
  BxPose in = tip;
  bx_kin_inverse_copy(&out, &in, &out.x, &hh);
  expect_pose_near(out, expected, 1e-12, "aliased tool vector");
}

struct DirectionLayout {
  const char* name;
  BxKinematics kin;
};

// Layouts whose two rotaries reach every direction: one vertical rotary and
// one tilting across it, in each arrangement and with either sense.
std::vector<DirectionLayout> reaching_layouts() {
  const BxVec3 z{0, 0, 1}, mz{0, 0, -1}, x{1, 0, 0}, mx{-1, 0, 0}, y{0, 1, 0}, my{0, -1, 0};
  return {
      {"head-head C/A", layout(kBxKinHeadHead, 'C', z, 'A', x)},
      {"head-head C/B", layout(kBxKinHeadHead, 'C', z, 'B', y)},
      {"head-head C-/B-", layout(kBxKinHeadHead, 'C', mz, 'B', my)},
      {"table-table A/C", layout(kBxKinTableTable, 'A', x, 'C', z)},
      {"table-table B/C", layout(kBxKinTableTable, 'B', y, 'C', z)},
      {"table-table A-/C-", layout(kBxKinTableTable, 'A', mx, 'C', mz)},
      {"head-table B head/C table", layout(kBxKinHeadTable, 'B', y, 'C', z, 1)},
      {"head-table A head/C table", layout(kBxKinHeadTable, 'A', mx, 'C', z, 1)},
      {"head-table C table/B head", layout(kBxKinHeadTable, 'C', z, 'B', y, 2)},
      {"head-table C table/A head", layout(kBxKinHeadTable, 'C', mz, 'A', x, 2)},
  };
}

// The angles point the tool where asked, for every layout: the forward
// transform turns them back into the same direction. The tilt has the size
// of the angle from straight down, with the sign nearer the previous tilt.
TEST(Kinematics, AnglesFromDirectionReproduceTheDirection) {
  for (const auto& [name, k] : reaching_layouts()) {
    // Which angle is the tilt depends on the order of the rotaries: the second in head-head C/A,
    // the first in table-table A/C.
    const bool tilt_is_rot2 = kin_axis_is_vertical(k.rot1_dir) && !kin_axis_is_vertical(k.rot2_dir);
    for (uint64_t seed = 1; seed <= 300; ++seed) {
      std::mt19937_64 rng(seed);
      const BxVec3 n = random_unit(rng);
      std::uniform_real_distribution<double> prev(-200.0, 200.0);
      const double p1 = prev(rng), p2 = prev(rng);
      const std::string what = std::string(name) + " seed " + std::to_string(seed);
      // The sine of a tilt between 0 and 180 degrees is never negative, so -1 shows that s was not
      // written.
      double a1 = 0, a2 = 0, s = -1;
      ASSERT_TRUE(bx_kin_angles_from_direction(n.data(), &k, p1, p2, &a1, &a2, &s)) << what;
      const BxVec3 d = direction_of(k, a1, a2);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(d[i], n[i], 1e-9) << what << " component " << i;
      // Measured from straight down, hence the minus: n = (1, 0, 0) gives 90 and straight up gives
      // 180.
      const double tilt = std::acos(-n[2]) * 180.0 / std::numbers::pi;
      const double t = tilt_is_rot2 ? a2 : a1;
      const double prev_tilt = tilt_is_rot2 ? p2 : p1;
      EXPECT_NEAR(std::fabs(t), tilt, 1e-7) << what;
      // Distances are plain differences without wrapping. For a tilt of 30 and a previous -190,
      // -30 is 160 away and 30 is 220 away, so -30 is expected.
      EXPECT_LE(std::fabs(t - prev_tilt), std::fabs(-t - prev_tilt) + 1e-9) << what << " tilt " << t;
      EXPECT_NEAR(s, std::sin(tilt * std::numbers::pi / 180.0), 1e-12) << what;
      EXPECT_GT(a1, -180.0 - 1e-9) << what;
      EXPECT_LE(a1, 180.0 + 1e-9) << what;
    }
  }
}

// Any axis directions: either no angles (false) or angles that reproduce
// the direction; never a tool pointing elsewhere.
TEST(Kinematics, AnglesFromDirectionNeverPointElsewhere) {
  int solved = 0;
  for (uint64_t seed = 1; seed <= 2000; ++seed) {
    std::mt19937_64 rng(seed);
    const BxKinematics k =
        layout(1 + int(rng() % 3), 'A', random_unit(rng), 'B', random_unit(rng), 1 + int(rng() % 2));
    const BxVec3 n = random_unit(rng);
    double a1 = 12345, a2 = 12345;
    const std::string what = "seed " + std::to_string(seed);
    // The sine output is optional, so null is passed for it here.
    if (!bx_kin_angles_from_direction(n.data(), &k, 10.0, -10.0, &a1, &a2, nullptr)) {
      EXPECT_EQ(a1, 12345) << what;
      EXPECT_EQ(a2, 12345) << what;
      continue;
    }
    ++solved;
    const BxVec3 d = direction_of(k, a1, a2);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d[i], n[i], 1e-5) << what << " component " << i;
  }
  // Without this a solver that refused everything would pass the loop above.
  EXPECT_GT(solved, 500);
}

TEST(Kinematics, AnglesAtTheVerticals) {
  const BxKinematics k = layout(kBxKinTableTable, 'A', {1, 0, 0}, 'C', {0, 0, 1});
  // At either vertical, turning C does not move the tool, so its previous angle is kept. For (1,
  // 0, 0), A = 90 brings the down vector to (0, -1, 0) and C = -90 brings that to (1, 0, 0), as
  // the forward transform applies table angles in reverse.
  struct Case {
    BxVec3 dir;
    double prev1, prev2, a1, a2, sin_tilt;
  } cases[] = {
      {{0, 0, -1}, 33, 71, 0, 71, 0},     // straight down: C keeps its angle
      {{0, 0, -5}, -33, -71, 0, -71, 0},  // any length
      {{0, 0, 1}, 33, 71, 180, 71, 0},    // straight up: the half turn nearer the previous tilt
      {{0, 0, 1}, -33, 71, -180, 71, 0}, {{1, 0, 0}, 0, 5, 90, -90, 1},  // equal distance: the positive tilt
      {{1, 0, 0}, -50, 5, -90, 90, 1},
  };
  for (const auto& c : cases) {
    double a1 = 0, a2 = 0, s = -1;
    ASSERT_TRUE(bx_kin_angles_from_direction(c.dir.data(), &k, c.prev1, c.prev2, &a1, &a2, &s));
    EXPECT_NEAR(a1, c.a1, 1e-9) << c.dir[0] << "," << c.dir[2] << " prev " << c.prev1;
    EXPECT_NEAR(a2, c.a2, 1e-9) << c.dir[0] << "," << c.dir[2] << " prev " << c.prev1;
    EXPECT_NEAR(s, c.sin_tilt, 1e-12);
  }
}

TEST(Kinematics, AnglesRefusedLeaveOutputsUntouched) {
  const BxKinematics k = layout(kBxKinHeadHead, 'C', {0, 0, 1}, 'B', {0, 1, 0});
  // The transforms copy their input for such a layout, but the solver has no angles to offer and
  // must return false.
  const BxKinematics none;
  // Parallel rotaries cannot tilt the tool at all.
  const BxKinematics parallel = layout(kBxKinHeadHead, 'A', {1, 0, 0}, 'B', {1, 0, 0});
  const double zero[3] = {0, 0, 0};
  const double tiny[3] = {1e-13, 0, 0};
  // Comparisons with NaN are false, so a plain "too short" test on the length would let this one
  // through.
  const double nan[3] = {std::nan(""), 0, -1};
  // The layout k can reach this direction, so in the cases that use it the layout alone causes the
  // refusal.
  const double sideways[3] = {0, 1, 0};
  struct Case {
    const double* dir;
    const BxKinematics* kin;
  } cases[] = {{zero, &k},         {tiny, &k}, {nan, &k}, {sideways, &none}, {sideways, &parallel},
               {sideways, nullptr}};
  for (const auto& c : cases) {
    double a1 = 7, a2 = 8, s = 9;
    EXPECT_FALSE(bx_kin_angles_from_direction(c.dir, c.kin, 1, 2, &a1, &a2, &s));
    EXPECT_EQ(a1, 7);
    EXPECT_EQ(a2, 8);
    EXPECT_EQ(s, 9);
  }
}

TEST(Kinematics, NormalizeDirectionAndVertical) {
  // Length 5, so the unit vector is (0, 0.6, 0.8). The last argument is the least accepted length:
  // 5 passes 1e-12 but not 6, and a refusal leaves the output alone.
  const double v[3] = {0, 3, 4};
  double out[3] = {9, 9, 9};
  ASSERT_TRUE(normalize_direction(v, out, 1e-12));
  EXPECT_DOUBLE_EQ(out[1], 0.6);
  EXPECT_DOUBLE_EQ(out[2], 0.8);
  double kept[3] = {9, 9, 9};
  EXPECT_FALSE(normalize_direction(v, kept, 6.0));
  EXPECT_EQ(kept[0], 9);

  // Neither length nor sign matters for being vertical, but a lean of 0.01 in 1, about 0.6
  // degrees, is already too much, and a zero vector has no direction at all.
  const double up[3] = {0, 0, 2}, down[3] = {0, 0, -1}, tilted[3] = {0, 0.01, 1}, none[3] = {0, 0, 0};
  EXPECT_TRUE(kin_axis_is_vertical(up));
  EXPECT_TRUE(kin_axis_is_vertical(down));
  EXPECT_FALSE(kin_axis_is_vertical(tilted));
  EXPECT_FALSE(kin_axis_is_vertical(none));
}

}  // namespace
