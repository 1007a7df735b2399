/*
 * Checks a lock that its owning thread may take several times, and a sink wrapper that gives the
 * lock up while the wrapped sink works. BxStateUnlocked drops every level for its scope and takes
 * them back at the end. BlockingSink keeps a move open between two promises, so a test can take
 * the lock in the middle of it.
 */
#include "interp/state_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "interp/lock_releasing_sink.h"
#include "support/recording_sink.h"

namespace {

TEST(StateLock, ReentrantOnTheOwningThread) {
  BxStateLock lock;
  lock.lock();
  lock.lock();
  EXPECT_TRUE(lock.held_by_me());
  lock.unlock();
  EXPECT_TRUE(lock.held_by_me());
  lock.unlock();
  EXPECT_FALSE(lock.held_by_me());
}

TEST(StateLock, SuspendReleasesEveryLevelAndResumeRestoresThem) {
  BxStateLock lock;
  lock.lock();
  // Two levels are taken because dropping just one would leave the other thread waiting, and the
  // join would hang.
  lock.lock();
  {
    BxStateUnlocked unlocked(lock);
    EXPECT_FALSE(lock.held_by_me());
    std::thread other([&] {
      BxStateGuard guard(lock);  // free while suspended
    });
    other.join();
  }
  EXPECT_TRUE(lock.held_by_me());
  lock.unlock();
  EXPECT_TRUE(lock.held_by_me());
  lock.unlock();
  EXPECT_FALSE(lock.held_by_me());
  BxStateUnlocked not_held(lock);  // harmless when not held
}

// A blocking move runs with the state lock released, so a host thread gets
// the lock while the move waits for room in the planner's queue.
class BlockingSink : public bxtest::RecordingSink {
 public:
  void straight_move(const BxPose& target, double feed, bool rapid) override {
    // A promise can be set once, so one BlockingSink serves a single move.
    entered.set_value();
    release.get_future().wait();
    RecordingSink::straight_move(target, feed, rapid);
  }
  std::promise<void> entered;
  std::promise<void> release;
};

TEST(LockReleasingSink, BlockingMoveLetsHostThreadsIn) {
  BxStateLock lock;
  BlockingSink target;
  BxLockReleasingSink gate(&target, lock);
  std::atomic<bool> moved{false};
  std::thread worker([&] {
    BxStateGuard guard(lock);
    gate.straight_move(BxPose(), 100, false);
    EXPECT_TRUE(lock.held_by_me());  // held again after the move
    moved = true;
  });
  // From here the worker is surely inside the move, so the host's lock really meets a move in
  // progress. The host's guard must end before the join, since the worker needs the lock again to
  // finish.
  target.entered.get_future().wait();
  {
    BxStateGuard host(lock);  // would deadlock if the move kept the lock
    EXPECT_FALSE(moved.load());
  }
  target.release.set_value();
  worker.join();
  EXPECT_TRUE(moved.load());
  EXPECT_EQ(target.count("straight_move"), 1u);
}

TEST(LockReleasingSink, ForwardsEveryOperation) {
  BxStateLock lock;
  bxtest::RecordingSink target;
  BxLockReleasingSink gate(&target, lock);
  const double v[3] = {0, 0, 1};
  // The lock is not held here, so forwarding must also work for a caller without it.
  gate.arc_move(BxPose(), v, true, 0, 10);
  gate.dwell(1);
  gate.set_spindle(0, 100, 0);
  gate.set_css(1, 2);
  gate.set_coolant(true, false);
  gate.select_tool(3);
  gate.change_tool();
  gate.program_stop(0);
  gate.offsets_changed(BxPose(), BxPose());
  gate.probe_move(BxPose(), 1, true, 0);
  gate.set_output(1, true);
  gate.set_output_synced(2, true);
  EXPECT_TRUE(gate.bxAPI_wait_input(1, 1, 0));
  gate.spindle_orient(0, 0);
  gate.set_line_number(1);
  gate.set_path_mode(true, 0);
  gate.set_work_offset(BxPose());
  gate.set_feed_mode(0, 0);
  gate.set_tcp(false, v);
  gate.process_params("THC", "k", "v");
  gate.program_start();
  gate.rigid_tap(BxRigidTapRequest());
  gate.thread_cycle(BxThreadRequest());
  EXPECT_EQ(target.calls().size(), 23u);
}

}  // namespace
