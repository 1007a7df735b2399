// What the host downloads: motor records (SET_AXIS_CFG, SET_AXIS_PID), the
// spindle block, the laser I/O assignment, the encoder settings, and the
// small unanswered setters (SET_AXISPOS, SET_ANALOG_OUT, ZERO_ENCODER).

#include <algorithm>
#include <cmath>
#include <string>

#include "card_core.h"
#include "wire.h"

namespace bx::simcard {
namespace {

std::string motor_text(int32_t motor) { return "motor " + std::to_string(motor); }

// Offsets 8-47, shared by SET_AXIS_CFG and SET_AXIS_PID.
void check_common_head(CardCore& card, const Datagram& d, int32_t motor) {
  // A mismatch in this head is reported as a violation only. The function returns nothing, so the
  // calling handler carries on and may still store and acknowledge the record.
  const std::string name = card.message_name(d.id);
  // Only the low 16 bits are compared, so motor -1 matches a word of 0xFFFF. SET_AXIS_PID takes
  // its motor from this very word, so the test can only fail for SET_AXIS_CFG.
  if (get_u16(d.data + 8) != static_cast<uint16_t>(motor & 0xFFFF)) {
    card.violation(name + ": word 8 differs from the motor at byte 92");
  }
  card.check_zero(d, 10, 12, "word 10");
  if (get_u32(d.data + 12) > 1) card.violation(name + ": loop flag at byte 12 is neither 0 nor 1");
}

// Works in three stages: format faults are counted as violations without stopping, then the first
// failing rule refuses the message and returns, and only a record that passes them all replaces
// the motor's old one. The order of the refusals decides which code the host sees when several
// rules are broken.
void on_set_axis_cfg(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 208)) return;
  const uint8_t* p = d.data;
  const int32_t motor = get_i32(p + 92);
  check_common_head(card, d, motor);
  card.check_zero(d, 48, 84, "reserved");
  card.check_zero(d, 164, 168, "reserved");
  card.check_zero(d, 192, 204, "reserved");
  if (get_i32(p + 84) != get_i32(p + 168))
    card.violation("SET_AXIS_CFG: following-error limits at 84 and 168 differ");
  // Compares the bit patterns, not the float values. Together with the finite test on byte 144
  // below, this covers the copy at 148 too.
  if (get_u32(p + 144) != get_u32(p + 148)) card.violation("SET_AXIS_CFG: the two accelerations differ");
  // Read as signed 32-bit numbers, these are the largest and the smallest value.
  if (get_u32(p + 156) != 0x7FFFFFFFu || get_u32(p + 160) != 0x80000000u) {
    card.violation("SET_AXIS_CFG: travel limits at 156 and 160 are not the full range");
  }
  if (get_u32(p + 180) > 1) card.violation("SET_AXIS_CFG: absolute-encoder flag is neither 0 nor 1");
  for (size_t at : {size_t{96}, size_t{108}, size_t{140}, size_t{144}, size_t{152}}) {
    if (!std::isfinite(get_f32(p + at))) {
      card.violation("SET_AXIS_CFG: a number that is not finite at byte " + std::to_string(at));
    }
  }

  const SimCardConfig& c = card.config();
  // The motor fills the low byte under the configured signature: 0x12 and motor 3 give 0x1203. A
  // negative motor sets all the upper bits as well, and the range test comes only after this one.
  const uint32_t signature = (c.axis_config_signature << 8) | static_cast<uint32_t>(motor);
  if (get_u32(p + 204) != signature) {
    card.refuse(d, code::kBadSignature);
    return;
  }
  // The index into the motors array below relies on this test.
  if (motor < 0 || motor >= c.motors) {
    card.refuse(d, code::kAxisOutOfRange);
    return;
  }
  AxisRecord r;
  r.present = true;
  // The whole message is kept so that a later download can be compared with it byte for byte.
  std::copy_n(p, 208, r.raw.begin());
  r.loop_on = get_u32(p + 12) == 1;
  r.motor = motor;
  r.source = get_i32(p + 88);
  r.input_gain = get_f32(p + 96);
  r.feedback_src = get_i32(p + 100);
  r.feedback_id = get_i32(p + 104);
  r.feedback_gain = get_f32(p + 108);
  r.output_type = get_i32(p + 112);
  r.output_id = get_i32(p + 116);
  r.soem_id = get_i32(p + 120);
  r.amp_enable = get_i16(p + 124);
  r.limit_lo = get_i16(p + 126);
  r.limit_hi = get_i16(p + 128);
  r.home_sensor = get_i16(p + 130);
  r.backlash = get_i32(p + 132);
  r.backlash_speed = get_i32(p + 136);
  r.scale = get_f32(p + 140);
  r.acceleration = get_f32(p + 144);
  r.velocity = get_f32(p + 152);
  r.mfe = get_i32(p + 168);
  r.motion_threshold = get_i32(p + 172);
  r.absolute_encoder_offset = get_i32(p + 176);
  r.absolute_encoder = get_u32(p + 180) == 1;
  r.alignment_threshold = get_i32(p + 184);
  r.alignment_velocity = get_i32(p + 188);

