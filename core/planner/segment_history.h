#pragma once
// The executed-segment history: the last 2000 segments the planner finished,
// oldest first, in a ring sized once. The cycle appends; host threads read.
// The cycle never waits for a reader: when a reader holds the lock, finished
// segments wait in a small staging ring that only the writer touches and are
// moved in by the next append that gets the lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "planner/segment.h"

class BxSegmentHistory {
 public:
  static constexpr size_t kLimit = 2000;
  static constexpr size_t kStaging = 64;

  BxSegmentHistory() : ring_(kLimit), staged_(kStaging) {}

  // Writer side (the thread that runs the cycle). Never blocks or allocates.
  void append(const BxTPHistoryEntry& entry) noexcept;
  // Moves staged entries in when the lock is free; the cycle calls it every
  // cycle so nothing stays staged once the machine stops.
  void flush_pending() noexcept;
  // Writer side, or any thread while the writer is known to be excluded:
  // empties the history and the staging ring.
  void clear_as_owner();
  // Moves staged entries in, waiting for the lock (writer excluded, as above).
  void flush_as_owner();
  // Writer side, never waits: moves every entry (staged ones too) into out,
  // oldest first, and empties the history; false when a reader holds the lock.
  bool try_drain(std::vector<BxTPHistoryEntry>& out);

  // Host side.
  void clear();  // entries staged before the call are dropped too
  int32_t count() const;
  // Entry i counting from the oldest; false when i is outside 0..count-1.
  bool entry(int i, BxTPHistoryEntry* out) const;
  // All entries, oldest first.
  std::vector<BxTPHistoryEntry> copy() const;

  // Calls f(view) under the lock; view.size() and view[i] (0 = oldest).
  template <typename F>
  auto with_entries(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(View{this});
  }

 private:
  struct View {
    const BxSegmentHistory* h;
    size_t size() const { return h->count_; }
    const BxTPHistoryEntry& operator[](size_t i) const { return h->ring_[(h->head_ + i) % kLimit]; }
  };

  void push_locked(const BxTPHistoryEntry& entry);
  void flush_staged_locked();

  mutable std::mutex mutex_;  // guards ring_, head_, count_
  std::vector<BxTPHistoryEntry> ring_;
  size_t head_ = 0;
  size_t count_ = 0;

  // Writer-only staging ring.
  std::vector<BxTPHistoryEntry> staged_;
  size_t staged_head_ = 0;
  size_t staged_count_ = 0;
  uint64_t seen_clears_ = 0;
  std::atomic<uint64_t> clears_{0};  // bumped by host clears
};
