#pragma once
// The machine's watcher thread (see watcher.cpp).

#include <cstdint>

struct BxSdkMachine;

namespace bx::sdk {

inline constexpr int64_t kWatcherTickNs = 50'000'000;

void start_watcher(BxSdkMachine* m);
// One tick under the machine lock, then its events to the callbacks (on the
// calling thread, no lock held). The watcher thread runs it every tick.
void run_watcher_tick(BxSdkMachine* m);
// Sets the stop flag, ends the watcher's sleep and joins it.
void stop_watcher(BxSdkMachine* m);

}  // namespace bx::sdk
