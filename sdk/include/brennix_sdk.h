/* brennix_sdk.h - the flat C interface of libbrennix_sdk.so.
 *
 * A program opens one machine configuration per handle, commands the machine
 * through it and closes it again. Every function returns 0 or a negative
 * BX_SDK_E_ code and leaves one English sentence behind that says what went
 * wrong and what to do (bx_sdk_last_error). Texts come back in caller buffers
 * with a length: truncated, always NUL-terminated, and the function returns the
 * text's full length. Records begin with an int `size` that the caller sets to
 * sizeof the record; any other value is refused before anything is read or
 * written.
 *
 * Plain C11 and C++; all records have natural alignment, their padding written
 * out as reserved fields. */
#ifndef BRENNIX_SDK_H
#define BRENNIX_SDK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define BX_SDK_API __attribute__((visibility("default")))
#else
#define BX_SDK_API
#endif

#ifdef __cplusplus
#define BX_SDK_STATIC_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define BX_SDK_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* One open machine. Only the pointer is seen; it stays valid until
 * bx_sdk_close. Any thread may call with it at any time, while it is being
 * closed too: the handle lives until every call in progress on it has
 * returned, and a call that comes once its close has begun returns
 * BX_SDK_E_STATE at once, its sentence the calling thread's last error.
 * Once bx_sdk_close has returned, a later bx_sdk_open may be given the same
 * address: the pointer is not to be used again. */
typedef struct BxSdkMachine BxSdkMachine;

/* Result codes; bx_sdk_strerror gives their short texts. */
enum {
  BX_SDK_OK = 0,
  BX_SDK_E_ARG = -1,
  BX_SDK_E_STATE = -2,
  BX_SDK_E_CONFIG = -3,
  BX_SDK_E_DRIVER = -4,
  BX_SDK_E_CORE = -5,
  BX_SDK_E_ESTOP = -7,
  BX_SDK_E_NOT_CONNECTED = -8,
  BX_SDK_E_BUSY = -9,
  BX_SDK_E_FILE = -10,
  BX_SDK_E_GCODE = -11,
  BX_SDK_E_NOT_SET_UP = -12,
  BX_SDK_E_FAULT = -13,
  BX_SDK_E_STOPPED = -14
};

/* Machine states (BxSdkStatus.state and the on_state callback). */
enum {
  BX_SDK_STATE_DISCONNECTED = 0,
  BX_SDK_STATE_IDLE = 1,
  BX_SDK_STATE_RUNNING = 2, /* a file, a stream or an MDI line, and the settling after a stop */
  BX_SDK_STATE_PAUSED = 3,
  BX_SDK_STATE_HOMING = 4,
  BX_SDK_STATE_JOGGING = 5
};

/* Message levels (bx_sdk_pop_message and the on_message callback). */
enum { BX_SDK_MSG_INFO = 0, BX_SDK_MSG_WARNING = 1, BX_SDK_MSG_ERROR = 2 };

/* bx_sdk_home: every axis that is set up to home. */
#define BX_SDK_AXIS_ALL (-1)

/* The machine as bx_sdk_get_status sees it. Axis arrays are X Y Z A B C. */
typedef struct BxSdkStatus {
  int size; /* sizeof(BxSdkStatus) */
  int state;
  int enabled;
  int is_armed;
  int connected;
  int estop_active;
  int fault_active;
  int is_homing;
  int referenced_mask; /* bit i: axis i is homed */
  int reserved0;
  double machine_pos[6];
  double work_pos[6];
  double feed_rate;       /* units per minute */
  double spindle_rpm_cmd; /* 0 while the spindle is off */
  double spindle_rpm;
  double laser_power_pct;
  int run_id;
  int lines_sent;
  int lines_queued;
  int current_line;
  int stream_open;
  int run_ended;
  int run_result; /* final once run_ended is 1, else 0 */
  int reserved1;
  int reserved2;
  int messages_pending;
} BxSdkStatus;

/* One axis as the planner and the configuration file see it. */
typedef struct BxSdkAxisInfo {
  int size; /* sizeof(BxSdkAxisInfo) */
  int configured;
  int referenced;
  int reserved0;
  double counts_per_unit;
  double resolution;
  double max_velocity; /* units per minute */
  double max_accel;    /* units per second squared */
  double min_limit;
  double max_limit;
} BxSdkAxisInfo;

