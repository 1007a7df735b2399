// Editors that stage a consistent group of keys in one call: one axis with its
// master motor, and the laser output with the planner's laser mode. Every
// check comes before the first staged key, and the group is staged under one
// hold of config_mutex, so a refused call stages nothing and a concurrent save
// sees all of the group or none of it.

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "brennix_sdk.h"
#include "bxcore/config.h"
#include "sdk/api_edge.h"
#include "sdk/errors.h"
#include "sdk/machine.h"
#include "sdk/process_state.h"
#include "sdk/staged_edits.h"
#include "sdk/text_checks.h"

using namespace bx::sdk;

namespace {

constexpr double kMmPerInch = 25.4;

BxSdkConfigEdit double_edit(std::string key, double value) {
  BxSdkConfigEdit e;
  e.kind = EditKind::Double;
  e.key = std::move(key);
  e.number = value;
  return e;
}

BxSdkConfigEdit bool_edit(std::string key, bool value) {
  BxSdkConfigEdit e;
  e.kind = EditKind::Bool;
  e.key = std::move(key);
  e.number = value ? 1.0 : 0.0;
  return e;
}

BxSdkConfigEdit string_edit(std::string key, std::string value) {
  BxSdkConfigEdit e;
  e.kind = EditKind::String;
  e.key = std::move(key);
  e.text = std::move(value);
  return e;
}

// The first element of the file's array whose index member (read with the
// staged-aware int) equals wanted; -1 when none. The element count is the
// file's: staging cannot add elements.
int find_entry(const std::string& path, const std::string& array, const char* member, int wanted) {
  const int n = bx_config_array_len(path.c_str(), array.c_str());
  for (int i = 0; i < n; ++i) {
    const std::string key = array + "[" + std::to_string(i) + "]." + member;
    if (staged_aware_int(path, key, -1) == wanted) return i;
  }
  return -1;
}

int find_axis_entry(const std::string& path, int axis) { return find_entry(path, "axes", "axis_idx", axis); }
int find_motor_entry(const std::string& path, int motor) {
  return find_entry(path, "motors", "motor_idx", motor);
}

// The loaders read a file as inch-based only when "metric_units" is the
// boolean false; a staged value is judged by what it will be in the file.
bool file_is_inch(const std::string& path) {
  if (const auto edit = find_staged_edit(path, "metric_units")) {
    return edit->kind == EditKind::Bool && edit->number == 0.0;
  }
  const bool reads_false = bx_config_get_bool(path.c_str(), "metric_units", 1) == 0;
  const bool is_number = !std::isnan(bx_config_get_double(path.c_str(), "metric_units", NAN));
  return reads_false && !is_number;
}

bool is_rotary(int axis) { return axis >= 3; }

}  // namespace

