#pragma once
// Bodies of the bx functions (see lua_guard.h for how they raise errors).
// The registration table in bx_module.cpp says which kind of state gets which.

#include <string>

#include <lua.hpp>

class BxIOPoint;

// Controller, motion, tools and messages (bx_machine_functions.cpp).
int bxl_cntl_wait_for_stop(lua_State* L);
int bxl_cntl_get_fro(lua_State* L);
int bxl_cntl_set_fro(lua_State* L);
int bxl_cntl_get_feed_rate(lua_State* L);
int bxl_cntl_get_line_nbr(lua_State* L);
int bxl_word_given(lua_State* L);
int bxl_axis_get_pos(lua_State* L);
int bxl_axis_get_machine_pos(lua_State* L);
int bxl_axis_get_actual_machine_pos(lua_State* L);
int bxl_spindle_get_rpm(lua_State* L);
int bxl_spindle_get_dir(lua_State* L);
int bxl_sleep_ms(lua_State* L);
int bxl_print_err(lua_State* L);
int bxl_msgbox(lua_State* L);
int bxl_tool_get_selected(lua_State* L);
int bxl_tool_get_current(lua_State* L);
int bxl_tool_set_current(lua_State* L);
int bxl_param_get(lua_State* L);
int bxl_dist_mode(lua_State* L);
int bxl_units(lua_State* L);
int bxl_abort(lua_State* L);
int bxl_fail(lua_State* L);

// G-code from scripts (bx_program_functions.cpp).
int bxl_exec_line(lua_State* L);
int bxl_exec_file(lua_State* L);
int bxl_probe_axis(lua_State* L);

// Signals and I/O points (bx_io_functions.cpp).
int bxl_controller_online(lua_State* L);
int bxl_io_has_signal(lua_State* L);
int bxl_io_get_signal(lua_State* L);
int bxl_io_set_signal(lua_State* L);
int bxl_io_wait_signal(lua_State* L);
int bxl_io_get_analog(lua_State* L);
int bxl_io_set_analog(lua_State* L);
int bxl_io_has_pin(lua_State* L);
int bxl_io_get_pin(lua_State* L);
int bxl_io_set_pin(lua_State* L);
int bxl_io_wait_pin(lua_State* L);

// Registers (bx_register_functions.cpp).
int bxl_reg_find(lua_State* L);
int bxl_reg_create(lua_State* L);
int bxl_reg_get(lua_State* L);
int bxl_reg_set(lua_State* L);
int bxl_reg_get_text(lua_State* L);
int bxl_reg_set_text(lua_State* L);
int bxl_reg_list(lua_State* L);

// Operator buttons and E-stop (bx_operator_functions.cpp).
int bxl_cycle_start(lua_State* L);
int bxl_feed_hold(lua_State* L);
int bxl_stop(lua_State* L);
int bxl_home_all(lua_State* L);
int bxl_mdi(lua_State* L);
int bxl_estop(lua_State* L);

// PLC signal handlers (plc_handlers.cpp).
int bxl_on_change(lua_State* L);
int bxl_on_rising(lua_State* L);
int bxl_on_falling(lua_State* L);

// Argument conversions shared by the I/O functions. On failure they push the
// error (see lua_guard.h) and return false.
// Argument i as a signal name: a canonical signal constant or a string.
bool check_signal_arg(lua_State* L, int i, std::string* name);
// Argument i as a "device/pin" path resolved in the planner's catalogue.
bool check_point_arg(lua_State* L, int i, BxIOPoint** point);
// The shared argument errors of the wait, sleep and switch functions.
int push_stop_error(lua_State* L);
