// Entry points that the driver, the SDK and the host reach by number. Each row
// names the symbol it resolves to, so callers can bind by name as well; the
// numbers never change once given.

#include "api/ordinal_table.h"

#include <algorithm>
#include <array>

#include "bxcore/config.h"
#include "bxcore/cutchart_api.h"
#include "bxcore/interp_api.h"
#include "bxcore/io_api.h"
#include "bxcore/kinematics.h"
#include "bxcore/modbus_api.h"
#include "bxcore/ordinals.h"
#include "bxcore/planner_api.h"
#include "bxcore/plasma_api.h"
#include "bxcore/preview.h"
#include "bxcore/scripting_api.h"
#include "bxcore/settings_loaders.h"

namespace bx {
namespace {

// Turns a function pointer into the void* that a row stores. F is deduced as the function's own
// type, so one template serves the different signatures in the table. Writing &symbol makes the
// build fail if the function is missing, but the quoted name beside it is plain text that nothing
// here compares with the symbol, so both must be changed together. An overloaded function cannot
// be passed by its bare name, because F could not be deduced.
template <typename F>
[[maybe_unused]] void* entry_address(F* fn) {
  // C++ supports the conversion of a function pointer to void* only conditionally; Windows and
  // POSIX systems allow it. The signature is lost at this point: whoever receives the address must
  // cast it back to the exact function type, calling convention included, before calling it.
  // Nothing checks that at run time, so changing the parameters of a listed function also affects
  // callers that hold only its number.
  return reinterpret_cast<void*>(fn);
}

// Keep sorted by number; a row is {number, "symbol", entry_address(&symbol)}.
const OrdinalEntry kTable[] = {
    {1, "bx_tp_plasma_block", entry_address(&bx_tp_plasma_block)},
    {2, "bx_process_change_count", entry_address(&bx_process_change_count)},
    {3, "bx_thc_arc_voltage", entry_address(&bx_thc_arc_voltage)},
    {4, "bx_thc_auto_reference", entry_address(&bx_thc_auto_reference)},
    {5, "bx_thc_delay", entry_address(&bx_thc_delay)},
    {6, "bx_thc_height_max", entry_address(&bx_thc_height_max)},
    {7, "bx_thc_height_min", entry_address(&bx_thc_height_min)},
    {8, "bx_thc_anti_dive", entry_address(&bx_thc_anti_dive)},
    {9, "bx_thc_deadband", entry_address(&bx_thc_deadband)},
    {10, "bx_plasma_amps", entry_address(&bx_plasma_amps)},
    {11, "bx_plasma_gas", entry_address(&bx_plasma_gas)},
    {12, "bx_plasma_pressure", entry_address(&bx_plasma_pressure)},
    {13, "bx_laser_frequency", entry_address(&bx_laser_frequency)},
    {14, "bx_laser_duty", entry_address(&bx_laser_duty)},
    {15, "bx_laser_gas", entry_address(&bx_laser_gas)},
    {16, "bx_laser_pressure", entry_address(&bx_laser_pressure)},
    {17, "bx_laser_min_power", entry_address(&bx_laser_min_power)},
    {18, "bx_tp_set_process_handler", entry_address(&bx_tp_set_process_handler)},
    {19, "bx_tp_cycle_update", entry_address(&bx_tp_cycle_update)},
    {20, "bx_tp_set_queue_depth", entry_address(&bx_tp_set_queue_depth)},
    {21, "bxAPI_tp_position", entry_address(&bxAPI_tp_position)},
    {22, "bx_tp_tip_pose", entry_address(&bx_tp_tip_pose)},
    {23, "bx_tp_sync_motor_position", entry_address(&bx_tp_sync_motor_position)},
    {24, "bx_tp_wait_motion", entry_address(&bx_tp_wait_motion)},
    {25, "bx_tp_set_driver_flags", entry_address(&bx_tp_set_driver_flags)},
    {26, "bx_tp_set_cycle_time", entry_address(&bx_tp_set_cycle_time)},
    {27, "bx_tp_as_sink", entry_address(&bx_tp_as_sink)},
    {28, "bx_tp_set_kinematics", entry_address(&bx_tp_set_kinematics)},
    {29, "bx_tp_probe_report", entry_address(&bx_tp_probe_report)},
    {30, "bx_tp_clear_driver_flags", entry_address(&bx_tp_clear_driver_flags)},
    {31, "bx_tp_probe_wait", entry_address(&bx_tp_probe_wait)},
    {32, "bx_tp_history_clear", entry_address(&bx_tp_history_clear)},
    {33, "bx_tp_history_count", entry_address(&bx_tp_history_count)},
    {34, "bx_tp_history_start_pose", entry_address(&bx_tp_history_start_pose)},
    {35, "bx_tp_history_end_pose", entry_address(&bx_tp_history_end_pose)},
    {36, "bx_tp_history_feed", entry_address(&bx_tp_history_feed)},
    {37, "bx_tp_history_kind", entry_address(&bx_tp_history_kind)},
    {38, "bx_tp_trace_enable", entry_address(&bx_tp_trace_enable)},
    {39, "bx_tp_trace_count", entry_address(&bx_tp_trace_count)},
    {40, "bx_tp_trace_read", entry_address(&bx_tp_trace_read)},
    {41, "bx_tp_trace_overflows", entry_address(&bx_tp_trace_overflows)},
    {42, "bx_kin_forward", entry_address(&bx_kin_forward)},
    {43, "bx_kin_inverse", entry_address(&bx_kin_inverse)},
    {44, "bx_kin_angles_from_direction", entry_address(&bx_kin_angles_from_direction)},
    {45, "bx_kin_inverse_copy", entry_address(&bx_kin_inverse_copy)},
    {46, "bx_interp_set_kinematics", entry_address(&bx_interp_set_kinematics)},
    {47, "bx_kin_load_json", entry_address(&bx_kin_load_json)},
    {48, "bxAPI_init_lua_mcodes", entry_address(&bxAPI_init_lua_mcodes)},
    {49, "bx_function_move", entry_address(&bx_function_move)},
    {50, "bx_run_preview_counts", entry_address(&bx_run_preview_counts)},
    {51, "bx_cut_pierce_height", entry_address(&bx_cut_pierce_height)},
    {52, "bx_cut_height", entry_address(&bx_cut_height)},
    {53, "bx_cut_pierce_delay", entry_address(&bx_cut_pierce_delay)},
    {54, "bx_cut_thc_enabled", entry_address(&bx_cut_thc_enabled)},
    {55, "bx_cut_edge_start", entry_address(&bx_cut_edge_start)},
    {56, "bx_cut_verified", entry_address(&bx_cut_verified)},
    {57, "bx_cut_from_library", entry_address(&bx_cut_from_library)},
    {58, "bx_cut_provenance", entry_address(&bx_cut_provenance)},
    {59, "bx_cut_note", entry_address(&bx_cut_note)},
    {60, "bx_cut_library_id", entry_address(&bx_cut_library_id)},
    {61, "bx_cut_process_id", entry_address(&bx_cut_process_id)},
    {62, "bx_cut_material", entry_address(&bx_cut_material)},
    {63, "bx_cut_thickness", entry_address(&bx_cut_thickness)},
    {64, "bx_cutchart_load_text", entry_address(&bx_cutchart_load_text)},
    {65, "bx_cutchart_load_dir", entry_address(&bx_cutchart_load_dir)},
    {66, "bx_cutchart_clear", entry_address(&bx_cutchart_clear)},
    {67, "bx_cutchart_library_count", entry_address(&bx_cutchart_library_count)},
    {68, "bx_cutchart_load_overrides", entry_address(&bx_cutchart_load_overrides)},
    {69, "bx_cutchart_save_overrides", entry_address(&bx_cutchart_save_overrides)},
    {70, "bx_cutchart_set_override", entry_address(&bx_cutchart_set_override)},
    {71, "bx_tp_axis_limits", entry_address(&bx_tp_axis_limits)},
    {72, "bx_tp_axis_has_limits", entry_address(&bx_tp_axis_has_limits)},
    {73, "bx_plc_load_file", entry_address(&bx_plc_load_file)},
    {74, "bx_plc_start", entry_address(&bx_plc_start)},
    {75, "bx_plc_stop", entry_address(&bx_plc_stop)},
    {76, "bx_plc_unload", entry_address(&bx_plc_unload)},
    {77, "bx_plc_running", entry_address(&bx_plc_running)},
    {78, "bx_plc_driver_reconnected", entry_address(&bx_plc_driver_reconnected)},
    {79, "bx_plc_last_error", entry_address(&bx_plc_last_error)},
    {80, "bx_plc_error_count", entry_address(&bx_plc_error_count)},
    {81, "bx_plc_last_scan_ms", entry_address(&bx_plc_last_scan_ms)},
    {82, "bx_plc_overrun_count", entry_address(&bx_plc_overrun_count)},
    {83, "bx_plc_create_registers", entry_address(&bx_plc_create_registers)},
    {84, "bx_plc_reload", entry_address(&bx_plc_reload)},
    {85, "bx_plc_reserved", entry_address(&bx_plc_reserved)},
    {86, "bx_plc_supported", entry_address(&bx_plc_supported)},
    {87, "bx_plc_load_source", entry_address(&bx_plc_load_source)},
    {91, "bx_create_core_registers", entry_address(&bx_create_core_registers)},
    {92, "bx_tp_line_start_pose", entry_address(&bx_tp_line_start_pose)},
    {93, "bx_config_file_version", entry_address(&bx_config_file_version)},
    {94, "bx_config_version_supported", entry_address(&bx_config_version_supported)},
    {95, "bx_interp_set_tcp_in_tp", entry_address(&bx_interp_set_tcp_in_tp)},
    {96, "bx_tp_starvation_stats", entry_address(&bx_tp_starvation_stats)},
    {97, "bx_tp_starvation_reset", entry_address(&bx_tp_starvation_reset)},
    {98, "bx_tp_external_wait", entry_address(&bx_tp_external_wait)},
    {99, "bx_tp_cycle_time", entry_address(&bx_tp_cycle_time)},
    {100, "bx_tp_last_segment_feed", entry_address(&bx_tp_last_segment_feed)},
    {101, "bx_modbus_start", entry_address(&bx_modbus_start)},
    {102, "bx_modbus_stop", entry_address(&bx_modbus_stop)},
    {103, "bx_modbus_restart", entry_address(&bx_modbus_restart)},
    {104, "bx_modbus_device_count", entry_address(&bx_modbus_device_count)},
    {105, "bx_modbus_device_name", entry_address(&bx_modbus_device_name)},
    {106, "bx_modbus_device_state", entry_address(&bx_modbus_device_state)},
    {107, "bx_modbus_config_errors", entry_address(&bx_modbus_config_errors)},
    {108, "bx_tp_spindle_command", entry_address(&bx_tp_spindle_command)},
    {109, "bx_tp_set_spindle_actual_rpm", entry_address(&bx_tp_set_spindle_actual_rpm)},
    {110, "bx_tp_set_spindle_caps", entry_address(&bx_tp_set_spindle_caps)},
    {111, "bx_tp_spindle_rpm_range", entry_address(&bx_tp_spindle_rpm_range)},
    {112, "bx_tp_tap_take", entry_address(&bx_tp_tap_take)},
    {113, "bx_tp_tap_report", entry_address(&bx_tp_tap_report)},
    {114, "bx_tp_tap_wait", entry_address(&bx_tp_tap_wait)},
    {115, "bx_tp_thread_take", entry_address(&bx_tp_thread_take)},
    {116, "bx_tp_thread_report", entry_address(&bx_tp_thread_report)},
    {117, "bx_tp_thread_wait", entry_address(&bx_tp_thread_wait)},
    {118, "bx_run_preview_ex", entry_address(&bx_run_preview_ex)},
};

}  // namespace

// A view of the rows, not a copy. The table has static storage, so the span and the names in it
// stay valid while the module is loaded, and the caller frees nothing. The span takes its length
// from the array, so a new row needs no count to be updated elsewhere. The entries are const,
// which keeps a reader from disturbing the order that the search below depends on.
std::span<const OrdinalEntry> ordinal_table() { return kTable; }

}  // namespace bx