/* The controller as its driver publishes it, and the library versions. */
typedef struct BxSdkControllerInfo {
  int size; /* sizeof(BxSdkControllerInfo) */
  int connected;
  int hw_id;
  int serial;
  int fpga;
  int reserved0;
  double firmware;
  char board[32];
  char device_ip[48];
  char driver_name[64];
  char driver_version[32];
  char core_version[32];
} BxSdkControllerInfo;

/* The four callbacks; any of them may be NULL. They run without any SDK lock
 * held, on the machine's watcher thread or on the thread of the command that
 * caused them, in the order messages, state, line, run done. A callback on the
 * watcher thread must not close its own machine. */
typedef struct BxSdkCallbacks {
  int size; /* sizeof(BxSdkCallbacks) */
  int reserved0;
  void (*on_state)(void* user, int old_state, int new_state);
  void (*on_message)(void* user, int level, const char* text);
  void (*on_line)(void* user, int run_id, int line);
  void (*on_run_done)(void* user, int run_id, int result_code);
} BxSdkCallbacks;

/* One controller that answered a network search. */
typedef struct BxSdkBoard {
  int size; /* sizeof(BxSdkBoard), in the first element */
  char ip[16];
  uint32_t serial;
  uint32_t board_id; /* 0 when it answered from its bootloader */
  uint32_t reserved0;
  double firmware;
  uint32_t fpga;
  char board_name[32];
  int board_known;
  int bootloader;
  int duplicate_ip;
  int in_use;
  char in_use_by[64];
  uint32_t reserved1;
} BxSdkBoard;

BX_SDK_STATIC_ASSERT(sizeof(BxSdkStatus) == 208, "BxSdkStatus is 208 bytes");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkStatus, machine_pos) == 40, "BxSdkStatus.machine_pos at 40");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkStatus, feed_rate) == 136, "BxSdkStatus.feed_rate at 136");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkStatus, run_id) == 168, "BxSdkStatus.run_id at 168");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkStatus, messages_pending) == 204, "BxSdkStatus.messages_pending at 204");
BX_SDK_STATIC_ASSERT(sizeof(BxSdkAxisInfo) == 64, "BxSdkAxisInfo is 64 bytes");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkAxisInfo, counts_per_unit) == 16, "BxSdkAxisInfo.counts_per_unit at 16");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkAxisInfo, max_limit) == 56, "BxSdkAxisInfo.max_limit at 56");
BX_SDK_STATIC_ASSERT(sizeof(BxSdkControllerInfo) == 240, "BxSdkControllerInfo is 240 bytes");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkControllerInfo, firmware) == 24, "BxSdkControllerInfo.firmware at 24");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkControllerInfo, board) == 32, "BxSdkControllerInfo.board at 32");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkControllerInfo, core_version) == 208,
                     "BxSdkControllerInfo.core_version at 208");
BX_SDK_STATIC_ASSERT(sizeof(BxSdkCallbacks) == 40, "BxSdkCallbacks is 40 bytes");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkCallbacks, on_state) == 8, "BxSdkCallbacks.on_state at 8");
BX_SDK_STATIC_ASSERT(sizeof(BxSdkBoard) == 160, "BxSdkBoard is 160 bytes");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkBoard, firmware) == 32, "BxSdkBoard.firmware at 32");
BX_SDK_STATIC_ASSERT(offsetof(BxSdkBoard, in_use_by) == 92, "BxSdkBoard.in_use_by at 92");

/* ---- Machines ---- */

/* Opens the machine configuration at config_path and, with target_ip (NULL or
 * "" for the first controller found), the controller at that address. 0 and
 * *out set, or a negative code with *out NULL; the sentence is the calling
 * thread's last error (bx_sdk_last_error(NULL, ...)). */
BX_SDK_API int bx_sdk_open(const char* config_path, const char* target_ip, BxSdkMachine** out);
/* Switches the drives off at once, then stops what runs, waits for the calls
 * of other threads on m to return, and releases the machine. From its start
 * every call on m but bx_sdk_estop is refused (-2). NULL or a handle that is
 * not open is ignored. Not from a callback on the machine's watcher thread. */
BX_SDK_API void bx_sdk_close(BxSdkMachine* m);
BX_SDK_API const char* bx_sdk_version(void);      /* "1.3.0" */
BX_SDK_API const char* bx_sdk_core_version(void); /* libbxcore.so's version, "" when it gives none */

/* ---- Errors and messages ---- */

/* The short text of a result code (never NULL). */
BX_SDK_API const char* bx_sdk_strerror(int code);
/* The machine's last error sentence (m NULL or not open: the calling
 * thread's); its full length, 0 when there is none. */
