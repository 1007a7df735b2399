/*
 * Checks the two ways of rounding a corner between consecutive segments, `fillet_blend` and
 * `overlap_blend`, and the braking test `can_slow_before`. A successful blend call fills a third
 * segment and shortens both neighbours in place, so the tests look at three results together: the
 * trimmed incoming move, the blend and the trimmed outgoing move. Hand-computed corners come
 * first, then refusals, then an incoming segment that is already moving, and last a seeded random
 * sweep. Geometry is judged by evaluating the segments with `point_at` and `unit_tangent_xyz`, not
 * just by reading their fields. The tests share no state; each builds its own segments and starts
 * from the same settings.
 */
#include "planner/corner_blend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>

#include "path_builders.h"
#include "planner/segment_eval.h"

namespace {

using bxtest::at;

// With these values one cycle of acceleration changes an axis velocity by 1000 * 0.001 = 1 mm/s.
// The nearly straight corner tests depend on that product, so changing either number moves their
// outcome.
BxBlendSettings settings() {
  BxBlendSettings st;
  st.max_velocity = 200;
  st.max_accel = 1000;
  st.global_accel = 1000;
  st.junction_deviation = 0.01;
  st.cycle_time = 0.001;
  return st;
}

// Compares the whole object representation, so a change to a field that no test names is noticed
// too. It is stricter than comparing values: 0.0 and -0.0 count as different.
bool same_bytes(const BxTPSegment& a, const BxTPSegment& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Distance from p to the sharp path p0 -> corner -> p2 (nine axes).
double distance_to_corner_path(const BxPose& p, const BxPose& p0, const BxPose& corner, const BxPose& p2) {
  // The nearer of the two legs decides, so a point beside either leg is measured to that leg and
  // not to the corner itself.
  return std::min(distance_to_point(bxtest::line(p0, corner), p),
                  distance_to_point(bxtest::line(corner, p2), p));
}

TEST(CornerBlend, FilletAtASquareCorner) {
  BxTPSegment a = bxtest::line(at(0, 0, 0), at(10, 0, 0)), b = bxtest::line(at(10, 0, 0), at(10, 10, 0)), f;
  ASSERT_TRUE(fillet_blend(a, b, settings(), nullptr, f));
  // An arc tangent to both legs passes the corner at r * (1 - c) / c, where c is the cosine of
  // half the turn. Solved for r with a 0.01 mm deviation and c = sqrt(0.5), that gives 0.01 *
  // 0.7071 / 0.2929 = 0.0241 mm.
  const double r = 0.01 * std::sqrt(0.5) / (1 - std::sqrt(0.5));
  EXPECT_NEAR(f.fillet_radius, r, 1e-9);
  EXPECT_NEAR(r, 0.0241, 1e-4);
  EXPECT_EQ(f.kind, kSegFillet);
  EXPECT_NEAR(f.fillet_sweep, std::numbers::pi / 2, 1e-12);
  EXPECT_NEAR(f.length, std::numbers::pi / 2 * r, 1e-12);
  EXPECT_NEAR(a.length, 10 - r, 1e-9);  // tangent distance equals the radius at 90 degrees
  EXPECT_NEAR(b.length, 10 - r, 1e-9);
  bxtest::expect_pose_eq(a.end, at(10 - r, 0, 0), 1e-9, "incoming trimmed");
  bxtest::expect_pose_eq(b.start, at(10, r, 0), 1e-9, "outgoing trimmed");
  EXPECT_TRUE(b.start_trimmed);
  // The arc's middle passes the corner at exactly the tolerance.
  EXPECT_NEAR(pose_distance(point_at(f, 0.5), at(10, 0, 0)), 0.01, 1e-9);
}

// Under tool-centre-point control a blend's poses are tool-tip poses like
// those of the moves it joins: it must run under the same transform.
TEST(CornerBlend, BlendsRunUnderTheIncomingToolCentrePoint) {
  for (bool overlap : {false, true}) {
    // F12000 is 200 mm/s, so the square corner asks X and Y for velocity steps far above the 1
    // mm/s of one cycle. The overlap blend therefore has a reason to act on the same corner as the
    // fillet.
    BxTPSegment a = bxtest::line(at(0, 0, 0), at(10, 0, 0), 12000),
                b = bxtest::line(at(10, 0, 0), at(10, 10, 0), 12000);
    for (BxTPSegment* s : {&a, &b}) {
      s->tcp_on = 1;
      s->tool_vector = {0, 0, -50};
      s->line = 42;
      s->spindle_rpm = 9000;
      s->spindle_dir = 0;
      s->coolant_word = 1;
    }
    BxBlendSettings st = settings();
    st.enable_blend_arcs = !overlap;
    BxTPSegment blend;
    ASSERT_TRUE(overlap ? overlap_blend(a, b, st, nullptr, blend) : fillet_blend(a, b, st, nullptr, blend));
    EXPECT_EQ(blend.kind, overlap ? kSegOverlap : kSegFillet);
    EXPECT_EQ(blend.tcp_on, 1) << overlap;
    EXPECT_EQ(blend.tool_vector[2], -50) << overlap;
    EXPECT_EQ(blend.line, 42);
    EXPECT_EQ(blend.spindle_rpm, 9000);
    EXPECT_EQ(blend.spindle_dir, 0);
    EXPECT_EQ(blend.coolant_word, 1);
  }
}

TEST(CornerBlend, FilletNeverTakesMoreThanFortyFivePercent) {
  BxBlendSettings st = settings();
  // A deviation of 10 mm would ask for a radius of about 24 mm on moves of 1 mm, so only the
  // length limit can decide. At 90 degrees the radius equals the trim, hence 0.45 mm taken and
  // 0.55 mm left. A move trimmed this way at both ends still keeps some length of its own.
  st.junction_deviation = 10;
  BxTPSegment a = bxtest::line(at(0, 0, 0), at(1, 0, 0)), b = bxtest::line(at(1, 0, 0), at(1, 1, 0)), f;
  ASSERT_TRUE(fillet_blend(a, b, st, nullptr, f));
  EXPECT_NEAR(a.length, 0.55, 1e-12);
  EXPECT_NEAR(b.length, 0.55, 1e-12);
  EXPECT_NEAR(f.fillet_radius, 0.45, 1e-9);
}

TEST(CornerBlend, RefusedCornersChangeNothing) {
  auto pair = [](BxPose p0, BxPose p1, BxPose p2) {
    return std::pair{bxtest::line(p0, p1, 3000), bxtest::line(p1, p2, 3000)};
  };
  // The first case scales the tangent of this angle by 0.001: its Y offset is about 0.000175 mm
  // over 10 mm, a turn of about 0.001 degree. At 50 mm/s that steps Y by roughly 0.0009 mm/s, far
  // below the 1 mm/s that would call for an overlap blend.
  const double nearly = 1.0 * std::numbers::pi / 180;  // turns by 1 degree: below the fillet's threshold
  struct Case {
    const char* what;
    std::pair<BxTPSegment, BxTPSegment> ab;
    // The two blends refuse different corners, so each has its own flag. A full reversal gets no
    // fillet but can be overlapped, while an A axis that goes 0, 5, 0 stops the overlap and not
    // the fillet.
    bool fillet_refused, overlap_refused;
  } cases[] = {
      {"nearly straight, slow", pair(at(0, 0, 0), at(10, 0, 0), at(20, 10 * std::tan(nearly) * 0.001, 0)),
       true, true},
      {"collinear", pair(at(0, 0, 0), at(10, 0, 0), at(20, 0, 0)), true, true},
      {"reversal", pair(at(0, 0, 0), at(10, 0, 0), at(0, 0, 0)), true, false},
      {"zero-length incoming", pair(at(10, 0, 0), at(10, 0, 0), at(10, 10, 0)), true, true},
      {"A axis reverses",
       pair(BxPose(0, 0, 0, 0, 0, 0, 0, 0, 0), BxPose(10, 0, 0, 5, 0, 0, 0, 0, 0),
            BxPose(10, 10, 0, 0, 0, 0, 0, 0, 0)),
       false, true},
  };
  for (auto& c : cases) {
    for (bool overlap : {false, true}) {
      // Both calls may trim their arguments, so each blend starts from fresh copies and the
      // untouched pair stays available for the byte comparison.
      BxTPSegment a = c.ab.first, b = c.ab.second, blend;
      const bool refused = overlap ? c.overlap_refused : c.fillet_refused;
      const bool made = overlap ? overlap_blend(a, b, settings(), nullptr, blend)
                                : fillet_blend(a, b, settings(), nullptr, blend);
      EXPECT_EQ(made, !refused) << c.what << (overlap ? " overlap" : " fillet");
      if (!made) {
        EXPECT_TRUE(same_bytes(a, c.ab.first)) << c.what;
        EXPECT_TRUE(same_bytes(b, c.ab.second)) << c.what;
      } else {
        EXPECT_TRUE(bxtest::pose_finite(point_at(blend, 0.5))) << c.what;
      }
    }
  }
  // Probes, exact stops, mixed rapids and rotary-length moves are never blended.
  for (int variant = 0; variant < 4; ++variant) {
    // This square corner at 50 mm/s is one both blends would otherwise take, so the single flag
    // set by each variant is what causes the refusal.
    BxTPSegment a = bxtest::line(at(0, 0, 0), at(10, 0, 0), 3000),
                b = bxtest::line(at(10, 0, 0), at(10, 10, 0), 3000);
    if (variant == 0) b.probe = 1;
    if (variant == 1) a.exact_stop = 1;
    if (variant == 2) a.rapid = 1;
    if (variant == 3) b.length_basis = 1;
    BxTPSegment blend;
    EXPECT_FALSE(fillet_blend(a, b, settings(), nullptr, blend)) << variant;
    EXPECT_FALSE(overlap_blend(a, b, settings(), nullptr, blend)) << variant;
  }
}

// A nearly straight corner gets no fillet; the overlap blend takes it only
// when some axis would otherwise step its velocity by more than one cycle of
// acceleration.
TEST(CornerBlend, NearlyStraightCornerNeedsAVelocityStep) {
  // The sine of 0.8 degrees is 0.01396. At F60 (1 mm/s) the Y step is 0.014 mm/s and no blend is
  // needed; at F6000 (100 mm/s) it is 1.396 mm/s, above the limit of 1.
  const double turn = 0.8 * std::numbers::pi / 180;
  const BxPose p2 = at(10 + 10 * std::cos(turn), 10 * std::sin(turn), 0);
  for (double feed : {60.0, 6000.0}) {
    BxTPSegment a = bxtest::line(at(0, 0, 0), at(10, 0, 0), feed), b = bxtest::line(at(10, 0, 0), p2, feed),
                blend;
    EXPECT_FALSE(fillet_blend(a, b, settings(), nullptr, blend));
    // Velocity step on Y: sin(0.8 deg) * speed against 1000 * 0.001.
    const bool needed = std::sin(turn) * feed / 60 > 1.0;
    EXPECT_EQ(overlap_blend(a, b, settings(), nullptr, blend), needed) << feed;
  }
}

TEST(CornerBlend, OverlapAtASquareCornerStaysWithinTolerance) {
  BxBlendSettings st = settings();
  st.junction_deviation = 0.1;
  BxTPSegment a = bxtest::line(at(0, 0, 0), at(10, 0, 0), 12000),
              b = bxtest::line(at(10, 0, 0), at(10, 10, 0), 12000), o;
  st.enable_blend_arcs = false;
  ASSERT_TRUE(overlap_blend(a, b, st, nullptr, o));
  // If the velocity turns evenly from one tangent to the other, the middle of the blend lies a
  // quarter of the half length times |tangent_out - tangent_in| from the corner. That difference
  // is sqrt(2) here, so 0.1 mm of deviation allows a half length of at most 0.283 mm.
  EXPECT_LE(o.overlap_half_length, 4 * 0.1 / std::sqrt(2.0) + 1e-12);
  EXPECT_NEAR(o.length, 2 * o.overlap_half_length, 1e-15);
  EXPECT_LE(pose_distance(point_at(o, 0.5), at(10, 0, 0)), 0.1 + 1e-12);
  // Through the blend every axis changes its velocity within its acceleration.
  ASSERT_GT(o.overlap_speed_cap, 0.0);
  const double v = o.overlap_speed_cap;
  for (int k = 0; k < 3; ++k) {
    // The blend lasts 2 * half length / v and an axis changes its velocity by v * step in that
    // time, which gives v * v * step / (2 * half length). With a step of 1 and a half length of
    // 0.283 mm, 1000 mm/s² permits about 23.8 mm/s.
    const double step = std::fabs(o.tangent_out[k] - o.tangent_in[k]);
    EXPECT_LE(v * v * step / (2 * o.overlap_half_length), 1000 * (1 + 1e-9)) << k;
  }
}

// The incoming segment is running: the blend shrinks until that segment can
// still slow down for it, and gives up after six halvings.
TEST(CornerBlend, RunningSegmentMustBeAbleToSlowDown) {
  BxBlendSettings st = settings();
  st.junction_deviation = 0.5;
  const BxTPSegment a0 = bxtest::line(at(0, 0, 0), at(10, 0, 0), 6000),
                    b0 = bxtest::line(at(10, 0, 0), at(10, 10, 0), 6000);
  // In the second case 2 mm are left, but stopping from 150 mm/s at 1000 mm/s² takes 11.25 mm. In
  // the third only 1e-7 mm is left, while even 1 mm/s needs 0.0005 mm to stop.
  struct Case {
    double travelled, speed;
    bool made;
  } cases[] = {{1.0, 10.0, true}, {8.0, 150.0, false}, {9.9999999, 1.0, false}};
  for (bool overlap : {false, true}) {
    // Blending the same corner with no progress given yields the largest trim the geometry allows.
    // A running segment may get a smaller one, never a larger one.
    BxTPSegment quiet_a = a0, quiet_b = b0, full;
    ASSERT_TRUE(overlap ? overlap_blend(quiet_a, quiet_b, st, nullptr, full)
                        : fillet_blend(quiet_a, quiet_b, st, nullptr, full));
    for (const auto& c : cases) {
      BxTPSegment a = a0, b = b0, blend;
      a.a_max = 1000;
      const BxFrontProgress front{0.01, c.travelled, c.speed};
      const bool made =
          overlap ? overlap_blend(a, b, st, &front, blend) : fillet_blend(a, b, st, &front, blend);
      const std::string what =
          std::string(overlap ? "overlap" : "fillet") + " travelled " + std::to_string(c.travelled);
      EXPECT_EQ(made, c.made) << what;
      if (made) {
        const double reach = 10 - a.length;
        // The 45 % limit applies to what is still ahead, not to the whole move: after 1 mm of 10
        // it is 0.45 * 9 = 4.05 mm.
        EXPECT_LE(reach, 0.45 * (10 - c.travelled) + 1e-12) << what;
        EXPECT_LE(reach, 10 - quiet_a.length + 1e-12) << what;
        EXPECT_FALSE(b.corner_unblended) << what;
      } else {
        // Giving up on a running segment marks the outgoing move, so a byte comparison with `b0`
        // would not hold here; the lengths show that nothing was trimmed.
        EXPECT_TRUE(b.corner_unblended) << what;
        EXPECT_EQ(a.length, a0.length) << what;
        EXPECT_EQ(b.length, b0.length) << what;
      }
    }
  }
}

TEST(CornerBlend, CanSlowBefore) {
  BxTPSegment a = bxtest::line(at(0, 0, 0), at(10, 0, 0));
  a.a_max = 100;
  // The rule traced here is current² <= speed² + 2 * 0.9 * a_max * (length - travelled -
  // distance). With a_max = 100 the factor is 180, so a tenth of the acceleration is kept in
  // reserve.
  struct Case {
    double distance, speed, travelled, current;
    bool ok;
  } cases[] = {
      {0, 0, 0, 0, false},    // nothing to slow for
      {4.6, 0, 0, 0, false},  // beyond 45 % of what is left
      {1, 0, 0, 40, true},    // 9 * 180 = 1620 >= 1600
      {1, 0, 0, 41, false},   // 1681 > 1620
      {1, 10, 0, 41, true},   // 1720 >= 1681
      {1, 0, 7, 20, false},   // 2 * 180 = 360 < 400: less room when further in
  };
  for (const auto& c : cases) {
    EXPECT_EQ(can_slow_before(a, c.distance, c.speed, {1, c.travelled, c.current}, 0), c.ok)
        << c.distance << " " << c.current;
  }
  // With no limit of its own the segment uses the last argument. A value of 100 there repeats the
  // 1620 >= 1600 case above; with 0 as well, not even 1 mm/s can be shed.
  a.a_max = 0;
  EXPECT_TRUE(can_slow_before(a, 1, 0, {1, 0, 40}, 100)) << "falls back to max_accel";
  EXPECT_FALSE(can_slow_before(a, 1, 0, {1, 0, 1}, 0)) << "no acceleration at all";
}

// When trimming leaves a segment without a direction, the blend is undone.
TEST(CornerBlend, OverlapUndoneWhenTrimLosesTheDirection) {
  BxBlendSettings st = settings();
  st.junction_deviation = 1;
  // The stated length of 1 lets the 45 % limit allow a trim of up to 0.45 mm, yet the end points
  // are only 1.2e-12 mm apart. Cutting that distance by 45 % leaves about 6.6e-13 mm, too little
  // to take a direction from. Both moves must then get their old bytes back, the outgoing one
  // included.
  BxTPSegment a = bxtest::line(at(0, 0, 0), at(1.2e-12, 0, 0), 6000);
  a.length = 1;  // a length the geometry no longer supports
  BxTPSegment b = bxtest::line(at(1.2e-12, 0, 0), at(1.2e-12, 10, 0), 6000);
  const BxTPSegment a0 = a, b0 = b;
  BxTPSegment blend;
  EXPECT_FALSE(overlap_blend(a, b, st, nullptr, blend));
  EXPECT_TRUE(same_bytes(a, a0));
  EXPECT_TRUE(same_bytes(b, b0));
}

// Random corners between lines and arcs: a blend joins the trimmed segments
// exactly and tangentially, stays within the corner tolerance and leaves no
// NaN anywhere.
TEST(CornerBlend, RandomCornersJoinExactlyWithinTolerance) {
  int fillets = 0, overlaps = 0;
  for (uint64_t seed = 1; seed <= 1500; ++seed) {
    // Seeding anew for each corner lets a failing seed be rerun alone, without the ones before it.
    // The order of the draws is part of the case: an extra draw changes the corners that follow
    // from it.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    BxBlendSettings st = settings();
    st.junction_deviation = 0.001 + u(rng);
    // The longer cycle raises the allowed velocity step from 1 to 4 mm/s, so both thresholds of
    // the overlap blend are exercised.
    st.cycle_time = u(rng) < 0.5 ? 0.001 : 0.004;
    const BxPose p0 = bxtest::random_point(rng, 20), corner = bxtest::random_point(rng, 20);
    BxPose p2 = bxtest::random_point(rng, 20);
    if (seed % 7 == 0) p2 = corner;  // zero-length outgoing
    if (seed % 11 == 0) p2 = p0;     // reversal
    const double feed = 60 + 12000 * u(rng);
    BxTPSegment a = bxtest::line(p0, corner, feed), b = bxtest::line(corner, p2, feed);
    const bool arc_in = seed % 3 == 0;
    if (arc_in) {
      // A counter-clockwise XY arc ending at the corner.
      const double r = 1 + 10 * u(rng), ang = 2 * std::numbers::pi * u(rng), sweep = 0.2 + 2 * u(rng);
      const BxPose c = at(corner.x - r * std::cos(ang), corner.y - r * std::sin(ang), corner.z);
      // The start lies `sweep` radians back along the circle from the corner, between 0.2 and 2.2
      // and so always under a half turn. The centre is passed to `arc` as an offset from this
      // start, not as a position.
      const BxPose s = at(c.x + r * std::cos(ang - sweep), c.y + r * std::sin(ang - sweep), corner.z);
      a = bxtest::arc(s, corner, {c.x - s.x, c.y - s.y, 0}, true, 0, feed);
    }
    const BxTPSegment a0 = a, b0 = b;
    const std::string what = "seed " + std::to_string(seed);
    BxTPSegment blend;
    bool made = !arc_in && fillet_blend(a, b, st, nullptr, blend);
    // Trying the overlap on the same segments relies on a refused fillet having left them
    // untouched.
    if (!made) made = overlap_blend(a, b, st, nullptr, blend);
    // This runs before the check for a refusal, so even a blend that was not made must hold finite
    // numbers.
    for (const BxTPSegment* s : {&a, &b, &blend}) {
      ASSERT_TRUE(bxtest::pose_finite(s->start) && bxtest::pose_finite(s->end)) << what;
      ASSERT_TRUE(std::isfinite(s->length)) << what;
    }
    if (!made) {
      EXPECT_TRUE(same_bytes(a, a0) && same_bytes(b, b0)) << what;
      continue;
    }
    (blend.kind == kSegFillet ? fillets : overlaps)++;
    const double tol = st.junction_deviation;
    bxtest::expect_pose_eq(point_at(a, 1), blend.start, 1e-9, what + " incoming end");
    bxtest::expect_pose_eq(point_at(blend, 0), blend.start, 1e-9, what + " blend start");
    bxtest::expect_pose_eq(point_at(blend, 1), blend.end, 1e-9, what + " blend end");
    bxtest::expect_pose_eq(point_at(b, 0), blend.end, 1e-9, what + " outgoing start");
    const BxVec3 ta = unit_tangent_xyz(a, true), tb0 = unit_tangent_xyz(blend, false),
                 tb1 = unit_tangent_xyz(blend, true), tc = unit_tangent_xyz(b, false);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(ta[i], tb0[i], 1e-9) << what << " tangent in";
      EXPECT_NEAR(tb1[i], tc[i], 1e-9) << what << " tangent out";
    }
    // The sharp path is built from straight legs, so the tolerance check fits only a straight
    // incoming move; for an arc, the chord would not equal the length either.
    if (!arc_in) {
      EXPECT_NEAR(a.length, pose_distance(a.start, a.end), 1e-9) << what;
      for (int i = 0; i <= 100; ++i) {
        const double d = distance_to_corner_path(point_at(blend, i / 100.0), p0, corner, p2);
        ASSERT_LE(d, tol * (1 + 1e-9) + 1e-12) << what << " at " << i;
      }
    }
    // The outgoing move is a line for every seed, so its length can be compared with its chord
    // whatever came in.
    EXPECT_NEAR(b.length, pose_distance(b.start, b.end), 1e-9) << what;
    EXPECT_LE(a0.length - a.length, 0.45 * a0.length + 1e-12) << what;
    EXPECT_LE(b0.length - b.length, 0.45 * b0.length + 1e-12) << what;
  }
  // Refused corners skip the checks above, so these minimums keep the sweep from passing with
  // hardly any blends made. Fillets can come only from the 1000 seeds with a straight incoming
  // move.
  EXPECT_GT(fillets, 300);
  EXPECT_GT(overlaps, 100);
}

}  // namespace
