#pragma once
// The command queue's storage: a ring of 1024 command slots made once at
// creation and reused, so queueing a command never allocates. A slot is
// reset to empty when its command leaves, which releases a fence's action and
// promise right away.

#include <cstddef>
#include <utility>
#include <vector>

#include "planner/command.h"
#include "planner/planner_config.h"

class BxCommandRing {
 public:
  static constexpr size_t kCapacity = kBxMaxQueueDepth;

  BxCommandRing() : slots_(kCapacity) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kCapacity; }

  BxTPCommand& front() { return slots_[head_]; }
  BxTPCommand& operator[](size_t i) { return slots_[(head_ + i) % kCapacity]; }

  // False when full (the caller keeps the command).
  bool push_back(BxTPCommand&& c) {
    if (full()) return false;
    slots_[(head_ + count_) % kCapacity].body = std::move(c.body);
    slots_[(head_ + count_) % kCapacity].seconds = c.seconds;
    ++count_;
    return true;
  }
  void pop_front() {
    if (count_ == 0) return;
    slots_[head_].body.template emplace<std::monostate>();
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }

 private:
  std::vector<BxTPCommand> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};
