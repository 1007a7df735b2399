#pragma once
// The wall clock in local time, for log lines and daily file names.

namespace bx::platform {

struct LocalTime {
  int year = 0;    // e.g. 2026
  int month = 0;   // 1-12
  int day = 0;     // 1-31
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
  int second = 0;  // 0-60
  int millisecond = 0;
};

// Now, converted to the process's local time zone (thread-safe).
LocalTime local_time_now();

}  // namespace bx::platform
