// The software E-Stop behind a command that holds the machine lock: the
// drives get their disable at once, the call gives up on the lock after
// 200 ms of the machine's clock, and the next tick finishes the E-Stop.

#include <gtest/gtest.h>

#include <future>

#include "sdk/clock/stepped_machine.h"

using namespace sdkclock;

namespace {

using Signals = std::vector<std::pair<int, uint64_t>>;

class SdkEstopClock : public SdkClockTest {};

TEST_F(SdkEstopClock, AnEstopWaits200MsForTheLockAndTheNextTickFinishesIt) {
  ASSERT_EQ(bx_sdk_enable(m(), 1), 0);
  machine().driver().clear_signals();
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard lock(m()->machine_mutex);  // a command that takes its time
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  const int64_t called = clock_.nowNs();
  EXPECT_EQ(bx_sdk_estop(m()), 0);
  EXPECT_EQ(clock_.nowNs() - called, ms(200));
  EXPECT_EQ(machine().driver().signals(), (Signals{{1, 0}}));
  release.set_value();
  holder.join();
  EXPECT_TRUE(machine().enabled());  // the locked half is still owed

  ticks(1);
  EXPECT_FALSE(machine().enabled());
  EXPECT_EQ(machine().message_texts(),
            std::vector<std::string>{"E-Stop: motion stopped and drives switched off."});
  EXPECT_EQ(machine().driver().signals(), (Signals{{1, 0}, {1, 0}}));
}

}  // namespace
