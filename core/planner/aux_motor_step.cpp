// One motion cycle of the aux motors, on the per-cycle thread: read the
// command (registers or an analog input), ramp to it at the motor's own
// acceleration, keep soft limits and the count rail, and write the motor
// count into the output record. Register numbers are read and written
// through handles without locks; the bank itself is only try-locked.

#include <algorithm>
#include <cmath>

#include "io/io_catalogue.h"
#include "planner/planner.h"

namespace {

constexpr double kLimitSlack = 1e-9;
constexpr double kStoppedVelocity = 1e-9;
constexpr double kAnalogRetrySeconds = 0.25;
constexpr int32_t kAnalogRetryFallbackCycles = 250;

// A register's number, 0 when it is not finite, so a NaN written by a host
// never reaches a position.
double read_finite(const BxIOPoint* point, double fallback) {
  if (point == nullptr) return fallback;
  const double v = point->read();
  return std::isfinite(v) ? v : 0.0;
}

void write_if(BxIOPoint* point, double value) {
  if (point != nullptr) point->write(value);
}

// Rev/min to units per second for a rotary motor.
double rotary_speed(const BxAuxMotor& m, double rpm) {
  // At 360 units per rev, 3000 rev/min becomes 18000 units/s; without a positive units_per_rev one
  // rev counts as one unit and the result is 50.
  return rpm * (m.units_per_rev > 0.0 ? m.units_per_rev : 1.0) / 60.0;
}

void show_fault(BxIO& io, BxIOPoint* fault, bool on, const char* text) {
  if (fault == nullptr) return;
  fault->write(on ? 1.0 : 0.0);
  io.write_text(fault, text);
}

// The analog command in units per second; resolves the input path every
// quarter second until it is found.
double analog_velocity(const BxAuxMotor& m, BxAuxMotorRuntime& r, double cycle_time, BxIO& io) {
  // The countdown runs only while a path is set and unresolved. Publishing leaves it at 0, so the
  // first step after that looks the path up at once.
  if (r.analog_point == nullptr && m.path[0] != '\0' && --r.retry_countdown <= 0) {
    // A 4 ms cycle gives 62.5, cut to 62 cycles. The cap at 1e9 keeps the quotient inside int32_t
    // before the cast, and the floor of 1 covers cycles longer than the wait.
    r.retry_countdown =
        cycle_time > 0.0
            ? std::max<int32_t>(1, static_cast<int32_t>(std::min(kAnalogRetrySeconds / cycle_time, 1e9)))
            : kAnalogRetryFallbackCycles;
    r.analog_point = io.find_point_path(m.path);
    if (r.analog_point != nullptr && r.regs.fault != nullptr) {
      show_fault(io, r.regs.fault, false, "");
      r.analog_missing = false;
    }
  }
  if (r.analog_point == nullptr) {
    if (!r.analog_missing) show_fault(io, r.regs.fault, true, "analog input not found");
    r.analog_missing = true;
    return 0.0;
  }
  double u = read_finite(r.analog_point, 0.0) - m.centre_volts;
  // The deadband lies round the centre and is not subtracted outside it: with a centre of 2.5 and
  // a deadband of 0.2, 2.6 V gives 0 but 3.0 V gives the full 0.5.
  if (std::fabs(u) < m.deadband_volts) u = 0.0;
  const double limit = m.max_volts > 0.0 ? m.max_volts : 10.0;
  u = std::clamp(u, -limit, limit);
  write_if(r.regs.volts, u);
  double v = u * m.units_per_volt;
  if (m.invert) v = -v;
  return m.rotary ? rotary_speed(m, v) : v;
}

double target_velocity(const BxAuxMotor& m, BxAuxMotorRuntime& r, double cycle_time, BxIO& io) {
  if (m.source == 1) return analog_velocity(m, r, cycle_time, io);
  if (m.mode == 1) {
    const double d = read_finite(r.regs.cmd_position, r.position) - r.position;
    // This is the highest speed from which the motor can still stop within d: at acceleration 100
    // and 2 units to go, 20 units/s. It shrinks as the target nears, which makes the deceleration
    // ramp.
    const double v = std::sqrt(2.0 * std::max(m.acceleration, 0.0) * std::fabs(d));
    return d < 0.0 ? -v : v;
  }
  if (r.regs.cmd_velocity != nullptr) r.commanded_velocity = read_finite(r.regs.cmd_velocity, 0.0);
  return m.rotary ? rotary_speed(m, r.commanded_velocity) : r.commanded_velocity;
}

// Clamps a linear motor at its soft limits after a step from previous.
void keep_soft_limits(const BxAuxMotor& m, BxAuxMotorRuntime& r, double previous) {
  if (m.rotary || !(m.max_limit > m.min_limit)) return;
  bool at_limit = false;
  if (r.position > previous && r.position > m.max_limit + kLimitSlack) {
    // A motor already past the limit, for instance after a position sync, stays where it was
    // instead of being pulled back: at 105 with a maximum of 100, a step to 105.2 returns to 105,
    // while a step to 104.8 passes.
    r.position = std::max(previous, m.max_limit);
    at_limit = true;
  } else if (r.position < previous && r.position < m.min_limit - kLimitSlack) {
    r.position = std::min(previous, m.min_limit);
    at_limit = true;
  }
  if (at_limit) {
    r.ramped_velocity = 0.0;
    r.commanded_velocity = 0.0;
    // The register is zeroed too, because target_velocity reads it again next cycle and would push
    // the motor into the limit once more.
    write_if(r.regs.cmd_velocity, 0.0);
  }
  if (at_limit != r.at_limit) {
    r.at_limit = at_limit;
    write_if(r.regs.at_limit, at_limit ? 1.0 : 0.0);
  }
}

void publish_in_position(const BxAuxMotor& m, BxAuxMotorRuntime& r) {
  double band = m.in_position_band;
  // Without a usable band, one motor count is the tolerance: 2000 counts per unit give 0.0005
  // units.
  if (!(band > 0.0)) band = m.counts_per_unit != 0.0 ? 1.0 / std::fabs(m.counts_per_unit) : 1e-6;
  const double distance =
      r.regs.cmd_position != nullptr ? std::fabs(r.regs.cmd_position->read() - r.position) : 0.0;
  const bool in_position = distance <= band && std::fabs(r.ramped_velocity) < kStoppedVelocity;
  if (in_position == r.in_position) return;
  r.in_position = in_position;
  write_if(r.regs.in_position, in_position ? 1.0 : 0.0);
}

}  // namespace

