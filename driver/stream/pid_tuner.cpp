/*
 * Tunes one motor's servo loop while the machine stays disarmed. Host calls check what they are
 * given and store a request under mutex_; tick() on the worker takes the stored requests together
 * and handles them in a fixed order: start or end of tuning, gains, cancel, test move, then the
 * watch for faults. tunedMotor_ links both sides: it is -1 without tuning, startTuning() sets it
 * once the card has enabled the motor, and disable() or endQuietly() clears it. A 0 from a host
 * call means the request was stored; its outcome shows later in the status text.
 */
#include "stream/pid_tuner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "stream/card_status.h"
#include "stream/cycle_codes.h"
#include "stream/cycle_ports.h"
#include "wire/cycle_messages.h"
#include "wire/frame_header.h"
#include "wire/refusal_codes.h"

namespace bxtarvik {
namespace {

constexpr int kReplyMs = 1000;
constexpr int kEnableMs = 600;
constexpr int kEnableTries = 3;
// For 600 ms after the enable, watch() accepts a clear drive-on bit, so a status that does not
// show the drive yet cannot end the tuning.
constexpr int64_t kDriveOnGraceNs = 600'000'000;
constexpr uint32_t kDriveOn = 0x1;
constexpr uint32_t kCardEstop = 0x4000;
// The card's enable mask has 16 bits.
constexpr int kEnableMaskMotors = 16;
constexpr const char* kMachineDisabled = "the machine was disabled";

std::string motorText(int m) { return "motor " + std::to_string(m); }

// Works on a copy, so the motor's stored record keeps its own gains and the fields not set here
// pass through unchanged.
MotorRecord withGains(MotorRecord r, const PidGains& g) {
  r.pidEnabled = g.pidEnabled;
  r.pgain = g.pgain;
  r.igain = g.igain;
  r.dgain = g.dgain;
  r.deadband = g.deadband;
  r.maxErrorI = g.maxErrorI;
  r.bias = g.bias;
  r.velFFGain = g.velFFGain;
  r.lowPassFilter = g.lowPassFilter;
  r.mfe = g.mfe;
  return r;
}

}  // namespace

void buildTuneMoveMessage(int motor, double distance, double velocity, double accel, bool backAndForth,
                          double k, uint32_t sequence, uint8_t (&out)[kTuneGainsBytes]) {
  TuneGains r;
  r.mode = backAndForth ? 0x8002 : 0x8004;
  r.motor = static_cast<uint16_t>(motor);
  // All three quantities take the same factor before they narrow to float: a distance of 2 with k
  // 25.4 goes out as 50.8.
  r.distance = static_cast<float>(distance * k);
  r.acceleration = static_cast<float>(accel * k);
  r.velocity = static_cast<float>(velocity * k);
  r.sequence = sequence;
  encodeTuneGains(r, out);
}

// --- host threads ---

int PidTuner::checkMotorLocked(int motor) const {
  if (motor < 0) return tune_result::kRefused;
  // A count of 0 means the card's motor count is not known, and the limit is then skipped.
  if (snapshot_.cardMotorCount > 0 && motor >= snapshot_.cardMotorCount) return tune_result::kRefused;
  // The bound is tested before the array is indexed; an output type of -1 marks a motor without a
  // record.
  if (motor >= kSnapshotMotors || snapshot_.outputType[static_cast<size_t>(motor)] < 0)
    return tune_result::kRefused;
  return 0;
}

// Stores the request for tick(); a later call replaces one not yet taken. Switching off ignores
// the motor number and ends whatever tuning runs.
int PidTuner::enable(int motor, bool on) {
  if (!ports_.machine.online()) return tune_result::kOffline;
  if (on && ports_.machine.armed()) return tune_result::kArmed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!snapshot_.valid) return tune_result::kOffline;
    if (!on) {
      requestedMotor_ = kEndTuning;
      return 0;
    }
    if (checkMotorLocked(motor) != 0) return tune_result::kRefused;
    if (motor < kEnableMaskMotors) {
      requestedMotor_ = motor;
      return 0;
    }
  }
  // The lock's block has ended here because statusText() locks the same mutex, which is not
  // recursive.
  statusText(motorText(motor) +
                 " cannot be enabled for tuning — the controller's enable mask covers motors 0-15 only",
             -1);
  return tune_result::kRefused;
}

