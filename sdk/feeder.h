#pragma once
// The stream feeder thread of a machine (see feeder.cpp).

struct BxSdkMachine;

namespace bx::sdk {

void start_feeder(BxSdkMachine* m);
// Sets the stop flag, wakes the thread and joins it.
void stop_feeder(BxSdkMachine* m);

}  // namespace bx::sdk
