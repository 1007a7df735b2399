#pragma once
// A planner with simple limits and a 1 ms cycle, and helpers to drive it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "planner/planner.h"
#include "support/eventually.h"

// What tests reach inside the planner: the lock a host call (a report, an
// abort, a line query) holds while the stream thread runs its cycle, and the
// planning steps of a cycle with what they plan.
struct BxTPStateHolder {
  static std::mutex& state(BxTP& tp) { return tp.exec_mutex_; }
  // The cycle's planning (commands into segments) and speed re-planning;
  // whether the speeds were planned again (something changed).
  static bool plan(BxTP& tp) {
    tp.plan_pending();
    const bool changed = tp.exec_.speeds.pending();
    tp.replan_if_needed();
    return changed;
  }
  static bool spreading(const BxTP& tp) { return tp.exec_.speeds.spreading(); }
  static const BxSegmentStore& segments(const BxTP& tp) { return tp.segments_; }
  static BxVelocityLimits limits(const BxTP& tp) { return tp.velocity_limits(); }
  static BxFrontProgress front(const BxTP& tp) { return tp.front_progress(); }
};

namespace bxtest {

inline BxTPConfig simple_config(int depth = 8) {
  BxTPConfig c;
  c.max_velocity = 100.0;
  c.max_accel = 1000.0;
  c.lookahead_segments = depth;
  return c;
}

inline BxPose pose_x(double x) {
  BxPose p;
  p.x = x;
  return p;
}

class PlannerTest : public ::testing::Test {
 protected:
  explicit PlannerTest(int depth = 8) : tp(std::make_unique<BxTP>(simple_config(depth))) {}

  // An acceleration so high that every move runs at its feed from its first
  // cycle, for tests that count cycles of constant-speed motion.
  void fast_machine() {
    BxTPConfig c = simple_config(tp->queue_depth());
    c.max_accel = 1e6;
    tp->update_config(c);
  }

  // Runs n cycles; returns the last output.
  BxMotorOutput cycles(int n) {
    BxMotorOutput out;
    for (int i = 0; i < n; ++i) tp->cycle_update(out);
    return out;
  }
  // Cycles until pred holds or a generous cycle budget runs out.
  template <typename P>
  bool cycle_until(P pred, int budget = 200000) {
    BxMotorOutput out;
    for (int i = 0; i < budget; ++i) {
      if (pred()) return true;
      tp->cycle_update(out);
    }
    return pred();
  }

  std::unique_ptr<BxTP> tp;
};

}  // namespace bxtest
