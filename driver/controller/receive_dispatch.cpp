// What the card sends unasked while online, read once per period and
// dispatched by base id through the receive table: the two status messages
// into the worker's copies (a SYSTEM_STATUS the card sent before the newest
// one taken, or stamped further on than the card's clock can have run, is
// dropped), the card's I/O points, the planner's positions and the
// diagnostics; text messages, underruns, motion-packet refusals; the cycles'
// replies.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "link/text_util.h"
#include "platform/clock.h"
#include "stream/fifo_pacing.h"
#include "wire/cycle_messages.h"
#include "wire/refusal_codes.h"

namespace bxtarvik {
namespace {

// The card's status leaves the stream no ground to pace on.
constexpr int kUnusableFifoReport = 27011;
// Status bit 1: the card holds its motion itself.
constexpr uint32_t kCardFeedHold = 0x2;
constexpr double kDayNs = 86'400e9;
// The card's FIFO overflowed: the fault cause's own bit and code.
constexpr uint32_t kFifoOverflowBit = 0x02000000;
constexpr int kFifoOverflowCode = 29007;

// A status this long carries both time stamps; a shorter one has no place in
// the card's order and is taken as it comes.
constexpr size_t kStampedStatusBytes = 60;
// The status word ends here: in a status cut shorter, part of it is zero fill.
constexpr size_t kStatusWordEnd = 12;
// A card clock that started again shows in statuses out of line with the
// newest taken but in line with each other, each a little further on, with
// none of the old clock's between them: followed once 16 have come over
// 100 ms. Copies of one status never run on, and a burst read at once spans
// no time.
constexpr int kRestartStatuses = 16;
constexpr int64_t kRestartSpanNs = 100'000'000;

// Unhandled datagrams are printed when BXTARVIK_RXDEBUG is set, at most 40
// lines per process.
void debugPrint(uint32_t idWord, size_t length) {
  static const bool enabled = std::getenv("BXTARVIK_RXDEBUG") != nullptr;
  static std::atomic<int> printed{0};
  if (!enabled || printed.fetch_add(1) >= 40) return;
  std::fprintf(stderr, "[RX] unhandled base=0x%X raw=0x%X len=%d\n", baseId(idWord), idWord,
               static_cast<int>(length));
}

}  // namespace

void StreamWorker::receiveDatagrams() {
  uint8_t buffer[kMaxDatagram];
  for (;;) {
    const int n = controller_.tryReceiveFromCard(buffer, sizeof buffer);
    if (n <= 0) return;
    dispatch(buffer, static_cast<size_t>(n));
  }
}

void StreamWorker::buildReceiveTable() {
  ReceiveTable& t = receiveTable_;
  t.add<CardMessage>(msg::CARD_MESSAGE, decodeCardMessage, [this](const CardMessage& message) {
    int code = 0;
    const std::string line = cardMessageLine(cardMessageText(message), &code);
    if (!line.empty()) controller_.logInfo(code, line);
  });
  t.add<SystemStatus>(msg::SYSTEM_STATUS, decodeSystemStatus,
                      [this](const SystemStatus& status) { publishSystemStatus(status); });
  t.add<MotorStatusValues>(msg::MOTOR_STATUS, decodeMotorStatus,
                           [this](const MotorStatusValues& values) { publishMotorStatus(values); });
  t.add<ProbeLatchPositions>(msg::PROBE_LATCH, decodeProbeLatch, [this](const ProbeLatchPositions& latched) {
    controller_.probe.strike(latched);
  });
  t.addRaw(msg::FIFO_UNDERRUN, [this](const FrameHeader&, const uint8_t*, size_t) { handleUnderrun(); });
  for (const uint32_t id : {msg::MOTION_PACKET, msg::MOTION_PACKET_V0})
    t.add<FrameHeader>(id, decodeAnswer, [this](const FrameHeader& answer) { onMotionPacketAnswer(answer); });
  // An arm's answer after a disable cut the arm short.
  t.add<FrameHeader>(msg::ENABLE_DRIVE, decodeAnswer,
                     [this](const FrameHeader& answer) { controller_.takeLateDriveAnswer(answer); });
  // The cycles' answers: each cycle takes only the answers to its own ids.
  for (const uint32_t id : {msg::TUNE_MOVE, msg::SET_TUNE_GAINS})
    t.add<FrameHeader>(id, decodeAnswer, [this](const FrameHeader& a) { controller_.tuner.onAnswer(a); });
  for (const uint32_t id : {msg::THREAD_JOB, msg::THREAD_DONE})
    t.add<FrameHeader>(id, decodeAnswer, [this](const FrameHeader& a) { controller_.threading.onAnswer(a); });
  t.add<FrameHeader>(msg::RIGID_TAP_START, decodeAnswer,
                     [this](const FrameHeader& a) { controller_.rigidTap.onAnswer(a); });
  t.add<ThcOnAnswer>(msg::THC_ON, decodeThcOnAnswer,
                     [this](const ThcOnAnswer& answer) { controller_.thc.takeAnswer(answer); });
  t.add<FrameHeader>(msg::PROBE_ARM, decodeAnswer,
                     [this](const FrameHeader& a) { controller_.probe.onAnswer(a); });
  for (const uint32_t id : {msg::START_HOME_SEQ, msg::ABORT_SEQ})
    t.add<FrameHeader>(id, decodeAnswer, [this](const FrameHeader& a) { controller_.homing.onAnswer(a); });

  // The ladder, EtherCAT and scope messages.
  t.add<LadderRegsReport>(msg::LADDER_REGS, decodeLadderRegs,
                          [this](const LadderRegsReport& report) { ladderSync.take(report); });
  t.add<EcatInputs>(msg::ECAT_INPUTS, decodeEcatInputs,
                    [this](const EcatInputs& inputs) { controller_.ethercat.onInputs(inputs); });
  t.add<ScopeStream1Packet>(
      msg::SCOPE_STREAM_1, decodeScopeStream1,
      [this](const ScopeStream1Packet& packet) { controller_.scope().takeStream1(packet); });
  t.add<ScopeStream2Packet>(
      msg::SCOPE_STREAM_2, decodeScopeStream2,
      [this](const ScopeStream2Packet& packet) { controller_.scope().takeStream2(packet); });
  t.add<ChannelSetReply>(msg::SCOPE_CHANNELS, decodeChannelSetReply, [this](const ChannelSetReply& reply) {
    controller_.scope().takeChannelSetReply(reply);
  });
  t.add<ChannelDataPacket>(
      msg::SCOPE_CHANNEL_DATA, decodeChannelData,
      [this](const ChannelDataPacket& packet) { controller_.scope().takeChannelData(packet); });
}

void StreamWorker::dispatch(const uint8_t* d, size_t length) {
  FrameHeader header;
  if (!FrameHeader::read(d, length, header)) return;
  lastRxNs_ = clock_.nowNs();
  rxDatagram_ = d;
  rxLength_ = length;
  if (!receiveTable_.dispatch(header, d, length)) debugPrint(header.idWord, length);
  rxDatagram_ = nullptr;
  rxLength_ = 0;
}

void StreamWorker::onMotionPacketAnswer(const FrameHeader& answer) {
  if (!answer.refused()) {
    debugPrint(answer.idWord, rxLength_);
    return;
  }
  if ((answer.errorCode & 0xFFFF0000u) == 0x50000000u) {
    handleResendRequest(answer.errorCode);
  } else {
    reportLayoutRefusal(answer.code());
  }
}

void StreamWorker::handleUnderrun() {
  if (!streaming || !streamingSettled || controller_.probe.state() != ProbeLatch::State::kIdle) return;
  // The card ran dry because its own report held the stream, not the PC.
  if (!fifoLevelUsable || !commandQueueUsable_) return;
  ++underruns;
  if (BxIO* io = controller_.io()) bxAPI_io_diag_set(io, bxdiag::kFifoUnderruns, underruns);
  if (underruns == 1 || underruns == 10 || underruns % 100 == 0) {
    controller_.logWarn(
        27001, "controller motion buffer ran empty while moving (" + std::to_string(underruns) +
                   " this job) — the PC fell behind; raise the FIFO target or look for what stalled it");
  }
}

void StreamWorker::watchPacingReport() {
  if (fifoLevelUsable && commandQueueUsable_) return;
  if (!controller_.isArmed() || controller_.hasSafetyFault()) return;
  // As long as the link watch lets a card be silent: a single wild status
  // is harmless, one that lasts stops the motion with its value named.
  const int64_t limitMs = static_cast<int64_t>(controller_.config().linkTimeoutMs);
  if (clock_.nowNs() - lastPaceableNs_ <= limitMs * 1'000'000) return;
  const std::string since = " for more than " + std::to_string(limitMs) + " ms";
  if (!fifoLevelUsable) {
    controller_.raiseSafetyFault(
        kUnusableFifoReport, "the controller reports a motion FIFO level of " +
                                 std::to_string(reportedLevel_) + " vectors" + since + " (0 to " +
                                 std::to_string(fifoLevelBound()) + " expected); the motion cannot be paced");
  } else {
    controller_.raiseSafetyFault(
        kUnusableFifoReport, "the controller reports a command queue of " +
                                 std::to_string(reportedCapacity_) + " entries" + since +
                                 ", which never has room for a motion packet; the motion cannot be paced");
  }
}

bool StreamWorker::noteCardProgress(const SystemStatus& s, size_t length) {
  bool ran = false;
  if (length >= kStatusExecutedVectorEnd) {
    // Wrapping numbers: run on is a positive difference.
    ran = static_cast<int32_t>(static_cast<uint32_t>(s.executedVector) - ledger_.reportedNumber()) > 0;
  } else {
    // Without the number, a level that stays put while vectors go in can be
    // a card running exactly what comes.
    ran = ledger_.sentSinceStatus() > 0;
  }
  const bool fell = fifoLevelUsable && s.fifoVectors < fifoVectors_;
  if (ran || fell) {
    cardProgressNs_ = clock_.nowNs();
    stillIdle_ = false;
  }
  return ran;
}

bool StreamWorker::motionQueued() {
  // Vectors on the card that move a motor and that it has not run yet.
  if (movingVectorSent_ && ledger_.numbered()) {
    const uint32_t unrun = vectorCounter - ledger_.executed();
    if (unrun > vectorCounter - lastMovingVector_) return true;
  }
  // The planner's lock: taken only once the card has stood still a while.
  BxTP* planner = controller_.planner();
  return planner != nullptr && bxAPI_tp_motion_pending(planner);
}

void StreamWorker::watchCardProgress() {
  const int64_t now = clock_.nowNs();
  // A card-run cycle runs no FIFO, and a card in its own feed hold is waited
  // for however long it holds.
  if (!streaming || !controller_.isArmed() || controller_.hasSafetyFault() ||
      (statusBits_ & kCardFeedHold) != 0) {
    cardProgressNs_ = now;
    stillIdle_ = false;
    return;
  }
  // A card running its FIFO lowers the level or runs on the vector number
  // within the link watch's time plus what the level holds (one vector per
  // servo period); a host held up meanwhile shows as a burst of statuses
  // that run on.
  const DriverConfig& c = controller_.config();
  const double servoS = c.servoPeriod > 0 ? c.servoPeriod : 0.001;
  const double levelNs = static_cast<double>(fifoVectors_) * servoS * 1e9;
  const int64_t boundNs =
      static_cast<int64_t>(c.linkTimeoutMs) * 1'000'000 +
      static_cast<int64_t>(std::isfinite(levelNs) ? std::clamp(levelNs, 0.0, kDayNs) : kDayNs);
  if (!stillIdle_ && now - cardProgressNs_ <= boundNs) return;
  // An idle machine whose card runs nothing stalls nothing; motion queued
  // later is given the whole time again.
  if (!motionQueued()) {
    cardProgressNs_ = now;
    stillIdle_ = true;
    return;
  }
  stillIdle_ = false;
  if (now - cardProgressNs_ <= boundNs) return;
  std::string text = "the controller has run none of the queued motion for more than " +
                     std::to_string(boundNs / 1'000'000) + " ms: its motion FIFO level has not fallen (" +
                     std::to_string(fifoVectors_) + " vectors";
  if (ledger_.numbered()) {
    text += "), its last executed vector is still number " + std::to_string(ledger_.reportedNumber()) + " (" +
            std::to_string(vectorCounter) + " sent),";
  } else {
    text += "; its status carries no vector number),";
  }
  text += " and it reports no feed hold of its own";
  // An empty FIFO while vectors sent were never run: they never reached it.
  const uint32_t through = ledger_.executed();
  if (ledger_.numbered() && ledger_.reportedLevel() == 0 &&
      static_cast<int32_t>(ledger_.sent() - through) > 0)
    text += "; vectors " + std::to_string(through + 1) + " to " + std::to_string(ledger_.sent()) +
            " sent never reached it (motion packets lost on the way)";
  stopStream(kUnusableFifoReport, text);
}

void StreamWorker::reportLayoutRefusal(int32_t code) {
  if (layoutRefusalReported_) return;
  layoutRefusalReported_ = true;
  const std::string expected = layout11_ ? "1.1 or later expected" : "before 1.1 expected";
  controller_.logError(
      21017, formatControllerError(
                 "the controller refused the motion packet: its firmware and this Brennix do not use "
                 "the same packet layout (firmware " +
                     expected +
                     "). Update the controller's firmware (Config > Driver Config > Controller > "
                     "Controller Firmware…) or Brennix",
                 code));
}

bool StreamWorker::inLineWith(const StampMark& mark, const SystemStatus& s, int64_t nowNs) const {
  // Wrapping counters: behind is a negative difference.
  const int32_t aheadA = static_cast<int32_t>(s.timeA - mark.a);
  const int32_t aheadB = static_cast<int32_t>(static_cast<uint32_t>(s.timeB) - mark.b);
  if (aheadA < 0 || aheadB < 0) return false;
  // Nor further on than the card's clock can have run since the mark came,
  // allowing for the mark itself having been held up on the way as long as
  // the link watch lets a card be silent.
  const double tickNs = controller_.sessionCard().tickUs * 1000.0;
  const double spanNs =
      static_cast<double>(nowNs - mark.ns) + controller_.config().linkTimeoutMs * 1'000'000.0;
  if (!(tickNs > 0) || !std::isfinite(spanNs)) return true;
  return static_cast<double>(std::max(aheadA, aheadB)) * tickNs <= spanNs;
}

bool StreamWorker::isStaleStatus(const SystemStatus& s, size_t length) {
  if (length < kStampedStatusBytes) return false;
  const int64_t now = clock_.nowNs();
  const StampMark mark{s.timeA, static_cast<uint32_t>(s.timeB), now};
  if (!statusOrderKnown_ || inLineWith(newest_, s, now)) {
    statusOrderKnown_ = true;
    newest_ = mark;
    restartSeen_ = false;  // the card's clock is still the one taken
    restartRun_ = 0;
    return false;
  }
  const bool runsOn =
      restartSeen_ && inLineWith(restart_, s, now) && (mark.a != restart_.a || mark.b != restart_.b);
  if (runsOn) {
    ++restartRun_;
  } else {
    restartSeen_ = true;
    restartSinceNs_ = now;
    restartRun_ = 1;
  }
  restart_ = mark;
  if (restartRun_ >= kRestartStatuses && now - restartSinceNs_ >= kRestartSpanNs) {
    // The card's clock started again: its statuses are the current ones.
    newest_ = mark;
    restartSeen_ = false;
    restartRun_ = 0;
    return false;
  }
  ++staleStatuses_;
  if (BxIO* io = controller_.io()) bxAPI_io_diag_set(io, bxdiag::kConnStaleStatuses, staleStatuses_);
  return true;
}

void StreamWorker::publishSystemStatus(const SystemStatus& s) {
  const size_t length = s.received;
  // A copy the card sent before the newest status taken (duplicated or held
  // up on the way) shows the card as it was, a drive not yet armed say.
  if (isStaleStatus(s, length)) return;
  statusLength_ = length;
  // The level enters the pacing arithmetic: one outside what the stream can
  // have put in the card's FIFO (a flipped bit makes it -2^31) is no ground
  // for it. The command queue (bytes 40, 44) is another queue.
  fifoLevelUsable = s.fifoVectors >= 0 && s.fifoVectors <= fifoLevelBound();
  const bool ran = noteCardProgress(s, length);
  ledger_.onStatus(s.fifoVectors, fifoLevelUsable, static_cast<uint32_t>(s.executedVector),
                   length >= kStatusExecutedVectorEnd);
  // The card holds its FIFO's vectors after those it ran.
  if (fifoLevelUsable && ledger_.numbered())
    roundTrip_.onHeld(ledger_.executed() + static_cast<uint32_t>(s.fifoVectors), clock_.nowNs());
  const int32_t capacity = s.capacity > 0 ? s.capacity : fifoCapacity;
  commandQueueUsable_ = capacity - 1 > capacity / 4;  // room for a packet in an empty queue
  reportedLevel_ = s.fifoVectors;
  reportedCapacity_ = capacity;
  if (fifoLevelUsable) {
    fifoVectors_ = s.fifoVectors;
  } else {
    ++badFifoLevels_;
  }
  if (fifoLevelUsable && commandQueueUsable_) lastPaceableNs_ = clock_.nowNs();
  cmdLevel_ = s.cmdLevel;
  if (streaming) {
    if (!streamingSettled && clock_.nowNs() - streamingSince >= 500'000'000) streamingSettled = true;
    if (fifoLevelUsable && streamingSettled && (fifoMin < 0 || fifoVectors_ < fifoMin))
      fifoMin = fifoVectors_;
  }
  statusBits_ = s.bits;
  extendedError_ = s.extendedError;
  if (s.capacity > 0) fifoCapacity = s.capacity;
  for (const PointRef& p : controller_.ioPoints().inputs()) {
    if (p.index < 0 || p.index >= 96) continue;
    const bool on = (s.inputs[static_cast<size_t>(p.index / 32)] >> (p.index % 32)) & 1u;
    bxAPI_io_write(p.handle, on ? 1.0 : 0.0);
  }
  controller_.thc.publishStateBits(s.thcState);
  if (laserExtended) publishLaserState(s.laserState, s.laserDuty);
  if (syncOutputs) takeSyncOutputStatus(s);
  ++statusCount;
  ++statusSerial_;
  lastStatusNs_ = lastRxNs_;
  estimateMotorVelocities(s);
  if (BxIO* io = controller_.io()) {
    bxAPI_io_diag_set(io, bxdiag::kFifoVectors, fifoVectors_);
    bxAPI_io_diag_set(io, bxdiag::kFifoCmdLevel, cmdLevel_);
    bxAPI_io_diag_set(io, bxdiag::kFifoCmdSize, fifoCapacity);
    bxAPI_io_diag_set(io, bxdiag::kFifoMin, fifoMin);
    bxAPI_io_diag_set(io, bxdiag::kFifoUnderruns, underruns);
    bxAPI_io_diag_set(io, bxdiag::kFifoBadLevels, badFifoLevels_);
    bxAPI_io_diag_set(io, bxdiag::kSysBits, s.bits);
    bxAPI_io_diag_set(io, bxdiag::kSysDriveOn, s.bits & 1u);
    bxAPI_io_diag_set(io, bxdiag::kSysFeedHold, (s.bits >> 1) & 1u);
    bxAPI_io_diag_set(io, bxdiag::kSysFault, controller_.hasSafetyFault() ? 1 : 0);
    bxAPI_io_diag_set(io, bxdiag::kSysEstop,
                      ((s.bits & 0x4000u) != 0 || controller_.pcEstopActive()) ? 1 : 0);
    bxAPI_io_diag_set(io, bxdiag::kIoDigIn0, s.inputs[0]);
    bxAPI_io_diag_set(io, bxdiag::kIoDigIn1, s.inputs[1]);
    bxAPI_io_diag_set(io, bxdiag::kIoDigIn2, s.inputs[2]);
    bxAPI_io_diag_set(io, bxdiag::kIoDigOut0, s.outputs[0]);
    bxAPI_io_diag_set(io, bxdiag::kIoDigOut1, s.outputs[1]);
  }
  publishSpindleSpeeds(s);
  if (rxDatagram_ != nullptr) controller_.ethercat.publishStatus(rxDatagram_, static_cast<int>(rxLength_));
  reportLatchedFaults();
  // The line of what the card ran last, also after the planner is done or
  // aborted: its FIFO still runs on, and where it stops is where a run from
  // that line goes on. A card that ran nothing since its last status
  // (disarmed, or holding still) says nothing new. Once it runs the
  // planner's idle vectors it names no line, though the last of a line's
  // vectors may have run since the status before: the vector number then
  // says which. The card's own line comes first: just after a stream reset
  // the number may still be the old stream's.
  const int32_t ranLine = length >= kStatusExecutedVectorEnd ? lines_.ranThrough(ledger_.executed()) : 0;
  int32_t line = 0;
  if (ran && s.line != 0) {
    line = s.line;
  } else if (s.line == 0) {
    line = ranLine;
  }
  BxTP* planner = controller_.planner();
  if (planner != nullptr && line != 0) bxAPI_set_executing_gcode_line(planner, line);
}

void StreamWorker::estimateMotorVelocities(const SystemStatus& s) {
  const double tickUs = controller_.sessionCard().tickUs;
  if (timesValid_) {
    for (int m = 0; m < kStatusMotors; ++m) {
      const auto i = static_cast<size_t>(m);
      if ((actualMask_ & (1u << m)) == 0) continue;
      if ((previousPositionMask_ & (1u << m)) == 0) {
        previousPosition_[i] = actualPosition_[i];
        previousPositionMask_ |= 1u << m;
        continue;
      }
      const MotorRecord* record = controller_.motorRecord(m);
      const double ticks = record != nullptr && record->feedbackSrc != 0
                               ? static_cast<double>(static_cast<uint32_t>(s.timeA - previousTimeA_))
                               : static_cast<double>(static_cast<int64_t>(s.timeB) - previousTimeB_);
      const double dt = tickUs / 1'000'000.0 * ticks;
      if (!(dt > 0)) continue;
      const double velocity = (actualPosition_[i] - previousPosition_[i]) / dt;
      if (!std::isfinite(velocity)) continue;
      velocitySum_[i] += velocity;
      previousPosition_[i] = actualPosition_[i];
      if (++velocityCount_[i] > 4) {
        if (BxTP* planner = controller_.planner())
          bxAPI_set_motor_vel(planner, m, velocitySum_[i] / velocityCount_[i]);
        velocitySum_[i] = 0;
        velocityCount_[i] = 0;
      }
    }
  }
  previousTimeA_ = s.timeA;
  previousTimeB_ = s.timeB;
  timesValid_ = true;
}

void StreamWorker::publishMotorStatus(const MotorStatusValues& v) {
  controller_.thc.publishVoltages(v.mask[kProcessValue], v.integer[kProcessValue].data());
  BxTP* planner = controller_.planner();
  BxIO* io = controller_.io();
  for (int m = 0; m < kStatusMotors; ++m) {
    const auto i = static_cast<size_t>(m);
    const uint32_t bit = 1u << m;
    const MotorKeys& keys = motorKeys_[i];
    // A non-finite number from the card never reaches the planner or the
    // diagnostics: the last finite value stays.
    if ((v.mask[kActual] & bit) && std::isfinite(v.real[kActual][i])) {
      actualPosition_[i] = v.real[kActual][i];
      actualMask_ |= bit;
      if (planner) bxAPI_set_motor_pos(planner, m, actualPosition_[i]);
      if (io) bxAPI_io_diag_set(io, keys.actual, actualPosition_[i]);
    }
    if ((v.mask[kStepGen] & bit) && std::isfinite(v.real[kStepGen][i])) {
      stepGenPosition[i] = v.real[kStepGen][i];
      if (io) bxAPI_io_diag_set(io, keys.stepGen, stepGenPosition[i]);
    }
    if (v.mask[kVectorNumber] & bit) {
      cardMotorVector[i] = v.integer[kVectorNumber][i];
      motorVectorsSeen = true;
    }
    if (v.mask[kMotorStatusWord] & bit) {
      motorStatusWord_[i] = static_cast<uint16_t>(v.integer[kMotorStatusWord][i]);
      if (io) bxAPI_io_diag_set(io, keys.status, motorStatusWord_[i]);
    }
    if ((v.mask[kCommanded] & bit) && std::isfinite(v.real[kCommanded][i]) && io)
      bxAPI_io_diag_set(io, keys.cmd, v.real[kCommanded][i]);
    if ((v.mask[kEncoder] & bit) && std::isfinite(v.real[kEncoder][i])) {
      if (io) bxAPI_io_diag_set(io, keys.encoder, v.real[kEncoder][i]);
      if (m < 16) bxAPI_io_write(controller_.ioPoints().encoders()[i], v.real[kEncoder][i]);
    }
    if (v.mask[kFollowError] & bit) {
      if (io) bxAPI_io_diag_set(io, keys.ferr, v.integer[kFollowError][i]);
      bxAPI_io_write(controller_.ioPoints().followErrors()[i], v.integer[kFollowError][i]);
    }
  }
  for (int n = 0; n < 16; ++n) {
    const auto i = static_cast<size_t>(n);
    if ((v.mask[kAnalogIn] & (1u << n)) == 0) continue;
    const double mv = v.integer[kAnalogIn][i];
    bxAPI_io_write(controller_.ioPoints().analogInputs()[i], mv / 1000.0);
    if (io) bxAPI_io_diag_set(io, adcKeys_[i].data(), mv);
  }
  if (v.mask[kMotorStatusWord] != 0) {
    motorStatusSeen = true;
    reportLatchedFaults();
  }
}

void StreamWorker::reportLatchedFaults() {
  const uint32_t bits = statusBits_;
  const bool driveOn = (bits & 1u) != 0;
  const bool wasOn = previousDriveOn_;
  if (!wasOn && driveOn) reportedWhileOn_ = latchedWhileOff_;
  if (!driveOn) {
    const uint32_t fresh = (bits & 0xFFF00000u) & ~latchedWhileOff_;
    if (fresh != 0) {
      controller_.log().log(
          kLogInfo, 0,
          "controller has latched (from before this enable; cleared when the machine is next "
          "enabled): " +
              faultCauseText(fresh),
          true);
    }
    latchedWhileOff_ = bits & 0xFFF00000u;
  }
  previousDriveOn_ = driveOn;

  std::string request;
  const bool scriptEstop = controller_.pollEstopRequest(&request);
  if (!controller_.isArmed() || controller_.hasSafetyFault()) return;
  if (controller_.pcEstopActive()) {
    controller_.raiseSafetyFault(29002, "E-Stop input");
    return;
  }
  if (scriptEstop) {
    controller_.raiseSafetyFault(29003, "E-Stop from script: " + request);
    return;
  }
  if (wasOn && !driveOn) {
    int code = 0;
    std::string text = faultCauseText(bits, &code);
    if ((bits & 0x00100000u) && extendedError_ != 0) {
      text = formatControllerError(text, extendedError_);
      code = extendedError_;
    }
    if (statusLength_ < kStatusWordEnd) {
      // What it shows of the drive is partly zero fill; the motors' words do
      // not explain it.
      text = "controller disarmed unexpectedly (its status came cut short at " +
             std::to_string(statusLength_) + " bytes, before the end of its status word)";
      code = 29018;
    } else if (!text.empty()) {
      std::string motors;
      for (int m = 0; m < kStatusMotors; ++m) {
        if (motorStatusWord_[static_cast<size_t>(m)] & 0x700)
          motors += (motors.empty() ? "" : ", ") + std::to_string(m);
      }
      if (!motors.empty()) text += " (motor " + motors + ")";
    } else {
      for (int m = 0; m < kStatusMotors && text.empty(); ++m) {
        const uint16_t word = motorStatusWord_[static_cast<size_t>(m)];
        if (word & 0x100) {
          text = "motor " + std::to_string(m) + " hard limit-";
          code = 29016;
        } else if (word & 0x200) {
          text = "motor " + std::to_string(m) + " hard limit+";
          code = 29017;
        } else if (word & 0x400) {
          text = "motor " + std::to_string(m) + " FERR";
          code = 29005;
        }
      }
      if (text.empty()) {
        text = "controller disarmed unexpectedly";
        code = 29018;
      }
    }
    controller_.raiseSafetyFault(code, text);
    return;
  }
  const uint32_t fresh = (bits & 0xFFF00000u) & ~reportedWhileOn_;
  if (fresh == 0) return;
  reportedWhileOn_ |= fresh;
  int code = 0;
  std::string text = faultCauseText(fresh, &code);
  char word[16];
  std::snprintf(word, sizeof word, "0x%08X", fresh);
  text = "controller reports: " + text + " [" + word + "] (drive still on)";
  if ((fresh & 0x00100000u) && extendedError_ != 0) {
    text = formatControllerError(text, extendedError_);
    code = extendedError_;
  }
  if (fresh & kFifoOverflowBit) {
    // The vectors the card could not take are gone: the next one it runs
    // starts where they would have ended, a jump no resend can undo.
    const DriverConfig& c = controller_.config();
    const double most = mostQueued(c.servoPeriod, c.fifoPollMs, c.fifoTargetVectors);
    stopStream(kFifoOverflowCode,
               text +
                   ": it lost vectors its motion FIFO could not take, so the machine would skip part of "
                   "the path; the program was stopped. The stream keeps up to " +
                   std::to_string(std::llround(most)) + " vectors queued (tarvik.servoRateHz " +
                   formatNumber(c.servoPeriod > 0 ? 1.0 / c.servoPeriod : 0.0) + ", tarvik.fifoPollMs " +
                   formatNumber(c.fifoPollMs) + ", tarvik.fifoTargetVectors " +
                   std::to_string(c.fifoTargetVectors) + ") for a FIFO of " +
                   std::to_string(kCardFifoVectors) +
                   ": on a controller whose FIFO holds fewer, lower tarvik.fifoTargetVectors or "
                   "tarvik.fifoPollMs");
    return;
  }
  controller_.logError(code, text);
}

}  // namespace bxtarvik
