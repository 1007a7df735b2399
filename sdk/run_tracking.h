#pragma once
// How the watcher decides that homing, jogs, MDI lines and runs have
// finished, and reports line progress (see run_tracking.cpp).

#include "sdk/events.h"

struct BxSdkMachine;

namespace bx::sdk {

// Tick step 7: the stop settle, or pause detection and the completion of a
// stream, a file run, an MDI line, homing or a jog.
void track_activity(BxSdkMachine* m, BxSdkEventBatch* batch);
// Tick step 8: a line event when the run's progress changed.
void report_line_progress(BxSdkMachine* m, BxSdkEventBatch* batch);

}  // namespace bx::sdk
