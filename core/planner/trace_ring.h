#pragma once
// The motion trace: the pose of every executed cycle in a ring of 4096 records
// allocated once. One writer (the cycle) and host readers; the counters are
// atomics, so neither side waits for the other. When the ring is full new
// records are dropped and counted, so the oldest unread ones survive.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "bxcore/types.h"

struct BxTraceRecord {
  BxPose pose;
  int32_t motion_code = 0;
  int32_t line = 0;
};

class BxTraceRing {
 public:
  static constexpr uint64_t kSize = 4096;

  BxTraceRing() : slots_(std::make_unique<BxTraceRecord[]>(kSize)) {}

  // Writer side. Never blocks, never allocates.
  bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
  void write(const BxTraceRecord& record) noexcept;

  // Reader side (host threads).
  void enable(bool on);
  int32_t count() const;
  int32_t read(BxPose* poses, int32_t* codes, int32_t* lines, int max);
  int64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<BxTraceRecord[]> slots_;
  // Counters of records since creation; a slot is its counter modulo kSize.
  // The writer moves only write_, readers only read_.
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<int64_t> overflows_{0};
  std::atomic<bool> enabled_{false};
  // Serialises readers among themselves (read and disable both move read_);
  // the writer never takes it.
  std::mutex reader_mutex_;
};
