// An E-Stop while the card is slow to answer a request that is not an arm,
// with a drive on: the configuration reload of an armed machine, the gains
// of a motor enabled for tuning. The host's disable ends the request at once,
// nothing more of it goes out, and the disarm reaches the card in the same
// period; what the request was for is not lost. And an E-Stop that comes
// while the worker is about to send what moves a motor: once the E-Stop has
// returned, none of it reaches the card. One worker period runs on a thread
// whose waits last until the test moves time, so the request's own wait
// cannot run out while the test holds time still.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bx_diag_keys.h"
#include "bx_driver.h"
#include "bxcore/bxcore.h"
#include "bxcore/config.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "driver/connect_steps.h"
#include "driver/driver_fixture.h"
#include "link/card_protocol.h"
#include "motion_packet.h"
#include "sim_card.h"
#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bx::simcard::Direction;
using bx::simcard::LinkRule;
using bx::simcard::SimCard;

// A datagram the card took from the controller: its base id, for
// ENABLE_DRIVE whether it arms, for a motion packet how many vectors it holds.
struct Took {
  uint16_t id = 0;
  bool arms = false;
  int vectors = 0;
};

class EstopDuringRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ProgramData", (dir_.path() / "programdata").string().c_str(), 1);
    ASSERT_TRUE(card_.start()) << card_.error();
    profile_ = dir_.write("machine.json", profileText(cardLinkMembers(card_.port(), 10, 60000) +
                                                      ", \"adapterIp\": \"127.0.0.1\", " + millAxes()))
                   .string();
    tp_ = plannerFromProfile(profile_);
    ASSERT_NE(tp_, nullptr);
    DriverConfig config;
    ASSERT_TRUE(loadDriverConfig(profile_, config));
    controller_ = std::make_unique<BxTarvikController>(tp_, config, clock_);
    controller_->log().setSink([this](const LogEntry& e) {
      std::lock_guard<std::mutex> lock(logMutex_);
      logged_.push_back(e);
    });
    worker_ = std::make_unique<StreamWorker>(*controller_, 3);
    ASSERT_TRUE(stepUntilOnline(*controller_, *worker_));
  }
  void TearDown() override {
    worker_.reset();
    controller_.reset();
    if (tp_ != nullptr) bxAPI_tp_destroy(tp_);
    unsetenv("ProgramData");
  }

  // The card holds back its answer to the next SET_AXIS_PID. One period runs
  // on its own thread; once the card holds the answer, the host's E-Stop
  // comes, and time moves until the period has ended. What the card took
  // from the controller from the E-Stop on.
  std::vector<Took> estopWhileTheCardHoldsItsAnswer() {
    LinkRule late;
    late.kind = LinkRule::Kind::kDelay;
    late.direction = Direction::kFromCard;
    late.delay_ms = 3'600'000;  // never, in this test
    late.id = msg::SET_AXIS_PID;
    late.remaining = 1;
    card_.add_link_rule(late);
    std::atomic<bool> periodDone{false};
    std::thread period([&] {
      worker_->runPeriod();
      periodDone = true;
    });
    const bool held = bxtest::eventually([&] { return card_.link_counters().delayed[1] == 1; });
    const size_t atEstop = took().size();
    controller_->applySignal(BX_DRIVER_SIGNAL_ENABLE, 0);  // what the host's E-Stop sends
    finishPeriod(period, periodDone);
    EXPECT_TRUE(held) << "the request never reached the card";
    const std::vector<Took> all = took();
    return std::vector<Took>(all.begin() + static_cast<std::ptrdiff_t>(std::min(atEstop, all.size())),
                             all.end());
  }
  // The worker is held at a point of its first send in the period of
  // something that moves a motor: before the check for a disable, or past it
  // with the datagram about to go. The host's E-Stop comes from a thread of
  // its own; once it has returned, or waits for the send under way, the worker
  // goes on and the period ends. True when the E-Stop returned while the
  // worker was still held.
  bool estopWhileTheWorkerHoldsItsSend(BxTarvikController::MotionSendPoint at) {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
    controller_->setMotionSendHook([&](BxTarvikController::MotionSendPoint point) {
      std::unique_lock<std::mutex> lock(mutex);
      if (point != at || reached) return;
      reached = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    });
    std::atomic<bool> periodDone{false};
    std::thread period([&] {
      worker_->runPeriod();
      periodDone = true;
    });
    bool held = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      held = changed.wait_for(lock, std::chrono::seconds(30), [&] { return reached; });
    }
    std::atomic<bool> returned{false};
    std::thread estop;
    if (held) {
      estop = std::thread([&] {
        controller_->applySignal(BX_DRIVER_SIGNAL_ENABLE, 0);  // what the host's E-Stop sends
        returned = true;
      });
      bxtest::eventually([&] { return returned || controller_->disablesWaitingOnSend() > 0; });
    }
    const bool returnedWhileHeld = returned;
    estopMark_ = took().size();
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
    finishPeriod(period, periodDone);
    if (estop.joinable()) estop.join();
    controller_->setMotionSendHook(nullptr);
    EXPECT_TRUE(held) << "the period sent nothing that moves a motor";
    return returnedWhileHeld;
  }
  // Moves the test's clock on until the period run on its own thread ends.
  void finishPeriod(std::thread& period, const std::atomic<bool>& periodDone) {
    bxtest::eventually([&] {
      if (periodDone) return true;
      clock_.advanceMs(5);
      return false;
    });
    while (!periodDone) clock_.advanceMs(100);  // a period that hangs fails, the suite goes on
    period.join();
  }

  std::vector<Took> took() const {
    const uint16_t port = controller_->cardSocket().local().port;
    std::vector<Took> out;
    card_.inspect([&](const bx::simcard::CardCore& core) {
      for (const auto& e : core.journal()) {
        if (e.from.port != port) continue;
        Took t;
        t.id = static_cast<uint16_t>(e.id_word & 0xFFFF);
        t.arms = t.id == msg::ENABLE_DRIVE && e.bytes.size() >= 10 && getU16(e.bytes.data() + 8) == 1;
        if (t.id == msg::MOTION_PACKET || t.id == msg::MOTION_PACKET_V0) {
          bx::simcard::DecodedPacket packet;
          std::vector<std::string> violations;
          bx::simcard::decode_motion_packet(e.bytes.data(), e.bytes.size(), 6, &packet, &violations);
          t.vectors = packet.count;
        }
        out.push_back(t);
      }
    });
    return out;
  }
  // Up to the first disarm, the card took nothing but stops of a test move.
  static ::testing::AssertionResult disarmFirst(const std::vector<Took>& afterEstop) {
    for (const Took& t : afterEstop) {
      if (t.id == msg::ENABLE_DRIVE && !t.arms) return ::testing::AssertionSuccess();
      if (t.id != msg::TUNE_MOVE) {
        char id[8];
        std::snprintf(id, sizeof id, "%04X", t.id);
        return ::testing::AssertionFailure() << "0x" << id << " reached the card before the disarm";
      }
    }
    return ::testing::AssertionFailure() << "no disarm in the period of the E-Stop";
  }
  // Log lines whose text holds part.
  int logLines(const std::string& part) {
    controller_->log().flush();
    std::lock_guard<std::mutex> lock(logMutex_);
    int n = 0;
    for (const LogEntry& e : logged_) n += e.text.find(part) != std::string::npos;
    return n;
  }
  int32_t cardGain(int motor) const {
    int32_t p = 0;
    card_.inspect([&](const bx::simcard::CardCore& core) {
      p = core.state().motors[static_cast<size_t>(motor)].pid.gains[0];
    });
    return p;
  }

  bxtest::TempDir dir_;
  SimCard card_;
  // Made on the test's thread: its sleeps move time, the period thread's wait for it.
  bxtest::ManualClock clock_;
  std::string profile_;
  BxTP* tp_ = nullptr;
  std::mutex logMutex_;
  std::vector<LogEntry> logged_;
  size_t estopMark_ = 0;  // the card's journal when the last E-Stop came
  std::unique_ptr<BxTarvikController> controller_;
  std::unique_ptr<StreamWorker> worker_;
};

