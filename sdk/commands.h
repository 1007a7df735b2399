#pragma once
// Internal operations on an open machine that several exported functions
// share. Each is called with the machine lock held.

struct BxSdkMachine;

namespace bx::sdk {

// Pushes the feed, rapid and power override factors to the planner; rotary
// moves follow the feed override.
void apply_overrides(BxSdkMachine* m);

}  // namespace bx::sdk
