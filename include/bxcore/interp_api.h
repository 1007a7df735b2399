#pragma once
// The G-code interpreter family: creating an interpreter on a motion sink,
// handing it work (a line, a file, a resumed file), controlling its worker,
// and reading and writing its modal state, positions, parameters and tool
// table. Plus the object-free bxAPI_version.
//
// An interpreter is created with bxAPI_create and owned by the caller; stop
// its worker (bxAPI_interp_stop) before bxAPI_destroy, and destroy it before
// its planner. Errors of submitted jobs are not returned by the submit
// functions: read them with bxAPI_interp_has_error / bxAPI_interp_last_error.
// Every function accepts a null interpreter and then does nothing and returns
// its neutral value (0, false, a zero pose, "" or an error); none lets an
// exception out. The state readers and writers may be called while the
// worker runs: they wait for the running program to finish its current line.
// Resume functions take 0-based line indexes.

#include <functional>
#include <string>

#include "bxcore/export.h"
#include "bxcore/interp_config.h"
#include "bxcore/kinematics.h"
#include "bxcore/sink.h"
#include "bxcore/types.h"

class BxTP;

// "0.18.0" (static storage).
BX_API const char* bxAPI_version();

// A new interpreter on a copy of config, sending its motion to sink. A null
// sink gives the error -1 "bxAPI_create: sink must not be null".
BX_API BxResult<BxInterp*> bxAPI_create(const BxInterpConfig& config, BxSink* sink);
// Stops the worker and waits for it however long it takes.
BX_API void bxAPI_destroy(BxInterp* interp);

// ---- worker and jobs ----
// Starts the worker thread; the planner serves motion waits and positions.
// A worker the last stop could not wait for serves on instead.
BX_API void bxAPI_interp_start(BxInterp* interp, BxTP* planner);
// Aborts the running job, drops queued jobs and joins the worker: true once
// it has ended (and for a null interpreter). A job held up in a script's
// library call that no stop can end is waited for only a short while from
// the first stop (false): its script stops when the call returns.
BX_API bool bxAPI_interp_stop(BxInterp* interp);
// After a planner abort that kept spindle and coolant running: the planner
// restores its commanded spindle and coolant state and the interpreter's modal
// state follows what the machine still does. Does not stop the worker.
BX_API void bxAPI_interp_stop_keep_spindle_coolant(BxInterp* interp, BxTP* planner);
BX_API void bxAPI_submit_line(BxInterp* interp, std::string text);  // one MDI line
BX_API void bxAPI_submit_file(BxInterp* interp, std::string path);
BX_API void bxAPI_submit_file_from_line(BxInterp* interp, std::string path, int line);
BX_API void bxAPI_resume_file(BxInterp* interp, std::string path, int line, bool replay);
BX_API void bxAPI_resume_file_at(BxInterp* interp, std::string path, int line, const BxResumeAt& at);
BX_API void bxAPI_resume_file_from(BxInterp* interp, std::string path, int line, bool replay,
                                   const BxPose& start);
BX_API bool bxAPI_interp_busy(BxInterp* interp);
BX_API void bxAPI_interp_wait_idle(BxInterp* interp);
BX_API bool bxAPI_interp_paused(BxInterp* interp);  // M0, M1 or single block
BX_API void bxAPI_interp_resume(BxInterp* interp);
BX_API bool bxAPI_interp_has_error(BxInterp* interp);
// Code -1, "" and line 0 when no error is stored.
BX_API BxError bxAPI_interp_last_error(BxInterp* interp);
BX_API void bxAPI_interp_clear_error(BxInterp* interp);
BX_API int bxAPI_interp_last_line(BxInterp* interp);
BX_API void bxAPI_interp_sync_position(BxInterp* interp);  // takes the planner's position
BX_API void bxAPI_interp_spindle_off(BxInterp* interp);
BX_API void bxAPI_interp_spindle_coolant_off(BxInterp* interp);
BX_API BxResult<void> bxAPI_reset(BxInterp* interp);  // modal defaults; the sink is told

