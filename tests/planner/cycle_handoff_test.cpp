// Probe, rigid-tap and thread hand-offs between the interpreter's thread and
// the driver's stream thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bxcore/planner_api.h"
#include "planner_fixture.h"

namespace {

using bxtest::PlannerTest;
using bxtest::pose_x;

TEST_F(PlannerTest, RigidTapTakeFollowsTheSizeHandshake) {
  uint32_t buffer[1100] = {};
  EXPECT_FALSE(tp->take_rigid_tap(buffer)) << "nothing pending";
  EXPECT_FALSE(tp->take_thread(buffer));
  BxRigidTapRequest req;
  req.size = 12;  // the planner stores 216 whatever it is given
  req.line = 33;
  req.rpm = 500;
  tp->rigid_tap(req);
  cycles(1);  // the planner holds at the tap: the driver may take it
  EXPECT_FALSE(tp->take_rigid_tap(nullptr));

  struct Case {
    uint32_t capacity, expected;
  };
  for (const Case c : {Case{0, 216}, Case{100, 100}, Case{4000, 216}}) {
    std::memset(buffer, 0xEE, sizeof buffer);
    buffer[0] = c.capacity;
    ASSERT_TRUE(tp->take_rigid_tap(buffer)) << c.capacity;
    EXPECT_EQ(buffer[0], c.expected);
    EXPECT_EQ(buffer[1], 33u) << "line";
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    EXPECT_EQ(bytes[c.expected], 0xEE) << "nothing written past " << c.expected;
  }
  buffer[0] = 0;
  ASSERT_TRUE(tp->take_rigid_tap(buffer));
  BxRigidTapRequest copy;
  std::memcpy(&copy, buffer, sizeof copy);
  EXPECT_EQ(copy.size, 216u);
  EXPECT_EQ(copy.rpm, 500.0);
  EXPECT_TRUE(tp->rigid_tap_pending()) << "taking does not end the cycle";
}

// A card-run cycle is handed to the driver only once the planner has run the
// motion before it and holds at the cycle. Until then the last vector may
// still carry the code of the cycle before it (a cycle that ran nothing, or
// found the state held, repeats it) while the next request is already
// pending: a driver going by that code took and reported a cycle that had
// not begun, at a place the machine had not reached, and the cycle's own turn
// never came, so every wait for the motion after it waited for ever.
TEST_F(PlannerTest, ACardCycleIsHandedOverOnlyOnceThePlannerReachesIt) {
  struct Case {
    const char* what;
    int32_t code;
  };
  for (const Case c : {Case{"rigid tap", kMotionRigidTap}, Case{"thread", kMotionThread}}) {
    SCOPED_TRACE(c.what);
    tp = std::make_unique<BxTP>(bxtest::simple_config(8));
    auto queue_cycle_at = [&](double x) {
      if (c.code == kMotionRigidTap) {
        BxRigidTapRequest req;
        req.bottom = pose_x(x);
        tp->rigid_tap(req);
      } else {
        auto req = std::make_unique<BxThreadRequest>();
        req->pass_count = 1;
        req->passes[0].end = pose_x(x);
        tp->thread_cycle(*req);
      }
    };
    // The driver's side after a cycle: take the request the vector names and
    // report it ended where the request says.
    int reports = 0;
    auto take_and_report = [&](const BxMotorOutput& out) {
      if (out.motion_code != c.code) return false;
      if (c.code == kMotionRigidTap) {
        BxRigidTapRequest req;
        req.size = 0;
        if (!tp->take_rigid_tap(&req)) return false;
        tp->report_rigid_tap(true, 0, req.bottom);
      } else {
        auto req = std::make_unique<BxThreadRequest>();
        req->size = 0;
        if (!tp->take_thread(req.get())) return false;
        tp->report_thread(true, 0, req->passes[0].end);
      }
      ++reports;
      return true;
    };

    tp->straight_move(pose_x(1), 600, false);
    queue_cycle_at(1);
    BxMotorOutput out{};
    ASSERT_TRUE(cycle_until([&] {
      tp->cycle_update(out);
      return take_and_report(out);
    }));
    // The next move and cycle are queued; no cycle has run since the report.
    tp->straight_move(pose_x(2), 600, false);
    queue_cycle_at(2);
    EXPECT_FALSE(take_and_report(out)) << "the next cycle was handed over before the move to it ran";
    EXPECT_DOUBLE_EQ(tp->position().x, 1.0);

    tp->mark_done();
    ASSERT_TRUE(cycle_until([&] {
      tp->cycle_update(out);
      take_and_report(out);
      return tp->is_done();
    })) << "the program never ends: the second cycle holds the planner";
    EXPECT_EQ(reports, 2);
    EXPECT_DOUBLE_EQ(tp->position().x, 2.0);
    const std::vector<BxTPHistoryEntry> done = tp->history().copy();
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back().history_kind(), c.code) << "the cycle ran after the move to it";
    EXPECT_DOUBLE_EQ(done[done.size() - 2].end.x, 2.0);
  }
}