// Finds an address by number with a binary search, at most 7 comparisons for the 115 rows. The C
// linkage keeps the exported name plain, so a caller can look up this one function by name and
// reach the others through it. Null means that the number is not in the table; a caller has to
// test for it before casting and calling, which also lets it detect a library that lacks a newer
// entry.
extern "C" void* bxcore_proc_by_ordinal(int ordinal) {
  const auto rows = bx::ordinal_table();
  // Stops at the first row whose number is not less than the one asked for. This works only while
  // the rows are sorted: a row put in the wrong place may not be found although it is there, and
  // it can hide others. If two rows had the same number, the first would win. The comparison takes
  // a row on the left and a plain int on the right, so no dummy row has to be built for the
  // search.
  const auto it = std::lower_bound(rows.begin(), rows.end(), ordinal,
                                   [](const bx::OrdinalEntry& e, int n) { return e.number < n; });
  // The search gives the next row, not necessarily a match, so the number is compared as well. The
  // numbering has a gap: 88, 89 and 90 are not in the table, and asking for 88 lands on row 91,
  // which must not be handed out. Zero and negative numbers land on row 1 and are refused in the
  // same way. 119 runs past the last row, so the test for the end has to come first, because the
  // end iterator may not be dereferenced.
  if (it == rows.end() || it->number != ordinal) return nullptr;
  return it->address;
}
