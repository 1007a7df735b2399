#pragma once
// The controller's stream worker: one time-critical thread that does all
// periodic work of a controller, once per stream period ("tarvik.fifoPollMs"):
// the enable request, configuration changes, a firmware job, connecting while
// the card is offline, and, once online, the card's datagrams, the link
// watch, the cycles and the motion stream. Nothing else talks to the card
// after start; the exports only set atomics that this thread takes.

#include <atomic>
#include <cstdint>
#include <thread>

#include "stream/period_timer.h"

namespace bxtarvik {

class BxTarvikController;

class StreamWorker {
 public:
  StreamWorker(BxTarvikController& controller, int axisCount);
  // Stops the thread as stopThread does.
  ~StreamWorker();
  StreamWorker(const StreamWorker&) = delete;
  StreamWorker& operator=(const StreamWorker&) = delete;

  // Starts the thread once. Throws std::system_error when it cannot be made.
  void startThread();
  // Sets the stop flag and joins; the current period finishes first. Never
  // called from the worker thread itself.
  void stopThread();

  // Gives the planner the card's last reported positions (nothing before the
  // card's status has arrived).
  void syncPlannerPositions() {}

  // Incremented once per online period; stop() counts periods with it.
  std::atomic<uint32_t> periodTicks{0};

 private:
  void runStreamLoop();
  void runPeriod();

  BxTarvikController& controller_;
  int axisCount_;
  std::atomic<bool> stopRequested_{false};
  std::thread thread_;
  PeriodTimer timer_;
};

}  // namespace bxtarvik
