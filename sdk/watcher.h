#pragma once
// The machine's watcher thread (see watcher.cpp).

struct BxSdkMachine;

namespace bx::sdk {

void start_watcher(BxSdkMachine* m);
// Sets the stop flag, ends the watcher's sleep and joins it.
void stop_watcher(BxSdkMachine* m);

}  // namespace bx::sdk
