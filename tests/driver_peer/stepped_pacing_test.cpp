// The stream's pacing at high servo rates, its periods stepped by hand
// against the simulated card's core on a clock the test moves. The card runs
// more in a 10 ms stream period than one packet holds with three motors
// moving: 80 vectors at 8 kHz, 200 at 20 kHz. Each period starts at its
// slot, or late by up to half a period as a busy host's timer wakes it; the
// card runs every tick on time and sends its status every 10 ms. While the
// host keeps its periods so, the card's FIFO never runs dry and never
// overflows, and the move reaches its end with every vector sent run once
// and in order. Nothing here waits on the scheduler, so the rule is checked
// exactly on a busy machine and under every sanitizer.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "bx_diag_keys.h"
#include "bxcore/bxcore.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "driver/connect_steps.h"
#include "driver/driver_fixture.h"
#include "driver_peer/stepped_card.h"
#include "link/driver_config.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bx::simcard::CardCore;

enum class Lateness {
  kNone,                 // every period at its slot
  kHalfAPeriodEachTime,  // each half a period after the one before should have ended
  kUpToHalfAPeriod,      // each late on its slot by 0 to half a period, seeded
};

struct Pace {
  const char* name;
  int rate;  // servo ticks (vectors) per second
  Lateness lateness;
  // The first period starts one tick before the card's status is due (the
  // status it reads is a period old), else right after it.
  bool staleStatus;
};
void PrintTo(const Pace& p, std::ostream* os) { *os << p.name; }

constexpr int64_t kPeriodNs = 10'000'000;

class SteppedHighRate : public ::testing::TestWithParam<Pace> {
 protected:
  void SetUp() override {
    setenv("ProgramData", (dir_.path() / "programdata").string().c_str(), 1);
    bx::simcard::SimCardConfig config;
    config.servo_hz = GetParam().rate;
    card_ = std::make_unique<SteppedCard>(config, clock_);
    ASSERT_TRUE(card_->open());
    const std::string rate = ", \"servoRateHz\": " + std::to_string(GetParam().rate);
    profile_ = dir_.write("machine.json",
                          profileText(cardLinkMembers(card_->port(), kPeriodNs / 1'000'000, 2000, rate) +
                                      ", \"adapterIp\": \"127.0.0.1\", " + millAxes()))
                   .string();
    tp_ = plannerFromProfile(profile_);
    ASSERT_NE(tp_, nullptr);
    DriverConfig driver;
    ASSERT_TRUE(loadDriverConfig(profile_, driver));
    bx_tp_set_cycle_time(tp_, driver.servoPeriod);
    controller_ = std::make_unique<BxTarvikController>(tp_, driver, clock_);
    worker_ = std::make_unique<StreamWorker>(*controller_, 3);
    ASSERT_TRUE(card_->serveWhile([&] { return stepUntilOnline(*controller_, *worker_); }))
        << "the controller did not come online";
    ASSERT_TRUE(card_->serveWhile([&] { return armWithin(*controller_); })) << "the arm was refused";
  }
  void TearDown() override {
    // The controller's shut-down asks the card to disarm and waits for it.
    if (card_ != nullptr) {
      card_->serveWhile([&] {
        worker_.reset();
        controller_.reset();
        return true;
      });
    }
    if (tp_ != nullptr) bxAPI_tp_destroy(tp_);
    if (card_ != nullptr) expectCardViolationsNone();
    unsetenv("ProgramData");
  }
  void expectCardViolationsNone() {
    for (const auto& [text, n] : card_->core().violation_texts())
      ADD_FAILURE() << "card saw a violation " << n << "x: " << text;
  }
  double diag(const char* key) const {
    BxIO* io = bxAPI_tp_io(tp_);
    return bxAPI_io_diag_has(io, key) ? bxAPI_io_diag_get(io, key) : 0.0;
  }
  // When period k starts, the first at first.
  int64_t periodStart(int k, int64_t first, uint64_t& seed) const {
    switch (GetParam().lateness) {
      case Lateness::kNone:
        return first + k * kPeriodNs;
      case Lateness::kHalfAPeriodEachTime:
        return first + k * kPeriodNs * 3 / 2;
      case Lateness::kUpToHalfAPeriod:
        break;
    }
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return first + k * kPeriodNs + static_cast<int64_t>((seed >> 33) % (kPeriodNs / 2 + 1));
  }
  // One stream period at the clock's time: the card's ticks up to it, what
  // the card sent in the host's socket, the period, and what it sent on the
  // card before the next tick.
  void period() {
    card_->runTicks();
    ASSERT_TRUE(card_->deliverToHost(controller_->cardSocket().local().port))
        << "what the card sent did not reach the host's socket";
    worker_->runPeriod();
    const auto vectors =
        static_cast<uint64_t>(diag(bxdiag::kMotionVectorsSent) + diag(bxdiag::kMotionVectorsResent));
    ASSERT_TRUE(card_->takeInMotion(vectors, 1)) << "the period's motion packets did not reach the card";
  }
  // The planner is done and the card ran every vector sent by then. While
  // armed, the stream keeps the card's FIFO filled with standing vectors.
  bool atTheEnd() {
    const auto& executed = card_->core().state().motion.executed;
    if (sentAtTheEnd_ == 0 && !bxAPI_tp_motion_pending(tp_) && !executed.empty() &&
        executed.back().position[0] == 60000.0)
      sentAtTheEnd_ = static_cast<uint64_t>(diag(bxdiag::kMotionVectorsSent));
    return sentAtTheEnd_ > 0 && card_->core().state().motion.counters.vectors_executed >= sentAtTheEnd_;
  }

