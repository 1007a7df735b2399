// Homing sequences the card runs itself (START_HOME_SEQ), and ABORT_SEQ,
// which stops them and a rigid tap. A sequence runs to the home switch (or
// the next index pulse), backs off the switch, and gives the motor the home
// offset; meanwhile its status word shows 0x02 | 0x10, afterwards 0x04.
//
// Without an injected switch position the switch lies one unit (the motor's
// counts per unit) from where the sequence starts, in its direction; the
// index pulses lie on whole units.
//
// A sequence is refused as "moving" (10001) while the motion FIFO still holds
// vectors: they would run after it and take the motor back.

#include <algorithm>
#include <cmath>

#include "card_core.h"
#include "wire.h"

namespace bx::simcard {
namespace {

constexpr uint32_t kMethodSwitch = 0x14;
constexpr uint32_t kMethodIndex = 0x28;
constexpr uint32_t kMethodSwitchIndex = 0x414;
constexpr uint32_t kMethodDrive = 0x3C;
constexpr uint32_t kMethodNegative = 0x200;
constexpr uint32_t kMethodSlave = 0x800;
constexpr double kDriveHomingMs = 100;

bool switch_active_at_start(const CardCore& card, int motor, int direction, double position) {
  const MotorState& ms = card.state().motors[static_cast<size_t>(motor)];
  if (ms.axis.present && card.input_word_active(ms.axis.home_sensor)) return true;
  const std::optional<double>& sw = card.state().home_switch[static_cast<size_t>(motor)];
  return sw && (position - *sw) * direction >= 0;
}

void on_start_home_seq(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 80)) return;
  const uint8_t* p = d.data;
  card.check_zero(d, 12, 40, "reserved");
  card.check_zero(d, 56, 72, "reserved");
  card.check_zero(d, 73, 80, "reserved");
  const uint32_t method = get_u32(p + 8);
  if ((method & ~(kMethodDrive | kMethodSwitchIndex | kMethodNegative | kMethodSlave)) != 0) {
    card.violation("START_HOME_SEQ: unknown method bits");
  }
  const float offset = get_f32(p + 40), speed = get_f32(p + 44), accel = get_f32(p + 48),
              backoff = get_f32(p + 52);
  if (!std::isfinite(offset) || !std::isfinite(speed) || !std::isfinite(accel) || !std::isfinite(backoff)) {
    card.violation("START_HOME_SEQ: a number that is not finite");
  }
  const int motor = p[72];
  if (motor >= card.config().motors) {
    card.refuse(d, code::kAxisOutOfRange);
    return;
  }
  HomingRun& run = card.state().cycles.homing[static_cast<size_t>(motor)];
  const bool drive = (method & kMethodDrive) == kMethodDrive;
  const bool use_switch = !drive && (method & kMethodSwitch) == kMethodSwitch;
  const bool use_index = !drive && (method & kMethodIndex) == kMethodIndex;
  const int direction = (method & kMethodNegative) != 0 ? -1 : 1;
  const double scale = motor_scale(card, motor);
  const double position = card.state().motors[static_cast<size_t>(motor)].commanded;
  uint32_t refusal = 0;
  if (!motor_enabled(card, motor)) {
    refusal = 10000;
  } else if (motor_moving(card, motor) || !card.state().motion.fifo.empty() ||
             run.phase == HomingRun::Phase::kSeek || run.phase == HomingRun::Phase::kBackOff) {
    refusal = 10001;
  } else if (!drive && !use_switch && !use_index) {
    refusal = 10103;
  } else if (!drive && !(std::isfinite(speed) && speed > 0)) {
    refusal = 10004;
  } else if (use_switch && switch_active_at_start(card, motor, direction, position)) {
    refusal = 10101;
  }
  if (refusal != 0) {
    card.refuse(d, refusal);
    return;
  }
  run = HomingRun{};
  run.direction = direction;
  run.use_switch = use_switch;
  run.use_index = use_index;
  run.drive_homing = drive;
  run.speed = static_cast<double>(speed) * scale;
  run.backoff_speed = backoff > 0 ? static_cast<double>(backoff) * scale : run.speed;
  run.offset_counts = static_cast<double>(offset) * scale;
  run.phase = HomingRun::Phase::kSeek;
  if (drive) {
    run.wait_ticks = card.ticks_for_ms(kDriveHomingMs);
  } else if (use_switch) {
    const std::optional<double>& sw = card.state().home_switch[static_cast<size_t>(motor)];
    run.switch_at = sw ? *sw : position + direction * scale;
    run.backoff_to = run.switch_at - direction * std::max(1.0, 0.05 * scale);
  } else {
    // The next index pulse in the direction of travel.
    const double next = direction > 0 ? std::floor(position / scale) + 1 : std::ceil(position / scale) - 1;
    run.switch_at = next * scale;
  }
  card.acknowledge(d);
}

