/*
 * Runs a controller's periodic work on one thread, a pass per timer tick. A pass takes the enable
 * request and configuration changes first; a firmware job or an offline card then uses up the rest
 * of it. Online, the datagrams are read before the link's age is judged, and the decision whether
 * motion may stream comes after both. A new packet layout clears the stream's figures and restarts
 * the link watch.
 */
#include "stream/stream_worker.h"

#include <cmath>
#include <cstdio>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "link/card_protocol.h"
#include "link/controller.h"
#include "platform/clock.h"

namespace bxtarvik {

StreamWorker::StreamWorker(BxTarvikController& controller, int axisCount)
    : controller_(controller), axisCount_(axisCount) {
  for (int m = 0; m < kStatusMotors; ++m) {
    MotorKeys& k = motorKeys_[static_cast<size_t>(m)];
    std::snprintf(k.actual, sizeof k.actual, "motor%d.actual", m);
    std::snprintf(k.stepGen, sizeof k.stepGen, "motor%d.stepGen", m);
    std::snprintf(k.status, sizeof k.status, "motor%d.status", m);
    std::snprintf(k.cmd, sizeof k.cmd, "motor%d.cmd", m);
    std::snprintf(k.encoder, sizeof k.encoder, "motor%d.encoder", m);
    std::snprintf(k.ferr, sizeof k.ferr, "motor%d.ferr", m);
  }
  for (int n = 0; n < 16; ++n) std::snprintf(adcKeys_[static_cast<size_t>(n)].data(), 24, "adc%d.mv", n);
}

StreamWorker::~StreamWorker() { stopThread(); }

void StreamWorker::startThread() {
  if (thread_.joinable()) return;
  // Cleared before the thread is made: a flag left set by an earlier stop would end the new loop
  // before its first period.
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
  // The early returns here and below skip publishRates, so periodTicks stands still during a
  // firmware job, while offline and in the period that finds the link dead.
  if (controller_.processFirmwareJob()) return;
  if (!controller_.online) {
    controller_.connectStep(*this);
    return;
  }
  receiveDatagrams();
  // Link watch: strictly longer than the time-out without a datagram.
  const int64_t timeoutNs = static_cast<int64_t>(controller_.config().linkTimeoutMs) * 1'000'000;
  if (bx::platform::monotonic_ns() - lastRxNs > timeoutNs) {
    controller_.handleOffline("status stream stopped");
    return;
  }
  controller_.pushAnalogOutputs();
  // The cycles and the motion stream join here.
  updateStreamingState();
  zeroEncoders();
  publishRates();
}

void StreamWorker::updateStreamingState() {
  const BxTarvikController& c = controller_;
  const bool cycleOwnsMotion =
      c.rigidTap.state() != 0 || c.threading.state() != 0 || c.tuner.tunedMotor() >= 0;
  const bool now = c.armed && !c.safetyFault && c.homing.state() == 0 && c.probe.state() != 2 &&
                   !cycleOwnsMotion && !c.thc.isHandingBackZ();
  // The start time and the settled flag change on an edge alone, so streamingSince marks the start
  // of the present unbroken stretch and not the latest period.
  if (now != streaming) {
    streaming = now;
    streamingSettled = false;
    if (now) streamingSince = bx::platform::monotonic_ns();
  }
  if (controller_.takeRunStart()) {
    fifoMin = -1;
    underruns = 0;
  }
}

void StreamWorker::zeroEncoders() {
  const uint32_t mask = controller_.takeEncoderZeroMask();
  for (int n = 0; n < 12; ++n) {
    // Bit n stands for encoder n: a mask of 5 sends two messages, ZERO_ENCODER + 0 and
    // ZERO_ENCODER + 2.
    if ((mask & (1u << n)) == 0) continue;
    uint8_t message[32] = {};
    putHeader(message, msg::ZERO_ENCODER + static_cast<uint32_t>(n));
    controller_.socket.sendTo(message, sizeof message, controller_.cardPeer());
    controller_.log().log(kLogInfo, 0, "encoder " + std::to_string(n) + " zeroed", true);
  }
}

void StreamWorker::configurePackerAxes() {
  // The packer's slot kinds come with the motion stream.
}

void StreamWorker::publishRates() {
  ++periodCount_;
  periodTicks.fetch_add(1);
  const int64_t now = bx::platform::monotonic_ns();
  if (rateWindowStart_ == 0) rateWindowStart_ = now;
  const double seconds = static_cast<double>(now - rateWindowStart_) * 1e-9;
  // Counts gather until the window is at least half a second long and are divided by the time that
  // really passed: 50 periods in 0.5 s give 100 Hz, and a late tick lengthens the window instead
  // of falsifying the rate.
  if (seconds < 0.5) return;
  const double inHz = statusCount / seconds;
  const double outHz = periodCount_ / seconds;
  // Cleared even when there is no io to publish to, so the next window does not start with old
  // counts. periodTicks runs on, since its readers count periods by difference.
  statusCount = 0;
  periodCount_ = 0;
  rateWindowStart_ = now;
  if (BxIO* io = controller_.io()) {
    const double pollMs = controller_.config().fifoPollMs;
    bxAPI_io_diag_set(io, "poll.inHz", inHz);
    bxAPI_io_diag_set(io, "poll.outHz", outHz);
    bxAPI_io_diag_set(io, "poll.targetHz", pollMs > 0 ? 1000.0 / pollMs : 0.0);
  }
}

void StreamWorker::resetStream() {
  fifoVectors = 0;
  cmdLevel = 0;
  cardExecutedVector = 0;
  motorVectorsSeen = false;
  cardMotorVector.fill(0);
}

void StreamWorker::configurePacketLayout(int axisCount) {
  axisCount_ = axisCount;
  resetStream();
  // With no bit set, syncPlannerPositions hands the planner no position from the previous layout.
  actualMask = 0;
  motorStatusSeen = false;
  previousDriveOn_ = false;
  latchedWhileOff_ = 0;
  reportedWhileOn_ = 0;
  // Gives the new link a full time-out; an old receive time could take it offline in its first
  // online period.
  lastRxNs = bx::platform::monotonic_ns();
}

void StreamWorker::syncPlannerPositions() {
  BxTP* planner = controller_.planner();
  if (planner == nullptr) return;
  for (int m = 0; m < kStatusMotors; ++m) {
    if ((actualMask & (1u << m)) == 0) continue;
    const double position = actualPosition[static_cast<size_t>(m)];
    switch (controller_.motorRole(m)) {
      case 1:
        bx_tp_sync_motor_position(planner, m, position);
        break;
      case 2:
        bxAPI_tp_aux_sync_pos(planner, m, position);
        break;
      default:
        break;
    }
  }
}

}  // namespace bxtarvik
