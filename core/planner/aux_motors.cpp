// Aux motors: adding and publishing them, and the host-side operations
// (stop-all, position sync, drive parameters, roles). The per-cycle step is
// in aux_motor_step.cpp.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "io/io_catalogue.h"
#include "planner/planner.h"

namespace {

// The register table of one slot, in creation order.
struct AuxRegisterSpec {
  const char* name;
  const char* description;
  BxIOPoint* BxAuxRegisters::*handle;  // null: no handle kept
};

// publish_aux_slot_locked finds Name, Role and CmdSource again by these texts, so a rename here
// must be made there too.
const AuxRegisterSpec kAuxRegisters[] = {
    {"CmdVelocity", "Aux speed setpoint (units/s; RPM when rotary)", &BxAuxRegisters::cmd_velocity},
    {"CmdPosition", "Aux position target (units)", &BxAuxRegisters::cmd_position},
    {"InPosition", "Aux at its position target (0/1)", &BxAuxRegisters::in_position},
    {"Enable", "Aux enable (0/1)", &BxAuxRegisters::enable},
    {"Position", "Aux position (units, monotonic)", &BxAuxRegisters::position},
    {"PositionMod", "Aux position within one rev", &BxAuxRegisters::position_mod},
    {"Velocity", "Aux ramped velocity (units/s)", &BxAuxRegisters::velocity},
    {"RPM", "Aux speed (rev/min)", &BxAuxRegisters::rpm},
    {"AtLimit", "Aux clamped at a soft limit (0/1)", &BxAuxRegisters::at_limit},
    {"Fault", "Aux fault (0/1) \u2014 see text", &BxAuxRegisters::fault},
    {"Volts", "Aux analog reading after centre/deadband", &BxAuxRegisters::volts},
    {"Name", "Aux motor name", nullptr},
    {"Role", "Aux motor role", nullptr},
    {"CmdSource", "0=register 1=analog", nullptr},
};

// The zero-terminated text of a fixed buffer, even when it lacks the zero.
std::string fixed_text(const char* buffer, size_t size) { return std::string(buffer, strnlen(buffer, size)); }

}  // namespace

bool bx_aux_is_spindle(const BxAuxMotor& m) { return fixed_text(m.type, sizeof m.type) == "spindle"; }

// Call it with the bank's mutex held, since it reads count and slots; the first failed check
// decides and nothing is changed.
bool BxTP::aux_add_refused(const BxAuxMotor& m) const {
  const std::string name = fixed_text(m.name, sizeof m.name);
  if (aux_.count >= kBxMaxAuxMotors) {
    std::fprintf(stderr, "[bxcore] aux motor add refused: at most %d aux motors\n", kBxMaxAuxMotors);
    return true;
  }
  if (m.motor_idx < 0 || m.motor_idx >= kBxMotorCount) {
    std::fprintf(stderr, "[bxcore] aux motor '%s' rejected: motor_idx=%d (must be 0-23)\n", name.c_str(),
                 m.motor_idx);
    return true;
  }
  // A motor has one entry in the output record, so an axis and an aux motor sharing it would
  // overwrite each other's counts.
  for (const BxMotorMap& entry : motor_map_) {
    if (entry.motor_idx != m.motor_idx) continue;
    std::fprintf(stderr, "[bxcore] aux motor '%s' rejected: motor %d is mapped to a coordinated axis\n",
                 name.c_str(), m.motor_idx);
    return true;
  }
  // Disabled slots count as well. aux_sync_pos and motor_drive_params stop at the first match and
  // rely on one slot per motor.
  for (int i = 0; i < aux_.count; ++i) {
    if (aux_.slots[static_cast<size_t>(i)].motor_idx != m.motor_idx) continue;
    std::fprintf(stderr, "[bxcore] aux motor '%s' rejected: motor %d already auxiliary\n", name.c_str(),
                 m.motor_idx);
    return true;
  }
  if (m.rotary && m.max_limit > m.min_limit) {
    std::fprintf(stderr, "[bxcore] aux motor '%s' rejected: rotary with soft limits\n", name.c_str());
    return true;
  }
  // target_velocity takes the analog input before it looks at the mode, so the position target
  // would not be followed.
  if (m.mode == 1 && m.source == 1) {
    std::fprintf(stderr,
                 "[bxcore] aux motor '%s' rejected: position mode from an analog input (use the CmdPosition "
                 "register, or command velocity)\n",
                 name.c_str());
    return true;
  }
  return false;
}

