#pragma once
// One catalogue point: an input, an output or a register. A point is allocated
// once and never moved or freed while its catalogue lives, so its address is
// the handle that the driver and the planner keep and use every cycle.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "io/saturate.h"

enum BxIOKind : int32_t {
  kBxIOInput = 0,
  kBxIOOutput = 1,
  kBxIORegister = 2,
};

class BxIOPoint {
 public:
  BxIOPoint(int32_t device, std::string pin, std::string description, int32_t kind, uint32_t id)
      : device_(device), pin_(std::move(pin)), description_(std::move(description)), kind_(kind), id_(id) {}
  BxIOPoint(const BxIOPoint&) = delete;
  BxIOPoint& operator=(const BxIOPoint&) = delete;

  // The number: one whole 64-bit load or store, no lock. NaN and infinities
  // are kept as written; use read_i32/read_i64 for an integer.
  double read() const noexcept { return value_.load(std::memory_order_acquire); }
  void write(double v) noexcept { value_.store(v, std::memory_order_release); }
  bool is_on() const noexcept { return read() != 0.0; }
  int32_t read_i32() const noexcept { return bx_saturate_i32(read()); }
  int64_t read_i64() const noexcept { return bx_saturate_i64(read()); }

  int32_t kind() const noexcept { return kind_.load(std::memory_order_acquire); }
  bool is_output() const noexcept { return kind() == kBxIOOutput; }
  // Index of the owning device; changes when an earlier device is removed.
  int32_t device() const noexcept { return device_.load(std::memory_order_acquire); }
  const std::string& pin() const noexcept { return pin_; }
  uint32_t id() const noexcept { return id_; }
  bool persist() const noexcept { return persist_.load(std::memory_order_acquire); }
  bool is_text() const noexcept { return is_text_.load(std::memory_order_acquire); }

 private:
  friend class BxIO;

  std::atomic<int32_t> device_;  // written under the catalogue lock
  const std::string pin_;
  std::string description_;    // guarded by the catalogue lock
  std::atomic<int32_t> kind_;  // written under the catalogue lock
  std::atomic<double> value_{0.0};
  std::atomic<bool> persist_{false};
  const uint32_t id_;
  std::string text_;  // guarded by the catalogue's text lock
  std::atomic<bool> is_text_{false};

  static_assert(std::atomic<double>::is_always_lock_free, "point numbers are lock-free");
};
