// Rigid tapping on the card (RIGID_TAP_START): the tapping motor is geared to
// spindle 0, which the card drives itself for the cycle: down at the tapping
// speed, slower from the slow-down point, a dwell at the bottom, then
// reversed at the retract speed back to the start. SYSTEM_STATUS shows 0x4
// while the tap runs; ABORT_SEQ stops it.

#include <algorithm>
#include <cmath>

#include "card_core.h"
#include "wire.h"

namespace bx::simcard {
namespace {

// ORed into the status word at byte 8 while a tap runs.
constexpr uint32_t kTapping = 0x4;

TapState& tap(CardCore& card) { return card.state().cycles.tap; }

// Layout problems are only noted as violations and do not stop the start; a wrong length or one of
// the refusals below does. The refusals all come before the tap state is written, so a refused
// start leaves a running cycle untouched.
void on_rigid_tap_start(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 80)) return;
  const uint8_t* p = d.data;
  card.check_zero(d, 8, 12, "word 8");
  card.check_zero(d, 16, 24, "reserved");
  card.check_zero(d, 76, 80, "tail");
  for (size_t at = 24; at < 68; at += 4) {
    if (!std::isfinite(get_f32(p + at)))
      card.violation("RIGID_TAP_START: a number that is not finite at byte " + std::to_string(at));
  }
  if (p[74] > 1 || p[75] > 1) card.violation("RIGID_TAP_START: direction or index flag is neither 0 nor 1");
  const int motor = p[72];
  const double depth_units = get_f32(p + 24);
  const double start_units = get_f32(p + 28);
  const double revs_per_unit = get_f32(p + 32);
  const double tap_rpm = get_f32(p + 44);
  const CardState& st = card.state();
  const SpindleSlot& spindle = st.spindles.slots[0];
  const double spindle_rpm = st.motion.spindle[0].rpm;

  // The first test that fails picks the code. The motor range has to come first, because the later
  // tests and the motors[] lookup below use that number.
  uint32_t refusal = 0;
  if (motor >= card.config().motors) {
    refusal = 10200;
  } else if (tap(card).phase != TapState::Phase::kIdle) {
    refusal = 10204;
  } else if (!motor_enabled(card, motor) || motor_moving(card, motor) || !st.motion.fifo.empty()) {
    refusal = 10201;
  } else if (!st.spindles.present || spindle.kind == 0) {
    refusal = 10202;
  } else if (std::fabs(spindle_rpm) < 1.0) {
    // The spindle must already turn: the sign of its speed gives the tapping direction further
    // down.
    refusal = 10203;
  } else if (!spindle.feedback) {
    refusal = 10207;
  } else if (!(depth_units != 0 && revs_per_unit > 0 && tap_rpm > 0) ||
             !std::isfinite(depth_units * revs_per_unit)) {
    // A NaN ratio or speed fails its > 0 test; a NaN depth passes != 0 and is caught by the finite
    // product.
    refusal = 10206;
  }
  if (refusal != 0) {
    card.refuse(d, refusal);
    return;
  }
  const double scale = motor_scale(card, motor);
  const double here = st.motors[static_cast<size_t>(motor)].commanded;
  // More than one count of difference is noted, but the cycle still runs, from the commanded
  // position and not from the packet's start.
  if (std::fabs(start_units * scale - here) > 1.0) {
    card.violation("RIGID_TAP_START: the start position is not where the tapping motor stands");
  }
  TapState& t = tap(card);
  // Clears the leftovers of the last cycle but keeps the count of finished taps.
  t = TapState{.taps = t.taps};
  t.phase = TapState::Phase::kDown;
  t.motor = motor;
  t.scale = scale;
  t.start = here;
  t.depth = depth_units * scale;
  // Example: 1 rev per unit at 1000 counts per unit is 0.001 rev per count.
  t.revs_per_count = revs_per_unit / scale;
  t.slow_at = std::clamp<double>(get_f32(p + 36), 0, 1);
  t.cut_off = std::clamp<double>(get_f32(p + 40), 0, 1);
  t.tap_rpm = tap_rpm;
  // A retract or slow speed of 0 or less falls back to the tapping speed, and the slow speed can't
  // exceed it.
  t.retract_rpm = get_f32(p + 48) > 0 ? get_f32(p + 48) : tap_rpm;
  t.slow_rpm = get_f32(p + 52) > 0 ? std::min<double>(get_f32(p + 52), tap_rpm) : tap_rpm;
  t.dwell_ticks = card.ticks_for_ms(std::max<int32_t>(0, get_i32(p + 12)));
  t.direction = spindle_rpm > 0 ? 1 : -1;
  card.state().cycles.spindle0_rpm = t.direction * t.tap_rpm;
  card.acknowledge(d);
}

