/*
 * Follows the planner's speeds from the caps of a single segment down to the speed of a single
 * cycle. segment_limits sets v_max and a_max from feed, overrides and axis limits, junction_speed
 * bounds the passage between two segments, and plan_velocities turns both into matching entry and
 * exit speeds for a whole list. CycleRun then drives such a planned list cycle by cycle, so a plan
 * has to exist before it runs and has to be renewed when the limits change. Feeds are given per
 * minute, limits and results per second.
 */
#include "planner/velocity_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "path_builders.h"
#include "planner/corner_blend.h"
#include "planner/segment_eval.h"

namespace {

using bxtest::at;

// An acceleration of 1000 over a 0.001 s cycle allows a speed change of 1 unit/s per cycle, the
// step several tests expect. Axis limits are left at their defaults; where a test sets one to 0,
// that axis has no limit of its own.
BxVelocityLimits limits() {
  BxVelocityLimits lim;
  lim.global_velocity = 200;
  lim.global_accel = 1000;
  lim.max_accel = 1000;
  lim.junction_deviation = 0.01;
  lim.cycle_time = 0.001;
  return lim;
}

// Works on a copy, so one unplanned segment can serve for several sets of limits.
BxTPSegment planned(BxTPSegment s, const BxVelocityLimits& lim) {
  segment_limits(s, lim);
  return s;
}

TEST(VelocityProfile, OverridesScaleTheFeedAndCapsComeLast) {
  BxTPSegment feed_line = bxtest::line(at(0, 0, 0), at(100, 0, 0), 6000);  // 100 units/s
  BxTPSegment rapid = bxtest::line(at(0, 0, 0), at(0, 100, 0), 200 * 60);
  rapid.rapid = 1;
  BxTPSegment rotary =
      bxtest::line(BxPose(0, 0, 0, 0, 0, 0, 0, 0, 0), BxPose(0, 0, 0, 90, 0, 0, 0, 0, 0), 3000);
  rotary.length_basis = 1;
  rotary.rotary_only = 1;
  ASSERT_NEAR(rotary.length, 90, 1e-12);  // in degrees
  struct Case {
    const char* what;
    const BxTPSegment* seg;
    double feed_k, rapid_k, rotary_k, x_limit, v_max;
  } cases[] = {
      {"feed override 0", &feed_line, 0, 1, 1, 0, 0},
      {"rapid ignores the feed override", &rapid, 0, 0.5, 1, 0, 100},
      {"rapid override 0", &rapid, 1, 0, 1, 0, 0},
      {"rotary-only follows the rotary override", &rotary, 2, 2, 0.5, 0, 25},
      {"feed override 1.5", &feed_line, 1.5, 1, 1, 0, 150},
      {"override 3 stops at the global limit", &feed_line, 3, 1, 1, 0, 200},
      {"override 3 stops at the axis limit", &feed_line, 3, 1, 1, 120, 120},
      {"override 0.5 under the axis limit", &feed_line, 0.5, 1, 1, 120, 50},
      {"NaN override stops", &feed_line, std::nan(""), 1, 1, 0, 0},
      {"negative override stops", &feed_line, -2, 1, 1, 0, 0},
  };
  // The override is applied first and the caps after it: 100 * 3 = 300 is cut to the global 200,
  // or to 120 with that X limit, while 100 * 0.5 = 50 stays below both. The rapid runs at 200 *
  // 0.5 = 100 despite a feed override of 0, and the rotary move at 50 * 0.5 = 25 despite the two
  // overrides of 2.
  for (const auto& c : cases) {
    BxVelocityLimits lim = limits();
    lim.feed_override = c.feed_k;
    lim.rapid_override = c.rapid_k;
    lim.rotary_override = c.rotary_k;
    lim.axis_max_velocity[0] = c.x_limit;
    const BxTPSegment s = planned(*c.seg, lim);
    EXPECT_NEAR(s.v_max, c.v_max, 1e-9) << c.what;
    EXPECT_NEAR(s.a_max, 1000, 1e-9) << c.what;
    // Takes the unplanned segment, so the cycle's cap has to come from the feed and the limits and
    // not from a v_max stored by segment_limits.
    EXPECT_NEAR(cycle_limits(*c.seg, lim).speed, c.v_max, 1e-9) << c.what;
  }
}

TEST(VelocityProfile, ArcVelocityShares) {
  auto xy_arc = [](double from_deg, double to_deg, bool ccw) {
    const double r = 10, a0 = from_deg * std::numbers::pi / 180, a1 = to_deg * std::numbers::pi / 180;
    return bxtest::arc(at(r * std::cos(a0), r * std::sin(a0), 0), at(r * std::cos(a1), r * std::sin(a1), 0),
                       {-r * std::cos(a0), -r * std::sin(a0), 0}, ccw);
  };
  struct Case {
    double from, to;
    bool ccw;
    double fx, fy;
  } cases[] = {
      {30, 60, true, std::sin(std::numbers::pi / 3), std::cos(std::numbers::pi / 6)},
      {0, 90, true, 1, 1},
      {60, 30, false, std::sin(std::numbers::pi / 3), std::cos(std::numbers::pi / 6)},
      {100, 170, true, std::sin(100 * std::numbers::pi / 180),
       1 * std::fabs(std::cos(170 * std::numbers::pi / 180))},
      {10, 10, true, 1, 1},  // a full circle
  };
  for (const auto& c : cases) {
    double fv[kBxAxisCount], fa[kBxAxisCount];
    const BxTPSegment a = xy_arc(c.from, c.to, c.ccw);
    // An axis's velocity share is the largest size its part of the tangent (-sin, cos) reaches on
    // the arc. From 30 to 60 degrees X peaks at the end with sin 60 = 0.866 and Y at the start
    // with cos 30 = 0.866; an arc that crosses an axis direction reaches 1. The acceleration
    // shares of X and Y are 1 whatever the span.
    arc_axis_factors(a, fv);
    axis_factors(a, fa);
    EXPECT_NEAR(fv[0], c.fx, 1e-9) << c.from << ".." << c.to;
    EXPECT_NEAR(fv[1], c.fy, 1e-9) << c.from << ".." << c.to;
    EXPECT_EQ(fa[0], 1.0);
    EXPECT_EQ(fa[1], 1.0);
    EXPECT_EQ(fv[2], 0.0);
  }
  // A full circle with X and Y at 100 units/s: the axis limit, then the
  // centripetal limit sqrt(R a) on a small circle.
  for (double r : {100.0, 1.0}) {
    BxVelocityLimits lim = limits();
    lim.axis_max_velocity[0] = lim.axis_max_velocity[1] = 100;
    const BxTPSegment circle =
        planned(bxtest::arc(at(r, 0, 0), at(r, 0, 0), {-r, 0, 0}, true, 0, 60000), lim);
    // With R = 100 the centripetal limit is sqrt(100000) = 316, so the axis limit of 100 wins;
    // with R = 1 it is sqrt(1000) = 31.6 and wins itself.
    EXPECT_NEAR(circle.v_max, std::min(100.0, std::sqrt(r * 1000)), 1e-9) << r;
  }
}

TEST(VelocityProfile, JunctionSpeeds) {
  const BxVelocityLimits lim = limits();
  auto pair_speed = [&](BxTPSegment p, BxTPSegment n) {
    return junction_speed(planned(p, lim), planned(n, lim), lim);
  };
  const BxTPSegment east = bxtest::line(at(0, 0, 0), at(10, 0, 0), 6000);
  const BxTPSegment east_slow = bxtest::line(at(10, 0, 0), at(20, 0, 0), 3000);
  const BxTPSegment north = bxtest::line(at(10, 0, 0), at(10, 10, 0), 6000);
  const BxTPSegment back = bxtest::line(at(10, 0, 0), at(0, 0, 0), 6000);
  EXPECT_NEAR(pair_speed(east, east_slow), 50, 1e-9) << "collinear: the smaller cap";
  // Half the right angle gives sin 45 = 0.707, so 1000 * 0.01 * 0.707 / 0.293 = 24.1, whose root
  // is 4.91.
  EXPECT_NEAR(pair_speed(east, north), std::sqrt(1000 * 0.01 * std::sqrt(0.5) / (1 - std::sqrt(0.5))), 1e-9);
  EXPECT_NEAR(pair_speed(east, north), 4.91, 0.01);
  EXPECT_EQ(pair_speed(east, back), 0.0) << "reversal";
  BxTPSegment sharp = north;
  sharp.corner_unblended = 1;
  // At speed v this corner takes X from v to 0 and Y from 0 to v in a single step. That step may
  // not exceed 1000 * 0.001 = 1, so v is 1.
  EXPECT_NEAR(pair_speed(east, sharp), 1.0, 1e-9) << "one cycle of axis acceleration per velocity step";
  BxTPSegment stop = north;
  stop.exact_stop = 1;
  EXPECT_EQ(pair_speed(east, stop), 0.0);
  BxTPSegment dwell = bxtest::line(at(10, 0, 0), at(10, 0, 0));
  dwell.kind = kSegDwell;
  EXPECT_EQ(pair_speed(east, dwell), 0.0);
}

// A mini conversion: lines through the points, each corner blended as the
// planner does it (fillet first, then overlap).
std::vector<BxTPSegment> blended_path(const std::vector<BxPose>& points, const std::vector<double>& feeds,
                                      const BxBlendSettings& st) {
  // feeds needs one entry per line, one fewer than there are points. With fewer than two points
  // the result is empty.
  std::vector<BxTPSegment> segs;
  for (size_t i = 1; i < points.size(); ++i) {
    BxTPSegment next = bxtest::line(points[i - 1], points[i], feeds[i - 1]);
    if (!segs.empty()) {
      // The last segment here is the line added by the previous pass, not a blend, because the
      // line is pushed after its blend. That also keeps the list in travel order.
      BxTPSegment blend;
      if (fillet_blend(segs.back(), next, st, nullptr, blend) ||
          overlap_blend(segs.back(), next, st, nullptr, blend)) {
        segs.push_back(blend);
      }
    }
    segs.push_back(next);
  }
  return segs;
}

// Largest |component| of the path direction along a segment, sampled.
void sampled_shares(const BxTPSegment& s, double out[kBxAxisCount]) {
  std::fill(out, out + kBxAxisCount, 0.0);
  const int n = 200;
  for (int i = 0; i < n; ++i) {
    const BxPose a = point_at(s, double(i) / n), b = point_at(s, double(i + 1) / n);
    const double d = s.length / n;
    // Avoids dividing by a zero step. The step is the same for all samples, so a segment shorter
    // than 2e-10 keeps shares of 0.
    if (d < 1e-12) continue;
    for (int k = 0; k < kBxAxisCount; ++k)
      out[k] = std::max(out[k], std::fabs(pose_axis(b, k) - pose_axis(a, k)) / d);
  }
}

// Random blended paths, random axis limits and overrides up to 3: every cap
// holds, every junction is reachable from its neighbours, the path ends at
// rest, nothing is NaN.
TEST(VelocityProfile, RandomPathsKeepEveryLimit) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    BxVelocityLimits lim = limits();
    lim.global_velocity = 50 + 300 * u(rng);
    lim.feed_override = 3 * u(rng);
    lim.rapid_override = 3 * u(rng);
    lim.junction_deviation = 0.001 + 0.5 * u(rng);
    for (int k = 0; k < 3; ++k) {
      lim.axis_max_velocity[k] = u(rng) < 0.3 ? 0 : 20 + 200 * u(rng);
      lim.axis_max_accel[k] = u(rng) < 0.3 ? 0 : 100 + 2000 * u(rng);
    }
    BxBlendSettings st;
    st.max_velocity = lim.global_velocity;
    st.max_accel = st.global_accel = 1000;
    st.junction_deviation = lim.junction_deviation;
    for (int k = 0; k < kBxAxisCount; ++k) st.axis_max_accel[k] = lim.axis_max_accel[k];
    std::vector<BxPose> points{at(0, 0, 0)};
    std::vector<double> feeds;
    for (int i = 0; i < 12; ++i) {
      // About one point in ten repeats its predecessor, which puts zero-length lines into the
      // path.
      points.push_back(u(rng) < 0.1 ? points.back() : bxtest::random_point(rng, 30));
      feeds.push_back(60 + 20000 * u(rng));
    }
    std::vector<BxTPSegment> segs = blended_path(points, feeds, st);
    plan_velocities(segs, lim, BxFrontProgress{});
    const std::string what = "seed " + std::to_string(seed);
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().v_exit, 0.0) << what;
    for (size_t j = 0; j < segs.size(); ++j) {
      const BxTPSegment& s = segs[j];
      const std::string at_j = what + " segment " + std::to_string(j) + " kind " + std::to_string(s.kind);
      ASSERT_TRUE(std::isfinite(s.v_max) && std::isfinite(s.a_max) && std::isfinite(s.v_entry) &&
                  std::isfinite(s.v_exit))
          << at_j;
      EXPECT_LE(s.v_max, lim.global_velocity * (1 + 1e-12)) << at_j;
      if (j + 1 < segs.size()) {
        // Compared exactly: the two neighbours must hold the same number, or the speed would jump
        // at the junction.
        EXPECT_EQ(s.v_exit, segs[j + 1].v_entry) << at_j;
      }
      EXPECT_LE(s.v_entry, s.v_max * (1 + 1e-12) + 1e-12) << at_j;
      EXPECT_LE(s.v_exit, s.v_max * (1 + 1e-12) + 1e-12) << at_j;
      // From v^2 = u^2 + 2 a s, checked both ways because a segment must be long enough to speed
      // up and to brake between its ends. With a = 1000 and s = 5 the reach is 10000, just enough
      // between 0 and 100.
      const double reach = 2 * s.a_max * s.length * (1 + 1e-9) + 1e-9;
      EXPECT_LE(s.v_exit * s.v_exit, s.v_entry * s.v_entry + reach) << at_j;
      EXPECT_LE(s.v_entry * s.v_entry, s.v_exit * s.v_exit + reach) << at_j;
      double shares[kBxAxisCount];
      sampled_shares(s, shares);
      for (int k = 0; k < 3; ++k) {
        const double vk = lim.axis_max_velocity[k] > 0 ? lim.axis_max_velocity[k] : lim.global_velocity;
        EXPECT_LE(s.v_max * shares[k], vk * (1 + 1e-3)) << at_j << " axis " << k;
        const double ak = lim.axis_max_accel[k] > 0 ? lim.axis_max_accel[k] : lim.global_accel;
        EXPECT_LE(s.a_max * shares[k], ak * (1 + 1e-3)) << at_j << " axis " << k;
        if (s.kind == kSegFillet && s.fillet_radius > 1e-9) {
          // Centripetal acceleration of each axis on the fillet.
          EXPECT_LE(s.v_max * s.v_max / s.fillet_radius * shares[k], ak * (1 + 1e-3))
              << at_j << " axis " << k;
        }
      }
    }
  }
}

