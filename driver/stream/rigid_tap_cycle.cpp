/*
 * Runs a rigid tap as one sequence on the card, from the planner's request to the report back.
 * takeRequest claims the request, step waits for the card's queue to empty, and start works out
 * the job, sends it and sets a time limit. onAnswer moves the cycle on to tapping once the card
 * accepts, and step then watches the status bits. Finished and failed taps pass through settling,
 * which puts the planner's positions back in step, while onDisarm and abandon go straight to idle.
 * reported_ keeps a failed tap from being reported as done after settling.
 */
#include "stream/rigid_tap_cycle.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "bxcore/planner_api.h"
#include "platform/clock.h"
#include "stream/cycle_codes.h"
#include "stream/cycle_ports.h"
#include "wire/cycle_messages.h"
#include "wire/frame_header.h"
#include "wire/refusal_codes.h"

namespace bxtarvik {
namespace {

constexpr int64_t kQueueWaitNs = 3'000'000'000;
constexpr int64_t kAckWaitNs = 1'000'000'000;
constexpr int64_t kFinishedAfterAckNs = 500'000'000;
constexpr uint16_t kMotorBusy = 0x10;
constexpr uint32_t kSettleFlags = 0x18;

// The negated comparison also catches NaN, which becomes 0. Casting an out-of-range double to an
// integer is undefined in C++, so both ends are clamped first.
int32_t saturateI32(double v) {
  if (!(v > INT32_MIN)) return std::isnan(v) ? 0 : INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

bool fitsFloat(double v) { return std::isfinite(v) && std::fabs(v) <= FLT_MAX; }

// The counts of one motor unit of a drive: its own setting, else the motor
// map entry's.
double driveCountsPerUnit(BxTP* planner, const BxMotorMap& entry) {
  double cpu = 0.0, velocity = 0.0, acceleration = 0.0;
  if (!bxAPI_tp_motor_drive_params(planner, entry.motor_idx, &cpu, &velocity, &acceleration) || !(cpu > 0))
    cpu = entry.counts_per_unit;
  return cpu;
}

}  // namespace

// Splits the hole into a full-speed part, a slow-down, a slow stretch and the spindle's coasting
// at the end, and lowers the speed when they do not fit. slowAt and cutOff come back as fractions
// of the depth. With pitch 1, 600 rpm, slow 120 rpm for 0.5 s, 0.5 drift revolutions, maximum 1200
// rpm and 1 s to slow down, a depth of 10 needs 1 + 2.667 + 0.5 = 4.167, so slowAt is 0.583 and
// cutOff 0.95.
TapCheck checkJob(double depth, double pitch, double rpm, double maxRpm, double minTapRpm, double minTapTimeS,
                  double driftRevs, double decelTimeS) {
  TapCheck r;
  if (!std::isfinite(depth) || !std::isfinite(pitch) || !std::isfinite(rpm)) {
    r.error = "rigid tap: depth, pitch or RPM is not a finite number - check the tapping cycle's words";
    return r;
  }
  if (depth <= 0 || pitch <= 0 || rpm <= 0) {
    r.error = "rigid tap: depth, pitch and RPM must all be above zero";
    return r;
  }
  if (maxRpm > 0 && rpm > maxRpm) rpm = maxRpm;
  const double slow = std::min(rpm, minTapRpm);
  // The configured time covers slowing from maximum to slow speed, so a lower speed takes a
  // proportional share: (600 - 120) / (1200 - 120) of 1 s is 0.444 s. Without a usable maximum the
  // whole time counts.
  const double decel = maxRpm > slow ? decelTimeS * (rpm - slow) / (maxRpm - slow) : decelTimeS;
  const double slowDist = slow / 60.0 * minTapTimeS * pitch;
  double decelDist = (slow + rpm) * 0.5 / 60.0 * decel * pitch;
  const double drift = pitch * driftRevs;
  if (slowDist + decelDist + drift > depth) {
    decelDist = depth - slowDist - drift;
    if (decelDist < 0 || decel <= 0) {
      r.error =
          "rigid tap: the hole is too shallow for the slow-down settings (Spindles/Threading/Tap tab: slow "
          "speed, time at slow speed, coast-down)";
      return r;
    }
    // Solves the average-speed formula above for the starting speed. In the same example a depth
    // of 3 leaves 1.5 for slowing down, which gives 1.5 / 0.444 * 120 - 120 = 285 rpm, and slowAt
    // becomes 0.
    rpm = std::fabs(decelDist / pitch / decel * 60.0 * 2.0 - slow);
    if (slow > rpm) {
      r.error =
          "rigid tap: the hole is too shallow for this speed - lower S, or the slow-down settings on the "
          "Spindles/Threading/Tap tab";
      return r;
    }
    r.lowered = true;
  }
  r.ok = true;
  r.rpm = rpm;
  r.slowAt = std::fabs((depth - (slowDist + decelDist + drift)) / depth);
  r.cutOff = std::fabs((depth - drift) / depth);
  return r;
}

// Claims a pending tap when its vector comes by, and does nothing while another tap is under way.
// The spindle and motor map are checked at once; a setup that cannot tap is reported as failed and
// goes to settling without a start message.
void RigidTapCycle::takeRequest(const BxMotorOutput& vector) {
  if (state_.load() != State::kIdle || vector.motion_code != 6 || vector.line <= 0) return;
  BxTP* planner = ports_.machine.planner();
  if (planner == nullptr || !bxAPI_tp_rigid_tap_pending(planner)) return;
  // Taken into a local buffer first, so a failed take leaves the previous request_ as it was.
  BxRigidTapRequest buffer{};
  buffer.size = sizeof(BxRigidTapRequest);
  if (bx_tp_tap_take(planner, &buffer) == 0) return;
  request_ = buffer;
  reported_ = false;
  sentOnCard_ = false;
  // Starts the wait for the queue; start() sets the same field again when the message goes out,
  // and the later time limits count from there.
  sentTime_ = ports_.clock.nowNs();
  state_ = State::kWaitingForQueue;

  const CycleSpindle spindle = ports_.machine.spindle0();
  if (!spindle.configured || !spindle.feedback) {
    finish(tap_code::kNoEncoder, "rigid tap: spindle 0 needs an encoder on the Spindles/Threading/Tap tab",
           false);
    return;
  }
  if (spindle.reversed) {
    finish(
        tap_code::kSpindleReversed,
        "rigid tap: spindle 0 is marked Reversed - rigid tapping needs M3 to turn it clockwise by wiring or "
        "VFD setting instead",
        false);
    return;
  }
  zMotor_ = -1;
  const int entries = bxAPI_tp_motor_map_count(planner);
  for (int i = 0; i < entries; ++i) {
    BxMotorMap entry;
    if (!bxAPI_tp_motor_map_get(planner, i, &entry) || !entry.is_master || entry.axis_idx != request_.axis)
      continue;
    zMotor_ = entry.motor_idx;
    zUnitCounts_ = driveCountsPerUnit(planner, entry);
    // Motor units per axis unit, negative for a reversed motor. With 1000 counts per axis unit,
    // scale 1 and 200 counts per motor unit it is 5.
    zScale_ = entry.counts_per_unit * entry.scale * (entry.reverse_direction ? -1.0 : 1.0) / zUnitCounts_;
    break;
  }
  // zMotor_ indexes the vector's motor array just below, so it has to be in range before that
  // read.
  if (zMotor_ < 0 || zMotor_ > 23) {
    finish(tap_code::kNoZMotor, "rigid tap: no motor is mapped to the Z axis", false);
    return;
  }
  zStart_ = vector.motor[zMotor_];
}

double RigidTapCycle::spindleMaxRpm() const { return ports_.machine.spindle0().maxRpm; }

// Converts the job into the card's units. Every real value is tested before it is narrowed to
// float, and the first that does not fit returns a message with ok still false and an error naming
// it. With zScale_ 5 and pitch 1.25 the gearing is 1 / 6.25 = 0.16 revolutions per motor unit.
TapStartMessage RigidTapCycle::buildStart(const TapCheck& check) const {
  const DriverConfig& c = ports_.machine.config();
  TapStartMessage m;
  RigidTapStart& f = m.fields;
  f.dwellMs = saturateI32(std::max(0.0, request_.dwell * 1000.0 + c.rigidTapRetractDelayMs));
  const double startDivisor = zUnitCounts_ > 0 ? zUnitCounts_ : 1.0;
  const double maxRpm = spindleMaxRpm();
  const struct {
    float* field;
    double value;
    const char* name;
  } reals[] = {
      {&f.depth, request_.travel * zScale_, "depth"},
      {&f.startPosition, zStart_ / startDivisor, "start position"},
      {&f.revolutionsPerUnit, 1.0 / (std::fabs(zScale_) * request_.pitch), "spindle revolutions per unit"},
      {&f.slowAt, check.slowAt, "slow-down point"},
      {&f.cutOff, check.cutOff, "cut-off point"},
      {&f.rpm, check.rpm, "tapping speed"},
      {&f.retractRpm, check.rpm * c.rigidTapRetractRatio, "retract speed"},
      {&f.slowRpm, std::min(check.rpm, c.rigidTapMinTapRpm), "slow speed"},
      {&f.maxRpm, maxRpm > 0 ? maxRpm : check.rpm, "spindle maximum"},
      {&f.feedForward, c.rigidTapFeedForward, "feed forward"},
      {&f.seekRpm, c.rigidTapSeekRpm, "index seek speed"},
  };
  for (const auto& r : reals) {
    if (!fitsFloat(r.value)) {
      m.error = std::string("rigid tap: the ") + r.name +
                " works out to a number the controller cannot take - check the tap's words, the Z motor's "
                "scale and the Spindles/Threading/Tap tab";
      return m;
    }
    *r.field = static_cast<float>(r.value);
  }
  f.indexTimeoutMs = saturateI32(std::max(c.rigidTapIndexTimeoutMs, 100.0));
  f.zMotor = static_cast<uint8_t>(zMotor_);
  f.spindleChannel = static_cast<uint8_t>(std::clamp(ports_.machine.spindle0().channel, 0, 255));
  const bool right = request_.right_hand != 0;
  // Each of the three conditions flips the direction, so two of them cancel out. A right-hand tap
  // on a reversed motor gives 0, and inverting the gear as well brings it back to 1.
  f.gear = static_cast<uint8_t>(right ^ (zScale_ < 0) ^ c.rigidTapInvertGear);
  f.useIndex = c.rigidTapUseIndexPulse ? 1 : 0;
  encodeRigidTapStart(f, m.bytes);
  m.ok = true;
  return m;
}

std::string RigidTapCycle::tapTooFast(double pitch, double tapRpm, double retractRpm) const {
  BxTP* planner = ports_.machine.planner();
  double cpu = 0, velocity = 0, acceleration = 0;
  if (planner == nullptr || zMotor_ < 0 ||
      !bxAPI_tp_motor_drive_params(planner, zMotor_, &cpu, &velocity, &acceleration) || !(velocity > 0))
    return "";
  const double rpm = std::max(std::fabs(tapRpm), std::fabs(retractRpm));
  const double speed = std::fabs(pitch * zScale_) * rpm / 60.0;
  // The small margin keeps rounding from rejecting a tap that runs exactly at the limit.
  if (!(speed > velocity * (1.0 + 1e-9))) return "";
  char text[240];
  std::snprintf(text, sizeof text,
                "rigid tap: line %d at %.0f rpm (retract %.0f) drives motor %d at %.2f units/s, above its "
                "maximum of %.2f - lower S",
                request_.line, std::fabs(tapRpm), std::fabs(retractRpm), zMotor_, speed, velocity);
  return text;
}

// Nothing goes to the card until the job fits the hole, the message can be encoded and the Z motor
// can keep up. A failure in any of these is logged, reported and settled.
void RigidTapCycle::start() {
  const DriverConfig& c = ports_.machine.config();
  const double depth = std::fabs(request_.travel);
  TapCheck check;
  // A zero or non-finite scale would gear the spindle to an infinite ratio.
  if (!std::isfinite(zScale_) || zScale_ == 0) {
    check.error = "rigid tap: the Z motor's scale in the motor map is 0 - the tap cannot be geared";
  } else {
    check = checkJob(depth, request_.pitch, request_.rpm, spindleMaxRpm(), c.rigidTapMinTapRpm,
                     c.rigidTapMinTapTimeS, c.rigidTapDriftRevs, c.rigidTapDecelTimeS);
  }
  TapStartMessage message;
  if (check.ok) {
    message = buildStart(check);
    if (!message.ok) check.error = message.error;
  }
  if (check.ok && message.ok) {
    // The card gears Z to the spindle and knows no speed limit of its own.
    const std::string tooFast = tapTooFast(request_.pitch, static_cast<double>(message.fields.rpm),
                                           static_cast<double>(message.fields.retractRpm));
    if (!tooFast.empty()) {
      check.ok = false;
      check.error = tooFast;
    }
  }
  if (!check.ok || !message.ok) {
    ports_.log.log(kLogError, tap_code::kCannotTap, check.error);
    reportFailure(tap_code::kCannotTap);
    toSettle();
    return;
  }
  ports_.card.sendMotionToCard(message.bytes, sizeof message.bytes);
  sentOnCard_ = true;

  const double depthUnits = static_cast<double>(message.fields.depth);
  const double retract = static_cast<double>(message.fields.retractRpm);
  const double slow = static_cast<double>(message.fields.slowRpm);
  const auto dwellMs = static_cast<uint32_t>(message.fields.dwellMs);
  const bool right = request_.right_hand != 0;
  char text[400];
  std::snprintf(
      text, sizeof text,
      "RIGID TAP line %d: Z motor %d, depth %.3f mm (%.4f units), pitch %.4f mm, %.0f rpm%s (retract "
      "%.0f), slow at %.0f%% to %.0f rpm, cut off at %.0f%%, dwell %u ms, %s-hand%s, index %s",
      request_.line, zMotor_, request_.travel, depthUnits, request_.pitch, check.rpm,
      check.lowered ? " (lowered to fit)" : "", retract, check.slowAt * 100.0, slow, check.cutOff * 100.0,
      dwellMs, right ? "right" : "left", (message.fields.gear != 0) != right ? " (gear flipped)" : "",
      c.rigidTapUseIndexPulse ? "on" : "off");
  ports_.log.log(kLogInfo, 0, text);

  if (c.rigidTapTimeoutS > 0) {
    timeoutS_ = c.rigidTapTimeoutS;
  } else {
    const double slowRpm = std::min(check.rpm, c.rigidTapMinTapRpm);
    // The distance run at full speed; the rest is timed at slow speed. For the depth of 10 above
    // that is 5.83 at 10 per second and 4.17 at 2 per second, 2.67 s in all, and with 1 s of
    // slow-down and no dwell the limit becomes 37.3 s.
    const double m = check.slowAt * depth;
    const double run = (depth - m) / (std::max(slowRpm, 1.0) * request_.pitch / 60.0) +
                       m / (std::max(check.rpm, 1.0) * request_.pitch / 60.0);
    timeoutS_ = (run + c.rigidTapDecelTimeS) * 2.0 + request_.dwell + 30.0;
  }
  sentTime_ = ports_.clock.nowNs();
  state_ = State::kStarting;
}

void RigidTapCycle::step() {
  const State s = state_.load();
  if (s == State::kIdle) return;
  BxTP* planner = ports_.machine.planner();
  const int64_t now = ports_.clock.nowNs();
  if (s != State::kSettling) {
    // A request no longer pending has been ended on the planner's side, so the card is stopped and
    // no result is sent.
    if (planner != nullptr && !bxAPI_tp_rigid_tap_pending(planner)) {
      ports_.log.log(kLogInfo, 0, "RIGID TAP stopped - cancelling the controller's sequence");
      sendAbort();
      reported_ = true;
      toSettle();
      return;
    }
    if (!ports_.machine.armed() || ports_.machine.safetyFault()) {
      sendAbort();
      ports_.log.log(kLogError, tap_code::kAbandoned,
                     "rigid tap abandoned: the machine was disabled or faulted");
      reportFailure(tap_code::kAbandoned);
      toSettle();
      return;
    }
  }
  switch (s) {
    case State::kWaitingForQueue: {
      const bool queueEmpty = ports_.stream.cardQueueEmpty();
      const bool zBusy =
          zMotor_ >= 0 && zMotor_ < 20 && (ports_.stream.motorStatusWord(zMotor_) & kMotorBusy);
      if (!queueEmpty || zBusy) {
        if (now - sentTime_ > kQueueWaitNs)
          finish(tap_code::kQueueNotEmpty, "rigid tap: the controller's motion queue did not empty", false);
        return;
      }
      const double command = ports_.stream.spindle0Command();
      const bool right = request_.right_hand != 0;
      // A positive command means clockwise, so its sign has to match the hand of the tap; 0.5 or
      // less counts as stopped.
      if (std::fabs(command) > 0.5 && (command > 0) == right) {
        start();
      } else {
        finish(tap_code::kSpindleNotTurning,
               std::string("rigid tap: the spindle is not turning ") +
                   (right ? "clockwise (M3)" : "counter-clockwise (M4)") +
                   " - it must be on before the cycle",
               false);
      }
      return;
    }
    case State::kStarting:
      if (now - sentTime_ > kAckWaitNs) {
        sendAbort();
        reportFailure(tap_code::kNoAnswer);
        toSettle();
        ports_.machine.raiseSafetyFault(tap_code::kNoAnswer, "rigid tap: no answer from the controller");
      }
      return;
    case State::kTapping: {
      const uint32_t bits = ports_.stream.statusBits();
      if (bits & kTapAbortedBit) {
        sendAbort();
        reportFailure(tap_code::kCardAborted);
        toSettle();
        ports_.machine.raiseSafetyFault(
            tap_code::kCardAborted,
            "rigid tap: the controller aborted its tap sequence (see its message above)");
        return;
      }
      const bool zStill =
          zMotor_ < 0 || zMotor_ > 19 || (ports_.stream.motorStatusWord(zMotor_) & kMotorBusy) == 0;
      // The wait after the answer keeps a status that does not yet show the sequence running from
      // passing for a finished tap.
      if (now - ackTime_ > kFinishedAfterAckNs && (bits & kSequenceRunningBit) == 0 && zStill) {
        sentOnCard_ = false;
        stillCount_ = 0;
        totalCount_ = 0;
        // Set here rather than through toSettle(), which would mark the tap as reported and
        // suppress the success report.
        state_ = State::kSettling;
        return;
      }
      if (static_cast<double>(now - sentTime_) * 1e-9 > timeoutS_) {
        sendAbort();
        reportFailure(tap_code::kTooSlow);
        toSettle();
        ports_.machine.raiseSafetyFault(tap_code::kTooSlow,
                                        "rigid tap: the controller did not finish in time");
      }
      return;
    }
    default:
      settle();
      return;
  }
}

// Waits until Z has changed by less than 0.0005 on five calls in a row, or for 100 calls at most,
// so a position that keeps flickering cannot hold the cycle open. Success is reported only if no
// failure was.
void RigidTapCycle::settle() {
  BxTP* planner = ports_.machine.planner();
  const BxPose pose = planner != nullptr ? bxAPI_get_driver_pos(planner) : BxPose{};
  if (std::fabs(pose.z - lastZ_) < 0.0005) {
    ++stillCount_;
  } else {
    stillCount_ = 0;
  }
  lastZ_ = pose.z;
  ++totalCount_;
  if (stillCount_ < 5 && totalCount_ < 100) return;
  ports_.stream.syncPlannerPositions();
  ports_.stream.addPacketFlags(kSettleFlags);
  if (!reported_ && planner != nullptr) {
    bx_tp_tap_report(planner, 1, 0, &pose);
    char text[96];
    std::snprintf(text, sizeof text, "RIGID TAP done: Z %.4f (R was %.4f)", pose.z, request_.start_z);
    ports_.log.log(kLogInfo, 0, text);
  }
  state_ = State::kIdle;
}

bool RigidTapCycle::onAnswer(const FrameHeader& header) {
  if (header.base() != msg::RIGID_TAP_START) return false;
  // A late answer is still claimed, but it must not revive a tap that has already timed out or
  // been stopped.
  if (state_.load() != State::kStarting) return true;
  if (header.refused()) {
    const auto code = static_cast<int32_t>(header.errorCode);
    sentOnCard_ = false;
    finish(code, formatControllerError("rigid tap refused by the controller", code), false);
  } else {
    ackTime_ = ports_.clock.nowNs();
    state_ = State::kTapping;
  }
  return true;
}

void RigidTapCycle::sendAbort() {
  if (!ports_.machine.online()) return;
  uint8_t message[kShortCommandBytes];
  encodeAbortSequence(kEveryMotor, message);
  ports_.card.sendToCard(message, sizeof message);
  sentOnCard_ = false;  // whichever sequence ran, the card stops it
}

// Aborts only if a start message may still be active on the card. The flag is cleared here as well
// because sendAbort() leaves it set when the machine is offline.
void RigidTapCycle::onDisarm() {
  if (sentOnCard_) {
    sendAbort();
    sentOnCard_ = false;
  }
  state_ = State::kIdle;
}

void RigidTapCycle::abandon(const std::string& reason) {
  if (state_.load() == State::kIdle) return;
  ports_.log.log(kLogError, tap_code::kAbandoned,
                 "RIGID TAP abandoned: " + (reason.empty() ? std::string("controller offline") : reason));
  reportFailure(tap_code::kAbandoned);
  state_ = State::kIdle;
}

// Raises a safety fault only when the card may be running the sequence; earlier failures are just
// logged. The state is read before toSettle() replaces it.
void RigidTapCycle::finish(int code, const std::string& text, bool abortCard) {
  if (abortCard) sendAbort();
  const bool onCard = state_.load() == State::kTapping || abortCard;
  if (onCard && code != tap_code::kAbandoned) {
    ports_.machine.raiseSafetyFault(code, text);
  } else {
    ports_.log.log(kLogError, code, text);
  }
  reportFailure(code);
  toSettle();
}

// Does nothing once the planner has no tap pending, so a request it has withdrawn gets no failure
// report.
void RigidTapCycle::reportFailure(int code) {
  BxTP* planner = ports_.machine.planner();
  if (planner == nullptr || !bxAPI_tp_rigid_tap_pending(planner)) return;
  const BxPose pose = bxAPI_get_driver_pos(planner);
  bx_tp_tap_report(planner, 0, code, &pose);
}

// The way into settling for taps that end without success: reported_ is set so that settle()
// restores the positions but does not announce a finished tap.
void RigidTapCycle::toSettle() {
  reported_ = true;
  stillCount_ = 0;
  totalCount_ = 0;
  state_ = State::kSettling;
}

}  // namespace bxtarvik
