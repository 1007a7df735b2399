/*
 * Copies the modal values out of the interpreter's state and puts them back, each time under one
 * hold of the state lock so the set stays consistent.
 */
#include "scripting/interp_view.h"

BxModalSave save_modal(BxInterp* interp) {
  return read_interp(interp, BxModalSave(), [](const BxInterpState& s) {
    // Filled by position, so the order must match the fields of BxModalSave.
    return BxModalSave{s.distance_mode, s.arc_distance_mode, s.units, s.plane, s.feed_mode, s.feed_rate};
  });
}

void restore_modal(BxInterp* interp, const BxModalSave& saved) {
  if (interp == nullptr) return;
  interp->with_state_locked([&] {
    BxInterpState& s = interp->state();
    s.distance_mode = saved.distance_mode;
    s.arc_distance_mode = saved.arc_distance_mode;
    s.units = saved.units;
    s.plane = saved.plane;
    s.feed_mode = saved.feed_mode;
    s.feed_rate = saved.feed_rate;
  });
}