// A fillet whose tangent turns through the Y direction: Y moves at the full
// path speed in its middle, though neither line is parallel to Y.
TEST(VelocityProfile, FilletThroughAnAxisDirectionRespectsThatAxis) {
  BxBlendSettings st;
  st.max_accel = st.global_accel = 1000;
  st.junction_deviation = 5;  // a wide fillet: its curvature does not limit it below 50
  // On the two lines alone Y has a share of 0.707, which would allow 50 / 0.707 = 70.7. The
  // fillet's tangent turns through pure Y, so there the cap must be 50.
  BxTPSegment a = bxtest::line(at(0, 0, 0), at(10, 10, 0), 60000),
              b = bxtest::line(at(10, 10, 0), at(0, 20, 0), 60000), f;
  ASSERT_TRUE(fillet_blend(a, b, st, nullptr, f));
  BxVelocityLimits lim = limits();
  lim.axis_max_velocity[0] = 200;
  lim.axis_max_velocity[1] = 50;
  segment_limits(f, lim);
  EXPECT_NEAR(f.v_max, 50, 1e-9);
  EXPECT_NEAR(cycle_limits(f, lim).speed, 50, 1e-9);
}

TEST(VelocityProfile, ListsEndAtRest) {
  const BxVelocityLimits lim = limits();
  std::vector<BxTPSegment> one{bxtest::line(at(0, 0, 0), at(10, 0, 0), 6000)};
  plan_velocities(one, lim, BxFrontProgress{});
  EXPECT_EQ(one[0].v_entry, 0.0);
  EXPECT_EQ(one[0].v_exit, 0.0);
  EXPECT_NEAR(one[0].v_max, 100, 1e-12);

  std::vector<BxTPSegment> none;
  plan_velocities(none, lim, BxFrontProgress{});

  // Three collinear lines: cruise through the junctions, reach 0 at the end.
  std::vector<BxTPSegment> three{bxtest::line(at(0, 0, 0), at(10, 0, 0), 6000),
                                 bxtest::line(at(10, 0, 0), at(20, 0, 0), 6000),
                                 bxtest::line(at(20, 0, 0), at(30, 0, 0), 6000)};
  // From rest, 10 units at 1000 would allow sqrt(20000) = 141, so the cap of 100 is reached in the
  // first line; braking from 100 needs 5 of the last line's 10 units.
  plan_velocities(three, lim, BxFrontProgress{});
  EXPECT_NEAR(three[0].v_exit, 100, 1e-9);
  EXPECT_NEAR(three[1].v_exit, 100, 1e-9);
  EXPECT_EQ(three[2].v_exit, 0.0);

  // Degenerate segments plan without NaN.
  std::vector<BxTPSegment> odd{bxtest::line(at(0, 0, 0), at(0, 0, 0), 6000),
                               bxtest::arc(at(1, 1, 0), at(1, 1, 0), {0, 0, 0}, true, 0, 6000),
                               bxtest::line(at(0, 0, 0), at(5, 0, 0), std::nan(""))};
  odd[1].kind = kSegArc;
  plan_velocities(odd, lim, BxFrontProgress{});
  for (const auto& s : odd) {
    EXPECT_TRUE(std::isfinite(s.v_max) && std::isfinite(s.a_max) && std::isfinite(s.v_entry) &&
                std::isfinite(s.v_exit));
  }
}