void BxTP::run_aux_motors(BxMotorOutput& out, double dt) noexcept {
  // The stream thread must not wait for a host. A busy cycle moves no aux motor and its dt is not
  // made up later, so position and ramp stand still for that cycle.
  std::unique_lock lock(aux_.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    for (int motor = 0; motor < kBxMotorCount; ++motor) {
      if (aux_.last_mask & (1u << motor)) out.motor[motor] = aux_.last_counts[static_cast<size_t>(motor)];
    }
    return;
  }
  aux_.last_mask = 0;
  if (aux_.count == 0) return;
  const bool armed = aux_armed();
  const bool rising = armed && !aux_.armed_previous;
  aux_.armed_previous = armed;
  // Written before the slots step, so the held speed already counts in this cycle's
  // target_velocity.
  if (aux_.spindle_pending) {
    aux_.spindle_pending = false;
    write_spindle_aux_locked(aux_.spindle_rpm, aux_.spindle_dir);
  }
  for (int i = 0; i < aux_.count; ++i) step_aux_slot_locked(i, armed, rising, dt, out);
}

void BxTP::step_aux_slot_locked(int slot, bool armed, bool rising, double dt, BxMotorOutput& out) noexcept {
  const BxAuxMotor& m = aux_.slots[static_cast<size_t>(slot)];
  BxAuxMotorRuntime& r = aux_.runtime[static_cast<size_t>(slot)];
  if (m.motor_idx < 0 || m.motor_idx >= kBxMotorCount) return;
  if (!std::isfinite(dt) || dt < 0.0) dt = 0.0;
  if (!armed || rising) r.ramped_velocity = 0.0;

  // Runs even while disarmed, which keeps the analog lookup, the Volts register and the stop latch
  // up to date.
  double v = target_velocity(m, r, cycle_time(), *io_);
  const bool enabled = m.enabled && (r.regs.enable == nullptr || r.regs.enable->read() != 0.0);
  if (r.stop_latch && v == 0.0) r.stop_latch = false;
  // The negated comparisons also catch NaN, which a plain <= 0 test would let through. While
  // armed, a zero target is still approached at the motor's acceleration, not in one step.
  if (!armed || !enabled || r.fault || r.stop_latch || !(m.velocity > 0.0) || !(m.acceleration > 0.0) ||
      !std::isfinite(v)) {
    v = 0.0;
  } else {
    v = std::clamp(v, -m.velocity, m.velocity);
  }
  const double a = m.acceleration > 0.0 ? m.acceleration * dt : 0.0;
  r.ramped_velocity = std::clamp(v, r.ramped_velocity - a, r.ramped_velocity + a);

  if (m.mode == 1 && r.regs.cmd_position != nullptr) {
    // Land on the target instead of stepping over it.
    const double distance = read_finite(r.regs.cmd_position, r.position) - r.position;
    const double travel = r.ramped_velocity * dt;
    // A positive product means the motor moves towards the target. With 0.003 units left, 5
    // units/s and a 1 ms cycle, travel would be 0.005, so the velocity drops to 3 units/s and the
    // step ends on the target.
    if (distance * travel > 0.0 && std::fabs(distance) < std::fabs(travel)) {
      r.ramped_velocity = dt > 0.0 ? distance / dt : 0.0;
    }
  }
  const double previous = r.position;
  r.position += r.ramped_velocity * dt;
  keep_soft_limits(m, r, previous);

  const double counts_per_unit = counts_or_one(m.counts_per_unit);
  if (!r.fault && m.count_rail < std::fabs(counts_per_unit * r.position)) {
    r.fault = true;
    r.ramped_velocity = 0.0;
    r.commanded_velocity = 0.0;
    show_fault(*io_, r.regs.fault, true, "position count rail reached \u2014 re-reference the motor");
  }
  // Reversal touches only the count sent out; position, limits and registers keep the motor's own
  // sense. aux_sync_pos undoes the same sign.
  const double counts = m.reverse_direction ? -counts_per_unit * r.position : counts_per_unit * r.position;
  out.motor[m.motor_idx] = counts;
  aux_.last_counts[static_cast<size_t>(m.motor_idx)] = counts;
  aux_.last_mask |= 1u << m.motor_idx;

  write_if(r.regs.position, r.position);
  write_if(r.regs.velocity, r.ramped_velocity);
  if (m.mode == 1) publish_in_position(m, r);
  if (m.rotary && m.units_per_rev > 0.0) {
    write_if(r.regs.position_mod, std::fmod(r.position, m.units_per_rev));
    write_if(r.regs.rpm, r.ramped_velocity / m.units_per_rev * 60.0);
  }
}