int PidTuner::move(int motor, double distance, double velocity, double accel, bool flag) {
  if (!ports_.machine.online()) return tune_result::kOffline;
  // The test for a negative motor matters: without tuning tunedMotor_ is -1, and a caller passing
  // -1 would otherwise match it.
  if (motor != tunedMotor_.load() || motor < 0) return tune_result::kNotTuned;
  // Every value reaches the card as a float: none may be infinite or NaN.
  if (!std::isfinite(distance) || !std::isfinite(velocity) || !std::isfinite(accel) || !(velocity > 0) ||
      !(accel > 0))
    return tune_result::kRefused;
  // There is one slot for a move: a second call before the next tick() replaces the first. The
  // distance may be negative, while velocity and acceleration must be above zero.
  std::lock_guard<std::mutex> lock(mutex_);
  moveDistance_ = distance;
  moveVelocity_ = velocity;
  moveAccel_ = accel;
  moveFlag_ = flag;
  movePending_ = true;
  return 0;
}

// Needs no tuning in progress, unlike move(). Gains and motor number are stored under one lock so
// that tick() cannot pair them wrongly.
int PidTuner::setPid(int motor, const PidGains& gains) {
  if (!ports_.machine.online()) return tune_result::kOffline;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!snapshot_.valid) return tune_result::kOffline;
  if (checkMotorLocked(motor) != 0) return tune_result::kRefused;
  gains_ = gains;
  gainsMotor_ = motor;
  gainsPending_ = true;
  return 0;
}

// Stops short of ending the tuning: tick() sends TUNE_MOVE for the motor, which stays enabled.
int PidTuner::cancel(int motor) {
  if (motor != tunedMotor_.load() || motor < 0) return tune_result::kNotTuned;
  std::lock_guard<std::mutex> lock(mutex_);
  cancelRequested_ = true;
  return 0;
}

void PidTuner::dropMotionRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tests for a motor number, so a waiting kEndTuning (-1) survives and the tuning still gets
  // ended. Waiting gains and a cancel are kept as well.
  if (requestedMotor_ >= 0) requestedMotor_ = kNoRequest;
  movePending_ = false;
}

void PidTuner::status(int motor, PidTuneStatus* out) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  // Read once so that the fields below agree: with motor 3 tuned, a query for motor 5 gives
  // isTuned 0 and otherMotor 3.
  const int tuned = tunedMotor_.load();
  out->online = ports_.machine.online() ? 1 : 0;
  out->isTuned = tuned >= 0 && motor == tuned ? 1 : 0;
  out->otherMotor = tuned >= 0 && motor != tuned ? tuned : -1;
  out->armed = ports_.machine.armed() ? 1 : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (motor >= 0 && motor < kSnapshotMotors)
    out->servoOutput =
        snapshot_.outputType[static_cast<size_t>(motor)] == static_cast<int8_t>(MotorOutputKind::kAnalog);
  out->newFirmware = snapshot_.firmware > 0x746 ? 1 : 0;
  out->code = statusCode_;
  out->error = statusError_ ? 1 : 0;
  // Longer text is cut so that the terminating zero still fits.
  const size_t n = std::min(statusText_.size(), sizeof out->text - 1);
  std::memcpy(out->text, statusText_.data(), n);
  out->text[n] = '\0';
}

void PidTuner::statusText(const std::string& text, int code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    statusText_ = text;
    // A code of -1 means an error without a controller code: the status then shows code 0 with
    // error 1, while a plain 0 is a success message.
    statusCode_ = std::max(code, 0);
    statusError_ = code != 0;
  }
  if (code != 0) {
    ports_.log.log(kLogError, std::max(code, 0), "PID tuning: " + text);
  } else {
    ports_.log.log(kLogInfo, 0, "PID tuning: " + text);
  }
}

// --- stream worker ---

void PidTuner::publishSnapshot() {
  Snapshot s;
  s.valid = true;
  // Motors without a record must read -1; the array's default of 0 would pass checkMotorLocked()
  // as a real output type.
  s.outputType.fill(-1);
  for (int m = 0; m < kSnapshotMotors; ++m) {
    if (const MotorRecord* r = ports_.machine.motorRecord(m))
      s.outputType[static_cast<size_t>(m)] = static_cast<int8_t>(r->outputType);
  }
  s.cardMotorCount = ports_.machine.cardInfo().valid ? ports_.machine.cardInfo().motorCount : 0;
  s.firmware = ports_.machine.firmwareNumber();
  // The snapshot is built before the lock is taken, so host threads wait for no more than the
  // copy.
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_ = s;
}

