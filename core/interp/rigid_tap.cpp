// Rigid tapping: the card taps in step with the spindle encoder.

#include "interp/interp.h"

BxMaybeError BxInterp::run_rigid_tap(bool, double, int32_t line) {
  return bx_error_gcode("Rigid tapping cannot be executed: this interpreter has no rigid tapping yet.", line);
}
