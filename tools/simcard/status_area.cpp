// What the card reports every session period: the SYSTEM_STATUS fields of
// the drive, inputs, outputs, queues, time stamps and faults, and the
// MOTOR_STATUS values of each motor. MOTOR_STATUS command words are
// type << 28 | value count << 20 | motor mask.

#include <algorithm>
#include <cmath>

#include "card_core.h"
#include "wire.h"

namespace bx::simcard {
namespace {

constexpr uint32_t kDriveOn = 0x1;
constexpr uint32_t kHold = 0x2;
constexpr uint32_t kEstop = 0x4000;
constexpr uint32_t kKeyLock = 0x8000;
constexpr uint16_t kMoving = 0x10;
constexpr uint16_t kLimitLo = 0x100;
constexpr uint16_t kLimitHi = 0x200;
int status_motors(const CardCore& card) { return std::min(card.config().motors, kMaxStatusMotors); }

// A shift by 32 is undefined for a 32-bit value, hence the separate branch for a full mask.
// low_bits(6) is 0x3F and low_bits(0) is 0.
uint32_t low_bits(int n) { return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u); }

void fill_drive_and_io(const CardCore& card, uint8_t* s) {
  const CardState& st = card.state();
  uint32_t bits = st.latched_faults;
  if (st.drive_on) bits |= kDriveOn;
  if (st.feed_hold) bits |= kHold;
  if (st.estop) bits |= kEstop;
  if (st.keylock) bits |= kKeyLock;
  // ORed in, so bits already set in this word survive; the other fields here are plain stores.
  put_u32(s + 8, get_u32(s + 8) | bits);
  put_u32(s + 12, st.inputs[0]);
  put_u32(s + 16, st.inputs[1]);
  put_u32(s + 20, st.inputs[2]);
  put_u64(s + 24, st.outputs);
  put_i32(s + 48, st.executing_line);
  // Read once, so the unsigned field at 52 and the signed one at 56 carry the same instant.
  const uint32_t stamp = card.timestamp();
  put_u32(s + 52, stamp);
  put_i32(s + 56, static_cast<int32_t>(stamp));
  for (size_t j = 0; j < kMaxSpindles; ++j) put_f32(s + 64 + 4 * j, st.spindle_rpm[j]);
  put_u16(s + 128, st.extended_error);
  put_i32(s + 44, card.config().command_capacity);
}

// The laser's interlock inputs: bit 4 Ready, 5 Flow OK, 6 Door Closed set
// while that input is bound and not OK (bit 15 of an index: active low).
uint32_t laser_held_off_bits(const CardState& st) {
  const LaserConfig& l = st.laser;
  if (!l.present) return 0;
  uint32_t bits = 0;
  // The order fixes the reported bit: ready is k = 0 and gives bit 4, flow bit 5, door bit 6.
  const uint16_t inputs[3] = {l.ready_input, l.flow_input, l.door_input};
  for (int k = 0; k < 3; ++k) {
    const uint16_t w = inputs[k];
    if (w == 0xFFFF) continue;
    const int index = w & 0x7FFF;
    // An index of 96 or more reads as not active, so it sets the bit when active high and counts
    // as OK when active low. For 0x8005, input 5 active low, the bit is set while input 5 is on.
    const bool active =
        index < 96 && ((st.inputs[static_cast<size_t>(index / 32)] >> (index % 32)) & 1u) != 0;
    const bool ok = (w & 0x8000) != 0 ? !active : active;
    if (!ok) bits |= 1u << (4 + k);
  }
  return bits;
}

void fill_laser_state(const CardCore& card, uint8_t* s) { put_u32(s + 216, laser_held_off_bits(card.state())); }

uint32_t all_motors(const CardCore& card) { return low_bits(status_motors(card)); }

// Stops at the smaller count: 6 motors with 4 encoders give 0x0F.
uint32_t encoder_motors(const CardCore& card) {
  return low_bits(std::min(status_motors(card), card.config().encoders));
}

uint32_t analog_inputs(const CardCore& card) { return low_bits(std::min(card.config().adcs, kMaxAnalogIn)); }

const MotorState& motor(const CardCore& card, int m) { return card.state().motors[static_cast<size_t>(m)]; }

void put_last_vector(const CardCore& card, int m, uint8_t* out) { put_i32(out, motor(card, m).last_vector); }

// While bad_position_reports is above 0, bad_position goes out in place of the actual position;
// the count is only read here, not run down.
void put_actual(const CardCore& card, int m, uint8_t* out) {
  const MotorState& ms = motor(card, m);
  put_f64(out, ms.bad_position_reports > 0 ? ms.bad_position : ms.actual);
}

void put_stepgen(const CardCore& card, int m, uint8_t* out) { put_f64(out, motor(card, m).stepgen); }
void put_encoder(const CardCore& card, int m, uint8_t* out) { put_f64(out, motor(card, m).encoder); }
void put_following_error(const CardCore& card, int m, uint8_t* out) {
  put_i32(out, motor(card, m).following_error);
}
void put_analog_in(const CardCore& card, int channel, uint8_t* out) {
  put_i32(out, card.state().analog_in_mv[static_cast<size_t>(channel)]);
}

// Starts from the forced bits, so the live state can add to them but never clear one.
void put_status_word(const CardCore& card, int m, uint8_t* out) {
  const MotorState& ms = motor(card, m);
  uint16_t word = ms.forced_status;
  if (motor_moving(card, m)) word |= kMoving;
  const HomingRun& h = card.state().cycles.homing[static_cast<size_t>(m)];
  // Both of these homing phases report motion as well, even when motor_moving says the motor
  // stands.
  if (h.phase == HomingRun::Phase::kSeek || h.phase == HomingRun::Phase::kBackOff)
    word |= kHomingBusy | kMoving;
  if (h.found) word |= kHomeFound;
  if (ms.axis.present && card.input_word_active(ms.axis.limit_lo)) word |= kLimitLo;
  if (ms.axis.present && card.input_word_active(ms.axis.limit_hi)) word |= kLimitHi;
  put_u16(out, word);
}

}  // namespace

// Each motor value names its type, its size in bytes, the function that gives the mask of slots,
// and the writer. The size has to match what the writer stores: 8 for put_f64, 4 for put_i32, 2
// for put_u16. The mask bits of type 6 are analog channels, not motors.
void register_status_area(CardCore& card) {
  card.add_status_filler(fill_drive_and_io);
  card.add_status_filler(fill_laser_state);
  card.add_motor_value({1, 4, all_motors, put_last_vector});
  card.add_motor_value({3, 8, all_motors, put_actual});
  card.add_motor_value({4, 8, encoder_motors, put_encoder});
  card.add_motor_value({5, 4, encoder_motors, put_following_error});
  card.add_motor_value({6, 4, analog_inputs, put_analog_in});
  card.add_motor_value({7, 8, all_motors, put_stepgen});
  card.add_motor_value({8, 2, all_motors, put_status_word});
}

}  // namespace bx::simcard
