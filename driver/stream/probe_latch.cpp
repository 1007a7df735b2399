/*
 * Arms the card's position latch for a probe move and tells the planner whether contact was made.
 * The state goes from kIdle to kArmed, through kStruck while the machine settles after a latch or
 * a refused start, and back to kIdle. A move is armed either at its first vector by onVector(), or
 * beforehand when holdFirstVector() keeps that vector back until the card has answered. step() has
 * to run each period, as it drives the hold, the timeouts and the no-contact decision. done_ keeps
 * a finished probe's remaining vectors from arming again.
 */
#include "stream/probe_latch.h"

#include <algorithm>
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

// Marks a probe without a configured input, and also fills the input field of a disarm message.
constexpr uint32_t kNoInput = 0xFFFF;
constexpr uint32_t kReleaseBit = 0x8000;
constexpr int64_t kAckTimeoutNs = 500'000'000;
constexpr int kStillPeriods = 25;
constexpr int kSettleMinPeriods = 5;
constexpr int kSettleMaxPeriods = 100;
// Both limits apply to squared distances: 1e-12 stands for a step of 0.000001 and the 2.5e-7 below
// for 0.0005.
constexpr double kStillSquared = 1e-12;
constexpr double kSettledSquared = 2.5e-7;
constexpr int kMaxLatchedMotors = 20;
constexpr int64_t kQueueWaitNs = 5'000'000'000;

double distanceSquared(const BxPose& a, const BxPose& b) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dx * dx + dy * dy + dz * dz;
}

std::string probeName(int index) { return index == 0 ? "Probe" : "Probe " + std::to_string(index); }

}  // namespace

void buildProbeArmMessage(uint32_t inputWord, bool arm, uint8_t (&out)[kShortCommandBytes]) {
  // When disarming, the caller's input word is ignored.
  encodeProbeArm(ProbeArm{arm ? inputWord : kNoInput, arm ? 1u : 0u}, out);
}

void ProbeLatch::onVector(int segmentKind, uint8_t tripOnContact, uint8_t probeIndex) {
  if (segmentKind != 4) {
    // Any other kind of segment marks the end of the probe, so the next probe vector may arm
    // again.
    done_ = false;
    return;
  }
  // A probe move queued after this period's step is news to the latch only
  // here, at its first vector.
  BxTP* planner = ports_.machine.planner();
  if (done_ && planner != nullptr && bxAPI_tp_probe_pending(planner)) done_ = false;
  // Later vectors of the same move stop here, because the state has left kIdle or done_ is set.
  if (state_.load() != State::kIdle || done_) return;
  tripOnContact_ = tripOnContact != 0;
  probeIndex_ = probeIndex;
  arm();
}

// True asks the caller to keep the vector back. step() then works through the hold, and
// releaseHeldVector() gives true once when the vector may go out.
bool ProbeLatch::holdFirstVector(int segmentKind, uint8_t tripOnContact, uint8_t probeIndex) {
  BxTP* planner = ports_.machine.planner();
  if (segmentKind != 4 || planner == nullptr || hold_ != Hold::kNone) return false;
  if (done_ && bxAPI_tp_probe_pending(planner)) done_ = false;
  if (state_.load() != State::kIdle || done_) return false;
  // Without an input on the card there is no arm to wait for.
  if (probeIndex > 3 || ports_.machine.probeInputBits(probeIndex) == kNoInput) return false;
  tripOnContact_ = tripOnContact != 0;
  probeIndex_ = probeIndex;
  hold_ = Hold::kWaitQueue;
  holdRelease_ = false;
  armRefused_ = false;
  // The queue gets 5 s to run empty; after that stepHold() arms anyway.
  holdDeadline_ = ports_.clock.nowNs() + kQueueWaitNs;
  return true;
}

bool ProbeLatch::releaseHeldVector() {
  const bool release = holdRelease_;
  // Reading clears the flag, so one hold releases one vector.
  holdRelease_ = false;
  return release;
}

