// The speed re-planning spread over cycles, against one pass over the whole
// list (plan_velocities): once its work is done every speed is the whole
// pass's, and while it is under way each cycle's motion is what the whole
// pass would give. Seeded random paths; the seed is in every failure message.

#include "planner/speed_replan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "path_builders.h"
#include "planner/corner_blend.h"
#include "planner/velocity_profile.h"
#include "planner_fixture.h"

namespace {

using bxtest::at;

constexpr double kReplanCycle = 0.001;

BxVelocityLimits limits(double feed_override) {
  BxVelocityLimits lim;
  lim.feed_override = feed_override;
  lim.global_velocity = 200;
  lim.global_accel = lim.max_accel = 2000;
  lim.junction_deviation = 0.01;
  lim.cycle_time = kReplanCycle;
  return lim;
}

BxBlendSettings blend_settings(const BxVelocityLimits& lim) {
  BxBlendSettings st;
  st.max_velocity = lim.global_velocity;
  st.max_accel = st.global_accel = lim.global_accel;
  st.junction_deviation = lim.junction_deviation;
  st.cycle_time = lim.cycle_time;
  return st;
}

// A dense random path: short lines turning by up to about 30 degrees, now
// and then a sharp turn or an arc, blended as the planner blends them.
std::vector<BxTPSegment> random_path(std::mt19937_64& rng, size_t count, const BxBlendSettings& st) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<BxTPSegment> segs;
  BxPose p = at(0, 0, 0);
  double heading = 0.0;
  while (segs.size() < count) {
    const double feed = u(rng) < 0.1 ? 600 + 3000 * u(rng) : 6000 + 6000 * u(rng);
    heading += u(rng) < 0.05 ? 2.5 * (u(rng) - 0.5) : 0.5 * (u(rng) - 0.5);
    BxTPSegment next;
    if (u(rng) < 0.1) {
      const double r = 0.5 + 5 * u(rng);
      const BxVec3 centre{-r * std::sin(heading), r * std::cos(heading), 0.0};
      const BxPose end =
          at(p.x + centre[0] + r * std::sin(heading + 0.5), p.y + centre[1] - r * std::cos(heading + 0.5), 0);
      next = bxtest::arc(p, end, centre, true, 0, feed);
      heading += 0.5;
    } else {
      const double len = u(rng) < 0.1 ? 1 + 4 * u(rng) : 0.03 + 0.3 * u(rng);
      next = bxtest::line(p, at(p.x + len * std::cos(heading), p.y + len * std::sin(heading), 0), feed);
    }
    p = next.end;
    if (!segs.empty()) {
      BxTPSegment blend;
      const bool line_in = segs.back().kind == kSegLine;
      if ((line_in && fillet_blend(segs.back(), next, st, nullptr, blend)) ||
          overlap_blend(segs.back(), next, st, nullptr, blend)) {
        segs.push_back(blend);
      }
    }
    segs.push_back(next);
  }
  return segs;
}

void fill(BxSegmentStore& store, const std::vector<BxTPSegment>& segs) {
  store.clear();
  for (const BxTPSegment& s : segs) ASSERT_TRUE(store.push_back(s));
}

// Runs the spread re-plan to its end with a small budget, so that it spans
// many calls; the number of calls made.
int finish(BxSpeedReplan& replan, BxSegmentStore& store, const BxVelocityLimits& lim,
           const BxFrontProgress& front) {
  int calls = 0;
  while (replan.pending() && calls < 100000) {
    replan.run(store, lim, front, false, 16);
    ++calls;
  }
  return calls;
}

void expect_whole_plan(const BxSegmentStore& store, std::vector<BxTPSegment> whole,
                       const BxVelocityLimits& lim, const BxFrontProgress& front, const std::string& what) {
  plan_velocities(whole, lim, front);
  ASSERT_EQ(store.size(), whole.size()) << what;
  for (size_t j = 0; j < whole.size(); ++j) {
    const std::string at_j = what + " segment " + std::to_string(j);
    const double tol = 1e-9 * (1.0 + whole[j].v_max);
    ASSERT_NEAR(store[j].v_max, whole[j].v_max, tol) << at_j;
    ASSERT_NEAR(store[j].a_max, whole[j].a_max, 1e-9 * (1.0 + whole[j].a_max)) << at_j;
    ASSERT_NEAR(store[j].v_entry, whole[j].v_entry, tol) << at_j;
    ASSERT_NEAR(store[j].v_exit, whole[j].v_exit, tol) << at_j;
  }
}

