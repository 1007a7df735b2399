/*
 * Runs the platform layer against the real system: clock and sleeps, thread priority and ids, and
 * lookups of libraries and symbols. The cases share no state, and each makes its own threads or
 * library object. Timing checks set bounds, not exact values, as the scheduler decides when a
 * sleeper wakes. Library cases use addresses from the running process or paths that do not exist.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "platform/clock.h"
#include "platform/dynamic_library.h"
#include "platform/thread_id.h"
#include "platform/thread_priority.h"

namespace bp = bx::platform;

namespace {

TEST(PlatformClock, MonotonicAndSleepsAtLeastAsked) {
  const int64_t t0 = bp::monotonic_ns();
  bp::sleep_ms(5);
  const int64_t t1 = bp::monotonic_ns();
  EXPECT_GE(t1 - t0, 5'000'000);
  bp::sleep_ms(0);  // yields, returns
  bp::sleep_ms(-3);
  EXPECT_GE(bp::monotonic_ns(), t1);
}

TEST(PlatformClock, SleepUntilPastDeadlineReturnsAtOnce) {
  const int64_t t0 = bp::monotonic_ns();
  bp::sleep_until_ns(t0 - 1'000'000'000);
  // The deadline lies 1 s back, so a sleep that took the distance without its sign would last at
  // least 1 s and fail here.
  EXPECT_LT(bp::monotonic_ns() - t0, 1'000'000'000);
}

TEST(PlatformThreadPriority, EveryLevelIsAcceptedOnAThread) {
  // The result may be false without rights; the call must never fail the caller.
  for (auto level : {bp::ThreadPriority::BelowNormal, bp::ThreadPriority::Normal,
                     bp::ThreadPriority::AboveNormal, bp::ThreadPriority::Highest,
                     bp::ThreadPriority::TimeCritical}) {
    // A thread of its own keeps the priority changes away from the thread that runs the tests.
    std::thread t([level] {
      bp::set_current_thread_priority(level);
      bp::set_current_thread_priority(bp::ThreadPriority::Normal);
    });
    t.join();
  }
  SUCCEED();
}

TEST(PlatformDynamicLibrary, MissingLibraryReportsAnError) {
  bp::DynamicLibrary lib;
  EXPECT_FALSE(lib.open("/nonexistent/libnothing.so"));
  EXPECT_FALSE(lib.error().empty());
  EXPECT_EQ(lib.symbol("anything"), nullptr);
}

TEST(PlatformDynamicLibrary, ModulePathOfOwnCode) {
  const std::string path = bp::module_path_of(reinterpret_cast<const void*>(&bp::monotonic_ns));
  EXPECT_FALSE(path.empty());
}

}  // namespace

namespace {

TEST(PlatformDynamicLibrary, SymbolNameOfUnknownAddressIsEmpty) {
  // A variable on the stack belongs to no loaded module, so no symbol covers it.
  int local = 0;
  EXPECT_EQ(bp::symbol_name_of(&local), "");
}

}  // namespace

namespace {

TEST(PlatformThreadId, OneIdPerThreadKeptForItsLife) {
  const uint32_t mine = bp::current_thread_id();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(bp::current_thread_id(), mine);
  uint32_t other = 0;
  // The join makes the write to other visible here, and the calling thread still lives, so its id
  // cannot have been reused.
  std::thread([&] { other = bp::current_thread_id(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

TEST(PlatformDynamicLibrary, OpenLoadedFindsOnlyWhatIsLoaded) {
  bp::DynamicLibrary lib;
  EXPECT_FALSE(lib.open_loaded("/nonexistent/libnothing.so"));
  EXPECT_FALSE(lib.is_open());
  // The address of printf leads to a module already loaded, which open_loaded must then find by
  // that path.
  const std::string libc = bp::module_path_of(reinterpret_cast<const void*>(&std::printf));
  ASSERT_FALSE(libc.empty());
  EXPECT_TRUE(lib.open_loaded(libc)) << lib.error();
  EXPECT_NE(lib.symbol("printf"), nullptr);
}

}  // namespace
