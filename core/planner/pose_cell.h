#pragma once
// A pose one thread writes and others read as a momentary value, without a
// lock on either side: a sequence counter around nine atomic doubles. Readers
// retry while a write is in progress, so they never see a torn pose.

#include <atomic>
#include <cstdint>

#include "bxcore/types.h"

class BxPoseCell {
 public:
  // One writer at a time.
  void store(const BxPose& p) noexcept {
    const uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees a new axis value also sees the odd count.
    for (int i = 0; i < kBxAxisCount; ++i) axes_[i].store(pose_axis(p, i), std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
  }

  BxPose load() const noexcept {
    BxPose p;
    for (;;) {
      const uint64_t s1 = seq_.load(std::memory_order_acquire);
      if (s1 & 1) continue;
      for (int i = 0; i < kBxAxisCount; ++i) pose_axis(p, i) = axes_[i].load(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == s1) return p;
    }
  }

 private:
  std::atomic<uint64_t> seq_{0};
  std::atomic<double> axes_[kBxAxisCount] = {};
};
