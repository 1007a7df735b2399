#pragma once
// What the host's cut-chart entry points do, on the planner's process block.
// The exported wrappers only turn a planner into its block (null stays null);
// everything here is null-safe and lets no exception out.

#include <cstdint>

struct BxPlasmaState;

namespace bx::plasma {

// Loads one library text. 1 on success; 0 for a null block or text, or when
// the text is refused: then *error (when error is given) points to the reason.
// *error is first pointed to an empty text. The reason is this thread's last
// cut-chart error, valid until the thread's next load.
int32_t cutchart_load_text(BxPlasmaState* block, const char* json, const char** error);

// Loads every library file of a folder; the number loaded (0 for null or empty).
int32_t cutchart_load_dir(BxPlasmaState* block, const char* folder);

void cutchart_clear(BxPlasmaState* block);

// The machine-overrides file; a refusal's reason becomes the last cut-chart
// error (a refused save's is also printed on standard error).
bool cutchart_load_overrides(BxPlasmaState* block, const char* path);
bool cutchart_save_overrides(BxPlasmaState* block, const char* path);

// Each of the four values counts only when it is not NaN; heights in mm.
void cutchart_set_override(BxPlasmaState* block, int32_t process_id, const char* material,
                           double thickness_mm, double cut_height, double pierce_height, double pierce_delay,
                           double arc_voltage, const char* reason);

// This thread's last cut-chart error (empty when the last call succeeded).
const char* cutchart_last_error();

}  // namespace bx::plasma
