#pragma once
// The motion driver's entry points as the SDK binds them: each pointer has the
// exact type the driver interface declares, so a call passes what the driver
// takes and nothing else.

#include <cstdint>
#include <type_traits>

#include "bx_driver.h"

// Calls a signal entry point with the planner, the signal and its 64-bit
// argument, adding the reserved 0 where the declaration carries one.
template <typename F>
void call_driver_signal(F entry, BxTP* planner, int code, uint64_t arg) {
  if constexpr (std::is_invocable_v<F, BxTP*, int, uint64_t>) {
    entry(planner, code, arg);
  } else {
    entry(planner, code, arg, 0);
  }
}

struct BxSdkDriverEntryPoints {
  decltype(&bx_driver_start) start = nullptr;
  decltype(&bx_driver_stop_tp) stop_tp = nullptr;
  decltype(&bx_driver_on_signal_tp) on_signal_tp = nullptr;

  void clear() { *this = BxSdkDriverEntryPoints(); }

  // Nothing when no signal entry point is bound.
  void signal(BxTP* planner, int code, uint64_t arg) const {
    if (on_signal_tp != nullptr) call_driver_signal(on_signal_tp, planner, code, arg);
  }
};

// Driver signals the SDK sends (the argument is a 64-bit integer).
constexpr int kDriverSignalEnable = 1;         // argument not 0: enable, 0: disable
constexpr int kDriverSignalHome = 2;           // the axis, negative for all
constexpr int kDriverSignalCancelHoming = 3;
constexpr int kDriverSignalRunStart = 5;
