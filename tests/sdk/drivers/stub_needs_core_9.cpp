// A complete driver that needs a core newer than any there is.

#include "stub_recorder.h"

extern "C" {
BX_DRIVER_API const char* bx_driver_required_core_version(void) { return "9.0.0"; }
BX_DRIVER_API void bx_driver_start(BxTP* planner) { stub::note_start(planner); }
BX_DRIVER_API void bx_driver_stop(void) {}
BX_DRIVER_API void bx_driver_stop_tp(BxTP* planner) { stub::note_stop(planner); }
BX_DRIVER_API void bx_driver_on_signal(int signal, uint64_t arg) { stub::note_signal(nullptr, signal, arg); }
BX_DRIVER_API void bx_driver_on_signal_tp(BxTP* planner, int signal, uint64_t arg, int) {
  stub::note_signal(planner, signal, arg);
}
}
