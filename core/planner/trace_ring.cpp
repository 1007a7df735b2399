// Single-writer trace ring. The writer publishes a record with a release store
// of its counter; a reader hands a slot back with a release store of its own,
// so a slot is never written while a reader still copies it.

#include "planner/trace_ring.h"

#include <algorithm>

void BxTraceRing::write(const BxTraceRecord& record) noexcept {
  const uint64_t w = write_.load(std::memory_order_relaxed);
  const uint64_t r = read_.load(std::memory_order_acquire);
  if (w - r >= kSize) {
    overflows_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  slots_[w % kSize] = record;
  write_.store(w + 1, std::memory_order_release);
}

void BxTraceRing::enable(bool on) {
  std::lock_guard lock(reader_mutex_);
  if (!on) {
    enabled_.store(false, std::memory_order_relaxed);
    read_.store(write_.load(std::memory_order_acquire), std::memory_order_release);
    overflows_.store(0, std::memory_order_relaxed);
    return;
  }
  enabled_.store(true, std::memory_order_relaxed);
}

int32_t BxTraceRing::count() const {
  const uint64_t r = read_.load(std::memory_order_acquire);
  const uint64_t w = write_.load(std::memory_order_acquire);
  return static_cast<int32_t>(w - r);
}

int32_t BxTraceRing::read(BxPose* poses, int32_t* codes, int32_t* lines, int max) {
  if (max <= 0) return 0;
  std::lock_guard lock(reader_mutex_);
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t w = write_.load(std::memory_order_acquire);
  const uint64_t n = std::min<uint64_t>(w - r, static_cast<uint64_t>(max));
  for (uint64_t i = 0; i < n; ++i) {
    const BxTraceRecord& rec = slots_[(r + i) % kSize];
    if (poses) poses[i] = rec.pose;
    if (codes) codes[i] = rec.motion_code;
    if (lines) lines[i] = rec.line;
  }
  read_.store(r + n, std::memory_order_release);
  return static_cast<int32_t>(n);
}