void ProbeLatch::endHold(bool release) {
  hold_ = Hold::kNone;
  holdRelease_ = release;
}

// The card's input is tested when the arm reaches it, so the arm waits until
// the card has run the moves before the probe: it then sees the input as it
// stands at the probe's start.
void ProbeLatch::stepHold() {
  BxTP* planner = ports_.machine.planner();
  if (!bxAPI_tp_probe_pending(planner)) {  // stopped or aborted meanwhile
    // A disarm is needed just when arm() has already run; while still waiting for the queue,
    // nothing was sent.
    if (state_.load() == State::kArmed) send();
    ackPending_ = false;
    endHold(false);
    state_.store(State::kIdle);
    return;
  }
  const int64_t now = ports_.clock.nowNs();
  if (hold_ == Hold::kWaitQueue) {
    if (!ports_.stream.cardQueueEmpty() && now <= holdDeadline_) return;
    arm();
    hold_ = Hold::kWaitAck;
    return;
  }
  // Must stand before the ackPending_ test: a refusal clears that flag too, and the vector would
  // be released as if the arm had been accepted.
  if (armRefused_) {
    // Already in the state the move seeks: it ends here, as a contact at its
    // start, and the interpreter tells the operator so.
    armRefused_ = false;
    endHold(false);
    const BxPose pose = bxAPI_get_driver_pos(planner);
    bx_tp_probe_report(planner, true, &pose);
    ports_.log.log(kLogInfo, 0,
                   "PROBE: the '" + probeName(probeIndex_) + "' input is already " +
                       (tripOnContact_ ? "on (in contact)" : "off (contact broken)") +
                       " - the probe move does not start");
    done_ = true;
    settleCount_ = 0;
    lastPose_ = pose;
    restartStream_ = false;
    state_.store(State::kStruck);
    return;
  }
  // The answer came and was no refusal, so the probe move may start.
  if (!ackPending_) {
    endHold(true);
    return;
  }
  if (now > ackDeadline_) {
    ports_.log.log(kLogError, probe_code::kNoArmAnswer, "PROBE: no arm acknowledgement from controller");
    ackPending_ = false;
    endHold(true);  // the move goes on, as without the hold
  }
}

void ProbeLatch::arm() {
  BxTP* planner = ports_.machine.planner();
  uint32_t word = kNoInput;
  if (probeIndex_ >= 0 && probeIndex_ <= 3) word = ports_.machine.probeInputBits(probeIndex_);
  stillCount_ = 0;
  if (planner != nullptr) {
    // Gives stillFor25() its starting point for the first comparison.
    lastPose_ = bxAPI_tp_position(planner);
    // From here the latch reports the probe, whenever the card's answer comes.
    bx_tp_probe_claim(planner, true);
  }
  if (word == kNoInput) {
    ports_.log.log(kLogError, probe_code::kNoInput,
                   "PROBE: no '" + probeName(probeIndex_) +
                       "' input signal is configured — probe move will report no contact");
    // Nothing was sent, yet the state becomes kArmed: step() then reports no contact as soon as
    // the move has come to rest, and the planner is not left waiting.
    state_.store(State::kArmed);
    return;
  }
  // Flips the polarity bit instead of setting it, so an input configured as inverted works too:
  // 0x0003 becomes 0x8003, and 0x8003 becomes 0x0003.
  if (!tripOnContact_) word ^= kReleaseBit;
  uint8_t message[kShortCommandBytes];
  buildProbeArmMessage(word, true, message);
  ports_.card.sendToCard(message, sizeof message);
  ackPending_ = true;
  ackDeadline_ = ports_.clock.nowNs() + kAckTimeoutNs;
  state_.store(State::kArmed);
  char text[96];
  std::snprintf(text, sizeof text, "PROBE armed (%s%s, input bit 0x%04X%s)",
                probeIndex_ == 0 ? "Probe" : "Probe ",
                probeIndex_ == 0 ? "" : std::to_string(probeIndex_).c_str(), word,
                tripOnContact_ ? "" : ", away/trip-on-release");
  ports_.log.log(kLogInfo, 0, text);
  ports_.machine.recordScopeEvent(1, word, tripOnContact_ ? "contact" : "release");
}

