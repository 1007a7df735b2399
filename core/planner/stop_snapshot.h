#pragma once
// What the machine had executed and still had planned when motion was aborted:
// the history followed by the planned segments, and how many came from the
// history. The stopped-in-line search reads it; reset_done empties it.

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "planner/segment.h"

class BxStopSnapshot {
 public:
  void rebuild(std::vector<BxTPHistoryEntry> entries, size_t executed) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
    executed_ = executed;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    executed_ = 0;
  }
  // Never waits: calls fill(entries, executed) under the lock and returns its
  // result; false when the lock is busy.
  template <typename F>
  bool try_update(F&& fill) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    return lock.owns_lock() && fill(entries_, executed_);
  }
  // Calls f(entries, executed_count) under the lock.
  template <typename F>
  auto with_snapshot(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(static_cast<const std::vector<BxTPHistoryEntry>&>(entries_), executed_);
  }

 private:
  mutable std::mutex mutex_;  // guards entries_ and executed_
  std::vector<BxTPHistoryEntry> entries_;
  size_t executed_ = 0;
};