// A report for a cycle the planner has not reached, which it never handed
// over, is ignored: it once moved the pose to the cycle's end before the
// machine had gone there, and the cycle, reached later, waited for ever for
// the report that had already come.
TEST_F(PlannerTest, AReportBeforeThePlannerReachesItsCycleIsIgnored) {
  struct Case {
    const char* what;
    int32_t code;
  };
  for (const Case c : {Case{"rigid tap", kMotionRigidTap}, Case{"thread", kMotionThread}}) {
    SCOPED_TRACE(c.what);
    tp = std::make_unique<BxTP>(bxtest::simple_config(8));
    tp->straight_move(pose_x(10), 600, false);
    if (c.code == kMotionRigidTap) {
      BxRigidTapRequest req;
      req.bottom = pose_x(10);
      tp->rigid_tap(req);
    } else {
      auto req = std::make_unique<BxThreadRequest>();
      req->pass_count = 1;
      req->passes[0].end = pose_x(10);
      tp->thread_cycle(*req);
    }
    tp->mark_done();
    BxMotorOutput out{};
    for (int i = 0; i < 3; ++i) tp->cycle_update(out);
    const double x = tp->position().x;
    ASSERT_LT(x, 1.0) << "still on the line";
    if (c.code == kMotionRigidTap) {
      tp->report_rigid_tap(true, 0, pose_x(10));
      EXPECT_TRUE(tp->rigid_tap_pending()) << "a report before the cycle ended it";
    } else {
      tp->report_thread(true, 0, pose_x(10));
      EXPECT_TRUE(tp->thread_pending()) << "a report before the cycle ended it";
    }
    EXPECT_DOUBLE_EQ(tp->position().x, x) << "a report before the cycle moved the pose";

    // The cycle's own turn: taken and reported once the planner holds at it.
    int reports = 0;
    ASSERT_TRUE(cycle_until([&] {
      tp->cycle_update(out);
      if (out.motion_code == c.code) {
        if (c.code == kMotionRigidTap) {
          BxRigidTapRequest req;
          req.size = 0;
          if (tp->take_rigid_tap(&req)) {
            tp->report_rigid_tap(true, 0, req.bottom);
            ++reports;
          }
        } else {
          auto req = std::make_unique<BxThreadRequest>();
          req->size = 0;
          if (tp->take_thread(req.get())) {
            tp->report_thread(true, 0, req->passes[0].end);
            ++reports;
          }
        }
      }
      return tp->is_done();
    })) << "the program never ends: the cycle holds the planner";
    EXPECT_EQ(reports, 1);
    EXPECT_DOUBLE_EQ(tp->position().x, 10.0);
  }
}

TEST_F(PlannerTest, ThreadRequestRoundTripsBetweenTwoThreads) {
  BxThreadRequest req;
  req.line = 7;
  req.pass_count = 2;
  req.passes[1].lead = 1.5;
  std::atomic<bool> got{false};
  BxThreadResult result;
  std::thread interp([&] {
    tp->thread_cycle(req);
    got = tp->wait_thread(&result, 0);
  });
  // The driver's side: cycles until the thread segment holds, then takes and
  // reports.
  BxMotorOutput out;
  ASSERT_TRUE(cycle_until([&] {
    tp->cycle_update(out);
    return out.motion_code == kMotionThread;
  }));
  EXPECT_EQ(out.line, 1);
  auto buffer = std::make_unique<BxThreadRequest>();
  buffer->size = 0;
  ASSERT_TRUE(tp->take_thread(buffer.get()));
  EXPECT_EQ(buffer->size, 2592u);
  EXPECT_EQ(buffer->line, 7);
  EXPECT_EQ(buffer->passes[1].lead, 1.5);
  tp->report_thread(true, 0, pose_x(3));
  EXPECT_TRUE(bxtest::eventually([&] { return got.load(); }));
  interp.join();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.code, 0);
  EXPECT_DOUBLE_EQ(result.pose.x, 3.0);
  EXPECT_FALSE(tp->thread_pending());
  EXPECT_DOUBLE_EQ(tp->position().x, 3.0);
  ASSERT_EQ(tp->history_count(), 1);
  EXPECT_EQ(tp->history_kind(0), kMotionThread);
  tp->report_thread(false, 20001, pose_x(9));  // nothing pending: ignored
  EXPECT_DOUBLE_EQ(tp->position().x, 3.0);
}

