// The caller-owned records: the machine's status, one axis's set-up and the
// controller's identity. Each call checks the record's size before it reads
// or writes anything, so a program built against another layout is refused
// instead of being written past its record.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "bx_diag_keys.h"
#include "sdk/api_edge.h"
#include "sdk/command_runner.h"
#include "sdk/diagnostics.h"

namespace bx::sdk {
namespace {

constexpr double kMillimetresPerInch = 25.4;

// A numeric diagnostic as an int: the fraction dropped, saturating, NaN 0.
int diag_int(BxSdkMachine* m, const char* key) {
  const double v = diag_value(m, key);
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

int is_set(BxSdkMachine* m, const char* key) {
  return diag_value(m, key) != 0.0 ? 1 : 0;
}  // NaN counts as set

// A driver without arming and connection diagnostics counts as armed while
// enabled.
int armed(BxSdkMachine* m) {
  if (!m->enabled) return 0;
  if (diag_has(m, bxdiag::kSysArmed)) return is_set(m, bxdiag::kSysArmed);
  return diag_has(m, bxdiag::kConnState) ? 0 : 1;
}

// Homed as the planner marks it, on an axis a motor drives: the planner
// marks every axis at its creation, so that soft limits hold before any
// homing, and an axis nothing drives can never have been homed.
bool axis_referenced(BxSdkMachine* m, int axis) {
  if (!bxAPI_tp_axis_referenced(m->planner, axis)) return false;
  const int count = bxAPI_tp_motor_map_count(m->planner);
  for (int i = 0; i < count; ++i) {
    BxMotorMap entry{};
    if (bxAPI_tp_motor_map_get(m->planner, i, &entry) && entry.axis_idx == axis) return true;
  }
  return false;
}

double laser_power_pct(BxSdkMachine* m, double commanded, bool spindle_on) {
  const BxTPConfig& c = m->tp_config;
  if (!c.laser_mode || !(c.laser_max_power > 0.0) || !spindle_on) return 0.0;
  return std::min(commanded / c.laser_max_power * 100.0 * m->power_override, 100.0);
}

int fill_status(BxSdkMachine* m, BxSdkStatus* out) {
  std::memset(out, 0, sizeof *out);
  out->size = sizeof *out;
  out->state = m->state;
  out->enabled = m->enabled ? 1 : 0;
  out->is_armed = armed(m);
  out->connected = is_connected(m) ? 1 : 0;
  out->estop_active = is_set(m, bxdiag::kSysEstop);
  out->fault_active = is_set(m, bxdiag::kSysFault);
  out->is_homing = m->state == BX_SDK_STATE_HOMING ? 1 : 0;
  for (int axis = 0; axis < 6; ++axis) {
    if (axis_referenced(m, axis)) out->referenced_mask |= 1 << axis;
  }

  const BxPose driver = bxAPI_get_driver_pos(m->planner);
  const BxPose offset = bxAPI_tp_work_offset(m->planner);
  for (int axis = 0; axis < 6; ++axis) {
    out->machine_pos[axis] = pose_axis(driver, axis);
    out->work_pos[axis] = pose_axis(driver, axis) - pose_axis(offset, axis);
  }

  out->feed_rate = bxAPI_tp_actual_feed(m->planner);
  double rpm = 0.0;
  int32_t direction = 2;  // off
  bx_tp_spindle_command(m->planner, 0, &rpm, &direction);
  const bool spindle_on = direction != 2;
  out->spindle_rpm_cmd = spindle_on ? rpm : 0.0;
  out->spindle_rpm = bxAPI_tp_spindle_actual_rpm(m->planner, 0);
  out->laser_power_pct = laser_power_pct(m, rpm, spindle_on);

  {
    std::lock_guard<std::mutex> run(m->run_mutex);
    out->run_id = m->run_id;
    out->lines_sent = m->lines_sent;
    out->lines_queued = static_cast<int>(std::min<size_t>(m->stream_lines.size(), INT_MAX));
    out->current_line = m->lines_done;
    out->stream_open = m->stream_open ? 1 : 0;
    out->run_ended = m->run_ended ? 1 : 0;
    out->run_result = m->run_ended ? m->run_result : 0;
  }
  {
    std::lock_guard<std::mutex> messages(m->message_mutex);
    out->messages_pending = static_cast<int>(m->messages.size());
  }
  return BX_SDK_OK;
}

// The counts per unit of the motor that drives the axis: its first master,
// else its first motor; 0 when no motor drives it.
double axis_counts_per_unit(BxSdkMachine* m, int axis) {
  bool found = false;
  BxMotorMap chosen{};
  const int count = bxAPI_tp_motor_map_count(m->planner);
  for (int i = 0; i < count; ++i) {
    BxMotorMap entry{};
    if (!bxAPI_tp_motor_map_get(m->planner, i, &entry) || entry.axis_idx != axis) continue;
    if (entry.is_master) {
      chosen = entry;
      found = true;
      break;
    }
    if (!found) {
      chosen = entry;
      found = true;
    }
  }
  if (!found) return 0.0;
  double counts = chosen.counts_per_unit, velocity = 0.0, acceleration = 0.0;
  if (!bxAPI_tp_motor_drive_params(m->planner, chosen.motor_idx, &counts, &velocity, &acceleration)) {
    counts = chosen.counts_per_unit;
  }
  return std::fabs(counts);
}

// "min_limit" and "max_limit" of the axis's "axes" entry, from the store
// (which locks itself). The planner works in millimetres, so an inch file's
// linear limits are converted to match; rotary axes keep degrees. The store
// may read the file: never under the machine lock.
void config_limits(const BxSdkMachine* m, int axis, BxSdkAxisInfo* out) {
  const char* path = m->config_path.c_str();
  const int n = bx_config_array_len(path, "axes");
  for (int i = 0; i < n; ++i) {
    const std::string entry = "axes[" + std::to_string(i) + "].";
    if (bx_config_get_int(path, (entry + "axis_idx").c_str(), -1) != axis) continue;
    out->min_limit = bx_config_get_double(path, (entry + "min_limit").c_str(), 0.0);
    out->max_limit = bx_config_get_double(path, (entry + "max_limit").c_str(), 0.0);
    break;
  }
  const bool inch_file = bx_config_get_bool(path, "metric_units", 1) == 0;  // only the Bool false
  if (inch_file && axis < 3) {
    out->min_limit *= kMillimetresPerInch;
    out->max_limit *= kMillimetresPerInch;
  }
}

int fill_axis_info(BxSdkMachine* m, int axis, const BxSdkAxisInfo& limits, BxSdkAxisInfo* out) {
  if (axis < 0 || axis > 5)
    return set_last_error(m, BX_SDK_E_ARG, "bx_sdk_get_axis_info: axis is 0-5 (X Y Z A B C).");
  std::memset(out, 0, sizeof *out);
  out->size = sizeof *out;
  out->configured = bx_tp_axis_has_limits(m->planner, axis) ? 1 : 0;
  out->referenced = axis_referenced(m, axis) ? 1 : 0;
  out->counts_per_unit = axis_counts_per_unit(m, axis);
  if (out->counts_per_unit > 0.0) out->resolution = 1.0 / out->counts_per_unit;
  double velocity = 0.0, acceleration = 0.0;
  bx_tp_axis_limits(m->planner, axis, &velocity, &acceleration);
  out->max_velocity = velocity * 60.0;
  out->max_accel = acceleration;
  out->min_limit = limits.min_limit;
  out->max_limit = limits.max_limit;
  return BX_SDK_OK;
}

int fill_controller_info(BxSdkMachine* m, BxSdkControllerInfo* out) {
  std::memset(out, 0, sizeof *out);
  out->size = sizeof *out;
  out->connected = is_connected(m) ? 1 : 0;
  out->hw_id = diag_int(m, bxdiag::kConnHwId);
  out->serial = diag_int(m, bxdiag::kConnSerial);
  out->fpga = diag_int(m, bxdiag::kConnFpga);
  out->firmware = diag_value(m, bxdiag::kConnFirmware);
  copy_out_string(diag_text(m, bxdiag::kConnBoard), out->board, sizeof out->board);
  copy_out_string(diag_text(m, bxdiag::kConnDeviceIp), out->device_ip, sizeof out->device_ip);
  copy_out_string(m->driver_name, out->driver_name, sizeof out->driver_name);
  copy_out_string(m->driver_version, out->driver_version, sizeof out->driver_version);
  const char* core = bxAPI_version();
  copy_out_string(core != nullptr ? core : "", out->core_version, sizeof out->core_version);
  return BX_SDK_OK;
}

// The size check of every record call: refused before anything is read or
// written, with a sentence only when there is a machine to keep it.
template <typename Record>
bool size_refused(BxSdkMachine* m, const Record* record, const char* sentence) {
  if (record != nullptr && record->size == static_cast<int>(sizeof(Record))) return false;
  if (m != nullptr) set_last_error(m, BX_SDK_E_ARG, sentence);
  return true;
}

}  // namespace
}  // namespace bx::sdk

using namespace bx::sdk;

extern "C" {

BX_SDK_API int bx_sdk_get_status(BxSdkMachine* m, BxSdkStatus* out) {
  return api_edge(static_cast<int>(BX_SDK_E_CORE), [&]() -> int {
    return with_open_machine(m, "bx_sdk_get_status", [&]() -> int {
      if (size_refused(m, out, "bx_sdk_get_status: set out->size = sizeof(BxSdkStatus)."))
        return BX_SDK_E_ARG;
      return run_command(m, "bx_sdk_get_status", [&](BxSdkEventBatch&) { return fill_status(m, out); });
    });
  });
}

BX_SDK_API int bx_sdk_get_axis_info(BxSdkMachine* m, int axis, BxSdkAxisInfo* out) {
  return api_edge(static_cast<int>(BX_SDK_E_CORE), [&]() -> int {
    return with_open_machine(m, "bx_sdk_get_axis_info", [&]() -> int {
      if (size_refused(m, out, "bx_sdk_get_axis_info: set out->size = sizeof(BxSdkAxisInfo)."))
        return BX_SDK_E_ARG;
      // The handle's file path does not change while it is open.
      BxSdkAxisInfo limits{};
      if (axis >= 0 && axis <= 5) config_limits(m, axis, &limits);
      return run_command(m, "bx_sdk_get_axis_info",
                         [&](BxSdkEventBatch&) { return fill_axis_info(m, axis, limits, out); });
    });
  });
}

BX_SDK_API int bx_sdk_get_controller_info(BxSdkMachine* m, BxSdkControllerInfo* out) {
  return api_edge(static_cast<int>(BX_SDK_E_CORE), [&]() -> int {
    return with_open_machine(m, "bx_sdk_get_controller_info", [&]() -> int {
      if (size_refused(m, out, "bx_sdk_get_controller_info: set out->size = sizeof(BxSdkControllerInfo).")) {
        return BX_SDK_E_ARG;
      }
      return run_command(m, "bx_sdk_get_controller_info",
                         [&](BxSdkEventBatch&) { return fill_controller_info(m, out); });
    });
  });
}

}  // extern "C"
