#include "stream/period_timer.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"

namespace bxtarvik {

bool PeriodTimer::start(double periodMs) {
  if (!std::isfinite(periodMs)) periodMs = 5.0;
  periodNs_ = static_cast<int64_t>(std::max(periodMs, 0.1) * 1e6);
  deadlineNs_ = bx::platform::monotonic_ns();
  return true;
}

void PeriodTimer::wait() {
  deadlineNs_ += periodNs_;
  const int64_t now = bx::platform::monotonic_ns();
  if (deadlineNs_ <= now) {
    deadlineNs_ = now;
    return;
  }
  bx::platform::sleep_until_ns(deadlineNs_);
}

}  // namespace bxtarvik