// The per-cycle speed control as the update runs it, over a planned list.
struct CycleRun {
  // The front element is the segment being executed; cycle() erases it once it is finished, so an
  // empty list means the path is done.
  std::vector<BxTPSegment> segs;
  BxVelocityLimits lim = limits();
  BxFrontProgress front;
  double max_step = 0;         // largest speed change in one cycle
  double position = 0;         // distance covered along the whole path
  bool rested_midway = false;  // speed 0 with path left

  // Needed after segs or lim change, since cycle() reads v_exit from the plan. Passing front lets
  // the plan start from the progress already made.
  void replan() { plan_velocities(segs, lim, front); }

  void cycle(bool feed_hold = false) {
    const double g = lim.cycle_time;
    const double before = front.speed;
    // The list must not be empty here. The reference s also stops meaning this segment at the
    // erase below, so its exit speed and length are read before that.
    const BxTPSegment& s = segs.front();
    const BxCycleLimits cl = cycle_limits(s, lim);
    const double bound =
        lookahead_stop_bound(segs, 0, s.length - front.travelled, front.speed * g, cl.accel, cl.speed);
    const double k = segment_override(s, lim);
    double v = ramp_speed(front.speed, cycle_target_speed(cl.speed, bound, feed_hold, k), cl.accel, g);
    front.travelled += v * g;
    position += v * g;
    front.elapsed += g;
    // The tolerance ends a segment that rounding left a hair short, which would otherwise need
    // another cycle.
    if (front.travelled >= s.length - 1e-9) {
      v = std::min(v, s.v_exit);
      const double carry = front.travelled - s.length;
      segs.erase(segs.begin());
      front = BxFrontProgress{};
      // Travel past the end carries into the next segment, else the pose
      // stops at the end.
      if (v > 1e-9 && !segs.empty()) {
        front.travelled = carry;
      } else {
        // Takes the overshoot back out, so position ends on the segment's end and a finished run
        // matches the path length.
        position -= carry;
      }
    }
    // Measured after the cut to v_exit, so a sudden stop at a junction shows up here too.
    max_step = std::max(max_step, std::fabs(v - before));
    if (v == 0.0 && !segs.empty()) rested_midway = true;
    front.speed = v;
  }
};

