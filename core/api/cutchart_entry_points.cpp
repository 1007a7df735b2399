// The host's cut-chart calls take the planner; the work happens on its
// process block (plasma/cutchart_entry.h), which is null-safe itself.

#include "bxcore/cutchart_api.h"
#include "planner/planner.h"
#include "plasma/cutchart_entry.h"

namespace {

// Exchanges the planner handle for its plasma block and forwards the call with the other arguments
// unchanged. A null planner becomes a null block here, so the forwarding functions need no check
// of their own. Nothing is stored between calls.
BxPlasmaState* block_of(BxTP* tp) { return tp != nullptr ? tp->plasma() : nullptr; }

}  // namespace

extern "C" {

BxPlasmaState* bx_tp_plasma_block(BxTP* tp) { return block_of(tp); }

// The loader's own int32_t result is returned as it is; only the two override file calls convert
// theirs to 1 or 0.
int32_t bx_cutchart_load_text(BxTP* tp, const char* json, const char** error) {
  return bx::plasma::cutchart_load_text(block_of(tp), json, error);
}

int32_t bx_cutchart_load_dir(BxTP* tp, const char* directory) {
  return bx::plasma::cutchart_load_dir(block_of(tp), directory);
}

void bx_cutchart_clear(BxTP* tp) { bx::plasma::cutchart_clear(block_of(tp)); }

int32_t bx_cutchart_load_overrides(BxTP* tp, const char* path) {
  return bx::plasma::cutchart_load_overrides(block_of(tp), path) ? 1 : 0;
}

int32_t bx_cutchart_save_overrides(BxTP* tp, const char* path) {
  return bx::plasma::cutchart_save_overrides(block_of(tp), path) ? 1 : 0;
}

// Returns nothing, so a caller gets no sign from this call whether the override was taken.
void bx_cutchart_set_override(BxTP* tp, int process, const char* material, double thickness,
                              double cut_height, double pierce_height, double pierce_delay,
                              double arc_voltage, const char* reason) {
  bx::plasma::cutchart_set_override(block_of(tp), process, material, thickness, cut_height, pierce_height,
                                    pierce_delay, arc_voltage, reason);
}

}  // extern "C"
