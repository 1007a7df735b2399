#pragma once
// Reads and writes of the interpreter's state from script functions. They
// take the interpreter's state lock (a macro runs without it, though inside
// the block that called it), which keeps the PLC's reads from tearing a value
// the running program writes.

#include <cstdint>

#include "interp/interp.h"

// The six modal values an M-code script call gives back as it found them.
struct BxModalSave {
  int32_t distance_mode = 0;
  int32_t arc_distance_mode = 0;
  int32_t units = 0;
  int32_t plane = 0;
  int32_t feed_mode = 0;
  double feed_rate = 0.0;
};

BxModalSave save_modal(BxInterp* interp);
void restore_modal(BxInterp* interp, const BxModalSave& saved);

// f(const BxInterpState&) under the state lock; fallback without an
// interpreter.
template <typename F, typename T>
T read_interp(BxInterp* interp, T fallback, F&& f) {
  if (interp == nullptr) return fallback;
  return interp->with_state_locked([&]() -> T { return f(interp->state()); });
}