// Override dropped to 0 close before a junction: the machine brakes at its
// acceleration across the junction and comes to rest; it neither stops dead
// at the junction nor in one cycle. Raised again, it finishes at rest.
TEST(VelocityProfile, OverrideZeroBrakesWithinAcceleration) {
  for (double before_junction : {0.5, 2.0, 8.0}) {
    CycleRun run;
    for (int i = 0; i < 5; ++i) {
      run.segs.push_back(bxtest::line(at(20 * i, 0, 0), at(20 * (i + 1), 0, 0), 6000));
    }
    run.replan();
    while (!(run.segs.size() == 4 && run.front.travelled >= 20 - before_junction)) run.cycle();
    // The first 20-unit line is finished and the second has before_junction left, so the machine
    // cruises that far short of position 40.
    ASSERT_NEAR(run.front.speed, 100, 1e-9);
    run.lim.feed_override = 0.0005;
    run.replan();
    for (int i = 0; i < 2000; ++i) run.cycle();
    const std::string what = "override dropped " + std::to_string(before_junction) + " before a junction";
    EXPECT_EQ(run.front.speed, 0.0) << what;
    EXPECT_TRUE(run.rested_midway) << what;
    EXPECT_LE(run.max_step, 1000 * 0.001 * (1 + 1e-9)) << what;
    // Braking from 100 at 1000 takes 100 * 100 / 2000 = 5 units. Dropped 2 before the junction it
    // stops near 43, across it; dropped 8 before, near 37, short of it. The 0.2 covers the 0.1
    // travelled per cycle and the stepwise ramp.
    EXPECT_NEAR(run.position, 40 - before_junction + 100.0 * 100 / 2000, 0.2) << what;

    run.lim.feed_override = 1;
    run.replan();
    int cycles = 0;
    while (!run.segs.empty() && cycles++ < 100000) run.cycle();
    EXPECT_TRUE(run.segs.empty()) << what;
    EXPECT_NEAR(run.position, 100, 1e-9) << what;
    EXPECT_LE(run.max_step, 1000 * 0.001 * (1 + 1e-9)) << what;
  }
}

