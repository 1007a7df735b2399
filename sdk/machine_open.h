#pragma once
// Opening a machine on a clock of the caller's choosing. bx_sdk_open opens on
// the system's monotonic clock with the watcher on a thread of its own; the
// SDK's own tests open on a clock they move, and may run the watcher's ticks
// on their own thread (run_watcher_tick in watcher.h).

#include "brennix_sdk.h"
#include "platform/clock.h"

namespace bx::sdk {

struct OpenOptions {
  bx::platform::Clock& clock;  // outlives the machine
  bool watcher_thread = true;  // false: nothing ticks but run_watcher_tick
};

// bx_sdk_open with options; the same results and sentences.
int open_machine(const char* config_path, const char* target_ip, const OpenOptions& options,
                 BxSdkMachine** out);

}  // namespace bx::sdk
