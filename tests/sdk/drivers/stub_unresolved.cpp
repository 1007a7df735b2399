// A complete driver built against a core that has an entry point this one
// lacks: loading it fails on the undefined symbol.

#include "stub_recorder.h"

extern "C" void bxAPI_entry_point_of_another_core(BxTP* planner);

extern "C" {
BX_DRIVER_API void bx_driver_start(BxTP* planner) { bxAPI_entry_point_of_another_core(planner); }
BX_DRIVER_API void bx_driver_stop(void) {}
BX_DRIVER_API void bx_driver_stop_tp(BxTP* planner) { stub::note_stop(planner); }
BX_DRIVER_API void bx_driver_on_signal_tp(BxTP* planner, int signal, uint64_t arg, int) {
  stub::note_signal(planner, signal, arg);
}
}
