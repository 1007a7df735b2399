/*
 * Hands a whole threading job to the card in one message and watches it until the card reports the
 * end. takeRequest copies the planner's request and fixes the axes' motors, scales and start
 * positions; step then waits for the queue and the spindle, sends the job, watches the status bits
 * and lets the machine settle. Answers from the card can change the state between two steps. A
 * failure is reported to the planner and goes through settling too, where the reported flag keeps
 * it from being followed by a success report; disarming and going offline skip settling and return
 * straight to idle.
 */
#include "stream/threading_cycle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bxcore/planner_api.h"
#include "platform/clock.h"
#include "stream/cycle_codes.h"
#include "stream/cycle_ports.h"
#include "wire/cycle_messages.h"
#include "wire/frame_header.h"
#include "wire/refusal_codes.h"

namespace bxtarvik {
namespace {

constexpr int64_t kThreadQueueWaitNs = 3'000'000'000;
constexpr int64_t kSpindleWaitNs = 10'000'000'000;
// How long the threading bits may stay clear, once the card has shown them, before the job counts
// as stopped. A THREAD_DONE that comes within this time still ends it normally.
constexpr int64_t kCardLeftNs = 300'000'000;
constexpr int64_t kIndexWaitNs = 5'000'000'000;
constexpr int64_t kSpindleStoppedNs = 3'000'000'000;
constexpr uint16_t kThreadMotorBusy = 0x10;
constexpr uint32_t kThreadSettleFlags = 0x08;
constexpr char kLetters[3] = {'X', 'Y', 'Z'};

double coordinate(const BxPose& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

}  // namespace

ThreadPlan buildPasses(const BxThreadRequest& request, const std::array<ThreadAxis, 3>& axes) {
  ThreadPlan plan;
  const int n = request.pass_count;
  if (n < 1 || n > kBxMaxThreadPasses) {
    plan.error = "threading: the job has no passes";
    return plan;
  }
  const BxPose& origin = request.passes[0].start;
  // An axis counts as moving when any pass starts or ends away from the first start. The set holds
  // for the whole job, so an axis that moves in one pass is given a target in all of them.
  std::array<bool, 3> moving{};
  for (int a = 0; a < 3; ++a) {
    const double first = coordinate(origin, a);
    for (int i = 0; i < n && !moving[static_cast<size_t>(a)]; ++i) {
      const BxThreadPass& pass = request.passes[i];
      moving[static_cast<size_t>(a)] = std::fabs(coordinate(pass.start, a) - first) > 1e-9 ||
                                       std::fabs(coordinate(pass.end, a) - first) > 1e-9;
    }
  }
  for (int a = 0; a < 3; ++a) {
    if (moving[static_cast<size_t>(a)] && axes[static_cast<size_t>(a)].motor < 0) {
      plan.error = std::string("threading: no motor is mapped to the ") + kLetters[a] + " axis";
      return plan;
    }
  }
  std::array<double, 3> previous{};
  for (int a = 0; a < 3; ++a) previous[static_cast<size_t>(a)] = axes[static_cast<size_t>(a)].start;
  for (int i = 0; i < n; ++i) {
    const BxThreadPass& pass = request.passes[i];
    // Written as a negation so that a NaN is refused along with zero and negative values.
    if (!(pass.revolutions > 0)) {
      plan.error = "threading: a pass has no revolutions (lead or length is zero)";
      return plan;
    }
    ThreadPass& record = plan.passes[static_cast<size_t>(i)];
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) {
      const auto k = static_cast<size_t>(a);
      if (!moving[k]) continue;
      const double target = (coordinate(pass.end, a) - coordinate(origin, a)) * axes[k].scale + axes[k].start;
      // Passes are chained: each is measured from the target of the one before, the first from the
      // axes' start. A pass's own start counts only in finding the moving axes.
      const double d = target - previous[k];
      sum += d * d;
      record.motors[k] = axes[k].motor;
      record.targets[k] = target;
    }
    const double length = std::sqrt(sum);
    if (length <= 0) {
      plan.error = "threading: a pass does not move";
      return plan;
    }
    record.advance = length / pass.revolutions;
    // The card takes these as they come: nothing that is not a number may go.
    bool finite = std::isfinite(length) && std::isfinite(record.advance) && record.advance > 0;
    for (const double t : record.targets) finite = finite && std::isfinite(t);
    if (!finite) {
      plan.error =
          "threading: a pass works out to a length or target that is not a finite number - check the thread "
          "moves and the axis scales";
      return plan;
    }
    previous = record.targets;
    for (int a = 0; a < 3; ++a)
      if (!moving[static_cast<size_t>(a)])
        previous[static_cast<size_t>(a)] = axes[static_cast<size_t>(a)].start;
  }
  plan.count = n;
  plan.ok = true;
  return plan;
}

// Gives the first axis that would exceed its motor's maximum, or an empty text. Each axis is
// checked by its own share of the pass: 12 units in 8 revolutions at 600 rpm is 12 / 8 * 600 / 60
// = 15 units/s. An invalid plan gives an empty text too, so the caller must check the plan first.
std::string passTooFast(const ThreadPlan& plan, const BxThreadRequest& request,
                        const std::array<ThreadAxis, 3>& axes, double rpm) {
  if (!plan.ok) return "";
  std::array<double, 3> previous{};
  for (int a = 0; a < 3; ++a) previous[static_cast<size_t>(a)] = axes[static_cast<size_t>(a)].start;
  for (int i = 0; i < plan.count; ++i) {
    const ThreadPass& pass = plan.passes[static_cast<size_t>(i)];
    const double revolutions = request.passes[i].revolutions;
    for (int a = 0; a < 3; ++a) {
      const auto k = static_cast<size_t>(a);
      if (pass.motors[k] < 0) continue;
      const double speed = std::fabs(pass.targets[k] - previous[k]) / revolutions * std::fabs(rpm) / 60.0;
      previous[k] = pass.targets[k];
      const double limit = axes[k].velocity;
      // A limit of 0 means none is known and the axis is passed over. The tiny margin keeps
      // rounding from refusing a speed that equals the limit.
      if (!(limit > 0) || !(speed > limit * (1.0 + 1e-9))) continue;
      char text[240];
      std::snprintf(text, sizeof text,
                    "threading: line %d at %.0f rpm drives the %c axis (motor %d) at %.2f units/s, above its "
                    "maximum of %.2f - lower S",
                    request.line, std::fabs(rpm), kLetters[a], axes[k].motor, speed, limit);
      return text;
    }
  }
  return "";
}

// Twice the time the revolutions need, plus 10 s: 8 revolutions at 600 rpm allow 8 * 2 / 10 + 10 =
// 11.6 s. A measured speed under 5 rpm is taken as no reading and the programmed one used; the
// floor of 1 rpm keeps the divisor from zero.
double threadTimeLimitS(double revolutions, double measuredRpm, double programmedRpm) {
  const double measured = std::fabs(measuredRpm);
  const double rpm = measured >= 5 ? measured : programmedRpm;
  return revolutions * 2.0 / (std::max(rpm, 1.0) / 60.0) + 10.0;
}

// For a command of 600 rpm, a measured speed from 540 to 660 sends at once and 400 waits. When the
// wait is over 400 is sent as well, while 3 is reported as no speed. A command under 0.5 fails
// without any wait. Signs are dropped, so both directions are judged alike.
SpindleVerdict spindleVerdict(double command, double measured, bool waitOver) {
  command = std::fabs(command);
  measured = std::fabs(measured);
  if (!(command >= 0.5)) return SpindleVerdict::kNotOn;
  if (measured >= 5 && std::fabs(measured - command) <= 0.1 * command) return SpindleVerdict::kSend;
  if (!waitOver) return SpindleVerdict::kWait;
  return measured >= 5 ? SpindleVerdict::kSend : SpindleVerdict::kNoSpeed;
}

int encodeThreadJob(const ThreadPlan& plan, uint8_t* out, int capacity) {
  if (!plan.ok) return 0;
  return encodeThreadJob(plan.passes.data(), plan.count, out, capacity);
}

void ThreadingCycle::takeRequest(const BxMotorOutput& vector) {
  if (state_.load() != State::kIdle || vector.motion_code != 7 || vector.line <= 0) return;
  BxTP* planner = ports_.machine.planner();
  if (planner == nullptr || !bxAPI_tp_thread_pending(planner)) return;
  // The request is large; the worker's own copy takes it.
  request_.size = sizeof(BxThreadRequest);
  if (bx_tp_thread_take(planner, &request_) == 0) return;
  reported_ = false;
  sentOnCard_ = false;
  spindleWaitStarted_ = false;
  spindleStopped_ = false;
  sentTime_ = ports_.clock.nowNs();
  // Set before the checks below: their failures go through finish, which reports to the planner
  // and moves on to settling from here.
  state_ = State::kWaitingForQueue;

  const CycleSpindle spindle = ports_.machine.spindle0();
  if (!spindle.configured || !spindle.feedback) {
    finish(thread_code::kNoEncoder, "threading: spindle 0 needs an encoder on the Spindles/Threading/Tap tab",
           false);
    return;
  }
  axes_ = {};
  std::array<bool, 3> slaved{};
  const int entries = bxAPI_tp_motor_map_count(planner);
  for (int i = 0; i < entries; ++i) {
    BxMotorMap entry;
    if (!bxAPI_tp_motor_map_get(planner, i, &entry) || entry.axis_idx < 0 || entry.axis_idx > 2) continue;
    const auto a = static_cast<size_t>(entry.axis_idx);
    if (!entry.is_master) {
      // A slave is just noted here; whether it matters is known once the plan shows which axes the
      // thread moves.
      slaved[a] = true;
      continue;
    }
    if (entry.motor_idx < 0 || entry.motor_idx > 23) continue;
    double cpu = 0.0, velocity = 0.0, acceleration = 0.0;
    // cpu is the counts of one motor unit: the drive's own figure, else the map's, else 1, so it
    // is a positive divisor below.
    if (!bxAPI_tp_motor_drive_params(planner, entry.motor_idx, &cpu, &velocity, &acceleration) || !(cpu > 0))
      cpu = entry.counts_per_unit;
    if (!(cpu > 0)) cpu = 1.0;
    axes_[a].motor = entry.motor_idx;
    // Motor units per axis unit, negative for a reversed motor: 1000 counts per unit, scale 1 and
    // cpu 1000 give 1, or -1 when reversed.
    axes_[a].scale = entry.counts_per_unit * entry.scale * (entry.reverse_direction ? -1.0 : 1.0) / cpu;
    // The start comes from the marked vector and not from where the motors are now, since the card
    // may still be running the queue up to it.
    axes_[a].start = vector.motor[entry.motor_idx] / cpu;
    axes_[a].velocity = std::isfinite(velocity) && velocity > 0 ? velocity : 0.0;
  }
  const ThreadPlan plan = buildPasses(request_, axes_);
  if (!plan.ok) {
    // The code is chosen by the error's wording. Of buildPasses' messages just the one about an
    // unmapped axis contains "motor", and a reworded message must keep it so.
    finish(plan.error.find("motor") != std::string::npos ? thread_code::kNoMotor : thread_code::kCannotCut,
           plan.error, false);
    return;
  }
  for (int a = 0; a < 3; ++a) {
    // The first pass speaks for all of them, because every pass names the same moving axes.
    if (slaved[static_cast<size_t>(a)] && plan.passes[0].motors[static_cast<size_t>(a)] != -1) {
      finish(thread_code::kSlavedAxis,
             std::string("threading: the ") + kLetters[a] +
                 " axis has a slaved (gantry) motor - it cannot be geared to the spindle",
             false);
      return;
    }
  }
  // The spindle turns at the higher of the program's S and what the stream
  // now commands (the override).
  const double rpm = std::max(std::fabs(request_.rpm), std::fabs(ports_.stream.spindle0Command()));
  const std::string tooFast = passTooFast(plan, request_, axes_, rpm);
  if (!tooFast.empty()) finish(thread_code::kCannotCut, tooFast, false);
}

void ThreadingCycle::send() {
  // Built again from the stored request and axes, which do not change after takeRequest, so the
  // targets are the ones checked there.
  const ThreadPlan plan = buildPasses(request_, axes_);
  if (!plan.ok) {
    ports_.log.log(kLogError, thread_code::kCannotCut, plan.error);
    reportFailure(thread_code::kCannotCut);
    toSettle();
    return;
  }
  double revolutions = 0.0;
  for (int i = 0; i < plan.count; ++i) revolutions += request_.passes[i].revolutions;
  const double measured = std::fabs(ports_.stream.spindle0Rpm());
  const BxThreadPass& first = request_.passes[0];
  char text[320];
  std::snprintf(
      text, sizeof text,
      "THREAD line %d: %d pass(es), %.2f revs at %.0f rpm (measured %.0f), motors X%d Y%d Z%d, first "
      "pass Z%.4f -> %.4f lead %.4f mm (%.5f units)",
      request_.line, plan.count, revolutions, request_.rpm, measured, axes_[0].motor, axes_[1].motor,
      axes_[2].motor, first.start.z, first.end.z, first.lead, plan.passes[0].advance);
  ports_.log.log(kLogInfo, 0, text);

  uint8_t job[threadJobBytes(kBxMaxThreadPasses)];
  const int length = encodeThreadJob(plan, job, static_cast<int>(sizeof job));
  ports_.card.sendMotionToCard(job, static_cast<size_t>(length));
  sentOnCard_ = true;
  timeoutS_ = threadTimeLimitS(revolutions, measured, request_.rpm);
  // Until here sentTime_ held the time the request was taken, for the queue wait. From now on the
  // index wait and the time limit count from the send.
  sentTime_ = ports_.clock.nowNs();
  spindleStopped_ = false;
  cardThreading_ = false;
  geared_ = false;
  cardLeft_ = false;
  state_ = State::kThreading;
}

void ThreadingCycle::step() {
  const State s = state_.load();
  if (s == State::kIdle) return;
  BxTP* planner = ports_.machine.planner();
  const int64_t now = ports_.clock.nowNs();
  // Settling is left out of these checks: the job is over by then, and a stop or a fault must not
  // start the settling again.
  if (s != State::kSettling) {
    // The request is gone from the planner, so there is nobody to report to; the card is taken out
    // of threading and the positions are still brought back in step.
    if (planner != nullptr && !bxAPI_tp_thread_pending(planner)) {
      ports_.log.log(kLogInfo, 0, "THREAD stopped - taking the controller out of threading");
      leaveThreading();
      reported_ = true;
      toSettle();
      return;
    }
    if (!ports_.machine.armed() || ports_.machine.safetyFault()) {
      leaveThreading();
      ports_.log.log(kLogError, thread_code::kAbandoned,
                     "threading abandoned: the machine was disabled or faulted");
      reportFailure(thread_code::kAbandoned);
      toSettle();
      return;
    }
  }
  if (s == State::kWaitingForQueue) {
    waitForQueueAndSpindle(now);
  } else if (s == State::kThreading) {
    watchCard(now);
  } else {
    settle();
  }
}

void ThreadingCycle::waitForQueueAndSpindle(int64_t now) {
  bool busy = !ports_.stream.cardQueueEmpty();
  for (const ThreadAxis& axis : axes_) {
    // Only motors below 20 are asked for a status word; for a higher one the empty queue has to
    // do.
    if (axis.motor >= 0 && axis.motor < 20 && (ports_.stream.motorStatusWord(axis.motor) & kThreadMotorBusy))
      busy = true;
  }
  if (busy) {
    if (now - sentTime_ > kThreadQueueWaitNs)
      finish(thread_code::kQueueNotEmpty, "threading: the controller's motion queue did not empty", false);
    return;
  }
  // The spindle's wait starts in the first period with an empty queue and a command, so time spent
  // on the queue does not shorten it. Without a command the verdict is kNotOn whatever the start
  // time holds.
  if (!spindleWaitStarted_ && std::fabs(ports_.stream.spindle0Command()) >= 0.5) {
    spindleWaitStarted_ = true;
    spindleWaitStart_ = now;
  }
  switch (spindleVerdict(ports_.stream.spindle0Command(), ports_.stream.spindle0Rpm(),
                         now - spindleWaitStart_ > kSpindleWaitNs)) {
    case SpindleVerdict::kWait:
      return;
    case SpindleVerdict::kSend:
      send();
      return;
    case SpindleVerdict::kNotOn:
      finish(thread_code::kSpindle, "threading: the spindle is not on - M3 or M4 must come before the thread",
             false);
      return;
    case SpindleVerdict::kNoSpeed:
      finish(thread_code::kSpindle,
             "threading: the spindle encoder reads no speed - check the encoder on the "
             "Spindles/Threading/Tap tab",
             false);
      return;
  }
}

void ThreadingCycle::watchCard(int64_t now) {
  const uint32_t bits = ports_.stream.statusBits();
  // Once seen, the bits are remembered. Before that, clear bits mean that the card has not begun
  // yet, not that it stopped.
  if (bits & kThreadingBits) {
    cardThreading_ = true;
    cardLeft_ = false;
    if ((bits & kGearedBit) && !geared_) {
      geared_ = true;
      char text[96];
      std::snprintf(text, sizeof text, "THREAD geared: the index came %.0f ms after the start",
                    static_cast<double>(now - sentTime_) * 1e-6);
      ports_.log.log(kLogInfo, 0, text, true);
    }
  }
  // The time runs from the first period with clear bits and starts afresh if they come back.
  // Meanwhile the return below holds off the index, spindle and time limit checks.
  if (cardThreading_ && (bits & kThreadingBits) == 0) {
    if (!cardLeft_) {
      cardLeft_ = true;
      cardLeftTime_ = now;
    }
    if (now - cardLeftTime_ > kCardLeftNs) {
      const int code = ports_.stream.extendedError();
      if ((bits & kExtendedErrorBit) && code != 0) {
        finish(code, formatControllerError("threading stopped by the controller", code), false);
      } else {
        finish(thread_code::kCardStopped, "threading: the controller stopped threading on its own", false);
      }
    }
    return;
  }
  // The card is still in threading and waiting here, so finish is told to take it out, which also
  // makes this a safety fault.
  if (cardThreading_ && !geared_ && now - sentTime_ > kIndexWaitNs) {
    finish(thread_code::kNoIndex,
           "threading: the spindle's index pulse never came - check the encoder's index (Z) wire on J4",
           true);
    return;
  }
  // The spindle must read under 1 rpm in every checked period for more than 3 s; one higher
  // reading starts the count again.
  if (std::fabs(ports_.stream.spindle0Rpm()) < 1) {
    if (!spindleStopped_) {
      spindleStopped_ = true;
      spindleStopTime_ = now;
    }
    if (now - spindleStopTime_ > kSpindleStoppedNs) {
      leaveThreading();
      reportFailure(thread_code::kSpindle);
      toSettle();
      ports_.machine.raiseSafetyFault(thread_code::kSpindle,
                                      "threading: the spindle stopped during the thread");
      return;
    }
  } else {
    spindleStopped_ = false;
  }
  // The last resort: it also ends a job whose threading bits never appeared while the spindle kept
  // turning, which none of the checks above would catch.
  if (static_cast<double>(now - sentTime_) * 1e-9 > timeoutS_) {
    leaveThreading();
    reportFailure(thread_code::kTooSlow);
    toSettle();
    ports_.machine.raiseSafetyFault(thread_code::kTooSlow,
                                    "threading: the controller did not finish in time");
  }
}

void ThreadingCycle::settle() {
  BxTP* planner = ports_.machine.planner();
  const BxPose pose = planner != nullptr ? bxAPI_get_driver_pos(planner) : BxPose{};
  const bool still = std::fabs(pose.x - lastPose_.x) < 0.0005 && std::fabs(pose.y - lastPose_.y) < 0.0005 &&
                     std::fabs(pose.z - lastPose_.z) < 0.0005;
  stillCount_ = still ? stillCount_ + 1 : 0;
  lastPose_ = pose;
  ++totalCount_;
  // Settled after five periods in a row in which each axis moved less than 0.0005, or after 100
  // periods in any case, so a jittering position cannot hold the cycle here for good.
  if (stillCount_ < 5 && totalCount_ < 100) return;
  ports_.stream.syncPlannerPositions();
  ports_.stream.addPacketFlags(kThreadSettleFlags);
  // Still unset only when THREAD_DONE brought the cycle here; every way through toSettle sets it.
  if (!reported_ && planner != nullptr) {
    bx_tp_thread_report(planner, 1, 0, &pose);
    const int last = std::clamp(request_.pass_count, 1, kBxMaxThreadPasses) - 1;
    const BxPose& end = request_.passes[last].end;
    char text[128];
    std::snprintf(text, sizeof text, "THREAD done: X%.4f Z%.4f (programmed X%.4f Z%.4f)", pose.x, pose.z,
                  end.x, end.z);
    ports_.log.log(kLogInfo, 0, text);
  }
  state_ = State::kIdle;
}

bool ThreadingCycle::onAnswer(const FrameHeader& header) {
  const uint32_t base = header.base();
  // The state is set directly and not through toSettle, which would mark the job as reported and
  // suppress the success report. A THREAD_DONE outside kThreading is claimed but changes nothing.
  if (base == msg::THREAD_DONE) {
    if (state_.load() == State::kThreading) {
      sentOnCard_ = false;
      stillCount_ = 0;
      totalCount_ = 0;
      state_ = State::kSettling;
    }
    return true;
  }
  if (base != msg::THREAD_JOB) return false;
  // A refusal normally finds no threading bits seen yet, so finish logs it without a safety fault.
  // An accepted job needs no action here: watchCard follows the status bits instead.
  if (header.refused() && state_.load() == State::kThreading) {
    const auto code = static_cast<int32_t>(header.errorCode);
    sentOnCard_ = false;
    finish(code, formatControllerError("threading refused by the controller", code), false);
  }
  return true;
}

void ThreadingCycle::leaveThreading() {
  if (!ports_.machine.online()) return;
  uint8_t message[kShortCommandBytes];
  encodeThreadJobEnd(message);
  ports_.card.sendToCard(message, sizeof message);
}

// Tells the card to leave threading only if a job was sent and has not been reported done or
// refused. The planner gets no report from here.
void ThreadingCycle::onDisarm() {
  if (sentOnCard_) {
    leaveThreading();
    sentOnCard_ = false;
  }
  state_ = State::kIdle;
}

void ThreadingCycle::abandon(const std::string& reason) {
  if (state_.load() == State::kIdle) return;
  ports_.log.log(kLogError, thread_code::kAbandoned,
                 "THREAD abandoned: " + (reason.empty() ? std::string("controller offline") : reason));
  reportFailure(thread_code::kAbandoned);
  // Idle at once: with the controller offline there are no fresh positions to settle on.
  state_ = State::kIdle;
}

void ThreadingCycle::finish(int code, const std::string& text, bool abortCard) {
  if (abortCard) {
    leaveThreading();
    sentOnCard_ = false;
  }
  // Read before toSettle below changes the state. A failure while the card is threading, or one
  // that takes it out, raises a safety fault; one during the waits is just logged.
  const bool onCard = (state_.load() == State::kThreading && cardThreading_) || abortCard;
  if (onCard && code != thread_code::kAbandoned) {
    ports_.machine.raiseSafetyFault(code, text);
  } else {
    ports_.log.log(kLogError, code, text);
  }
  reportFailure(code);
  toSettle();
}

void ThreadingCycle::reportFailure(int code) {
  BxTP* planner = ports_.machine.planner();
  // A request the planner has already dropped gets no late failure.
  if (planner == nullptr || !bxAPI_tp_thread_pending(planner)) return;
  const BxPose pose = bxAPI_get_driver_pos(planner);
  bx_tp_thread_report(planner, 0, code, &pose);
}

void ThreadingCycle::toSettle() {
  reported_ = true;
  stillCount_ = 0;
  totalCount_ = 0;
  state_ = State::kSettling;
}

}  // namespace bxtarvik