BX_SDK_API int bx_sdk_last_error(BxSdkMachine* m, char* buf, int len);
/* Takes the oldest queued message: 1 and its level and text, 0 when none
 * waits, -1 for a NULL machine, -2 for one that is not open. level and buf
 * may be NULL. */
BX_SDK_API int bx_sdk_pop_message(BxSdkMachine* m, int* level, char* buf, int len);

/* ---- Machine commands ----
 * They return at once; the watcher reports through on_state, on_line and
 * on_run_done when what they started has finished. */

/* on != 0 arms the drives (the controller must confirm within about 3 s);
 * 0 disarms them and stops what runs. */
BX_SDK_API int bx_sdk_enable(BxSdkMachine* m, int on);
/* Stops all motion and disarms the drives, every drive the driver has on
 * (a motor enabled for tuning too), also on a machine that is disabled.
 * Never waits behind another call. While the machine's close is under way it
 * switches the drives off as the close does and returns 0 (no message, no
 * callback); once the close has ended, -2 (BX_SDK_E_STATE). */
BX_SDK_API int bx_sdk_estop(BxSdkMachine* m);
BX_SDK_API int bx_sdk_feed_hold(BxSdkMachine* m);
/* Continues after a feed hold or a program pause (M0, M1, single block). */
BX_SDK_API int bx_sdk_resume(BxSdkMachine* m);
/* Brings the machine to rest along its path within every axis's limits, as a
 * feed hold does, and drops what is left (a second stop meanwhile, or an
 * E-Stop, halts at once). Ends the open run (result BX_SDK_E_STOPPED) once
 * the machine is at rest; current_line then names the line it rests in. */
BX_SDK_API int bx_sdk_stop(BxSdkMachine* m);
/* Interpreter modes and planner back to their start state; not while running. */
BX_SDK_API int bx_sdk_reset(BxSdkMachine* m);
/* axis 0-5 (X Y Z A B C) or BX_SDK_AXIS_ALL. */
BX_SDK_API int bx_sdk_home(BxSdkMachine* m, int axis);

/* ---- Runs ----
 * One run at a time, on an enabled, connected, idle machine. Each run gets an
 * id and ends exactly once (on_run_done) with 0 or its first error code. */

/* Runs a G-code file; *run_id (when not NULL) gets the run's id. */
BX_SDK_API int bx_sdk_run_file(BxSdkMachine* m, const char* path, int* run_id);
/* Opens a run for streamed lines. */
BX_SDK_API int bx_sdk_stream_begin(BxSdkMachine* m, int* run_id);
/* Queues the lines of text (split at line feeds; blank lines dropped), all or
 * none: the number of lines accepted in this run so far, or a negative code.
 * Never waits for the machine. */
BX_SDK_API int bx_sdk_send(BxSdkMachine* m, const char* text);
/* No more lines: the run ends when the sent ones have been executed. */
BX_SDK_API int bx_sdk_stream_end(BxSdkMachine* m);

/* ---- Jog, MDI, I/O and parameters ----
 * Jog speeds are percentages (0, 100] of the axis's maximum velocity. */

/* Continuous jog of axis 0-5 in dir +1 or -1 until bx_sdk_jog_stop; a further
 * start while jogging changes that axis's velocity. */
BX_SDK_API int bx_sdk_jog_start(BxSdkMachine* m, int axis, int dir, double speed_pct);
/* Moves axis by distance (its sign the direction), added to what is left of
 * an earlier step. */
BX_SDK_API int bx_sdk_jog_step(BxSdkMachine* m, int axis, double distance, double speed_pct);
BX_SDK_API int bx_sdk_jog_stop(BxSdkMachine* m);
/* One G-code line, executed at once (not during a run). */
BX_SDK_API int bx_sdk_mdi(BxSdkMachine* m, const char* gcode);
/* Sets the G54 zero of the axes in axis_mask (bit 0 = X ... bit 5 = C) to the
 * current position. */
BX_SDK_API int bx_sdk_set_work_zero(BxSdkMachine* m, int axis_mask);
/* Outputs and inputs by the signal name bound in the configuration's "io"
 * section; *value gets 0 or 1. */
