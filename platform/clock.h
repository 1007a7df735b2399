#pragma once
// Monotonic time and sleeps. Everything that measures or paces time in the
// core goes through here, so tests and tools see one clock.

#include <cstdint>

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

}  // namespace bx::platform