// Disarms the card. Clearing ackPending_ also keeps a refusal that arrives later from being logged
// as a refused arm.
void ProbeLatch::send() {
  uint8_t message[kShortCommandBytes];
  buildProbeArmMessage(kNoInput, false, message);
  ports_.card.sendToCard(message, sizeof message);
  ackPending_ = false;
  ports_.machine.recordScopeEvent(3, 0, nullptr);
}

void ProbeLatch::strike(const ProbeLatchPositions& latched) {
  // A latch that arrives after a disarm, or a second one for the same probe, is ignored.
  if (state_.load() != State::kArmed) return;
  BxTP* planner = ports_.machine.planner();
  // The smallest count wins: 6 motors on the card but 4 latched positions gives 4, so no value
  // beyond the message is read.
  const int motors = std::min({ports_.machine.cardInfo().motorCount, kMaxLatchedMotors, latched.count});
  // A position that is not a number would become the planner's pose: such a
  // latch is no hit.
  for (int i = 0; i < motors; ++i) {
    if (std::isfinite(latched.positions[static_cast<size_t>(i)])) continue;
    ports_.log.log(kLogError, probe_code::kLatchNotANumber,
                   "PROBE: the controller latched a position that is not a number — reporting no contact");
    if (planner != nullptr) {
      const BxPose pose = bxAPI_tp_position(planner);
      bx_tp_probe_report(planner, false, &pose);
    }
    send();
    done_ = true;
    settleCount_ = 0;
    restartStream_ = true;
    // The card stopped the motion when it latched: settle and resync as after a hit.
    state_.store(State::kStruck);
    ports_.machine.recordScopeEvent(4, 0, "");
    return;
  }
  BxPose pose;
  if (planner != nullptr) {
    for (int i = 0; i < motors; ++i)
      bxAPI_set_motor_pos(planner, i, latched.positions[static_cast<size_t>(i)]);
    // Read after the motors were set, so the reported pose follows from the latched positions and
    // not from where the machine came to rest.
    pose = bxAPI_get_driver_pos(planner);
    bx_tp_probe_report(planner, true, &pose);
  }
  send();
  done_ = true;
  settleCount_ = 0;
  restartStream_ = true;
  state_.store(State::kStruck);
  char text[160];
  std::snprintf(text, sizeof text, "PROBE strike: latched at X%f Y%f Z%f", pose.x, pose.y, pose.z);
  ports_.log.log(kLogInfo, 0, text);
  char where[32];
  std::snprintf(where, sizeof where, "X%.3f Y%.3f", pose.x, pose.y);
  ports_.machine.recordScopeEvent(2, pose.z, where);
}

bool ProbeLatch::onAnswer(const FrameHeader& answer) {
  if (answer.base() != msg::PROBE_ARM) return false;
  if (answer.refused() && ackPending_) {
    const int32_t code = answer.code();
    ports_.log.log(
        kLogError, probe_code::kArmRefused,
        formatControllerError("PROBE: controller rejected arm (probe input already active?)", code));
    // A refusal ends the move at its start just during a hold. Without one the move is already
    // under way, so the refusal is logged and step() decides the outcome.
    if (hold_ == Hold::kWaitAck) armRefused_ = true;
  }
  ackPending_ = false;
  return true;
}

// Counts periods in a row: after 24 still ones, a single step or pending motion starts again from
// 0. The pose is compared with that of the previous period.
bool ProbeLatch::stillFor25(const BxPose& pose) {
  BxTP* planner = ports_.machine.planner();
  if (distanceSquared(pose, lastPose_) < kStillSquared && !bxAPI_tp_motion_pending(planner)) {
    ++stillCount_;
  } else {
    stillCount_ = 0;
  }
  lastPose_ = pose;
  return stillCount_ >= kStillPeriods;
}

