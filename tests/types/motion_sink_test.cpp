/*
 * Checks what the BxSink base class does for a sink that overrides little more than the two moves.
 * The MotionSinkDefaults tests call inherited methods on a recording sink, then read what came
 * back through its overrides: a tap or thread cycle arrives as straight moves, a synced output as
 * a plain one, and modal calls leave no trace. The last test needs no sink and checks the size
 * fields of the cycle records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bxcore/sink.h"

namespace {

struct Move {
  BxPose target;
  double feed;
  bool rapid;
};

// Implements only the two moves and records what reaches it.
class MovesOnlySink : public BxSink {
 public:
  void straight_move(const BxPose& target, double feed, bool rapid) override {
    moves.push_back({target, feed, rapid});
  }
  void arc_move(const BxPose&, const double*, bool, int, double) override { ++arcs; }

  std::vector<Move> moves;
  int arcs = 0;
};

// Leaves set_output_synced to the base class, so an entry here shows that the default forwarded
// the call. Entries keep the call order.
class OutputSink : public MovesOnlySink {
 public:
  void set_output(int output, bool on) override { outputs.emplace_back(output, on); }
  std::vector<std::pair<int, bool>> outputs;
};

BxPose pose_x(double x) {
  BxPose p;
  p.x = x;
  return p;
}

TEST(MotionSinkDefaults, WaitInputSucceedsAtOnce) {
  MovesOnlySink sink;
  EXPECT_TRUE(sink.bxAPI_wait_input(3, 1, 0.0));
  EXPECT_TRUE(sink.bxAPI_wait_input(0, 0, 10.0));
}

TEST(MotionSinkDefaults, SyncedOutputGoesThroughSetOutput) {
  OutputSink sink;
  sink.set_output_synced(5, true);
  sink.set_output_synced(40, false);
  ASSERT_EQ(sink.outputs.size(), 2u);
  EXPECT_EQ(sink.outputs[0], std::make_pair(5, true));
  EXPECT_EQ(sink.outputs[1], std::make_pair(40, false));
}

TEST(MotionSinkDefaults, RigidTapIsTwoFeedMoves) {
  MovesOnlySink sink;
  BxRigidTapRequest r;
  r.start = BxPose(10, 20, 5, 0, 0, 0, 0, 0, 0);
  r.bottom = BxPose(10, 20, -12, 0, 0, 0, 0, 0, 0);
  r.pitch = 1.5;
  r.rpm = 400;
  r.feed = 600;
  sink.rigid_tap(r);
  // ASSERT ends the test before the indexing below could run past the vector. The tool goes down
  // to z -12 and back to 5 at feed 600, which is also rpm times pitch, 400 x 1.5.
  ASSERT_EQ(sink.moves.size(), 2u);
  EXPECT_EQ(sink.moves[0].target.z, -12);
  EXPECT_EQ(sink.moves[1].target.z, 5);
  for (const auto& m : sink.moves) {
    EXPECT_FALSE(m.rapid);
    EXPECT_EQ(m.feed, 600);
    EXPECT_EQ(m.target.x, 10);
  }
}

TEST(MotionSinkDefaults, ThreadCycleFeedsEachPassAtMostSixteen) {
  MovesOnlySink sink;
  BxThreadRequest r;
  r.rpm = 500;
  r.pass_count = 20;  // more than the record holds: only 16 passes exist
  for (int i = 0; i < kBxMaxThreadPasses; ++i) {
    r.passes[i].end = pose_x(i + 1.0);
    r.passes[i].lead = 0.5 + i * 0.1;
  }
  sink.thread_cycle(r);
  ASSERT_EQ(sink.moves.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(sink.moves[i].target.x, i + 1.0);
    // The feed is rpm times the pass's own lead: 500 x 0.5 = 250 for the first pass, 500 x 2.0 =
    // 1000 for the sixteenth.
    EXPECT_DOUBLE_EQ(sink.moves[i].feed, 500 * (0.5 + i * 0.1));
    EXPECT_FALSE(sink.moves[i].rapid);
  }

  MovesOnlySink few;
  r.pass_count = 3;
  few.thread_cycle(r);
  EXPECT_EQ(few.moves.size(), 3u);

  MovesOnlySink none;
  // A negative count must give no passes at all.
  r.pass_count = -1;
  none.thread_cycle(r);
  EXPECT_TRUE(none.moves.empty());
}

TEST(MotionSinkDefaults, ModalOperationsDoNothing) {
  MovesOnlySink sink;
  const double v[3] = {0, 0, 1};
  sink.dwell(1);
  sink.set_spindle(0, 1000, 0);
  sink.set_css(-5, -1);
  sink.set_coolant(true, false);
  sink.select_tool(3);
  sink.change_tool();
  sink.program_stop(0);
  sink.offsets_changed(BxPose(), BxPose());
  // This call carries a target pose, yet it must not reach straight_move.
  sink.probe_move(pose_x(1), 100, true, 0);
  sink.set_output(1, true);
  sink.spindle_orient(0, 90);
  sink.set_line_number(7);
  sink.set_path_mode(false, 0.05);
  sink.set_work_offset(BxPose());
  sink.set_feed_mode(2, 100);
  sink.set_tcp(true, v);
  sink.process_params("THC", "on", "1");
  sink.program_start();
  EXPECT_TRUE(sink.moves.empty());
  EXPECT_EQ(sink.arcs, 0);
}

TEST(CycleRecords, DefaultsCarryTheirSizes) {
  BxRigidTapRequest tap;
  // The sizes are literals rather than sizeof, so the expected value does not follow a change of
  // the struct.
  EXPECT_EQ(tap.size, 216u);
  EXPECT_EQ(tap.axis, 2);
  BxThreadRequest thread;
  EXPECT_EQ(thread.size, 2592u);
  EXPECT_EQ(thread.pass_count, 0);
  // The first word is the size, as the driver's handshake reads it.
  uint32_t first = 0;
  std::memcpy(&first, &thread, sizeof first);
  EXPECT_EQ(first, 2592u);
}

}  // namespace
