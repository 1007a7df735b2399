#pragma once
// The machine's two threads: the watcher, which turns what the driver and the
// core publish into state, messages and events, and the feeder, which hands
// streamed lines to the interpreter one at a time.

struct BxSdkMachine;

namespace bx::sdk {

// End of a successful open; without watcher_thread nothing ticks but
// run_watcher_tick calls.
void start_machine_threads(BxSdkMachine* m, bool watcher_thread);
// First half of a close: stops what runs (an open run ends as stopped),
// clears the callbacks and joins both threads (and an E-Stop's stop of the
// interpreter).
void stop_machine_for_close(BxSdkMachine* m);

}  // namespace bx::sdk