void BxTP::write_spindle_aux_locked(double rpm, int direction) noexcept {
  for (int i = 0; i < aux_.count; ++i) {
    const BxAuxMotor& m = aux_.slots[static_cast<size_t>(i)];
    BxIOPoint* cmd = aux_.runtime[static_cast<size_t>(i)].regs.cmd_velocity;
    if (!bx_aux_is_spindle(m) || cmd == nullptr) continue;
    double command = 0.0;
    if (direction != kBxSpindleStopped && rpm > 0.0) {
      // A rotary slot takes rev/min because target_velocity converts it later. A linear one takes
      // units/s: 1200 rev/min at 5 units per rev becomes 100.
      const double speed = m.rotary ? rpm : rpm / 60.0 * (m.units_per_rev > 0.0 ? m.units_per_rev : 1.0);
      command = direction == kBxSpindleReverse ? -speed : speed;
    }
    cmd->write(command);
  }
}

double BxTP::aux_spindle_spinup_time() const noexcept {
  std::unique_lock lock(aux_.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return 0.0;
  double longest = 0.0;
  for (int i = 0; i < aux_.count; ++i) {
    const BxAuxMotor& m = aux_.slots[static_cast<size_t>(i)];
    const BxIOPoint* cmd = aux_.runtime[static_cast<size_t>(i)].regs.cmd_velocity;
    if (!bx_aux_is_spindle(m) || cmd == nullptr || !(m.acceleration > 0.0)) continue;
    double v = read_finite(cmd, 0.0);
    if (m.rotary) v = rotary_speed(m, v);
    // The time is for the whole ramp from rest, not from the present speed, and the spindle that
    // takes longest decides: 18000 units/s at an acceleration of 6000 takes 3 s.
    longest = std::max(longest, std::fabs(v) / m.acceleration);
  }
  return longest;
}
