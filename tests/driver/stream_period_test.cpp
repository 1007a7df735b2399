// The stream worker's period stepped by hand on a clock the test moves: the
// link watch, the watch on a FIFO report the stream cannot pace on, the watch
// on a card that runs nothing of its FIFO, the settling time before the FIFO
// minimum counts, the rate window, the end of a period whose send failed and
// the wait before packets the card never got go again unasked, each at its
// edge. No worker thread runs; the scripted card brings the
// controller online and leaves, so the card never answers afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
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

std::vector<uint8_t> statusWithFifo(uint32_t bits, int32_t fifoVectors, uint32_t stamp,
                                    int32_t capacity = 1000) {
  std::vector<uint8_t> d(224, 0);
  putHeader(d.data(), msg::SYSTEM_STATUS);
  putU32(d.data() + 8, bits);
  putI32(d.data() + 36, fifoVectors);
  putI32(d.data() + 44, capacity);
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
    config.fifoPollMs = pollMs();
    controller_ = std::make_unique<BxTarvikController>(tp_, config, clock_);
    worker_ = std::make_unique<StreamWorker>(*controller_, 3);
    ASSERT_TRUE(session_.connect(*controller_, *worker_, arm()));
    worker_->configurePacketLayout(3);  // a session begins: the link watch starts now
  }
  virtual bool arm() const { return false; }
  virtual double pollMs() const { return 10.0; }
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

// The card runs dry at every arm before the first packets reach it: an
// underrun it reports before the stream ran half a second is no sign of the
// PC falling behind and is not counted; from then on each one is.
TEST_F(ArmedSteppedPeriod, AnUnderrunCountsOnceTheStreamRanHalfASecond) {
  std::vector<uint8_t> underrun(12, 0);
  putHeader(underrun.data(), msg::FIFO_UNDERRUN);
  take(statusWithFifo(kDriveOnBit, 80, 100));
  worker_->runPeriod();  // armed and idle: the stream starts now
  clock_.advanceMs(499);
  take(statusWithFifo(kDriveOnBit, 0, 101));
  take(underrun);
  EXPECT_EQ(diag(bxdiag::kFifoUnderruns), 0);
  clock_.advanceMs(1);
  take(statusWithFifo(kDriveOnBit, 0, 102));
  take(underrun);
  EXPECT_EQ(diag(bxdiag::kFifoUnderruns), 1);
  take(underrun);
  EXPECT_EQ(diag(bxdiag::kFifoUnderruns), 2);
}

// A FIFO report the stream cannot pace on (a level no FIFO of the stream's
// holds, or a command queue that never has room) is harmless once; lasting
// strictly longer than the link watch lets a card be silent, it stops the
// motion with a safety fault that names what the card reports.
struct UnusableReport {
  const char* name;
  int32_t level;
  int32_t capacity;
  const char* cause;
};
void PrintTo(const UnusableReport& r, std::ostream* os) { *os << r.name; }

class UnusableReportPeriod : public ArmedSteppedPeriod,
                             public ::testing::WithParamInterface<UnusableReport> {};

TEST_P(UnusableReportPeriod, StopsTheMotionOnceItOutlastsTheLinkTimeOut) {
  const UnusableReport& c = GetParam();
  take(statusWithFifo(kDriveOnBit, 80, 100));
  worker_->runPeriod();
  clock_.advanceMs(10);
  take(statusWithFifo(kDriveOnBit, c.level, 101, c.capacity));
  worker_->runPeriod();
  EXPECT_FALSE(controller_->hasSafetyFault()) << controller_->safetyFaultCause();
  clock_.advanceMs(1990);
  take(statusWithFifo(kDriveOnBit, c.level, 102, c.capacity));
  worker_->runPeriod();
  EXPECT_FALSE(controller_->hasSafetyFault()) << controller_->safetyFaultCause();
  clock_.advanceNs(1);
  worker_->runPeriod();
  ASSERT_TRUE(controller_->hasSafetyFault());
  EXPECT_EQ(controller_->safetyFaultCause(), c.cause);
  EXPECT_EQ(diag(bxdiag::kSysFaultCode), 27011);
  EXPECT_FALSE(controller_->isArmed());
}

