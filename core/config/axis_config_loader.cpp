// The planner's per-axis scaling and limits from "axes". Rotary axes keep
// degrees in an inch file; linear ones convert only what the file gives.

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
using bx::config::SettingsPlace;

// The highest config_version accepted: 2 is read, 3 is refused.
constexpr int kHighestReadVersion = 2;

// The record of one "axes" element, or axis_idx -1 when it is to be skipped.
BxAxisConfig read_axis_element(const JsonValue& element, size_t index, bool inch) {
  const std::string section = bx::config::element_name("axes", index);
  const SettingsPlace place{"axis config", section};
  BxAxisConfig axis;
  // An element without a readable axis_idx is dropped without a message from here; only an index
  // that is present but out of range is reported below.
  if (!json_member_number(element, "axis_idx", axis.axis_idx)) {
    axis.axis_idx = -1;
    return axis;
  }
  if (axis.axis_idx < 0 || axis.axis_idx >= kBxAxisCount) {
    bx::config::print_refusal(place, "axis_idx",
                              "= " + std::to_string(axis.axis_idx) + " is not an axis (must be 0-8)",
                              "correct the axis index; this element is skipped");
    axis.axis_idx = -1;
    return axis;
  }
  // Both conditions matter: a rotary axis in an inch file keeps its numbers, as does every axis in
  // a file that is not in inches.
  const bool convert = inch && !bx::config::is_rotary_axis(axis.axis_idx);
  // The read stands to the left of && so that it happens for every axis, converted or not. The
  // division follows only if the file gave an accepted value, so a default is not scaled. On a
  // linear axis, 254 counts per inch become 10 counts per mm.
  if (read_checked(element, "counts_per_unit", axis.counts_per_unit, NumberRule::Positive, place) &&
      convert) {
    axis.counts_per_unit /= bx::config::kMmPerInch;
  }
  if (read_checked(element, "max_velocity", axis.max_velocity, NumberRule::NonNegative, place) && convert) {
    // Velocity has its own factor, while acceleration and the limits below use the plain length
    // factor.
    axis.max_velocity *= bx::config::kInchVelocity;
  }
  if (read_checked(element, "max_accel", axis.max_accel, NumberRule::NonNegative, place) && convert) {
    axis.max_accel *= bx::config::kMmPerInch;
  }
  if (read_checked(element, "min_limit", axis.min_limit, NumberRule::Finite, place) && convert) {
    axis.min_limit *= bx::config::kMmPerInch;
  }
  if (read_checked(element, "max_limit", axis.max_limit, NumberRule::Finite, place) && convert) {
    axis.max_limit *= bx::config::kMmPerInch;
  }
  return axis;
}

}  // namespace

// The refusal of a layout this build does not read; shared with the motor map.
bool bx_config_refuse_newer_layout(const JsonValue& document, const char* what) {
  // Returns true when the load must stop, so callers leave on true. The text in what names the
  // settings in the message.
  const int version = json_config_version(document);
  if (version <= kHighestReadVersion) return false;
  std::fprintf(stderr,
               "bxcore: %s refused - config_version %d was written by a newer version of this software (this "
               "build reads up to %d). Upgrade rather than run the machine on a guess.\n",
               what, version, kHighestReadVersion);
  return true;
}

// Checks the whole document first and then adds the axes one by one. Nothing is cleared
// beforehand; the planner is only handed the axes the file lists.
bool bxAPI_tp_load_axis_config_json(const std::string& path, BxTP* tp) {
  if (tp == nullptr) return false;
  try {
    const auto document = bx::config::load_settings_document(path, "axis config");
    // The null test must come first, as the version check dereferences the document. Both come
    // before any change to the planner, so a refused file leaves its axes alone.
    if (!document || bx_config_refuse_newer_layout(*document, "axis config")) return false;
    const bool inch = bx::config::is_inch_file(*document);
    const JsonValue* axes = document->find("axes");
    // A missing list is a failure here, whereas an empty one passes: the loop adds nothing and the
    // load returns true.
    if (axes == nullptr || !axes->is_array()) {
      std::fprintf(
          stderr,
          "[bxcore] axis config not loaded from '%s': the file has no \"axes\" list - add one element "
          "per axis with its axis_idx\n",
          path.c_str());
      return false;
    }
    for (size_t i = 0; i < axes->elements.size(); ++i) {
      if (!axes->elements[i].is_object()) continue;
      const BxAxisConfig axis = read_axis_element(axes->elements[i], i, inch);
      // The -1 set by read_axis_element marks an element to skip; one bad element does not stop
      // the others from loading.
      if (axis.axis_idx >= 0) tp->add_axis_config(axis);
    }
    // Called once after the loop, so the limits are refreshed with all the listed axes in place.
    tp->refresh_axis_limits();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bxcore] axis config not loaded from '%s': %s\n", path.c_str(), e.what());
    return false;
  }
}
