// The motor map from a machine file, in either layout: version 1 lists the
// motors with their axis; version 2 lets each axis name its master and slave
// motor and keeps the scaling in "motors". Loading replaces the planner's map,
// so loading the file twice does not drive every motor twice.

#include <cstdio>
#include <exception>

#include "bxcore/settings_loaders.h"
#include "config/config_store.h"
#include "config/loader_support.h"
#include "config/machine_loaders.h"
#include "planner/planner.h"

namespace {

using bx::config::NumberRule;
using bx::config::read_checked;

// Entries from a "motors" list (layout 1).
std::vector<BxMotorMap> motors_layout(const JsonValue& motors, bool inch) {
  std::vector<BxMotorMap> entries;
  for (size_t i = 0; i < motors.elements.size(); ++i) {
    const JsonValue& element = motors.elements[i];
    // Elements that are not objects are skipped but still counted by i, so "motors[2]" in a
    // refusal line is the third element of the file's list.
    if (!element.is_object()) continue;
    BxMotorMap entry;
    entry.motor_idx = json_member_int_or(element, "motor_idx", 0);
    entry.axis_idx = json_member_int_or(element, "axis_idx", 0);
    // A motor that does not say otherwise is a master; only an explicit false makes it a slave in
    // this layout.
    entry.is_master = json_member_bool_or(element, "is_master", true);
    const std::string section = bx::config::element_name("motors", i);
    // Units follow the axis, not the motor: in an inch file a motor on axis 1 is converted, one on
    // axis 4 is not, as it turns in degrees.
    read_motor_scaling(element, entry, inch && !bx::config::is_rotary_axis(entry.axis_idx), section);
    entries.push_back(entry);
  }
  return entries;
}

// One entry for a motor an axis names (layout 2), scaled from its "motors" element.
BxMotorMap axis_motor_entry(const JsonValue& document, int axis, int motor, bool master, bool inch) {
  BxMotorMap entry;
  entry.motor_idx = motor;
  entry.axis_idx = axis;
  entry.is_master = master;
  // A motor that has no element in "motors" still gets its entry, with BxMotorMap's default
  // scaling.
  if (const JsonValue* element = find_motor_entry(document, motor)) {
    // find_motor_entry gives the element but not its position, so refusal lines name it by motor
    // number instead of list index.
    const std::string section = "motors[motor_idx=" + std::to_string(motor) + "]";
    read_motor_scaling(*element, entry, inch && !bx::config::is_rotary_axis(axis), section);
  }
  return entry;
}

// Entries from the master and slave motors of "axes" (layout 2).
std::vector<BxMotorMap> axes_layout(const JsonValue& document, const JsonValue& axes, bool inch) {
  std::vector<BxMotorMap> entries;
  for (const JsonValue& element : axes.elements) {
    if (!element.is_object()) continue;
    // Zero is a real axis and a real motor, so -1 stands for absent here and for the two motors
    // below. An element without an axis is skipped whole.
    const int axis = json_member_int_or(element, "axis_idx", -1);
    if (axis < 0) continue;
    const int master = json_member_int_or(element, "master_motor", -1);
    const int slave = json_member_int_or(element, "slave_motor", -1);
    // An axis 1 with master 1 and slave 2 gives two entries, motor 1 as master and motor 2 as
    // slave, both on axis 1; without a slave it gives one.
    if (master >= 0) entries.push_back(axis_motor_entry(document, axis, master, true, inch));
    if (slave >= 0) entries.push_back(axis_motor_entry(document, axis, slave, false, inch));
  }
  return entries;
}

// Returns false so that the loader can print and leave in one return statement.
bool refuse_missing_list(const std::string& path, const char* list) {
  std::fprintf(stderr,
               "[bxcore] motor map not loaded from '%s': the file has no \"%s\" list - add it, or set "
               "config_version to the layout the file uses\n",
               path.c_str(), list);
  return false;
}

}  // namespace

// With duplicate motor numbers the first element wins. The pointer leads into the document, which
// must stay alive while it is used.
const JsonValue* find_motor_entry(const JsonValue& document, int motor) {
  const JsonValue* motors = document.find("motors");
  if (motors == nullptr || !motors->is_array()) return nullptr;
  for (const JsonValue& element : motors->elements) {
    if (!element.is_object()) continue;
    const JsonValue* idx = element.find("motor_idx");
    if (idx != nullptr && idx->is_number() && json_truncate_int(idx->number) == motor) return &element;
  }
  return nullptr;
}

void read_motor_scaling(const JsonValue& element, BxMotorMap& entry, bool convert_inch,
                        std::string_view section) {
  const bx::config::SettingsPlace place{"motor map", section};
  read_checked(element, "offset", entry.offset, NumberRule::Finite, place);
  read_checked(element, "scale", entry.scale, NumberRule::Finite, place);
  json_member_bool(element, "reverse_direction", entry.reverse_direction);
  // Conversion depends on read_checked having stored a value. Dividing after a refused or absent
  // one would convert the default already in the entry. Counts per inch shrink per millimetre:
  // 25400 becomes 1000.
  if (read_checked(element, "counts_per_unit", entry.counts_per_unit, NumberRule::Positive, place) &&
      convert_inch) {
    entry.counts_per_unit /= bx::config::kMmPerInch;
  }
  if (read_checked(element, "velocity", entry.velocity, NumberRule::NonNegative, place) && convert_inch) {
    // Inches per minute become millimetres per second: 60 becomes 25.4.
    entry.velocity *= bx::config::kInchVelocity;
  }
  if (read_checked(element, "acceleration", entry.acceleration, NumberRule::NonNegative, place) &&
      convert_inch) {
    // Only the length unit changes, with no minutes involved: 10 becomes 254.
    entry.acceleration *= bx::config::kMmPerInch;
  }
}

bool bxAPI_tp_load_motor_map_json(const std::string& path, BxTP* tp) {
  if (tp == nullptr) return false;
  try {
    const auto document = bx::config::load_settings_document(path, "motor map");
    // The null test has to stand first, as the version check dereferences the document.
    if (!document || bx_config_refuse_newer_layout(*document, "motor map")) return false;
    const bool inch = bx::config::is_inch_file(*document);
    // Entries are gathered completely before the planner is touched, so a missing list or an
    // exception while reading leaves the present motor map in place.
    std::vector<BxMotorMap> entries;
    if (json_config_version(*document) < 2) {
      const JsonValue* motors = document->find("motors");
      if (motors == nullptr || !motors->is_array()) return refuse_missing_list(path, "motors");
      entries = motors_layout(*motors, inch);
    } else {
      const JsonValue* axes = document->find("axes");
      if (axes == nullptr || !axes->is_array()) return refuse_missing_list(path, "axes");
      entries = axes_layout(*document, *axes, inch);
    }
    // Clearing comes after the last refusal; without it the new entries would be added to those of
    // an earlier load. The axis limits are refreshed last, when the whole map is in.
    tp->clear_motor_map();
    for (const BxMotorMap& entry : entries) tp->add_motor_map(entry);
    tp->refresh_axis_limits();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bxcore] motor map not loaded from '%s': %s\n", path.c_str(), e.what());
    return false;
  }
}
