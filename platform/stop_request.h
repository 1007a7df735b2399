#pragma once
// SIGINT, SIGTERM and SIGHUP as a request to stop, for a tool that must undo
// what it started (disarm a machine, end a helper process, remove its files)
// before it exits: the signal only marks the request, and the tool looks at
// it where it can stop in order.

namespace bx::platform {

// From now on the three signals mark a stop request instead of ending the
// process (but one the process was started to ignore); calls they interrupt
// go on where the system allows it.
void catch_stop_signals();
// The signal of the first stop request, 0 while there is none.
int stop_requested();
// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
const char* stop_signal_name(int signal);

}  // namespace bx::platform