void tap_tick(CardCore& card) {
  TapState& t = tap(card);
  if (t.phase == TapState::Phase::kIdle) return;
  CardState& st = card.state();
  const double hole = std::fabs(t.depth);
  const double sign = t.depth < 0 ? -1.0 : 1.0;
  const double counts =
      std::fabs(st.motion.spindle[0].rpm) / 60.0 * card.seconds_per_tick() / t.revs_per_count;
  switch (t.phase) {
    case TapState::Phase::kDown:
      t.travelled = std::min(hole, t.travelled + counts);
      // With slow_at 0.8 and a hole of 10000 counts, the slow speed applies from 8000 counts on.
      st.cycles.spindle0_rpm = t.direction * (t.travelled >= t.slow_at * hole ? t.slow_rpm : t.tap_rpm);
      if (t.travelled >= hole) {
        t.phase = TapState::Phase::kDwell;
        t.bottom = t.start + sign * t.travelled;
        st.cycles.spindle0_rpm = 0.0;
      }
      break;
    case TapState::Phase::kDwell:
      // Both must hold: the dwell is over and the spindle has stopped. The counter may run below
      // zero while the spindle coasts; a dwell of 0 waits for the stop alone.
      if (--t.dwell_ticks <= 0 && std::fabs(st.motion.spindle[0].rpm) < 1.0) {
        t.phase = TapState::Phase::kUp;
        st.cycles.spindle0_rpm = -t.direction * t.retract_rpm;
      }
      break;
    case TapState::Phase::kUp:
      t.travelled = std::max(0.0, t.travelled - counts);
      if (t.travelled <= 0) {
        t.phase = TapState::Phase::kIdle;
        // An empty value ends the cycle's hold on the spindle command.
        st.cycles.spindle0_rpm.reset();
        ++t.taps;
      }
      break;
    default:
      break;
  }
  // Also runs in the tick that ends the cycle, where travelled is 0, so the motor lands exactly on
  // its start.
  move_motor(card, t.motor, t.start + sign * t.travelled);
}

void fill_tap_status(const CardCore& card, uint8_t* s) {
  if (card.state().cycles.tap.phase != TapState::Phase::kIdle) put_u32(s + 8, get_u32(s + 8) | kTapping);
}

// Arming leaves the cycle alone. Other resets abandon it where it stands, uncounted, and drop the
// spindle command only if a tap was running.
void on_rigid_tap_reset(CardCore& card, ResetReason reason) {
  if (reason == ResetReason::kArm) return;
  TapState& t = tap(card);
  if (t.phase != TapState::Phase::kIdle) card.state().cycles.spindle0_rpm.reset();
  t.phase = TapState::Phase::kIdle;
}

}  // namespace

void register_rigid_tap_area(CardCore& card) {
  card.add_handler(msg::kRigidTapStart, "RIGID_TAP_START", on_rigid_tap_start);
  card.add_tick_hook(tap_tick);
  card.add_status_filler(fill_tap_status);
  card.add_reset_hook(on_rigid_tap_reset);
}

}  // namespace bx::simcard
