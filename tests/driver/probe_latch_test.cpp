// The probe latch as the stream worker drives it, on the test's thread (no
// controller, no socket): a probe move the planner takes after the previous
// one reported arms the latch at its first vector, whenever in the period it
// was queued.

#include <gtest/gtest.h>

#include <memory>

#include "bxcore/bxcore.h"
#include "bxcore/sink.h"
#include "link/card_protocol.h"
#include "stream/probe_latch.h"
#include "support/cycle_bench.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bxtest::CycleBench;

constexpr int kProbeVector = 4;

class ProbeLatchInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    BxTPConfig config;
    tp_ = bxAPI_tp_create(config);
    ASSERT_NE(tp_, nullptr);
    bench_.machine.tp = tp_;
    bench_.machine.probeBits[0] = 3;
    probe_ = std::make_unique<ProbeLatch>(bench_.ports());
  }
  void TearDown() override {
    probe_.reset();
    bxAPI_tp_destroy(tp_);
  }

  void queueProbe() {
    BxPose target{};
    target.z = -1.0;
    bx_tp_as_sink(tp_)->probe_move(target, 300.0, true, 0);
  }

  BxTP* tp_ = nullptr;
  CycleBench bench_;
  std::unique_ptr<ProbeLatch> probe_;
};

// The worker steps the latch before it takes the period's vectors; the next
// probe move can be queued in between, and its first vector is then the
// first the latch hears of it.
TEST_F(ProbeLatchInProcess, AProbeQueuedAfterThePeriodsStepArmsAtItsFirstVector) {
  ProbeLatch& probe = *probe_;
  queueProbe();
  probe.onVector(kProbeVector, 1, 0);
  ASSERT_EQ(probe.state(), ProbeLatch::State::kArmed);
  // The card latched: the hit goes to the planner, and once the machine is
  // still the latch is idle again.
  probe.strike(ProbeLatchPositions{});
  ASSERT_EQ(probe.state(), ProbeLatch::State::kStruck);
  for (int period = 0; period < 10 && probe.state() != ProbeLatch::State::kIdle; ++period) probe.step();
  ASSERT_EQ(probe.state(), ProbeLatch::State::kIdle);
  EXPECT_EQ(bench_.stream.syncs, 1) << "the planner was not put back in step with the card";
  EXPECT_EQ(bench_.stream.resets, 1);
  ASSERT_FALSE(bxAPI_tp_probe_pending(tp_));
  probe.step();  // a period with no probe waiting

  queueProbe();
  ASSERT_TRUE(bxAPI_tp_probe_pending(tp_));
  probe.onVector(kProbeVector, 1, 0);
  EXPECT_EQ(probe.state(), ProbeLatch::State::kArmed) << "the second probe move ran without the latch";
  EXPECT_EQ(bench_.card.count(msg::PROBE_ARM), 3);  // arm, disarm at the strike, arm
}

// The card runs the probe move behind the planner, by its FIFO and by however
// late a busy machine makes its latch: the planner may have ended the move
// and run on for far longer than it waits for a report on its own. The armed
// latch's strike is still the probe's result; a latch stopped without one
// gives the ending back to the planner.
TEST_F(ProbeLatchInProcess, TheArmedLatchDecidesTheProbeHoweverLateTheCardIs) {
  ProbeLatch& probe = *probe_;
  struct Case {
    const char* what;
    bool strike;
  };
  for (const Case c : {Case{"the card latched late", true}, Case{"the machine was disabled", false}}) {
    SCOPED_TRACE(c.what);
    queueProbe();
    BxMotorOutput out{};
    for (int i = 0; i < 100 && out.motion_code != kProbeVector; ++i) bx_tp_cycle_update(tp_, &out);
    ASSERT_EQ(out.motion_code, kProbeVector);
    probe.onVector(out.motion_code, out.probe_toward, out.probe_input);
    ASSERT_EQ(probe.state(), ProbeLatch::State::kArmed);
    for (int i = 0; i < 100000 && bxAPI_tp_motion_pending(tp_); ++i) bx_tp_cycle_update(tp_, &out);
    ASSERT_FALSE(bxAPI_tp_motion_pending(tp_)) << "the probe move did not end";
    // Ten times the planner's own wait for a report.
    for (int i = 0; i < 5000; ++i) bx_tp_cycle_update(tp_, &out);
    ASSERT_TRUE(bxAPI_tp_probe_pending(tp_)) << "the planner ended a probe the latch reports";
    if (c.strike) {
      probe.strike(ProbeLatchPositions{});
    } else {
      probe.abandon("machine disabled");
      for (int i = 0; i < 5000 && bxAPI_tp_probe_pending(tp_); ++i) bx_tp_cycle_update(tp_, &out);
    }
    BxProbeResult result{};
    ASSERT_TRUE(bx_tp_probe_wait(tp_, &result, 1000));
    EXPECT_EQ(result.hit, c.strike);
    for (int period = 0; period < 200 && probe.state() != ProbeLatch::State::kIdle; ++period) probe.step();
    ASSERT_EQ(probe.state(), ProbeLatch::State::kIdle);
  }
}

}  // namespace
}  // namespace drivertest