TEST_F(EstopDuringRequest, AReloadWhileArmedEndsAndRunsAgainOnceDisarmed) {
  ASSERT_TRUE(armWithin(*controller_));
  bx_config_set_int(profile_.c_str(), "tarvik.axes[0].pgain", 77);
  controller_->applySignal(BX_DRIVER_SIGNAL_CONFIG_CHANGED, 0);

  const std::vector<Took> afterEstop = estopWhileTheCardHoldsItsAnswer();
  EXPECT_TRUE(disarmFirst(afterEstop));
  EXPECT_FALSE(controller_->isArmed());
  EXPECT_EQ(bxAPI_io_diag_get(bxAPI_tp_io(tp_), bxdiag::kSysArmed), 0);
  EXPECT_TRUE(controller_->configChangePending()) << "the reload cut short is lost";

  // Disarmed, the next period's reload sends the new motor settings.
  const bool reloaded = bxtest::eventually([&] {
    clock_.advanceMs(10);
    worker_->runPeriod();
    return !controller_->configChangePending() && cardGain(0) == 77;
  });
  EXPECT_TRUE(reloaded) << "the new gain never reached the card";
  EXPECT_EQ(logLines("no response"), 0);
  EXPECT_EQ(logLines("stopped by the disable"), 1);
  EXPECT_EQ(logLines("re-downloaded"), 1);
}

