/*
 * Homes axes through a state machine that step() advances. A stored request becomes a queue of
 * axis plans, worked off one group at a time: drain the motion queue, start the motors one by one,
 * watch their status, then resync positions and record the outcome. Start answers come in through
 * onAnswer(), which leaves a verdict for awaitAck() to act on. What counts as homed is kept in
 * homedMask_, and publish() turns that and the run's progress into diagnostics. A fault, disarm,
 * operator cancel or timeout goes through cancel(), which waits before the machine returns to
 * idle.
 */
#include "stream/homing_sequencer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "platform/clock.h"
#include "stream/cycle_codes.h"
#include "stream/cycle_ports.h"
#include "stream/gantry_slaves.h"
#include "wire/cycle_messages.h"
#include "wire/frame_header.h"
#include "wire/refusal_codes.h"

namespace bxtarvik {
namespace {

// Clock readings and deadlines are in nanoseconds, so 5000 * kMs is 5 s.
constexpr int64_t kMs = 1'000'000;
constexpr int kMaxAxes = 9;
constexpr int kAxisZ = 2;
// Both limits count the first send, so 3 means two resends at most.
constexpr int kStartTries = 3;
constexpr int kZeroTries = 3;

std::string axisLetter(int axis) {
  return axis >= 0 && axis < kMaxAxes ? std::string(1, "XYZABCUVW"[axis]) : std::string("?");
}

bool hasMethod(const MotorRecord& r) {
  return r.useHomeSensor || r.useIndexPulse || r.useEcatHoming || r.useInPlaceHoming;
}

// In place counts only as the sole method: with a home sensor set as well, the motor runs a card
// sequence and no zero is written to it.
bool pureInPlace(const MotorRecord& r) {
  return r.useInPlaceHoming && !r.useHomeSensor && !r.useIndexPulse && !r.useEcatHoming;
}

std::string fixed(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", v);
  return text;
}

// An index outside 0..31 gives an empty mask, so setting or clearing with it changes nothing and
// the shift stays within the 32-bit width.
uint32_t motorBit(int motor) { return motor >= 0 && motor < 32 ? 1u << motor : 0u; }

}  // namespace

// Tests EtherCAT first, as buildStartHomeMessage does, so a record with both EtherCAT and a home
// sensor set is named for the sequence that is really started.
std::string homingMethodName(const MotorRecord& r) {
  if (r.useEcatHoming) return "drive (EtherCAT)";
  if (r.useHomeSensor && r.useIndexPulse) return "switch + index";
  if (r.useHomeSensor) return "home switch";
  if (r.useIndexPulse) return "index pulse";
  if (r.useInPlaceHoming) return "in place";
  return "not set up";
}

std::string homingRefusalText(int code, int motor) {
  const std::string m = "motor " + std::to_string(motor);
  switch (code) {
    case 10000:
      return m + " is not enabled";
    case 10001:
      return m + " is executing motion";
    case 10100:
      return m + " home sensor is invalid";
    case 10101:
      return m + " home sensor is already triggered — move the axis away from the sensor";
    case 10102:
      return m + " index pulse is active — jog away from the index position";
    case 10103:
      return m + " has no homing method selected";
    default:
      return "homing start failed on motor " + std::to_string(motor) + " (code " + std::to_string(code) + ")";
  }
}

// Lengths, speeds and the record's own acceleration are scaled to millimetres here: without
// metric, a homeSpeed of 2 goes out as 50.8. The accelFallback is passed on unscaled, so the
// caller must supply it in the message's unit.
void buildStartHomeMessage(const MotorRecord& r, bool master, bool runsSequence, bool metric,
                           double accelFallback, uint8_t (&out)[kHomeSequenceStartBytes]) {
  uint32_t method = 0;
  if (r.useEcatHoming) {
    method = 0x3C;
  } else {
    if (r.useHomeSensor && r.useIndexPulse) {
      method = 0x414;
    } else if (r.useHomeSensor) {
      method = 0x14;
    } else if (r.useIndexPulse) {
      method = 0x28;
    }
    // Direction is added to the switch and index methods only: 0x14 becomes 0x214, while the
    // EtherCAT method stays 0x3C whatever homeDir says.
    if (r.homeDir < 0) method |= 0x200;
  }
  // An independent gantry slave runs its own sequence.
  if (runsSequence && !master) method |= 0x800;
  const double k = metric ? 1.0 : 25.4;
  // A record without an acceleration takes the fallback, and 100 applies when that is not positive
  // either, so the card is not sent a zero.
  const double accel = r.homeAccel > 0 ? r.homeAccel * k : accelFallback > 0 ? accelFallback : 100.0;
  HomeSequenceStart start;
  start.method = method;
  // A slave with its own sequence sends its squaring distance where the master sends the home
  // offset.
  start.offset = static_cast<float>((master ? r.homeOffset : r.slaveMisalignment) * k);
  start.speed = static_cast<float>(r.homeSpeed * k);
  start.acceleration = static_cast<float>(accel);
  start.backoffSpeed = static_cast<float>(r.backoffSpeed * k);
  start.motor = static_cast<uint8_t>(r.motor);
  encodeHomeSequenceStart(start, out);
}

// Only stores the request; planning happens in the next idle step(). A second request made before
// that step replaces the first, while one made during a run or its cancel wait is dropped with a
// log entry.
void HomingSequencer::request(int axis) {
  if (state_.load() != State::kIdle) {
    ports_.log.log(kLogError, homing_code::kAlreadyRunning, "homing already in progress — request ignored");
    return;
  }
  pendingRequest_.store(axis < 0 ? -1 : axis);  // every negative axis means all axes
}

bool HomingSequencer::onAnswer(const FrameHeader& answer) {
  const uint32_t base = answer.base();
  if (base == msg::START_HOME_SEQ) {
    // The card answers every copy of a resent start, the copies of a motor
    // already decided too; those answers belong to no later motor.
    if (lateAnswers_ > 0) {
      --lateAnswers_;
      return true;
    }
    // Counted down even when the verdict is already known, because awaitAck() waits for the other
    // copies' answers before it trusts a refusal.
    if (unanswered_ > 0) --unanswered_;
    if (!answer.refused()) {
      ackState_.store(Ack::kTaken);  // a copy the card runs: it refuses the others as "executing motion"
    } else if (ackState_.load() == Ack::kNone) {
      // The code is stored before the state, so awaitAck(), which reads the state first, finds the
      // right code with a refusal. A refusal is recorded only while there is no verdict: if one
      // copy was taken and the resend is refused with 10001, the motor still counts as started.
      ackCode_.store(answer.code());
      ackState_.store(Ack::kRefused);
    }
    return true;
  }
  return base == msg::ABORT_SEQ;  // nothing waits for it
}

void HomingSequencer::step() {
  const int64_t now = ports_.clock.nowNs();
  const State s = state_.load();
  // The checks run before any work of the state, so nothing more is started once the machine is
  // disarmed or faulted. A cancel in progress is left out, since cancelling again would resend the
  // abort and restart its wait.
  if (s != State::kIdle && s != State::kCancelling && safetyChecks(now)) return;
  switch (s) {
    case State::kIdle: {
      publishSetUp();
      // A cancel that arrives while nothing runs is discarded here, or it would stop the next run
      // at its first check.
      cancelRequested_.store(false);
      const int request = pendingRequest_.exchange(kNoRequest);
      if (request == kNoRequest) return;
      start(request);
      // An empty queue means start() refused the request. The state then stays idle, and the
      // publish below shows the refusal.
      if (!queue_.empty()) {
        // Set once per run, so the homing timeout spans all groups, whereas the drain deadline is
        // renewed for each group.
        startTime_ = now;
        deadline_ = now + 5000 * kMs;
        state_.store(State::kDrainingQueue);
      }
      publish();
      return;
    }
    case State::kDrainingQueue:
      // A status the card sent before the last motion packet reached it
      // shows an empty FIFO too: the card must have run the last vector sent.
      if (!ports_.stream.cardQueueEmpty()) {
        if (now > deadline_) cancel("FIFO did not drain — program running?");
        return;
      }
      startNextGroup();
      return;
    case State::kStartingMotors:
      // Nothing left to start and nothing started: the group ends here.
      if (!sendNextStart(now)) finishGroup();
      return;
    case State::kAwaitingStart:
      awaitAck(now);
      return;
    // The wait gives the status time to show the started motors as busy. A word from before the
    // start could have neither busy bit set, and watchMotors() would take the motor as finished.
    case State::kStartSettle:
      if (now > deadline_) state_.store(State::kWatchingMotors);
      return;
    case State::kWatchingMotors:
      watchMotors(now);
      return;
    case State::kGroupDone:
      if (now > deadline_) finishGroup();
      return;
    case State::kCancelling:
      // Positions are read back only after the wait that follows the abort, when the motors have
      // had time to stop. The result set by cancel() survives finish().
      if (now > deadline_) {
        ports_.stream.syncPlannerPositions();
        syncFollowers(cancelledFollowers_);
        cancelledFollowers_.clear();
        finish();
      }
      return;
    default:
      return;
  }
}

// Returns true when it has cancelled the run, and the caller must then do nothing more in this
// step. The operator's flag is consumed only when neither a fault nor a disarm came first.
bool HomingSequencer::safetyChecks(int64_t now) {
  if (ports_.machine.safetyFault()) {
    cancel("safety fault");
  } else if (!ports_.machine.armed()) {
    cancel("machine disabled");
  } else if (cancelRequested_.exchange(false)) {
    cancel("operator request");
  } else {
    const double limit = ports_.machine.config().homingTimeoutS;
    // A limit of zero, a negative one or NaN switches the timeout off, which is why the test is
    // written as a negation. With a limit of 120, a run at 121 s is cancelled.
    if (!(limit > 0) || static_cast<double>(now - startTime_) * 1e-9 <= limit) return false;
    cancel("timeout");
  }
  return true;
}

// Leaves homedMask_ alone: homing X again does not take away Y's reference. An axis loses its bits
// only when it fails, is interrupted or is dereferenced.
void HomingSequencer::resetForStart() {
  ++seq_;
  unanswered_ = 0;
  lateAnswers_ = 0;
  result_ = Result::kNone;
  resultText_.clear();
  firstFailure_.clear();
  lastReason_.clear();
  anyFailed_ = false;
  axisState_.fill(AxisState::kUntouched);
  for (std::string& s : axisMethod_) s.clear();
  for (std::string& s : axisWhy_) s.clear();
}

// Fills queue_ with plans in step order and sends nothing to the card. On refusal it leaves the
// queue empty and a result with its text, which is how step() tells the two apart.
void HomingSequencer::start(int axis) {
  queue_.clear();
  group_.clear();
  resetForStart();
  BxTP* planner = ports_.machine.planner();
  if (planner == nullptr) {
    ports_.log.log(kLogError, 0, "HOMING: no TP bound (probe/diagnostic session)");
    result_ = Result::kRefused;
    resultText_ = "no machine is attached to this driver";
    return;
  }
  if (!ports_.machine.armed()) {
    ports_.log.log(kLogError, homing_code::kNotEnabled,
                   "HOMING: machine is not enabled — arm the drive first");
    result_ = Result::kRefused;
    resultText_ = "the machine is not enabled - enable it, then home";
    return;
  }

  std::vector<std::pair<int, int>> pairs;  // (axis, step)
  if (axis >= 0) {
    // The axis is not checked against the motor map here; planAxis() refuses it when no master
    // motor is mapped to it.
    pairs.emplace_back(axis, 0);
  } else {
    std::vector<int> set;
    const int n = bxAPI_tp_motor_map_count(planner);
    for (int i = 0; i < n; ++i) {
      BxMotorMap e;
      if (bxAPI_tp_motor_map_get(planner, i, &e)) set.push_back(e.axis_idx);
    }
    std::sort(set.begin(), set.end());
    // A gantry axis appears in the map once per motor and must be planned only once.
    set.erase(std::unique(set.begin(), set.end()), set.end());
    const auto inSet = [&](int a) { return std::find(set.begin(), set.end(), a) != set.end(); };
    const auto taken = [&](int a) {
      return std::any_of(pairs.begin(), pairs.end(), [a](const auto& p) { return p.first == a; });
    };
    const DriverConfig& c = ports_.machine.config();
    // Axes of one group share a step and home together: groups {2}, {0, 1} give Z step 0 and X and
    // Y step 1. An axis listed twice keeps its first place. Once groups or an order are
    // configured, a mapped axis missing from the list is not homed.
    if (!c.homingGroups.empty()) {
      for (size_t g = 0; g < c.homingGroups.size(); ++g)
        for (int a : c.homingGroups[g])
          if (inSet(a) && !taken(a)) pairs.emplace_back(a, static_cast<int>(g));
    } else if (!c.homingOrder.empty()) {
      int stepNo = 0;
      for (int a : c.homingOrder)
        if (inSet(a) && !taken(a)) pairs.emplace_back(a, stepNo++);
    } else {
      // With neither configured, Z goes first and the others follow one at a time in index order.
      int stepNo = 0;
      if (inSet(kAxisZ)) pairs.emplace_back(kAxisZ, stepNo++);
      for (int a : set)
        if (a != kAxisZ) pairs.emplace_back(a, stepNo++);
    }
  }

  for (const auto& [a, stepNo] : pairs) {
    // Cleared for each axis, so a reason recorded below belongs to this one and not to the axis
    // before it.
    lastReason_.clear();
    AxisPlan plan;
    plan.axis = a;
    plan.step = stepNo;
    const bool known = a >= 0 && a < kMaxAxes;
    const auto i = static_cast<size_t>(known ? a : 0);
    if (planAxis(a, plan)) {
      if (known) {
        axisMethod_[i] = homingMethodName(plan.motors.front().rec);
        axisState_[i] = AxisState::kQueued;
      }
      queue_.push_back(std::move(plan));
      continue;
    }
    if (known) {
      axisState_[i] = AxisState::kCannotHome;
      axisWhy_[i] = lastReason_;
    }
    // A request for one axis is refused outright. When homing all, an axis that cannot be planned
    // is marked and skipped, and the others still home.
    if (axis >= 0) {
      result_ = Result::kRefused;
      resultText_ = !lastReason_.empty() ? lastReason_ : "axis " + axisLetter(a) + " cannot be homed";
      queue_.clear();
      return;
    }
    // planAxis() collects the motors before it checks them, so the method can be shown for an axis
    // it turned down.
    if (known && !plan.motors.empty()) axisMethod_[i] = homingMethodName(plan.motors.front().rec);
  }
  // The text is the reason of the last axis tried. With no axis in the list there is no reason,
  // and the general hint is used.
  if (queue_.empty()) {
    result_ = Result::kRefused;
    resultText_ = !lastReason_.empty()
                      ? lastReason_
                      : "no axis is set up to home - pick a Homing Method on Config → Motors";
  }
}

void HomingSequencer::logPlanError(int code, const std::string& text) {
  lastReason_ = text;
  ports_.log.log(kLogError, code, "HOMING: " + text);
}

// Collects the axis's motors, rejects setups that cannot home and gives each motor its role. On
// false, the reason is in lastReason_ and the plan may be partly filled, so the caller must not
// queue it.
bool HomingSequencer::planAxis(int axis, AxisPlan& plan) {
  const std::string L = axisLetter(axis);
  BxTP* planner = ports_.machine.planner();
  const int n = bxAPI_tp_motor_map_count(planner);
  for (int i = 0; i < n; ++i) {
    BxMotorMap e;
    if (!bxAPI_tp_motor_map_get(planner, i, &e) || e.axis_idx != axis) continue;
    const MotorRecord* rec = ports_.machine.motorRecord(e.motor_idx);
    if (rec == nullptr) {
      logPlanError(homing_code::kNoAxisRecord, "motor " + std::to_string(e.motor_idx) +
                                                   " has no tarvik axis config — axis " + L + " skipped");
      return false;
    }
    HomingMotor m;
    m.motor = e.motor_idx;
    m.master = e.is_master;
    m.rec = *rec;
    // Map order is not relied on: the rest of the class takes motors.front() as the master, so it
    // is put first.
    if (m.master) {
      plan.motors.insert(plan.motors.begin(), std::move(m));
    } else {
      plan.motors.push_back(std::move(m));
    }
  }
  if (plan.motors.empty() || !plan.motors.front().master) {
    logPlanError(homing_code::kNoMasterMotor, "axis " + L + " has no (master) motor mapped");
    return false;
  }
  const MotorRecord& M = plan.motors.front().rec;
  // In-place homing only writes position 0 and carries no offset, so the axis still homes but the
  // setting has no effect.
  if (pureInPlace(M) && M.homeOffset != 0) {
    ports_.log.log(kLogWarn, homing_code::kInPlaceOffsetIgnored,
                   "HOMING: axis " + L + " references in place — its home offset is not applied");
  }
  if (!hasMethod(M)) {
    logPlanError(homing_code::kNoMethod,
                 "no homing method configured — axis " + L + " (pick a Homing Method on Config → Motors)");
    return false;
  }
  for (const HomingMotor& s : plan.motors) {
    if (s.master) continue;
    const double limit = std::fabs(static_cast<double>(s.rec.alignmentThreshold));
    const double d = std::fabs(s.rec.slaveMisalignment);
    // The signs do not matter and a limit of 0 turns the check off: a distance of -3 against a
    // limit of 2 is refused.
    if (limit > 0 && d > limit) {
      logPlanError(homing_code::kSquaringTooFar, "refused: axis " + L + " squaring distance " + fixed(d) +
                                                     " exceeds its squaring limit " + fixed(limit) +
                                                     " - check the Gantry columns on the Axes tab");
      return false;
    }
  }
  // Each motor ends up with exactly one of the three roles. Independent homing, which EtherCAT on
  // the master also implies, lets each motor run its own sequence or be zeroed in place, so both
  // kinds can occur on one axis.
  if (M.independentHome || M.useEcatHoming) {
    for (HomingMotor& m : plan.motors) {
      if (!hasMethod(m.rec)) {
        logPlanError(homing_code::kIndependentNeedsMethods,
                     "independent homing needs a method on every motor of axis " + L);
        return false;
      }
      m.runsSequence = !pureInPlace(m.rec);
      m.inPlaceOnly = pureInPlace(m.rec);
      m.follows = false;
    }
  } else {
    // An in-place master makes the whole axis in place: nothing moves, so the slaves need their
    // own zero rather than a master to follow. Otherwise only the master runs a sequence and the
    // slaves follow it.
    const bool inPlace = pureInPlace(M);
    for (HomingMotor& m : plan.motors) {
      m.runsSequence = m.master && !inPlace;
      m.inPlaceOnly = inPlace;
      m.follows = !m.master && !inPlace;
    }
  }
  for (const HomingMotor& m : plan.motors) {
    if (!m.runsSequence) continue;
    if (m.rec.outputType == MotorOutputKind::kDrive && m.rec.useIndexPulse && !m.rec.useEcatHoming) {
      logPlanError(homing_code::kEtherCatIndexPulse,
                   "refused: motor " + std::to_string(m.motor) +
                       " is an EtherCAT drive, which has no index pulse - use Home Sensor with the switch "
                       "on a Tarvik input");
      return false;
    }
    break;
  }
  return true;
}

// A mirrored slave follows its master the other way: count for count the
// two sides would part by twice the search while the card homes the master.
void HomingSequencer::setFollowerSources(const AxisPlan& plan, bool follow) {
  if (plan.motors.empty()) return;
  BxTP* planner = ports_.machine.planner();
  for (const HomingMotor& m : plan.motors) {
    if (!m.follows) continue;
    // With follow false the source is -1 and the mirroring is off, which undoes what
    // startNextGroup() set. Each path that ends a group while online must make that call before
    // group_ is cleared.
    ports_.stream.setSlotSource(m.motor, follow ? plan.motors.front().motor : -1,
                                follow && slaveMirrored(planner, m.motor));
  }
}

// Keeps plain motor numbers rather than plans, because cancel() clears group_ at once but syncs
// the followers only after its wait.
void HomingSequencer::addFollowers(const AxisPlan& plan, std::vector<std::pair<int, int>>& pairs) {
  if (plan.motors.empty()) return;
  for (const HomingMotor& m : plan.motors)
    if (m.follows) pairs.emplace_back(plan.motors.front().motor, m.motor);
}

// The slave followed its master, and the card renamed it with the master's
// home offset; the planner commands it through its own map entry (a
// mirrored slave on the other side of zero), so it is set to that count.
void HomingSequencer::syncFollowers(const std::vector<std::pair<int, int>>& pairs) {
  BxTP* planner = ports_.machine.planner();
  for (const auto& [master, slave] : pairs) {
    // A master without its bit in the mask has no position to convert, so its slave is left as it
    // is.
    if (master < 0 || master >= 32 || (ports_.stream.actualMask() & (1u << master)) == 0) continue;
    const MotorRecord* record = ports_.machine.motorRecord(slave);
    // A slave with an absolute encoder keeps its own position and is not overwritten.
    if (record != nullptr && record->absoluteEncoder) continue;
    double counts = 0;
    if (slaveCountsFor(planner, slave, ports_.stream.actualPosition(master), &counts))
      ports_.machine.sendAxisPos(slave, static_cast<float>(counts));
  }
}

// Takes every plan with the front plan's step. This relies on start() having queued equal steps
// next to each other.
void HomingSequencer::startNextGroup() {
  group_.clear();
  if (!queue_.empty()) {
    const int stepNo = queue_.front().step;
    while (!queue_.empty() && queue_.front().step == stepNo) {
      group_.push_back(std::move(queue_.front()));
      queue_.pop_front();
      const int a = group_.back().axis;
      if (a >= 0 && a < kMaxAxes) axisState_[static_cast<size_t>(a)] = AxisState::kHoming;
    }
  }
  // The slaves must be following before the first start goes out, or the master would begin its
  // search alone and rack the beam.
  for (const AxisPlan& plan : group_) setFollowerSources(plan, true);
  for (AxisPlan& plan : group_) {
    for (HomingMotor& m : plan.motors) {
      if (!m.inPlaceOnly) continue;
      sendZeroPosition(m.motor);
      // This write is the first of the kZeroTries; watchMotors() checks that it took effect and
      // repeats it if not.
      m.zeroTries = 1;
    }
  }
  // Applies to the zero writes above. watchMotors() does not resend or fail any of them before
  // this time.
  settleDeadline_ = ports_.clock.nowNs() + 500 * kMs;
  planIndex_ = 0;
  motorIndex_ = 0;
  tries_ = 0;
  state_.store(State::kStartingMotors);
  publish();
}

// Sends one start and returns, so each motor's answer is settled before the next is started. The
// two indexes keep the place between calls, and a resend simply comes back to the same motor.
// False means that no motor was started and no plan is left to check.
bool HomingSequencer::sendNextStart(int64_t now) {
  while (planIndex_ < group_.size()) {
    AxisPlan& plan = group_[planIndex_];
    if (!plan.failed) {
      while (motorIndex_ < plan.motors.size()) {
        const HomingMotor& m = plan.motors[motorIndex_];
        if (m.runsSequence) {
          // The verdict is cleared before sending, so the previous motor's answer cannot be taken
          // for this one's.
          ackState_.store(Ack::kNone);
          ackCode_.store(0);
          sendStartHome(m);
          ++tries_;
          ++unanswered_;
          deadline_ = now + 250 * kMs;
          state_.store(State::kAwaitingStart);
          return true;
        }
        ++motorIndex_;
      }
    }
    ++planIndex_;
    motorIndex_ = 0;
  }
  // A failed plan can still have a started motor: a gantry whose second side was refused has its
  // first side moving, and that must be watched to its end. Groups homed only in place also count,
  // since their zeros need confirming.
  bool waitFor = false;
  for (const AxisPlan& plan : group_) {
    if (!plan.failed) waitFor = true;
    for (const HomingMotor& m : plan.motors) waitFor = waitFor || m.started;
  }
  if (!waitFor) return false;
  deadline_ = now + 500 * kMs;
  state_.store(State::kStartSettle);
  return true;
}

// Keeps the first failure as the one reported. Marking the plan stops further starts on the axis,
// but motors already running are not aborted.
void HomingSequencer::failPlan(AxisPlan& plan, const std::string& text) {
  if (plan.failure.empty()) plan.failure = text;
  plan.failed = true;
}

// Settles the motor that sendNextStart() last started. Each send is given 250 ms, so a motor that
// never answers is given up after about 750 ms and three sends.
void HomingSequencer::awaitAck(int64_t now) {
  AxisPlan& plan = group_[planIndex_];
  HomingMotor& m = plan.motors[motorIndex_];
  const Ack ack = ackState_.load();
  // After a resend, an answer to the other copy may still change the verdict.
  if (ack != Ack::kNone && unanswered_ > 0 && now <= deadline_) return;
  if (ack == Ack::kNone && now <= deadline_) return;
  // The indexes are not moved, so the next step sends the same motor another copy and unanswered_
  // goes up again.
  if (ack == Ack::kNone && tries_ < kStartTries) {
    state_.store(State::kStartingMotors);
    return;
  }
  // Answers still owed pass to lateAnswers_, so onAnswer() drops them before it accepts one for
  // the next motor. Three copies with one answer by the deadline leave 2 to drop.
  lateAnswers_ += unanswered_;
  unanswered_ = 0;
  if (ack == Ack::kTaken) {
    ports_.log.log(kLogInfo, 0, "HOMING started on motor " + std::to_string(m.motor));
    // From here on watchMotors() tracks this motor, even if another motor of the axis fails later.
    m.started = true;
    ++motorIndex_;
    tries_ = 0;
    state_.store(State::kStartingMotors);
    return;
  }
  if (ack == Ack::kRefused) {
    const int code = ackCode_.load();
    const std::string text = homingRefusalText(code, m.motor);
    ports_.log.log(kLogError, code, "HOMING: " + text);
    failPlan(plan, text);
  } else {
    ports_.log.log(kLogError, homing_code::kNoStartAnswer,
                   "HOMING: no response to START_HOME_SEQ on motor " + std::to_string(m.motor));
    failPlan(plan, "no answer from the controller to start homing motor " + std::to_string(m.motor));
  }
  // The rest of this axis is skipped, but the other axes of the group are still started.
  ++planIndex_;
  motorIndex_ = 0;
  tries_ = 0;
  state_.store(State::kStartingMotors);
}

// Polls the group until each started motor has finished and each in-place motor reports zero.
// Started motors are followed on failed plans too; zeros are checked only on plans that have not
// failed.
void HomingSequencer::watchMotors(int64_t now) {
  bool done = true;
  bool resent = false;
  BxTP* planner = ports_.machine.planner();
  for (AxisPlan& plan : group_) {
    for (HomingMotor& m : plan.motors) {
      if (!m.started || m.finished) continue;
      // No status exists for such a motor, so it counts as not found instead of holding the group
      // until the timeout.
      if (m.motor < 0 || m.motor >= kStatusMotors) {
        m.finished = true;
        m.found = false;
        continue;
      }
      const uint16_t word = ports_.stream.motorStatusWord(m.motor);
      // Either of these bits means still busy, whatever 0x04 says: 0x06 keeps waiting, 0x04 alone
      // is finished and found, and 0 is finished without finding home.
      if ((word & (0x02 | 0x10)) != 0) {
        done = false;
        continue;
      }
      m.finished = true;
      m.found = (word & 0x04) != 0;
    }
    if (plan.failed) continue;
    for (HomingMotor& m : plan.motors) {
      if (!m.inPlaceOnly || m.inPlaceConfirmed) continue;
      const bool inRange = m.motor >= 0 && m.motor < kStatusMotors;
      const int i = inRange ? m.motor : 0;
      double countsPerUnit = 0, velocity = 0, accel = 0;
      if (planner != nullptr)
        bxAPI_tp_motor_drive_params(planner, m.motor, &countsPerUnit, &velocity, &accel);
      // A hundredth of a unit, but at least half a count: 1000 counts per unit allow 10, while 20
      // would allow 0.2 and are raised to 0.5. Without a planner the half count applies.
      const double tolerance = std::max(std::fabs(countsPerUnit) * 0.01, 0.5);
      const bool arrived = inRange && (ports_.stream.actualMask() & (1u << m.motor)) != 0;
      if (arrived && std::fabs(ports_.stream.actualPosition(i)) <= tolerance) {
        m.inPlaceConfirmed = true;
        continue;
      }
      // Until the deadline the motor is only waited for. After that each missed zero is sent
      // again, and after kZeroTries writes the whole axis fails.
      if (now <= settleDeadline_) {
        done = false;
      } else if (m.zeroTries < kZeroTries) {
        sendZeroPosition(m.motor);
        ++m.zeroTries;
        resent = true;
        done = false;
      } else {
        const double counts = inRange ? ports_.stream.actualPosition(i) : 0.0;
        ports_.log.log(kLogError, homing_code::kNotZeroedInPlace,
                       "HOMING: motor " + std::to_string(m.motor) +
                           " did not take position 0 (reference in place) - it still reports " +
                           fixed(counts) + " counts");
        failPlan(plan, "motor " + std::to_string(m.motor) + " did not take position 0");
        break;
      }
    }
  }
  // Moved once, after the loop. Moving it at the first resend would make the next motor that
  // missed its zero look as if it still had time, and it would not be resent in this pass.
  if (resent) settleDeadline_ = now + 500 * kMs;
  if (done) {
    // Leaves half a second for the final positions to be reported before finishGroup() syncs from
    // them.
    deadline_ = now + 500 * kMs;
    state_.store(State::kGroupDone);
  }
}

void HomingSequencer::sendStartHome(const HomingMotor& m) {
  double countsPerUnit = 0, velocity = 0, accel = 0;
  if (BxTP* planner = ports_.machine.planner())
    bxAPI_tp_motor_drive_params(planner, m.motor, &countsPerUnit, &velocity, &accel);
  MotorRecord rec = m.rec;
  // The motor number comes from the map entry, so the message addresses the mapped motor whatever
  // number its record holds.
  rec.motor = m.motor;
  uint8_t message[kHomeSequenceStartBytes];
  // A non-finite acceleration becomes 0, which makes the builder fall back to 100.
  buildStartHomeMessage(rec, m.master, m.runsSequence, ports_.machine.config().metricUnits,
                        std::isfinite(accel) ? accel : 0.0, message);
  ports_.card.sendMotionToCard(message, sizeof message);
}

void HomingSequencer::sendZeroPosition(int motor) { ports_.machine.sendAxisPos(motor, 0.0f); }

// Releases the followers, syncs positions and only then judges each axis, since the sync is needed
// for failed axes too. It goes on to the next group only if no axis of this one failed.
void HomingSequencer::finishGroup() {
  std::vector<std::pair<int, int>> followers;
  for (const AxisPlan& plan : group_) {
    setFollowerSources(plan, false);
    addFollowers(plan, followers);
  }
  ports_.stream.syncPlannerPositions();
  syncFollowers(followers);
  bool groupFailed = false;
  for (AxisPlan& plan : group_) {
    const std::string L = axisLetter(plan.axis);
    const bool known = plan.axis >= 0 && plan.axis < kMaxAxes;
    const auto i = static_cast<size_t>(known ? plan.axis : 0);
    if (!plan.failed) {
      for (const HomingMotor& m : plan.motors) {
        // Only motors with their own sequence can fail here. In-place motors were settled in
        // watchMotors(), and a follower depends on its master.
        if (!m.runsSequence || m.found) continue;
        ports_.log.log(kLogError, homing_code::kHomeNotFound,
                       "HOMING: motor " + std::to_string(m.motor) + " did not find home");
        failPlan(plan, "motor " + std::to_string(m.motor) + " did not find home");
      }
    }
    if (!plan.failed) {
      // Followers get their bit along with the master, so the mask covers the whole gantry.
      for (const HomingMotor& m : plan.motors) homedMask_ |= motorBit(m.motor);
      ports_.log.log(kLogInfo, homing_code::kReferenced,
                     plan.motors.front().inPlaceOnly
                         ? "HOMING: axis " + L + " referenced in place - machine position is now 0"
                         : "HOMING: axis " + L + " referenced");
      if (known) axisState_[i] = AxisState::kReferenced;
      continue;
    }
    groupFailed = true;
    anyFailed_ = true;
    if (plan.failure.empty()) plan.failure = "did not home";
    if (known) {
      axisState_[i] = AxisState::kFailed;
      axisWhy_[i] = plan.failure;
    }
    if (firstFailure_.empty()) firstFailure_ = L + ": " + plan.failure;
    // All motors of a failed axis lose their bit, so a gantry with only one side found does not
    // pass as homed.
    for (const HomingMotor& m : plan.motors) homedMask_ &= ~motorBit(m.motor);
    ports_.log.log(kLogInfo, 0, "HOMING: axis " + L + " failed");
  }
  group_.clear();
  // One failed axis ends the run: the axes of later steps are dropped, not started.
  if (queue_.empty() || groupFailed) {
    queue_.clear();
    finish();
    return;
  }
  // The next group waits for an empty motion queue again, with a fresh 5 s limit.
  deadline_ = ports_.clock.nowNs() + 5000 * kMs;
  state_.store(State::kDrainingQueue);
}

void HomingSequencer::finish() {
  // A result that is already set, such as a cancellation, is kept; only a run without one is
  // judged by anyFailed_.
  if (result_ == Result::kNone) {
    result_ = anyFailed_ ? Result::kFailed : Result::kSuccess;
    resultText_ = anyFailed_ ? firstFailure_ : std::string();
  }
  queue_.clear();
  group_.clear();
  cancelRequested_.store(false);
  // Must come before the publish, which reports the result as 0 for as long as the state is not
  // idle.
  state_.store(State::kIdle);
  publish();
}

// Stops the motors first and does the bookkeeping after. Positions are not synced here but at the
// end of the wait in step(), and new requests are refused until then.
void HomingSequencer::cancel(const std::string& reason) {
  uint8_t abort[kShortCommandBytes];
  encodeAbortSequence(kEveryMotor, abort);
  ports_.card.sendToCard(abort, sizeof abort);
  cancelledFollowers_.clear();
  for (const AxisPlan& plan : group_) {
    setFollowerSources(plan, false);
    addFollowers(plan, cancelledFollowers_);
    // The search was cut short, so the axis loses the reference it may have had before this run.
    // Axes still waiting in the queue keep theirs.
    for (const HomingMotor& m : plan.motors) homedMask_ &= ~motorBit(m.motor);
    if (plan.axis >= 0 && plan.axis < kMaxAxes) {
      axisState_[static_cast<size_t>(plan.axis)] = AxisState::kFailed;
      axisWhy_[static_cast<size_t>(plan.axis)] = "interrupted: " + reason;
    }
  }
  group_.clear();
  queue_.clear();
  if (result_ == Result::kNone) {
    result_ = Result::kCancelled;
    resultText_ = reason;
  }
  ports_.log.log(kLogError, homing_code::kCancelled, "HOMING cancelled: " + reason);
  deadline_ = ports_.clock.nowNs() + 1000 * kMs;
  state_.store(State::kCancelling);
  publish();
}

// Works in two passes because the setting belongs to a motor but acts on an axis: if one motor of
// a gantry has it, all motors of that axis lose their homed bit.
void HomingSequencer::onDisarm() {
  BxTP* planner = ports_.machine.planner();
  if (planner == nullptr) return;
  const int n = bxAPI_tp_motor_map_count(planner);
  std::array<bool, kMaxAxes> marked{};
  for (int i = 0; i < n; ++i) {
    BxMotorMap e;
    if (!bxAPI_tp_motor_map_get(planner, i, &e) || e.axis_idx < 0 || e.axis_idx >= kMaxAxes) continue;
    const MotorRecord* r = ports_.machine.motorRecord(e.motor_idx);
    if (r != nullptr && r->derefOnDisarm) marked[static_cast<size_t>(e.axis_idx)] = true;
  }
  const uint32_t before = homedMask_;
  for (int i = 0; i < n; ++i) {
    BxMotorMap e;
    if (!bxAPI_tp_motor_map_get(planner, i, &e) || e.axis_idx < 0 || e.axis_idx >= kMaxAxes) continue;
    if (marked[static_cast<size_t>(e.axis_idx)]) homedMask_ &= ~motorBit(e.motor_idx);
  }
  // Nothing was homed on the marked axes, so there is nothing to report.
  if (homedMask_ == before) return;
  ports_.log.log(kLogInfo, homing_code::kDerefOnDisarm,
                 "HOMING: machine disabled — axes set to Deref on Disarm need homing again");
  publish();
}

// Returns straight to idle without an abort or a position sync, since the controller is offline.
// All references are dropped, not only those of the running group.
void HomingSequencer::abandon() {
  if (state_.load() != State::kIdle) {
    ports_.log.log(kLogError, homing_code::kOffline, "HOMING abandoned: controller offline");
    for (const AxisPlan& plan : group_) {
      if (plan.axis < 0 || plan.axis >= kMaxAxes) continue;
      axisState_[static_cast<size_t>(plan.axis)] = AxisState::kFailed;
      axisWhy_[static_cast<size_t>(plan.axis)] = "interrupted: controller offline";
    }
    if (result_ == Result::kNone) {
      result_ = Result::kCancelled;
      resultText_ = "controller offline";
    }
  }
  queue_.clear();
  group_.clear();
  cancelledFollowers_.clear();
  homedMask_ = 0;
  pendingRequest_.store(kNoRequest);
  cancelRequested_.store(false);
  state_.store(State::kIdle);
  // Makes the next idle step publish once more.
  published_ = false;
  publish();
}

void HomingSequencer::publishSetUp() {
  if (published_) return;
  published_ = true;
  publish();
}

// Writes the whole picture each time rather than the changes, so callers must update the state,
// the mask and the texts first. Without a planner there is nowhere to write and the call does
// nothing.
void HomingSequencer::publish() {
  BxTP* planner = ports_.machine.planner();
  if (planner == nullptr) return;
  BxIO* io = bxAPI_tp_io(planner);
  const bool running = state_.load() != State::kIdle;
  char key[48];
  for (int m = 0; m < kStatusMotors; ++m) {
    std::snprintf(key, sizeof key, bxdiag::kMotorHomedFormat, m);
    bxAPI_io_diag_set(io, key, (homedMask_ & (1u << m)) != 0 ? 1 : 0);
  }
  // An axis is homeable when a motor mapped to it has a method; it is
  // referenced when every such motor is homed.
  std::array<bool, kMaxAxes> homeable{};
  std::array<bool, kMaxAxes> referenced{};
  // Starts as true and is cleared by the first motor found unhomed; the value is used only for
  // homeable axes.
  referenced.fill(true);
  const int n = bxAPI_tp_motor_map_count(planner);
  for (int i = 0; i < n; ++i) {
    BxMotorMap e;
    if (!bxAPI_tp_motor_map_get(planner, i, &e) || e.axis_idx < 0 || e.axis_idx >= kMaxAxes) continue;
    // motorBit() gives 0 for such a motor, so it could never read as homed and would keep its axis
    // unreferenced for good.
    if (e.motor_idx < 0 || e.motor_idx > 31) continue;
    const MotorRecord* r = ports_.machine.motorRecord(e.motor_idx);
    // A slave without a method of its own does not count here; its axis is judged by the motors
    // that have one.
    if (r == nullptr || !hasMethod(*r)) continue;
    const auto a = static_cast<size_t>(e.axis_idx);
    homeable[a] = true;
    if ((homedMask_ & motorBit(e.motor_idx)) == 0) referenced[a] = false;
  }
  int homeableCount = 0;
  for (int a = 0; a < kMaxAxes; ++a) {
    const auto i = static_cast<size_t>(a);
    // An axis without a method is not written to the planner, so its referenced flag there stays
    // as it was.
    if (!homeable[i]) continue;
    ++homeableCount;
    bxAPI_tp_set_axis_referenced(planner, a, referenced[i]);
    std::snprintf(key, sizeof key, bxdiag::kAxisReferencedFormat, axisLetter(a).c_str());
    bxAPI_io_diag_set(io, key, referenced[i] ? 1 : 0);
  }
  bxAPI_io_diag_set(io, bxdiag::kSysHomeableAxes, homeableCount);
  for (int a = 0; a < kMaxAxes; ++a) {
    const auto i = static_cast<size_t>(a);
    const std::string L = axisLetter(a);
    std::snprintf(key, sizeof key, bxdiag::kHomingAxisStateFormat, L.c_str());
    bxAPI_io_diag_set(io, key, static_cast<int>(axisState_[i]));
    std::snprintf(key, sizeof key, bxdiag::kHomingAxisMethodFormat, L.c_str());
    bxAPI_io_diag_set_text(io, key, axisMethod_[i].c_str());
    std::snprintf(key, sizeof key, bxdiag::kHomingAxisWhyFormat, L.c_str());
    bxAPI_io_diag_set_text(io, key, axisWhy_[i].c_str());
  }
  // The details go first, then the running flag, then the result and the run
  // number: whoever waits on one of these reads this run's details, not the
  // last run's (a host that sees homing end reads the referenced axes).
  bxAPI_io_diag_set(io, bxdiag::kSysHomingAxis, running && !group_.empty() ? group_.front().axis : -1);
  bxAPI_io_diag_set(io, bxdiag::kSysHoming, running ? 1 : 0);
  bxAPI_io_diag_set_text(io, bxdiag::kHomingResultText, resultText_.c_str());
  bxAPI_io_diag_set(io, bxdiag::kHomingResult, running ? 0 : static_cast<int>(result_));
  bxAPI_io_diag_set(io, bxdiag::kHomingSeq, seq_);
}

}  // namespace bxtarvik
