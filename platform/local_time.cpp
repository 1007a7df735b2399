/*
 * Reads the realtime clock once and splits it into local calendar fields, so the milliseconds
 * belong to the same instant as the seconds.
 */
#include "platform/local_time.h"

#include <time.h>

namespace bx::platform {

LocalTime local_time_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  const time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &parts);
  LocalTime t;
  // tm counts years from 1900: 126 becomes 2026.
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1'000'000);
  return t;
}

}  // namespace bx::platform
