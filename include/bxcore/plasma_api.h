#pragma once
// The plasma, laser and torch-height-control process block of a planner, read
// field by field. The block's address comes from the planner (entry point 1);
// these getters are exported by number and by name.
//
// Every getter is safe with a null block (0, false or an empty text; only
// bx_cut_thc_enabled gives true) and never waits, so the driver may call them
// from its stream thread while the program or the host changes the block.
// A text getter returns the calling thread's own copy of the text: it stays
// valid until the same thread calls the same getter again.

#include <stdbool.h>
#include <stdint.h>

#include "bxcore/export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct BxPlasmaState;

BX_API int64_t bx_process_change_count(const struct BxPlasmaState* block);    // 2
BX_API double bx_thc_arc_voltage(const struct BxPlasmaState* block);          // 3
BX_API bool bx_thc_auto_reference(const struct BxPlasmaState* block);         // 4
BX_API double bx_thc_delay(const struct BxPlasmaState* block);                // 5
BX_API double bx_thc_height_max(const struct BxPlasmaState* block);           // 6
BX_API double bx_thc_height_min(const struct BxPlasmaState* block);           // 7
BX_API int32_t bx_thc_anti_dive(const struct BxPlasmaState* block);           // 8
BX_API double bx_thc_deadband(const struct BxPlasmaState* block);             // 9
BX_API double bx_plasma_amps(const struct BxPlasmaState* block);              // 10
BX_API int32_t bx_plasma_gas(const struct BxPlasmaState* block);              // 11: 1 O2, 2 N2, else 0
BX_API double bx_plasma_pressure(const struct BxPlasmaState* block);          // 12
BX_API double bx_laser_frequency(const struct BxPlasmaState* block);          // 13
BX_API double bx_laser_duty(const struct BxPlasmaState* block);               // 14
BX_API int32_t bx_laser_gas(const struct BxPlasmaState* block);               // 15
BX_API double bx_laser_pressure(const struct BxPlasmaState* block);           // 16
BX_API int32_t bx_laser_min_power(const struct BxPlasmaState* block);         // 17
BX_API double bx_cut_pierce_height(const struct BxPlasmaState* block);        // 51, mm
BX_API double bx_cut_height(const struct BxPlasmaState* block);               // 52, mm
BX_API double bx_cut_pierce_delay(const struct BxPlasmaState* block);         // 53, s
BX_API bool bx_cut_thc_enabled(const struct BxPlasmaState* block);            // 54
BX_API bool bx_cut_edge_start(const struct BxPlasmaState* block);             // 55
BX_API bool bx_cut_verified(const struct BxPlasmaState* block);               // 56
BX_API bool bx_cut_from_library(const struct BxPlasmaState* block);           // 57
BX_API int32_t bx_cut_provenance(const struct BxPlasmaState* block);          // 58
BX_API const char* bx_cut_note(const struct BxPlasmaState* block);            // 59
BX_API const char* bx_cut_library_id(const struct BxPlasmaState* block);      // 60
BX_API int32_t bx_cut_process_id(const struct BxPlasmaState* block);          // 61
BX_API const char* bx_cut_material(const struct BxPlasmaState* block);        // 62
BX_API double bx_cut_thickness(const struct BxPlasmaState* block);            // 63, mm
BX_API int64_t bx_cutchart_library_count(const struct BxPlasmaState* block);  // 67

#ifdef __cplusplus
}
#endif
