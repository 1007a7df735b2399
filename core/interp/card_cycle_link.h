#pragma once
// What the card-run cycles (probe, rigid tap, thread) and the process
// directives ask of the planner: its spindle capability bits, whether a probe
// input is bound, process fences, and the waits for the card's result. Every
// function accepts a null planner.

#include <cstdint>
#include <functional>
#include <string_view>

#include "bxcore/cycle_records.h"

class BxTP;

namespace bx::interp {

// Spindle capability bits reported by the driver (0 without a planner).
constexpr uint32_t kCapEncoder = 2;       // the card can tap rigidly
constexpr uint32_t kCapSyncThread = 4;    // the card can cut synchronised threads
constexpr uint32_t kCapSpindleSetup = 8;  // the card took the spindle configuration

uint32_t planner_spindle_caps(BxTP* planner);
// True when the catalogue binds an input to the signal name.
bool planner_signal_bound(BxTP* planner, std::string_view name);
// Switches a process line when the motion reaches this point; returns once
// it did, or once an abort discarded it.
void planner_process_fence(BxTP* planner, int channel, bool on);

// Waits for the result of the cycle just handed to the planner. The wait
// also ends when the planner aborts or stop() turns true (the interpreter is
// being stopped): the result is then "not done" at the planner's position,
// so no worker is left waiting for a cycle that will not come. False when
// the planner holds no such cycle at all.
bool planner_wait_probe(BxTP* planner, BxProbeResult* out, const std::function<bool()>& stop);
bool planner_wait_rigid_tap(BxTP* planner, BxRigidTapResult* out, const std::function<bool()>& stop);
bool planner_wait_thread(BxTP* planner, BxThreadResult* out, const std::function<bool()>& stop);

}  // namespace bx::interp