void PidTuner::tick() {
  publishSnapshot();
  int requested;
  bool gainsPending, movePending, cancelRequested;
  int gainsMotor;
  PidGains gains;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each request is swapped for its empty value as it is read, so it runs once. The lock ends
    // before the work starts, since the calls below reach statusText(), which takes it again.
    requested = std::exchange(requestedMotor_, kNoRequest);
    gainsPending = std::exchange(gainsPending_, false);
    gainsMotor = gainsMotor_;
    gains = gains_;
    movePending = std::exchange(movePending_, false);
    cancelRequested = std::exchange(cancelRequested_, false);
  }
  if (requested == kEndTuning) {
    disable("axis disabled");
  } else if (requested >= 0) {
    startTuning(requested);
  }
  // Comes after the start because startTuning() sends the motor's recorded settings; gains sent
  // earlier would be overwritten by them.
  if (gainsPending && gainsMotor >= 0) applyGains(gainsMotor, gains);
  // A disable ended a request to the card: the tuning ends as the disable
  // ends it, before any move goes out.
  if (ports_.machine.requestEndedByDisarm()) {
    disable(kMachineDisabled);
    return;
  }
  // Read again here, as the steps above may have started, switched or ended the tuning.
  const int tuned = tunedMotor_.load();
  if (tuned < 0) return;
  if (cancelRequested) sendMove(tuned);
  if (movePending) {
    double distance, velocity, accel;
    bool flag;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      distance = moveDistance_;
      velocity = moveVelocity_;
      accel = moveAccel_;
      flag = moveFlag_;
    }
    uint8_t message[kTuneGainsBytes];
    // Without metric units the factor is 25.4. The sequence number is raised before use, so the
    // first move carries 1 and each later one a new number.
    buildTuneMoveMessage(tuned, distance, velocity, accel, flag,
                         ports_.machine.config().metricUnits ? 1.0 : 25.4, ++moveSequence_, message);
    ports_.card.sendMotionToCard(message, sizeof message);
  }
  watch();
}

void PidTuner::applyGains(int motor, const PidGains& gains) {
  const MotorRecord* record = ports_.machine.motorRecord(motor);
  if (record == nullptr) return;  // no record: nothing to tune
  // The motor's own record: its downloaded form may mark it unused, and
  // without its output type the loop-on flag would follow the gains alone.
  const MotorRecord sent = withGains(*record, gains);
  if (ports_.machine.sendAxisPid(sent, kReplyMs)) {
    statusText("gains applied to " + motorText(motor) + " (P " + std::to_string(gains.pgain) + ", I " +
                   std::to_string(gains.igain) + ", D " + std::to_string(gains.dgain) + ")",
               0);
  } else if (!ports_.machine.requestEndedByDisarm()) {
    // A request ended by a disarm is not reported here: tick() asks the same question right after
    // this call and ends the tuning.
    statusText("the controller did not take the gains for " + motorText(motor), -1);
  }
}

void PidTuner::watch() {
  const uint32_t bits = ports_.stream.statusBits();
  // Both E-Stop checks stand before the grace period, so they end the tuning even in its first 600
  // ms.
  if (ports_.machine.pcEstopActive()) {
    disable("E-Stop input");
    return;
  }
  if ((bits & kCardEstop) != 0) {
    disable("E-Stop");
    return;
  }
  if (ports_.clock.nowNs() - tuningStart_ <= kDriveOnGraceNs || (bits & kDriveOn) != 0) return;
  // The card's fault bits are asked first; the motor's own status word serves when they give no
  // text.
  std::string cause = faultCauseText(bits);
  if (!cause.empty()) {
    cause = " (" + cause + ")";
  } else {
    const int m = tunedMotor_.load();
    const uint16_t word = m >= 0 && m < kStatusMotors ? ports_.stream.motorStatusWord(m) : 0;
    // One cause is named, following error before the limits: a word of 0x500 reads as following
    // error although 0x100 is set too.
    if (word & 0x400) {
      cause = " (following error)";
    } else if (word & 0x100) {
      cause = " (hard limit-)";
    } else if (word & 0x200) {
      cause = " (hard limit+)";
    }
  }
  disable("the controller disabled the axis" + cause);
}