  // With 4 step generators, type 1 accepts ids 0-3 and refuses 4; a step generator count of 0
  // switches that upper limit off. Type 2 is held to the DAC count even when it is 0. A negative
  // id fails for every type except 0, which the next condition exempts.
  const bool beyond = (r.output_type == 1 && c.stepgens > 0 && r.output_id >= c.stepgens) ||
                      (r.output_type == 2 && r.output_id >= c.dacs) || r.output_id < 0;
  if (r.output_type != 0 && beyond) {
    card.refuse(d, code::kOutputBeyondCount);
    return;
  }
  // Backlash of either sign needs a positive speed; with zero backlash the speed is not looked at.
  if (r.backlash != 0 && r.backlash_speed <= 0) {
    card.refuse(d, code::kConfigRange);
    return;
  }
  MotorState& ms = card.state().motors[static_cast<size_t>(motor)];
  // Bit n of the mask stands for motor n, so 0x0005 means motors 0 and 2. Motors from 16 up count
  // as not enabled here, and testing that first keeps the shift small.
  const bool enabled =
      card.state().drive_on && motor < 16 && ((card.state().enabled_mask >> motor) & 1u) != 0;
  // An enabled motor still accepts its first record or an exact repeat of the stored one; only a
  // change is refused.
  if (enabled && ms.axis.present && ms.axis.raw != r.raw) {
    card.refuse(d, code::kAxisEnabled);
    return;
  }
  ms.axis = r;
  // The card watches a limit input from the moment it knows it: a switch
  // already active then is no new trip for an arm that follows, even one the
  // card takes before its next tick.
  ms.limit_lo_was = card.input_word_active(r.limit_lo);
  ms.limit_hi_was = card.input_word_active(r.limit_hi);
  card.acknowledge(d);
}

// Unlike SET_AXIS_CFG, this asks for no signature and does not look at the enable mask, so gains
// can change while the motor is enabled. They are stored apart from the axis record, which need
// not have arrived first.
void on_set_axis_pid(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 208)) return;
  const uint8_t* p = d.data;
  // The PID message names its motor only in word 8.
  const int32_t motor = get_u16(p + 8);
  check_common_head(card, d, motor);
  card.check_zero(d, 48, 84, "reserved");
  card.check_zero(d, 88, 208, "reserved");
  // The motor came from an unsigned word, so it cannot be negative and the upper bound is enough.
  if (motor >= card.config().motors) {
    card.refuse(d, code::kAxisOutOfRange);
    return;
  }
  PidRecord r;
  r.present = true;
  r.loop_on = get_u32(p + 12) == 1;
  // Eight 32-bit gains fill bytes 16-47, right up to the reserved range.
  for (size_t i = 0; i < 8; ++i) r.gains[i] = get_i32(p + 16 + 4 * i);
  r.mfe = get_i32(p + 84);
  card.state().motors[static_cast<size_t>(motor)].pid = r;
  card.acknowledge(d);
}

