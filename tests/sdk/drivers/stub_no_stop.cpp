// A module that starts but cannot be stopped: no bx_driver_stop export, so it
// is no motion driver the SDK accepts.

#include "stub_recorder.h"

extern "C" {
BX_DRIVER_API void bx_driver_start(BxTP* planner) { stub::note_start(planner); }
BX_DRIVER_API void bx_driver_stop_tp(BxTP* planner) { stub::note_stop(planner); }
BX_DRIVER_API void bx_driver_on_signal_tp(BxTP* planner, int signal, uint64_t arg, int) {
  stub::note_signal(planner, signal, arg);
}
}
