// The watcher's pace on its own thread: after each tick it sleeps 50 ms of
// the machine's clock, so a late tick is followed 50 ms after it ran, never
// sooner and never by a burst of catch-up ticks. The clock stands still
// until the test moves it and records the deadline of every wait.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "bx_diag_keys.h"
#include "sdk/clock/stepped_machine.h"
#include "sdk/watcher.h"

using namespace sdkclock;

namespace {

class WaitRecordingClock final : public bx::platform::Clock {
 public:
  int64_t nowNs() override { return inner_.nowNs(); }
  int64_t threadCpuNs() override { return inner_.threadCpuNs(); }
  void sleepUntilNs(int64_t deadlineNs) override { inner_.sleepUntilNs(deadlineNs); }
  bool waitUntilNs(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, int64_t deadlineNs,
                   const std::function<bool()>& ready) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      deadlines_.push_back(deadlineNs);
    }
    return inner_.waitUntilNs(wake, lock, deadlineNs, ready);
  }

  void setNs(int64_t t) { inner_.setNs(t); }
  std::vector<int64_t> deadlines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return deadlines_;
  }

 private:
  bxtest::ManualClock inner_{1'000'000'000, bxtest::ManualClock::Sleep::Block};
  std::mutex mutex_;  // guards deadlines_
  std::vector<int64_t> deadlines_;
};

TEST(SdkWatcherPace, TheWatcherThreadSleeps50MsOfItsClockAfterEachTick) {
  WaitRecordingClock clock;
  const int64_t start = clock.nowNs();
  SteppedMachine machine(clock, true);
  auto waits_reach = [&](size_t n) {
    return sdktest::wait_for([&] { return clock.deadlines().size() >= n; });
  };
  ASSERT_TRUE(waits_reach(1));
  EXPECT_EQ(clock.deadlines()[0], start + ms(50));

  // The tick at 50 ms sees the connection drop, then sleeps until 100 ms.
  machine.diag(bxdiag::kConnState, 0);
  clock.setNs(start + ms(50));
  ASSERT_TRUE(waits_reach(2));
  EXPECT_EQ(clock.deadlines()[1], start + ms(100));
  EXPECT_EQ(machine.state(), BX_SDK_STATE_DISCONNECTED);

  // Held up until 420 ms: one tick, then the next 50 ms after it.
  machine.diag(bxdiag::kConnState, 1);
  clock.setNs(start + ms(420));
  ASSERT_TRUE(waits_reach(3));
  EXPECT_EQ(clock.deadlines()[2], start + ms(470));
  EXPECT_EQ(machine.state(), BX_SDK_STATE_IDLE);

  // 30 ms late: the next tick 50 ms after this one, not 20 ms after it.
  clock.setNs(start + ms(500));
  ASSERT_TRUE(waits_reach(4));
  EXPECT_EQ(clock.deadlines()[3], start + ms(550));
  EXPECT_EQ(clock.deadlines().size(), 4u);
}

}  // namespace
