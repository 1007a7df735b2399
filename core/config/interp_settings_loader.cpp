// The interpreter's side of a machine file: its settings record and its soft
// travel limits. The settings loader never fails on content: a key of the
// wrong kind is skipped and the others still apply.

#include <cstdio>
#include <exception>

#include "bxcore/settings_loaders.h"
#include "config/loader_support.h"
#include "interp/interp.h"

namespace {

using bx::config::kMmPerInch;

// Elements are matched by their "axis_idx", not by their place in the array. When two elements
// carry the same index the later one wins, and an element lacking either member leaves the flag as
// it was.
void read_wrapped_rotaries(const JsonValue& document, BxInterpConfig& config) {
  const JsonValue* axes = document.find("axes");
  if (axes == nullptr || !axes->is_array()) return;
  for (const JsonValue& axis : axes->elements) {
    if (!axis.is_object()) continue;
    int32_t index = 0;
    bool wrapped = false;
    if (!json_member_number(axis, "axis_idx", index) || !json_member_bool(axis, "wrapped_rotary", wrapped)) {
      continue;
    }
    if (index == 3) config.wrapped_a = wrapped;
    if (index == 4) config.wrapped_b = wrapped;
    if (index == 5) config.wrapped_c = wrapped;
  }
}

// A field is assigned only when its member is present and of the right kind, so the values already
// in config serve as the defaults. tcp_in_tp is the exception (see below).
void read_interp_settings(const JsonValue& document, BxInterpConfig& config) {
  bool metric = true;
  if (json_member_bool(document, "metric_units", metric)) config.units = metric ? Millimetres : Inches;
  // One scratch string serves several members. A failed read leaves the previous member's text in
  // it, so it may be compared only after json_member_string has returned true.
  std::string text;
  if (json_member_string(document, "dialect", text)) config.dialect = text == "torvane" ? 1 : 0;
  if (const JsonValue* spindle = document.find("spindle"); spindle != nullptr && spindle->is_object()) {
    if (json_member_string(*spindle, "rigid_tap_mode", text)) config.rigid_tap_always = text == "always";
  }
  if (json_member_string(document, "machine_type", text)) config.lathe = text == "lathe";
  if (const JsonValue* lathe = document.find("lathe"); lathe != nullptr && lathe->is_object()) {
    json_member_bool(*lathe, "x_diameter", config.x_diameter);
  }
  if (const JsonValue* tp = document.find("tp"); tp != nullptr && tp->is_object()) {
    if (json_member_string(*tp, "outer_corner_style", text))
      config.miter_outer_corners = text == "miter" ? 1 : 0;
  }
  // Set before the read, so a file without the key gives true whatever the caller's record held.
  config.tcp_in_tp = true;
  json_member_bool(document, "tcp_in_tp", config.tcp_in_tp);
  read_wrapped_rotaries(document, config);
}

// Minimum and maximum of one "axes" element; each 0 when absent or refused.
void read_soft_limit_pair(const JsonValue& axis, size_t index, int32_t axis_idx, bool inch,
                          BxInterp& interp) {
  const std::string section = bx::config::element_name("axes", index);
  const bx::config::SettingsPlace place{"soft limits", section};
  double min = 0.0, max = 0.0;
  bx::config::read_checked(axis, "min_limit", min, bx::config::NumberRule::Finite, place);
  bx::config::read_checked(axis, "max_limit", max, bx::config::NumberRule::Finite, place);
  // Limits of linear axes are handed over in millimetres: 10 in an inch file becomes 254. A rotary
  // axis is not measured in lengths and stays unscaled; an absent limit is still 0 after the
  // scaling.
  if (inch && !bx::config::is_rotary_axis(axis_idx)) {
    min *= kMmPerInch;
    max *= kMmPerInch;
  }
  interp.set_soft_limits(axis_idx, min, max);
}

}  // namespace

bool bxAPI_interp_config_load_json(const std::string& path, BxInterpConfig* config) {
  if (config == nullptr) return false;
  try {
    const auto document = bx::config::load_settings_document(path, "interpreter settings");
    if (!document) return false;
    // The settings are read into a copy, so an exception halfway leaves the caller's record as it
    // was. Starting from the caller's values is also what keeps the fields the file does not
    // mention.
    BxInterpConfig loaded = *config;
    read_interp_settings(*document, loaded);
    *config = loaded;
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bxcore] interpreter settings not loaded from '%s': %s\n", path.c_str(), e.what());
    return false;
  }
}

bool bxAPI_interp_load_soft_limits_json(const std::string& path, BxInterp* interp) {
  if (interp == nullptr) return false;
  try {
    const auto document = bx::config::load_settings_document(path, "soft limits");
    if (!document) return false;
    const bool inch = bx::config::is_inch_file(*document);
    // Clears every axis once the document is there, so an axis this file does not list ends with 0
    // and 0 instead of limits from a file loaded earlier. When there is no document the function
    // has returned before this, with the limits untouched.
    for (int axis = 0; axis < kBxAxisCount; ++axis) interp->set_soft_limits(axis, 0.0, 0.0);
    const JsonValue* axes = document->find("axes");
    // A file without an "axes" array counts as loaded, with all limits at 0.
    if (axes == nullptr || !axes->is_array()) return true;
    for (size_t i = 0; i < axes->elements.size(); ++i) {
      const JsonValue& axis = axes->elements[i];
      if (!axis.is_object()) continue;
      int32_t axis_idx = -1;
      if (!json_member_number(axis, "axis_idx", axis_idx)) continue;
      // Keeps an index from the file within the axis range before it reaches set_soft_limits. The
      // report names the element by its place in the array, since its axis index is the very thing
      // in doubt.
      if (axis_idx < 0 || axis_idx >= kBxAxisCount) {
        const std::string section = bx::config::element_name("axes", i);
        bx::config::print_refusal({"soft limits", section}, "axis_idx",
                                  "= " + std::to_string(axis_idx) + " is not an axis (must be 0-8)",
                                  "correct the axis index; this element is skipped");
        continue;
      }
      read_soft_limit_pair(axis, i, axis_idx, inch, *interp);
    }
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bxcore] soft limits not loaded from '%s': %s\n", path.c_str(), e.what());
    return false;
  }
}