extern "C" {

BX_SDK_API int bx_sdk_config_set_axis(const char* config_path, int axis, double counts_per_mm,
                                      double speed_mm_per_min, double accel, double min_limit,
                                      double max_limit) {
  return api_edge<int>(BX_SDK_E_ARG, [&]() -> int {
    if (!given(config_path) || axis < 0 || axis > 5) {
      return set_last_error(
          nullptr, BX_SDK_E_ARG,
          "bx_sdk_config_set_axis: config_path and an axis 0-5 (X Y Z A B C) are required.");
    }
    if (!(counts_per_mm > 0) || !(speed_mm_per_min > 0) || !(accel > 0)) {
      return set_last_error(nullptr, BX_SDK_E_ARG,
                            "bx_sdk_config_set_axis: counts, speed and acceleration must be above 0.");
    }
    // The file cannot hold an infinite or NaN value: it would come back as a
    // missing key and the machine would run on a default.
    if (!std::isfinite(counts_per_mm) || !std::isfinite(speed_mm_per_min) || !std::isfinite(accel) ||
        !std::isfinite(min_limit) || !std::isfinite(max_limit)) {
      return set_last_error(
          nullptr, BX_SDK_E_ARG,
          "bx_sdk_config_set_axis: counts, speed, acceleration and limits must be finite numbers.");
    }
    if (min_limit > max_limit) {
      return set_last_error(nullptr, BX_SDK_E_ARG, "bx_sdk_config_set_axis: min limit is above max limit.");
    }

    const std::string path = config_path;
    const char letter = kAxisLetters[axis];
    std::lock_guard<std::recursive_mutex> lock(config_mutex());
    const int i = find_axis_entry(path, axis);
    if (i < 0) {
      return set_last_error(nullptr, BX_SDK_E_NOT_SET_UP,
                            std::string("The config has no \"axes\" entry for axis ") + letter + ".");
    }
    const std::string axis_key = "axes[" + std::to_string(i) + "].";
    const int m = staged_aware_int(path, axis_key + "master_motor", -1);
    const int j = m < 0 ? -1 : find_motor_entry(path, m);
    if (j < 0) {
      return set_last_error(nullptr, BX_SDK_E_NOT_SET_UP,
                            std::string("Axis ") + letter + " has no master motor in the config.");
    }

    // Inch files keep lengths in inches and speeds in inches per minute;
    // rotary axes keep degrees whatever the file's unit.
    double counts = counts_per_mm;
    double velocity = speed_mm_per_min / 60.0;
    double acceleration = accel;
    double low = min_limit;
    double high = max_limit;
    if (file_is_inch(path) && !is_rotary(axis)) {
      counts = counts_per_mm * kMmPerInch;
      velocity = speed_mm_per_min / kMmPerInch;
      acceleration = accel / kMmPerInch;
      low = min_limit / kMmPerInch;
      high = max_limit / kMmPerInch;
    }
    const std::string motor_key = "motors[" + std::to_string(j) + "].";
    stage_config_edits(
        path,
        {double_edit(motor_key + "counts_per_unit", counts), double_edit(motor_key + "velocity", velocity),
         double_edit(motor_key + "acceleration", acceleration),
         double_edit(axis_key + "max_velocity", velocity), double_edit(axis_key + "max_accel", acceleration),
         double_edit(axis_key + "min_limit", low), double_edit(axis_key + "max_limit", high)});
    return BX_SDK_OK;
  });
}

BX_SDK_API int bx_sdk_config_set_laser(const char* config_path, const char* kind, double freq_hz,
                                       double min_pct, double max_pct, int invert) {
  return api_edge<int>(BX_SDK_E_ARG, [&]() -> int {
    if (!given(config_path))
      return set_last_error(nullptr, BX_SDK_E_ARG, "bx_sdk_config_set_laser: no config_path.");
    const std::string k = kind != nullptr ? kind : "";
    if (k != "" && k != "laserPWM" && k != "dac") {
      return set_last_error(nullptr, BX_SDK_E_ARG,
                            "bx_sdk_config_set_laser: kind is \"laserPWM\", \"dac\" or \"\".");
    }
    if (k.empty()) {
      stage_config_edits(config_path,
                         {bool_edit("tp.laser_mode", false), string_edit("tarvik.laser.kind", "")});
      return BX_SDK_OK;
    }
    if (!(min_pct >= 0) || !(max_pct <= 100) || !(max_pct >= min_pct)) {
      return set_last_error(nullptr, BX_SDK_E_ARG,
                            "bx_sdk_config_set_laser: 0 <= min_pct <= max_pct <= 100.");
    }
    if (std::isinf(freq_hz)) {
      return set_last_error(
          nullptr, BX_SDK_E_ARG,
          "bx_sdk_config_set_laser: freq_hz must be a finite number (0 keeps the one set).");
    }
    std::vector<BxSdkConfigEdit> edits{bool_edit("tp.laser_mode", true),
                                       double_edit("tp.laser_max_power", 100),
                                       string_edit("tarvik.laser.kind", k)};
    if (freq_hz > 0) edits.push_back(double_edit("tarvik.laser.freqHz", freq_hz));
    edits.push_back(double_edit("tarvik.laser.minPct", min_pct));
    edits.push_back(double_edit("tarvik.laser.maxPct", max_pct));
    edits.push_back(bool_edit("tarvik.laser.invert", invert != 0));
    stage_config_edits(config_path, std::move(edits));
    return BX_SDK_OK;
  });
}

}  // extern "C"