// Once the length fits, nothing is refused: each finding is a violation, and the block still
// replaces the previous one as a whole.
void on_set_spindle_cfg(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 348)) return;
  const uint8_t* p = d.data;
  SpindleConfig s;
  s.present = true;
  s.count = get_u16(p + 8);
  if (s.count < 1 || s.count > kMaxSpindles) card.violation("SET_SPINDLE_CFG: spindle count outside 1-12");
  card.check_zero(d, 82, 84, "padding");
  // The message holds one table per field, each with room for all 12 spindles, so every slot is
  // read whatever the count says. Slot 2, for example, has its kind at byte 14 and its scale at
  // byte 92.
  for (size_t j = 0; j < kMaxSpindles; ++j) {
    SpindleSlot& slot = s.slots[j];
    slot.kind = get_u16(p + 10 + 2 * j);
    slot.device = get_u16(p + 34 + 2 * j);
    slot.channel = get_u16(p + 58 + 2 * j);
    slot.scale = get_f32(p + 84 + 4 * j);
    slot.feedback = get_u16(p + 132 + 2 * j) != 0;
    slot.feedback_index = get_u16(p + 156 + 2 * j);
    slot.counts_per_rev = get_u32(p + 180 + 4 * j);
    slot.sample_ms = get_u32(p + 228 + 4 * j);
    slot.out_on = get_u16(p + 276 + 2 * j);
    slot.out_cw = get_u16(p + 300 + 2 * j);
    slot.out_ccw = get_u16(p + 324 + 2 * j);
    const std::string place = "SET_SPINDLE_CFG: spindle " + std::to_string(j);
    if (slot.kind > 4) card.violation(place + " has an unknown kind");
    if (get_u16(p + 132 + 2 * j) > 1) card.violation(place + ": feedback flag is neither 0 nor 1");
    if (!slot.feedback && (slot.feedback_index != 0 || slot.counts_per_rev != 0 || slot.sample_ms != 0)) {
      card.violation(place + ": feedback fields set without feedback");
    }
    if (slot.feedback && slot.sample_ms < 1) card.violation(place + ": RPM sample time below 1 ms");
    if (slot.kind >= 1 && slot.kind <= 4 && !(std::isfinite(slot.scale) && slot.scale > 0)) {
      card.violation(place + ": scale is not a positive number");
    }
    // An unused slot must hold scale 0, no feedback and 0xFFFF in its three outputs. Its device
    // and channel are not checked.
    if (slot.kind == 0 && (slot.scale != 0 || slot.feedback || slot.out_on != 0xFFFF ||
                           slot.out_cw != 0xFFFF || slot.out_ccw != 0xFFFF)) {
      card.violation(place + " is not configured but carries settings");
    }
    // Slots count from 0: with a count of 2, slot 2 must have kind 0.
    if (j >= s.count && slot.kind != 0) card.violation(place + " lies beyond the spindle count");
  }
  card.state().spindles = s;
  card.acknowledge(d);
}

void on_set_laser_cfg(CardCore& card, const Datagram& d) {
  const SimCardConfig& c = card.config();
  // Tested before the length, so a card without this message gives the same refusal whatever the
  // size.
  if (c.generation != 1 || c.firmware < 0x1101) {
    card.refuse(d, code::kUnknownMessage);  // older firmware has no laser settings
    return;
  }
  if (!card.check_length(d, 16)) return;
  LaserConfig& l = card.state().laser;
  l.present = true;
  l.enable_output = get_u16(d.data + 8);
  l.ready_input = get_u16(d.data + 10);
  l.flow_input = get_u16(d.data + 12);
  l.door_input = get_u16(d.data + 14);
  // 0xFFFF is exempt from the limit; otherwise 63 is the highest output that passes.
  if (l.enable_output != 0xFFFF && l.enable_output >= 64)
    card.violation("SET_LASER_CFG: enable output 64 or above");
  card.acknowledge(d);
}

