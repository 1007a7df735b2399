/*
 * Checks the table that gives exported functions fixed numbers, from several sides. One test
 * compares bx::ordinal_table() row by row with a written list, so a changed number, name or order
 * fails. Two more hold the table against its own order and against bxcore_proc_by_ordinal, for
 * listed and unlisted numbers. The last opens the shared library by path and asks the lookup found
 * there, taking numbers and names, but no addresses, from the table the test itself calls.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/ordinal_table.h"
#include "bxcore/ordinals.h"
#include "platform/dynamic_library.h"

namespace {

// One row of the reference list. Rows are matched by position, so an entry added to the table
// needs its line here at the same place. The position is not the number: 91 follows 87.
struct Expected {
  int number;
  const char* name;
};

// The numbers are part of the interface; this list is the reference.
const std::vector<Expected> kExpected = {
    {1, "bx_tp_plasma_block"},
    {2, "bx_process_change_count"},
    {3, "bx_thc_arc_voltage"},
    {4, "bx_thc_auto_reference"},
    {5, "bx_thc_delay"},
    {6, "bx_thc_height_max"},
    {7, "bx_thc_height_min"},
    {8, "bx_thc_anti_dive"},
    {9, "bx_thc_deadband"},
    {10, "bx_plasma_amps"},
    {11, "bx_plasma_gas"},
    {12, "bx_plasma_pressure"},
    {13, "bx_laser_frequency"},
    {14, "bx_laser_duty"},
    {15, "bx_laser_gas"},
    {16, "bx_laser_pressure"},
    {17, "bx_laser_min_power"},
    {18, "bx_tp_set_process_handler"},
    {19, "bx_tp_cycle_update"},
    {20, "bx_tp_set_queue_depth"},
    {21, "bxAPI_tp_position"},
    {22, "bx_tp_tip_pose"},
    {23, "bx_tp_sync_motor_position"},
    {24, "bx_tp_wait_motion"},
    {25, "bx_tp_set_driver_flags"},
    {26, "bx_tp_set_cycle_time"},
    {27, "bx_tp_as_sink"},
    {28, "bx_tp_set_kinematics"},
    {29, "bx_tp_probe_report"},
    {30, "bx_tp_clear_driver_flags"},
    {31, "bx_tp_probe_wait"},
    {32, "bx_tp_history_clear"},
    {33, "bx_tp_history_count"},
    {34, "bx_tp_history_start_pose"},
    {35, "bx_tp_history_end_pose"},
    {36, "bx_tp_history_feed"},
    {37, "bx_tp_history_kind"},
    {38, "bx_tp_trace_enable"},
    {39, "bx_tp_trace_count"},
    {40, "bx_tp_trace_read"},
    {41, "bx_tp_trace_overflows"},
    {42, "bx_kin_forward"},
    {43, "bx_kin_inverse"},
    {44, "bx_kin_angles_from_direction"},
    {45, "bx_kin_inverse_copy"},
    {46, "bx_interp_set_kinematics"},
    {47, "bx_kin_load_json"},
    {48, "bxAPI_init_lua_mcodes"},
    {49, "bx_function_move"},
    {50, "bx_run_preview_counts"},
    {51, "bx_cut_pierce_height"},
    {52, "bx_cut_height"},
    {53, "bx_cut_pierce_delay"},
    {54, "bx_cut_thc_enabled"},
    {55, "bx_cut_edge_start"},
    {56, "bx_cut_verified"},
    {57, "bx_cut_from_library"},
    {58, "bx_cut_provenance"},
    {59, "bx_cut_note"},
    {60, "bx_cut_library_id"},
    {61, "bx_cut_process_id"},
    {62, "bx_cut_material"},
    {63, "bx_cut_thickness"},
    {64, "bx_cutchart_load_text"},
    {65, "bx_cutchart_load_dir"},
    {66, "bx_cutchart_clear"},
    {67, "bx_cutchart_library_count"},
    {68, "bx_cutchart_load_overrides"},
    {69, "bx_cutchart_save_overrides"},
    {70, "bx_cutchart_set_override"},
    {71, "bx_tp_axis_limits"},
    {72, "bx_tp_axis_has_limits"},
    {73, "bx_plc_load_file"},
    {74, "bx_plc_start"},
    {75, "bx_plc_stop"},
    {76, "bx_plc_unload"},
    {77, "bx_plc_running"},
    {78, "bx_plc_driver_reconnected"},
    {79, "bx_plc_last_error"},
    {80, "bx_plc_error_count"},
    {81, "bx_plc_last_scan_ms"},
    {82, "bx_plc_overrun_count"},
    {83, "bx_plc_create_registers"},
    {84, "bx_plc_reload"},
    {85, "bx_plc_reserved"},
    {86, "bx_plc_supported"},
    {87, "bx_plc_load_source"},
    {91, "bx_create_core_registers"},
    {92, "bx_tp_line_start_pose"},
    {93, "bx_config_file_version"},
    {94, "bx_config_version_supported"},
    {95, "bx_interp_set_tcp_in_tp"},
    {96, "bx_tp_starvation_stats"},
    {97, "bx_tp_starvation_reset"},
    {98, "bx_tp_external_wait"},
    {99, "bx_tp_cycle_time"},
    {100, "bx_tp_last_segment_feed"},
    {101, "bx_modbus_start"},
    {102, "bx_modbus_stop"},
    {103, "bx_modbus_restart"},
    {104, "bx_modbus_device_count"},
    {105, "bx_modbus_device_name"},
    {106, "bx_modbus_device_state"},
    {107, "bx_modbus_config_errors"},
    {108, "bx_tp_spindle_command"},
    {109, "bx_tp_set_spindle_actual_rpm"},
    {110, "bx_tp_set_spindle_caps"},
    {111, "bx_tp_spindle_rpm_range"},
    {112, "bx_tp_tap_take"},
    {113, "bx_tp_tap_report"},
    {114, "bx_tp_tap_wait"},
    {115, "bx_tp_thread_take"},
    {116, "bx_tp_thread_report"},
    {117, "bx_tp_thread_wait"},
    {118, "bx_run_preview_ex"},
};

TEST(OrdinalTable, MatchesTheNumbersOfTheInterface) {
  const auto rows = bx::ordinal_table();
  // A fatal check, since the loop indexes both lists with i and would read past the end of
  // kExpected if the table were longer.
  ASSERT_EQ(rows.size(), kExpected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].number, kExpected[i].number) << "row " << i;
    EXPECT_STREQ(rows[i].name, kExpected[i].name) << "ordinal " << rows[i].number;
  }
}

TEST(OrdinalTable, SortedUniqueAndComplete) {
  std::set<std::string> names;
  // Starting from 0 also demands that the first number is at least 1. The strict comparison below
  // then covers order and uniqueness at once: 87 then 91 passes, 87 then 87 fails.
  int previous = 0;
  for (const auto& row : bx::ordinal_table()) {
    EXPECT_GT(row.number, previous) << "table must be sorted with unique numbers";
    previous = row.number;
    // Fatal, because the next line builds a std::string from the name, which a null pointer does
    // not allow.
    ASSERT_NE(row.name, nullptr);
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate name " << row.name;
    EXPECT_NE(row.address, nullptr) << row.name;
    // The lookup must hand out the very address stored in the row, so table and lookup cannot
    // drift apart.
    EXPECT_EQ(bxcore_proc_by_ordinal(row.number), row.address) << row.name;
  }
}

TEST(OrdinalTable, UnknownNumbersGiveNull) {
  // 21 stands in the reference list, so the guard below passes over it. The other four are
  // unlisted and must give null.
  for (int n : {0, -1, -1000, 21, 1000000}) {
    bool listed = false;
    for (const auto& row : bx::ordinal_table()) listed |= row.number == n;
    if (!listed) {
      EXPECT_EQ(bxcore_proc_by_ordinal(n), nullptr) << n;
    }
  }
}

// Loads libbxcore.so as a host does: every row resolves by number to an address
// exported under the row's name (demangled for C++ entry points).
TEST(OrdinalTable, SharedLibraryResolvesByNumberAndName) {
  bx::platform::DynamicLibrary lib;
  ASSERT_TRUE(lib.open(BXCORE_SO_PATH)) << lib.error();
  // The symbol comes back untyped, so this cast must repeat the exported signature exactly: one
  // int in, a plain address out.
  auto by_ordinal = reinterpret_cast<void* (*)(int)>(lib.symbol("bxcore_proc_by_ordinal"));
  ASSERT_NE(by_ordinal, nullptr);
  EXPECT_EQ(by_ordinal(0), nullptr);
  for (const auto& row : bx::ordinal_table()) {
    // This address comes from the opened library, so it is checked by its symbol name instead of
    // being compared with row.address.
    void* by_number = by_ordinal(row.number);
    ASSERT_NE(by_number, nullptr) << row.name;
    EXPECT_EQ(bx::platform::symbol_name_of(by_number), row.name)
        << "ordinal " << row.number << " is not exported under its name";
  }
}

}  // namespace
