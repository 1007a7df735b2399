// The command queue between the interpreter and the cycle: depth, blocking
// producers, the modal stamp and fences.

#include <gtest/gtest.h>

#include <atomic>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "planner_fixture.h"

namespace {

using bxtest::PlannerTest;
using bxtest::pose_x;

TEST(PlannerQueueDepth, ClampedLikeTheSetting) {
  struct Case {
    int requested, expected;
  };
  for (const Case c : {Case{5, 8}, Case{8, 8}, Case{256, 256}, Case{5000, 1024}, Case{-3, 8}}) {
    BxTP tp(bxtest::simple_config(c.requested));
    EXPECT_EQ(tp.queue_depth(), c.expected) << c.requested;
    tp.set_queue_depth(c.requested);
    EXPECT_EQ(tp.queue_depth(), c.expected) << "set_queue_depth(" << c.requested << ")";
  }
  BxTP tp(bxtest::simple_config(8));
  BxTPConfig bigger = bxtest::simple_config(2000);
  tp.update_config(bigger);
  EXPECT_EQ(tp.queue_depth(), 1024);
}

class FullQueue : public PlannerTest {
 protected:
  // Fills the depth-8 queue, then pushes a ninth move on another thread.
  void start_ninth_push() {
    for (int i = 1; i <= 8; ++i) tp->straight_move(pose_x(i), 600, false);
    producer = std::thread([this] {
      tp->straight_move(pose_x(9), 600, false);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void TearDown() override {
    if (producer.joinable()) producer.join();
  }
  std::thread producer;
  std::atomic<bool> returned{false};
};

TEST_F(FullQueue, NinthPushBlocksUntilACycleTakesACommand) {
  start_ninth_push();
  EXPECT_FALSE(returned.load());
  cycles(1);
  EXPECT_TRUE(bxtest::eventually([&] { return returned.load(); }));
}

TEST_F(FullQueue, MarkDoneReleasesTheProducer) {
  start_ninth_push();
  EXPECT_FALSE(returned.load());
  tp->mark_done();
  EXPECT_TRUE(bxtest::eventually([&] { return returned.load(); }));
  producer.join();
  EXPECT_TRUE(tp->motion_pending());  // the command was kept
}

TEST_F(FullQueue, AbortReleasesTheProducerAndDiscardsTheCommand) {
  start_ninth_push();
  tp->abort();
  EXPECT_TRUE(bxtest::eventually([&] { return returned.load(); }));
  producer.join();
  EXPECT_FALSE(tp->motion_pending());
  EXPECT_TRUE(tp->is_done());
  // Nothing runs until reset_done.
  tp->straight_move(pose_x(50), 600, false);
  cycles(100);
  EXPECT_DOUBLE_EQ(tp->position().x, 0.0);
}

// A stream runs many cycles at once and then none for a while: a queue that
// holds less motion than that time, full of moves of a micrometre or so,
// would starve it. Such a queue takes more than its depth until it holds
// 0.1 s of motion at the moves' feeds; moves that hold that much stop at the
// depth as before (the ninth push above).
TEST_F(PlannerTest, QueueOfTinyMovesTakesMoreThanItsDepthUpToATenthOfASecond) {
  struct Case {
    double step;      // mm, along X, at F600 (10 mm/s)
    size_t expected;  // moves queued before the producer waits
  };
  for (const Case c : {Case{0.045, 23}, Case{0.0001, 1024}}) {
    SCOPED_TRACE("moves of " + std::to_string(c.step) + " mm");
    tp = std::make_unique<BxTP>(bxtest::simple_config(8));
    std::atomic<size_t> pushed{0};
    std::thread producer([&] {
      for (size_t i = 1; i <= 1100; ++i) {
        tp->straight_move(pose_x(c.step * static_cast<double>(i)), 600, false);
        pushed = i;
      }
    });
    EXPECT_TRUE(bxtest::eventually([&] { return tp->queued_commands() >= c.expected; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tp->queued_commands(), c.expected);
    EXPECT_EQ(pushed.load(), c.expected);
    tp->abort();  // releases the producer
    producer.join();
  }
}

TEST_F(PlannerTest, MovesRunInOrderAndEndExactly) {
  tp->set_path_mode(true, 0.0);               // a sharp corner: two history entries
  tp->straight_move(pose_x(1), 6000, false);  // 100 mm/s: 10 cycles
  BxPose p;
  p.y = 2;
  p.x = 1;
  tp->straight_move(p, 6000, false);
  tp->mark_done();
  EXPECT_TRUE(cycle_until([&] { return tp->is_done(); }, 1000));
  EXPECT_DOUBLE_EQ(tp->position().x, 1.0);
  EXPECT_DOUBLE_EQ(tp->position().y, 2.0);
  ASSERT_EQ(tp->history_count(), 2);
  EXPECT_DOUBLE_EQ(tp->history_end_pose(0).x, 1.0);
  EXPECT_DOUBLE_EQ(tp->history_start_pose(1).x, 1.0);
  BxMotorOutput out;
  EXPECT_FALSE(tp->cycle_update(out)) << "idle after done";
  EXPECT_EQ(out.line, 0);
}

TEST_F(PlannerTest, SyncedOutputTravelsWithTheNextMoveOnly) {
  tp->set_output_synced(3, true);
  tp->set_output_synced(-1, true);  // ignored, not shifted
  tp->straight_move(pose_x(0.05), 6000, false);
  tp->straight_move(pose_x(0.1), 6000, false);
  BxMotorOutput out = cycles(1);
  EXPECT_EQ(out.synced_mask, 1u << 3);
  EXPECT_EQ(out.synced_values, 1u << 3);
  out = cycles(1);
  EXPECT_EQ(out.synced_mask, 0u) << "emitted once";
}

TEST_F(PlannerTest, StampCarriesTheModalStateSetBeforeTheMove) {
  tp->set_line_number(42);
  tp->set_spindle(0, 1200, kBxSpindleForward);
  tp->set_css(-5, -1);
  tp->set_coolant(true, false);
  tp->straight_move(pose_x(0.1), 6000, false);
  tp->set_coolant(true, false);
  tp->straight_move(pose_x(0.2), 6000, false);
  tp->mark_done();
  cycle_until([&] { return tp->is_done(); }, 100);
  BxTPModal m = tp->modal();
  EXPECT_EQ(m.css_speed, 0.0);
  EXPECT_EQ(m.css_max_rpm, 0.0);
  ASSERT_EQ(tp->history_count(), 2);
  tp->history().with_entries([](const auto& h) {
    EXPECT_EQ(h[0].line, 42);
    EXPECT_EQ(h[0].spindle_rpm, 1200.0);
    EXPECT_EQ(h[0].spindle_dir, kBxSpindleForward);
    EXPECT_EQ(h[0].coolant_word & 3, 1);
    EXPECT_EQ(h[1].coolant_word & 3, 1);
    EXPECT_NE(h[0].coolant_word, h[1].coolant_word) << "every coolant call differs";
    return 0;
  });
}

TEST_F(PlannerTest, InverseTimeAppliesOnlyInItsModeAndNeverToRapids) {
  tp->set_feed_mode(kBxFeedPerRev, 100);  // not inverse time: carried as 0
  tp->straight_move(pose_x(1), 600, false);
  tp->set_feed_mode(kBxFeedInverseTime, 60);  // one move per second
  tp->straight_move(pose_x(3), 600, false);
  tp->straight_move(pose_x(4), 1, true);
  tp->mark_done();
  ASSERT_TRUE(cycle_until([&] { return tp->is_done(); }, 100000));
  ASSERT_EQ(tp->history_count(), 3);
  EXPECT_DOUBLE_EQ(tp->history_feed(0), 600.0);
  EXPECT_DOUBLE_EQ(tp->history_feed(1), 120.0) << "60 per minute over 2 mm";
  EXPECT_DOUBLE_EQ(tp->history_feed(2), 6000.0);
}

// An inverse-time arc's feed is its whole length over the programmed time:
// a full circle (here with a centre offset of J0, whose angles lie on either
// side of the half-turn seam) counts its whole turn, a half circle half.
TEST_F(PlannerTest, InverseTimeArcsTakeTheirFeedFromTheirWholeSweep) {
  fast_machine();
  tp->set_feed_mode(kBxFeedInverseTime, 60);  // one move per second
  const double centre[3] = {10, 0, 0};
  tp->arc_move(BxPose(), centre, false, 0, 1);
  tp->arc_move(BxPose(), centre, true, 0, 1);
  tp->arc_move(pose_x(20), centre, true, 0, 1);
  tp->mark_done();
  ASSERT_TRUE(cycle_until([&] { return tp->is_done(); }, 100000));
  ASSERT_EQ(tp->history_count(), 3);
  const double circle = 2 * std::numbers::pi * 10;
  EXPECT_NEAR(tp->history_feed(0), 60 * circle, 1e-9) << "clockwise circle";
  EXPECT_NEAR(tp->history_feed(1), 60 * circle, 1e-9) << "counter-clockwise circle";
  EXPECT_NEAR(tp->history_feed(2), 60 * circle / 2, 1e-9) << "half circle";
}

TEST_F(PlannerTest, RapidTakesTheConfiguredMaximumAsItsFeed) {
  tp->straight_move(pose_x(1), 1, true);
  cycles(1);
  EXPECT_EQ(tp->history_count(), 0);
  cycle_until([&] { return tp->history_count() == 1; }, 100);
  EXPECT_DOUBLE_EQ(tp->history_feed(0), 6000.0);
  EXPECT_EQ(tp->history_kind(0), 0);
}

TEST_F(PlannerTest, WaitMotionTimesOutByWholeMillisecondsAndCompletesLater) {
  tp->straight_move(pose_x(1), 6000, false);
  EXPECT_FALSE(tp->wait_motion(0.9)) << "0 whole ms: not complete at once";
  std::atomic<bool> waited{false};
  std::thread waiter([&] { waited = tp->wait_motion(0); });
  // Cycles go on until the waiter has queued its fence and seen it run, however
  // late its thread starts: a count of cycles could end before it queued it.
  BxMotorOutput out;
  EXPECT_TRUE(bxtest::eventually([&] {
    tp->cycle_update(out);
    return waited.load();
  }));
  waiter.join();
  EXPECT_DOUBLE_EQ(tp->position().x, 1.0);
}

TEST_F(PlannerTest, FenceWaitsForTheDriverFlagsAndNothingBehindItRuns) {
  tp->set_driver_flags(0x5);
  std::atomic<int> calls{0};
  tp->set_process_handler([&](int channel, bool on) {
    EXPECT_EQ(channel, 2);
    EXPECT_TRUE(on);
    ++calls;
  });
  tp->straight_move(pose_x(1), 6000, false);
  std::thread producer([&] {
    tp->process_fence(2, true);
    tp->straight_move(pose_x(5), 6000, false);
  });
  ASSERT_TRUE(cycle_until([&] { return tp->active_driver_flags() == 0x5; }, 100000));
  EXPECT_EQ(calls.load(), 0);
  // Plenty of cycles with the flags still latched: the fence holds and the
  // move behind it is neither planned nor executed.
  cycles(2000);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_DOUBLE_EQ(tp->position().x, 1.0);
  EXPECT_TRUE(tp->motion_pending());
  tp->clear_driver_flags(0x1);
  cycles(50);
  EXPECT_EQ(calls.load(), 0);
  tp->clear_driver_flags(0x4);
  ASSERT_TRUE(cycle_until([&] { return calls.load() == 1; }, 1000));
  producer.join();
  tp->mark_done();
  EXPECT_TRUE(cycle_until([&] { return tp->is_done(); }, 10000));
  EXPECT_DOUBLE_EQ(tp->position().x, 5.0);
}

TEST_F(PlannerTest, OnlyOneFenceIsActiveAndEachLatchesTheDriverFlags) {
  tp->set_driver_flags(0x2);
  std::vector<int> order;
  auto first = tp->push_fence([&] { order.push_back(1); });
  auto second = tp->push_fence([&] { order.push_back(2); });
  cycles(100);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(tp->active_driver_flags(), 0x2u);
  tp->clear_driver_flags(0x2);
  cycles(1);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The second fence latched the requested word again when it became active.
  cycles(100);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  tp->set_driver_flags(0);
  tp->clear_driver_flags(0x2);
  cycles(2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(PlannerTest, AbortReleasesFenceWaitersWithoutRunningTheAction) {
  tp->set_driver_flags(0x1);
  std::atomic<int> calls{0};
  tp->set_process_handler([&](int, bool) { ++calls; });
  std::atomic<bool> back{false};
  std::thread producer([&] {
    tp->process_fence(0, true);
    back = true;
  });
  // The producer may start late on a busy machine: wait by time, not by a count of cycles.
  ASSERT_TRUE(bxtest::eventually([&] {
    BxMotorOutput out;
    tp->cycle_update(out);
    return tp->active_driver_flags() != 0;
  }));
  tp->abort();
  EXPECT_TRUE(bxtest::eventually([&] { return back.load(); }));
  producer.join();
  EXPECT_EQ(calls.load(), 0);
  // A fence pushed during the abort returns at once.
  EXPECT_TRUE(tp->wait_motion(0));
}

TEST_F(PlannerTest, WaitInputOnAnUnknownNumberFailsAtOnce) { EXPECT_FALSE(tp->bxAPI_wait_input(7, 1, 0)); }

}  // namespace