  bxtest::TempDir dir_;
  // Made on the test's thread: the driver's waits there move time.
  bxtest::ManualClock clock_;
  std::unique_ptr<SteppedCard> card_;
  std::string profile_;
  BxTP* tp_ = nullptr;
  std::unique_ptr<BxTarvikController> controller_;
  std::unique_ptr<StreamWorker> worker_;
  uint64_t sentAtTheEnd_ = 0;
};

TEST_P(SteppedHighRate, TheCardNeverRunsDryWhileTheHostKeepsItsPeriods) {
  const Pace& pace = GetParam();
  const CardCore& core = card_->core();
  // The first period's phase against the card's statuses.
  const int64_t statusNs =
      card_->nextTickNs() + (core.state().session.next_status_tick - core.tick() - 1) * card_->tickNs();
  int64_t first = pace.staleStatus ? statusNs - card_->tickNs() : statusNs;
  while (first < clock_.nowNs()) first += core.state().session.status_period_ticks * card_->tickNs();
  clock_.setNs(first);
  ASSERT_NO_FATAL_FAILURE(period());  // the stream starts
  BxPose target{};
  target.x = 60;
  target.y = 60;
  target.z = -30;
  bx_tp_as_sink(tp_)->straight_move(target, 6000.0, false);

  uint64_t seed = 87;
  int periods = 1;
  // The move takes about a second; a stream that never ends it fails here.
  for (; periods < 1000 && !atTheEnd(); ++periods) {
    const int64_t start = periodStart(periods, first, seed);
    ASSERT_GE(start, clock_.nowNs()) << "a period moved the clock on";
    clock_.setNs(start);
    ASSERT_NO_FATAL_FAILURE(period());
    ASSERT_FALSE(controller_->hasSafetyFault()) << controller_->safetyFaultCause();
  }
  ASSERT_TRUE(atTheEnd()) << "after " << periods << " periods the card stands at "
                          << (core.state().motion.executed.empty()
                                  ? 0.0
                                  : core.state().motion.executed.back().position[0])
                          << " of 60000 counts";
  const bx::simcard::MotionCounters& counters = core.state().motion.counters;
  EXPECT_EQ(counters.underruns, 0u) << "the card's FIFO ran dry at tick "
                                    << (core.state().motion.underrun_ticks.empty()
                                            ? -1
                                            : core.state().motion.underrun_ticks.front());
  EXPECT_EQ(diag(bxdiag::kFifoUnderruns), 0);
  EXPECT_EQ(counters.vectors_overflowed, 0u);
  EXPECT_EQ(counters.order_breaks, 0u);
  EXPECT_EQ(counters.gaps, 0u);
  EXPECT_EQ(diag(bxdiag::kMotionVectorsDropped), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, SteppedHighRate,
    ::testing::Values(Pace{"At8kHzOnTime", 8000, Lateness::kNone, false},
                      Pace{"At8kHzOnTimeOnAStaleStatus", 8000, Lateness::kNone, true},
                      Pace{"At8kHzHalfAPeriodLateEachTime", 8000, Lateness::kHalfAPeriodEachTime, true},
                      Pace{"At8kHzUpToHalfAPeriodLate", 8000, Lateness::kUpToHalfAPeriod, false},
                      Pace{"At20kHzOnTime", 20000, Lateness::kNone, false},
                      Pace{"At20kHzOnTimeOnAStaleStatus", 20000, Lateness::kNone, true},
                      Pace{"At20kHzHalfAPeriodLateEachTime", 20000, Lateness::kHalfAPeriodEachTime, true},
                      Pace{"At20kHzUpToHalfAPeriodLate", 20000, Lateness::kUpToHalfAPeriod, false}),
    [](const ::testing::TestParamInfo<Pace>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
