// The stream's period on a clock that stands still: deadlines are absolute,
// so a period's own work does not stretch the next one, and a missed
// deadline restarts the schedule instead of running periods back to back; a
// stop ends the waits without the clock.

#include <gtest/gtest.h>

#include <cmath>

#include "stream/period_timer.h"
#include "support/manual_clock.h"

namespace {

constexpr int64_t kStartNs = 1'000'000'000;
constexpr int64_t kPeriodNs = 5'000'000;

TEST(PeriodTimer, SleepsToAbsoluteDeadlinesAndRestartsAfterAMiss) {
  bxtest::ManualClock clock(kStartNs);
  bxtarvik::PeriodTimer timer(clock);
  ASSERT_TRUE(timer.start(5.0));
  EXPECT_EQ(timer.periodNs(), kPeriodNs);

  EXPECT_TRUE(timer.wait());
  EXPECT_EQ(clock.nowNs(), kStartNs + kPeriodNs);
  clock.advanceMs(3);  // the period's work
  timer.wait();
  EXPECT_EQ(clock.nowNs(), kStartNs + 2 * kPeriodNs) << "the work stretched the period";

  clock.advanceMs(12);  // a period overran its deadline and the next one
  const int64_t late = clock.nowNs();
  timer.wait();
  EXPECT_EQ(clock.nowNs(), late) << "a missed deadline must not sleep";
  timer.wait();
  EXPECT_EQ(clock.nowNs(), late + kPeriodNs) << "the schedule did not restart from the miss";
}

TEST(PeriodTimer, AStoppedTimerWaitsNoMoreUntilItStartsAgain) {
  bxtest::ManualClock clock(kStartNs);
  bxtarvik::PeriodTimer timer(clock);
  ASSERT_TRUE(timer.start(5.0));
  timer.stop();
  EXPECT_FALSE(timer.wait());
  EXPECT_FALSE(timer.wait());
  EXPECT_EQ(clock.nowNs(), kStartNs) << "a stopped wait moved time";
  ASSERT_TRUE(timer.start(5.0));
  EXPECT_TRUE(timer.wait());
  EXPECT_EQ(clock.nowNs(), kStartNs + kPeriodNs);
}

TEST(PeriodTimer, TakesNoPeriodBelowATenthOfAMillisecond) {
  bxtest::ManualClock clock(kStartNs);
  bxtarvik::PeriodTimer timer(clock);
  const struct {
    double ms;
    int64_t ns;
  } cases[] = {{0.0, 100'000}, {-4.0, 100'000}, {0.25, 250'000}, {std::nan(""), kPeriodNs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    timer.start(c.ms);
    EXPECT_EQ(timer.periodNs(), c.ns);
  }
}

}  // namespace