void ProbeLatch::reportNoContact(const BxPose& pose, const char* scopeText) {
  ports_.machine.recordScopeEvent(4, 0, scopeText);
  bx_tp_probe_report(ports_.machine.planner(), false, &pose);
}

void ProbeLatch::step() {
  BxTP* planner = ports_.machine.planner();
  if (planner == nullptr) return;
  // The hold goes first because the state may already be kArmed while the machine stands still;
  // the case below would count 25 still periods and report no contact before the move began.
  if (hold_ != Hold::kNone) {
    stepHold();
    return;
  }
  switch (state_.load()) {
    case State::kArmed: {
      if (ackPending_ && ports_.clock.nowNs() > ackDeadline_) {
        ports_.log.log(kLogError, probe_code::kNoArmAnswer, "PROBE: no arm acknowledgement from controller");
        // A missing answer is logged once and the latch stays armed, so a strike that still comes
        // is accepted.
        ackPending_ = false;
      }
      const BxPose pose = bxAPI_tp_position(planner);
      // The move has come to rest without a strike, which is taken as no contact.
      if (!stillFor25(pose)) return;
      reportNoContact(pose, "");
      send();
      done_ = true;
      state_.store(State::kIdle);
      return;
    }
    case State::kStruck: {
      const BxPose pose = bxAPI_get_driver_pos(planner);
      ++settleCount_;
      // Waits at least 5 periods, then until one period's step falls below the limit. The cap of
      // 100 periods ends the wait even if the position never calms down.
      if ((settleCount_ >= kSettleMinPeriods && distanceSquared(pose, lastPose_) < kSettledSquared) ||
          settleCount_ >= kSettleMaxPeriods) {
        ports_.stream.syncPlannerPositions();
        // A card that latched flushed its queue and waits for the stream to
        // start again; one that refused the arm ran nothing of the probe.
        if (restartStream_) ports_.stream.resetStream();
        state_.store(State::kIdle);
        ports_.machine.recordScopeEvent(5, 0, "post-strike");
      }
      lastPose_ = pose;
      return;
    }
    default: {
      const bool pending = bxAPI_tp_probe_pending(planner);
      // A probe still pending after the last one finished is a new request, so it is watched as
      // well.
      if (done_ && pending) done_ = false;
      if (!pending || done_) return;
      // A probe request waits but its move never armed the latch.
      const BxPose pose = bxAPI_tp_position(planner);
      if (!stillFor25(pose)) return;
      ports_.log.log(kLogError, probe_code::kNeverArmed,
                     "PROBE: move finished without the latch ever being armed — reporting no contact");
      reportNoContact(pose, "never armed");
      done_ = false;
      stillCount_ = 0;
      return;
    }
  }
}

void ProbeLatch::onDisarm() {
  // Has to run before the state is set to kIdle, since releaseClaim() looks for kArmed.
  releaseClaim();
  endHold(false);
  armRefused_ = false;
  // Sent whatever the state, so the card is told to disarm even when the latch was idle here.
  send();
  ackPending_ = false;
  stillCount_ = 0;
  settleCount_ = 0;
  state_.store(State::kIdle);
}

void ProbeLatch::releaseClaim() {
  BxTP* planner = ports_.machine.planner();
  // The claim is given back just from kArmed; in kStruck the result has already been reported to
  // the planner.
  if (state_.load() == State::kArmed && planner != nullptr) bx_tp_probe_claim(planner, false);
}

void ProbeLatch::abandon(const std::string& reason) {
  releaseClaim();
  endHold(false);
  armRefused_ = false;
  // Unlike onDisarm(), an idle latch sends and logs nothing.
  if (state_.load() != State::kIdle) {
    send();
    ports_.log.log(kLogError, probe_code::kAbandoned, "PROBE abandoned: " + reason);
  }
  ackPending_ = false;
  // Keeps further vectors of the abandoned move from arming again, unless the planner still has a
  // probe pending.
  done_ = true;
  stillCount_ = 0;
  settleCount_ = 0;
  state_.store(State::kIdle);
}

}  // namespace bxtarvik