// A front segment in the middle of its run, or not yet started.
BxFrontProgress random_front(std::mt19937_64& rng, const BxTPSegment& front_segment, double top_speed) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  if (u(rng) < 0.25) return BxFrontProgress{};
  return BxFrontProgress{0.01, front_segment.length * u(rng), top_speed * u(rng)};
}

TEST(SpeedReplan, SpreadWorkEndsWithTheWholePassSpeeds) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    BxVelocityLimits lim = limits(1.0);
    const std::vector<BxTPSegment> path =
        random_path(rng, 200 + static_cast<size_t>(800 * u(rng)), blend_settings(lim));
    std::vector<BxTPSegment> known(path.begin(), path.end() - 100);
    const std::string what = "seed " + std::to_string(seed);
    BxSegmentStore store;
    fill(store, known);
    BxSpeedReplan replan;
    replan.segments_changed(0);
    const BxFrontProgress front = random_front(rng, known.front(), 100);
    EXPECT_GT(finish(replan, store, lim, front), 2) << what << ": the work is spread";
    expect_whole_plan(store, known, lim, front, what + " first plan");

    // New segments at the back.
    const size_t first_new = known.size();
    for (size_t i = first_new; i < path.size(); ++i) {
      ASSERT_TRUE(store.push_back(path[i]));
      known.push_back(path[i]);
    }
    replan.segments_changed(first_new);
    finish(replan, store, lim, front);
    expect_whole_plan(store, known, lim, front, what + " appended");

    // An override change, and a newer one before the first is done.
    lim.feed_override = 2.5 * u(rng);
    replan.limits_changed(false);
    replan.run(store, lim, front, true);
    replan.run(store, lim, front, false, 16);
    lim.feed_override = 2.5 * u(rng);
    replan.limits_changed(false);
    replan.run(store, lim, front, true);
    EXPECT_TRUE(replan.spreading()) << what;
    finish(replan, store, lim, front);
    EXPECT_FALSE(replan.spreading()) << what;
    expect_whole_plan(store, known, lim, front, what + " override " + std::to_string(lim.feed_override));

    // A settings change: every cap again.
    lim.global_accel = lim.max_accel = 500 + 3000 * u(rng);
    lim.axis_max_velocity[1] = 20 + 100 * u(rng);
    replan.limits_changed(true);
    replan.run(store, lim, front, true);
    finish(replan, store, lim, front);
    expect_whole_plan(store, known, lim, front, what + " settings");
  }
}

// One cycle of the speed control, as the per-cycle update runs it: the new
// path speed and the speed at each segment end the cycle passes.
struct CycleSpeeds {
  double speed = 0.0;
  std::vector<double> at_ends;
};

template <typename List>
CycleSpeeds one_cycle(const List& segs, const BxVelocityLimits& lim, const BxFrontProgress& front) {
  const BxTPSegment& s = segs[0];
  const BxCycleLimits cl = cycle_limits(s, lim);
  const double bound = lookahead_stop_bound(segs, 0, std::max(0.0, s.length - front.travelled),
                                            front.speed * lim.cycle_time, cl.accel, cl.speed);
  CycleSpeeds c;
  c.speed = ramp_speed(front.speed, cycle_target_speed(cl.speed, bound, false, segment_override(s, lim)),
                       cl.accel, lim.cycle_time);
  // Segment ends within this cycle's travel cap the speed there.
  double travelled = front.travelled + c.speed * lim.cycle_time;
  double v = c.speed;
  for (size_t i = 0; i < segs.size() && travelled >= segs[i].length - 1e-9; ++i) {
    v = std::min(v, segs[i].v_exit);
    c.at_ends.push_back(v);
    travelled -= segs[i].length;
  }
  return c;
}

