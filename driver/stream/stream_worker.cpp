#include "stream/stream_worker.h"

#include "bxcore/planner_api.h"
#include "link/controller.h"

namespace bxtarvik {

StreamWorker::StreamWorker(BxTarvikController& controller, int axisCount)
    : controller_(controller), axisCount_(axisCount) {}

StreamWorker::~StreamWorker() { stopThread(); }

void StreamWorker::startThread() {
  if (thread_.joinable()) return;
  stopRequested_ = false;
  thread_ = std::thread([this] { runStreamLoop(); });
}

void StreamWorker::stopThread() {
  stopRequested_ = true;
  if (thread_.joinable()) thread_.join();
}

void StreamWorker::runStreamLoop() {
  bx_set_thread_priority(3);
  timer_.start(controller_.config().fifoPollMs);
  while (!stopRequested_.load()) {
    runPeriod();
    timer_.wait();
  }
  timer_.stop();
}

void StreamWorker::runPeriod() {
  controller_.processEnableRequest();
  controller_.reloadConfiguration();
  if (controller_.processFirmwareJob()) return;
  if (!controller_.online) {
    controller_.connectStep(*this);
    return;
  }
}

}  // namespace bxtarvik
