#pragma once
// The scripting host's interface: the M-code script engine of an interpreter,
// the process-wide trace and message-box handlers, the last M-code script
// error, and the PLC script entry points (exported by number, 73 to 87).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "bxcore/export.h"

class BxInterp;
class BxTP;

// Receives every script and background-service message: source ("macro",
// "plc", "modbus"), the text, and true for a warning. Called on the thread
// that reports.
using BxTraceHandler = std::function<void(const char* source, const std::string& text, bool warning)>;
using BxMacroPrintHandler = std::function<void(const std::string& text, bool warning)>;
// Answers a script's message box; true for OK. Runs on the script's thread.
using BxMsgboxHandler = std::function<bool(const std::string& text)>;

// 48: creates the M-code script engine for this interpreter and planner and
// installs the interpreter's two M-code hooks, replacing (and releasing) an
// engine installed earlier for the same interpreter. macro_dir null: "mcodes".
BX_API void bxAPI_init_lua_mcodes(BxInterp* interp, BxTP* tp, const char* macro_dir, bool allow_debug);

// The trace slot: both setters fill it, the last call wins; an empty function
// empties it. Safe to call while scripts and services report.
BX_API void bxAPI_set_trace_handler(BxTraceHandler handler);
BX_API void bxAPI_set_macro_print_handler(BxMacroPrintHandler handler);
BX_API void bxAPI_set_msgbox_handler(BxMsgboxHandler handler);

// The failure text of the last M-code script run on the calling thread (the
// last one run anywhere when this thread ran none); empty after a success.
// Valid until the calling thread's next call.
BX_API const char* bxAPI_last_macro_error();

// Host-paced PLC scans, for a host that runs its machine in simulated time.
// On: the next bx_plc_start paces the scans (and dates the signal handlers'
// debounce) on the host's clock, which stands until bxAPI_plc_host_time
// moves it; the scan thread runs the scans as it does on this computer's
// clock, and scan durations are still this computer's. Off (the default):
// this computer's clock.
BX_API void bxAPI_plc_pace_by_host(bool on);
// Moves the host's clock to ns (arbitrary origin; it never goes back) and
// returns once every scan due by then has run and the scan thread waits for
// a later one, or the PLC no longer runs. Returns at once while the PLC does
// not scan on the host's clock.
BX_API void bxAPI_plc_host_time(int64_t ns);
// The scans begun since the script was loaded.
BX_API uint64_t bxAPI_plc_scan_count();

extern "C" {

BX_API int bx_plc_load_file(BxInterp* interp, BxTP* tp, const char* path, int period_ms);  // 73
BX_API int bx_plc_start(void);                                                             // 74
BX_API void bx_plc_stop(void);                                                             // 75
BX_API void bx_plc_unload(void);                                                           // 76
BX_API int bx_plc_running(void);                                                           // 77
BX_API void bx_plc_driver_reconnected(void);                                               // 78
// 79: valid until the next call from this thread.
BX_API const char* bx_plc_last_error(void);
BX_API int bx_plc_error_count(void);            // 80
BX_API double bx_plc_last_scan_ms(void);        // 81
BX_API int bx_plc_overrun_count(void);          // 82
BX_API void bx_plc_create_registers(BxTP* tp);  // 83
BX_API int bx_plc_reload(void);                 // 84
BX_API void bx_plc_reserved(void);              // 85: kept free, does nothing
BX_API int bx_plc_supported(void);              // 86: always 1
BX_API int bx_plc_load_source(BxInterp* interp, BxTP* tp, const char* text, size_t length, const char* name,
                              int period_ms);  // 87

}  // extern "C"
