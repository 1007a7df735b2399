// The planner's aux motors from "aux_motors". Scaling and speed may come
// from the motor's own element or from its "motors" entry, which wins; only
// values read from the file are converted from inches, and rotary motors
// keep revolutions and degrees.

#include <cstdio>
#include <exception>

#include "bxcore/settings_loaders.h"
#include "config/loader_support.h"
#include "config/machine_loaders.h"
#include "planner/planner.h"

namespace {

using bx::config::NumberRule;
using bx::config::read_checked;
using bx::config::SettingsPlace;

// Which of the converted values the file gave.
struct GivenValues {
  // These flags keep defaults from being scaled: a value absent from the file keeps its flag
  // false, and convert_inch leaves it alone.
  bool counts = false;
  bool velocity = false;
  bool acceleration = false;
  bool min_limit = false;
  bool max_limit = false;
};

// Called first for the motor's own element and then for its "motors" entry, so a later value
// overwrites an earlier one. The flags are joined with |=, so a value given only by the element
// stays marked when the entry lacks it.
void read_scaling(const JsonValue& element, BxAuxMotor& m, GivenValues& given, const SettingsPlace& place) {
  given.counts |= read_checked(element, "counts_per_unit", m.counts_per_unit, NumberRule::NonNegative, place);
  given.velocity |= read_checked(element, "velocity", m.velocity, NumberRule::NonNegative, place);
  given.acceleration |= read_checked(element, "acceleration", m.acceleration, NumberRule::NonNegative, place);
  json_member_bool(element, "reverse_direction", m.reverse_direction);
}

// Must run once per motor, after the last read_scaling, since a second pass would scale the same
// values again.
void convert_inch(BxAuxMotor& m, const GivenValues& given) {
  if (given.min_limit) m.min_limit *= bx::config::kMmPerInch;
  if (given.max_limit) m.max_limit *= bx::config::kMmPerInch;
  if (given.velocity) m.velocity *= bx::config::kInchVelocity;
  // Counts per length go the other way from lengths, hence the division: 254 counts per inch
  // become 10 counts per mm.
  if (given.counts) m.counts_per_unit /= bx::config::kMmPerInch;
  if (given.acceleration) m.acceleration *= bx::config::kMmPerInch;
}

// Only centre_volts and units_per_volt may be negative; the dead band and the voltage limit must
// be zero or more.
void read_analog(const JsonValue& analog, BxAuxMotor& m, const SettingsPlace& place) {
  json_member_text(analog, "path", m.path, sizeof m.path);
  read_checked(analog, "centre_volts", m.centre_volts, NumberRule::Finite, place);
  read_checked(analog, "deadband_volts", m.deadband_volts, NumberRule::NonNegative, place);
  read_checked(analog, "max_volts", m.max_volts, NumberRule::NonNegative, place);
  read_checked(analog, "units_per_volt", m.units_per_volt, NumberRule::Finite, place);
  json_member_bool(analog, "invert", m.invert);
}

// The order of reads matters: motor_idx selects the "motors" entry and rotary decides on
// conversion, so both are read before they are used. The index serves only to name the element in
// messages.
BxAuxMotor read_aux_element(const JsonValue& document, const JsonValue& element, size_t index, bool inch) {
  const std::string section = bx::config::element_name("aux_motors", index);
  const SettingsPlace place{"aux motors", section};
  BxAuxMotor m;
  json_member_text(element, "name", m.name, sizeof m.name);
  json_member_text(element, "type", m.type, sizeof m.type);
  // "role" is consulted only when "type" left the text empty, so "type" wins when both are
  // present.
  if (m.type[0] == '\0') json_member_text(element, "role", m.type, sizeof m.type);
  json_member_number(element, "motor_idx", m.motor_idx);
  json_member_bool(element, "enabled", m.enabled);
  json_member_bool(element, "rotary", m.rotary);
  read_checked(element, "units_per_rev", m.units_per_rev, NumberRule::Positive, place);
  read_checked(element, "count_rail", m.count_rail, NumberRule::Positive, place);

  GivenValues given;
  read_scaling(element, m, given, place);
  // The entry overrides value by value: with velocity 10 in the element and 20 in the entry the
  // motor gets 20, while an acceleration found only in the element is kept.
  if (const JsonValue* entry = find_motor_entry(document, m.motor_idx)) {
    const std::string motor_section = "motors[motor_idx=" + std::to_string(m.motor_idx) + "]";
    read_scaling(*entry, m, given, SettingsPlace{"aux motors", motor_section});
  }
  given.min_limit = read_checked(element, "min_limit", m.min_limit, NumberRule::Finite, place);
  given.max_limit = read_checked(element, "max_limit", m.max_limit, NumberRule::Finite, place);
  // Limits come from the element alone, but are read before this point so that they are converted
  // together with the scaling values.
  if (inch && !m.rotary) convert_inch(m, given);

  std::string text;
  // Any other text, or no "mode" at all, leaves the default mode; "source" below works the same
  // way.
  if (json_member_string(element, "mode", text) && text == "position") m.mode = 1;
  read_checked(element, "in_position_band", m.in_position_band, NumberRule::NonNegative, place);
  if (json_member_string(element, "source", text) && text == "analog") m.source = 1;
  // The analog block is read whatever the source is, so its values are stored even for a motor
  // that does not use them.
  if (const JsonValue* analog = element.find("analog"); analog != nullptr && analog->is_object()) {
    const std::string analog_section = section + ".analog";
    read_analog(*analog, m, SettingsPlace{"aux motors", analog_section});
  }
  return m;
}

}  // namespace

bool bxAPI_tp_load_aux_motors_json(const std::string& path, BxTP* tp) {
  if (tp == nullptr) return false;
  try {
    const auto document = bx::config::load_settings_document(path, "aux motors");
    // The document is loaded before the old motors are cleared, so an unreadable file leaves the
    // planner's motors as they were. The planner may also refuse the clearing, and then nothing is
    // added.
    if (!document || !tp->clear_aux_motors()) return false;
    const JsonValue* list = document->find("aux_motors");
    // A file without an "aux_motors" list is a valid one with no aux motors: the earlier ones are
    // gone and the load succeeds.
    if (list == nullptr || !list->is_array()) return true;
    const bool inch = bx::config::is_inch_file(*document);
    for (size_t i = 0; i < list->elements.size(); ++i) {
      // Skipped elements still count towards i, so messages name an element by its real position
      // in the file.
      if (!list->elements[i].is_object()) continue;
      tp->add_aux_motor(read_aux_element(*document, list->elements[i], i, inch));
    }
    // Done once after the loop, when the whole new set of motors is in the planner.
    tp->publish_aux_registers();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bxcore] aux motors not loaded from '%s': %s\n", path.c_str(), e.what());
    return false;
  }
}
