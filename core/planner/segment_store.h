#pragma once
// The planned segments, front (executing) to back (newest), in a ring sized
// once at creation. The planner bounds it by the queue depth (at most 1024),
// and a blend may take it two above that until segments are executed.

#include <cstddef>
#include <vector>

#include "planner/planner_config.h"
#include "planner/segment.h"

class BxSegmentStore {
 public:
  static constexpr size_t kCapacity = kBxMaxQueueDepth + 8;

  BxSegmentStore() : ring_(kCapacity) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kCapacity; }

  BxTPSegment& operator[](size_t i) { return ring_[(head_ + i) % kCapacity]; }
  const BxTPSegment& operator[](size_t i) const { return ring_[(head_ + i) % kCapacity]; }
  BxTPSegment& front() { return (*this)[0]; }
  const BxTPSegment& front() const { return (*this)[0]; }
  BxTPSegment& back() { return (*this)[count_ - 1]; }
  const BxTPSegment& back() const { return (*this)[count_ - 1]; }

  // Appends a copy; false (and nothing stored) when the ring is full.
  bool push_back(const BxTPSegment& s) {
    if (full()) return false;
    ring_[(head_ + count_) % kCapacity] = s;
    ++count_;
    return true;
  }
  // Inserts between the two newest segments (where a blend goes).
  bool insert_before_back(const BxTPSegment& s) {
    if (full() || empty()) return false;
    const BxTPSegment newest = back();
    back() = s;
    ring_[(head_ + count_) % kCapacity] = newest;
    ++count_;
    return true;
  }
  // Inserts at index i (0 < i <= size()); whichever side of i is shorter
  // moves, so a reference into the store does not survive it.
  bool insert(size_t i, const BxTPSegment& s) {
    if (full() || i == 0 || i > count_) return false;
    ++count_;
    if (i < count_ / 2) {
      head_ = (head_ + kCapacity - 1) % kCapacity;
      for (size_t k = 0; k < i; ++k) (*this)[k] = (*this)[k + 1];
    } else {
      for (size_t k = count_ - 1; k > i; --k) (*this)[k] = (*this)[k - 1];
    }
    (*this)[i] = s;
    return true;
  }
  // Removes index i (0 < i < size()), as insert moving the shorter side.
  void erase(size_t i) {
    if (i == 0 || i >= count_) return;
    if (i < count_ / 2) {
      for (size_t k = i; k > 0; --k) (*this)[k] = (*this)[k - 1];
      head_ = (head_ + 1) % kCapacity;
    } else {
      for (size_t k = i; k + 1 < count_; ++k) (*this)[k] = (*this)[k + 1];
    }
    --count_;
  }
  void pop_front() {
    if (count_ == 0) return;
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  void pop_back() {
    if (count_ > 0) --count_;
  }
  void clear() {
    head_ = 0;
    count_ = 0;
  }

 private:
  std::vector<BxTPSegment> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};