void PidTuner::startTuning(int motor) {
  const int tuned = tunedMotor_.load();
  if (motor == tuned) return;
  // The former motor is disabled before the new one is enabled, so the tuner does not leave two
  // motors on.
  if (tuned >= 0) disable("switched to another motor");
  // Checked again although enable() did so: the machine may have been armed between the host's
  // request and this period.
  if (ports_.machine.armed()) {
    statusText("the machine is enabled - disable it before tuning", -1);
    return;
  }
  if (ports_.machine.safetyFault() || ports_.machine.pcEstopActive() ||
      (ports_.stream.statusBits() & kCardEstop) != 0) {
    statusText("cannot enable: E-Stop or a safety fault is active", -1);
    return;
  }
  const MotorRecord* record = ports_.machine.motorRecord(motor);
  if (record == nullptr || record->outputType == MotorOutputKind::kDisabled) {
    statusText(motorText(motor) + " has no output - set Output type first", -1);
    return;
  }
  if (motor >= kEnableMaskMotors) {
    statusText(motorText(motor) +
                   " cannot be enabled for tuning — the controller's enable mask covers motors 0-15 only",
               -1);
    return;
  }
  // The motor's recorded settings go to the card before the drive is enabled, so the loop does not
  // start on the gains of an earlier trial.
  ports_.machine.sendAxisPid(ports_.machine.axisConfig(*record), kReplyMs);
  // Cleared so that the code read after a failed enable belongs to this attempt.
  ports_.machine.clearLastCardError();
  // The mask holds the one motor's bit: motor 3 gives 0x0008.
  if (ports_.machine.enableDrive(true, static_cast<uint16_t>(1u << motor), kEnableMs, kEnableTries)) {
    ports_.machine.setEnableSignal(true);
    // Stored after the card's consent, so until then move() and cancel() answer kNotTuned.
    tunedMotor_.store(motor);
    tuningStart_ = ports_.clock.nowNs();
    ports_.machine.recordScopeEvent(10, motor, "PID tune");
    statusText(motorText(motor) + " enabled for tuning (the machine stays disabled)", 0);
    return;
  }
  if (ports_.machine.requestEndedByDisarm()) {
    statusText(motorText(motor) + " disabled: " + kMachineDisabled, -1);
    return;
  }
  const int32_t code = ports_.machine.lastCardError();
  // Without a card code -1 is passed, since 0 would make statusText() report success.
  statusText(formatControllerError("the controller refused to enable " + motorText(motor), code),
             code != 0 ? code : -1);
}

void PidTuner::disable(const std::string& reason) {
  // Taking the motor and clearing it in one step makes a repeated call return without sending or
  // reporting anything.
  const int motor = tunedMotor_.exchange(-1);
  if (motor < 0) return;
  const bool online = ports_.machine.online();
  if (online) {
    sendMove(motor);
    ports_.machine.enableDrive(false, 0, kEnableMs, kEnableTries);
  }
  ports_.machine.setEnableSignal(false);
  ports_.machine.resetUnusedAnalogOutputs();
  // Test moves go straight to the card, past the planner, so its positions have to be brought back
  // in line afterwards.
  if (online) ports_.stream.syncPlannerPositions();
  ports_.machine.recordScopeEvent(11, motor, "PID tune");
  // This exact text comes from tick() when the host asked for the end, and it alone is logged as
  // information. Both places must change together.
  if (reason == "axis disabled") {
    statusText(motorText(motor) + " disabled", 0);
  } else if (!reason.empty()) {
    statusText(motorText(motor) + " disabled: " + reason, -1);
  } else {
    statusText(motorText(motor) + " disabled", -1);
  }
}

// Ends the tuning in the driver alone: unlike disable() it sends nothing to the card and leaves
// the enable signal and the planner positions as they are.
void PidTuner::endQuietly(const std::string& text, const char* fallback) {
  const int motor = tunedMotor_.exchange(-1);
  if (motor < 0) return;
  statusText(motorText(motor) + " tuning ended: " + (text.empty() ? std::string(fallback) : text), -1);
}

void PidTuner::endBySafetyFault(const std::string& text) { endQuietly(text, "safety fault"); }

void PidTuner::abandon(const std::string& text) { endQuietly(text, "controller offline"); }

// True claims the answer, whether accepted or refused. A refused test move is reported but leaves
// the motor enabled; a refused TUNE_MOVE is claimed without a message.
bool PidTuner::onAnswer(const FrameHeader& answer) {
  const uint32_t base = answer.base();
  if (base != msg::TUNE_MOVE && base != msg::SET_TUNE_GAINS) return false;
  if (base == msg::SET_TUNE_GAINS && answer.refused()) {
    const int32_t code = answer.code();
    statusText(formatControllerError("test move refused", code), code != 0 ? code : -1);
  }
  return true;
}

// Carries the motor number and no distance or speed. A cancel sends it, and disable() sends it
// before switching the drive off.
void PidTuner::sendMove(int motor) {
  uint8_t message[kShortCommandBytes];
  encodeTuneMove(static_cast<uint32_t>(motor), message);
  ports_.card.sendToCard(message, sizeof message);
}

}  // namespace bxtarvik
