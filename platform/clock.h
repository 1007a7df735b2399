#pragma once
// Monotonic time and sleeps. Everything that measures or paces time in the
// core goes through here, so tests and tools see one clock.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace bx::platform {

// Nanoseconds on the monotonic clock (arbitrary origin, never goes back).
int64_t monotonic_ns();

// Seconds on the monotonic clock, for intervals.
double monotonic_seconds();

// CPU time the calling thread has used, in nanoseconds.
int64_t thread_cpu_ns();

// Sleeps at least ms milliseconds; 0 or less yields the processor.
void sleep_ms(int64_t ms);

// Sleeps until the monotonic time deadline_ns (absolute), so periodic loops do
// not drift by the time their own work took.
void sleep_until_ns(int64_t deadline_ns);

// A clock that is handed to what paces itself by time, so a test can hold
// time still and step it. The products take systemClock(); tests hand in a
// clock of their own (tests/support/manual_clock.h).
class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds on this clock (arbitrary origin, never goes back).
  virtual int64_t nowNs() = 0;
  // CPU time the calling thread has used, in nanoseconds.
  virtual int64_t threadCpuNs() = 0;
  // Returns once this clock reached deadlineNs (absolute).
  virtual void sleepUntilNs(int64_t deadlineNs) = 0;
  // Waits on wake (lock held, as for a condition variable) until ready()
  // holds or this clock reached deadlineNs; returns ready().
  virtual bool waitUntilNs(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                           int64_t deadlineNs, const std::function<bool()>& ready) = 0;

  int64_t nowMs() { return nowNs() / 1'000'000; }
  double nowSeconds() { return static_cast<double>(nowNs()) * 1e-9; }
  // At least ms milliseconds; 0 or less only gives way to other threads.
  void sleepMs(int64_t ms);
  bool waitForMs(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, int64_t ms,
                 const std::function<bool()>& ready) {
    return waitUntilNs(wake, lock, nowNs() + ms * 1'000'000, ready);
  }
};

// The monotonic clock above, as a Clock.
Clock& systemClock();

}  // namespace bx::platform