bool BxTP::add_aux_motor(const BxAuxMotor& motor) {
  if (motion_pending() || is_jogging() || aux_armed()) {
    std::fprintf(stderr, "[bxcore] aux motor add refused: machine not idle/disarmed\n");
    return false;
  }
  {
    // The lock ends with this block because publish_aux_registers takes the same mutex, which is
    // not recursive; holding it across the call would deadlock.
    std::lock_guard lock(aux_.mutex);
    if (aux_add_refused(motor)) return false;
    const size_t slot = static_cast<size_t>(aux_.count);
    aux_.slots[slot] = motor;
    // Texts are used as zero-terminated: a full buffer from a host is cut.
    aux_.slots[slot].name[sizeof motor.name - 1] = '\0';
    aux_.slots[slot].type[sizeof motor.type - 1] = '\0';
    aux_.slots[slot].path[sizeof motor.path - 1] = '\0';
    // A fresh state sets the position to 0 and drops a latched fault. Its register handles are
    // null until publish_aux_registers runs, so a cycle may step the slot without registers; the
    // null checks in the step allow for that.
    aux_.runtime[slot] = BxAuxMotorRuntime{};
    aux_.count += 1;
  }
  publish_aux_registers();
  return true;
}

bool BxTP::clear_aux_motors() {
  if (motion_pending() || is_jogging() || aux_armed()) {
    std::fprintf(stderr, "[bxcore] aux motor clear refused: machine not idle/disarmed\n");
    return false;
  }
  std::lock_guard lock(aux_.mutex);
  // Descriptions and states stay in the arrays unused; the next add overwrites slot 0 and
  // publishes under the same register paths again.
  aux_.count = 0;
  return true;
}

void BxTP::publish_aux_registers() {
  std::lock_guard lock(aux_.mutex);
  for (int i = 0; i < aux_.count; ++i) publish_aux_slot_locked(i);
}

void BxTP::publish_aux_slot_locked(int slot) {
  const BxAuxMotor& m = aux_.slots[static_cast<size_t>(slot)];
  BxAuxMotorRuntime& r = aux_.runtime[static_cast<size_t>(slot)];
  const std::string group = "core/aux_motor" + std::to_string(slot) + "/";
  for (const AuxRegisterSpec& spec : kAuxRegisters) {
    BxIOPoint* point = io_->reg_by_id(io_->reg_create(group + spec.name, spec.description, false));
    if (spec.handle != nullptr) r.regs.*spec.handle = point;
  }
  io_->write_text(io_->find_point_path(group + "Name"), fixed_text(m.name, sizeof m.name));
  io_->write_text(io_->find_point_path(group + "Role"), fixed_text(m.type, sizeof m.type));
  if (BxIOPoint* source = io_->find_point_path(group + "CmdSource")) source->write(m.source);
  // Publishing covers every slot, so adding a second motor also sets the first one's Enable back
  // to 1.
  if (r.regs.enable != nullptr) r.regs.enable->write(1.0);
  // The target starts at the motor's own position, so the first step sees no distance to travel.
  if (m.mode == 1 && r.regs.cmd_position != nullptr) r.regs.cmd_position->write(r.position);
  r.analog_point = nullptr;
  r.retry_countdown = 0;
}

int BxTP::aux_count() const {
  std::lock_guard lock(aux_.mutex);
  return aux_.count;
}

bool BxTP::aux_get(int i, BxAuxMotor* out) const {
  std::lock_guard lock(aux_.mutex);
  if (out == nullptr || i < 0 || i >= aux_.count) return false;
  *out = aux_.slots[static_cast<size_t>(i)];
  return true;
}

void BxTP::aux_stop_all(bool keep_spindle) {
  std::lock_guard lock(aux_.mutex);
  stop_aux_locked(keep_spindle);
}

bool BxTP::try_aux_stop_all(bool keep_spindle) noexcept {
  std::unique_lock lock(aux_.mutex, std::try_to_lock);
  // False means the bank was busy and no motor was stopped.
  if (!lock.owns_lock()) return false;
  stop_aux_locked(keep_spindle);
  return true;
}

