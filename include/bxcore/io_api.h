#pragma once
// The I/O catalogue of a planner (bxAPI_tp_io): devices, points, registers,
// signal bindings, signals, waits and diagnostics. Point handles are opaque
// pointers that stay valid while the catalogue lives.
//
// Conventions:
// - A null text argument counts as the empty text unless a line says otherwise.
// - Out-of-range indexes give "", -1, 0, false or null; they are never errors.
// - A null catalogue gives the out-of-range result of the function.
// - Texts returned as const char* are the calling thread's own copy: valid
//   until the same thread calls the same function again. Callers copy what
//   they keep longer.
// - No function throws.

#include <stdint.h>

#include "bxcore/export.h"

class BxIO;
class BxTP;

// ---- devices, points and the available-point list ----

// Index of the device (an existing name keeps its index); -1 on failure.
BX_API int bxAPI_io_register_device(BxIO* io, const char* name, const char* display);
// Creates or updates the point (kind 0 input, 1 output, 2 register) and stores
// it, or null, in *handle when handle is not null.
BX_API void bxAPI_io_register_io(BxIO* io, int device, const char* pin, const char* description, int kind,
                                 void** handle);
// A register point whose persist flag is (persist != 0).
BX_API void bxAPI_io_register_reg(BxIO* io, int device, const char* pin, const char* description, int persist,
                                  void** handle);
// Register "group/name" (the group becomes a built-in device); its id, 0 on
// failure (null catalogue, null, empty or malformed path).
BX_API unsigned bxAPI_io_reg_create(BxIO* io, const char* path, const char* description, int persist);
BX_API int bxAPI_io_device_count(BxIO* io);
BX_API const char* bxAPI_io_device_name(BxIO* io, int i);
BX_API const char* bxAPI_io_device_display(BxIO* io, int i);
// The available points, in creation order.
BX_API int bxAPI_io_available_count(BxIO* io);
BX_API void* bxAPI_io_available_handle(BxIO* io, int i);
BX_API const char* bxAPI_io_available_pin(BxIO* io, int i);
BX_API const char* bxAPI_io_available_display(BxIO* io, int i);  // the point's description
BX_API int bxAPI_io_available_device_id(BxIO* io, int i);
BX_API const char* bxAPI_io_available_device(BxIO* io, int i);
BX_API int bxAPI_io_available_type(BxIO* io, int i);
// Keeps only the built-in devices ("core", "core/...", register groups).
BX_API void bxAPI_io_clear_available(BxIO* io);
// Null for a null catalogue, device or pin, or when there is no such point.
BX_API void* bxAPI_io_find_point(BxIO* io, const char* device, const char* pin);
// "device/pin". On failure null, and *error (when error is not null) points to
// the reason; on success *error points to "". The reason is the calling
// thread's text, valid until its next call of this function.
BX_API void* bxAPI_io_find_point_path(BxIO* io, const char* path, const char** error);

// ---- point values, texts and registers ----

BX_API double bxAPI_io_read(void* point);               // 0 for null
BX_API void bxAPI_io_write(void* point, double value);  // nothing for null
// Copies at most len - 1 bytes of the point's text and a zero into buf;
// returns the text's full length (0, and buf[0] = 0, for a null catalogue).
BX_API int bxAPI_io_read_text(BxIO* io, void* point, char* buf, int len);
// Stores the text and marks the point as a text register.
BX_API void bxAPI_io_write_text(BxIO* io, void* point, const char* text);
BX_API int bxAPI_io_point_type(BxIO* io, void* point);  // kind, -1 for null
BX_API int bxAPI_io_is_register(BxIO* io, void* point);
BX_API int bxAPI_io_reg_is_text(BxIO* io, void* point);
BX_API int bxAPI_io_reg_persists(BxIO* io, void* point);
// 0 unless the catalogue's id table holds this point (removed points give 0).
BX_API unsigned bxAPI_io_reg_id(BxIO* io, void* point);
// Null for id 0, unknown ids and removed points.
BX_API void* bxAPI_io_reg_by_id(BxIO* io, unsigned id);

// ---- bindings (changed while configuring) ----

