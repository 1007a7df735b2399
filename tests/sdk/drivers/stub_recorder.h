#pragma once
// What every test driver module records for the tests: the planners it was
// started and stopped for and the signals it received. Tests reach it through
// the stub_ functions each module exports, and publish diagnostics on the
// planner that stub_planner() gives.

#include <stdint.h>

#include "bx_driver.h"

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace stub {

void note_start(BxTP* planner);
void note_stop(BxTP* planner);
void note_signal(BxTP* planner, int signal, uint64_t arg);

}  // namespace stub

// The planner of the latest start that was not stopped yet; null when none.
STUB_API BxTP* stub_planner(void);
STUB_API int stub_start_count(void);
STUB_API int stub_stop_count(void);
STUB_API int stub_signal_count(void);
// Signal i in arrival order: 1 and its code and argument, or 0.
STUB_API int stub_signal_get(int i, int* signal, uint64_t* arg);
STUB_API void stub_signals_clear(void);