void BxTP::stop_aux_locked(bool keep_spindle) noexcept {
  const bool armed = aux_armed();
  for (int i = 0; i < aux_.count; ++i) {
    const BxAuxMotor& m = aux_.slots[static_cast<size_t>(i)];
    BxAuxMotorRuntime& r = aux_.runtime[static_cast<size_t>(i)];
    // The spindle is spared only while armed; a stop in the disarmed state includes it.
    if (keep_spindle && armed && bx_aux_is_spindle(m)) continue;
    r.commanded_velocity = 0.0;
    if (r.regs.cmd_velocity != nullptr) r.regs.cmd_velocity->write(0.0);
    // Armed, the ramp is left to the step, which brings it down at the motor's acceleration;
    // disarmed, it drops to 0 at once.
    if (!armed) r.ramped_velocity = 0.0;
    // An analog input has no register to zero and may still carry a voltage, so the latch holds
    // the motor until that command has returned to 0.
    if (m.source == 1) r.stop_latch = true;
    if (m.mode == 1 && r.regs.cmd_position != nullptr) {
      double target = r.position;
      // The product v * |v| keeps the direction: at -20 units/s, acceleration 100 and position 10,
      // the stopping distance is -2 and the target becomes 8.
      const double v = r.ramped_velocity;
      // Ahead by the stopping distance, so the motor decelerates instead of reversing.
      if (armed && m.acceleration > 0.0 && v != 0.0) target += v * std::fabs(v) / (2.0 * m.acceleration);
      r.regs.cmd_position->write(target);
    }
  }
}

void BxTP::aux_sync_pos(int motor, double counts) {
  if (!std::isfinite(counts)) return;
  std::lock_guard lock(aux_.mutex);
  for (int i = 0; i < aux_.count; ++i) {
    const BxAuxMotor& m = aux_.slots[static_cast<size_t>(i)];
    if (m.motor_idx != motor) continue;
    const double position = counts / counts_or_one(m.counts_per_unit);
    // This inverts the step's count formula: 5000 counts at 1000 per unit, reversed, give -5
    // units, and a motor at rest then sends 5000 again instead of jumping.
    aux_.runtime[static_cast<size_t>(i)].position = m.reverse_direction ? -position : position;
    return;
  }
}

bool BxTP::motor_drive_params(int motor, double* counts_per_unit, double* velocity,
                              double* acceleration) const {
  auto fill = [&](double c, double v, double a) {
    // The outputs are written only when both values are positive; on false they keep what the
    // caller had, and null pointers are skipped.
    if (!(v > 0.0) || !(a > 0.0)) return false;
    if (counts_per_unit != nullptr) *counts_per_unit = c;
    if (velocity != nullptr) *velocity = v;
    if (acceleration != nullptr) *acceleration = a;
    return true;
  };
  for (const BxMotorMap& entry : motor_map_) {
    if (entry.motor_idx != motor) continue;
    // An unset scale means 1000 counts per unit for a mapped motor, but 1 for an aux motor through
    // counts_or_one.
    const double c = entry.counts_per_unit == 0.0 ? 1000.0 : entry.counts_per_unit;
    double v = entry.velocity, a = entry.acceleration;
    if (entry.axis_idx >= 0 && entry.axis_idx < kBxAxisCount) {
      const BxAxisConfig& axis = axes_[static_cast<size_t>(entry.axis_idx)];
      // The motor's own value comes first, then its axis's, then the global one.
      if (!(v > 0.0)) v = axis.max_velocity > 0.0 ? axis.max_velocity : global_max_velocity();
      if (!(a > 0.0)) a = axis.max_accel > 0.0 ? axis.max_accel : global_max_accel();
    }
    // A mapped motor is settled here, even when fill returns false; the aux slots are not searched
    // for it.
    return fill(c, v, a);
  }
  std::lock_guard lock(aux_.mutex);
  for (int i = 0; i < aux_.count; ++i) {
    const BxAuxMotor& m = aux_.slots[static_cast<size_t>(i)];
    if (m.motor_idx != motor || !m.enabled) continue;
    return fill(counts_or_one(m.counts_per_unit), m.velocity, m.acceleration);
  }
  return false;
}

// Returns 1 for a coordinated axis, 2 for an enabled aux motor, 0 otherwise. A disabled aux motor
// gives 0, though its slot still blocks another add for that motor.
int BxTP::motor_role(int motor) const {
  for (const BxMotorMap& entry : motor_map_) {
    if (entry.motor_idx == motor) return 1;
  }
  std::lock_guard lock(aux_.mutex);
  for (int i = 0; i < aux_.count; ++i) {
    const BxAuxMotor& m = aux_.slots[static_cast<size_t>(i)];
    if (m.motor_idx == motor && m.enabled) return 2;
  }
  return 0;
}
