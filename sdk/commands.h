#pragma once
// Internal operations on an open machine that several exported functions and
// the watcher share. Each is called with the machine lock held; those that
// take a batch record their state changes, messages and run ends in it.

#include <cstdint>
#include <string>

#include "sdk/events.h"

struct BxSdkMachine;

namespace bx::sdk {

// Pushes the feed, rapid and power override factors to the planner; rotary
// moves follow the feed override.
void apply_overrides(BxSdkMachine* m);

// The common precondition of home and MDI: enabled, connected, idle. 0, or
// the code with "<what>: ..." stored.
int check_ready(BxSdkMachine* m, const char* what);

// Enables or disables the drives (driver signal 1); a disable also stops
// with -14. 0, or a refusal's code with its sentence stored.
int set_enabled(BxSdkMachine* m, bool on, BxSdkEventBatch* batch);

// The E-Stop's first half, which takes no machine lock: the drives' disable
// signal, whatever the machine believes is enabled (the driver may have
// switched one on itself, for tuning), and on an enabled machine the
// planner's motion stopped. The caller keeps planner and driver alive.
void switch_drives_off(BxSdkMachine* m);

// An E-Stop or a close is under way: no enable may go out (any thread).
bool drives_held_off(const BxSdkMachine* m);

// The locked half of the E-Stops whose caller could not wait for the
// machine lock: every command and watcher tick runs it first.
void finish_owed_estops(BxSdkMachine* m, BxSdkEventBatch* batch);
// Waits for the interpreter's stop an E-Stop left running beside it; false
// when there was none.
bool join_interpreter_stopper(BxSdkMachine* m);

// Stops everything that moves or runs; an open run ends with code (at once,
// or once the motion has settled when something was moving). Always 0.
int stop_everything(BxSdkMachine* m, int code, BxSdkEventBatch* batch);
// The second half of a stop, one watcher tick at a time.
void settle_after_stop(BxSdkMachine* m, BxSdkEventBatch* batch);

// Restarts the interpreter's worker (a stopped job leaves nothing queued);
// the new worker is a new thread, so no core thread stays bound to the
// machine.
void restart_interpreter(BxSdkMachine* m);

// Resting state: DISCONNECTED when "conn.state" exists and is 0, else IDLE.
int resting_state(BxSdkMachine* m);
// Moves between DISCONNECTED and IDLE as "conn.state" says (when it exists).
void poll_connection(BxSdkMachine* m, BxSdkEventBatch* batch);

// Runs (file or stream). begin_run gives 0 or a refusal's code with
// "<what>: ..." stored; end_run ends an open run once, the first non-zero
// code winning.
enum class RunKind { File, Stream };
int begin_run(BxSdkMachine* m, RunKind kind, const char* what);
void end_run(BxSdkMachine* m, int code, BxSdkEventBatch* batch);

// A driver position counts as at rest when it stayed within kStillTolerance
// for kStillSpanNs. Watcher ticks can come close together after a late one,
// closer than a driver's feedback period: rest is judged over a span, not
// between two reads.
constexpr double kStillTolerance = 1e-4;
constexpr int64_t kStillSpanNs = 200'000'000;
// How near the planner's position a driver position at rest must be where
// the planner's motion ended (the card runs on to it from its FIFO).
constexpr double kNearTolerance = 0.05;

// True once the driver position has been at rest (and near the planner's),
// or 3 s after the first call.
bool motion_settled(BxSdkMachine* m);

// A failure inside a command body: the sentence every such failure leaves.
std::string internal_failure_text(const char* function, const char* what);

}  // namespace bx::sdk
