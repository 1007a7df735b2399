// Planner operations used by the interpreter's worker.

#include "interp/planner_link.h"

#include "io/io_catalogue.h"
#include "io/io_point.h"
#include "planner/planner.h"

namespace bx::interp {

// Without a planner the actions in these wrappers do nothing and the tests answer false, so
// callers need no null check of their own.
void planner_reset_done(BxTP* planner) {
  if (planner != nullptr) planner->reset_done();
}

void planner_mark_done(BxTP* planner) {
  if (planner != nullptr) planner->mark_done();
}

bool planner_motion_pending(BxTP* planner) { return planner != nullptr && planner->motion_pending(); }

bool planner_is_aborting(BxTP* planner) { return planner != nullptr && planner->is_aborting(); }

// Without a planner the answer is a default-built BxPose, which a caller can't tell from a
// reported position.
BxPose planner_commanded_position(BxTP* planner) {
  return planner != nullptr ? planner->position() : BxPose();
}

void planner_enter_wait(BxTP* planner) {
  if (planner != nullptr) planner->enter_wait();
}

void planner_leave_wait(BxTP* planner) {
  if (planner != nullptr) planner->leave_wait();
}

void planner_post_notice(BxTP* planner, const std::string& text) {
  if (planner != nullptr) planner->post_notice(text);
}

// The point is looked up by its path on each call, so no pointer is kept here. A missing planner,
// catalogue or point gives 0.0, the same as a real angle of zero.
double planner_plate_angle(BxTP* planner) {
  if (planner == nullptr || planner->io() == nullptr) return 0.0;
  const BxIOPoint* point = planner->io()->find_point_path("core/PlasmaStats/PlateAngle");
  return point != nullptr ? point->read() : 0.0;
}

}  // namespace bx::interp
