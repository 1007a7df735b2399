#pragma once
// Paces a periodic loop by waiting for absolute deadlines on its clock, so a
// period's own work does not stretch the period. A deadline already missed
// restarts the schedule from now instead of running periods back to back.
// The wait is on a condition, so the loop's owner ends it at once with stop()
// whatever the clock does (a test's clock may never reach the deadline).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace bxtarvik {

class PeriodTimer {
 public:
  explicit PeriodTimer(bx::platform::Clock& clock) : clock_(clock) {}
  PeriodTimer(const PeriodTimer&) = delete;
  PeriodTimer& operator=(const PeriodTimer&) = delete;

  // Period in milliseconds (at least 0.1); the first deadline is one period
  // from now. Clears an earlier stop. Always true: no system timer object is
  // needed here.
  bool start(double periodMs);
  // Waits until the next deadline; false once stop() was called.
  bool wait();
  // Ends the wait in progress and every later one until start(); any thread.
  void stop();

  int64_t periodNs() const { return periodNs_; }

 private:
  bx::platform::Clock& clock_;
  int64_t periodNs_ = 5'000'000;
  int64_t deadlineNs_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mutex_
  // Made once: a period allocates nothing.
  const std::function<bool()> stoppedCheck_ = [this] { return stopped_; };
};

}  // namespace bxtarvik
