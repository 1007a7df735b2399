// The test clock: time stands still until it is moved, sleepers on other
// threads return only when the test has moved it far enough, and a waiter
// returns at once when its condition holds.

#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.h"
#include "support/manual_clock.h"

namespace {

using bxtest::ManualClock;

TEST(ManualClock, StandsStillAndJumpsToASleepersDeadline) {
  ManualClock clock(5'000);
  EXPECT_EQ(clock.nowNs(), 5'000);
  EXPECT_EQ(clock.nowNs(), 5'000);
  clock.sleepMs(250);
  EXPECT_EQ(clock.nowNs(), 5'000 + 250'000'000);
  clock.sleepUntilNs(0);  // a deadline behind never moves time back
  EXPECT_EQ(clock.nowNs(), 5'000 + 250'000'000);
  EXPECT_THROW(clock.setNs(1), std::invalid_argument);
  EXPECT_THROW(clock.advanceNs(-1), std::invalid_argument);

  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  bool ready = false;
  EXPECT_FALSE(clock.waitForMs(cv, lock, 30, [&] { return ready; }));
  EXPECT_EQ(clock.nowMs(), 280);
  ready = true;
  EXPECT_TRUE(clock.waitForMs(cv, lock, 30, [&] { return ready; }));
  EXPECT_EQ(clock.nowMs(), 280);  // satisfied: no time passes
}

// A thread the code under test started itself (a poller idling between
// reads) must not move the test's time, however often it sleeps.
TEST(ManualClock, OnlyTheThreadThatMadeAJumpingClockMovesIt) {
  ManualClock clock(0);
  std::atomic<bool> woke{false};
  std::thread other([&] {
    clock.sleepMs(5);
    woke = true;
  });
  ASSERT_TRUE(bxtest::eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(clock.nowNs(), 0);
  EXPECT_FALSE(woke.load());
  clock.sleepMs(5);  // the test's own sleep jumps, and frees the other
  other.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.nowMs(), 5);
}

TEST(ManualClock, ABlockedSleeperWakesOnlyAtItsDeadline) {
  ManualClock clock(0, ManualClock::Sleep::Block);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleepUntilNs(250'000'000);
    woke = true;
  });
  ASSERT_TRUE(bxtest::eventually([&] { return clock.sleepers() == 1; }));
  clock.advanceMs(249);
  EXPECT_FALSE(woke.load());
  clock.advanceMs(1);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(ManualClock, ABlockedWaiterEndsOnItsConditionOrTheClock) {
  ManualClock clock(0, ManualClock::Sleep::Block);
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(m);
    result = clock.waitForMs(cv, lock, 100, [&] { return ready; });
  });
  ASSERT_TRUE(bxtest::eventually([&] { return clock.sleepers() == 1; }));
  {
    std::lock_guard<std::mutex> guard(m);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.nowNs(), 0);

  ready = false;
  std::thread timedOut([&] {
    std::unique_lock<std::mutex> lock(m);
    result = clock.waitForMs(cv, lock, 100, [&] { return ready; });
  });
  ASSERT_TRUE(bxtest::eventually([&] { return clock.sleepers() == 1; }));
  clock.advanceMs(100);
  timedOut.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
