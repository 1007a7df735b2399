// A complete driver whose own dependency is missing from where it looks.

#include "stub_recorder.h"

extern "C" int stub_dependency_value(void);

extern "C" {
BX_DRIVER_API void bx_driver_start(BxTP* planner) {
  if (stub_dependency_value() == 7) stub::note_start(planner);
}
BX_DRIVER_API void bx_driver_stop(void) {}
BX_DRIVER_API void bx_driver_stop_tp(BxTP* planner) { stub::note_stop(planner); }
BX_DRIVER_API void bx_driver_on_signal_tp(BxTP* planner, int signal, uint64_t arg, int) {
  stub::note_signal(planner, signal, arg);
}
}
