/*
 * Runs the worker thread that talks to the card once per timer period, and keeps the stream state
 * it works with. A period serves enable, reload and firmware requests first, then either makes a
 * connection step or receives status, checks the link, steps the card-run cycles and sends motion
 * vectors. The cycles go before the vectors because their states decide whether the planner's
 * stream may run at all. A new session sets the packet layout from the card's generation, firmware
 * and motor count, and then clears the stream counters.
 */
#include "controller/stream_worker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"
#include "platform/clock.h"
#include "wire/cycle_messages.h"
#include "wire/frame_header.h"
#include "wire/refusal_codes.h"

namespace bxtarvik {
namespace {

// The worker's queue and positions as THC's tick sees them.
class WorkerThcStream final : public ThcStream {
 public:
  explicit WorkerThcStream(StreamWorker& worker) : worker_(worker) {}
  // Both the vector queue and the command queue must be drained before the queue counts as empty.
  bool queueEmpty() const override { return worker_.fifoVectors() == 0 && worker_.cmdLevel() == 0; }
  uint16_t motorStatus(int motor) const override { return worker_.motorStatusWord(motor); }
  void syncPlannerPositions() override { worker_.syncPlannerPositions(); }
  void addPacketFlags(uint32_t flags) override { worker_.requestPacketFlags(flags); }

