// The probe latch as the stream worker drives it, in process (no thread, no
// socket): a probe move the planner takes after the previous one reported
// arms the latch at its first vector, whenever in the period it was queued.

#include <gtest/gtest.h>

#include <memory>

#include "bxcore/bxcore.h"
#include "bxcore/sink.h"
#include "link/controller.h"
#include "stream/stream_worker.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

constexpr int kProbeVector = 4;

class ProbeLatchInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    BxTPConfig config;
    tp_ = bxAPI_tp_create(config);
    ASSERT_NE(tp_, nullptr);
    controller_ = std::make_unique<BxTarvikController>(tp_, DriverConfig{});
    controller_->probeInputBits[0] = 3;
    worker_ = std::make_unique<StreamWorker>(*controller_, 3);
  }
  void TearDown() override {
    worker_.reset();
    controller_.reset();
    bxAPI_tp_destroy(tp_);
  }

  void queueProbe() {
    BxPose target{};
    target.z = -1.0;
    bx_tp_as_sink(tp_)->probe_move(target, 300.0, true, 0);
  }

  BxTP* tp_ = nullptr;
  std::unique_ptr<BxTarvikController> controller_;
  std::unique_ptr<StreamWorker> worker_;
};

// The worker steps the latch before it takes the period's vectors; the next
// probe move can be queued in between, and its first vector is then the
// first the latch hears of it.
TEST_F(ProbeLatchInProcess, AProbeQueuedAfterThePeriodsStepArmsAtItsFirstVector) {
  ProbeLatch& probe = controller_->probe;
  queueProbe();
  probe.onVector(kProbeVector, 1, 0);
  ASSERT_EQ(probe.state(), ProbeLatch::kArmed);
  // The card latched: the hit goes to the planner, and once the machine is
  // still the latch is idle again.
  probe.strike(ProbeLatchPositions{});
  ASSERT_EQ(probe.state(), ProbeLatch::kStruck);
  for (int period = 0; period < 10 && probe.state() != ProbeLatch::kIdle; ++period) probe.step(*worker_);
  ASSERT_EQ(probe.state(), ProbeLatch::kIdle);
  ASSERT_FALSE(bxAPI_tp_probe_pending(tp_));
  probe.step(*worker_);  // a period with no probe waiting

  queueProbe();
  ASSERT_TRUE(bxAPI_tp_probe_pending(tp_));
  probe.onVector(kProbeVector, 1, 0);
  EXPECT_EQ(probe.state(), ProbeLatch::kArmed) << "the second probe move ran without the latch";
}

}  // namespace
}  // namespace drivertest
