// The planner's settings record from "tp" and the spindle's speed range.
// Only values the file gives are converted from inches: a default the caller
// set is already in millimetres.

#include <cstdio>
#include <exception>

#include "bxcore/settings_loaders.h"
#include "config/loader_support.h"
#include "planner/planner_config.h"

namespace {

using bx::config::NumberRule;
using bx::config::read_checked;
using bx::config::SettingsPlace;

// A count read as an integer: truncated and saturated; below 1 refused.
void read_count(const JsonValue& tp, std::string_view key, int32_t& target, const SettingsPlace& place) {
  // Starts from the current count so that a refusal inside read_checked quotes the value really
  // kept.
  double value = target;
  if (!read_checked(tp, key, value, NumberRule::Finite, place)) return;
  // Compared before truncation: 0.9 is refused, while 2.9 passes and is stored as 2.
  if (value < 1.0) {
    bx::config::print_refusal(place, key,
                              "= " + bx::config::number_text(value) + " refused (must be 1 or more)",
                              "correct it in the machine file; the setting keeps " + std::to_string(target));
    return;
  }
  target = json_truncate_int(value);
}

void read_tp_section(const JsonValue& tp, bool inch, BxTPConfig& c) {
  const SettingsPlace place{"planner settings", "tp"};
  // Both factors are 1 for a metric file, so the lines below need no further unit test. Velocity
  // has its own factor because an inch file gives it per minute.
  const double velocity_scale = inch ? bx::config::kInchVelocity : 1.0;
  const double length_scale = inch ? bx::config::kMmPerInch : 1.0;
  // Multiplied only after a successful read, for a kept value is already in millimetres. From an
  // inch file, 600 becomes 254.
  if (read_checked(tp, "max_velocity", c.max_velocity, NumberRule::NonNegative, place)) {
    c.max_velocity *= velocity_scale;
  }
  if (read_checked(tp, "max_accel", c.max_accel, NumberRule::NonNegative, place)) c.max_accel *= length_scale;
  // A plain length: 0.002 inch becomes 0.0508 mm.
  if (read_checked(tp, "junction_deviation", c.junction_deviation, NumberRule::NonNegative, place)) {
    c.junction_deviation *= length_scale;
  }
  // Stored as written, in an inch file too, since no length scale applies to it.
  read_checked(tp, "rotary_feed", c.rotary_feed, NumberRule::NonNegative, place);
  json_member_bool(tp, "enable_blend_arcs", c.enable_blend_arcs);
  json_member_bool(tp, "enable_overlap_blend", c.enable_overlap_blend);
  read_count(tp, "lookahead_segments", c.lookahead_segments, place);
  json_member_bool(tp, "laser_mode", c.laser_mode);
  // Zero is refused here, unlike the limits above, where 0 is a permitted value.
  read_checked(tp, "laser_max_power", c.laser_max_power, NumberRule::Positive, place);
  read_count(tp, "queue_depth", c.queue_depth, place);
}

void read_spindle_range(const JsonValue& document, BxTPConfig& c) {
  const JsonValue* spindle = document.find("spindle");
  // The section is optional: without it the speed range stays as the caller set it and the load
  // still succeeds.
  if (spindle == nullptr || !spindle->is_object()) return;
  const SettingsPlace place{"planner settings", "spindle"};
  read_checked(*spindle, "max_rpm", c.max_rpm, NumberRule::NonNegative, place);
  read_checked(*spindle, "min_rpm", c.min_rpm, NumberRule::NonNegative, place);
}

}  // namespace

bool bxAPI_tp_config_load_json(const std::string& path, BxTPConfig* config) {
  if (config == nullptr) return false;
  try {
    const auto document = bx::config::load_settings_document(path, "planner settings");
    if (!document) return false;
    const JsonValue* tp = document->find("tp");
    // "tp" is required, in contrast to "spindle", so its absence fails the load with a line of its
    // own.
    if (tp == nullptr || !tp->is_object()) {
      std::fprintf(stderr,
                   "[bxcore] planner settings not loaded from '%s': the file has no \"tp\" object - add the "
                   "planner section (max_velocity, max_accel, ...) to the machine file\n",
                   path.c_str());
      return false;
    }
    // The copy carries the caller's values for members the file leaves out. It replaces *config
    // only after both sections are read, so an exception in between leaves the caller's record
    // unchanged. A single refused number does not fail the load; that field keeps its value and
    // the result is still true.
    BxTPConfig loaded = *config;
    read_tp_section(*tp, bx::config::is_inch_file(*document), loaded);
    read_spindle_range(*document, loaded);
    *config = loaded;
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bxcore] planner settings not loaded from '%s': %s\n", path.c_str(), e.what());
    return false;
  }
}