// Moves a motor and every motor whose slot follows it by the same amount,
// the other way for a slot whose scale is negative (a mirrored side).
void move_with_followers(CardCore& card, int motor, double position) {
  const double delta = position - card.state().motors[static_cast<size_t>(motor)].commanded;
  move_motor(card, motor, position);
  const auto& slots = card.state().motion.slots;
  for (int m = 0; m < std::min(card.config().motors, kMaxMotors); ++m) {
    const SlotFormat& f = slots[static_cast<size_t>(m)];
    if (m != motor && f.kind == 3 && f.source == motor) {
      const double step = f.scale < 0 ? -delta : delta;
      move_motor(card, m, card.state().motors[static_cast<size_t>(m)].commanded + step);
    }
  }
}

// One step toward target at speed (counts per second); true on arrival.
bool step_toward(CardCore& card, int motor, double target, double speed) {
  const double now = card.state().motors[static_cast<size_t>(motor)].commanded;
  const double step = speed * card.seconds_per_tick();
  const double left = target - now;
  if (std::fabs(left) <= step) {
    move_with_followers(card, motor, target);
    return true;
  }
  move_with_followers(card, motor, now + (left > 0 ? step : -step));
  return false;
}

void found_home(CardCore& card, int motor, HomingRun& run) {
  move_with_followers(card, motor, run.offset_counts);
  run.phase = HomingRun::Phase::kDone;
  run.found = true;
}

void homing_tick(CardCore& card) {
  for (int m = 0; m < std::min(card.config().motors, kMaxMotors); ++m) {
    HomingRun& run = card.state().cycles.homing[static_cast<size_t>(m)];
    switch (run.phase) {
      case HomingRun::Phase::kSeek:
        if (run.drive_homing) {
          if (--run.wait_ticks <= 0) found_home(card, m, run);
        } else if (step_toward(card, m, run.switch_at, run.speed)) {
          if (run.use_switch) {
            run.phase = HomingRun::Phase::kBackOff;
          } else {
            found_home(card, m, run);
          }
        }
        break;
      case HomingRun::Phase::kBackOff:
        if (step_toward(card, m, run.backoff_to, run.backoff_speed)) found_home(card, m, run);
        break;
      default:
        break;
    }
  }
}

void stop_homing(CardCore& card) {
  for (HomingRun& run : card.state().cycles.homing) {
    if (run.phase == HomingRun::Phase::kSeek || run.phase == HomingRun::Phase::kBackOff) run = HomingRun{};
  }
}

void on_abort_seq(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 32)) return;
  card.check_zero(d, 12, 32, "tail");
  CycleState& c = card.state().cycles;
  ++c.aborts;
  stop_homing(card);
  stop_thc(card);
  if (c.tap.phase != TapState::Phase::kIdle) {
    c.tap.phase = TapState::Phase::kIdle;
    c.spindle0_rpm.reset();
  }
  card.acknowledge(d);
}

void on_homing_reset(CardCore& card, ResetReason reason) {
  if (reason == ResetReason::kArm) return;
  for (HomingRun& run : card.state().cycles.homing) run = HomingRun{};
}

}  // namespace

void register_homing_area(CardCore& card) {
  card.add_handler(msg::kStartHomeSeq, "START_HOME_SEQ", on_start_home_seq);
  card.add_handler(msg::kAbortSeq, "ABORT_SEQ", on_abort_seq);
  card.add_tick_hook(homing_tick);
  card.add_reset_hook(on_homing_reset);
}

}  // namespace bx::simcard