TEST_F(PlannerTest, TimedOutTapWaitCanWaitAgain) {
  tp->rigid_tap(BxRigidTapRequest{});
  BxRigidTapResult r;
  r.code = 99;
  EXPECT_FALSE(tp->wait_rigid_tap(&r, 5));
  EXPECT_EQ(r.code, 99) << "untouched on time-out";
  EXPECT_TRUE(tp->rigid_tap_pending());
  cycles(3);
  tp->report_rigid_tap(false, 20007, pose_x(1));
  ASSERT_TRUE(tp->wait_rigid_tap(&r, 5));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 20007);
  // A second wait on the same cycle sees the same result.
  BxRigidTapResult again;
  ASSERT_TRUE(tp->wait_rigid_tap(&again, 0));
  EXPECT_EQ(again.code, 20007);
}

TEST_F(PlannerTest, AbortCompletesEveryPendingWaitAsNotDone) {
  tp->straight_move(pose_x(2), 6000, false);
  cycles(10);
  const double x = tp->position().x;
  tp->rigid_tap(BxRigidTapRequest{});
  std::vector<std::thread> waiters;
  std::atomic<int> finished{0};
  BxRigidTapResult tap;
  tap.ok = true;
  waiters.emplace_back([&] {
    if (tp->wait_rigid_tap(&tap, 0)) ++finished;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tp->abort();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(finished.load(), 1);
  EXPECT_FALSE(tap.ok);
  EXPECT_EQ(tap.code, 0);
  EXPECT_DOUBLE_EQ(tap.pose.x, x) << "the planner pose";
  EXPECT_FALSE(tp->rigid_tap_pending());

  // A probe armed while the abort is in force is completed as not hit at once.
  tp->probe_move(pose_x(5), 100, true, 0);
  BxProbeResult probe;
  probe.hit = true;
  ASSERT_TRUE(tp->wait_probe(&probe, 1000));
  EXPECT_FALSE(probe.hit);
  EXPECT_FALSE(tp->probe_pending());
}

// A stop that cuts a card-run tap or thread pass short leaves the spindle
// stopped and says so; one that comes while the cycle still waits behind
// other motion stopped no tap and no thread, and names none.
TEST_F(PlannerTest, AStopNamesOnlyACardCycleThatHadBegun) {
  struct Case {
    const char* what;
    bool tap;
    bool reached;  // the planner holds at the cycle
    const char* notice;
  };
  const Case cases[] = {
      {"tap reached", true, true, "The stop ended a rigid tap part-way"},
      {"thread reached", false, true, "The stop ended a thread pass part-way"},
      {"tap behind a move", true, false, nullptr},
      {"thread behind a move", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tp = std::make_unique<BxTP>(bxtest::simple_config(8));
    tp->straight_move(pose_x(c.reached ? 0.5 : 20), 600, false);
    if (c.tap) {
      BxRigidTapRequest req;
      req.bottom = pose_x(1);
      tp->rigid_tap(req);
    } else {
      auto req = std::make_unique<BxThreadRequest>();
      req->pass_count = 1;
      req->passes[0].end = pose_x(1);
      tp->thread_cycle(*req);
    }
    auto reached = [&] {
      auto buffer = std::make_unique<BxThreadRequest>();
      buffer->size = 0;
      return c.tap ? tp->take_rigid_tap(buffer.get()) : tp->take_thread(buffer.get());
    };
    if (c.reached) {
      ASSERT_TRUE(cycle_until(reached));
    } else {
      cycles(100);  // 1 of the 20 mm before it
      ASSERT_FALSE(reached());
    }
    tp->abort();
    std::string text;
    const bool posted = tp->take_notice(&text);
    if (c.notice == nullptr) {
      EXPECT_FALSE(posted) << text;
    } else {
      ASSERT_TRUE(posted);
      EXPECT_EQ(text.rfind(c.notice, 0), 0u) << text;
    }
    EXPECT_FALSE(c.tap ? tp->rigid_tap_pending() : tp->thread_pending());
  }
}

TEST_F(PlannerTest, ProbeHitFlushesPlannedMotionAndRestartsFromThePose) {
  tp->probe_move(pose_x(10), 600, true, 2);
  BxMotorOutput out = cycles(5);
  EXPECT_EQ(out.motion_code, kMotionProbe);
  EXPECT_EQ(out.probe_toward, 1);
  EXPECT_EQ(out.probe_input, 2);
  BxPose hit = pose_x(0.3);
  hit.z = -1;
  tp->report_probe(true, hit);
  BxProbeResult r;
  ASSERT_TRUE(tp->wait_probe(&r, 1000));
  EXPECT_TRUE(r.hit);
  EXPECT_DOUBLE_EQ(r.pose.z, -1.0);
  EXPECT_FALSE(tp->motion_pending()) << "the rest of the probing move is gone";
  tp->straight_move(pose_x(1), 6000, false);
  tp->mark_done();
  ASSERT_TRUE(cycle_until([&] { return tp->is_done(); }, 1000));
  ASSERT_EQ(tp->history_count(), 1) << "the flushed probing move never completed";
  EXPECT_DOUBLE_EQ(tp->history_start_pose(0).z, -1.0) << "starts from the hit";
  EXPECT_DOUBLE_EQ(tp->history_start_pose(0).x, 0.3);
}

TEST_F(PlannerTest, ProbeReportWithoutContactKeepsThePlannedMotion) {
  tp->probe_move(pose_x(1), 600, true, 0);
  cycles(5);
  tp->report_probe(false, pose_x(0.05));
  EXPECT_TRUE(tp->motion_pending());
  BxProbeResult r;
  ASSERT_TRUE(tp->wait_probe(&r, 1000));
  EXPECT_FALSE(r.hit);
}

TEST_F(PlannerTest, ProbeMoveEndingWithoutAReportCompletesAsNotHit) {
  tp->probe_move(pose_x(0.5), 6000, true, 0);
  std::atomic<bool> got{false};
  BxProbeResult r;
  r.hit = true;
  std::thread interp([&] { got = tp->wait_probe(&r, 0); });
  EXPECT_TRUE(cycle_until([&] { return got.load(); }, 200000));
  interp.join();
  EXPECT_FALSE(r.hit);
  EXPECT_DOUBLE_EQ(r.pose.x, 0.5) << "the planner's position";
  EXPECT_FALSE(tp->probe_pending());
  tp->report_probe(true, pose_x(9));  // too late: ignored
  EXPECT_DOUBLE_EQ(tp->position().x, 0.5);
}

// A driver that latched the probe input reports the probe itself. The card
// runs the move behind the planner, by its FIFO and by however late a busy
// machine makes it: a strike that reaches the driver long after the planner
// finished the move is still the result. Given back, the planner ends the
// probe on its own again.
TEST_F(PlannerTest, AClaimedProbeWaitsForTheDriversReport) {
  struct Case {
    const char* what;
    bool claim, release_after_the_move;
    bool expect_hit;
  };
  for (const Case c : {Case{"claimed, strike far behind the planner", true, false, true},
                       Case{"claim given back once the move ended", true, true, false},
                       Case{"never claimed", false, false, false}}) {
    SCOPED_TRACE(c.what);
    const double from = tp->position().x;
    tp->probe_move(pose_x(from + 0.5), 6000, true, 0);
    // The move's first vector: the driver arms its latch here.
    BxMotorOutput out{};
    for (int i = 0; i < 100 && out.motion_code != kMotionProbe; ++i) tp->cycle_update(out);
    ASSERT_EQ(out.motion_code, kMotionProbe);
    if (c.claim) bx_tp_probe_claim(tp.get(), true);
    ASSERT_TRUE(cycle_until([&] { return !tp->motion_pending(); }, 100000));
    if (c.release_after_the_move) bx_tp_probe_claim(tp.get(), false);
    // Ten times the planner's own wait, the card still running behind.
    cycles(5000);
    BxProbeResult r;
    if (c.expect_hit) {
      EXPECT_TRUE(tp->probe_pending());
      BxPose latched = pose_x(from + 0.5);
      latched.z = -1;
      bx_tp_probe_report(tp.get(), true, &latched);
    }
    ASSERT_TRUE(tp->wait_probe(&r, 1000));
    EXPECT_EQ(r.hit, c.expect_hit);
    EXPECT_DOUBLE_EQ(r.pose.z, c.expect_hit ? -1.0 : 0.0);
    EXPECT_FALSE(tp->probe_pending());
  }
}

TEST_F(PlannerTest, WaitWithoutAnyRequestReturnsFalse) {
  BxProbeResult p;
  BxRigidTapResult t;
  BxThreadResult th;
  EXPECT_FALSE(tp->wait_probe(&p, 1));
  EXPECT_FALSE(tp->wait_rigid_tap(&t, 0));
  EXPECT_FALSE(tp->wait_thread(&th, 0));
}

TEST_F(PlannerTest, ANewRequestCompletesAStillPendingOneFirst) {
  // The waiter must hold the first request's result before the second request
  // comes. One that starts too late waits on the second instead, which no one
  // completes: the test then releases it and tries again, so a slow machine
  // costs time, never a hang or a false failure.
  bool superseded_seen = false;
  for (int attempt = 0; attempt < 5 && !superseded_seen; ++attempt) {
    tp->rigid_tap(BxRigidTapRequest{});
    std::atomic<bool> entering{false}, got{false};
    BxRigidTapResult first;
    first.ok = true;
    std::thread waiter([&] {
      entering = true;
      got = tp->wait_rigid_tap(&first, 0);
    });
    EXPECT_TRUE(bxtest::eventually([&] { return entering.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // makes the early case likely
    tp->rigid_tap(BxRigidTapRequest{});
    if (bxtest::eventually([&] { return got.load(); }, std::chrono::seconds(3))) {
      superseded_seen = true;
      EXPECT_FALSE(first.ok);
      EXPECT_TRUE(tp->rigid_tap_pending()) << "the new request stays pending";
    } else {
      tp->report_rigid_tap(true, 77, pose_x(1));  // the waiter came late: release it
    }
    waiter.join();
  }
  EXPECT_TRUE(superseded_seen) << "a still-pending request was never completed by the next one";
}

// The card decides where a card-run cycle leaves the machine (a thread ends
// at its far end, a tap may come back a little off its start, a probe without
// contact ends where the card stopped). The motion after it starts there:
// both what is queued after the report and what the look-ahead had already
// planned from where the cycle began. Nothing after the report moves faster
// than the path speed limit allows, and a corner after the first move is
// rounded for that move's new direction.
TEST_F(PlannerTest, MotionAfterACardCycleStartsWhereTheCardEndedIt) {
  enum class Cycle { kThread, kTap, kProbeWithoutContact };
  struct Move {
    char kind;  // 'L' line, 'A' clockwise XY arc (i, j from its start), 'D' dwell
    double x, y, z, i, j;
  };
  struct Case {
    const char* what;
    Cycle cycle;
    double end_z;               // where the card reports the cycle ended (X10 Y10)
    std::vector<Move> planned;  // queued before the report, planned from the cycle's start
    std::vector<Move> after;    // queued after the report
  };
  const Case cases[] = {
      {"thread, the next move queued after the report", Cycle::kThread, -3.0, {}, {{'L', 20, 10, -3}}},
      {"thread, two lines planned before the report",
       Cycle::kThread,
       -3.0,
       {{'L', 20, 10, -3}, {'L', 20, 20, -3}},
       {{'L', 10, 20, -3}}},
      {"thread, a dwell and a line planned before the report",
       Cycle::kThread,
       -3.0,
       {{'D', 0, 0, 0}, {'L', 20, 10, -3}, {'L', 20, 20, -3}},
       {}},
      {"tap ending off its start, an arc and a line planned",
       Cycle::kTap,
       2.004,
       {{'A', 15, 15, 2, 5, 0}, {'L', 15, 25, 2}},
       {}},
      {"tap ending off its start, the next move after", Cycle::kTap, 2.004, {}, {{'L', 20, 10, 2}}},
      {"probe without contact ended short by the card",
       Cycle::kProbeWithoutContact,
       -2.5,
       {},
       {{'L', 20, 10, -3}}},
  };
  auto queue = [&](const Move& m) {
    BxPose p;
    p.x = m.x;
    p.y = m.y;
    p.z = m.z;
    if (m.kind == 'L') tp->straight_move(p, 600, false);
    if (m.kind == 'D') tp->dwell(0.01);
    if (m.kind == 'A') {
      const double centre[3] = {m.i, m.j, 0};
      tp->arc_move(p, centre, false, 0, 600);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tp = std::make_unique<BxTP>(bxtest::simple_config(8));
    BxPose start;
    start.x = 10;
    start.y = 10;
    start.z = 2;
    tp->straight_move(start, 0, true);
    int32_t code = kMotionThread;
    if (c.cycle == Cycle::kThread) tp->thread_cycle(BxThreadRequest{});
    if (c.cycle == Cycle::kTap) {
      tp->rigid_tap(BxRigidTapRequest{});
      code = kMotionRigidTap;
    }
    if (c.cycle == Cycle::kProbeWithoutContact) {
      BxPose target = start;
      target.z = -3;
      tp->probe_move(target, 600, true, 0);
      code = kMotionProbe;
    }
    for (const Move& m : c.planned) queue(m);
    BxMotorOutput out{};
    if (c.cycle == Cycle::kProbeWithoutContact) {
      ASSERT_TRUE(cycle_until([&] {
        tp->cycle_update(out);
        return out.motion_code == code;
      }));
      ASSERT_TRUE(cycle_until([&] { return !tp->motion_pending(); }));
    } else {
      ASSERT_TRUE(cycle_until([&] {
        tp->cycle_update(out);
        return out.motion_code == code && tp->queued_commands() == 0;
      }));
    }
    BxPose ended = start;
    ended.z = c.end_z;
    if (c.cycle == Cycle::kThread) tp->report_thread(true, 0, ended);
    if (c.cycle == Cycle::kTap) tp->report_rigid_tap(true, 0, ended);
    if (c.cycle == Cycle::kProbeWithoutContact) tp->report_probe(false, ended);
    for (const Move& m : c.after) queue(m);
    tp->mark_done();

    BxPose last = tp->position();
    EXPECT_DOUBLE_EQ(last.z, c.end_z);
    double fastest = 0.0;  // XYZ distance in one cycle
    for (int n = 0; n < 100000 && !tp->is_done(); ++n) {
      tp->cycle_update(out);
      const BxPose p = tp->position();
      fastest = std::max(fastest, std::hypot(p.x - last.x, p.y - last.y, p.z - last.z));
      last = p;
    }
    ASSERT_TRUE(tp->is_done());
    EXPECT_LE(fastest, 100.0 * 0.001 * (1 + 1e-9)) << "the 100 units/s limit in one 1 ms cycle";
    const Move& final_move = c.after.empty() ? c.planned.back() : c.after.back();
    EXPECT_NEAR(last.x, final_move.x, 1e-9);
    EXPECT_NEAR(last.y, final_move.y, 1e-9);
    EXPECT_NEAR(last.z, final_move.z, 1e-9);

    const std::vector<BxTPHistoryEntry> done = tp->history().copy();
    size_t k = 0;
    while (k < done.size() && done[k].history_kind() != code) ++k;
    ASSERT_LT(k + 1, done.size());
    EXPECT_DOUBLE_EQ(done[k + 1].start.z, c.end_z) << "the motion after the cycle starts where it ended";
    EXPECT_DOUBLE_EQ(done[k + 1].start.x, 10.0);
    for (size_t n = k + 1; n + 1 < done.size(); ++n) {
      EXPECT_NEAR(done[n + 1].start.x, done[n].end.x, 1e-9) << n;
      EXPECT_NEAR(done[n + 1].start.y, done[n].end.y, 1e-9) << n;
      EXPECT_NEAR(done[n + 1].start.z, done[n].end.z, 1e-9) << n;
      if (done[n + 1].kind != kSegFillet || done[n].kind != kSegLine) continue;
      const BxTPHistoryEntry& in = done[n];
      const double len = std::hypot(in.end.x - in.start.x, in.end.y - in.start.y, in.end.z - in.start.z);
      EXPECT_NEAR(done[n + 1].dir_in[0], (in.end.x - in.start.x) / len, 1e-9)
          << "rounded for the new direction";
      EXPECT_NEAR(done[n + 1].dir_in[1], (in.end.y - in.start.y) / len, 1e-9);
      EXPECT_NEAR(done[n + 1].dir_in[2], (in.end.z - in.start.z) / len, 1e-9);
    }
  }
}

// The stream thread's cycle can find the planner's state held by another
// thread (the interpreter starting its next job right after a card-run
// cycle's report, a host query, an abort). The machine then holds still where
// the planner pose is, which after a report is where the card left it, not
// where the cycle began: the stream sends that cycle's vector like any other.
TEST_F(PlannerTest, ACycleThatFindsTheStateHeldHoldsTheMotorsAtThePlannerPose) {
  struct Case {
    const char* what;
    // Runs up to the moment the state is held; returns the pose the motors
    // must hold.
    std::function<BxPose(BxTP&)> before;
  };
  BxPose start;
  start.x = 10;
  start.y = 10;
  start.z = 2;
  auto at_z = [&](double z) {
    BxPose p = start;
    p.z = z;
    return p;
  };
  auto cycle_to = [](BxTP& planner, int32_t code) {
    BxMotorOutput out{};
    for (int n = 0; n < 100000 && out.motion_code != code; ++n) planner.cycle_update(out);
    return out.motion_code == code;
  };
  const Case cases[] = {
      {"a move under way",
       [&](BxTP& planner) {
         BxPose to = start;
         to.x = 20;
         planner.straight_move(to, 600, false);
         BxMotorOutput out{};
         for (int n = 0; n < 300; ++n) planner.cycle_update(out);
         EXPECT_GT(planner.position().x, 10.0);
         EXPECT_LT(planner.position().x, 20.0);
         return planner.position();
       }},
      {"a thread the card ended at its far end",
       [&](BxTP& planner) {
         planner.thread_cycle(BxThreadRequest{});
         EXPECT_TRUE(cycle_to(planner, kMotionThread));
         planner.report_thread(true, 0, at_z(-3));
         return at_z(-3);
       }},
      {"a rigid tap the card ended off its start",
       [&](BxTP& planner) {
         planner.rigid_tap(BxRigidTapRequest{});
         EXPECT_TRUE(cycle_to(planner, kMotionRigidTap));
         planner.report_rigid_tap(true, 0, at_z(2.004));
         return at_z(2.004);
       }},
      {"a probe the card stopped on contact",
       [&](BxTP& planner) {
         planner.probe_move(at_z(-3), 600, true, 0);
         EXPECT_TRUE(cycle_to(planner, kMotionProbe));
         BxMotorOutput out{};
         for (int n = 0; n < 100000 && planner.position().z > 1.0; ++n) planner.cycle_update(out);
         planner.report_probe(true, at_z(1.25));  // the card runs behind the planner
         return at_z(1.25);
       }},
      {"Z taken from the card's actual position",
       [&](BxTP& planner) {
         planner.sync_motor_position(2, -1234.5);
         return at_z(-1.2345);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tp = std::make_unique<BxTP>(bxtest::simple_config(8));
    for (int axis = 0; axis < 3; ++axis) {
      BxMotorMap m;
      m.motor_idx = axis;
      m.axis_idx = axis;
      m.counts_per_unit = 1000;
      m.reverse_direction = axis == 1;
      tp->add_motor_map(m);
    }
    tp->straight_move(start, 0, true);
    ASSERT_TRUE(cycle_until([&] { return !tp->motion_pending(); }));
    const BxPose held = c.before(*tp);

    BxMotorOutput out{};
    {
      std::lock_guard hold(BxTPStateHolder::state(*tp));
      std::thread stream([&] { tp->cycle_update(out); });
      stream.join();
    }
    EXPECT_EQ(out.line, 0) << "no line runs in a cycle that did nothing";
    EXPECT_DOUBLE_EQ(out.motor[0], held.x * 1000);
    EXPECT_DOUBLE_EQ(out.motor[1], -held.y * 1000);
    EXPECT_DOUBLE_EQ(out.motor[2], held.z * 1000);
  }
}

}  // namespace
