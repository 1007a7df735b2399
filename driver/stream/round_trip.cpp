/*
 * Times one packet at a time from its send to the status that covers it, and keeps the samples
 * both as a short ring for the minimum and as a smoothed figure with its deviation.
 */
#include "stream/round_trip.h"

#include <algorithm>
#include <cstdlib>

namespace bxtarvik {

void RoundTrip::reset() {
  recent_.fill(0);
  held_ = 0;
  next_ = 0;
  smoothedNs_ = 0;
  deviationNs_ = 0;
  timing_ = false;
}

void RoundTrip::onSent(uint32_t lastVector, int64_t nowNs) {
  if (timing_) return;
  timing_ = true;
  timedVector_ = lastVector;
  timedSinceNs_ = nowNs;
}

void RoundTrip::onHeld(uint32_t through, int64_t nowNs) {
  // Wrapping numbers: held is a difference of 0 or more.
  if (!timing_ || static_cast<int32_t>(through - timedVector_) < 0) return;
  timing_ = false;
  addSample(nowNs - timedSinceNs_);
}

// The deviation is updated first because it needs the old mean. Samples of 8 and then 16 ms give
// deviation 4, then 5, and mean 8, then 9, so longNs goes from 24 to 29 ms.
void RoundTrip::addSample(int64_t ns) {
  ns = std::max<int64_t>(ns, 0);
  if (held_ == 0) {
    smoothedNs_ = ns;
    deviationNs_ = ns / 2;
  } else {
    // Weights 1/8 and 1/4, as a transport's retransmission timer takes them.
    deviationNs_ += (std::llabs(smoothedNs_ - ns) - deviationNs_) / 4;
    smoothedNs_ += (ns - smoothedNs_) / 8;
  }
  recent_[static_cast<size_t>(next_)] = ns;
  next_ = (next_ + 1) % kKept;
  held_ = std::min(held_ + 1, kKept);
}

int64_t RoundTrip::shortestNs() const {
  if (held_ == 0) return 0;
  return *std::min_element(recent_.begin(), recent_.begin() + held_);
}

int64_t RoundTrip::longNs() const { return held_ == 0 ? 0 : smoothedNs_ + 4 * deviationNs_; }

}  // namespace bxtarvik
