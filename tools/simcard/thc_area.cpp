// Torch-height control on the card (THC_ON): once the delay has run out and
// the cutting motors move, the card moves Z toward the height whose tip
// voltage is the live target of the host's THC_PARAMS, within the limits
// THC_ON gave, at the correction speed. While the loop runs it owns Z: the
// host's vectors no longer move it. ABORT_SEQ ends the loop and Z stays; the
// host's next vector must start where Z stands (a jump is a violation).
//
// Choices of ours, where the card's side is open:
// - The arc is a straight line: tip volts = surface volts + volts per unit x
//   (Z - surface), Z in the motor's units (counts / scale).
// - THC_ON's limits are in motor units; the card scales them to counts.
// - The three voltages go out as MOTOR_STATUS type 9 (float32 bits) in the
//   slots 17 (last steady), 18 (reference) and 19 (tip) once the host has
//   sent THC_PARAMS; SYSTEM_STATUS byte 60 carries bit 28 while the loop may
//   correct and bits 30/31 while it raises or lowers the torch.
// - No FIFO_UNDERRUN while the loop owns Z: the host stops its vectors to
//   take Z back.

#include <algorithm>
#include <cmath>
#include <string>

#include "card_core.h"
#include "wire.h"

namespace bx::simcard {
namespace {

constexpr uint16_t kThcOn = 0xC2F0;
constexpr size_t kThcOnSize = 80;
constexpr int64_t kHandBackJumpCounts = 2;

ThcSim& thc(CardCore& card) { return card.state().thc; }

// The live THC_PARAMS values: the block (layout 1.1) or the header bytes of
// the older layout, which keep the same offsets for these three.
const std::vector<uint8_t>& live_params(const CardCore& card) {
  const MotionState& m = card.state().motion;
  return speaks_layout_11(card.config()) ? m.thc : m.thc_v0;
}
float param(const CardCore& card, size_t at) {
  const std::vector<uint8_t>& p = live_params(card);
  return p.size() >= at + 4 ? get_f32(p.data() + at) : 0.0f;
}

double tip_volts(const CardCore& card, double z_counts, int motor) {
  const ThcSim& t = card.state().thc;
  return t.surface_volts + t.volts_per_unit * (z_counts / motor_scale(card, motor) - t.surface);
}

void on_thc_on(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, kThcOnSize)) return;
  const uint8_t* p = d.data;
  card.check_zero(d, 12, 32, "reserved 12");
  card.check_zero(d, 36, 44, "reserved 36");
  card.check_zero(d, 52, 56, "reserved 52");
  card.check_zero(d, 60, 72, "reserved 60");
  card.check_zero(d, 74, 80, "tail");
  if (p[72] != 1) card.violation("THC_ON: byte 72 is not 1");
  for (size_t at : {44u, 48u, 56u}) {
    const float f = get_f32(p + at);
    if (!std::isfinite(f) || f < 0)
      card.violation("THC_ON: a number that is not finite or below 0 at byte " + std::to_string(at));
  }
  ThcSim& t = thc(card);
  ++t.thc_on_received;
  t.last_thc_on.assign(p, p + kThcOnSize);
  const int motor = p[73];
  const uint32_t mask = get_u32(p + 8);
  if (motor > 15 || (mask & (1u << motor)) != 0)
    card.violation("THC_ON: the Z motor is among the cutting motors");
  if (mask == 0 || (mask & 0xFFFF0000u) != 0)
    card.violation("THC_ON: the motor mask is empty or beyond motor 15");
  const int32_t delay_ms = get_i32(p + 32);
  if (delay_ms < 0) card.violation("THC_ON: a negative delay");
  const MotorState& ms = card.state().motors[static_cast<size_t>(std::min(motor, kMaxMotors - 1))];
  const double scale = motor_scale(card, motor);
  t.on = true;
  t.z_motor = motor;
  t.motor_mask = mask;
  t.active_tick = card.tick() + card.ticks_for_ms(std::max(0, delay_ms));
  t.base = ms.commanded;
  t.z = ms.commanded;
  t.up = std::fabs(static_cast<double>(get_f32(p + 44))) * scale;
  t.down = std::fabs(static_cast<double>(get_f32(p + 48))) * scale;
  t.direction = 0;
  t.moved_tick = ms.last_move_tick;
  t.check_hand_back = false;
  if (t.answer_delay_ms <= 0) {
    card.acknowledge(d);
  } else {
    t.answer_tick = card.tick() + card.ticks_for_ms(t.answer_delay_ms);
    t.answer_to = d.from;
  }
}

