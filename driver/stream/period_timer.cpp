#include "stream/period_timer.h"

#include <algorithm>
#include <cmath>

namespace bxtarvik {

bool PeriodTimer::start(double periodMs) {
  if (!std::isfinite(periodMs)) periodMs = 5.0;
  periodNs_ = static_cast<int64_t>(std::max(periodMs, 0.1) * 1e6);
  deadlineNs_ = clock_.nowNs();
  return true;
}

void PeriodTimer::wait() {
  deadlineNs_ += periodNs_;
  const int64_t now = clock_.nowNs();
  if (deadlineNs_ <= now) {
    deadlineNs_ = now;
    return;
  }
  clock_.sleepUntilNs(deadlineNs_);
}

}  // namespace bxtarvik