// ---- run switches ----
BX_API void bxAPI_set_single_block(BxInterp* interp, bool on);
BX_API void bxAPI_set_optional_stop(BxInterp* interp, bool on);
BX_API void bxAPI_set_block_delete(BxInterp* interp, int level, bool on);  // levels 0-9
BX_API void bxAPI_set_spindle_is_torch(BxInterp* interp, bool on);
BX_API void bxAPI_set_soft_limits(BxInterp* interp, int axis, double min, double max);
BX_API void bxAPI_set_soft_limits_enabled(BxInterp* interp, bool on);
BX_API bool bxAPI_soft_limits_enabled(BxInterp* interp);

// ---- modal state ----
// One code per modal group ("G1 G17 G90 G91.1 G94 G21 G40 G49 G54 G64 M5 M9").
BX_API std::string bxAPI_active_modals(BxInterp* interp);
BX_API BxUnits bxAPI_units(BxInterp* interp);
BX_API double bxAPI_feed_rate(BxInterp* interp);  // as programmed
BX_API double bxAPI_spindle_rpm(BxInterp* interp);
BX_API int bxAPI_current_tool(BxInterp* interp);
BX_API void bxAPI_set_current_tool(BxInterp* interp, int tool);  // negative stores 0
BX_API int bxAPI_selected_tool(BxInterp* interp);
BX_API int bxAPI_get_active_wcs(BxInterp* interp);                // 0-8 = G54-G59.3
BX_API BxPose bxAPI_get_wcs_offset(BxInterp* interp, int index);  // zero pose outside 0-8
BX_API bool bxAPI_get_g92_active(BxInterp* interp);
BX_API BxPose bxAPI_get_g92_offset(BxInterp* interp);
BX_API bool bxAPI_get_tlo_active(BxInterp* interp);
BX_API BxPose bxAPI_get_tlo_offset(BxInterp* interp);
BX_API bool bxAPI_get_tcp_active(BxInterp* interp);
BX_API BxPose bxAPI_position_machine(BxInterp* interp);
BX_API BxPose bxAPI_position_work(BxInterp* interp);

// ---- parameters ----
// #n, with the fixture parameters (5220, 5221 + 20k + axis) taken from the
// work-offset table; 0 outside the store.
BX_API double bxAPI_param_get(BxInterp* interp, int n);
BX_API void bxAPI_param_set(BxInterp* interp, int n, double value);
BX_API double bxAPI_named_param_get(BxInterp* interp, std::string name);  // 0 when absent
BX_API void bxAPI_named_param_set(BxInterp* interp, std::string name, double value);

// ---- tool table (pockets 0-1000) ----
BX_API BxResult<BxTool> bxAPI_get_tool(BxInterp* interp, int pocket);  // -5 "Pocket index out of range"
BX_API BxResult<void> bxAPI_set_tool(BxInterp* interp, int pocket, const BxTool& tool);
BX_API BxResult<void> bxAPI_load_tool_file(BxInterp* interp, std::string path);
BX_API int bxAPI_tool_count(BxInterp* interp);  // pockets 1-1000 in use
// Visits the used pockets 1-1000 in order until fn returns false. fn runs on
// the caller's thread on a copy of the table.
BX_API void bxAPI_tool_each(BxInterp* interp, std::function<bool(int pocket, const BxTool& tool)> fn);

// ---- exported by number (and by name) ----

// 49: move-assigns *source into *target and leaves *source empty; nothing when
// either is null or both are the same object.
BX_API void bx_function_move(std::function<void()>* target, std::function<void()>* source);

extern "C" {

// 46: the interpreter's five-axis description (G53.1 and its own tool-centre-
// point transform) becomes a copy of *kin. Nothing for a null argument.
BX_API void bx_interp_set_kinematics(BxInterp* interp, const BxKinematics* kin);
// 95: whether the planner applies the tool-centre-point transform (the
// interpreter's setting tcp_in_tp).
BX_API void bx_interp_set_tcp_in_tp(BxInterp* interp, bool on);

}  // extern "C"
