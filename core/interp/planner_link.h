#pragma once
// What the interpreter's worker asks of the planner besides the sink: done
// marks, the pending-motion test, the commanded position, operator-wait
// bookkeeping, notices and the plate angle. Kept in one place so the rest of
// the interpreter does not depend on the planner's class layout. Every
// function accepts a null planner (preview and script runs have none).

#include <string>

#include "bxcore/types.h"

class BxTP;

namespace bx::interp {

void planner_reset_done(BxTP* planner);
void planner_mark_done(BxTP* planner);
bool planner_motion_pending(BxTP* planner);
// An abort is in force (until the next reset_done).
bool planner_is_aborting(BxTP* planner);
BxPose planner_commanded_position(BxTP* planner);
void planner_enter_wait(BxTP* planner);
void planner_leave_wait(BxTP* planner);
void planner_post_notice(BxTP* planner, const std::string& text);
// Value of the catalogue point "core/PlasmaStats/PlateAngle", 0 when missing.
double planner_plate_angle(BxTP* planner);

}  // namespace bx::interp