// Feed hold brakes the same way; the look-ahead bound does not apply.
TEST(VelocityProfile, CycleTargetAndRamp) {
  EXPECT_EQ(cycle_target_speed(100, 50, false, 1), 50);
  EXPECT_EQ(cycle_target_speed(100, 150, false, 1), 100);
  EXPECT_EQ(cycle_target_speed(100, 150, true, 1), 0);
  // An override this small counts as 0 and stops the machine, as does NaN;
  // OverrideZeroBrakesWithinAcceleration relies on it with 0.0005.
  EXPECT_EQ(cycle_target_speed(100, 150, false, 0.0009), 0);
  EXPECT_EQ(cycle_target_speed(100, 150, false, std::nan("")), 0);
  EXPECT_EQ(cycle_target_speed(std::nan(""), 150, false, 1), 0);
  EXPECT_DOUBLE_EQ(ramp_speed(10, 20, 1000, 0.001), 11);
  // A full step would give 11, or -0.5 in the case from 0.5 to 0; the ramp ends on the target
  // instead of passing it.
  EXPECT_DOUBLE_EQ(ramp_speed(10, 10.5, 1000, 0.001), 10.5);
  EXPECT_DOUBLE_EQ(ramp_speed(10, 0, 1000, 0.001), 9);
  EXPECT_DOUBLE_EQ(ramp_speed(0.5, 0, 1000, 0.001), 0);
  // A NaN acceleration leaves the speed as it is; a NaN speed counts as 0 and ramps up by one
  // step.
  EXPECT_DOUBLE_EQ(ramp_speed(10, 0, std::nan(""), 0.001), 10);
  EXPECT_DOUBLE_EQ(ramp_speed(std::nan(""), 5, 1000, 0.001), 1);
}

}  // namespace
