// A motion driver without a card and without a thread of its own: nothing
// moves until the test steps the planner (the test links the core and runs
// its periods itself), so motion and time are both the test's. It records
// starts, stops and signals like the other test drivers and publishes
// nothing: tests write the diagnostics a real driver would.

#include "bxcore/bxcore.h"
#include "stub_recorder.h"

extern "C" {

BX_DRIVER_API const char* bx_driver_name(void) { return "Stepped driver"; }
BX_DRIVER_API const char* bx_driver_version(void) { return "1.0.0"; }

BX_DRIVER_API void bx_driver_start(BxTP* planner) {
  if (planner == nullptr) return;
  bx_tp_set_cycle_time(planner, 0.001);
  stub::note_start(planner);
}

BX_DRIVER_API void bx_driver_stop(void) {}

BX_DRIVER_API void bx_driver_stop_tp(BxTP* planner) { stub::note_stop(planner); }

BX_DRIVER_API void bx_driver_on_signal(int signal, uint64_t arg) { stub::note_signal(nullptr, signal, arg); }

BX_DRIVER_API void bx_driver_on_signal_tp(BxTP* planner, int signal, uint64_t arg, int) {
  stub::note_signal(planner, signal, arg);
}

}  // extern "C"