void send_late_answer(CardCore& card) {
  ThcSim& t = thc(card);
  if (t.answer_tick < 0 || card.tick() < t.answer_tick) return;
  t.answer_tick = -1;
  uint8_t out[12] = {};
  put_u32(out, kFrameMagic);
  put_u32(out + 4, kThcOn | kReplyBit);
  card.send(t.answer_to, out, sizeof out);
}

bool cutting_motors_move(const CardCore& card, uint32_t mask) {
  for (int m = 0; m < 16; ++m)
    if ((mask & (1u << m)) != 0 && motor_moving(card, m)) return true;
  return false;
}

void thc_tick(CardCore& card) {
  send_late_answer(card);
  ThcSim& t = thc(card);
  t.direction = 0;
  if (t.z_motor >= 0) {
    const double tip =
        tip_volts(card, card.state().motors[static_cast<size_t>(t.z_motor)].commanded, t.z_motor);
    t.tip = static_cast<float>(tip);
  }
  if (!t.on || !card.state().drive_on || card.tick() < t.active_tick) return;
  const float target = param(card, 40);
  t.reference = target;
  if (!(target > 0) || !cutting_motors_move(card, t.motor_mask)) return;
  const double deadband = std::max(0.0f, param(card, 32));
  if (std::fabs(t.tip - target) <= deadband / 2) {
    t.last_good = t.tip;
    return;
  }
  const double scale = motor_scale(card, t.z_motor);
  const double goal_units = t.surface + (target - t.surface_volts) / t.volts_per_unit;
  const double goal = std::clamp(goal_units * scale, t.base - t.down, t.base + t.up);
  const double speed_pct = std::clamp<double>(param(card, 44), 1.0, 100.0);
  const double step = speed_pct / 100.0 * t.max_speed * scale * card.seconds_per_tick();
  const double next = t.z + std::clamp(goal - t.z, -step, step);
  if (next == t.z) return;
  t.direction = next > t.z ? 1 : -1;
  t.z = next;
  t.moved_tick = card.tick();
  move_motor(card, t.z_motor, t.z);
}

// The host's vectors keep streaming Z while the loop owns it: the loop's Z stays.
void after_vector(CardCore& card, const std::array<double, kMaxMotors>& before) {
  ThcSim& t = thc(card);
  if (t.z_motor < 0) return;
  MotorState& ms = card.state().motors[static_cast<size_t>(t.z_motor)];
  if (t.on) {
    ms.commanded = ms.actual = ms.stepgen = ms.encoder = t.z;
    ms.last_move_tick = t.moved_tick;  // Z moves when the loop moves it, not with the vectors
    card.state().motion.underrun_sent = true;
    return;
  }
  if (!t.check_hand_back) return;
  t.check_hand_back = false;
  const double jump = ms.commanded - before[static_cast<size_t>(t.z_motor)];
  if (std::fabs(jump) > kHandBackJumpCounts) {
    ++t.hand_back_jumps;
    card.violation("THC: the first vector after the hand-back moves Z by " + std::to_string(jump) +
                   " counts at once");
  }
}

void fill_thc_status(const CardCore& card, uint8_t* s) {
  const ThcSim& t = card.state().thc;
  uint32_t bits = 0;
  if (t.on && card.state().drive_on && card.tick() >= t.active_tick) bits |= 1u << 28;
  if (t.direction > 0) bits |= 1u << 30;
  if (t.direction < 0) bits |= 1u << 31;
  put_u32(s + 60, get_u32(s + 60) | bits);
}

uint32_t voltage_slots(const CardCore& card) {
  return live_params(card).empty() ? 0u : (1u << 17) | (1u << 18) | (1u << 19);
}

void put_voltage(const CardCore& card, int slot, uint8_t* out) {
  const ThcSim& t = card.state().thc;
  put_f32(out, slot == 19 ? t.tip : slot == 18 ? t.reference : t.last_good);
}

void on_thc_reset(CardCore& card, ResetReason reason) {
  if (reason == ResetReason::kArm) return;
  ThcSim& t = thc(card);
  t.on = false;
  t.direction = 0;
  t.answer_tick = -1;
}

}  // namespace

void stop_thc(CardCore& card) {
  ThcSim& t = thc(card);
  ++t.aborts;
  if (!t.on) return;
  t.on = false;
  t.direction = 0;
  t.check_hand_back = true;
}

void register_thc_area(CardCore& card) {
  card.add_handler(kThcOn, "THC_ON", on_thc_on);
  card.add_tick_hook(thc_tick);
  card.add_vector_hook(after_vector);
  card.add_status_filler(fill_thc_status);
  card.add_motor_value({9, 4, voltage_slots, put_voltage});
  card.add_reset_hook(on_thc_reset);
}

}  // namespace bx::simcard
