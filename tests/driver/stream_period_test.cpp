// The stream worker's period stepped by hand on a clock the test moves: the
// link watch, the watch on a FIFO report the stream cannot pace on, the watch
// on a card that runs nothing of its FIFO, the settling time before the FIFO
// minimum counts, the rate window, the end of a period whose send failed and
// the wait before packets the card never got go again unasked, each at its
// edge; and the stream against a card at the far end of a long link, played
// by the test. No worker thread runs; the scripted card brings the
// controller online and leaves, so the card never answers afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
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
    config.servoPeriod = 1.0 / servoHz();
    controller_ = std::make_unique<BxTarvikController>(tp_, config, clock_);
    worker_ = std::make_unique<StreamWorker>(*controller_, 3);
    ASSERT_TRUE(session_.connect(*controller_, *worker_, arm()));
    worker_->configurePacketLayout(3);  // a session begins: the link watch starts now
  }
  virtual bool arm() const { return false; }
  virtual double pollMs() const { return 10.0; }
  virtual double servoHz() const { return 1000.0; }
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

// The card names the line of the last vector it ran, and none once it runs
// the planner's idle vectors. Each status here comes after the card ran all
// that was sent: a line's last vectors and idle ones behind them. The
// executing line is the line of the newest vector with a line the card ran
// since the status before; a status after idle vectors alone (a new job
// waiting for its first move) changes nothing. A status without the vector
// number (an older card's) names the line itself.
TEST_F(StillCardMachine, TheExecutingLineIsTheLineOfTheNewestVectorWithALineTheCardRan) {
  const double base = diag(bxdiag::kMotionVectorsSent);
  uint32_t stamp = 100;
  // A status of a card that ran everything sent, naming cardLine.
  auto ranAll = [&](int32_t cardLine, size_t bytes) {
    clock_.advanceMs(10);
    std::vector<uint8_t> d = statusWithFifo(kDriveOnBit, 0, ++stamp);
    putI32(d.data() + 48, cardLine);
    putI32(d.data() + 200, static_cast<int32_t>(diag(bxdiag::kMotionVectorsSent) - base));
    d.resize(bytes);
    take(d);
  };
  auto move = [&](int line, double mm) {
    bx_tp_as_sink(tp_)->set_line_number(line);
    queueMove(mm);
    worker_->runPeriod();
    ASSERT_FALSE(bxAPI_tp_motion_pending(tp_)) << "the move of line " << line << " went in one period";
  };
  take(statusWithFifo(kDriveOnBit, 0, stamp));
  move(7, 0.05);
  ranAll(0, 224);
  EXPECT_EQ(bxAPI_get_executing_gcode_line(tp_), 7);

  bxAPI_tp_reset_done(tp_);  // a new job: line 1 until its first move runs
  worker_->runPeriod();
  ranAll(0, 224);
  EXPECT_EQ(bxAPI_get_executing_gcode_line(tp_), 1);

  move(8, 0.1);
  ranAll(0, 224);
  EXPECT_EQ(bxAPI_get_executing_gcode_line(tp_), 8);

  worker_->runPeriod();
  ranAll(9, 200);
  EXPECT_EQ(bxAPI_get_executing_gcode_line(tp_), 9);
  worker_->runPeriod();
  ranAll(0, 200);
  EXPECT_EQ(bxAPI_get_executing_gcode_line(tp_), 9);
  EXPECT_FALSE(controller_->hasSafetyFault()) << controller_->safetyFaultCause();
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

// A card at the far end of a link that holds every datagram the same time
// each way, on the test's clock. What a period sent reaches it a one-way time
// later, in the order it went: vectors sent again first, then the period's
// new ones. It takes packets in sequence: one after a gap is dropped, and the
// card asks for the one it lacks at once and again with every second status
// while the gap stays open. It runs one vector per servo period and reports
// its executed number and FIFO level every 10 ms (3 ms after the stream's
// periods begin), each status and request reaching the stream a one-way time
// later.
struct FarLink {
  const char* name;
  int servoHz;
  int oneWayMs;
  int lostSequence;  // the packet the link loses once; -1 none
};
void PrintTo(const FarLink& c, std::ostream* os) { *os << c.name; }

class FarCard {
 public:
  FarCard(const FarLink& link, int64_t startNs) : link_(link), startNs_(startNs) {}

  // Vectors a period sent: again (resent, ending where the new ones begin)
  // and new, in packets firstSequence.. before packets.
  void periodSent(int64_t ns, uint64_t sentBefore, uint64_t sentAfter, uint64_t resent,
                  uint32_t firstSequence, uint32_t packets) {
    const int64_t due = ns + link_.oneWayMs * 1'000'000LL;
    if (resent > 0) {
      const uint64_t lo = resent < sentBefore ? sentBefore - resent + 1 : 1;
      duplicates_ += resent - (sentBefore - lo + 1);
      onTheWay_.push_back({due, lo, sentBefore, firstSequence, firstSequence, true});
    }
    if (sentAfter > sentBefore)
      onTheWay_.push_back({due, sentBefore + 1, sentAfter, firstSequence, firstSequence + packets, false});
  }

  // One millisecond of the card's time, ending at nowNs; the statuses and
  // requests it sends, with when they reach the stream.
  void runMs(int64_t nowNs, std::deque<std::pair<int64_t, std::vector<uint8_t>>>& toStream) {
    while (!onTheWay_.empty() && onTheWay_.front().due <= nowNs) {
      take(onTheWay_.front(), nowNs, toStream);
      onTheWay_.pop_front();
    }
    for (int i = 0; i < link_.servoHz / 1000; ++i) {
      if (held_ > executed_) {
        ++executed_;
        if (firstRunNs_ < 0) firstRunNs_ = nowNs;
      } else if (firstRunNs_ >= 0) {
        lastUnderrunNs_ = nowNs;
        ++underruns_;
      }
    }
    mostHeld_ = std::max(mostHeld_, held_ - executed_);
    if ((nowNs - startNs_) % 10'000'000 != 3'000'000) return;
    std::vector<uint8_t> status =
        statusWithFifo(kDriveOnBit, static_cast<int32_t>(held_ - executed_), ++stamp_);
    putI32(status.data() + 200, static_cast<int32_t>(executed_));
    toStream.emplace_back(nowNs + link_.oneWayMs * 1'000'000LL, status);
    if (gapOpen_ && ++gapStatuses_ >= 2) ask(nowNs, toStream);
  }

  uint64_t held() const { return held_; }
  uint64_t duplicates() const { return duplicates_; }
  uint64_t mostHeld() const { return mostHeld_; }
  int underruns() const { return underruns_; }
  int64_t firstRunNs() const { return firstRunNs_; }
  int64_t lastUnderrunNs() const { return lastUnderrunNs_; }

 private:
  struct Arrival {
    int64_t due;
    uint64_t first, last;  // vector numbers
    // The packets' sequences, and the one after the last (for copies, after
    // the newest packet sent before them).
    uint32_t firstSequence, endSequence;
    bool again;
  };

  void take(const Arrival& a, int64_t nowNs, std::deque<std::pair<int64_t, std::vector<uint8_t>>>& toStream) {
    if (!a.again && !lost_ && link_.lostSequence >= 0 &&
        a.firstSequence <= static_cast<uint32_t>(link_.lostSequence) &&
        static_cast<uint32_t>(link_.lostSequence) < a.endSequence) {
      lost_ = true;
      return;
    }
    if (a.first > held_ + 1) {
      if (!gapOpen_) {
        gapOpen_ = true;
        ask(nowNs, toStream);
      }
      return;
    }
    if (a.first <= held_) duplicates_ += std::min(a.last, held_) - a.first + 1;
    if (a.last > held_) {
      held_ = a.last;
      gapOpen_ = false;
      expected_ = a.endSequence;
    }
  }
  void ask(int64_t nowNs, std::deque<std::pair<int64_t, std::vector<uint8_t>>>& toStream) {
    gapStatuses_ = 0;
    std::vector<uint8_t> refusal(12, 0);
    putHeader(refusal.data(), msg::MOTION_PACKET | REPLY_BIT | ERROR_BIT);
    putU32(refusal.data() + 8, 0x50000000u | expected_);
    toStream.emplace_back(nowNs + link_.oneWayMs * 1'000'000LL, refusal);
  }

  const FarLink link_;
  const int64_t startNs_;
  std::deque<Arrival> onTheWay_;
  uint64_t held_ = 0;
  uint64_t executed_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t mostHeld_ = 0;
  uint32_t expected_ = 0;
  uint32_t stamp_ = 100;
  bool lost_ = false;
  bool gapOpen_ = false;
  int gapStatuses_ = 0;
  int underruns_ = 0;
  int64_t firstRunNs_ = -1;
  int64_t lastUnderrunNs_ = -1;
};

class FarLinkPeriod : public StillCardMachine, public ::testing::WithParamInterface<FarLink> {
 protected:
  double servoHz() const override { return GetParam().servoHz; }
  double count(const char* key) {
    BxIO* io = bxAPI_tp_io(tp_);
    return bxAPI_io_diag_has(io, key) ? bxAPI_io_diag_get(io, key) : 0.0;
  }
  // The stream and the card for ms milliseconds, a move queued, the link as
  // long at the arm as after it; the times at which the stream sent vectors
  // again.
  std::vector<int64_t> run(FarCard& card, int ms) {
    const FarLink& c = GetParam();
    worker_->noteArmAnswer(2LL * c.oneWayMs * 1'000'000);
    queueMove(1000);
    const int64_t start = clock_.nowNs();
    const double packetsAtArm = count(bxdiag::kTxGcodePackets);
    std::deque<std::pair<int64_t, std::vector<uint8_t>>> toStream;
    std::vector<int64_t> resends;
    for (int i = 1; i <= ms; ++i) {
      clock_.advanceMs(1);
      const int64_t now = clock_.nowNs();
      card.runMs(now, toStream);
      if (i % 10 != 0) continue;
      const double sent = count(bxdiag::kMotionVectorsSent);
      const double resent = count(bxdiag::kMotionVectorsResent);
      const double packets = count(bxdiag::kTxGcodePackets);
      // What came since the last period waits for this one to read it.
      while (!toStream.empty() && toStream.front().first <= now) {
        take(toStream.front().second);
        toStream.pop_front();
      }
      worker_->runPeriod();
      EXPECT_FALSE(controller_->hasSafetyFault()) << "at " << i << " ms: " << controller_->safetyFaultCause();
      if (controller_->hasSafetyFault()) break;
      const double resentNow = count(bxdiag::kMotionVectorsResent);
      if (resentNow > resent) resends.push_back(now - start);
      card.periodSent(
          now, static_cast<uint64_t>(sent), static_cast<uint64_t>(count(bxdiag::kMotionVectorsSent)),
          static_cast<uint64_t>(resentNow - resent), static_cast<uint32_t>(packets - packetsAtArm),
          static_cast<uint32_t>(count(bxdiag::kTxGcodePackets) - packets));
    }
    return resends;
  }
};

// The pacing allows for what the card runs while its status comes and the
// next packet goes: from a round trip after its first vector the card never
// runs dry, and what is on its way is never sent again.
class QuietFarLink : public FarLinkPeriod {};

TEST_P(QuietFarLink, KeepsTheCardFedAndSendsNothingAgain) {
  const FarLink& c = GetParam();
  FarCard card(c, clock_.nowNs());
  const std::vector<int64_t> resends = run(card, 3000);
  const int64_t roundTripNs = 2LL * c.oneWayMs * 1'000'000;
  ASSERT_GE(card.firstRunNs(), 0) << "the card ran nothing";
  EXPECT_TRUE(card.lastUnderrunNs() < card.firstRunNs() + roundTripNs + 20'000'000)
      << card.underruns() << " servo periods without a vector, the last "
      << (card.lastUnderrunNs() - card.firstRunNs()) / 1'000'000 << " ms after the card's first vector";
  EXPECT_EQ(resends.size(), 0u) << "vectors sent again first at "
                                << (resends.empty() ? 0 : resends[0] / 1'000'000) << " ms";
  EXPECT_EQ(card.duplicates(), 0u) << "vectors the card got twice";
  EXPECT_LE(card.mostHeld(), static_cast<uint64_t>(kCardFifoVectors)) << "the card's FIFO overflowed";
}

// A packet lost on a long link: the card asks for it again and again while
// the copies are on their way; they go once.
class LossyFarLink : public FarLinkPeriod {};

TEST_P(LossyFarLink, SendsALostPacketAgainOnce) {
  const FarLink& c = GetParam();
  FarCard card(c, clock_.nowNs());
  const std::vector<int64_t> resends = run(card, 4000);
  ASSERT_GE(resends.size(), 1u) << "the lost packet never went again";
  EXPECT_EQ(resends.size(), 1u) << "vectors sent again at " << resends[0] / 1'000'000 << " ms and "
                                << resends.size() - 1 << " times more from " << resends[1] / 1'000'000
                                << " ms";
  EXPECT_EQ(card.duplicates(), 0u) << "vectors the card got twice";
  EXPECT_LE(card.mostHeld(), static_cast<uint64_t>(kCardFifoVectors)) << "the card's FIFO overflowed";
  const auto sent = static_cast<uint64_t>(count(bxdiag::kMotionVectorsSent));
  EXPECT_LE(sent - card.held(), static_cast<uint64_t>((c.oneWayMs + 20) * c.servoHz / 1000))
      << "what was sent up to a one-way time ago reached the card";
}

INSTANTIATE_TEST_SUITE_P(Links, QuietFarLink,
                         ::testing::Values(FarLink{"EightKHzFiftyMsEachWay", 8000, 50, -1},
                                           FarLink{"OneKHzTwoHundredMsEachWay", 1000, 200, -1},
                                           FarLink{"EightKHzTwentyMsEachWay", 8000, 20, -1}),
                         [](const ::testing::TestParamInfo<FarLink>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Links, LossyFarLink,
                         ::testing::Values(FarLink{"EightKHzFiftyMsEachWay", 8000, 50, 150},
                                           FarLink{"OneKHzTwoHundredMsEachWay", 1000, 200, 150}),
                         [](const ::testing::TestParamInfo<FarLink>& info) {
                           return std::string(info.param.name);
                         });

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