TEST_F(EstopDuringRequest, NewGainsForATunedMotorEndTheTuningAndNoMoveGoesOut) {
  PidTuner& tuner = controller_->pidTuner();
  worker_->runPeriod();  // the tuner learns the motors
  ASSERT_EQ(tuner.enable(0, true), 0);
  worker_->runPeriod();
  ASSERT_EQ(tuner.tunedMotor(), 0);
  PidGains gains{};
  gains.pgain = 55;
  ASSERT_EQ(tuner.setPid(0, gains), 0);
  ASSERT_EQ(tuner.move(0, 10, 5, 50, true), 0);

  const std::vector<Took> afterEstop = estopWhileTheCardHoldsItsAnswer();
  EXPECT_TRUE(disarmFirst(afterEstop));
  for (const Took& t : afterEstop) EXPECT_NE(t.id, msg::SET_TUNE_GAINS) << "a test move after the E-Stop";
  EXPECT_EQ(tuner.tunedMotor(), -1);
  PidTuneStatus status;
  tuner.status(0, &status);
  EXPECT_STREQ(status.text, "motor 0 disabled: the machine was disabled");
  EXPECT_EQ(logLines("did not take"), 0);
  card_.inspect([](const bx::simcard::CardCore& core) { EXPECT_FALSE(core.state().drive_on); });
}

// A tuning start the host asked for just before its E-Stop, both between
// two periods: the start is dropped with the E-Stop and never arms the motor.
TEST_F(EstopDuringRequest, ATuningStartAskedBeforeTheEstopNeverArms) {
  PidTuner& tuner = controller_->pidTuner();
  worker_->runPeriod();  // the tuner learns the motors
  const size_t before = took().size();
  ASSERT_EQ(tuner.enable(0, true), 0);
  controller_->applySignal(BX_DRIVER_SIGNAL_ENABLE, 0);  // what the host's E-Stop sends
  for (int i = 0; i < 3; ++i) {
    clock_.advanceMs(10);
    worker_->runPeriod();
  }
  const std::vector<Took> all = took();
  for (size_t i = before; i < all.size(); ++i)
    EXPECT_FALSE(all[i].id == msg::ENABLE_DRIVE && all[i].arms) << "an arm after the E-Stop";
  EXPECT_EQ(tuner.tunedMotor(), -1);
  card_.inspect([](const bx::simcard::CardCore& core) { EXPECT_FALSE(core.state().drive_on); });
}

