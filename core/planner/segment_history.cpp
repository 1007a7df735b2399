/*
 * Keeps a bounded window of finished entries and lets the writer add to it without waiting for a
 * reader. An append goes into the staging ring first and moves to the main ring at once if the
 * lock is free, otherwise on a later append, flush or drain. A host clear leaves the staging ring
 * alone and raises a counter instead; the writer side drops what it has staged once that counter
 * differs from the value it last saw.
 */
#include "planner/segment_history.h"

void BxSegmentHistory::push_locked(const BxTPHistoryEntry& entry) {
  if (count_ >= kLimit) {
    // Dropping the oldest entry frees the slot written next: with head_ 0 and count_ 2000, head_
    // becomes 1 and the write goes to (1 + 1999) % 2000 = 0.
    head_ = (head_ + 1) % kLimit;
    --count_;
  }
  ring_[(head_ + count_) % kLimit] = entry;
  ++count_;
}

void BxSegmentHistory::flush_staged_locked() {
  const uint64_t clears = clears_.load(std::memory_order_acquire);
  if (clears != seen_clears_) {
    // A host cleared the history after these were staged.
    seen_clears_ = clears;
    staged_count_ = 0;
  }
  while (staged_count_ > 0) {
    push_locked(staged_[staged_head_]);
    staged_head_ = (staged_head_ + 1) % kStaging;
    --staged_count_;
  }
  staged_head_ = 0;
}

void BxSegmentHistory::append(const BxTPHistoryEntry& entry) noexcept {
  // Entries staged before a host clear go; this one came after it.
  const uint64_t clears = clears_.load(std::memory_order_acquire);
  if (clears != seen_clears_) {
    seen_clears_ = clears;
    staged_count_ = 0;
    staged_head_ = 0;
  }
  if (staged_count_ == kStaging) {
    // A reader held the lock for 64 appends; the history is a window anyway,
    // so the oldest waiting entry goes.
    staged_head_ = (staged_head_ + 1) % kStaging;
    --staged_count_;
  }
  staged_[(staged_head_ + staged_count_) % kStaging] = entry;
  ++staged_count_;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) flush_staged_locked();
}

void BxSegmentHistory::flush_pending() noexcept {
  if (staged_count_ == 0) return;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) flush_staged_locked();
}

void BxSegmentHistory::flush_as_owner() {
  std::lock_guard lock(mutex_);
  flush_staged_locked();
}

void BxSegmentHistory::clear_as_owner() {
  std::lock_guard lock(mutex_);
  head_ = 0;
  count_ = 0;
  staged_count_ = 0;
  staged_head_ = 0;
}

void BxSegmentHistory::clear() {
  std::lock_guard lock(mutex_);
  head_ = 0;
  count_ = 0;
  // Raised under the lock, so a flush either finished before this clear emptied the ring or sees
  // the new count and drops its staged entries.
  clears_.fetch_add(1, std::memory_order_release);
}

int32_t BxSegmentHistory::count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(count_);
}

bool BxSegmentHistory::entry(int i, BxTPHistoryEntry* out) const {
  std::lock_guard lock(mutex_);
  if (i < 0 || static_cast<size_t>(i) >= count_) return false;
  // A null out only tests whether entry i exists.
  if (out) *out = ring_[(head_ + static_cast<size_t>(i)) % kLimit];
  return true;
}

std::vector<BxTPHistoryEntry> BxSegmentHistory::copy() const {
  std::lock_guard lock(mutex_);
  std::vector<BxTPHistoryEntry> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % kLimit]);
  return out;
}

bool BxSegmentHistory::try_drain(std::vector<BxTPHistoryEntry>& out) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  // On failure out keeps its old contents and the staged entries stay waiting.
  if (!lock.owns_lock()) return false;
  flush_staged_locked();
  out.clear();
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % kLimit]);
  head_ = 0;
  count_ = 0;
  return true;
}
