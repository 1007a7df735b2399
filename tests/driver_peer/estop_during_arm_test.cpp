// An E-Stop while the card is slow with an arm: the host's disable ends the
// arm's attempts at once, so no further arm reaches the card, the disarm
// follows in the same period, and an answer to the arm that still comes is
// disarmed at once. The controller runs on a clock the test moves: the arm's
// 600 ms wait for its answer cannot run out while the test holds time still,
// and the card holds the late datagram until the test lets it go.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bx_diag_keys.h"
#include "bx_driver.h"
#include "bxcore/bxcore.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "driver/connect_steps.h"
#include "link/card_protocol.h"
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

// The ENABLE_DRIVE requests the card took, in the order it took them: true
// for an arm, false for a disarm.
std::vector<bool> driveRequests(const SimCard& card) {
  std::vector<bool> out;
  card.inspect([&](const bx::simcard::CardCore& core) {
    for (const auto& e : core.journal())
      if ((e.id_word & 0xFFFF) == msg::ENABLE_DRIVE && e.bytes.size() >= 10)
        out.push_back(getU16(e.bytes.data() + 8) == 1);
  });
  return out;
}

class EstopDuringArm : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ProgramData", (dir_.path() / "programdata").string().c_str(), 1);
    BxTPConfig tpConfig;
    tp_ = bxAPI_tp_create(tpConfig);
    ASSERT_NE(tp_, nullptr);
  }
  void TearDown() override {
    bxAPI_tp_destroy(tp_);
    unsetenv("ProgramData");
  }

  bxtest::TempDir dir_;
  BxTP* tp_ = nullptr;
};

TEST_F(EstopDuringArm, NoArmGoesOutAfterItAndALateArmIsDisarmedAtOnce) {
  struct Case {
    const char* name;
    Direction held;  // the way the datagram that comes late goes
    std::vector<bool> afterEstop;
    std::vector<bool> atEnd;
  };
  const Case cases[] = {
      {"the card arms and its answer comes late", Direction::kFromCard, {true, false}, {true, false, false}},
      {"the arm reaches the card late", Direction::kToCard, {false}, {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimCard card;
    ASSERT_TRUE(card.start()) << card.error();
    // Time moves on this thread's sleeps; the arming thread's waits last until it moves.
    bxtest::ManualClock clock;
    DriverConfig config;
    config.discovery = false;
    config.adapterIp = "127.0.0.1";
    config.deviceIp = "127.0.0.1";
    config.devicePort = card.port();
    config.linkTimeoutMs = 60000;  // the link watch plays no part here
    std::mutex logMutex;
    std::vector<LogEntry> logged;
    auto controller = std::make_unique<BxTarvikController>(tp_, config, clock);
    controller->log().setSink([&](const LogEntry& e) {
      std::lock_guard<std::mutex> lock(logMutex);
      logged.push_back(e);
    });
    StreamWorker worker(*controller, 3);
    ASSERT_TRUE(stepUntilOnline(*controller, worker));

    LinkRule late;
    late.kind = LinkRule::Kind::kDelay;
    late.direction = c.held;
    late.delay_ms = 3'600'000;  // until released
    late.id = msg::ENABLE_DRIVE;
    late.remaining = 1;
    card.add_link_rule(late);
    controller->applySignal(BX_DRIVER_SIGNAL_ENABLE, 1);
    std::atomic<bool> periodDone{false};
    std::thread period([&] {
      controller->processEnableRequest();
      periodDone = true;
    });
    const int way = c.held == Direction::kToCard ? 0 : 1;
    const bool armOut = bxtest::eventually([&] { return card.link_counters().delayed[way] == 1; });
    controller->applySignal(BX_DRIVER_SIGNAL_ENABLE, 0);  // what the host's E-Stop sends
    // Time moves from here until a disarm is out: the arm's wait meets the
    // disable at its next look. Then it stands again, and the card's answer
    // to the disarm ends the period.
    const auto disarmOut = [&] {
      for (const bool arm : driveRequests(card))
        if (!arm) return true;
      return false;
    };
    bxtest::eventually([&] {
      if (periodDone || disarmOut()) return true;
      clock.advanceMs(5);
      return false;
    });
    const bool periodEnded = bxtest::eventually([&] { return periodDone.load(); });
    while (!periodDone) clock.advanceMs(100);  // a period that hangs fails, the suite goes on
    period.join();
    ASSERT_TRUE(armOut) << "the arm never went out";
    ASSERT_TRUE(periodEnded);
    // The one arm that went out before the E-Stop, and in the same period the disarm.
    EXPECT_EQ(driveRequests(card), c.afterEstop);
    EXPECT_FALSE(controller->isArmed());

    card.release_delayed();
    // Periods as the worker runs them, until a disarm follows the late arm.
    const bool settled = bxtest::eventually([&] {
      clock.advanceMs(10);
      worker.runPeriod();
      return driveRequests(card).size() >= c.atEnd.size();
    });
    EXPECT_TRUE(settled) << "the late arm was not disarmed";
    EXPECT_EQ(driveRequests(card), c.atEnd);
    card.inspect([](const bx::simcard::CardCore& core) {
      EXPECT_FALSE(core.state().drive_on);
      EXPECT_EQ(core.counters().arms, 1u);
    });
    EXPECT_FALSE(controller->isArmed());
    EXPECT_EQ(bxAPI_io_diag_get(bxAPI_tp_io(tp_), bxdiag::kSysArmed), 0);
    controller->log().flush();
    std::lock_guard<std::mutex> lock(logMutex);
    int armedLines = 0, lateLines = 0, cutShortLines = 0;
    for (const LogEntry& e : logged) {
      armedLines += e.code == 22007;
      lateLines += e.code == 22011;
      cutShortLines +=
          e.code == 22005 && e.text == "unable to arm — the disable came before the controller answered";
    }
    EXPECT_EQ(armedLines, 0) << "\"machine armed\" after the E-Stop";
    EXPECT_EQ(lateLines, 1);
    EXPECT_EQ(cutShortLines, 1) << "the arm the disable cut short is not in the log";
  }
}

}  // namespace
}  // namespace drivertest