BX_API int bxAPI_io_binding_count(BxIO* io);
BX_API const char* bxAPI_io_binding_signal(BxIO* io, int i);
BX_API const char* bxAPI_io_binding_device(BxIO* io, int i);
BX_API const char* bxAPI_io_binding_pin(BxIO* io, int i);
BX_API const char* bxAPI_io_binding_description(BxIO* io, int i);
BX_API const char* bxAPI_io_binding_error(BxIO* io, int i);
BX_API int bxAPI_io_binding_number(BxIO* io, int i);  // -1 out of range
BX_API bool bxAPI_io_binding_enabled(BxIO* io, int i);
BX_API bool bxAPI_io_binding_active_low(BxIO* io, int i);
BX_API bool bxAPI_io_binding_log(BxIO* io, int i);
BX_API int bxAPI_io_binding_status(BxIO* io, int i);  // 0 not resolved, 1 bound, 2 failed
// Moves row i to another device and marks it not resolved.
BX_API void bxAPI_io_binding_set_device(BxIO* io, int i, const char* device);
// Builds the signal table and number maps; the number of failed bindings.
BX_API int bxAPI_io_resolve_bindings(BxIO* io);

// ---- signals, numbered points and the canonical table ----

BX_API int bxAPI_io_signal_count(BxIO* io);
BX_API const char* bxAPI_io_signal_name(BxIO* io, int i);
BX_API int bxAPI_io_signal_kind(BxIO* io, int i);
BX_API int bxAPI_io_signal_kind_by_name(BxIO* io, const char* name);  // -1 when unbound
BX_API bool bxAPI_io_has_signal(BxIO* io, const char* name);
// On or off with active-low applied; off when unbound.
BX_API bool bxAPI_io_get_signal(BxIO* io, const char* name);
BX_API double bxAPI_io_get_signal_value(BxIO* io, const char* name);
// Drives an output signal; a name without an output goes to the unbound list.
BX_API void bxAPI_io_set_signal(BxIO* io, const char* name, bool on);
// Writes the number of an output signal as given (no active-low).
BX_API void bxAPI_io_set_signal_value(BxIO* io, const char* name, double value);
BX_API bool bxAPI_io_get_input_num(BxIO* io, int n);
BX_API bool bxAPI_io_has_input_num(BxIO* io, int n);
BX_API bool bxAPI_io_has_output_num(BxIO* io, int n);
BX_API void* bxAPI_io_output_handle_num(BxIO* io, int n);
BX_API void bxAPI_io_set_output_num(BxIO* io, int n, bool on);
// Takes the whole unbound-signal list out (the catalogue's list is left empty)
// and copies up to count names into buffers[0..], each truncated to size - 1
// bytes; a null buffer entry ends the copying. Returns the number copied; 0
// without touching the list for a null catalogue or buffers, count < 1 or
// size < 2.
BX_API int bxAPI_io_take_unbound(BxIO* io, char** buffers, int count, int size);
// The signal names the system knows (174 rows; kind 0 input, 1 output). These
// texts stay valid for the life of the process.
BX_API int bxAPI_io_canonical_signal_count();
BX_API const char* bxAPI_io_canonical_signal_id(int i);
BX_API const char* bxAPI_io_canonical_signal_name(int i);
BX_API int bxAPI_io_canonical_signal_kind(int i);

// ---- waits (polling about every millisecond; end early when the planner
// aborts; timeout in seconds, 0 or less without limit) ----

// True when the point's number reads state (not 0 for true).
BX_API bool bxAPI_io_wait_point(BxTP* tp, void* point, bool state, double timeout);
// True when the signal reads state; false at once when the name is not bound.
BX_API bool bxAPI_io_wait_signal(BxTP* tp, const char* name, bool state, double timeout);

// ---- diagnostics (key to number and text, first-insertion order) ----

BX_API void bxAPI_io_diag_set(BxIO* io, const char* key, double value);
BX_API void bxAPI_io_diag_set_text(BxIO* io, const char* key, const char* text);
BX_API double bxAPI_io_diag_get(BxIO* io, const char* key);  // 0 when absent
// Copies at most len - 1 bytes of the key's text (empty when absent) and a
// zero; returns the number of bytes copied (0 for a null catalogue or buffer).
BX_API int bxAPI_io_diag_get_text(BxIO* io, const char* key, char* buf, int len);
BX_API bool bxAPI_io_diag_has(BxIO* io, const char* key);
BX_API int bxAPI_io_diag_count(BxIO* io);
BX_API const char* bxAPI_io_diag_key(BxIO* io, int i);
BX_API double bxAPI_io_diag_value(BxIO* io, int i);
BX_API const char* bxAPI_io_diag_text(BxIO* io, int i);
BX_API void bxAPI_io_diag_clear(BxIO* io);

extern "C" {

// 91: creates the persistent registers core/probe/Distance (25 mm),
// core/probe/Feed (100 mm/min) and core/probe/Retract (5 mm) in the planner's
// catalogue, with those defaults only when a register is new, and the
// register core/spindle/ActualRPM. Returns the last register's id, 0 for a
// null planner.
BX_API uint32_t bx_create_core_registers(BxTP* tp);

}  // extern "C"