// What the worker was about to send when the E-Stop came: a packet of
// vectors of an armed machine with a move queued, or the test move of a motor
// enabled for tuning; held before its check for a disable, or past it. Once
// the E-Stop has returned, nothing that moves a motor reaches the card (what
// passed its check before goes out before the E-Stop returns); the disarm
// does, within the next period at the latest.
struct HeldSend {
  const char* name;
  bool tuning;
  BxTarvikController::MotionSendPoint at;
};
void PrintTo(const HeldSend& c, std::ostream* os) { *os << c.name; }

bool movesAMotor(const Took& t) {
  return t.vectors > 0 || t.id == msg::SET_TUNE_GAINS || (t.id == msg::ENABLE_DRIVE && t.arms);
}

class EstopWhileASendIsHeld : public EstopDuringRequest, public ::testing::WithParamInterface<HeldSend> {};

TEST_P(EstopWhileASendIsHeld, NothingThatMovesAMotorGoesOutAfterTheEstopReturns) {
  const HeldSend& c = GetParam();
  PidTuner& tuner = controller_->pidTuner();
  if (c.tuning) {
    worker_->runPeriod();  // the tuner learns the motors
    ASSERT_EQ(tuner.enable(0, true), 0);
    worker_->runPeriod();
    ASSERT_EQ(tuner.tunedMotor(), 0);
    ASSERT_EQ(tuner.move(0, 10, 5, 50, true), 0);
  } else {
    ASSERT_TRUE(armWithin(*controller_));
    BxPose target{};
    target.x = 20;
    bx_tp_as_sink(tp_)->straight_move(target, 600.0, false);
  }
  const size_t start = took().size();  // the arm was answered: all before it is in

  const bool returnedWhileHeld = estopWhileTheWorkerHoldsItsSend(c.at);
  clock_.advanceMs(10);
  worker_->runPeriod();  // the stream period after the E-Stop's
  // The disarm was answered: everything sent before it has reached the card.
  const std::vector<Took> all = took();
  const auto disarm = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(start), all.end(),
                                   [](const Took& t) { return t.id == msg::ENABLE_DRIVE && !t.arms; });
  ASSERT_NE(disarm, all.end()) << "no disarm within a period of the E-Stop";
  if (c.at == BxTarvikController::MotionSendPoint::kBeforeSend) {
    EXPECT_FALSE(returnedWhileHeld) << "the E-Stop returned before what had passed its check went out";
  } else {
    for (auto t = all.begin() + static_cast<std::ptrdiff_t>(std::min(estopMark_, all.size())); t < disarm;
         ++t)
      EXPECT_FALSE(movesAMotor(*t)) << "0x" << std::hex << t->id << " with " << std::dec << t->vectors
                                    << " vectors reached the card after the E-Stop";
  }
  for (auto t = disarm; t != all.end(); ++t)
    EXPECT_FALSE(movesAMotor(*t)) << "0x" << std::hex << t->id << " with " << std::dec << t->vectors
                                  << " vectors reached the card after the disarm";
  EXPECT_FALSE(controller_->isArmed());
  EXPECT_EQ(tuner.tunedMotor(), -1);
  card_.inspect([](const bx::simcard::CardCore& core) { EXPECT_FALSE(core.state().drive_on); });
}

using Point = BxTarvikController::MotionSendPoint;
INSTANTIATE_TEST_SUITE_P(Sends, EstopWhileASendIsHeld,
                         ::testing::Values(HeldSend{"VectorsBeforeTheirCheck", false, Point::kBeforeCheck},
                                           HeldSend{"TestMoveBeforeItsCheck", true, Point::kBeforeCheck},
                                           HeldSend{"VectorsPastTheirCheck", false, Point::kBeforeSend},
                                           HeldSend{"TestMovePastItsCheck", true, Point::kBeforeSend}),
                         [](const ::testing::TestParamInfo<HeldSend>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace drivertest
