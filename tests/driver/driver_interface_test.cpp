// The driver interface as a host uses it: the module loaded with dlopen, a
// machine started and shut down in the host's order, and the driver signals.

#include <gtest/gtest.h>

#include <chrono>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"

namespace drivertest {
namespace {

TEST(DriverInterface, StartsOfflineAndStopsPromptlyWithItsLogWritten) {
  Machine m(profileText());
  m.start();
  EXPECT_STREQ(m.api().name(), "TARVIK Hardware Driver");
  EXPECT_STREQ(m.api().version(), "1.1.0");
  ASSERT_TRUE(m.hasDiag(bxdiag::kConnState));
  ASSERT_TRUE(m.hasDiag(bxdiag::kSysArmed));
  EXPECT_EQ(m.diag(bxdiag::kConnState), 0);
  EXPECT_EQ(m.diag(bxdiag::kSysArmed), 0);
  EXPECT_EQ(m.diag(bxdiag::kEcatEnabled), 0);
  EXPECT_EQ(m.api().activeTp(), m.tp());
  char board[8] = "x";
  EXPECT_EQ(m.api().detectedBoard(board, sizeof board), 0);  // no card has identified itself
  EXPECT_STREQ(board, "");
  EXPECT_EQ(bx_tp_cycle_time(m.tp()), 0.001);

  // An arm request while offline is refused, in the log and its ring.
  m.api().onSignalTp(m.tp(), BX_DRIVER_SIGNAL_ENABLE, 1ull << 32, 0);  // only bit 32: still "enable"
  ASSERT_TRUE(waitFor([&] { return m.ringHas(22001, "cannot arm: no Tarvik controller online"); }));

  const auto before = std::chrono::steady_clock::now();
  m.api().stopTp(m.tp());
  const auto took = std::chrono::steady_clock::now() - before;
  // A stop held by a network wait takes seconds; leave sanitizers on a busy machine their room.
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(m.api().activeTp(), nullptr);
  // Every line queued before the stop is in the day's file.
  const std::string file = m.dailyLog();
  EXPECT_NE(file.find("] [Tarvik] ERROR (22001): cannot arm: no Tarvik controller online\r\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("] [Tarvik] INFO: EtherCAT mode disabled (no "), std::string::npos) << file;
}

TEST(DriverInterface, ASecondStartKeepsTheControllerAndFollowsTheServoRate) {
  Machine m(profileText("\"servoRateHz\": 2000"));
  m.start();
  EXPECT_DOUBLE_EQ(bx_tp_cycle_time(m.tp()), 0.0005);
  const int threads = threadCount();
  bx_config_set_double(m.profile().c_str(), "tarvik.servoRateHz", 4000);
  m.api().start(m.tp());
  EXPECT_DOUBLE_EQ(bx_tp_cycle_time(m.tp()), 0.00025);
  EXPECT_EQ(threadCount(), threads);  // no second log, scope or stream thread
  EXPECT_EQ(m.api().activeTp(), m.tp());
}

TEST(DriverInterface, SignalsForAnUnknownPlannerOrCodeChangeNothing) {
  Machine m(profileText());
  m.start();
  ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kLogHead) > 0; }));  // the start's own lines
  const auto head = [&] { return m.diag(bxdiag::kLogHead); };
  const double quiet = head();
  BxTP* stranger = reinterpret_cast<BxTP*>(0x1000);
  m.api().onSignalTp(stranger, BX_DRIVER_SIGNAL_ENABLE, 1, 0);
  m.api().onSignalTp(m.tp(), 7, 1, 0);
  m.api().onSignal(7, 1);
  m.api().stopTp(stranger);
  EXPECT_EQ(m.api().clearEncoder(stranger, 3), -1);
  // Several worker periods later nothing was logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(head(), quiet);
  // The broadcast form reaches the controller.
  m.api().onSignal(BX_DRIVER_SIGNAL_ENABLE, 1);
  EXPECT_TRUE(waitFor([&] { return m.ringHas(22001); }));
}

TEST(DriverInterface, StopWithoutControllersReturnsAndStopAllEndsEveryController) {
  {
    Machine a(profileText());
    Machine b(profileText());
    a.start();
    b.start();
    EXPECT_NE(a.api().activeTp(), nullptr);
    a.api().stop();
    EXPECT_EQ(a.api().activeTp(), nullptr);
  }
  moduleApi().stop();  // nothing registered: returns at once
}

}  // namespace
}  // namespace drivertest
