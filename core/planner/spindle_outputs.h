#pragma once
// What the spindle and coolant outputs were last told. The per-cycle thread
// owns every field except the atomics, which host threads read.

#include <atomic>
#include <cstdint>

#include "bxcore/types.h"

struct BxSpindleOutputState {
  // ---- Applied state (cycle thread) ----
  int32_t applied_dir = 2;
  double applied_rpm = 0.0;  // NaN after a reset, so the next application writes
  int32_t last_coolant_word = 0;
  int32_t applied_coolant = 0;  // flags 0..3

  // The commanded state as last read from the modal snapshot; used when the
  // snapshot's lock is busy (the cycle never waits for it).
  double rpm = 0.0;
  int32_t dir = 2;
  double css_speed = 0.0;
  double css_max_rpm = 0.0;
  int32_t coolant_word = 0;
  double work_x = 0.0;

  // ---- Shared ----
  // Copy of the last coolant word, from which an interpreter stop that keeps
  // spindle and coolant restores the commanded word.
  std::atomic<int32_t> last_coolant_copy{0};
  // Spindle speed range (settings), readable without the queue lock.
  std::atomic<double> max_rpm{0.0};
  std::atomic<double> min_rpm{0.0};
};