INSTANTIATE_TEST_SUITE_P(
    Reports, UnusableReportPeriod,
    ::testing::Values(
        UnusableReport{"LevelMinusOne", -1, 1000,
                       "the controller reports a motion FIFO level of -1 vectors for more than 2000 ms (0 to "
                       "888 expected); the motion cannot be paced"},
        UnusableReport{
            "Level1001", 1001, 1000,
            "the controller reports a motion FIFO level of 1001 vectors for more than 2000 ms (0 to "
            "888 expected); the motion cannot be paced"},
        UnusableReport{
            "CapacityOne", 80, 1,
            "the controller reports a command queue of 1 entries for more than 2000 ms, which never "
            "has room for a motion packet; the motion cannot be paced"}),
    [](const ::testing::TestParamInfo<UnusableReport>& info) { return std::string(info.param.name); });

// A card whose FIFO runs nothing. While the stream owns queued motion (moves
// the planner still holds, or vectors on the card that move a motor) and the
// card holds none of its own (status bit 1), a level that does not fall and
// an executed vector number that does not run on stop the motion once that
// lasts strictly longer than the link time-out plus the reported level's run
// time (one vector per servo period: 2000 + level ms here). The card has run
// none of the stream when the test's first status comes; each later one comes
// 10 ms after the other.
struct StillCard {
  const char* name;
  double moveMm;       // queued before the first status: 0 none, 0.05 sent at once, 1000 lasts 100 s
  int32_t firstLevel;  // 0: the first period sends 128 vectors
  int32_t level;       // the level of every later status...
  int fallEvery;       // ...less one every so many statuses (0: never)
  int runEach;         // vectors the card runs between statuses
  uint32_t bits;
  size_t statusBytes;  // 200: a status without the executed vector number
  const char* cause;   // nullptr: no fault however long
};
void PrintTo(const StillCard& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> statusRunning(const StillCard& c, int32_t level, uint32_t stamp, int32_t executed) {
  std::vector<uint8_t> d = statusWithFifo(c.bits, level, stamp);
  putI32(d.data() + 200, executed);
  d.resize(c.statusBytes);
  return d;
}

// Motors 0..2 on X, Y and Z, moving at 600 mm/min.
class StillCardMachine : public ArmedSteppedPeriod {
 protected:
  void SetUp() override {
    ArmedSteppedPeriod::SetUp();
    BxTPConfig limits;
    limits.max_velocity = 100.0;
    limits.max_accel = 1000.0;
    bxAPI_tp_update_config(tp_, limits);
    for (int m = 0; m < 3; ++m) {
      BxMotorMap entry;
      entry.motor_idx = m;
      entry.axis_idx = m;
      bxAPI_tp_add_motor_map(tp_, entry);
    }
  }
  void queueMove(double mm) {
    BxPose target{};
    target.x = mm;
    bx_tp_as_sink(tp_)->straight_move(target, 600.0, false);
  }
};

class StillCardPeriod : public StillCardMachine, public ::testing::WithParamInterface<StillCard> {};

TEST_P(StillCardPeriod, StopsQueuedMotionOnlyOnceTheCardRanNothingPastTheBound) {
  const StillCard& c = GetParam();
  if (c.moveMm > 0) queueMove(c.moveMm);
  int32_t executed = 0;
  uint32_t stamp = 100;
  take(statusRunning(c, c.firstLevel, stamp, executed));
  worker_->runPeriod();
  EXPECT_EQ(bxAPI_tp_motion_pending(tp_), c.moveMm > 1) << "what the planner holds after the first packet";
  const int64_t boundMs = 2000 + c.level;
  for (int i = 1; i <= 1000; ++i) {
    clock_.advanceMs(10);
    executed += c.runEach;
    const int32_t level = c.level - (c.fallEvery > 0 ? i / c.fallEvery : 0);
    take(statusRunning(c, level, ++stamp, executed));
    worker_->runPeriod();
    ASSERT_FALSE(controller_->hasSafetyFault())
        << "at " << i * 10 << " ms: " << controller_->safetyFaultCause();
    if (c.cause != nullptr && i * 10 == boundMs) break;
  }
  if (c.cause == nullptr) return;
  clock_.advanceNs(1);
  worker_->runPeriod();
  ASSERT_TRUE(controller_->hasSafetyFault());
  EXPECT_EQ(controller_->safetyFaultCause(), c.cause);
  EXPECT_EQ(diag(bxdiag::kSysFaultCode), 27011);
  EXPECT_FALSE(controller_->isArmed());
}

constexpr uint32_t kFeedHoldBit = 0x2;

INSTANTIATE_TEST_SUITE_P(
    Cards, StillCardPeriod,
    ::testing::Values(
        StillCard{"StuckWithAMoveQueued", 1000, 0, 800, 0, 0, kDriveOnBit, 224,
                  "the controller has run none of the queued motion for more than 2800 ms: its motion FIFO "
                  "level has not fallen (800 vectors), its last executed vector is still number 0 (128 "
                  "sent), and it reports no feed hold of its own"},
        StillCard{"StuckBeforeAnyVectorWent", 1000, 800, 800, 0, 0, kDriveOnBit, 224,
                  "the controller has run none of the queued motion for more than 2800 ms: its motion FIFO "
                  "level has not fallen (800 vectors), its last executed vector is still number 0 (0 "
                  "sent), and it reports no feed hold of its own"},
        StillCard{"StuckWithTheLastMovesOnTheCard", 0.05, 0, 120, 0, 0, kDriveOnBit, 224,
                  "the controller has run none of the queued motion for more than 2120 ms: its motion FIFO "
                  "level has not fallen (120 vectors), its last executed vector is still number 0 (128 "
                  "sent), and it reports no feed hold of its own"},
        StillCard{"StuckTakingVectors", 1000, 90, 90, 0, 0, kDriveOnBit, 224,
                  "the controller has run none of the queued motion for more than 2090 ms: its motion FIFO "
                  "level has not fallen (90 vectors), its last executed vector is still number 0 (110 "
                  "sent), and it reports no feed hold of its own"},
        StillCard{"StuckWithoutAVectorNumber", 1000, 800, 800, 0, 0, kDriveOnBit, 200,
                  "the controller has run none of the queued motion for more than 2800 ms: its motion FIFO "
                  "level has not fallen (800 vectors; its status carries no vector number), and it reports "
                  "no feed hold of its own"},
        StillCard{"VectorNumberRunsOn", 1000, 0, 800, 0, 1, kDriveOnBit, 224, nullptr},
        StillCard{"LevelFalls", 1000, 0, 800, 4, 0, kDriveOnBit, 224, nullptr},
        StillCard{"CardInItsOwnFeedHold", 1000, 0, 800, 0, 0, kDriveOnBit | kFeedHoldBit, 224, nullptr},
        StillCard{"IdleWithItsHoldVectorsOnTheCard", 0, 0, 800, 0, 0, kDriveOnBit, 224, nullptr},
        StillCard{"LevelHeldWhileVectorsGoInWithoutAVectorNumber", 1000, 90, 90, 0, 0, kDriveOnBit, 200,
                  nullptr}),
    [](const ::testing::TestParamInfo<StillCard>& info) { return std::string(info.param.name); });

// Idle, the card's standing still stalls nothing; a move queued then is given
// the whole time from the last period that found nothing queued.
TEST_F(StillCardMachine, AMoveQueuedWhileTheCardStandsStillIsGivenTheWholeTime) {
  const StillCard idle{"", 0, 800, 800, 0, 0, kDriveOnBit, 224, nullptr};
  uint32_t stamp = 100;
  auto period = [&] {
    clock_.advanceMs(10);
    take(statusRunning(idle, 800, ++stamp, 0));
    worker_->runPeriod();
  };
  take(statusRunning(idle, 800, stamp, 0));
  worker_->runPeriod();
  for (int i = 0; i < 500; ++i) period();
  queueMove(1000);
  for (int i = 0; i < 280; ++i) {
    period();
    ASSERT_FALSE(controller_->hasSafetyFault())
        << "at " << i * 10 + 10 << " ms: " << controller_->safetyFaultCause();
  }
  clock_.advanceNs(1);
  worker_->runPeriod();
  ASSERT_TRUE(controller_->hasSafetyFault());
  EXPECT_EQ(
      controller_->safetyFaultCause(),
      "the controller has run none of the queued motion for more than 2800 ms: its motion FIFO level has "
      "not fallen (800 vectors), its last executed vector is still number 0 (0 sent), and it reports no "
      "feed hold of its own");
}

// Packets the card never got while the stream sends nothing it would notice
// them by: once its statuses have shown the same vectors held and run for
// max(4 stream periods, 40 ms), and at least two statuses came since, the
// stream sends again everything from the first packet the card lacks.
struct UnaskedResend {
  const char* name;
  double pollMs;
  int statusEveryUs;  // the card's statuses, each the same: nothing of the stream arrived
  int firstResendUs;  // after the period that first saw the gap
};
void PrintTo(const UnaskedResend& c, std::ostream* os) { *os << c.name; }

class UnaskedResendPeriod : public StillCardMachine, public ::testing::WithParamInterface<UnaskedResend> {
 protected:
  double pollMs() const override { return GetParam().pollMs; }
};

TEST_P(UnaskedResendPeriod, SendsAgainWhatNeverArrivedOnlyOnceTheWaitIsOver) {
  const UnaskedResend& c = GetParam();
  const StillCard card{"", 0, 0, 0, 0, 0, kDriveOnBit, 224, nullptr};
  queueMove(1000);
  uint32_t stamp = 100;
  take(statusRunning(card, 0, stamp, 0));
  worker_->runPeriod();  // the first packets go, and are lost
  const double sent = diag(bxdiag::kMotionVectorsSent);
  ASSERT_GT(sent, 0);
  constexpr int kStepUs = 100;
  clock_.advanceNs(kStepUs * 1000);
  worker_->runPeriod();  // sees the gap
  for (int us = kStepUs; us <= c.firstResendUs + 20000; us += kStepUs) {
    clock_.advanceNs(kStepUs * 1000);
    if (us % c.statusEveryUs == 0) take(statusRunning(card, 0, ++stamp, 0));
    worker_->runPeriod();
    ASSERT_FALSE(controller_->hasSafetyFault()) << controller_->safetyFaultCause();
    const double resent = diag(bxdiag::kMotionVectorsResent);
    if (us < c.firstResendUs) {
      ASSERT_EQ(resent, 0) << "sent again " << us << " us after the gap was seen";
    } else {
      // From the first packet: at least every vector the card was first sent.
      ASSERT_GE(resent, sent) << "not sent again " << us << " us after the gap was seen";
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, UnaskedResendPeriod,
    ::testing::Values(UnaskedResend{"TenMsPollWaitsFortyMs", 10.0, 1000, 40000},
                      UnaskedResend{"FourMsPollStillWaitsFortyMs", 4.0, 1000, 40000},
                      UnaskedResend{"LongPollWaitsFourPeriods", 14.3, 1000, 57200},
                      UnaskedResend{"TheSecondStatusComesAfterTheTime", 10.0, 30000, 60000},
                      UnaskedResend{"TheSecondStatusComesAtTheTime", 10.0, 20000, 40000}),
    [](const ::testing::TestParamInfo<UnaskedResend>& info) { return std::string(info.param.name); });

// The period whose third motion packet fails to go takes the controller
// offline and still runs to its end: the stopped-machine wait, the packet and
// spindle diagnostics and the period count.
TEST_F(SteppedPeriod, APeriodWhoseThirdSendFailsStillEndsAsEveryPeriodDoes) {
  BxIO* io = bxAPI_tp_io(tp_);
  controller_->cardSocket().close();  // every send fails from here
  for (int period = 1; period <= 3; ++period) {
    SCOPED_TRACE(period);
    bxAPI_io_diag_set(io, bxdiag::kTxGcodePackets, -1);
    bxAPI_io_diag_set(io, bxdiag::kSpindle0Cmd, -1);
    const uint32_t ticks = worker_->periodTicks();
    worker_->runPeriod();
    EXPECT_EQ(worker_->periodTicks(), ticks + 1);
    EXPECT_EQ(diag(bxdiag::kTxGcodePackets), 0);
    EXPECT_EQ(diag(bxdiag::kSpindle0Cmd), 0);
    EXPECT_EQ(controller_->isOnline(), period < 3);
  }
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
