/*
 * Chains absolute deadlines: start() takes the clock's present time as the base, and each wait()
 * adds one period before it sleeps.
 */
#include "stream/period_timer.h"

#include <algorithm>
#include <cmath>

namespace bxtarvik {

bool PeriodTimer::start(double periodMs) {
  if (!std::isfinite(periodMs)) periodMs = 5.0;
  periodNs_ = static_cast<int64_t>(std::max(periodMs, 0.1) * 1e6);
  deadlineNs_ = clock_.nowNs();
  std::lock_guard<std::mutex> guard(mutex_);
  stopped_ = false;
  return true;
}

bool PeriodTimer::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return false;
  deadlineNs_ += periodNs_;
  const int64_t now = clock_.nowNs();
  // With a 5 ms period and a deadline missed by 2 ms, the next deadline is 5 ms from now, not 3.
  if (deadlineNs_ <= now) {
    deadlineNs_ = now;
    return true;
  }
  return !clock_.waitUntilNs(wake_, lock, deadlineNs_, stoppedCheck_);
}

void PeriodTimer::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

}  // namespace bxtarvik
