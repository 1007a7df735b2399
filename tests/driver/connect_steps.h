#pragma once
// Steps a controller that a test runs by hand through its connection the way
// its worker would: one attempt per detect period until it is online, then the
// enable where asked. Waits are bounded by seconds of wall time, so a card
// slow to answer on a busy machine is asked again rather than failing.

#include <chrono>
#include <cstdint>

#include "controller/controller.h"
#include "controller/stream_worker.h"

namespace drivertest {

// True once the controller is online; false after giveUp.
inline bool stepUntilOnline(bxtarvik::BxTarvikController& controller, bxtarvik::StreamWorker& worker,
                            std::chrono::seconds giveUp = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + giveUp;
  bx::platform::Clock& clock = controller.clock();
  for (controller.connectStep(worker); !controller.isOnline(); controller.connectStep(worker)) {
    if (std::chrono::steady_clock::now() > end) return false;
    clock.sleepUntilNs(clock.nowNs() + static_cast<int64_t>(controller.config().detectPeriodMs * 1e6));
  }
  return true;
}

// True once the card confirmed the arm; false after giveUp.
inline bool armWithin(bxtarvik::BxTarvikController& controller,
                      std::chrono::seconds giveUp = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + giveUp;
  while (!controller.armDrive(true))
    if (std::chrono::steady_clock::now() > end) return false;
  return true;
}

}  // namespace drivertest
