// Arming switches the card's drive on after checking that it is safe to;
// disarming switches it off and brings the planner, the aux motors and the
// card cycles to a consistent stop. A safety fault is a disarm the driver
// forces itself, latched until the next successful arm. Worker thread only.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <utility>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "link/arm_confirm.h"
#include "link/link_codes.h"
#include "link/text_util.h"
#include "stream/card_status.h"
#include "stream/fifo_pacing.h"
#include "stream/gantry_slaves.h"
#include "wire/frame_header.h"
#include "wire/refusal_codes.h"

namespace bxtarvik {
namespace {

constexpr uint32_t kCardEstop = 0x4000;
constexpr int kArmReplyMs = 600;
constexpr int kArmTries = 3;

}  // namespace

int BxTarvikController::motorOutputKind(const MotorRecord& r) const {
  if (r.inputSrc == 0 && planner_ != nullptr && motorRole(r.motor) != 0) return 3;
  return r.inputSrc;
}

void BxTarvikController::processEnableRequest() {
  const int request = takeEnableRequest();
  if (request >= 0) armDrive(request == 1);
  // A disable that came in while the arm ran is taken in this period.
  if (request == 1 && takeWaitingDisable()) armDrive(false);
  disarmAfterEndedRequest();
  if (!armPending_) return;
  StreamWorker* w = worker_.get();
  StatusSeen status;
  if (w != nullptr) status = StatusSeen{true, w->statusSerial(), w->lastStatusNs(), w->statusBits()};
  const ArmCheck check = checkArmConfirmation(armWatch_, status, clock_.nowNs(),
                                              static_cast<int64_t>(config_.linkTimeoutMs) * 1'000'000);
  if (check == ArmCheck::Waiting) return;
  armPending_ = false;
  if (check == ArmCheck::DriveOff && armed) {
    const std::string causes = faultCauseText(status.bits);
    char word[16];
    std::snprintf(word, sizeof word, "0x%08X", status.bits);
    logError(linkcode::kArmNotConfirmed, "unable to ARM — controller status does not show DRIVE_ON" +
                                             (causes.empty() ? std::string() : " (" + causes + ")") +
                                             " [sys " + word + "]");
    armDrive(false);
  }
}

void BxTarvikController::disarmAfterEndedRequest() {
  // The disable that ended a request or held motion back is taken now. An
  // arm it cut short may have reached the card: that disarm goes out now,
  // also when the host has asked for an arm again since.
  const bool ended = session.takeEndedByDisarm();
  const bool held = std::exchange(motionHeld_, false);
  if (((ended || held) && takeWaitingDisable()) || session.armCutShort()) armDrive(false);
}

bool BxTarvikController::takeWaitingDisable() {
  const uint32_t disables = disables_.load();
  int disable = 0;
  const bool taken = enableRequest.compare_exchange_strong(disable, -1);
  // Taken, or replaced by a later request: either way it is dealt with.
  disablesTaken_ = disables;
  return taken;
}

SessionPorts::ArmSend BxTarvikController::sendArmUnlessDisarmed(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(armSendMutex_);
  if (disarmRequested()) return SessionPorts::ArmSend::kDisarmRequested;
  return sendToCard(data, size) ? SessionPorts::ArmSend::kSent : SessionPorts::ArmSend::kSendFailed;
}

BxTarvikController::MotionSend BxTarvikController::sendMotion(const uint8_t* data, size_t size) {
  if (motionSendHook_) motionSendHook_(MotionSendPoint::kBeforeCheck);
  // Marked before the check: a disable counted after the check waits until
  // the send has gone; one counted before it is seen here.
  motionSending_.store(true);
  if (disables_.load() != disablesTaken_) {
    motionSending_.store(false);
    motionHeld_ = true;
    return MotionSend::kHeld;
  }
  if (motionSendHook_) motionSendHook_(MotionSendPoint::kBeforeSend);
  const bool sent = sendToCard(data, size);
  motionSending_.store(false);
  return sent ? MotionSend::kSent : MotionSend::kSendFailed;
}

void BxTarvikController::takeLateDriveAnswer(const FrameHeader& answer) {
  if (!lateArmWatch_) return;
  lateArmWatch_ = false;
  if (answer.refused() || armed) return;
  logWarn(linkcode::kLateArmAnswer,
          "the controller answered an arm that a disable had cut short — switching its drive off again");
  if (card_.socket().isOpen()) session.enableDrive(false, 0, kArmReplyMs, kArmTries);
}

bool BxTarvikController::armDrive(bool arm) {
  StreamWorker* w = worker_.get();
  if (!arm) {
    if (tuner.tunedMotor() >= 0) tuner.disable("the machine was disabled");
    // An arm that a disable cut short is disarmed as an armed drive is, and
    // an answer to it that still comes is watched for.
    const bool cutShort = session.takeArmCutShort();
    if (cutShort) lateArmWatch_ = true;
    const bool wasArmed = armed.exchange(false);
    if (wasArmed || cutShort) {
      setEnableSignal(false);
      resetUnusedAnalogOutputs();
      if (w != nullptr) w->syncPlannerPositions();
      if (card_.socket().isOpen()) session.enableDrive(false, 0, kArmReplyMs, kArmTries);
      if (planner_ != nullptr) {
        bxAPI_tp_set_aux_armed(planner_, 0);
        bxAPI_tp_aux_stop_all(planner_);
        bxAPI_io_diag_set(io(), bxdiag::kSysArmed, 0);
      }
      logInfo(linkcode::kDisarmed, "machine disarmed");
      recordScopeEvent(11, 0, nullptr);
      homing.onDisarm();
      probe.abandon("machine disabled");
    }
    armPending_ = false;
    return true;
  }

  if (!online) {
    logError(linkcode::kCannotArmOffline, "cannot arm: no Tarvik controller online");
    return false;
  }
  // At a rate whose run per period its FIFO cannot keep queued, the card
  // would be starved or overfilled.
  if (const std::string why = servoRateNotCarried(config_.servoPeriod, config_.fifoPollMs,
                                                  config_.fifoTargetVectors, config_.fifoPollMsSet);
      !why.empty()) {
    logError(linkcode::kServoRateNotCarried, "cannot arm: " + why);
    return false;
  }
  if (tuner.tunedMotor() >= 0) {
    logError(linkcode::kCannotArmTuning,
             "cannot enable: PID tuning has motor " + std::to_string(tuner.tunedMotor()) +
                 " enabled — disable it on the PID Filter page (or close Config) first");
    return false;
  }
  if (pcEstopActive()) {
    logError(linkcode::kCannotArmEstopInput,
             "cannot arm: the E-Stop input is active — release the E-Stop and retry");
    return false;
  }
  // An arm always takes the full path, also when the card already shows its
  // drive on: the stream, the driver flags and the positions start afresh.
  const uint32_t status = w != nullptr ? w->statusBits() : 0;
  if ((status & kCardEstop) != 0) {
    logError(
        linkcode::kCannotArmCardEstop,
        "cannot arm: E-STOP condition is active on the controller — remove the E-Stop condition and retry");
    session.enableDrive(false, 0, kArmReplyMs, kArmTries);
    return false;
  }
  if (w != nullptr) w->configurePackerAxes();

  // Motor mask. The card's enable mask has 16 bits: a motor above 15 that
  // belongs in it refuses the arm rather than staying silently disabled.
  uint16_t mask = 0;
  std::string beyondMask;
  if (config_.axes.empty()) {
    mask = cardInfo.motorCount >= 16 ? 0xFFFF
                                     : static_cast<uint16_t>((1u << std::max(cardInfo.motorCount, 0)) - 1);
  } else {
    for (const MotorRecord& r : config_.axes) {
      const int m = r.motor;
      if (m < 0 || (cardInfo.valid && m >= cardInfo.motorCount) || !motorChannelExists(r, boardId, cardInfo))
        continue;
      if (r.inputSrc == 3 && !(planner_ != nullptr && motorRole(m) != 0)) continue;
      if (m < 16) {
        mask |= static_cast<uint16_t>(1u << m);
      } else {
        appendListNumber(beyondMask, m);
      }
    }
  }
  if (!beyondMask.empty()) {
    logError(
        linkcode::kMotorBeyondMask,
        "cannot arm: motor(s) " + beyondMask +
            " cannot be enabled — the controller's enable mask covers motors 0-15 only; move them to motors "
            "0-15 or set their Output type to Disabled");
    return false;
  }

  if (planner_ != nullptr) {
    uint32_t flags = 0;
    for (const MotorRecord& r : config_.axes) {
      const int m = r.motor;
      if (m < 0 || m > 15 || (mask & (1u << m)) == 0) continue;
      if (motorRole(m) == 1 && motorOutputKind(r) == 3) flags |= 1u << m;
    }
    bx_tp_set_driver_flags(planner_, flags);
    syncGantrySlaves(mask);
  }

  lateArmWatch_ = false;  // an answer from here on belongs to this arm
  if (!session.enableDrive(true, mask, kArmReplyMs, kArmTries)) {
    const int32_t code = session.lastError();
    if (code != 0) {
      logError(code, formatControllerError("unable to arm", code));
    } else if (disarmRequested()) {
      // Cut short: the disable follows at once. Trying enable again is no
      // advice after an E-Stop.
      logError(linkcode::kNoArmAnswer, "unable to arm — the disable came before the controller answered");
    } else {
      logError(linkcode::kNoArmAnswer, "unable to arm — no response from the controller, try enable again");
    }
    return false;
  }

  if (w != nullptr) {
    w->resetStream();
    if (session.armAnswerNs() >= 0) w->noteArmAnswer(session.armAnswerNs());
  }
  setEnableSignal(true);
  probe.onDisarm();
  rigidTap.onDisarm();
  threading.onDisarm();
  thc.onDriveArmed();
  syncPlannerToActual();
  safetyFault = false;
  safetyFaultText.clear();
  armed = true;
  if (planner_ != nullptr) {
    bxAPI_tp_set_aux_armed(planner_, 1);
    bxAPI_io_diag_set(io(), bxdiag::kSysArmed, 1);
    bxAPI_io_diag_set(io(), bxdiag::kSysFault, 0);
    bxAPI_io_diag_set_text(io(), bxdiag::kSysFaultCause, "");
    bxAPI_io_diag_set(io(), bxdiag::kSysFaultCode, 0);
  }
  armWatch_ = ArmWatch{clock_.nowNs(), w != nullptr ? w->statusSerial() : 0};
  armPending_ = true;
  logInfo(linkcode::kArmed, "machine armed");
  recordScopeEvent(10, 0, nullptr);
  return true;
}

void BxTarvikController::syncGantrySlaves(uint16_t mask) {
  StreamWorker* w = worker_.get();
  if (w == nullptr) return;
  const int entries = bxAPI_tp_motor_map_count(planner_);
  int synced = 0;
  for (int axis = 0; axis < 9; ++axis) {
    if (bxAPI_tp_axis_referenced(planner_, axis)) continue;
    BxMotorMap masterEntry;
    masterEntry.motor_idx = -1;
    std::vector<BxMotorMap> slaves;
    for (int i = 0; i < entries; ++i) {
      BxMotorMap entry;
      if (!bxAPI_tp_motor_map_get(planner_, i, &entry) || entry.axis_idx != axis) continue;
      if (entry.is_master) {
        masterEntry = entry;
      } else {
        slaves.push_back(entry);
      }
    }
    const int master = masterEntry.motor_idx;
    if (master < 0 || slaves.empty() || master > 15 || (mask & (1u << master)) == 0) continue;
    if (master >= kStatusMotors || (w->actualMask() & (1u << master)) == 0) continue;
    const double position = w->actualPosition(master);
    for (const BxMotorMap& slaveEntry : slaves) {
      const MotorRecord* record = motorRecord(slaveEntry.motor_idx);
      if (record == nullptr || record->absoluteEncoder) continue;
      // Where the first vector will command the slave, in its own direction
      // and scale: anything else is a step at the first vector.
      const double counts = slaveCountsFor(masterEntry, slaveEntry, position);
      if (!std::isfinite(counts)) continue;
      if (session.sendAxisPos(slaveEntry.motor_idx, static_cast<float>(counts))) ++synced;
    }
  }
  if (synced >= 1) {
    logInfo("gantry slave position synced to master (" + std::to_string(synced) + " motor(s))");
    clock_.sleepMs(50);
  }
}

void BxTarvikController::syncPlannerToActual() {
  if (planner_ == nullptr || config_.axes.empty()) return;
  uint32_t wanted = 0;
  for (const MotorRecord& r : config_.axes) {
    if (r.motor >= 0 && r.motor < kStatusMotors && (!cardInfo.valid || r.motor < cardInfo.motorCount))
      wanted |= 1u << r.motor;
  }
  std::array<double, kStatusMotors> position{};
  uint32_t have = 0;
  const int64_t deadline = clock_.nowNs() + 500'000'000;
  uint8_t buffer[kMaxDatagram];
  MotorStatusValues values;
  while ((have & wanted) != wanted && clock_.nowNs() < deadline) {
    const int n = receiveFromCard(buffer, sizeof buffer, 60);
    if (n < 9) continue;
    FrameHeader header;
    if (!FrameHeader::read(buffer, static_cast<size_t>(n), header) || header.base() != msg::MOTOR_STATUS)
      continue;
    if (!decodeMotorStatus(buffer, static_cast<size_t>(n), values)) continue;
    for (int m = 0; m < kStatusMotors; ++m) {
      const double value = values.real[kActual][static_cast<size_t>(m)];
      if ((values.mask[kActual] & (1u << m)) && std::isfinite(value)) {
        position[static_cast<size_t>(m)] = value;
        have |= 1u << m;
      }
    }
  }
  if (StreamWorker* w = worker_.get()) {
    for (int m = 0; m < kStatusMotors; ++m) {
      const uint32_t bit = 1u << m;
      if ((wanted & bit) && !(have & bit) && (w->actualMask() & bit)) {
        position[static_cast<size_t>(m)] = w->actualPosition(m);
        have |= bit;
      }
    }
  }
  std::string missing;
  for (int m = 0; m < kStatusMotors; ++m) {
    if ((wanted & (1u << m)) && !(have & (1u << m))) appendListNumber(missing, m);
  }
  if (!missing.empty()) {
    logWarn(
        linkcode::kPlannerNotSynced,
        "planner NOT synced to actual on motor(s) " + missing +
            " — the controller has not reported their position since it connected. Their position may be "
            "stale: check the DRO against the machine before zeroing or running, and disable/enable to try "
            "again");
  }
  for (const MotorRecord& r : config_.axes) {
    const int m = r.motor;
    if (m < 0 || m >= kStatusMotors || !(have & (1u << m))) continue;
    const double counts = position[static_cast<size_t>(m)];
    const std::string countText = std::to_string(static_cast<long long>(counts));
    switch (motorRole(m)) {
      case 1:
        bx_tp_sync_motor_position(planner_, m, counts);
        logInfo("planner synced to actual on axis " + std::to_string(m) + " = " + countText + " counts");
        break;
      case 2:
        bxAPI_tp_aux_sync_pos(planner_, m, counts);
        logInfo("aux motor " + std::to_string(m) + " synced to actual = " + countText + " counts");
        break;
      default:
        break;
    }
  }
}

void BxTarvikController::raiseSafetyFault(int code, const std::string& cause) {
  if (safetyFault.exchange(true)) {
    log_.log(kLogError, code, "(fault already latched) " + cause, true);
    return;
  }
  safetyFaultText = cause;
  recordScopeEvent(12, 0, cause.c_str());
  if (planner_ != nullptr) {
    // Published before the planner is aborted, the flag last (whoever sees
    // it reads this fault's cause and code). An aborted planner reads as
    // done: a host that saw it done before the fault would take the run for
    // finished, and the disarm below may wait out three unanswered attempts.
    bxAPI_io_diag_set(io(), bxdiag::kSysArmed, 0);
    bxAPI_io_diag_set_text(io(), bxdiag::kSysFaultCause, cause.c_str());
    bxAPI_io_diag_set(io(), bxdiag::kSysFaultCode, code);
    bxAPI_io_diag_set(io(), bxdiag::kSysFault, 1);
    bxAPI_tp_abort(planner_);
    bxAPI_tp_set_aux_armed(planner_, 0);
  }
  armed = false;
  armPending_ = false;
  homing.onDisarm();
  probe.abandon("controller offline / fault");
  tuner.endBySafetyFault(cause);
  setEnableSignal(false);
  if (card_.socket().isOpen()) session.enableDrive(false, 0, kArmReplyMs, kArmTries);
  log_.log(kLogError, code, "SAFETY FAULT: " + cause + " — motion aborted, drive disarmed", true);
}

void BxTarvikController::checkArmBlock() {
  if (planner_ == nullptr) return;
  struct Use {
    int motor;
    MotorOutputKind outputType;
    int outputId;
  };
  std::vector<Use> uses;
  for (const MotorRecord& r : config_.axes) {
    if (r.motor < 0 || (cardInfo.valid && r.motor >= cardInfo.motorCount)) continue;
    const MotorRecord sent = buildAxisConfig(r);
    const bool inUse = sent.inputSrc != 0 || motorRole(r.motor) != 0;
    if (inUse && sent.outputType != MotorOutputKind::kDisabled && sent.outputType != MotorOutputKind::kDrive)
      uses.push_back({r.motor, sent.outputType, sent.outputId});
  }
  std::string text;
  for (size_t i = 0; i < uses.size() && text.empty(); ++i) {
    for (size_t j = i + 1; j < uses.size(); ++j) {
      if (uses[i].outputType != uses[j].outputType || uses[i].outputId != uses[j].outputId) continue;
      text = "motors " + std::to_string(uses[i].motor) + " and " + std::to_string(uses[j].motor) +
             " are both on " +
             (uses[i].outputType == MotorOutputKind::kStepGenerator ? "step generator" : "analog output") +
             " " + std::to_string(uses[i].outputId) + " - give each its own output on the Motors tab";
      break;
    }
  }
  bxAPI_io_diag_set(io(), bxdiag::kSysArmBlocked, text.empty() ? 0 : 1);
  bxAPI_io_diag_set_text(io(), bxdiag::kSysArmBlock, text.c_str());
}

}  // namespace bxtarvik
