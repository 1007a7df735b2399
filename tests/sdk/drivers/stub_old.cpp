// A driver of the single-machine generation: it has bx_driver_start and
// bx_driver_stop but no per-planner stop or signal.

#include "stub_recorder.h"

extern "C" {
BX_DRIVER_API void bx_driver_start(BxTP* planner) { stub::note_start(planner); }
BX_DRIVER_API void bx_driver_stop(void) {}
BX_DRIVER_API void bx_driver_on_signal(int signal, uint64_t arg) { stub::note_signal(nullptr, signal, arg); }
}