BX_SDK_API int bx_sdk_set_output(BxSdkMachine* m, const char* name, int on);
BX_SDK_API int bx_sdk_get_input(BxSdkMachine* m, const char* name, int* value);
/* The interpreter's numbered parameter #number (1 and up; 0.0 beyond its table). */
BX_SDK_API int bx_sdk_get_param(BxSdkMachine* m, int number, double* value);
/* Overrides in percent, 0-200; the rotary feed follows the feed override. */
BX_SDK_API int bx_sdk_set_feed_override(BxSdkMachine* m, double percent);
BX_SDK_API int bx_sdk_set_rapid_override(BxSdkMachine* m, double percent);
BX_SDK_API int bx_sdk_set_power_override(BxSdkMachine* m, double percent);

/* ---- Status and information ----
 * Set out->size to the record's sizeof before the call; a record with another
 * size is refused and left untouched. */

BX_SDK_API int bx_sdk_get_status(BxSdkMachine* m, BxSdkStatus* out);
/* axis 0-5 (X Y Z A B C). Limits in the planner's units (millimetres or degrees). */
BX_SDK_API int bx_sdk_get_axis_info(BxSdkMachine* m, int axis, BxSdkAxisInfo* out);
BX_SDK_API int bx_sdk_get_controller_info(BxSdkMachine* m, BxSdkControllerInfo* out);

/* ---- Callbacks ----
 * cb NULL clears them; otherwise cb->size must be sizeof(BxSdkCallbacks). */
BX_SDK_API int bx_sdk_set_callbacks(BxSdkMachine* m, const BxSdkCallbacks* cb, void* user);

/* ---- Configuration editing ----
 * Edits a machine configuration file without opening a machine. Edits are
 * staged in memory per file (two spellings of one path share them) and reach
 * the file only through bx_sdk_config_save; a staged value wins when read
 * back. Machines already open keep what they loaded. Failures leave their
 * sentence as the calling thread's last error. */

/* Stage one key (any key; nothing is checked against the file). 0 or -1. */
BX_SDK_API int bx_sdk_config_set_double(const char* config_path, const char* key, double value);
BX_SDK_API int bx_sdk_config_set_int(const char* config_path, const char* key, int value);
BX_SDK_API int bx_sdk_config_set_bool(const char* config_path, const char* key, int value);
BX_SDK_API int bx_sdk_config_set_string(const char* config_path, const char* key, const char* value);
/* The staged value, else the file's, else def. A staged text reads as a
 * number the way strtod/strtol read it in the "C" locale; a number reads as
 * text in "%.17g" form, a bool as "true" or "false". */
BX_SDK_API double bx_sdk_config_get_double(const char* config_path, const char* key, double def);
BX_SDK_API int bx_sdk_config_get_int(const char* config_path, const char* key, int def);
/* The text's full length, or -1 (def copied) when there is no text. */
BX_SDK_API int bx_sdk_config_get_string(const char* config_path, const char* key, char* buf, int len,
                                        const char* def);
/* Writes the staged edits into the file. 0 (edits dropped), -1, or -10 when
 * the file cannot be written (edits kept for another try). */
BX_SDK_API int bx_sdk_config_save(const char* config_path);
/* Drops the file's staged edits. 0 or -1. */
BX_SDK_API int bx_sdk_config_discard(const char* config_path);
/* Stages axis 0-5 (X Y Z A B C) and its master motor from millimetre values:
 * counts per mm, mm per minute, mm/s^2, limits in mm (degrees for A B C).
 * Converted for inch files. 0, -1, or -12 when the file has no such axis or
 * master motor; a refused call stages nothing. */
BX_SDK_API int bx_sdk_config_set_axis(const char* config_path, int axis, double counts_per_mm,
                                      double speed_mm_per_min, double accel, double min_limit,
                                      double max_limit);
/* Stages the laser output: kind "laserPWM" or "dac", or "" for no laser (the
 * other arguments are then ignored). freq_hz 0 or less keeps the stored
 * frequency. 0 or -1. */
BX_SDK_API int bx_sdk_config_set_laser(const char* config_path, const char* kind, double freq_hz,
                                       double min_pct, double max_pct, int invert);

/* ---- Discovery ----
 * The controllers that answer on the local networks within timeout_ms (0 or
 * less: 500 ms; the driver keeps it within 50..5000). Returns how many
 * answered (0 to 64, possibly more than max) and fills at most max records;
 * out may be NULL when max is 0. Set out[0].size = sizeof(BxSdkBoard). A
 * negative code leaves the calling thread's last error. */
BX_SDK_API int bx_sdk_discover(BxSdkBoard* out, int max, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* BRENNIX_SDK_H */
