// Telling whether the other threads of the process still have work in hand.

#include "platform/thread_activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/eventually.h"

namespace {

using bx::platform::other_threads_busy;

TEST(ThreadActivity, AThreadAtWorkIsBusyAndOneWaitingIsNot) {
  // Only this thread: nobody else has work.
  EXPECT_TRUE(bxtest::eventually([] { return !other_threads_busy(); }));

  std::atomic<bool> spin{true};
  std::thread worker([&] {
    while (spin.load()) {
    }
  });
  EXPECT_TRUE(bxtest::eventually([] { return other_threads_busy(); }));
  spin = false;
  worker.join();

  std::mutex mutex;
  std::condition_variable wake;
  bool go = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return go; });
  });
  EXPECT_TRUE(bxtest::eventually([] { return !other_threads_busy(); }));
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  wake.notify_one();
  waiter.join();
}

}  // namespace
