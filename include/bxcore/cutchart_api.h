#pragma once
// A planner's plasma process block and its cut-chart libraries for the host
// and the motion driver, exported by number (and by name). The block's fields
// are read with the getters of bxcore/plasma_api.h. No function throws.

#include <stdbool.h>
#include <stdint.h>

#include "bxcore/export.h"

#ifdef __cplusplus
class BxTP;
extern "C" {
#else
typedef struct BxTP BxTP;
#endif

struct BxPlasmaState;

// 1: the address of the planner's process block; null for a null planner.
BX_API struct BxPlasmaState* bx_tp_plasma_block(BxTP* tp);

// 64: loads one cut-chart library (JSON text). 1 on success; 0 for a null
// planner or text, or when the text is refused: then *error (when error is
// not null) points to the reason. *error is first pointed to "". The reason is
// the calling thread's text, valid until its next load.
BX_API int32_t bx_cutchart_load_text(BxTP* tp, const char* json, const char** error);
// 65: loads every "*.json" library of a folder (not "machine-overrides.json",
// not "*.schema.json"); the number loaded, 0 for a null or empty folder.
BX_API int32_t bx_cutchart_load_dir(BxTP* tp, const char* directory);
// 66: removes every library and selects the cut row again.
BX_API void bx_cutchart_clear(BxTP* tp);
// 68: the machine-overrides file; 1 when it was read and taken.
BX_API int32_t bx_cutchart_load_overrides(BxTP* tp, const char* path);
// 69: writes the machine overrides; 1 when the file was written whole, else 0
// with the old file as it was and the reason on standard error.
BX_API int32_t bx_cutchart_save_overrides(BxTP* tp, const char* path);
// 70: stores an override for process, material and thickness (mm). Each of
// the four values counts only when it is not NaN; heights in mm, delay in s.
BX_API void bx_cutchart_set_override(BxTP* tp, int process, const char* material, double thickness,
                                     double cut_height, double pierce_height, double pierce_delay,
                                     double arc_voltage, const char* reason);

#ifdef __cplusplus
}
#endif