// After an override change only the near part is planned at first, and the
// rest a piece per call; through all of it the cycle moves as the whole pass
// would have it move, whatever the override did, wherever the machine stands
// and however fast it goes.
TEST(SpeedReplan, CycleMovesAsTheWholePassWhileTheWorkIsSpread) {
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    BxVelocityLimits lim = limits(0.2 + 1.8 * u(rng));
    const std::vector<BxTPSegment> path = random_path(rng, 600, blend_settings(lim));
    BxSegmentStore store;
    fill(store, path);
    BxSpeedReplan replan;
    replan.segments_changed(0);
    BxFrontProgress front;
    finish(replan, store, lim, front);
    // The machine somewhere on the front segment, at most a little faster
    // than the old plan lets it (the braking floor then rules).
    std::vector<BxTPSegment> before(path);
    plan_velocities(before, lim, front);
    front = random_front(rng, path.front(), 1.1 * std::max(before[0].v_max, before[0].v_exit));
    lim.feed_override = 0.05 + 2.0 * u(rng);
    std::vector<BxTPSegment> whole(path);
    plan_velocities(whole, lim, front);
    const CycleSpeeds full = one_cycle(whole, lim, front);
    const std::string what = "seed " + std::to_string(seed) + " speed " + std::to_string(front.speed) +
                             " override " + std::to_string(lim.feed_override);
    replan.limits_changed(false);
    for (int call = 0; call < 1000; ++call) {
      replan.run(store, lim, front, call == 0, 16);
      if (call == 0) {
        ASSERT_TRUE(replan.spreading()) << what;
      }
      const CycleSpeeds near = one_cycle(store, lim, front);
      ASSERT_NEAR(near.speed, full.speed, 1e-9) << what << " call " << call;
      ASSERT_EQ(near.at_ends.size(), full.at_ends.size()) << what << " call " << call;
      for (size_t i = 0; i < near.at_ends.size(); ++i)
        ASSERT_NEAR(near.at_ends[i], full.at_ends[i], 1e-9) << what << " call " << call;
      if (!replan.pending()) break;
    }
    EXPECT_FALSE(replan.pending()) << what;
  }
}

// Segments arriving a few at a time while the backward walk of earlier ones
// is still under way, with budgets too small for the walk from the new end
// to catch up with it in one call: every call the cycle moves as the whole
// pass over what is known would have it move, and once the work is done
// every speed is the whole pass's.
TEST(SpeedReplan, SegmentsArrivingDuringAWalkJoinIt) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const BxVelocityLimits lim = limits(0.5 + 1.5 * u(rng));
    const std::vector<BxTPSegment> path =
        random_path(rng, 250 + static_cast<size_t>(250 * u(rng)), blend_settings(lim));
    std::vector<BxTPSegment> known(path.begin(), path.begin() + 100);
    const std::string what = "seed " + std::to_string(seed);
    BxSegmentStore store;
    fill(store, known);
    BxSpeedReplan replan;
    replan.segments_changed(0);
    const BxFrontProgress front = random_front(rng, known.front(), 100);
    bool joined = false;  // new segments came while a walk was under way
    for (int chunk = 0; known.size() < path.size(); ++chunk) {
      joined = joined || replan.pending();
      const size_t first_new = known.size();
      const size_t n = std::min(path.size() - first_new, 1 + static_cast<size_t>(rng() % 4));
      for (size_t i = first_new; i < first_new + n; ++i) {
        ASSERT_TRUE(store.push_back(path[i]));
        known.push_back(path[i]);
      }
      replan.segments_changed(first_new);
      // The whole pass over what is known, every third arrival (it is the
      // slow part of the test).
      const bool check = chunk % 3 == 0;
      CycleSpeeds full;
      if (check) {
        std::vector<BxTPSegment> whole(known);
        plan_velocities(whole, lim, front);
        full = one_cycle(whole, lim, front);
      }
      for (int call = 0, calls = 1 + static_cast<int>(rng() % 3); call < calls; ++call) {
        replan.run(store, lim, front, false, 8 + rng() % 40);
        if (!check) continue;
        const CycleSpeeds near = one_cycle(store, lim, front);
        const std::string at = what + " at " + std::to_string(known.size()) + " call " + std::to_string(call);
        ASSERT_NEAR(near.speed, full.speed, 1e-9) << at;
        ASSERT_EQ(near.at_ends.size(), full.at_ends.size()) << at;
        for (size_t i = 0; i < near.at_ends.size(); ++i)
          ASSERT_NEAR(near.at_ends[i], full.at_ends[i], 1e-9) << at;
      }
    }
    EXPECT_TRUE(joined) << what;
    finish(replan, store, lim, front);
    expect_whole_plan(store, known, lim, front, what);
  }
}