 private:
  StreamWorker& worker_;
};

}  // namespace

// Formats the diagnostic keys once, so that publishing in each period needs no string building.
// The timer is built from clock_, so clock_ has to be declared before timer_ in the class. The
// packer is initialised before the axis settings are applied to it.
StreamWorker::StreamWorker(BxTarvikController& controller, int axisCount)
    : controller_(controller), clock_(controller.clock()), axisCount_(axisCount), timer_(clock_) {
  packer_.init(axisCount);
  buildReceiveTable();
  for (int m = 0; m < kStatusMotors; ++m) {
    MotorKeys& k = motorKeys_[static_cast<size_t>(m)];
    std::snprintf(k.actual, sizeof k.actual, bxdiag::kMotorActualFormat, m);
    std::snprintf(k.stepGen, sizeof k.stepGen, bxdiag::kMotorStepGenFormat, m);
    std::snprintf(k.status, sizeof k.status, bxdiag::kMotorStatusFormat, m);
    std::snprintf(k.cmd, sizeof k.cmd, bxdiag::kMotorCmdFormat, m);
    std::snprintf(k.encoder, sizeof k.encoder, bxdiag::kMotorEncoderFormat, m);
    std::snprintf(k.ferr, sizeof k.ferr, bxdiag::kMotorFerrFormat, m);
  }
  for (int n = 0; n < 16; ++n)
    std::snprintf(adcKeys_[static_cast<size_t>(n)].data(), 24, bxdiag::kAdcMvFormat, n);
  for (int j = 0; j < 12; ++j) {
    std::snprintf(spindleCmdKeys_[static_cast<size_t>(j)].data(), 24, bxdiag::kSpindleCmdFormat, j);
    std::snprintf(spindleRpmKeys_[static_cast<size_t>(j)].data(), 24, bxdiag::kSpindleRpmFormat, j);
  }
  configurePackerAxes();
}

// A std::thread destroyed while still joinable ends the program, so the thread is joined here.
StreamWorker::~StreamWorker() { stopThread(); }

void StreamWorker::startThread() {
  // A second start while the thread exists does nothing.
  if (thread_.joinable()) return;
  openCapture();
  // stopThread leaves this flag set; unless it is cleared before the thread starts, a restarted
  // loop would exit at once.
  stopRequested_ = false;
  thread_ = std::thread([this] { runStreamLoop(); });
}

// The flag is set before the timer is stopped, so a loop that leaves its wait sees it. The capture
// is closed after the join, when the worker can no longer be using it.
void StreamWorker::stopThread() {
  stopRequested_ = true;
  timer_.stop();
  if (thread_.joinable()) thread_.join();
  closeCapture();
}

void StreamWorker::runStreamLoop() {
  bx_set_thread_priority(3);
  timer_.start(controller_.config().fifoPollMs);
  while (!stopRequested_.load()) {
    runPeriod();
    timer_.wait();
  }
}

// One pass of the worker. The early returns end it before anything is streamed: while firmware
// work is in progress, while offline, and when the status stream has timed out.
void StreamWorker::runPeriod() {
  ++periodNumber_;
  controller_.processEnableRequest();
  controller_.reloadConfiguration();
  controller_.disarmAfterEndedRequest();
  if (controller_.firmware().process()) return;
  if (!controller_.isOnline()) {
    controller_.connectStep(*this);
    return;
  }
  ledger_.onPeriod();
  receiveDatagrams();
  // Link watch: strictly longer than the time-out without a datagram.
  const int64_t timeoutNs = static_cast<int64_t>(controller_.config().linkTimeoutMs) * 1'000'000;
  if (clock_.nowNs() - lastRxNs_ > timeoutNs) {
    controller_.handleOffline("status stream stopped");
    return;
  }
  watchPacingReport();
  watchCardProgress();
  resendWhatNeverArrived();
  controller_.pushAnalogOutputs();
  stepCycles();
  updateStreamingState();
  zeroEncoders();
  // When streaming is off, zero vectors are wanted, but the send step still runs with that count.
  const int wanted = streaming ? vectorsWanted() : 0;
  // A third failed send takes the controller offline; the period still ends
  // as every period does. Vectors a disable held back never reach the card:
  // its disarm goes out now.
  const int last = sendPeriodVectors(wanted);
  controller_.disarmAfterEndedRequest();
  waitForStoppedMachine(last);
  if (BxIO* io = controller_.io()) {
    bxAPI_io_diag_set(io, bxdiag::kTxGcodePackets, gcodePackets);
    bxAPI_io_diag_set(io, bxdiag::kSpindle0Cmd, spindle0Command_);
  }
  publishRates();
}

// The card-run cycles in a fixed order: homing first, so that a run it
// starts owns the motion before any other cycle looks at it.
void StreamWorker::stepCycles() {
  BxTarvikController& c = controller_;
  c.homing.step();
  // Homing counts as busy from the moment its step leaves idle, so the streaming decision later in
  // this period already sees it.
  homingBusy_ = c.homing.state() != HomingSequencer::State::kIdle;
  c.probe.step();
  // The probe blocks the stream in two cases: after it has struck, and while it asks for the
  // stream to be held.
  probeBusy_ = c.probe.state() == ProbeLatch::State::kStruck || c.probe.holdsStream();
  c.rigidTap.step();
  c.threading.step();
  c.tuner.tick();
  c.disarmAfterEndedRequest();
  updateCycleFlags();
  // The THC tick comes after the other cycles and the cycle flags, and its busy flag is read after
  // the tick so that it is current for updateStreamingState.
  WorkerThcStream thcStream(*this);
  c.thc.tick(thcStream);
  thcBusy_ = c.thc.isHandingBackZ();
  c.tickScope();
}

// Whether a card-run cycle owns the motion, and whether the packets leave the
// axis format out, as the cycles stand after their steps.
void StreamWorker::updateCycleFlags() {
  const BxTarvikController& c = controller_;
  // Rigid tapping, threading or a motor under tuning each own the motion, which stops the
  // planner's stream.
  cycleOwnsMotion_ = c.rigidTap.state() != RigidTapCycle::State::kIdle ||
                     c.threading.state() != ThreadingCycle::State::kIdle || c.tuner.tunedMotor() >= 0;
  // Differs from the ownership test in one state: a settling rigid tap still owns the motion, but
  // its packets carry the axis format again.
  packer_.setOmitAxisFormat((c.rigidTap.state() != RigidTapCycle::State::kIdle &&
                             c.rigidTap.state() != RigidTapCycle::State::kSettling) ||
                            c.threading.state() != ThreadingCycle::State::kIdle || c.tuner.tunedMotor() >= 0);
}

void StreamWorker::updateStreamingState() {
  const BxTarvikController& c = controller_;
  // Streaming needs an armed drive, no safety fault, and none of homing, probe, cycle or THC in
  // the way.
  const bool now =
      c.isArmed() && !c.hasSafetyFault() && !homingBusy_ && !probeBusy_ && !cycleOwnsMotion_ && !thcBusy_;
  // Only a change of state clears the settled flag, and the start time is taken when streaming
  // begins, not when it ends.
  if (now != streaming) {
    streaming = now;
    streamingSettled = false;
    if (now) streamingSince = clock_.nowNs();
  }
  // A new run starts its queue minimum and underrun count afresh, so figures from the previous run
  // don't mix in.
  if (controller_.takeRunStart()) {
    fifoMin = -1;
    underruns = 0;
  }
}

void StreamWorker::zeroEncoders() {
  // Each set bit asks for one encoder: mask 5 sends separate messages for encoders 0 and 2.
  const uint32_t mask = controller_.takeEncoderZeroMask();
  for (int n = 0; n < kZeroableEncoders; ++n) {
    if ((mask & (1u << n)) == 0) continue;
    uint8_t message[kShortCommandBytes];
    encodeZeroEncoder(n, message);
    controller_.cardSocket().sendTo(message, sizeof message, controller_.cardPeer());
    controller_.log().log(kLogInfo, 0, "encoder " + std::to_string(n) + " zeroed", true);
  }
}

namespace {

// A non-finite gain falls back to 1, so that a NaN never reaches the packer as a scale.
float slotScale(const MotorRecord& record) {
  return std::isfinite(record.inputGain) ? static_cast<float>(record.inputGain) : 1.0f;
}

}  // namespace

void StreamWorker::configurePackerAxes() {
  const DriverConfig& c = controller_.config();
  if (c.axes.empty()) return;
  // Every slot is cleared first, so one whose record has gone from the configuration doesn't keep
  // its old kind.
  for (int slot = 0; slot < kPackerSlots; ++slot) packer_.setSlotKind(slot, 0);
  for (const MotorRecord& record : c.axes) {
    int kind = controller_.motorOutputKind(record);
    // A motor of output kind 3 without a role is given kind 0, the same as a slot with no record.
    if (kind == 3 && controller_.motorRole(record.motor) == 0) kind = 0;
    packer_.setSlotKind(record.motor, static_cast<uint16_t>(kind));
    packer_.setSlotScale(record.motor, slotScale(record));
  }
}

void StreamWorker::setSlotSource(int motor, int source, bool mirrored) {
  packer_.setSlotSource(motor, source);
  // The scale the motor's record gives (1 without one), the other way while
  // the slot follows a master it mirrors.
  float scale = 1.0f;
  for (const MotorRecord& record : controller_.config().axes) {
    if (record.motor != motor) continue;
    scale = slotScale(record);  // the last record of the motor, as configurePackerAxes leaves it
  }
  // A slot with no source, or whose source is itself, isn't following another motor, so it keeps
  // its own scale even if mirrored is set.
  const bool against = mirrored && source >= 0 && source != motor;
  packer_.setSlotScale(motor, against ? -std::fabs(scale) : scale);
}

// Averages over windows of at least half a second: 250 status messages in 0.5 s give 500 Hz. The
// first call opens the window and returns.
void StreamWorker::publishRates() {
  ++periodCount_;
  periodTicks_.fetch_add(1);
  const int64_t now = clock_.nowNs();
  if (rateWindowStart_ == 0) rateWindowStart_ = now;
  const double seconds = static_cast<double>(now - rateWindowStart_) * 1e-9;
  if (seconds < 0.5) return;
  const double inHz = statusCount / seconds;
  const double outHz = periodCount_ / seconds;
  // The counts restart together with the window, even when there is nowhere to publish the rates.
  statusCount = 0;
  periodCount_ = 0;
  rateWindowStart_ = now;
  if (BxIO* io = controller_.io()) {
    const double pollMs = controller_.config().fifoPollMs;
    bxAPI_io_diag_set(io, bxdiag::kPollInHz, inHz);
    bxAPI_io_diag_set(io, bxdiag::kPollOutHz, outHz);
    bxAPI_io_diag_set(io, bxdiag::kPollTargetHz, pollMs > 0 ? 1000.0 / pollMs : 0.0);
  }
}

// Stricter than an empty queue reading: where the card reports vector numbers, it must also have
// reported the last one sent. Without numbering, or before any vector was sent, the levels alone
// decide.
bool StreamWorker::cardQueueEmpty() const {
  if (fifoVectors_ != 0 || cmdLevel_ != 0) return false;
  if (!ledger_.numbered() || vectorCounter == 0) return true;
  // Equal, not "at least": until the card runs the first vector of a new
  // stream it still reports the last number of the old one.
  return ledger_.reportedNumber() == vectorCounter;
}

// Starts numbering, queue levels and synchronisation from zero. It leaves the packet layout alone,
// which configurePacketLayout sets before calling it.
void StreamWorker::resetStream() {
  packetSequence = 0;
  vectorCounter = 0;
  fifoVectors_ = 0;
  fifoLevelUsable = true;
  commandQueueUsable_ = true;
  // Both progress times start at now, so that time spent before the reset doesn't count as a
  // stall.
  lastPaceableNs_ = clock_.nowNs();
  cardProgressNs_ = lastPaceableNs_;
  stillIdle_ = false;
  movingVectorSent_ = false;
  lastMovingVector_ = 0;
  cmdLevel_ = 0;
  // The ledger's resend count is added to the running total before its reset would lose it.
  resentBeforeStream_ += ledger_.resent();
  ledger_.reset();
  lines_.clear();
  roundTrip_.forgetTimedPacket();
  heldSinceNs_ = 0;
  resendBuffer.clear();
  sync.clearPc();
  sync.cardPending = 0;
  sync.sentSinceStatus = 0;
  sync.lastExecuted = 0;
  motorVectorsSeen = false;
  cardMotorVector.fill(0);
  prevValid_ = false;
  checkFailPeriods = 0;
  lastChangeVector.fill(0);
}

// Sets up packets for a session. Axis count, the extra laser float and the extra words are set
// before the capacity is read, because each takes room in the packet.
void StreamWorker::configurePacketLayout(int axisCount) {
  // The card's motor count sizes the packet: never more slots than a packet
  // and the motor records have.
  axisCount_ = std::clamp(axisCount, 1, kPackerSlots);
  packer_.setAxisCount(axisCount_);
  const DriverConfig& c = controller_.config();
  const bool gen1 = controller_.protocolGeneration == 1;
  const uint16_t firmware = controller_.firmwareNumber;
  syncOutputs = gen1 && firmware > 0x100;
  ladderSync.bind(controller_.planner(), ladderRegistersInStream(controller_.protocolGeneration, firmware));
  // The two thresholds differ by one: on generation 1, firmware 0x1100 gets this layout, but the
  // extended laser form needs 0x1101 or later.
  layout11_ = gen1 && firmware > 0x10FF;
  laserPwmBlock = c.laserKind == LaserKind::Pwm;
  laserExtended = laserPwmBlock && gen1 && firmware > 0x1100;
  packer_.setExtraFloat(laserExtended);
  laserPulsePackets_ = 0;
  laserStateBits_ = 0;
  // packetBlocks reads the layout members assigned above, so this has to follow them.
  packer_.setExtraWords(packetBudget(packetBlocks()).extraWords);
  sync.reset();
  // Capacity is the count with all motors moving; the clamp allows at least one vector and never
  // more than kMaxPacketVectors.
  maxVectors = std::clamp(packer_.capacity(), 1, kMaxPacketVectors);
  overflowReported_ = false;
  controller_.logInfo("motion packets: up to " + std::to_string(kMaxPacketVectors) +
                      " vectors each, at least " + std::to_string(maxVectors) + " with all " +
                      std::to_string(axisCount_) + " motors moving");
  configurePackerAxes();
  packer_.resetSlotSources();
  roundTrip_.reset();
  resetStream();
  // Clears the mask of known positions, so syncPlannerPositions skips each motor until its bit is
  // set again.
  actualMask_ = 0;
  motorStatusSeen = false;
  sendFailures = 0;
  previousDriveOn_ = false;
  latchedWhileOff_ = 0;
  reportedWhileOn_ = 0;
  // A new session: the card's time stamps may have started again.
  statusOrderKnown_ = false;
  restartSeen_ = false;
  restartRun_ = 0;
  statusLength_ = kSystemStatusSize;
  // The link time-out starts from now; an old time would take a new session offline in its first
  // periods.
  lastRxNs_ = clock_.nowNs();
}

PacketBlocks StreamWorker::packetBlocks() const {
  PacketBlocks b;
  b.layout11 = layout11_;
  b.thc = controller_.config().thcEnabled;
  b.ladder = ladderSync.present();
  b.syncOutputs = syncOutputs;
  b.laserPwm = laserPwmBlock;
  return b;
}

// Hands the card's reported positions to the planner, for motors whose bit in actualMask_ is set.
// Role 1 is synced as a planner motor and role 2 as an auxiliary one; other roles are left alone.
// Without a planner nothing happens.
void StreamWorker::syncPlannerPositions() {
  BxTP* planner = controller_.planner();
  if (planner == nullptr) return;
  for (int m = 0; m < kStatusMotors; ++m) {
    if ((actualMask_ & (1u << m)) == 0) continue;
    const double position = actualPosition_[static_cast<size_t>(m)];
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
