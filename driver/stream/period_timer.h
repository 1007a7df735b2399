#pragma once
// Paces a periodic loop by sleeping to absolute deadlines on the clock it was
// given, so a period's own work does not stretch the period. A deadline
// already missed restarts the schedule from now instead of running periods
// back to back.

#include <cstdint>

#include "platform/clock.h"

namespace bxtarvik {

class PeriodTimer {
 public:
  explicit PeriodTimer(bx::platform::Clock& clock) : clock_(clock) {}

  // Period in milliseconds (at least 0.1); the first deadline is one period
  // from now. Always true: no system timer object is needed here.
  bool start(double periodMs);
  // Sleeps until the next deadline.
  void wait();
  void stop() {}

  int64_t periodNs() const { return periodNs_; }

 private:
  bx::platform::Clock& clock_;
  int64_t periodNs_ = 5'000'000;
  int64_t deadlineNs_ = 0;
};

}  // namespace bxtarvik
