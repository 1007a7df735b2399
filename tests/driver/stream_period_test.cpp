// The stream worker's period stepped by hand on a clock the test moves: the
// link watch, the settling time before the FIFO minimum counts and the rate
// window, each at its edge. No worker thread runs; the scripted card brings the
// controller online and leaves, so the card never answers afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bx_diag_keys.h"
#include "bxcore/bxcore.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "driver/loopback_session.h"
#include "link/card_protocol.h"
#include "support/manual_clock.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

constexpr uint32_t kDriveOnBit = 0x1;

std::vector<uint8_t> statusWithFifo(uint32_t bits, int32_t fifoVectors, uint32_t stamp) {
  std::vector<uint8_t> d(224, 0);
  putHeader(d.data(), msg::SYSTEM_STATUS);
  putU32(d.data() + 8, bits);
  putI32(d.data() + 36, fifoVectors);
  putI32(d.data() + 44, 1000);
  putU32(d.data() + 52, stamp);
  putI32(d.data() + 56, static_cast<int32_t>(stamp));
  return d;
}

class SteppedPeriod : public ::testing::Test {
 protected:
  void SetUp() override {
    BxTPConfig tpConfig;
    tp_ = bxAPI_tp_create(tpConfig);
    ASSERT_NE(tp_, nullptr);
    DriverConfig config = session_.config();
    config.linkTimeoutMs = 2000;
    controller_ = std::make_unique<BxTarvikController>(tp_, config, clock_);
    worker_ = std::make_unique<StreamWorker>(*controller_, 3);
    ASSERT_TRUE(session_.connect(*controller_, *worker_, arm()));
    worker_->configurePacketLayout(3);  // a session begins: the link watch starts now
  }
  virtual bool arm() const { return false; }
  void TearDown() override {
    worker_.reset();
    controller_.reset();
    bxAPI_tp_destroy(tp_);
  }
  void take(const std::vector<uint8_t>& d) { worker_->dispatch(d.data(), d.size()); }
  double diag(const char* key) { return bxAPI_io_diag_get(bxAPI_tp_io(tp_), key); }

  LoopbackSession session_;
  bxtest::ManualClock clock_;
  BxTP* tp_ = nullptr;
  std::unique_ptr<BxTarvikController> controller_;
  std::unique_ptr<StreamWorker> worker_;
};

TEST_F(SteppedPeriod, TheLinkWatchFiresOnlyStrictlyAfterTheTimeOut) {
  clock_.advanceMs(1500);
  take(statusWithFifo(0, 0, 100));  // any datagram from the card restarts the watch
  clock_.advanceMs(2000);
  worker_->runPeriod();
  EXPECT_TRUE(controller_->isOnline());
  clock_.advanceNs(1);
  worker_->runPeriod();
  EXPECT_FALSE(controller_->isOnline());
  EXPECT_EQ(diag(bxdiag::kConnState), 0);
}

class ArmedSteppedPeriod : public SteppedPeriod {
 protected:
  bool arm() const override { return true; }
};

TEST_F(ArmedSteppedPeriod, TheFifoMinimumCountsOnceTheStreamRanHalfASecond) {
  take(statusWithFifo(kDriveOnBit, 80, 100));
  worker_->runPeriod();  // armed and idle: the stream starts now
  clock_.advanceMs(499);
  take(statusWithFifo(kDriveOnBit, 40, 101));
  EXPECT_EQ(diag(bxdiag::kFifoMin), -1);
  clock_.advanceMs(1);
  take(statusWithFifo(kDriveOnBit, 60, 102));
  EXPECT_EQ(diag(bxdiag::kFifoMin), 60);
  take(statusWithFifo(kDriveOnBit, 70, 103));
  EXPECT_EQ(diag(bxdiag::kFifoMin), 60);
  EXPECT_TRUE(controller_->isOnline());
  EXPECT_FALSE(controller_->hasSafetyFault()) << controller_->safetyFaultCause();
}

TEST_F(SteppedPeriod, TheRatesArePublishedOverHalfASecondAtLeast) {
  BxIO* io = bxAPI_tp_io(tp_);
  worker_->runPeriod();  // the window opens
  clock_.advanceMs(250);
  take(statusWithFifo(0, 0, 100));
  worker_->runPeriod();
  clock_.advanceMs(249);
  worker_->runPeriod();
  EXPECT_FALSE(bxAPI_io_diag_has(io, bxdiag::kPollOutHz));
  clock_.advanceMs(1);
  worker_->runPeriod();
  EXPECT_EQ(diag(bxdiag::kPollOutHz), 8.0);  // four periods in 0.5 s
  EXPECT_EQ(diag(bxdiag::kPollInHz), 2.0);   // one status
  EXPECT_EQ(diag(bxdiag::kPollTargetHz), 100.0);
}

}  // namespace
}  // namespace drivertest