// The cycle's limits from the caps kept on the segment are the ones worked
// out from scratch.
TEST(SpeedReplan, CycleLimitsFromTheKeptCaps) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    BxVelocityLimits lim = limits(2.0 * u(rng));
    for (int k = 0; k < 3; ++k) {
      lim.axis_max_velocity[k] = u(rng) < 0.3 ? 0 : 20 + 200 * u(rng);
      lim.axis_max_accel[k] = u(rng) < 0.3 ? 0 : 100 + 2000 * u(rng);
    }
    for (BxTPSegment s : random_path(rng, 200, blend_settings(lim))) {
      segment_caps(s, lim, &s.v_cap, &s.a_max, &s.a_cycle);
      const BxCycleLimits fresh = cycle_limits(s, lim), kept = cycle_limits_from_caps(s, lim);
      ASSERT_EQ(fresh.speed, kept.speed) << "seed " << seed << " kind " << s.kind;
      ASSERT_EQ(fresh.accel, kept.accel) << "seed " << seed << " kind " << s.kind;
    }
  }
}

// Through the planner itself: random programs of micrometre lines that merge,
// longer lines, sharp corners and arcs, fed a few commands per cycle, with the
// feed override turned now and then. Whenever a cycle plans the speeds
// again and its work is not spread, they are those of one pass over all
// the planned segments from where the machine is.
TEST(SpeedReplan, EveryCycleOfARandomProgramPlansTheWholePassSpeeds) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    BxTPConfig config = bxtest::simple_config(64);
    config.max_velocity = 200;
    config.max_accel = 2000;
    config.junction_deviation = 0.01;
    BxTP tp(config);
    tp.set_cycle_time(kReplanCycle);
    tp.set_path_mode(false, 0.002);
    BxPose p = at(0, 0, 0);
    double heading = 0.0;
    int moves = 0, compared = 0;
    BxMotorOutput out;
    for (int cycle = 0; cycle < 200000 && !(moves == 2000 && tp.is_done()); ++cycle) {
      for (int k = static_cast<int>(12 * u(rng));
           k > 0 && moves < 2000 && tp.queued_commands() + 1 < static_cast<size_t>(tp.queue_depth());
           --k, ++moves) {
        const double feed = 600 + 5400 * u(rng);
        heading += u(rng) < 0.03 ? 2.5 * (u(rng) - 0.5) : 0.05 * (u(rng) - 0.5);
        if (u(rng) < 0.05) {
          const double r = 0.2 + 2 * u(rng);
          const double centre[3] = {-r * std::sin(heading), r * std::cos(heading), 0.0};
          const BxPose end = at(p.x + centre[0] + r * std::sin(heading + 0.5),
                                p.y + centre[1] - r * std::cos(heading + 0.5), 0);
          tp.arc_move(end, centre, true, 0, feed);
          p = end;
          heading += 0.5;
        } else {
          const double pick = u(rng);
          const double len = pick < 0.7    ? 0.0005 + 0.0025 * u(rng)
                             : pick < 0.95 ? 0.005 + 0.05 * u(rng)
                                           : 0.2 + u(rng);
          p = at(p.x + len * std::cos(heading), p.y + len * std::sin(heading), 0);
          tp.straight_move(p, feed, false);
        }
        if (moves == 1999) tp.mark_done();
      }
      if (u(rng) < 0.01) tp.set_fro(0.3 + 1.2 * u(rng));
      const bool planned = BxTPStateHolder::plan(tp);
      const BxSegmentStore& store = BxTPStateHolder::segments(tp);
      if (planned && !BxTPStateHolder::spreading(tp) && store.size() > 0) {
        std::vector<BxTPSegment> known;
        for (size_t j = 0; j < store.size(); ++j) known.push_back(store[j]);
        const std::string what = "seed " + std::to_string(seed) + " cycle " + std::to_string(cycle);
        expect_whole_plan(store, known, BxTPStateHolder::limits(tp), BxTPStateHolder::front(tp), what);
        if (HasFatalFailure()) return;
        ++compared;
      }
      tp.cycle_update(out);
    }
    EXPECT_EQ(moves, 2000) << "seed " << seed;
    EXPECT_TRUE(tp.is_done()) << "seed " << seed;
    EXPECT_GT(compared, 500) << "seed " << seed;
  }
}

}  // namespace
