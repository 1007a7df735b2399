// Test moves for servo tuning (SET_TUNE_GAINS) on one enabled motor, with a
// trapezoidal speed profile: sub-code 0x8004 moves the distance once, 0x8002
// goes back and forth until TUNE_MOVE stops it.

#include <algorithm>
#include <cmath>

#include "card_core.h"
#include "wire.h"

namespace bx::simcard {
namespace {

// Runs a test move on one motor from a single shared record, so a newly accepted request replaces
// the move in progress. The request handler converts distance, speed and acceleration to the
// motor's counts, and the tick hook then works out each step from the commanded position and the
// distance left. A stop message, a disabled motor or a reset other than arming ends the move where
// it stands.
constexpr uint16_t kBackAndForth = 0x8002;
constexpr uint16_t kOneWay = 0x8004;
constexpr uint32_t kInvalidMove = 304;

TuneState& tune(CardCore& card) { return card.state().cycles.tune; }

void on_set_tune_gains(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 28)) return;
  const uint8_t* p = d.data;
  const uint16_t sub = get_u16(p + 8);
  const int motor = get_u16(p + 10);
  const double distance = get_f32(p + 12), accel = get_f32(p + 16), velocity = get_f32(p + 20);
  if (sub != kBackAndForth && sub != kOneWay) card.violation("SET_TUNE_GAINS: unknown move sub-code");
  if (motor >= card.config().motors) {
    card.refuse(d, code::kAxisOutOfRange);
    return;
  }
  if (!motor_enabled(card, motor)) {
    card.refuse(d, code::kDisabledAxis);
    return;
  }
  // The negated comparisons also catch NaN. Distance may be negative or zero, and a refusal up to
  // here leaves a running move untouched.
  if ((sub != kBackAndForth && sub != kOneWay) || !std::isfinite(distance) || !(velocity > 0) ||
      !(accel > 0) || !std::isfinite(velocity) || !std::isfinite(accel)) {
    card.refuse(d, kInvalidMove);
    return;
  }
  const double scale = motor_scale(card, motor);
  TuneState& t = tune(card);
  const uint64_t moves = t.moves;
  t = TuneState{};
  t.active = true;
  t.motor = motor;
  t.back_and_forth = sub == kBackAndForth;
  t.distance = distance * scale;
  t.velocity = velocity * scale;
  t.acceleration = accel * scale;
  t.origin = card.state().motors[static_cast<size_t>(motor)].commanded;
  t.sequence = get_u32(p + 24);
  t.moves = moves + 1;
}

void on_tune_move(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 32)) return;
  card.check_zero(d, 12, 32, "tail");
  TuneState& t = tune(card);
  // Only a stop naming the moving motor ends the move, but the message is acknowledged either way.
  if (t.active && static_cast<uint32_t>(t.motor) == get_u32(d.data + 8)) t.active = false;
  card.acknowledge(d);
}

void tune_tick(CardCore& card) {
  TuneState& t = tune(card);
  if (!t.active) return;
  if (!motor_enabled(card, t.motor)) {
    t.active = false;
    return;
  }
  const double dt = card.seconds_per_tick();
  const double here = card.state().motors[static_cast<size_t>(t.motor)].commanded;
  // Even legs go out and odd legs return: origin 1000 and distance 500 give 1500, 1000, 1500.
  const double goal = t.origin + ((t.leg % 2) == 0 ? t.distance : 0.0);
  const double left = goal - here;
  // As fast as the velocity allows and the braking distance left permits.
  const double allowed = std::min(t.velocity, std::sqrt(2 * t.acceleration * std::fabs(left)));
  // Speed ramps up by acceleration but drops straight to the braking limit: with acceleration 100
  // and 2 left, that is sqrt(400) = 20.
  t.speed = t.speed < allowed ? std::min(allowed, t.speed + t.acceleration * dt) : allowed;
  const double step = t.speed * dt;
  // Landing on the goal exactly avoids overshoot, and a zero step, as with zero distance, also
  // ends the leg.
  if (std::fabs(left) <= step || step <= 0) {
    move_motor(card, t.motor, goal);
    t.speed = 0;
    ++t.leg;
    if (!t.back_and_forth) t.active = false;
    return;
  }
  move_motor(card, t.motor, here + (left > 0 ? step : -step));
}

void on_tuning_reset(CardCore& card, ResetReason reason) {
  if (reason != ResetReason::kArm) tune(card).active = false;
}

}  // namespace

void register_tuning_area(CardCore& card) {
  card.add_handler(msg::kSetTuneGains, "SET_TUNE_GAINS", on_set_tune_gains);
  card.add_handler(msg::kTuneMove, "TUNE_MOVE", on_tune_move);
  card.add_tick_hook(tune_tick);
  card.add_reset_hook(on_tuning_reset);
}

}  // namespace bx::simcard