void on_misc_config(CardCore& card, const Datagram& d) {
  // The encoder count at byte 22 sets the full length, so the fixed part must be there before it
  // is read.
  if (d.size < 28) {
    card.check_length(d, 28);
    return;
  }
  const uint8_t* p = d.data;
  const uint16_t n = get_u16(p + 22);
  if (n < 1 || n > 64) {
    card.violation("MISC_CONFIG: encoder count outside 1-64");
    return;
  }
  // For 4 encoders the length is 44: polarities at 24-31, debounce times at 32-39 and a zero tail
  // at 40-43.
  if (!card.check_length(d, 28 + 4 * static_cast<size_t>(n))) return;
  card.check_zero(d, 20, 22, "word 20");
  card.check_zero(d, 24 + 4 * static_cast<size_t>(n), 28 + 4 * static_cast<size_t>(n), "tail");
  // Only bits 2 and 3 may be set.
  if ((get_u32(p + 12) & ~0xCu) != 0) card.violation("MISC_CONFIG: unknown flag bits");
  if (!std::isfinite(get_f32(p + 8))) card.violation("MISC_CONFIG: DAC scale is not finite");
  const int encoders = card.config().encoders;
  if (n != encoders) {
    // The upper half of the code carries the card's own encoder count: with 8 encoders it is
    // 0x0008.
    card.refuse(d, (static_cast<uint32_t>(encoders) << 16) | code::kAxisOutOfRange);
    return;
  }
  MiscConfig m;
  m.present = true;
  m.dac_scale = get_f32(p + 8);
  m.flags = get_u32(p + 12);
  m.sensor_debounce_ms = get_u16(p + 16);
  m.dac_watchdog_ms = get_u16(p + 18);
  m.encoder_count = n;
  for (size_t i = 0; i < n; ++i) {
    m.polarity[i] = get_i16(p + 24 + 2 * i);
    m.debounce[i] = get_u16(p + 24 + 2 * static_cast<size_t>(n) + 2 * i);
    if (m.polarity[i] != 1 && m.polarity[i] != -1)
      card.violation("MISC_CONFIG: an encoder polarity is not +1 or -1");
  }
  card.state().misc = m;
  card.acknowledge(d);
}

void on_set_axis_pos(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 32)) return;
  card.check_zero(d, 16, 32, "tail");
  const int32_t motor = get_i32(d.data + 8);
  const float position = get_f32(d.data + 12);
  if (motor < 0 || motor >= card.config().motors) {
    card.violation("SET_AXISPOS: " + motor_text(motor) + " is not on this card");
    return;
  }
  if (!std::isfinite(position)) {
    card.violation("SET_AXISPOS: position is not finite");
    return;
  }
  MotorState& ms = card.state().motors[static_cast<size_t>(motor)];
  // All four positions move together, so no gap opens between the commanded and the actual
  // position.
  ms.actual = ms.commanded = ms.stepgen = ms.encoder = position;
}

void on_set_analog_out(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 16)) return;
  const int32_t channel = get_i32(d.data + 8);
  const float volts = get_f32(d.data + 12);
  if (channel < 0 || channel >= kMaxAnalogOut || channel >= card.config().dacs) {
    card.violation("SET_ANALOG_OUT: channel " + std::to_string(channel) + " is not on this card");
    return;
  }
  // NaN fails both comparisons, hence the separate finite test. Exactly -10 and +10 pass, and a
  // rejected voltage leaves the old one in place.
  if (!std::isfinite(volts) || volts < -10.0f || volts > 10.0f) {
    card.violation("SET_ANALOG_OUT: voltage outside -10..+10 V");
    return;
  }
  card.state().analog_out[static_cast<size_t>(channel)] = volts;
}

void on_zero_encoder(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 32)) return;
  card.check_zero(d, 8, 32, "body");
  // The encoder number is not in the body but in the message id, counted from the first of the 12
  // ids registered below.
  const size_t n = static_cast<size_t>(d.id - msg::kZeroEncoderFirst);
  ++card.state().encoder_zeroed[n];
  // Only the encoder reading is cleared; the actual, commanded and step generator positions stay,
  // unlike with SET_AXISPOS.
  if (n < kMaxMotors) card.state().motors[n].encoder = 0;
}

}  // namespace

void register_configuration_area(CardCore& card) {
  card.add_handler(msg::kSetAxisCfg, "SET_AXIS_CFG", on_set_axis_cfg);
  card.add_handler(msg::kSetAxisPid, "SET_AXIS_PID", on_set_axis_pid);
  card.add_handler(msg::kSetSpindleCfg, "SET_SPINDLE_CFG", on_set_spindle_cfg);
  card.add_handler(msg::kSetLaserCfg, "SET_LASER_CFG", on_set_laser_cfg);
  card.add_handler(msg::kMiscConfig, "MISC_CONFIG", on_misc_config);
  card.add_handler(msg::kSetAxisPos, "SET_AXISPOS", on_set_axis_pos);
  card.add_handler(msg::kSetAnalogOut, "SET_ANALOG_OUT", on_set_analog_out);
  // Twelve consecutive ids share one handler and one name, which bounds the index the handler
  // derives to 0-11.
  for (uint16_t n = 0; n < 12; ++n) {
    card.add_handler(static_cast<uint16_t>(msg::kZeroEncoderFirst + n), "ZERO_ENCODER", on_zero_encoder);
  }
}

}  // namespace bx::simcard
