#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <new>

namespace bx::platform {

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double monotonic_seconds() { return static_cast<double>(monotonic_ns()) * 1e-9; }

void sleep_until_ns(int64_t deadline_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void sleep_ms(int64_t ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  sleep_until_ns(monotonic_ns() + ms * 1'000'000);
}

}  // namespace bx::platform

namespace bx::platform {

void Clock::sleepMs(int64_t ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  sleepUntilNs(nowNs() + ms * 1'000'000);
}

namespace {

class SystemClock final : public Clock {
 public:
  int64_t nowNs() override { return monotonic_ns(); }
  int64_t threadCpuNs() override { return thread_cpu_ns(); }
  void sleepUntilNs(int64_t deadlineNs) override { sleep_until_ns(deadlineNs); }
  bool waitUntilNs(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, int64_t deadlineNs,
                   const std::function<bool()>& ready) override {
    // steady_clock is CLOCK_MONOTONIC on Linux, the clock of monotonic_ns().
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNs));
    return wake.wait_until(lock, deadline, ready);
  }
};

}  // namespace

Clock& systemClock() {
  // Never destroyed: a worker that still runs while the process exits (a
  // host that never stopped its controller) may still read it. Built in
  // static storage, not on the heap: a module unloaded and loaded again
  // would otherwise leave one clock behind each time.
  alignas(SystemClock) static unsigned char storage[sizeof(SystemClock)];
  static SystemClock* const clock = new (storage) SystemClock;
  return *clock;
}

}  // namespace bx::platform
