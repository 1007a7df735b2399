// The planner under its real threads: an interpreter pushing, a stream thread
// cycling, and host threads reading state and aborting. Run under
// ThreadSanitizer: any unsynchronised access fails the suite.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "planner_fixture.h"

namespace {

using bxtest::pose_x;

// Cycles the planner from construction to destruction, standing in for both the servo loop and the
// driver. The planner is held by reference and must outlive this object, so the tests declare it
// first.
class StreamThread {
 public:
  explicit StreamThread(BxTP& tp) : tp_(tp), thread_([this] { run(); }) {}
  ~StreamThread() {
    // The flag has to be set before the join, since run() leaves its loop on nothing else.
    stop_ = true;
    thread_.join();
  }
  int64_t cycles() const { return cycles_.load(); }

 private:
  void run() {
    BxMotorOutput out;
    while (!stop_) {
      tp_.cycle_update(out);
      // The driver's part of the card cycles.
      if (out.motion_code == kMotionRigidTap && tp_.rigid_tap_pending()) {
        // The loop that cycles the planner also answers the tap, and only after take_rigid_tap has
        // handed over the request. Without this answer the interpreter would stay in
        // wait_rigid_tap.
        BxRigidTapRequest req{};
        req.size = 0;
        if (tp_.take_rigid_tap(&req)) tp_.report_rigid_tap(true, 0, req.bottom);
      }
      ++cycles_;
      std::this_thread::yield();
    }
  }
  BxTP& tp_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> cycles_{0};
  // Declared last because members are built in declaration order: run() starts at once and reads
  // stop_ and cycles_, which must exist by then.
  std::thread thread_;
};

TEST(PlannerThreads, ProgramRunsWhileHostsReadState) {
  BxTP tp(bxtest::simple_config(16));
  tp.trace_enable(true);
  std::atomic<bool> reading{true};
  std::thread host([&] {
    BxPose poses[64];
    while (reading) {
      (void)tp.is_done();
      (void)tp.motion_pending();
      (void)tp.position();
      (void)tp.modal();
      const int n = tp.history_count();
      if (n > 0) (void)tp.history_end_pose(n - 1);
      (void)tp.trace_read(poses, nullptr, nullptr, 64);
      tp.set_fro(1.0);
      std::this_thread::yield();
    }
  });
  {
    StreamThread stream(tp);
    for (int i = 1; i <= 300; ++i) {
      tp.set_line_number(i);
      tp.straight_move(pose_x(0.2 * i), 12000, false);
      if (i % 100 == 0) {
        BxRigidTapRequest req;
        // The tap's bottom is the X just commanded, so taps at i = 100, 200 and 300 leave the
        // path's end unchanged.
        req.bottom = pose_x(0.2 * i);
        tp.rigid_tap(req);
        BxRigidTapResult r;
        ASSERT_TRUE(tp.wait_rigid_tap(&r, 0));
        EXPECT_TRUE(r.ok);
      }
    }
    ASSERT_TRUE(tp.wait_motion(0));
    tp.mark_done();
    EXPECT_TRUE(bxtest::eventually([&] { return tp.is_done(); }));
  }
  reading = false;
  host.join();
  // 300 moves of 0.2 end at 60. The stream thread was joined at the end of the inner scope, so the
  // position no longer changes.
  EXPECT_NEAR(tp.position().x, 60.0, 1e-9);
  EXPECT_GT(tp.history_count(), 300);
}

TEST(PlannerThreads, AbortFromAHostThreadReleasesEveryone) {
  for (int round = 0; round < 5; ++round) {
    BxTP tp(bxtest::simple_config(8));
    StreamThread stream(tp);
    std::atomic<bool> interp_done{false};
    std::thread interp([&] {
      for (int i = 1; i <= 100000 && !tp.is_aborting(); ++i) tp.straight_move(pose_x(i), 600, false);
      // Reached once the abort has ended the loop. The probe and both waits must then return, or
      // interp_done stays false and the check below fails.
      tp.probe_move(pose_x(-5), 100, true, 0);
      BxProbeResult r;
      tp.wait_probe(&r, 0);
      tp.wait_motion(0);
      interp_done = true;
    });
    std::atomic<bool> reading{true};
    std::thread host([&] {
      while (reading) {
        (void)tp.is_done();
        (void)tp.history_count();
        (void)tp.history_start_pose(0);
        std::this_thread::yield();
      }
    });
    // The abort waits for more than 50 cycles and pending motion, so that it lands on a running
    // program and not an idle planner.
    ASSERT_TRUE(bxtest::eventually([&] { return stream.cycles() > 50 && tp.motion_pending(); }));
    tp.abort();
    EXPECT_TRUE(bxtest::eventually([&] { return interp_done.load(); }));
    interp.join();
    reading = false;
    host.join();
    EXPECT_TRUE(tp.is_done());
    EXPECT_FALSE(tp.probe_pending());
  }
}

TEST(PlannerThreads, ProbeReportedFromTheStreamThreadReachesTheWaiter) {
  BxTP tp(bxtest::simple_config(8));
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    BxMotorOutput out;
    while (!stop) {
      tp.cycle_update(out);
      // Only this thread cycles the planner, so the position reported is the one just tested: past
      // 0.5 and short of the target at 5.
      if (out.motion_code == kMotionProbe && tp.probe_pending() && tp.position().x > 0.5) {
        tp.report_probe(true, tp.position());
      }
      std::this_thread::yield();
    }
  });
  tp.probe_move(pose_x(5), 600, true, 1);
  BxProbeResult r;
  ASSERT_TRUE(tp.wait_probe(&r, 0));
  EXPECT_TRUE(r.hit);
  EXPECT_GT(r.pose.x, 0.5);
  EXPECT_LT(r.pose.x, 5.0);
  stop = true;
  stream.join();
}

}  // namespace
